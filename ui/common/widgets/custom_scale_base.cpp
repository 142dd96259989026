/*
 * A slider that writes its value on the thumb, and a row of minus, slider and plus that sets a
 * session's custom scale in percent. Drags and clicks update the display and the callback at once,
 * while the write to the session waits for a debounce timer. When it fires, applyScale stores the
 * percent, makes the view style custom and refreshes the canvas. Timers and coroutines can outlast
 * the widget, so they check a QPointer before using it again.
 */
#include "common/widgets/custom_scale_base.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QSignalBlocker>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

#include "common/tasks.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/dialogs/icons.hpp"
#include "main/instance_context.hpp"
#include "main/theme.hpp"
#include "main/translate.hpp"
#include "models/session_model/canvas_model.hpp"
#include "models/session_model/custom_scale.hpp"
#include "models/session_model/session_utils.hpp"

namespace korvane {

// ---- ValueThumbSlider ----

ValueThumbSlider::ValueThumbSlider(double minValue, double maxValue, QString unit, std::function<double(double)> map,
                                   QWidget* parent)
    : QSlider(Qt::Horizontal, parent), minValue_(minValue), maxValue_(maxValue), unit_(std::move(unit)),
      map_(std::move(map)) {
  setObjectName("ValueThumbSlider");
  setAttribute(Qt::WA_Hover);
}

// The place within the integer range as a fraction: value 25 in 0 to 100 gives 0.25. An empty
// range gives 0 instead of a division by zero.
double ValueThumbSlider::position() const {
  const int span = maximum() - minimum();
  return span > 0 ? double(value() - minimum()) / span : 0;
}

// The text follows from the fraction, not from the raw slider value. Without a map it is linear:
// from 10 to 200, the middle shows 10 + 0.5 * 190 = 105.
QString ValueThumbSlider::thumbText() const {
  const double pos = position();
  const double v = map_ ? map_(pos) : std::round(minValue_ + pos * (maxValue_ - minValue_));
  return QString::number(static_cast<long long>(std::round(v))) + unit_;
}

QSize ValueThumbSlider::sizeHint() const { return QSize(200, kThumbHeight + 8); }
QSize ValueThumbSlider::minimumSizeHint() const { return QSize(kThumbWidth * 2, kThumbHeight + 8); }

void ValueThumbSlider::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const auto& theme = MyTheme::of(this);
  const QColor active = isEnabled() ? theme.primary : QColor(0x9e, 0x9e, 0x9e);
  const double half = kThumbWidth / 2.0;
  const double cy = height() / 2.0;
  // The thumb's centre travels from half a thumb inside the left edge to half a thumb inside the
  // right one, so the thumb is never cut off. setFromX must use the same geometry.
  const double x = half + position() * std::max(0.0, width() - 2 * half);
  QColor inactive = active;
  inactive.setAlphaF(0.25);
  p.setPen(Qt::NoPen);
  p.setBrush(inactive);
  p.drawRoundedRect(QRectF(half, cy - 2, std::max(0.0, width() - 2 * half), 4), 2, 2);
  p.setBrush(active);
  p.drawRoundedRect(QRectF(half, cy - 2, x - half, 4), 2, 2);
  QPainterPath thumb;
  thumb.addRoundedRect(QRectF(x - half, cy - kThumbHeight / 2.0, kThumbWidth, kThumbHeight), 4, 4);
  p.fillPath(thumb, active);
  QFont f = font();
  f.setPixelSize(12);
  f.setWeight(QFont::DemiBold);
  p.setFont(f);
  p.setPen(Qt::white);
  const QRectF textBox(x - 24, cy - kThumbHeight / 2.0, 48, kThumbHeight);
  p.drawText(textBox, Qt::AlignCenter, QFontMetrics(f).elidedText(thumbText(), Qt::ElideRight, 48));
}

// The inverse of the drawing: 30 pixels right of the leftmost thumb centre on a 120-pixel track is
// 0.25. Positions beyond the ends are clamped, and the track counts as at least 1 pixel so that a
// very narrow widget does not divide by zero.
void ValueThumbSlider::setFromX(double x) {
  const double half = kThumbWidth / 2.0;
  const double track = std::max(1.0, width() - 2 * half);
  const double pos = std::clamp((x - half) / track, 0.0, 1.0);
  setValue(minimum() + static_cast<int>(std::lround(pos * (maximum() - minimum()))));
}

