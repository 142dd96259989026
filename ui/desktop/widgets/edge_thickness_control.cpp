#include "desktop/widgets/edge_thickness_control.hpp"

#include <QHBoxLayout>
#include <QSignalBlocker>

#include <algorithm>
#include <cmath>

namespace korvane {

EdgeThicknessControl::EdgeThicknessControl(double value, std::function<void(double)> onChanged, QWidget* parent)
    : QWidget(parent), onChanged_(std::move(onChanged)) {
  setObjectName("EdgeThicknessControl");
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  slider_ = new QSlider(Qt::Horizontal, this);
  slider_->setObjectName("EdgeThickness");
  slider_->setRange(kEdgeThicknessMin, kEdgeThicknessMax);
  const double shown = std::clamp(value, double(kEdgeThicknessMin), double(kEdgeThicknessMax));
  {
    QSignalBlocker b(slider_);
    slider_->setValue(static_cast<int>(std::lround(shown)));
  }
  slider_->setEnabled(static_cast<bool>(onChanged_));
  text_ = new QLabel(this);
  text_->setObjectName("EdgeThicknessValue");
  text_->setText(QString::number(std::lround(shown)) + "px");
  row->addWidget(slider_, 1);
  row->addWidget(text_);
  connect(slider_, &QSlider::valueChanged, this, [this](int v) { report(v); });
}

void EdgeThicknessControl::report(double value) {
  if (!onChanged_) return;
  text_->setText(QString::number(std::lround(value)) + "px");
  onChanged_(value);
}

}  // namespace korvane
