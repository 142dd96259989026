// The trusted devices of the two-factor check: their records, the table with its
// selection, the deletion, and the plain confirmation dialog.
#pragma once

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

#include <functional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "common/observable.hpp"

class QWidget;

namespace korvane {

class InstanceContext;
class OverlayDialogManager;

inline constexpr int64_t kTrustedDeviceLifeMs = 7'776'000'000;  // 90 days
inline constexpr int64_t kDayMs = 86'400'000;

struct TrustedDevice {
  QByteArray hwid;
  int64_t time = 0;  // ms since the epoch it became trusted
  QString id;
  QString name;
  QString platform;

  // All five keys, each of its type ("hwid" a list of integers 0 to 255); throws otherwise.
  static TrustedDevice fromJson(const nlohmann::json& j);
  // The core's list, newest first; unreadable answers or elements end the list there.
  static QCoro::Task<std::vector<TrustedDevice>> get(InstanceContext& ctx);
  // The whole days left of the 90, rounded to the nearest, "0" once past.
  QString daysRemaining(int64_t nowMs) const;
  bool operator==(const TrustedDevice&) const = default;
};

// The devices' list read by get, from the core's answer; errors go to `log`.
std::vector<TrustedDevice> parseTrustedDevices(const std::string& answer, const std::function<void(QString)>& log);

// The selection of the table: ticking appends an id once, unticking removes it;
// select-all fills or empties it.
struct TrustedDeviceSelection {
  static void tick(RxList<QByteArray>& selection, const QByteArray& hwid, bool on);
  static void selectAll(RxList<QByteArray>& selection, const std::vector<TrustedDevice>& devices, bool on);
  static bool allSelected(const RxList<QByteArray>& selection, const std::vector<TrustedDevice>& devices);
};

// The removal list of the selection: a JSON list of byte lists, in selection order.
std::string trustedDevicesRemovalJson(const std::vector<QByteArray>& selection);

QWidget* trustedDevicesTable(InstanceContext& ctx, RxList<TrustedDevice>& devices, RxList<QByteArray>& selection);
void confrimDeleteTrustedDevicesDialog(InstanceContext& ctx, RxList<TrustedDevice>& devices,
                                       RxList<QByteArray>& selection);
QCoro::Task<> manageTrustedDeviceDialog(InstanceContext& ctx);

// A text and "Cancel" / "OK"; OK closes the dialog, then runs onConfirm.
void CommonConfirmDialog(OverlayDialogManager& dialogManager, const QString& text, std::function<void()> onConfirm);

}  // namespace korvane