void ValueThumbSlider::mousePressEvent(QMouseEvent* e) {
  if (!isEnabled() || e->button() != Qt::LeftButton) return QSlider::mousePressEvent(e);
  // Marks a drag begun here, so that moves and the release are handled here too and others go to
  // QSlider. QSlider would take the thumb's geometry from the style, not from the thumb painted
  // above.
  pressed_ = true;
  setSliderDown(true);
  setFromX(e->position().x());
  e->accept();
}

void ValueThumbSlider::mouseMoveEvent(QMouseEvent* e) {
  if (!pressed_) return QSlider::mouseMoveEvent(e);
  setFromX(e->position().x());
  e->accept();
}

void ValueThumbSlider::mouseReleaseEvent(QMouseEvent* e) {
  if (!pressed_) return QSlider::mouseReleaseEvent(e);
  pressed_ = false;
  setSliderDown(false);
  e->accept();
}

// ---- CustomScaleControls ----

CustomScaleControls::CustomScaleControls(InstanceContext& ctx, std::weak_ptr<SessionParent> session,
                                         std::function<void(int)> onChanged, QWidget* parent)
    : QWidget(parent), ctx_(ctx), session_(std::move(session)), onChanged_(std::move(onChanged)),
      position_(customScalePercentToPos(kCustomScaleDefault)) {
  setObjectName("CustomScaleControls");
  auto tr = [&](const char* text) { return ctx_.translator().translate(text); };
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* row = new QHBoxLayout();
  row->setContentsMargins(4, 0, 4, 0);
  const QColor iconColor = MyTheme::of(this).onSurface;
  decrease_ = new QToolButton(this);
  decrease_->setObjectName("CustomScaleDecrease");
  decrease_->setIcon(materialIcon(0xE15B /* remove */, 20, iconColor));
  decrease_->setToolTip(tr("Decrease"));
  decrease_->setAutoRaise(true);
  slider_ = new ValueThumbSlider(kCustomScaleMin, kCustomScaleMax, "%",
                                 [](double pos) { return double(customScalePosToPercent(pos)); }, this);
  // The slider counts whole steps; divided by kDivisions they become the 0 to 1 position used
  // elsewhere.
  slider_->setRange(0, kDivisions);
  slider_->setAccessibleName("Custom scale slider");
  increase_ = new QToolButton(this);
  increase_->setObjectName("CustomScaleIncrease");
  increase_->setIcon(materialIcon(MaterialIcon::add, 20, iconColor));
  increase_->setToolTip(tr("Increase"));
  increase_->setAutoRaise(true);
  row->addWidget(decrease_);
  row->addWidget(slider_, 1);
  row->addWidget(increase_);
  column->addLayout(row);
  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::HLine);
  divider->setObjectName("CustomScaleDivider");
  column->addWidget(divider);
  // Shows the default position until loadInitial has read the stored percent.
  display(scaleValue_, position_);

  connect(slider_, &QSlider::valueChanged, this, [this](int v) { onSliderChanged(double(v) / kDivisions); });
  connect(decrease_, &QToolButton::clicked, this, [this] { nudgeScale(-1); });
  connect(increase_, &QToolButton::clicked, this, [this] { nudgeScale(+1); });
  // The stored percent, after the first frame.
  QPointer<CustomScaleControls> self(this);
  QTimer::singleShot(0, this, [self] {
    if (self) detach(self->loadInitial(), &self->ctx_.log(), "[CustomScale]");
  });
}

// The one place that changes what is shown. Percent and position are kept as given, while the
// slider holds only the nearest step. Its signals are blocked because setValue would otherwise
// come back through onSliderChanged as if the user had moved it.
void CustomScaleControls::display(int percent, double position) {
  scaleValue_ = percent;
  position_ = position;
  QSignalBlocker block(slider_);
  slider_->setValue(static_cast<int>(std::lround(position * kDivisions)));
  slider_->setAccessibleDescription(QString::number(percent) + "%");
  slider_->update();
}

