// The geometry of one session's remote image inside its view: offset, scale, view size and
// the view style that produced them; the scroll state, auto scroll and edge scroll; and the
// painter that draws one frame at the canvas's offset and scale.
#pragma once

#include <QElapsedTimer>
#include <QImage>
#include <QPointer>
#include <QWidget>
#include <QWindow>
#include <QSizeF>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <array>
#include <cstdint>
#include "common/source_location.hpp"
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/observable.hpp"
#include "common/timer_service.hpp"
#include "models/session_model/session_utils.hpp"

class QPainter;
class QScrollBar;

namespace korvane {

class DebugLog;
class StateGlobal;

struct ViewStyle {
  std::string style;
  double width = 0, height = 0;
  int displayWidth = 0, displayHeight = 0;

  static ViewStyle defaultViewStyle() { return {"", 1080, 720, 1080, 720}; }
  double scale() const;
  // Widths and heights compare in hundredths (rounded half away from zero).
  bool operator==(const ViewStyle& o) const;
  std::size_t hash() const;
};

enum class ScrollStyle { scrollbar, scrollauto, scrolledge };
const char* scrollStyleText(ScrollStyle s);
// Throws std::invalid_argument "Unknown ScrollStyle string value: '<text>'".
ScrollStyle scrollStyleFromString(const std::string& text);
// "ScrollStyle.<member>".
std::string scrollStylePrintable(ScrollStyle s);

enum class EdgeScrollState { inactive, armed, active };
std::string edgeScrollStatePrintable(EdgeScrollState s);

// One axis of a scrolling view, in logical pixels.
class ScrollAxis {
 public:
  virtual ~ScrollAxis() = default;
  virtual double position() const = 0;
  virtual double maxScrollExtent() const = 0;
  virtual double extentBefore() const = 0;
  virtual double extentInside() const = 0;
  virtual double extentAfter() const = 0;
  virtual void jumpTo(double position) = 0;
};

// A scroll controller that may or may not be attached to a view's axis.
class ScrollController {
 public:
  void attach(ScrollAxis* axis) { axis_ = axis; }
  void detach() { axis_ = nullptr; }
  bool hasClients() const { return axis_ != nullptr; }
  ScrollAxis* axis() const { return axis_; }

 private:
  ScrollAxis* axis_ = nullptr;
};

// A Qt scroll bar as a scroll axis: its page step is the viewport.
class ScrollBarAxis : public ScrollAxis {
 public:
  explicit ScrollBarAxis(QScrollBar* bar) : bar_(bar) {}
  double position() const override;
  double maxScrollExtent() const override;
  double extentBefore() const override;
  double extentInside() const override;
  double extentAfter() const override;
  void jumpTo(double position) override;

 private:
  QScrollBar* bar_;
};

// One callback per displayed frame while running, with the time since it started.
class FrameTicker {
 public:
  using Tick = std::function<void(int64_t elapsedUs)>;
  virtual ~FrameTicker() = default;
  virtual void start(Tick tick) = 0;
  virtual void stop() = 0;
  virtual bool isActive() const = 0;
};

// A frame ticker on a widget's window: one tick per frame the window draws, asked for with
// the window's update requests. Without a shown window there is no frame and no tick.
class WindowFrameTicker : public QObject, public FrameTicker {
 public:
  explicit WindowFrameTicker(QWidget* page) : page_(page) {}
  ~WindowFrameTicker() override { stop(); }
  void start(Tick tick) override;
  void stop() override;
  bool isActive() const override { return static_cast<bool>(tick_); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QWidget> page_;
  QPointer<QWindow> window_;
  Tick tick_;
  QElapsedTimer clock_;
};

// A frame ticker on the instance's timers (one tick every 16 ms), for models without a page.
class TimerFrameTicker : public FrameTicker {
 public:
  explicit TimerFrameTicker(TimerService& timers) : timers_(timers) {}
  void start(Tick tick) override;
  void stop() override { timer_.cancel(); }
  bool isActive() const override { return timer_.isActive(); }

 private:
  TimerService& timers_;
  Timer timer_;
  int64_t startMs_ = 0;
};

class CanvasModel;

// Edge scrolling by frame ticks, used when the local pointer cannot be bumped.
class EdgeScrollFallbackState {
 public:
  EdgeScrollFallbackState(CanvasModel& canvas, std::unique_ptr<FrameTicker> ticker)
      : canvas_(canvas), ticker_(std::move(ticker)) {}
  void start();
  void stop() { ticker_->stop(); }
  bool isRunning() const { return ticker_->isActive(); }
  void emitTick(int64_t elapsedUs);

  std::array<float, 2> velocity{0, 0};
  bool firstTick = true;
  int64_t lastTickUs = 0;

