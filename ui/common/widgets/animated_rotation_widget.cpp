/*
 * Paints an icon turned about its centre and animates the turn on the instance's timers. A widget
 * raises its TurnAnimation's target by one; a periodic timer then asks for repaints, each of which
 * reads current(), and a single-shot timer ends the turn. Targets grow by whole turns, so the icon
 * comes to rest upright. The refresh button chains further turns from the end callback while its
 * shared flag stays true.
 */
#include "common/widgets/animated_rotation_widget.hpp"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

#include "main/theme.hpp"

namespace korvane {

namespace {

constexpr int kIconSize = 18;
constexpr int kPadding = 4;
constexpr int kHMargin = 1;

// The hover box is filled before the painter is moved and rotated, so it stays still while the
// icon turns; 0.25 turns draws the icon at 90 degrees.
void paintTurned(QWidget* w, const QIcon& icon, double turns, bool hovered) {
  QPainter p(w);
  p.setRenderHint(QPainter::Antialiasing);
  QRectF box = QRectF(w->rect()).adjusted(kHMargin, 0, -kHMargin, 0);
  if (hovered) {
    QPainterPath path;
    path.addRoundedRect(box, 6, 6);
    p.fillPath(path, (windowIsDark(w->window()) ? MyTheme::darkTheme() : MyTheme::lightTheme()).schemeBackground);
  }
  p.translate(box.center());
  p.rotate(turns * 360.0);
  QRectF iconRect(-kIconSize / 2.0, -kIconSize / 2.0, kIconSize, kIconSize);
  icon.paint(&p, iconRect.toRect());
}

}  // namespace

TurnAnimation::TurnAnimation(TimerService& timers, std::function<void()> onFrame, std::function<void()> onEnd)
    : timers_(timers), onFrame_(std::move(onFrame)), onEnd_(std::move(onEnd)) {}

void TurnAnimation::setTurns(double turns) {
  // Read before to_, startMs_ and end_ change, since current() depends on them. Halfway from 0 to
  // 1, a new target of 2 starts from 0.5 and takes a full 200 ms.
  from_ = current();
  to_ = turns;
  startMs_ = timers_.nowMs();
  // Setting from_ to to_ makes the last frame land on the target whatever the clock says. onEnd_
  // comes last because it may call setTurns(), and a later cancel would stop the new frames.
  end_ = singleShot(timers_, kDurationMs, [this] {
    from_ = to_;
    frames_.cancel();
    if (onFrame_) onFrame_();
    if (onEnd_) onEnd_();
  });
  frames_ = periodic(timers_, 16, [this] {
    if (onFrame_) onFrame_();
  });
}

double TurnAnimation::current() const {
  if (!end_.isActive()) return to_;
  // Without the clamp, a late end timer would let the icon overshoot its target.
  double t = std::clamp(static_cast<double>(timers_.nowMs() - startMs_) / kDurationMs, 0.0, 1.0);
  return from_ + (to_ - from_) * t;
}

RefreshWidget::RefreshWidget(TimerService& timers, Rx<bool>& refreshing, QIcon icon,
                             std::function<void()> onPressed, QWidget* parent)
    : QWidget(parent),
      refreshing_(refreshing),
      icon_(std::move(icon)),
      onPressed_(std::move(onPressed)),
      anim_(timers, [this] { update(); },
            [this] {
              // Keeps spinning while the refresh runs; stops after the current turn.
              if (refreshing_.value()) anim_.setTurns(anim_.turns() + 1);
            }) {
  setAttribute(Qt::WA_Hover);
  refreshing_.listen(this, [this] {
    if (refreshing_.value()) anim_.setTurns(anim_.turns() + 1);
  });
}

QSize RefreshWidget::sizeHint() const {
  return QSize(kIconSize + 2 * kPadding + 2 * kHMargin, kIconSize + 2 * kPadding);
}

void RefreshWidget::paintEvent(QPaintEvent*) { paintTurned(this, icon_, anim_.current(), hovered_); }

void RefreshWidget::mouseReleaseEvent(QMouseEvent* e) {
  // Qt sends the release to the pressed widget even outside it, so dragging off before letting go
  // cancels the press.
  if (e->button() != Qt::LeftButton || !rect().contains(e->position().toPoint())) return;
  anim_.setTurns(anim_.turns() + 1);
  if (onPressed_) onPressed_();
}

void RefreshWidget::enterEvent(QEnterEvent*) {
  hovered_ = true;
  update();
}

void RefreshWidget::leaveEvent(QEvent*) {
  hovered_ = false;
  update();
}

AnimatedRotationWidget::AnimatedRotationWidget(TimerService& timers, QIcon icon, QString tooltip,
                                               std::function<void()> onPressed,
                                               std::function<void(bool)> onHover, QWidget* parent)
    : QWidget(parent),
      icon_(std::move(icon)),
      onPressed_(std::move(onPressed)),
      onHover_(std::move(onHover)),
      anim_(timers, [this] { update(); }, nullptr) {
  setToolTip(tooltip);
  setAttribute(Qt::WA_Hover);
}

QSize AnimatedRotationWidget::sizeHint() const { return QSize(kIconSize, kIconSize); }

void AnimatedRotationWidget::paintEvent(QPaintEvent*) { paintTurned(this, icon_, anim_.current(), false); }

void AnimatedRotationWidget::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton || !rect().contains(e->position().toPoint())) return;
  anim_.setTurns(anim_.turns() + 1);
  if (onPressed_) onPressed_();
}

void AnimatedRotationWidget::enterEvent(QEnterEvent*) {
  if (onHover_) onHover_(true);
}

void AnimatedRotationWidget::leaveEvent(QEvent*) {
  if (onHover_) onHover_(false);
}

}  // namespace korvane
