// The views that float over the remote image of a remote-desktop or view-camera window:
// boxes placed at stored positions and moved by dragging (the chat window), the quality
// monitor, and the layered overlay whose middle layer swallows pointer input while the
// chat window has the user's attention.
#pragma once

#include <QLabel>
#include <QPointF>
#include <QPointer>
#include <QSizeF>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/timer_service.hpp"
#include "models/chat_model/chat_model.hpp"

namespace korvane {

class FFI;
class InstanceContext;
class OverlayDialogManager;
class QualityMonitorModel;

inline constexpr QPointF kInvalidDraggablePosition{-999999, -999999};
inline constexpr int kDraggableBottomMargin = 28;

// "x,y", each the shortest decimal text that reads back to the same double.
std::string storedPositionText(QPointF p);
// A stored text that is not exactly two finite decimal numbers joined by "," is none.
std::optional<QPointF> parseStoredPosition(const std::string& text);

// The geometry rules of a draggable box, apart from any view.
struct DraggableRules {
  // A drag by (dx, dy): the box stops on the window's edges (a box wider or higher than
  // the window is placed at W - width, a negative place).
  static QPointF drag(QPointF position, QPointF delta, QSizeF box, QSizeF window);
  // Pulls the box (scaled by s) inside the window, 28 px above its bottom, then to 0.
  static QPointF adjust(QPointF position, QSizeF box, double scale, QSizeF window);
  // Keeps the box above an on-screen keyboard of height `bottomInset` (0: none); the
  // state is the box's own and starts empty.
  struct KeyboardState {
    bool visible = false;
    double savedTop = 0;
    double lastInset = 0;
  };
  static QPointF avoidKeyboard(KeyboardState& state, QPointF position, double boxHeight, double bottomInset,
                               double windowHeight);
};

// A position kept in a UI-local option, written 500 ms after the last of a burst of changes.
class DraggableKeyPosition {
 public:
  explicit DraggableKeyPosition(std::string key) : key_(std::move(key)) {}
  const std::string& key() const { return key_; }
  QPointF pos() const { return pos_; }
  bool isInvalid() const { return pos_ == kInvalidDraggablePosition; }
  // Reads the stored position (a malformed one counts as never stored, and is logged).
  void load(InstanceContext& ctx);
  void update(QPointF p);
  void tryAdjust(double w, double h, double scale, QSizeF window);
  // Stores written so far (each one a set_local_vantile_option).
  int stores() const { return stores_; }

 private:
  std::string key_;
  QPointF pos_ = kInvalidDraggablePosition;
  InstanceContext* ctx_ = nullptr;
  Timer store_;
  int stores_ = 0;
};

// The UI instance's positions: chat window, mobile bar, iOS (loaded only).
struct DraggablePositions {
  DraggableKeyPosition chat{"draggablePositionChat"};
  DraggableKeyPosition mobile{"draggablePositionMobile"};
  DraggableKeyPosition iOS{"draggablePositionIOS"};
  void load(InstanceContext& ctx);
};
// Made at first use, one per instance.
DraggablePositions& draggablePositions(InstanceContext& ctx);

// A box of fixed size over `host` at a stored position, moved by its content's pan area.
class Draggable : public QWidget {
  Q_OBJECT
 public:
  using Builder = std::function<QWidget*(std::function<void(QPointF delta)> onPanUpdate)>;
  Draggable(QWidget* host, DraggableKeyPosition& position, QSizeF size, bool checkKeyboard, bool checkScreenSize,
            ChatModel* chatModel, Builder builder);
  // The on-screen keyboard's height (the host's bottom inset); 0 when there is none.
  void setBottomInset(double inset);
  void panUpdate(QPointF delta);
  // Places the box again (the host's size or the keyboard changed).
  void rebuild();
  DraggableKeyPosition& position() const { return position_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  QSizeF hostSize() const;
  DraggableKeyPosition& position_;
  QSizeF size_;
  bool checkKeyboard_, checkScreenSize_;
  QPointer<ChatModel> chatModel_;
  DraggableRules::KeyboardState keyboard_;
  double inset_ = 0;
};

// The session's chat window: a title bar that drags it, the chat page as its body.
class DraggableChatWindow : public Draggable {
  Q_OBJECT
 public:
  DraggableChatWindow(QWidget* host, QPointF chatInitPos, ChatModel& model, DraggableKeyPosition& position);
  QLabel* title() const { return title_; }
  QWidget* closeButton() const { return close_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;
  void changeEvent(QEvent* e) override;

 private:
  // The frame and the title bar's texts in the colours of the window's current theme.
  void applyColors();
  ChatModel& model_;
  QLabel* title_ = nullptr;
  QWidget* close_ = nullptr;
};

// The small table of connection figures; empty (0 x 0) while the model's `show` is off.
class QualityMonitor : public QWidget {
  Q_OBJECT
 public:
  explicit QualityMonitor(QualityMonitorModel& model, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  // The value label of a row ("Speed", "FPS", "Delay", "Target Bitrate", "Codec", "Chroma").
  QLabel* value(const QString& label) const;
  void rebuild();

 private:
  QualityMonitorModel& model_;
  std::vector<std::pair<QLabel*, QLabel*>> rows_;
};

// The page's overlay key and its middle-blocked flag; the chat window and the session's
// dialogs go into the overlay it keys.
class BlockableOverlayState : public ChatOverlayHost, public std::enable_shared_from_this<BlockableOverlayState> {
 public:
  // The chat window's stored position is the instance's when a context is given.
  explicit BlockableOverlayState(InstanceContext* ctx = nullptr);
  const QString& key() const { return key_; }
  std::function<void()> middleBlockedClick;
  // The session's chat model uses this overlay, and so does the session's dialog manager
  // when one is given (from the moment the overlay is built); a click on the blocking
  // layer unblocks.
  void applyFfi(FFI& ffi, OverlayDialogManager* dialogs = nullptr);
  // The overlay that this state keys has been built on `overlayHost`.
  void attachHost(QWidget* overlayHost);
  void setMiddleBlocked(bool blocked) { middleBlocked.set(blocked); }
  QMetaObject::Connection addMiddleBlockedListener(QObject* context, std::function<void(bool)> fn);
  // Where the chat window goes (set by the overlay when it is built).
  QPointer<QWidget> host;
  DraggableChatWindow* chatWindow() const { return chatWindow_; }

 private:
  QString key_;
  InstanceContext* ctx_;
  OverlayDialogManager* dialogs_ = nullptr;
  DraggableKeyPosition ownChatPosition_{"draggablePositionChat"};
  QPointer<DraggableChatWindow> chatWindow_;
};

// The page body under a middle layer that, while blocked, catches every pointer press
// (running the state's middle-blocked click) instead of letting it reach the body.
class BlockableOverlay : public QWidget {
  Q_OBJECT
 public:
  BlockableOverlay(QWidget* underlying, std::shared_ptr<BlockableOverlayState> state, QWidget* parent = nullptr);
  QWidget* middleLayer() const { return middle_; }
  const std::shared_ptr<BlockableOverlayState>& state() const { return state_; }

 protected:
  void resizeEvent(QResizeEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  QWidget* underlying_;
  QWidget* middle_;
  std::shared_ptr<BlockableOverlayState> state_;
};

}  // namespace korvane
