/*
 * Connects a loaded UI library to Qt. Calls from the library enter through two C callbacks, which
 * turn ctx back into the Host and pass on to handle() or openWindow(); the way back is uiCall_,
 * which carries pointer movement. The pointer lock has no flag of its own: it is held exactly
 * while lockTimer_ runs, and taking, polling and releasing it rely on that. Starting a window and
 * ending the program are posted to the event loop, so the calling code returns first.
 * grabWindowsAndQuit() works without a Host and ends the application itself.
 */
#include "host.hpp"

#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace korvane::host {

namespace {

void invokeThunk(void* ctx, const char* channel, const char* method, const char* args,
                 korvane_reply_fn reply, void* replyCtx) {
  // A null args becomes the JSON text "null", which handle() reads as an object without fields.
  // The reply is sent before this returns, and its payload pointer is good only during that call
  // because the bytes are local.
  Answer a = static_cast<Host*>(ctx)->handle(QString::fromUtf8(channel), QString::fromUtf8(method),
                                            QString::fromUtf8(args ? args : "null"));
  QByteArray payload = a.payload.toUtf8();
  reply(replyCtx, a.ok ? 1 : 0, payload.constData());
}

void openThunk(void* ctx, int argc, const char* const* argv) {
  QStringList args;
  // The texts are copied here because the window starts later, when the caller's argv may be gone.
  for (int i = 0; i < argc; ++i) args << QString::fromUtf8(argv[i]);
  static_cast<Host*>(ctx)->openWindow(args);
}

bool readInt(const QJsonObject& o, const char* key, int& out) {
  QJsonValue v = o.value(key);
  if (!v.isDouble()) return false;
  double d = v.toDouble();
  // Casting to int and back finds fractions: 3.0 passes as 3, while 2.5 comes back as 2 and is
  // refused. On false, out keeps its old value.
  if (d != static_cast<double>(static_cast<int>(d))) return false;
  out = static_cast<int>(d);
  return true;
}

}  // namespace

Host::Host(StartFn start, QObject* parent) : QObject(parent), start_(start) {
  // The table holds a bare pointer to this object, so the Host must outlive every call made
  // through it.
  api_.ctx = this;
  api_.invoke = &invokeThunk;
  api_.open_window = &openThunk;
  lockTimer_.setInterval(kPointerLockPollMs);
  connect(&lockTimer_, &QTimer::timeout, this, [this] { pollPointerLock(); });
}

// The blank cursor belongs to the application, not to this object, and would stay after it.
Host::~Host() { releasePointerLock(); }

void Host::pollPointerLock() {
  const QPoint now = QCursor::pos();
  const QPoint d = now - lockCentre_;
  if (d.isNull() || !uiCall_) return;
  // The pointer goes back before the UI is told, so movement made during that call is measured
  // from the centre at the next poll. With the centre at 100,100 and the pointer at 130,90 the UI
  // gets dx 30, dy -10.
  QCursor::setPos(lockCentre_);
  const QByteArray args = QJsonDocument(QJsonObject{{"dx", d.x()}, {"dy", d.y()}}).toJson(QJsonDocument::Compact);
  uiCall_(kHostChannel, "onMouseDelta", args.constData());
}

void Host::releasePointerLock() {
  // Qt keeps override cursors on a stack. Restoring only when the lock is held pairs each restore
  // with the one push made on taking it, so a second release cannot pop a cursor set elsewhere.
  if (!lockTimer_.isActive()) return;
  lockTimer_.stop();
  QGuiApplication::restoreOverrideCursor();
}

Answer Host::handle(const QString& channel, const QString& method, const QString& argsJson) {
  if (channel != kHostChannel) return {false, "No implementation found for channel " + channel};
  // Text that is no JSON object gives an empty one, so bad input ends in each method's own
  // handling of missing fields.
  QJsonObject args = QJsonDocument::fromJson(argsJson.toUtf8()).object();
  if (method == "setWindowTheme") {
    QString name = args.value("themeName").toString();
    if (name != "light" && name != "dark") return {false, "bad themeName: " + name};
    windowTheme_ = name;
    std::fprintf(stderr, "host: window theme %s\n", qPrintable(name));
    return {true, "null"};
  }
  if (method == "bumpMouse") {
    int dx = 0, dy = 0;
    // A missing or fractional step is answered with a successful "false", not with an error, and
    // the pointer stays put.
    if (!readInt(args, "dx", dx) || !readInt(args, "dy", dy)) return {true, "false"};
    QCursor::setPos(QCursor::pos() + QPoint(dx, dy));
    return {true, "true"};
  }
  if (method == "getMacOSWorkAreaSize") {
    // The work area of the screen under the pointer (the primary one when none is).
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return {true, "null"};
    const QRect area = screen->availableGeometry();
    const QByteArray size = QJsonDocument(QJsonArray{double(area.width()), double(area.height())}).toJson(QJsonDocument::Compact);
    return {true, QString::fromUtf8(size)};
  }
  if (method == "enableNativeRelativeMouseMode") {
    if (!uiCall_) return {true, "false"};
    // Enabling again while locked must not move the centre or push a second blank cursor, which a
    // single release would leave behind.
    if (!lockTimer_.isActive()) {
      lockCentre_ = QCursor::pos();
      QGuiApplication::setOverrideCursor(Qt::BlankCursor);
      lockTimer_.start();
      std::fprintf(stderr, "host: pointer lock at %d,%d\n", lockCentre_.x(), lockCentre_.y());
    }
    return {true, "true"};
  }
  if (method == "disableNativeRelativeMouseMode") {
    // Read before the release, which stops the timer that tells whether the lock was held.
    const bool held = lockTimer_.isActive();
    releasePointerLock();
    if (held) std::fprintf(stderr, "host: pointer lock released\n");
    return {true, "true"};
  }
  if (method == "terminate") {
    // Only the first request queues the exit. The zero timer lets this answer reach the caller
    // before the loop ends.
    if (!terminating_) {
      terminating_ = true;
      std::fprintf(stderr, "host: terminate\n");
      QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
    }
    return {true, "null"};
  }
  return {false, "notImplemented: " + method};
}

