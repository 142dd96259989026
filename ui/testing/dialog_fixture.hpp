// Fixture of the dialog tests: a main window (or a session window) on the shell's window
// facility, its dialog manager, a recording tab controller and URL launcher, and helpers
// that drive the window with real keys and pointer clicks.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>

#include <string>

#include <optional>
#include <vector>

#include "main/dialogs/dialog_manager.hpp"
#include "main/dialogs/msgbox.hpp"
#include "main/tab_controller.hpp"
#include "models/session_model/session_ffi.hpp"
#include "shell_fixture.hpp"
#include "ui_shots.hpp"

namespace korvane::testing {

class DialogTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    open({});
  }
  void TearDown() override {
    // The controller's timers are the instance's: it goes before the instances do.
    tabs.reset();
    ShellTest::TearDown();
  }
  // Makes the window of `args` the one the test drives.
  void open(const QStringList& args, int windowId = 0) {
    ctx = &started(args, windowId);
    window = hub->window(windowId);
    window->resize(800, 600);
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    manager = &dialogManagerOf(*ctx);
    // Eight tabs "t0".."t7", the first selected; closing records the key.
    closed.clear();
    tabs = std::make_shared<DesktopTabController>(*ctx, DesktopTabType::remoteScreen);
    for (int i = 0; i < 8; ++i) tabs->add(TabInfo{.key = "t" + QString::number(i)});
    tabs->jumpTo(0, false);
    tabs->onTabRemoved = [this](int, const QString& key) { closed.push_back(key); };
    ctx->registry().put<DesktopTabController>(tabs);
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
  // Clicks whatever lies on top at that point of the window.
  void clickAt(QPoint inWindow) {
    QWidget* target = window->childAt(inWindow);
    if (!target) target = window;
    QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(window, inWindow));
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
  // What of the frame does not show whole across: every visible control whose width reaches
  // past what its ancestors up to the frame show, every scroll area whose content is wider
  // than its view, every wrapped label shorter than its text needs, and every labelled push
  // button narrower than its label. Each as "<class> <object name>".
  static std::vector<std::string> cutOff(QWidget* frame) {
    std::vector<std::string> out;
    auto name = [](QWidget* w) {
      return std::string(w->metaObject()->className()) + " " + w->objectName().toStdString();
    };
    if (QWidget* top = frame->parentWidget(); top && !top->rect().contains(frame->geometry()))
      out.push_back("frame outside its window: " + name(frame));
    for (QWidget* w : frame->findChildren<QWidget*>()) {
      if (!w->isVisibleTo(frame) || w->width() <= 0) continue;
      if (auto* area = qobject_cast<QScrollArea*>(w)) {
        if (area->widget() && area->widget()->width() > area->viewport()->width())
          out.push_back("scrolls sideways: " + name(w));
        continue;
      }
      // Across only: what a scroll area moved out of view vertically is not cut.
      int left = 0, right = w->width();
      for (QWidget* p = w; p != frame && p->parentWidget(); p = p->parentWidget()) {
        left = std::max(left + p->x(), 0);
        right = std::min(right + p->x(), p->parentWidget()->width());
      }
      if (right - left < w->width()) out.push_back("cut at the side: " + name(w));
      if (auto* b = qobject_cast<QPushButton*>(w); b && !b->text().isEmpty() && b->width() < b->sizeHint().width())
        out.push_back("label cut: " + name(w));
      auto* label = qobject_cast<QLabel*>(w);
      if (label && label->wordWrap() && label->height() < label->heightForWidth(label->width()))
        out.push_back("text cut below: " + name(w));
    }
    return out;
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

  // The aggregate of the fixture's session as a session page holds it, its dialogs in the
  // window's manager; not started.
  std::unique_ptr<FFI> sessionFfi(const std::string& peerId = "p") {
    SessionEnv env;
    env.renderTextures = false;
    env.window.dialogManager = manager;
    return std::make_unique<FFI>(ctx->platformFFI(), session, peerId, std::move(env));
  }

  InstanceContext* ctx = nullptr;
  NativeWindow* window = nullptr;
  OverlayDialogManager* manager = nullptr;
  std::shared_ptr<DesktopTabController> tabs;
  std::vector<QString> closed;  // keys of the tabs closeConnection closed
  std::vector<QString> opened;
  const QUuid session = QUuid::fromString(QStringLiteral("{3f2504e0-4f89-41d3-9a0c-0305e82c3301}"));
};

}  // namespace korvane::testing
