/*
 * Plays a list of JSON steps against the application's own windows: it waits for widgets, clicks,
 * types, grabs pictures and closes windows. driveWindows loads the list and starts a timer. Each
 * tick records newly shown windows and then tries the current step once; a step that can't be done
 * yet is tried again on the next tick until its time runs out. Input is delivered straight to the
 * widgets as Qt events. Failures are kept in one shared result, which driveResult hands out, so
 * the application object must exist first and its event loop must run.
 */
#include "drive.hpp"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPalette>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <cstdio>
#include <memory>
#include <vector>

namespace korvane::host {

namespace {

// Applies to one step, not to the whole run: the clock restarts whenever a step is done.
constexpr int kStepLimitMs = 90000;
// 0 while all went well, 4 when a step or file failed, 5 when a grabbed window showed a snake_case
// word.
int g_result = 0;

struct Drive {
  QJsonArray steps;
  QString grabDir;
  int next = 0;
  QElapsedTimer stepClock;
  // Entries are never removed. A deleted window leaves a null pointer, so the others keep their
  // order.
  std::vector<QPointer<QWidget>> windows;  // in the order they were first shown
  QTimer* poll = nullptr;
};

void noteWindows(Drive& d) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    // A fully transparent window is passed over for now and joins the list on the tick that finds
    // it with some opacity.
    if (!w->isVisible() || w->windowOpacity() <= 0) continue;
    bool known = false;
    for (auto& k : d.windows) known = known || k == w;
    if (!known) d.windows.emplace_back(w);
  }
}

// A window that is hidden and shown again returns to its old place, because the order comes from
// the first showing.
std::vector<QWidget*> shownWindows(Drive& d) {
  std::vector<QWidget*> out;
  for (auto& w : d.windows)
    if (w && w->isVisible()) out.push_back(w);
  return out;
}

// Other widgets count as having no text, so what stands in a line edit is not found by a text
// search.
QString textOf(QWidget* w) {
  if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
  if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text();
  return {};
}

// The texts of a list's items, for the lists that paint their items themselves.
bool itemsHold(QWidget* w, const QString& text) {
  auto* view = qobject_cast<QAbstractItemView*>(w);
  if (!view || !view->model()) return false;
  QAbstractItemModel* m = view->model();
  // Only top-level rows and their first column are searched.
  for (int r = 0; r < m->rowCount(); ++r) {
    const QModelIndex i = m->index(r, 0);
    for (int role : {int(Qt::DisplayRole), int(Qt::ToolTipRole), int(Qt::AccessibleTextRole)})
      if (m->data(i, role).toString().contains(text)) return true;
    // Models keep their own data under user roles, so the first 32 of them, 256 to 287, are tried
    // as well.
    for (int role = Qt::UserRole; role < Qt::UserRole + 32; ++role) {
      const QVariant v = m->data(i, role);
      if (v.canConvert<QString>() && v.toString().contains(text)) return true;
    }
  }
  return false;
}

// Visible widgets named `name` (any name when empty) whose text holds `text` (any when empty).
QWidget* findWidget(Drive& d, const QString& name, const QString& text) {
  for (QWidget* top : shownWindows(d)) {
    // A null name matches every child, while an empty but non-null one would match only children
    // without a name. The window itself is not among its children and so is never returned.
    QList<QWidget*> all = top->findChildren<QWidget*>(name.isEmpty() ? QString() : name);
    for (QWidget* w : all) {
      if (!w->isVisible()) continue;
      if (!text.isEmpty() && !textOf(w).contains(text) && !itemsHold(w, text)) continue;
      return w;
    }
  }
  return nullptr;
}

void sendKey(QWidget* target, int key, Qt::KeyboardModifiers mods, const QString& text) {
  QKeyEvent press(QEvent::KeyPress, key, mods, text);
  // sendEvent returns after the widget has handled the event, so the press is finished before the
  // release is sent.
  QApplication::sendEvent(target, &press);
  QKeyEvent release(QEvent::KeyRelease, key, mods, text);
  QApplication::sendEvent(target, &release);
}

void click(QWidget* w, QPoint at) {
  QPointF local(at);
  QPointF global(w->mapToGlobal(at));
  QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(w, &press);
  // The held buttons are those after the event, hence the left button on the press and none on the
  // release.
  QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(w, &release);
}

