// The "Resolution" submenu of a remote-desktop session's display menu: the resolutions the
// peer supports, its display's original one, the local main display's (fit local) and, for
// a virtual display, any typed size. A change re-fits the window three seconds later when
// it can be.
#pragma once

#include <QLineEdit>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <string>

#include "common/widgets/toolbar.hpp"
#include "models/session_model/peer_info.hpp"

class QMenu;
class QWidget;

namespace korvane {

class DebugLog;
class FFI;
class InstanceContext;
class ScreenAdjustor;

// The local main display's size from a `main_get_main_display` text: none when it is empty,
// unreadable (logged as "Failed to decode <text>, <error>") or lacks "w" or "h".
std::optional<Resolution> parseMainDisplay(const std::string& text, DebugLog& log);

// An input of the custom size: digits only, at most four.
QLineEdit* resolutionInput(QWidget* parent, const QString& text);

class ResolutionsMenu {
 public:
  static constexpr int kRefitDelayMs = 3000;
  ResolutionsMenu(InstanceContext& ctx, std::string id, FFI& ffi, ScreenAdjustor& adjustor);
  ~ResolutionsMenu();

  // After the first frame: the local main display's size.
  void findLocalResolution();
  const std::optional<Resolution>& localResolution() const { return local_; }

  // Whether the submenu is shown at all.
  bool present() const;
  // The display's rectangle in the peer's own pixels (divided by its scale above 1).
  std::optional<RemoteRect> scaledRect() const;
  // The selected radio value: "custom" when that was chosen last for this display, else
  // the scaled rectangle's size as "WxH".
  QString groupValue() const;
  bool showOriginal() const;
  bool showFitLocal() const;
  std::optional<Resolution> bestFit() const;

  QCoro::Task<> onChanged(std::optional<QString> value);
  QCoro::Task<> changeResolution(int width, int height);

  // Adds the "Resolution" submenu to `menu`; null when it is not shown.
  QMenu* addTo(QMenu* menu, const toolbar::SessionRef& session, QWidget* reference);
  QLineEdit* customWidth() const { return customWidth_; }
  QLineEdit* customHeight() const { return customHeight_; }

 private:
  void fill(QMenu* submenu, const toolbar::SessionRef& session);
  InstanceContext& ctx_;
  std::string id_;
  FFI& ffi_;
  ScreenAdjustor& adjustor_;
  std::optional<Resolution> local_;
  // Made with the first submenu; they keep their text while the state lives.
  bool inputsMade_ = false;
  QString typedWidth_, typedHeight_;
  QPointer<QLineEdit> customWidth_, customHeight_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace korvane
