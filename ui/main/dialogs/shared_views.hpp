// Small views the windows share: the error banner of the account lists, the preset-password
// warning, the avatar, the child that refuses local input while a remote user operates the
// machine, and the colour helpers of disabled texts and tinted images.
#pragma once

#include <QColor>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/observable.hpp"
#include "common/tasks.hpp"

class QNetworkAccessManager;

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
// "http(s)://" avatar shows the fallback (the overload below loads it).
QWidget* buildAvatarWidget(const QString& avatar, double size, std::optional<double> borderRadius = std::nullopt,
                           QWidget* fallback = nullptr);
// The same, loading an "http(s)://" avatar with the instance's AvatarImageLoader: empty
// while it loads, then the picture, or the fallback when it cannot be had.
QWidget* buildAvatarWidget(InstanceContext& ctx, const QString& avatar, double size,
                           std::optional<double> borderRadius = std::nullopt, QWidget* fallback = nullptr);

// Loads avatar pictures from web addresses: http and https only, no redirect to a less safe
// scheme, TLS peers verified, at most kMaxBytes, 30 s at most without progress.
class AvatarImageLoader {
 public:
  explicit AvatarImageLoader(InstanceContext& ctx);
  ~AvatarImageLoader();
  static constexpr qint64 kMaxBytes = 4 * 1024 * 1024;
  // Calls done on the loop with the picture, or a null one when it could not be had; not
  // at all once the receiver is gone.
  void load(const QUrl& url, QObject* receiver, std::function<void(QPixmap)> done);
  QNetworkAccessManager& network() { return *network_; }

 private:
  std::unique_ptr<QNetworkAccessManager> network_;
};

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

// The icon with a 12-unit badge of `count` (font size 8) at its top right.
QWidget* unreadTopRightBuilder(Rx<int>* count, QWidget* icon = nullptr);

// A radio row: the title, and the radio on the trailing side, checked while `value` equals
// `groupValue`; choosing it calls onChanged(value).
QWidget* getRadio(QWidget* title, const QString& value, const QString& groupValue,
                  std::function<void(const QString&)> onChanged, bool dense = false);

// Shows build(value) once the task has a value; an empty view before that and on an error,
// which is also printed to the instance's debug console.
template <typename T>
QWidget* futureBuilder(InstanceContext& ctx, QCoro::Task<T> task, std::function<QWidget*(const T&)> build);

// The child unchanged: this platform needs no border work-around.
inline QWidget* workaroundWindowBorder(QWidget* child) { return child; }

// None when enabled; else the theme's title text colour at 60 % (none when it has none).
std::optional<QColor> disabledTextColor(const QWidget* view, bool enabled);
// The image painted in `color`, keeping its shape (source-in); unchanged without a colour.
QPixmap svgColor(const QPixmap& image, std::optional<QColor> color);

// ---- futureBuilder ----

namespace detail {
QWidget* futureHolder();
void futureFill(QWidget* holder, QWidget* view);
void futureFailed(InstanceContext& ctx, const std::exception& e);
}  // namespace detail

template <typename T>
QWidget* futureBuilder(InstanceContext& ctx, QCoro::Task<T> task, std::function<QWidget*(const T&)> build) {
  QWidget* holder = detail::futureHolder();
  QPointer<QWidget> guard(holder);
  auto run = [](InstanceContext& c, QCoro::Task<T> t, std::function<QWidget*(const T&)> b,
                QPointer<QWidget> g) -> QCoro::Task<> {
    try {
      T value = co_await std::move(t);
      if (g) detail::futureFill(g, b(value));
    } catch (const Cancelled&) {
      // the window closed first
    } catch (const std::exception& e) {
      detail::futureFailed(c, e);
    }
  };
  detach(run(ctx, std::move(task), std::move(build), guard));
  return holder;
}

}  // namespace korvane
