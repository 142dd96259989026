// Fixture of the dialog tests: a main window (or a session window) on the shell's window
// facility, its dialog manager, a recording tab controller and URL launcher, and helpers
// that drive the window with real keys and pointer clicks.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QTest>

#include <optional>
#include <vector>

#include "main/dialogs/dialog_manager.hpp"
#include "main/dialogs/msgbox.hpp"
#include "shell_fixture.hpp"
#include "ui_shots.hpp"

namespace korvane::testing {

class RecordingTabs : public ConnectionTabs {
 public:
  bool isTerminal() const override { return terminal; }
  std::function<QCoro::Task<>()> onCloseWindowRequested() const override { return closeWindow; }
  void closeBy(const std::optional<QString>& key) override { closed.push_back(key); }
  bool terminal = false;
  std::function<QCoro::Task<>()> closeWindow;
  std::vector<std::optional<QString>> closed;
};

class DialogTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    open({});
  }
  // Makes the window of `args` the one the test drives.
  void open(const QStringList& args, int windowId = 0) {
    ctx = &started(args, windowId);
    window = hub->window(windowId);
    window->resize(800, 600);
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    manager = &dialogManagerOf(*ctx);
    tabs = std::make_shared<RecordingTabs>();
    ctx->registry().put<ConnectionTabs>(tabs);
    ctx->single<UrlLauncher>().open = [this](const QUrl& u) { opened.push_back(u.toString()); };
  }
  QWindow* handle() { return window->windowHandle(); }
  void key(Qt::Key k, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QTest::keyClick(handle(), k, mods);
    pump();
  }
  void type(const QString& text) {
    for (QChar c : text) QTest::keyClick(handle(), c.toLatin1());
    pump();
  }
  void clickAt(QPoint inWindow) {
    QTest::mouseClick(handle(), Qt::LeftButton, {}, inWindow);
    pump();
  }
  void click(QWidget* w) { clickAt(w->mapTo(window, w->rect().center())); }
  VirtualTimerService& clock() { return clockOf(*ctx); }
  // The dialog frame on top, or nullptr.
  CustomAlertDialog* topFrame() {
    OverlayLayer* layer = manager->overlay();
    if (!layer || !layer->topDialog()) return nullptr;
    return qobject_cast<CustomAlertDialog*>(layer->topDialog()->view());
  }
  // The object names of the frame's buttons, left to right.
  static std::vector<QString> buttonNames(CustomAlertDialog* f) {
    std::vector<QString> out;
    for (QWidget* a : f->actions()) out.push_back(a->objectName());
    return out;
  }
  template <typename T = QAbstractButton>
  T* button(CustomAlertDialog* f, const QString& name) {
    for (QWidget* a : f->actions())
      if (a->objectName() == name) return qobject_cast<T*>(a);
    return nullptr;
  }
  int openDialogs() {
    OverlayLayer* layer = manager->overlay();
    int n = 0;
    for (auto& e : layer->entries())
      if (e && e->kind() == OverlayEntry::Kind::dialog) ++n;
    return n;
  }
  std::vector<QString> translated() {
    std::vector<QString> out;
    for (auto& e : standin::journal())
      if (e["call"] == "translate") out.push_back(QString::fromStdString(e["args"]["name"].get<std::string>()));
    return out;
  }

  InstanceContext* ctx = nullptr;
  NativeWindow* window = nullptr;
  OverlayDialogManager* manager = nullptr;
  std::shared_ptr<RecordingTabs> tabs;
  std::vector<QString> opened;
  const QUuid session = QUuid::fromString(QStringLiteral("{3f2504e0-4f89-41d3-9a0c-0305e82c3301}"));
};

}  // namespace korvane::testing