// snake_case words among the texts a window shows.
QStringList keyWords(QWidget* top) {
  // At least one underscore is needed, so "session_closed" matches and "closed" doesn't. The
  // look-behind and look-ahead keep out parts of paths and addresses: "/tmp/my_file" gives
  // nothing, nor does "my_dir/file".
  static const QRegularExpression word(R"((?<![\w./:-])[a-z][a-z0-9]*(?:_[a-z0-9]+)+(?![\w/]))");
  QStringList found;
  auto scan = [&](const QString& t) {
    auto it = word.globalMatch(t);
    while (it.hasNext()) found << it.next().captured(0);
  };
  scan(top->windowTitle());
  for (QWidget* w : top->findChildren<QWidget*>()) {
    if (!w->isVisible()) continue;
    scan(textOf(w));
    // Only the placeholder is scanned, not what was typed into the field.
    if (auto* e = qobject_cast<QLineEdit*>(w)) scan(e->placeholderText());
  }
  found.removeDuplicates();
  return found;
}

QString readTextFile(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  // Trimming drops the file's final newline, which would otherwise be typed as one more character.
  return QString::fromUtf8(f.readAll()).trimmed();
}

// One attempt at a step: true when done.
bool attempt(Drive& d, const QJsonObject& s) {
  // A branch returns false only before it has acted, because the same step will be run again from
  // its start.
  const QString kind = s.value("step").toString();
  const QString name = s.value("name").toString();
  if (kind == "wait_widget") return findWidget(d, name, {}) != nullptr;
  if (kind == "wait_text") return findWidget(d, {}, s.value("text").toString()) != nullptr;
  if (kind == "wait_windows") return static_cast<int>(shownWindows(d).size()) >= s.value("count").toInt();
  if (kind == "wait_size") {
    auto shown = shownWindows(d);
    // The size is meant for the first window ever shown. If that one is hidden or gone, a later
    // one would be in front, and the step keeps waiting.
    if (shown.empty() || shown.front() != d.windows.front()) return false;
    return shown.front()->size() == QSize(s.value("width").toInt(), s.value("height").toInt());
  }
  if (kind == "click") {
    QWidget* w = findWidget(d, name, s.value("text").toString());
    if (!w || !w->isEnabled()) return false;
    QJsonArray at = s.value("at").toArray();
    QPoint point = w->rect().center();
    // For example, [-1, 12] clicks in the middle across and 12 pixels down.
    if (at.size() == 2) {  // a negative coordinate stands for the middle
      if (at[0].toInt() >= 0) point.setX(at[0].toInt());
      if (at[1].toInt() >= 0) point.setY(at[1].toInt());
    }
    click(w, point);
    return true;
  }
  if (kind == "type" || kind == "key") {
    QWidget* w = findWidget(d, name, {});
    if (!w || !w->isEnabled()) return false;
    w->activateWindow();
    w->setFocus(Qt::OtherFocusReason);
    if (kind == "key") {
      const QString key = s.value("key").toString();
      // Any key name other than "Escape" is sent as Return.
      sendKey(w, key == "Escape" ? Qt::Key_Escape : Qt::Key_Return, Qt::NoModifier, key == "Escape" ? "\x1b" : "\r");
      return true;
    }
    // Select all, then delete, so the new text takes the place of the old.
    if (s.value("replace").toBool()) {
      sendKey(w, Qt::Key_A, Qt::ControlModifier, {});
      sendKey(w, Qt::Key_Backspace, Qt::NoModifier, {});
    }
    QString text = s.contains("text_file") ? readTextFile(s.value("text_file").toString()) : s.value("text").toString();
    // The key code is 0: the character travels only in the event's text.
    for (QChar c : text) sendKey(w, 0, Qt::NoModifier, QString(c));
    return true;
  }
  if (kind == "locate") {  // where a test outside the process can click the widget
    QWidget* w = findWidget(d, name, s.value("text").toString());
    // An exposed window is one the window system is showing, so a click from outside can reach it.
    if (!w || !w->window()->windowHandle() || !w->window()->windowHandle()->isExposed()) return false;
    const QPoint at = w->mapTo(w->window(), QPoint(0, 0));
    std::fprintf(stderr, "host: located %s at %d,%d %dx%d in its window\n", qPrintable(name), at.x(), at.y(),
                 w->width(), w->height());
    return true;
  }
  if (kind == "palette") {
    QPalette p = QApplication::palette();
    const bool dark = s.value("dark").toBool();
    p.setColor(QPalette::Window, dark ? QColor(0x20, 0x20, 0x20) : QColor(0xf0, 0xf0, 0xf0));
    p.setColor(QPalette::WindowText, dark ? Qt::white : Qt::black);
    p.setColor(QPalette::Base, dark ? QColor(0x18, 0x18, 0x18) : Qt::white);
    p.setColor(QPalette::Text, dark ? Qt::white : Qt::black);
    QApplication::setPalette(p);
    return true;
  }
  if (kind == "grab") {
    auto shown = shownWindows(d);
    if (shown.empty()) return false;
    // "last" picks the window that was first shown most recently; anything else picks the oldest
    // still visible.
    QWidget* w = s.value("window").toString() == "last" ? shown.back() : shown.front();
    QDir().mkpath(d.grabDir);
    const QString path = QDir(d.grabDir).filePath(s.value("file").toString());
    const bool saved = w->grab().save(path, "PNG");
    std::fprintf(stderr, "host: grabbed \"%s\" %dx%d to %s%s\n", qPrintable(w->windowTitle()), w->width(),
                 w->height(), qPrintable(path), saved ? "" : " (failed)");
    const QStringList keys = keyWords(w);
    if (!keys.isEmpty()) {
      std::fprintf(stderr, "host: %s shows text keys: %s\n", qPrintable(path), qPrintable(keys.join(", ")));
      // The run goes on after this, so later pictures are still taken.
      g_result = 5;
    }
    // A failed save doesn't replace a result that is already set.
    if (!saved && !g_result) g_result = 4;
    return true;
  }
  if (kind == "close") {
    auto shown = shownWindows(d);
    if (shown.empty()) return false;
    QWidget* w = s.value("window").toString() == "last" ? shown.back() : shown.front();
    if (!w->windowHandle()) return false;
    QCloseEvent request;
    // Sent to the native window rather than the widget, the way a close request from the window
    // system comes in. The step is done once the request is delivered; wait_closed checks that the
    // window went away.
    QApplication::sendEvent(w->windowHandle(), &request);
    return true;
  }
  if (kind == "wait_closed") {  // the window, once shown, is no longer
    return static_cast<int>(shownWindows(d).size()) <= s.value("count").toInt();
  }
  std::fprintf(stderr, "host: unknown step \"%s\"\n", qPrintable(kind));
  g_result = 4;
  QCoreApplication::exit(4);
  // Counts as done so that the step isn't tried again while the loop is ending.
  return true;
}

}  // namespace