void Host::openWindow(const QStringList& args) {
  // The new instance starts from the loop, never inside the caller's stack.
  QTimer::singleShot(0, this, [this, args] {
    // bytes owns the texts that argv points into, so it has to live until start_ returns. argv has
    // no closing null; its length goes along as the count.
    std::vector<QByteArray> bytes;
    for (const QString& a : args) bytes.push_back(a.toUtf8());
    std::vector<const char*> argv;
    for (const QByteArray& b : bytes) argv.push_back(b.constData());
    if (start_(static_cast<int>(argv.size()), argv.data()) != 0)
      std::fprintf(stderr, "host: a window failed to start\n");
  });
}

namespace {

// The time of the last paint of any widget, on the clock the grab waits by.
class PaintWatch : public QObject {
 public:
  explicit PaintWatch(std::shared_ptr<QElapsedTimer> clock) : QObject(qApp), clock_(std::move(clock)) {
    // A filter on the application object sees the events of all widgets, so windows opened later
    // are covered too.
    qApp->installEventFilter(this);
  }
  qint64 last() const { return last_; }

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    // last_ stays at -1 until the first paint, which is below any time a window was shown.
    // Returning false lets the event go on to its widget.
    if (e->type() == QEvent::Paint && o->isWidgetType()) last_ = clock_->elapsed();
    return false;
  }

 private:
  std::shared_ptr<QElapsedTimer> clock_;
  qint64 last_ = -1;
};

}  // namespace

void grabWindowsAndQuit(const QString& dir, int settleMs, int paintingMs, int timeoutMs) {
  auto clock = std::make_shared<QElapsedTimer>();
  clock->start();
  // Shared pointers, because the timer's lambda runs after this function has returned and its
  // by-value captures are const.
  auto shownAt = std::make_shared<qint64>(-1);
  // Settled: nothing painted for settleMs, so what the windows wait for (a core's answer
  // behind a spinner) has come, however slow the machine. A window that never stops
  // painting (a session's frames) is grabbed paintingMs after it showed.
  auto* paints = new PaintWatch(clock);
  auto* poll = new QTimer(qApp);
  QObject::connect(poll, &QTimer::timeout, qApp, [=] {
    std::vector<QWidget*> shown;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->isVisible() && w->windowOpacity() > 0) shown.push_back(w);
    if (shown.empty()) {
      // The bound counts from the call of this function and is checked only while no window is
      // shown.
      if (clock->elapsed() > timeoutMs) {
        std::fprintf(stderr, "host: no window was shown\n");
        poll->stop();
        QCoreApplication::exit(3);
      }
      return;
    }
    if (*shownAt < 0) *shownAt = clock->elapsed();
    const qint64 now = clock->elapsed();
    // With settleMs 500 and paintingMs 5000, a window shown at 1000 and last painted at 1300 is
    // grabbed from 1800 on; one that keeps painting is grabbed from 6000 on.
    if (now - std::max(*shownAt, paints->last()) < settleMs && now - *shownAt < paintingMs) return;
    poll->stop();
    QDir().mkpath(dir);
    int n = 0;
    for (QWidget* w : shown) {
      QString path = QDir(dir).filePath(QString("window-%1.png").arg(n++));
      bool saved = w->grab().save(path, "PNG");
      std::fprintf(stderr, "host: grabbed \"%s\" %dx%d to %s%s\n", qPrintable(w->windowTitle()),
                   w->width(), w->height(), qPrintable(path), saved ? "" : " (failed)");
    }
    QCoreApplication::exit(0);
  });
  poll->start(20);
}

}  // namespace korvane::host
