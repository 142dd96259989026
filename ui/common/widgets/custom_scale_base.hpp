// The custom view scale's control: a decrease button, a slider whose thumb shows the
// percent (100 % at one third of its length) and an increase button. A change reaches the
// session once the user has paused for 300 ms; the slider's value thumb also serves the
// edge-thickness control.
#pragma once

#include <QSlider>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

#include "common/timer_service.hpp"

class QToolButton;

namespace korvane {

class InstanceContext;
struct SessionParent;

// A horizontal slider drawn with a 52 x 24 thumb (corner radius 4) that shows the value
// for its position followed by a unit: `map` of the normalised position when given, else
// minValue + position * (maxValue - minValue) rounded.
class ValueThumbSlider : public QSlider {
  Q_OBJECT
 public:
  static constexpr int kThumbWidth = 52, kThumbHeight = 24;
  ValueThumbSlider(double minValue, double maxValue, QString unit, std::function<double(double)> map = {},
                   QWidget* parent = nullptr);
  double position() const;
  // The text in the thumb.
  QString thumbText() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  void setFromX(double x);
  double minValue_, maxValue_;
  QString unit_;
  std::function<double(double)> map_;
  bool pressed_ = false;
};

// The state every custom-scale control shares, on its row of controls.
class CustomScaleControls : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kDivisions = 995;
  static constexpr int kDebounceMs = 300;
  // `onChanged` gets every percent the user picks, before it is applied.
  CustomScaleControls(InstanceContext& ctx, std::weak_ptr<SessionParent> session,
                      std::function<void(int)> onChanged = {}, QWidget* parent = nullptr);

  int scaleValue() const { return scaleValue_; }
  double sliderPosition() const { return position_; }
  ValueThumbSlider* slider() const { return slider_; }
  QToolButton* decreaseButton() const { return decrease_; }
  QToolButton* increaseButton() const { return increase_; }
  bool loaded() const { return loaded_; }

  // A slider position (snapped to 100 % near one third).
  void onSliderChanged(double position);
  void nudgeScale(int delta);
  // Stores the percent, switches the session to the "custom" view style and has the
  // canvas apply it; failures are printed.
  QCoro::Task<> applyScale(int percent);

 private:
  void display(int percent, double position);
  void handToDebouncer(int percent);
  QCoro::Task<> loadInitial();

  InstanceContext& ctx_;
  std::weak_ptr<SessionParent> session_;
  std::function<void(int)> onChanged_;
  int scaleValue_ = 100;
  double position_;
  int debouncerLast_ = 100;
  Timer debounce_;
  bool loaded_ = false;
  ValueThumbSlider* slider_;
  QToolButton* decrease_;
  QToolButton* increase_;
};

}  // namespace korvane
