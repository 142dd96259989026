// A small coloured button with a tooltip, used in tool rows: a rounded box around its
// content, filled with one colour and with another while the pointer is over it.
#pragma once

#include <QColor>
#include <QMargins>
#include <QString>
#include <QWidget>

#include <functional>

#include "common/timer_service.hpp"

namespace korvane {

struct MenuButtonOptions {
  std::function<void()> onPressed;
  QColor color;
  QColor hoverColor;
  QString tooltip;
  QMargins padding;  // outside the box
};

class MenuButton : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kRadius = 8;
  static constexpr int kTooltipDelayMs = 300;

  // Takes over child.
  MenuButton(TimerService& timers, QWidget* child, MenuButtonOptions options, QWidget* parent = nullptr);

  bool hovered() const { return hover_; }
  // The box's fill now.
  QColor fill() const { return hover_ ? o_.hoverColor : o_.color; }
  QWidget* child() const { return child_; }
  QWidget* box() const { return box_; }
  const QString& tooltip() const { return o_.tooltip; }

 protected:
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  bool event(QEvent* e) override;

 private:
  TimerService& timers_;
  MenuButtonOptions o_;
  QWidget* box_;
  QWidget* child_;
  bool hover_ = false;
  bool pressed_ = false;
  Timer tooltipTimer_;
};

}  // namespace korvane
