// One child at a time: a change of child fades the new one in and the old one out, both at
// once, over 220 ms of the window's clock. The way in eases out (fast start), the way out
// eases in, so the new content is there before the old one has quite gone. The switcher is
// as large as its largest child while both show, and no child is an empty box of no size.
#pragma once

#include <QPointer>
#include <QWidget>

#include <cstdint>

#include "common/timer_service.hpp"

namespace korvane {

class CrossFadeSwitcher : public QWidget {
 public:
  static constexpr int kDurationMs = 220;
  // Repaints while a change runs.
  static constexpr int kFrameMs = 16;

  // Starts with `child` shown (or nothing), without a fade.
  CrossFadeSwitcher(TimerService& timers, QWidget* child, QWidget* parent = nullptr);
  ~CrossFadeSwitcher() override;

  // Fades over to `child` (null: nothing); the switcher takes it. The previous child goes
  // once it has faded out.
  void setChild(QWidget* child);
  QWidget* child() const { return in_; }
  QWidget* outgoing() const { return out_; }
  bool switching() const { return ticker_.isActive(); }
  // The opacities of the new and the old child now; 1 and 0 once the change is over.
  double incomingOpacity() const;
  double outgoingOpacity() const;

  // The standard curves of the change: ease-out (0, 0, 0.58, 1) and ease-in (0.42, 0, 1, 1).
  static double easeOut(double t);
  static double easeIn(double t);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  double progress() const;
  void apply();
  void finish();
  void place(QWidget* w);

  TimerService& timers_;
  QPointer<QWidget> in_, out_;
  int64_t startMs_ = 0;
  Timer ticker_, end_;
};

}  // namespace korvane
