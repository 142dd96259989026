/*
 * Wraps a slider and a hidden label that follow one thickness value and pass slider changes to a
 * handler. The constructor and report() both go through setShown, which updates slider, label and
 * accessible description together.
 */
#include "desktop/widgets/edge_thickness_control.hpp"

#include <QHBoxLayout>
#include <QSignalBlocker>

#include <algorithm>
#include <cmath>

#include "common/widgets/custom_scale_base.hpp"

namespace korvane {

EdgeThicknessControl::EdgeThicknessControl(double value, std::function<void(double)> onChanged, QWidget* parent)
    : QWidget(parent), onChanged_(std::move(onChanged)) {
  setObjectName("EdgeThicknessControl");
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  slider_ = new ValueThumbSlider(kEdgeThicknessMin, kEdgeThicknessMax, "px", {}, this);
  slider_->setObjectName("EdgeThickness");
  slider_->setRange(kEdgeThicknessMin, kEdgeThicknessMax);
  slider_->setEnabled(static_cast<bool>(onChanged_));
  // The thumb shows the value; the label keeps its text.
  text_ = new QLabel(this);
  text_->setObjectName("EdgeThicknessValue");
  text_->hide();
  setShown(value);
  row->addWidget(slider_, 1);
  connect(slider_, &QSlider::valueChanged, this, [this](int v) { report(v); });
}

QSlider* EdgeThicknessControl::slider() const { return slider_; }

void EdgeThicknessControl::setShown(double value) {
  // NaN and infinities fall back to the minimum, since lround has no usable result for them.
  // Example: 64.7 puts the slider at 65, the label at "65px" and the accessible value at "64".
  const double shown = std::isfinite(value) ? std::clamp(value, double(kEdgeThicknessMin), double(kEdgeThicknessMax))
                                            : double(kEdgeThicknessMin);
  {
    // Without the blocker, setValue would emit valueChanged and re-enter report().
    QSignalBlocker b(slider_);
    slider_->setValue(static_cast<int>(std::lround(shown)));
  }
  text_->setText(QString::number(std::lround(shown)) + "px");
  slider_accessibleValue_ = QString::number(static_cast<long long>(std::trunc(shown)));
  slider_->setAccessibleDescription(slider_accessibleValue_);
}

void EdgeThicknessControl::report(double value) {
  if (!onChanged_) return;
  setShown(value);
  announcedChange_ = QString::number(std::lround(value)) + "px";
  // The handler gets the value as passed in, fraction included.
  onChanged_(value);
}

}  // namespace korvane
