// Our own layer for the platform's multi-window facility: one native window per window id,
// a controller per window, the ids of all sub-windows, and method calls between windows.
// Calls between windows are always queued and carry copied JSON values, never pointers.
// One hub per process; each UI instance only sees windows through it.
#pragma once

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

namespace korvane {

using Json = nlohmann::ordered_json;

// A failure of the window facility (unknown window, window gone).
class WindowError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The width the title bar leaves free for the system's window buttons. None here: on this
// platform the window manager's own frame carries close, minimise and maximise and moves
// and resizes the window, so the content starts below it.
inline constexpr int kSystemButtonsGap = 0;

// The top-level window of one instance, with the hidden-title-bar style. While
// prevent-close is on, a close request (the window manager's, or close() through the hub)
// is reported as closeRequested instead of carried out.
class NativeWindow : public QWidget {
  Q_OBJECT
 public:
  explicit NativeWindow(int windowId);
  int windowId() const { return windowId_; }
  bool preventClose() const { return preventClose_; }
  void setPreventClose(bool on) { preventClose_ = on; }
  bool movable() const { return movable_; }
  void setMovable(bool on) { movable_ = on; }
  bool isFullscreenWindow() const { return isFullScreen(); }
  // Hidden title bar. The system's buttons have no place over the content on this
  // platform, so the window keeps the window manager's frame (kSystemButtonsGap).
  void applyHiddenTitleBar(bool isMainWindow);
  // The content view (the window's RefreshWrapper), owned by the window.
  void setContent(QWidget* content);
  QWidget* content() const { return content_; }
  // Puts the window, frame included, into the top-right corner of its screen's available
  // area. On X11 the window manager anchors the frame it draws; elsewhere the window moves
  // again once a frame added later is known.
  void placeAtTopRight();

 Q_SIGNALS:
  void closeRequested();

 protected:
  void closeEvent(QCloseEvent* e) override;
  void moveEvent(QMoveEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  void keepTopRight();
  int windowId_;
  bool preventClose_ = false;
  bool movable_ = true;
  QWidget* content_ = nullptr;
  bool topRight_ = false;
  QMargins placedFrame_;
};

class WindowHub : public QObject {
  Q_OBJECT
 public:
  // The caller's window id travels with every call.
  using MethodHandler = std::function<QCoro::Task<Json>(QString method, Json arg, int fromWindowId)>;
  // Starts a window instance with these start arguments, later on the loop (the host).
  using Opener = std::function<void(QStringList args)>;

  explicit WindowHub(Opener opener, QObject* parent = nullptr);
  ~WindowHub() override;

  // Creates a hidden window with a new id and starts its instance with
  // "multi_window", the id and `argsJson`. Completes with the id.
  QCoro::Task<int> createWindow(QString argsJson);
  // Ids of the open sub-windows (every window but 0), ascending.
  std::vector<int> subWindowIds() const;
  // Calls `method` in window `target` and waits for its answer; throws WindowError when
  // the window is not open. A window without a handler answers null.
  QCoro::Task<Json> invokeMethod(int fromWindowId, int target, QString method, Json arg);
  void setMethodHandler(int windowId, MethodHandler handler);

  // The native window of an id; nullptr when it is not open. Asking opens nothing.
  NativeWindow* window(int windowId) const;
  NativeWindow* mainWindow() const;
  // Opens the window of a given id, hidden, when it is not open: window 0 (main,
  // connection manager or install page) for an instance started without "multi_window",
  // or the id an instance started directly with "multi_window" names on the command
  // line; later ids are allocated above it. createWindow opens the others.
  NativeWindow* openWindow(int windowId);
  bool isOpen(int windowId) const;

  // Controller operations; each throws WindowError for a window that is not open.
  void show(int windowId);
  void hide(int windowId);
  // Closes the window unless prevent-close is on. A sub-window's instance ends with it,
  // on the loop: the calls it waits for end, then the window's views go, then the
  // instance. The main window's instance lives on (it still has to end the application).
  void close(int windowId);
  void focus(int windowId);
  void center(int windowId);
  void setFrame(int windowId, const QRect& frame);
  QRect frame(int windowId);
  void setTitle(int windowId, const QString& title);
  void setPreventClose(int windowId, bool on);
  void setMovable(int windowId, bool on);
  void setFullscreen(int windowId, bool on);

  // The instance that runs in a window; destroyed with a closed sub-window and with the
  // hub, always after the window's views. `ending` runs first, while both still exist
  // (the instance ends the calls it waits for).
  void adoptInstance(int windowId, std::unique_ptr<QObject> instance,
                     std::function<void()> ending = {});
  QObject* instance(int windowId) const;

  int createdCount() const { return nextId_ - 1; }
  // Sees every call as it is made (diagnostics).
  std::function<void(int fromWindowId, int target, const QString& method, const Json& arg)> callObserver;

 Q_SIGNALS:
  void windowClosed(int windowId);

 private:
  NativeWindow* require(int windowId);
  struct Entry {
    QPointer<NativeWindow> window;
    MethodHandler handler;
    std::unique_ptr<QObject> instance;
    std::function<void()> ending;
  };
  // Ends the entry's instance and window: ending, views, instance.
  static void end(Entry& e);
  void endClosed();
  Opener opener_;
  std::map<int, Entry> windows_;
  // Closed sub-windows whose instances end on the loop.
  std::vector<Entry> closed_;
  int nextId_ = 1;
};

}  // namespace korvane