// Meant for after the event loop: result 5 is recorded only here and never passed to exit.
int driveResult() { return g_result; }

void driveWindows(const QString& stepsFile, const QString& grabDir) {
  auto d = std::make_shared<Drive>();
  QFile f(stepsFile);
  if (!f.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "host: cannot read the steps in %s\n", qPrintable(stepsFile));
    g_result = 4;
    // Exit has no effect before the event loop runs, so it is put off until the loop's first turn.
    QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(4); });
    return;
  }
  d->steps = QJsonDocument::fromJson(f.readAll()).array();
  d->grabDir = grabDir;
  d->stepClock.start();
  d->poll = new QTimer(qApp);
  // The lambda's copy of the shared pointer keeps the state alive after this function returns.
  QObject::connect(d->poll, &QTimer::timeout, qApp, [d] {
    noteWindows(*d);
    // The end of the list only stops the timer; the application keeps running unless a step closed
    // it.
    if (d->next >= d->steps.size()) {
      d->poll->stop();
      return;
    }
    const QJsonObject s = d->steps[d->next].toObject();
    // Until a first window has appeared no step is tried, so a wait_closed can't succeed before
    // anything was shown.
    if (d->windows.empty() || !attempt(*d, s)) {
      if (d->stepClock.elapsed() > kStepLimitMs) {
        std::fprintf(stderr, "host: step %d %s was not done in %d s\n", d->next,
                     QJsonDocument(s).toJson(QJsonDocument::Compact).constData(), kStepLimitMs / 1000);
        d->poll->stop();
        auto shown = shownWindows(*d);
        if (!shown.empty() && !d->grabDir.isEmpty()) {  // what the step waited on
          QDir().mkpath(d->grabDir);
          // Taken before the exit, while the window is still there to be drawn.
          shown.back()->grab().save(QDir(d->grabDir).filePath(QString("failed-step-%1.png").arg(d->next)), "PNG");
        }
        g_result = 4;
        QCoreApplication::exit(4);
      }
      return;
    }
    std::fprintf(stderr, "host: step %d done: %s\n", d->next, QJsonDocument(s).toJson(QJsonDocument::Compact).constData());
    ++d->next;
    d->stepClock.restart();
  });
  // At most one step per tick, which lets the event loop handle what a step set off before the
  // next one looks at the windows.
  d->poll->start(50);
}

}  // namespace korvane::host
