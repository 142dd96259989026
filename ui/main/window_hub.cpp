#include "main/window_hub.hpp"

#include "main/x11_placement.hpp"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <coroutine>
#include <string>

namespace korvane {

namespace {

// Resumes the awaiting coroutine from the event loop, never inside the caller's stack.
struct QueuedHop {
  QObject* context;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    QTimer::singleShot(0, context, [h] { h.resume(); });
  }
  void await_resume() const noexcept {}
};

// The hub whose windows are being deleted: no window opens while it ends.
const WindowHub* g_ending = nullptr;

// Not open from here on: the views that go with the window (and their event filters on it)
// ask the hub about it while it is half destroyed, no longer a NativeWindow.
void deleteWindow(QPointer<NativeWindow>& window) {
  NativeWindow* w = window.data();
  window.clear();
  delete w;
}

}  // namespace

NativeWindow::NativeWindow(int windowId) : windowId_(windowId) {
  setAttribute(Qt::WA_DeleteOnClose, false);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  setObjectName(QString("window-%1").arg(windowId));
  resize(800, 600);
}

void NativeWindow::applyHiddenTitleBar(bool) {
  // The window manager's frame stays; without it nobody would draw the window's buttons,
  // move or resize it. A framed window is opaque.
  setWindowFlag(Qt::FramelessWindowHint, false);
  setAttribute(Qt::WA_TranslucentBackground, false);
}

void NativeWindow::setContent(QWidget* content) {
  if (content_) {
    layout()->removeWidget(content_);
    content_->deleteLater();
  }
  content_ = content;
  if (content_) layout()->addWidget(content_);
}

void NativeWindow::placeAtTopRight() {
  QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
  if (!s) return;
  const QRect area = s->availableGeometry();
  // A shown window on X11: the window manager anchors the frame it draws.
  if (isVisible() && requestFrameTopRightAt(this, area.topRight())) {
    topRight_ = false;
    return;
  }
  topRight_ = true;
  placedFrame_ = windowHandle() ? windowHandle()->frameMargins() : QMargins();
  // move() places the frame's top-left corner.
  move(area.right() - (width() + placedFrame_.left() + placedFrame_.right()) + 1, area.top());
}

void NativeWindow::keepTopRight() {
  if (topRight_ && windowHandle() && windowHandle()->frameMargins() != placedFrame_) placeAtTopRight();
}

void NativeWindow::moveEvent(QMoveEvent* e) {
  QWidget::moveEvent(e);
  keepTopRight();
}

void NativeWindow::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  keepTopRight();
}

void NativeWindow::closeEvent(QCloseEvent* e) {
  if (preventClose_) {
    e->ignore();
    Q_EMIT closeRequested();
    return;
  }
  e->accept();
}

WindowHub::WindowHub(Opener opener, QObject* parent) : QObject(parent), opener_(std::move(opener)) {}

WindowHub::~WindowHub() {
  // The views run their dispose steps against their instances: every window goes before
  // the instance it was built by, once the instances' waiting calls have ended.
  endClosed();
  g_ending = this;
  for (auto& [id, e] : windows_)
    if (e.ending) std::exchange(e.ending, nullptr)();
  for (auto& [id, e] : windows_) deleteWindow(e.window);
  for (auto& [id, e] : windows_) e.instance.reset();
  g_ending = nullptr;
}

void WindowHub::end(Entry& e) {
  if (e.ending) std::exchange(e.ending, nullptr)();
  deleteWindow(e.window);
  e.instance.reset();
}

void WindowHub::endClosed() {
  std::vector<Entry> closed = std::exchange(closed_, {});
  for (Entry& e : closed) end(e);
}

QCoro::Task<int> WindowHub::createWindow(QString argsJson) {
  int id = nextId_++;
  auto* w = new NativeWindow(id);
  windows_[id].window = w;
  co_await QueuedHop{this};
  if (opener_) opener_({"multi_window", QString::number(id), argsJson});
  co_return id;
}

std::vector<int> WindowHub::subWindowIds() const {
  std::vector<int> ids;
  for (auto& [id, e] : windows_)
    if (id != 0 && e.window) ids.push_back(id);
  return ids;
}

