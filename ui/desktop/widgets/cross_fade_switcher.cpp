/*
 * Shows one child and fades between the old and the new one when it changes. setChild() starts a
 * frame ticker and a single end timer; apply() sets both opacities from the time elapsed, and
 * finish() drops the old child and stops both timers. All opacities derive from progress(), which
 * is 1 whenever the ticker is not running.
 */
#include "desktop/widgets/cross_fade_switcher.hpp"

#include <QEasingCurve>
#include <QGraphicsOpacityEffect>

#include <algorithm>

namespace korvane {

namespace {

QEasingCurve bezier(QPointF c1, QPointF c2) {
  QEasingCurve c(QEasingCurve::BezierSpline);
  c.addCubicBezierSegment(c1, c2, QPointF(1, 1));
  return c;
}

void setOpacity(QWidget* w, double v) {
  if (!w) return;
  auto* effect = qobject_cast<QGraphicsOpacityEffect*>(w->graphicsEffect());
  if (v >= 1) {
    // Fully shown: no effect, so the child paints (and grabs) as it would on its own.
    if (effect) w->setGraphicsEffect(nullptr);
    return;
  }
  if (!effect) {
    effect = new QGraphicsOpacityEffect(w);
    w->setGraphicsEffect(effect);
  }
  effect->setOpacity(v);
}

QSize larger(QSize a, QSize b) { return a.expandedTo(b); }

}  // namespace

CrossFadeSwitcher::CrossFadeSwitcher(TimerService& timers, QWidget* child, QWidget* parent)
    : QWidget(parent), timers_(timers), in_(child) {
  place(child);
}

CrossFadeSwitcher::~CrossFadeSwitcher() {
  ticker_.cancel();
  end_.cancel();
}

double CrossFadeSwitcher::easeOut(double t) {
  static const QEasingCurve curve = bezier(QPointF(0, 0), QPointF(0.58, 1));
  return curve.valueForProgress(std::clamp(t, 0.0, 1.0));
}

double CrossFadeSwitcher::easeIn(double t) {
  static const QEasingCurve curve = bezier(QPointF(0.42, 0), QPointF(1, 1));
  return curve.valueForProgress(std::clamp(t, 0.0, 1.0));
}

void CrossFadeSwitcher::place(QWidget* w) {
  if (!w) return;
  // setParent() hides a widget, so place() has to show it again afterwards.
  w->setParent(this);
  w->setGeometry(rect());
  w->show();
}

void CrossFadeSwitcher::setChild(QWidget* child) {
  // Without this the same widget would become both the incoming and the outgoing child, and
  // finish() would delete it.
  if (child == in_) return;
  // A change still running ends where it is: its old child goes at once.
  if (out_) delete out_.data();
  out_ = in_;
  in_ = child;
  place(child);
  // The old child lies on top, so the new one shows through as it fades.
  if (out_) out_->raise();
  startMs_ = timers_.nowMs();
  ticker_ = periodic(timers_, kFrameMs, [this] { apply(); });
  end_ = singleShot(timers_, kDurationMs, [this] { finish(); });
  apply();
  updateGeometry();
}

double CrossFadeSwitcher::progress() const {
  if (!ticker_.isActive()) return 1;
  // After 55 of 220 ms this is 0.25: the new child has easeOut(0.25), the old one easeIn(0.75).
  return std::clamp(static_cast<double>(timers_.nowMs() - startMs_) / kDurationMs, 0.0, 1.0);
}

double CrossFadeSwitcher::incomingOpacity() const { return easeOut(progress()); }

// The old child runs the way back: its curve from 1 down to 0.
double CrossFadeSwitcher::outgoingOpacity() const { return out_ ? easeIn(1 - progress()) : 0; }

void CrossFadeSwitcher::apply() {
  // Either timer may get here first at the end; a second finish() finds out_ null and changes
  // nothing.
  if (progress() >= 1) {
    finish();
    return;
  }
  setOpacity(in_, incomingOpacity());
  setOpacity(out_, outgoingOpacity());
  update();
}

void CrossFadeSwitcher::finish() {
  ticker_.cancel();
  end_.cancel();
  setOpacity(in_, 1);
  if (out_) out_->deleteLater();
  out_ = nullptr;
  updateGeometry();
  update();
}

QSize CrossFadeSwitcher::sizeHint() const {
  QSize s(0, 0);
  if (in_) s = larger(s, in_->sizeHint());
  if (out_) s = larger(s, out_->sizeHint());
  return s;
}

QSize CrossFadeSwitcher::minimumSizeHint() const {
  QSize s(0, 0);
  if (in_) s = larger(s, in_->minimumSizeHint());
  if (out_) s = larger(s, out_->minimumSizeHint());
  return s;
}

void CrossFadeSwitcher::resizeEvent(QResizeEvent*) {
  // Both children fill the switcher, so a resize during a fade must reach the old one too.
  for (QWidget* w : {in_.data(), out_.data()})
    if (w) w->setGeometry(rect());
}

}  // namespace korvane
