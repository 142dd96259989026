// Buttons that turn: RefreshWidget (the peer lists' refresh, spinning while a refresh
// runs) and AnimatedRotationWidget (one turn per press). A turn takes 200 ms of the
// instance's clock; a change of the turns mid-way animates from where the icon stands.
#pragma once

#include <QIcon>
#include <QWidget>

#include <functional>

#include "common/observable.hpp"
#include "common/timer_service.hpp"

namespace korvane {

// The rotation of an icon towards a number of turns.
class TurnAnimation {
 public:
  static constexpr int64_t kDurationMs = 200;
  TurnAnimation(TimerService& timers, std::function<void()> onFrame, std::function<void()> onEnd);
  double turns() const { return to_; }
  void setTurns(double turns);
  // The angle shown now, in turns.
  double current() const;
  bool running() const { return end_.isActive(); }

 private:
  TimerService& timers_;
  std::function<void()> onFrame_, onEnd_;
  double from_ = 0, to_ = 0;
  int64_t startMs_ = 0;
  Timer end_, frames_;
};

class RefreshWidget : public QWidget {
  Q_OBJECT
 public:
  RefreshWidget(TimerService& timers, Rx<bool>& refreshing, QIcon icon, std::function<void()> onPressed,
                QWidget* parent = nullptr);
  double turns() const { return anim_.turns(); }
  bool hovered() const { return hovered_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;

 private:
  Rx<bool>& refreshing_;
  QIcon icon_;
  std::function<void()> onPressed_;
  bool hovered_ = false;
  TurnAnimation anim_;
};

class AnimatedRotationWidget : public QWidget {
  Q_OBJECT
 public:
  AnimatedRotationWidget(TimerService& timers, QIcon icon, QString tooltip, std::function<void()> onPressed,
                         std::function<void(bool)> onHover, QWidget* parent = nullptr);
  double turns() const { return anim_.turns(); }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;

 private:
  QIcon icon_;
  std::function<void()> onPressed_;
  std::function<void(bool)> onHover_;
  TurnAnimation anim_;
};

}  // namespace korvane