QCoro::Task<Json> WindowHub::invokeMethod(int fromWindowId, int target, QString method, Json arg) {
  // Only texts cross between windows: the receiver gets its own copy, and so does the caller.
  if (callObserver) callObserver(fromWindowId, target, method, arg);
  std::string argText = arg.dump();
  QPointer<WindowHub> self(this);
  co_await QueuedHop{this};
  if (!self) co_return Json();
  auto it = windows_.find(target);
  if (it == windows_.end() || !it->second.window)
    throw WindowError("window " + std::to_string(target) + " is not open");
  MethodHandler handler = it->second.handler;
  if (!handler) co_return Json();
  Json answer = co_await handler(method, Json::parse(argText), fromWindowId);
  std::string answerText = answer.dump();
  if (!self) co_return Json();
  co_await QueuedHop{this};
  co_return Json::parse(answerText);
}

void WindowHub::setMethodHandler(int windowId, MethodHandler handler) {
  windows_[windowId].handler = std::move(handler);
}

NativeWindow* WindowHub::window(int windowId) const {
  auto it = windows_.find(windowId);
  return it == windows_.end() ? nullptr : it->second.window.data();
}

NativeWindow* WindowHub::mainWindow() const { return window(0); }

NativeWindow* WindowHub::openWindow(int windowId) {
  if (NativeWindow* w = window(windowId)) return w;
  if (g_ending == this) return nullptr;
  auto* w = new NativeWindow(windowId);
  windows_[windowId].window = w;
  if (windowId >= nextId_) nextId_ = windowId + 1;
  return w;
}

bool WindowHub::isOpen(int windowId) const {
  auto it = windows_.find(windowId);
  return it != windows_.end() && it->second.window;
}

NativeWindow* WindowHub::require(int windowId) {
  auto it = windows_.find(windowId);
  if (it == windows_.end() || !it->second.window)
    throw WindowError("window " + std::to_string(windowId) + " is not open");
  return it->second.window;
}

void WindowHub::show(int windowId) { require(windowId)->show(); }
void WindowHub::hide(int windowId) { require(windowId)->hide(); }

void WindowHub::close(int windowId) {
  NativeWindow* w = require(windowId);
  if (w->preventClose()) {
    Q_EMIT w->closeRequested();
    return;
  }
  w->hide();
  Entry& e = windows_[windowId];
  if (windowId != 0) {
    // The engine of a sub-window ends with its window, from the loop: the caller may be
    // running inside that instance.
    Entry gone;
    gone.window = e.window;
    gone.instance = std::move(e.instance);
    gone.ending = std::move(e.ending);
    e = Entry();
    closed_.push_back(std::move(gone));
    QTimer::singleShot(0, this, [this] { endClosed(); });
  }
  Q_EMIT windowClosed(windowId);
}

void WindowHub::focus(int windowId) {
  NativeWindow* w = require(windowId);
  w->raise();
  w->activateWindow();
}

void WindowHub::center(int windowId) {
  NativeWindow* w = require(windowId);
  QScreen* s = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
  if (!s) return;
  QRect r = w->geometry();
  r.moveCenter(s->availableGeometry().center());
  w->setGeometry(r);
}

void WindowHub::setFrame(int windowId, const QRect& frame) { require(windowId)->setGeometry(frame); }
QRect WindowHub::frame(int windowId) { return require(windowId)->geometry(); }
void WindowHub::setTitle(int windowId, const QString& title) { require(windowId)->setWindowTitle(title); }
void WindowHub::setPreventClose(int windowId, bool on) { require(windowId)->setPreventClose(on); }
void WindowHub::setMovable(int windowId, bool on) { require(windowId)->setMovable(on); }

void WindowHub::setFullscreen(int windowId, bool on) {
  NativeWindow* w = require(windowId);
  if (on)
    w->showFullScreen();
  else if (w->isFullScreen())
    w->showNormal();
}

void WindowHub::adoptInstance(int windowId, std::unique_ptr<QObject> instance,
                              std::function<void()> ending) {
  Entry& e = windows_[windowId];
  e.instance = std::move(instance);
  e.ending = std::move(ending);
}

QObject* WindowHub::instance(int windowId) const {
  auto it = windows_.find(windowId);
  return it == windows_.end() ? nullptr : it->second.instance.get();
}

}  // namespace korvane
