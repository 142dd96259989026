// A bar of preferred height 56 and unbounded width around a child view that reports every
// drag (pan) update; the draggable chat window uses it as its title bar.
#pragma once

#include <QPointF>
#include <QWidget>

#include <functional>

namespace korvane {

class CustomAppBar : public QWidget {
  Q_OBJECT
 public:
  using PanUpdate = std::function<void(QPointF delta)>;
  CustomAppBar(QWidget* child, PanUpdate onPanUpdate, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  static constexpr int kPreferredHeight = 56;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  bool press(QPointF globalPos);
  bool move(QPointF globalPos);
  PanUpdate onPanUpdate_;
  bool dragging_ = false;
  QPointF last_;
};

}  // namespace korvane
