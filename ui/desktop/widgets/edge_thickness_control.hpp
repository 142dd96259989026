// The edge-scroll thickness: a slider from 20 to 150 pixels in steps of 1 whose thumb shows
// the rounded value followed by "px". Without a change handler it is disabled; with one it
// reports every change.
#pragma once

#include <QLabel>
#include <QSlider>
#include <QWidget>

#include <functional>

namespace korvane {

class ValueThumbSlider;

inline constexpr int kEdgeThicknessMin = 20, kEdgeThicknessMax = 150;

class EdgeThicknessControl : public QWidget {
  Q_OBJECT
 public:
  EdgeThicknessControl(double value, std::function<void(double)> onChanged, QWidget* parent = nullptr);
  QSlider* slider() const;
  ValueThumbSlider* thumbSlider() const { return slider_; }
  // What the thumb shows ("65px" for 64.7); kept as a label's text for readers.
  QLabel* text() const { return text_; }
  // Announced for accessibility: the value's integer part, and the last change as the
  // rounded value followed by "px".
  QString announcedValue() const { return slider_accessibleValue_; }
  QString announcedChange() const { return announcedChange_; }
  // A change to `value` as the slider reports it (the slider's arithmetic may leave a
  // fraction).
  void report(double value);

 private:
  void setShown(double value);
  std::function<void(double)> onChanged_;
  ValueThumbSlider* slider_ = nullptr;
  QLabel* text_ = nullptr;
  QString slider_accessibleValue_;
  QString announcedChange_;
};

}  // namespace korvane