QCoro::Task<> CustomScaleControls::loadInitial() {
  QPointer<CustomScaleControls> self(this);
  auto s = session_.lock();
  if (!s) co_return;
  const QUuid sid = s->sessionId;
  // Only the id is needed from here on; dropping the strong reference keeps a pending read from
  // holding the session alive.
  s.reset();
  int percent = kCustomScaleDefault;
  try {
    auto task = getSessionCustomScalePercent(ctx_.platformFFI(), sid);
    percent = co_await task;
  } catch (const Cancelled&) {
    // Cancellation is passed on and must be caught before the general handler, which would log it
    // as a failure.
    throw;
  } catch (const std::exception& e) {
    if (self) ctx_.log().print(std::string("[CustomScale] Failed to get initial value: ") + e.what());
    // After a failed read the display stays as it is and loaded_ stays unset.
    co_return;
  }
  if (!self) co_return;
  // The stored percent counts as already handed over, so choosing it again before any other value
  // writes nothing.
  debouncerLast_ = percent;
  display(percent, customScalePercentToPos(percent));
  loaded_ = true;
}

void CustomScaleControls::onSliderChanged(double x) {
  const double position = customScaleSnapPos(x);
  const int percent = customScalePosToPercent(position);
  // Many raw steps can snap to the same position; repeats end here without a callback or a new
  // timer.
  if (percent == scaleValue_ && position == position_) return;
  display(percent, position);
  if (onChanged_) onChanged_(percent);
  handToDebouncer(percent);
}

void CustomScaleControls::nudgeScale(int delta) {
  // The sum is formed in 64 bits so it cannot overflow before the clamp. At either end the percent
  // stays put: the callback still runs, but an unchanged value is not handed over again.
  const int percent = clampCustomScalePercent(int64_t(scaleValue_) + delta);
  display(percent, customScalePercentToPos(percent));
  if (onChanged_) onChanged_(percent);
  handToDebouncer(percent);
}

// Compares with the last percent handed over, not the last one stored. The timer reads
// debouncerLast_ when it fires, so after 110 and then 120 it applies 120.
void CustomScaleControls::handToDebouncer(int percent) {
  if (percent == debouncerLast_) return;
  debouncerLast_ = percent;
  QPointer<CustomScaleControls> self(this);
  debounce_ = singleShot(ctx_.timers(), kDebounceMs, [self] {
    if (self) detach(self->applyScale(self->debouncerLast_), &self->ctx_.log(), "[CustomScale]");
  });
}

QCoro::Task<> CustomScaleControls::applyScale(int percent) {
  QPointer<CustomScaleControls> self(this);
  const int p = clampCustomScalePercent(percent);
  display(p, position_ == customScalePercentToPos(p) ? position_ : customScalePercentToPos(p));
  auto s = session_.lock();
  if (!s) co_return;
  const QUuid sid = s->sessionId;
  // The session is held weakly across the waits below, and the context and callback are copied to
  // locals, because this widget may be destroyed before they finish.
  std::weak_ptr<SessionParent> weak = s;
  s.reset();
  InstanceContext& ctx = ctx_;
  auto callback = onChanged_;
  try {
    auto store = ctx.bind().sessionSetVantileOption(sid, kCustomScalePercentKey, std::to_string(p));
    co_await store;
    auto styleAnswer = ctx.bind().sessionGetViewStyle(sid);
    auto style = co_await styleAnswer;
    // A missing style counts as not custom. The percent is stored before this, and the canvas is
    // refreshed only after both writes have ended.
    if (style.value_or("") != "custom") {
      auto set = ctx.bind().sessionSetViewStyle(sid, "custom");
      co_await set;
    }
    if (auto live = weak.lock(); live && live->canvasModel) {
      auto update = live->canvasModel->updateViewStyle();
      // Released before the wait, so this reference does not prolong the session's life.
      live.reset();
      co_await update;
    }
    // Reports the percent once more, now that it is applied; the callback must therefore accept
    // the same value twice. It is skipped if the widget is gone.
    if (callback && self) callback(p);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    // Logs through the local reference, since the member cannot be read once the widget is
    // destroyed.
    ctx.log().print(std::string("[CustomScale] Apply failed: ") + e.what());
  }
}

}  // namespace korvane
