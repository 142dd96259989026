// The one-time password of the home page's left pane (reveal, copy, renew, change) and the
// dialog that sets or removes the machine's permanent password.
#pragma once

#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <vector>

#include "common/observable.hpp"
#include "common/widgets/custom_password.hpp"

class QLineEdit;
class QPushButton;

namespace korvane {

class InstanceContext;
class ServerModel;

// "use-temporary-password", "use-permanent-password" or "use-both-passwords" (any other text).
QString verificationMethodOf(const QString& stored);
// The one-time section shows unless approval is by click or only the permanent password counts.
bool showOneTime(const ServerModel& server);

// Shows the temporary password, approve mode and verification method that the global
// session's controlled-side model holds, and follows its changes.
class PasswordBoard : public QWidget {
  Q_OBJECT
 public:
  PasswordBoard(InstanceContext& ctx, std::shared_ptr<Rx<bool>> revealed, QWidget* parent = nullptr);
  QLineEdit* passwordField() const { return field_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void rebuild();
  InstanceContext& ctx_;
  // The instance's global session outlives its windows; null when it has none.
  QPointer<ServerModel> server_;
  std::shared_ptr<Rx<bool>> revealed_;
  QLineEdit* field_ = nullptr;
  QPushButton* reveal_ = nullptr;
  QWidget* refresh_ = nullptr;
  QPushButton* edit_ = nullptr;
};

// The outcome of a submit before anything is stored: the error lines, or none and the
// password to store.
struct PasswordCheck {
  QString passwordError;
  QString confirmationError;
  bool store = false;
  QString password;
};
PasswordCheck checkNewPassword(InstanceContext& ctx, const QString& password, const QString& confirmation);

// Reads the core's password flags, then shows the dialog; completes once it is shown.
// `notEmptyCallback` runs after a non-empty password was stored, before the dialog closes.
QCoro::Task<> setPasswordDialog(InstanceContext& ctx, std::function<void()> notEmptyCallback = {});

}  // namespace korvane