 private:
  CanvasModel& canvas_;
  std::unique_ptr<FrameTicker> ticker_;
};

// What the canvas takes from its window and its core.
struct CanvasEnv {
  PlatformFFI* core = nullptr;
  // Border width and tab-bar height; without it the built-in sizes.
  StateGlobal* state = nullptr;
  DebugLog* log = nullptr;
  TimerService* timers = nullptr;
  // The window's logical size and device pixel ratio.
  std::function<QSizeF()> windowSize;
  std::function<double()> devicePixelRatio;
  // Runs fn after the next frame has been drawn; unset: on the next turn of the loop.
  std::function<void(std::function<void()>)> afterNextFrame;
  // The main window's "bump_mouse" {"dx", "dy"}: whether it could move the local pointer.
  std::function<QCoro::Task<bool>(int64_t dx, int64_t dy)> bumpMouse;
  // Sets the peer's remote-cursor-moved shared state; false when it is not registered.
  std::function<bool(const std::string& peerId, bool moved)> setRemoteCursorMoved;
};

class CanvasModel : public Notifier {
 public:
  CanvasModel(std::weak_ptr<SessionParent> parent, QUuid sessionId, CanvasEnv env);
  ~CanvasModel() override;

  double x = 0, y = 0;
  double scale = 1;
  double devicePixelRatio = 1;
  QSizeF size{0, 0};
  std::string id;
  const QUuid sessionId;
  ViewStyle lastViewStyle = ViewStyle::defaultViewStyle();
  Rx<bool> imageOverflow{false};

  // Scroll state.
  double scrollX = 0, scrollY = 0;
  ScrollStyle scrollStyle = ScrollStyle::scrollauto;
  int edgeScrollEdgeThickness = 100;
  EdgeScrollState edgeScrollState = EdgeScrollState::inactive;
  bool bumpMouseAvailable = true;
  ScrollController horizontalScroll, verticalScroll;
  EdgeScrollFallbackState* edgeScrollFallback() const { return fallback_.get(); }

  // Edges between the window and the view area.
  double windowBorderWidth() const;
  double tabBarHeight() const;
  double leftToEdge() const { return windowBorderWidth(); }
  double rightToEdge() const { return windowBorderWidth(); }
  double bottomToEdge() const { return windowBorderWidth(); }
  double topToEdge() const { return tabBarHeight() + windowBorderWidth(); }
  QSizeF getSize() const;
  QSizeF updateSize();
  int getDisplayWidth() const;
  int getDisplayHeight() const;
  bool cursorEmbedded() const;

  void update(double x, double y, double scale);
  QCoro::Task<> updateViewStyle(bool refreshMousePos = true);
  // The session's custom scale: percent clamped to 5..1000 (100 when unset), over 100.
  QCoro::Task<double> sessionCustomScale();
  void updateLocalCursor();
  void activateLocalCursor();
  void resetOffset();
  void clear();

  // Scrolling.
  QCoro::Task<> updateScrollStyle();
  QCoro::Task<> initializeEdgeScrollEdgeThickness();
  void updateEdgeScrollEdgeThickness(int value);
  void initializeEdgeScrollFallback(std::unique_ptr<FrameTicker> ticker);
  // The remote page's frames drive the fallback.
  void initializeEdgeScrollFallback(QWidget* page) {
    initializeEdgeScrollFallback(std::make_unique<WindowFrameTicker>(page));
  }
  void setScrollPercent(double x, double y);
  void updateScrollPercent();
  void resetScroll() { scrollX = scrollY = 0; }
  struct ScrollInfo {
    std::array<double, 2> position, maximum;
  };
  ScrollInfo getScrollInfo() const;
  void pushScrollPositionToUI(double x, double y);
  QCoro::Task<> tryUpdateScrollStyle(int64_t delayMs, std::optional<std::string> style);
  void moveDesktopMouse(double x, double y);
  QCoro::Task<> edgeScrollMouse(double x, double y);
  void performEdgeScroll(std::array<double, 2> delta);
  void disableEdgeScroll();
  void cancelEdgeScroll();
  void rearmEdgeScroll() { edgeScrollState = EdgeScrollState::armed; }

  std::shared_ptr<SessionParent> parent() const { return parent_.lock(); }

 private:
  void recentre(int displayWidth, int displayHeight);
  void print(const std::string& line, SourceLocation where = SourceLocation::current()) const;

  std::weak_ptr<SessionParent> parent_;
  CanvasEnv env_;
  std::unique_ptr<EdgeScrollFallbackState> fallback_;
  Timer pendingTimer_;
};

// Draws one frame with its top-left at (x, y) of the canvas scaled by `scale`.
struct ImagePainter {
  const QImage* image = nullptr;
  double x = 0, y = 0;
  double scale = 1;

  enum class Filter { none, medium, high };
  Filter filter() const;
  // Where the image goes in the scaled system (whole pixels); none when it cannot be drawn.
  std::optional<std::array<int32_t, 2>> origin() const;
  void paint(QPainter& canvas, QSizeF size) const;
  bool shouldRepaint(const ImagePainter& previous) const { return &previous != this; }
};

}  // namespace korvane
