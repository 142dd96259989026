// Small views the windows share: the error banner of the account lists, the preset-password
// warning, the avatar, the child that refuses local input while a remote user operates the
// machine, and the colour helpers of disabled texts and tinted images.
#pragma once

#include <QColor>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <vector>

#include "common/observable.hpp"

namespace korvane {

class InstanceContext;

// Hidden while `loading` is true or `error` is empty; else the translated error with an
// information icon and a close mark that calls onClose.
QWidget* buildErrorBanner(InstanceContext& ctx, std::function<void()> onClose, Rx<QString>& error, Rx<bool>& loading);

// Asks the core whether the password is the preset one; shows the warning only then and
// only when the built-in option "remove-preset-password-warning" is exactly "N".
QWidget* buildPresetPasswordWarning(InstanceContext& ctx);

// The avatar drawn size by size, clipped to `borderRadius` (a circle without); the fallback
// (or an empty view) when the text gives no image. Addresses are not fetched here: an
// "http(s)://" avatar shows the fallback until the account views load it.
QWidget* buildAvatarWidget(const QString& avatar, double size, std::optional<double> borderRadius = std::nullopt,
                           QWidget* fallback = nullptr);

// While blocked, the child receives no pointer events (they stop here) and no focus.
class InputBlocker : public QWidget {
  Q_OBJECT
 public:
  InputBlocker(QWidget* child, bool blocked, QWidget* parent = nullptr);
  void setBlocked(bool blocked);
  bool blocked() const { return blocked_; }
  QWidget* child() const { return child_; }

 protected:
  bool event(QEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  QWidget* child_;
  bool blocked_ = false;
  std::vector<std::pair<QPointer<QWidget>, Qt::FocusPolicy>> saved_;
};
InputBlocker* preventMouseKeyBuilder(bool block, QWidget* child);

// The child behind an InputBlocker that follows `block`, and with `mask` a 50 % black layer
// while blocked. When the pointer enters, `shouldBeBlocked` decides the flag; when it leaves
// the flag turns false.
QWidget* buildRemoteBlock(InstanceContext& ctx, Rx<bool>& block, QWidget* child, bool mask,
                          std::function<QCoro::Task<bool>()> shouldBeBlocked);

// None when enabled; else the theme's title text colour at 60 % (none when it has none).
std::optional<QColor> disabledTextColor(const QWidget* view, bool enabled);
// The image painted in `color`, keeping its shape (source-in); unchanged without a colour.
QPixmap svgColor(const QPixmap& image, std::optional<QColor> color);

}  // namespace korvane
