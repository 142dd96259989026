// The pointer area over a camera picture: it keeps the canvas and the local cursor following
// the pointer, but a camera takes no pointer input, so nothing reaches the peer.
#pragma once

#include <QWidget>

#include <functional>

namespace korvane {

class InputModel;

class CameraRawPointerMouseRegion : public QWidget {
  Q_OBJECT
 public:
  struct Hooks {
    std::function<void()> onEnter, onExit, onPointerDown;
  };
  // `inputModel` must exist while the region does.
  CameraRawPointerMouseRegion(InputModel& inputModel, QWidget* child, Hooks hooks, QWidget* parent = nullptr);
  int hovers() const { return hovers_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  bool handle(QEvent* e);
  InputModel& input_;
  QWidget* child_;
  Hooks hooks_;
  int hovers_ = 0;
};

}  // namespace korvane
