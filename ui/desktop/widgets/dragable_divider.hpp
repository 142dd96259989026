// The thin splitter that resizes columns in the file manager: a vertical line of one
// logical pixel; pointer moves with a button held report the horizontal movement.
#pragma once

#include <QColor>
#include <QMargins>
#include <QWidget>

#include <functional>

namespace korvane {

class DraggableDivider : public QWidget {
  Q_OBJECT
 public:
  static constexpr quint32 kColor = 0xC8B1AFAF;
  DraggableDivider(std::function<void(double dx)> onPointerMove, QMargins padding = {},
                   QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;

 private:
  std::function<void(double)> onPointerMove_;
  QMargins padding_;
  double lastX_ = 0;
};

}  // namespace korvane
