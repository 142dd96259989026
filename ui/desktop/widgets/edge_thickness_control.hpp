// The edge-scroll thickness: a slider from 20 to 150 pixels showing its value followed by
// "px". Without a change handler it is disabled; with one it reports every change.
#pragma once

#include <QLabel>
#include <QSlider>
#include <QWidget>

#include <functional>

namespace korvane {

inline constexpr int kEdgeThicknessMin = 20, kEdgeThicknessMax = 150;

class EdgeThicknessControl : public QWidget {
  Q_OBJECT
 public:
  EdgeThicknessControl(double value, std::function<void(double)> onChanged, QWidget* parent = nullptr);
  QSlider* slider() const { return slider_; }
  QLabel* text() const { return text_; }
  // A change to `value` as the slider reports it (the slider's arithmetic may leave a
  // fraction).
  void report(double value);

 private:
  std::function<void(double)> onChanged_;
  QSlider* slider_ = nullptr;
  QLabel* text_ = nullptr;
};

}  // namespace korvane
