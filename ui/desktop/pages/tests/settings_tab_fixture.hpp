// Fixture of the settings tab tests: a real main window over the stand-in core and its
// real configuration store, opened at one tab of the settings page, with finders for the
// tab's rows, the dialog on top, the instance's virtual clock and pictures in both themes.
#pragma once

#include <QAbstractButton>
#include <QLineEdit>
#include <QPointer>
#include <QTest>

#include <gtest/gtest.h>

#include "desktop/pages/desktop_setting_page.hpp"
#include "desktop/pages/setting_controls.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/dialogs/dialog_manager.hpp"
#include "main/dialogs/msgbox.hpp"
#include "main/overlay_layer.hpp"
#include "main/theme.hpp"
#include "main/translate.hpp"
#include "shell_fixture.hpp"
#include "toml_options.hpp"
#include "ui_shots.hpp"

namespace korvane::testing {

class SettingsTabTest : public ShellTest {
 protected:
  using Key = SettingsTabKey;

  // Starts the main window (after the test's scenario) and opens the settings at `key`.
  SettingTabView* open(Key key, const json& scenario = json::object()) {
    standin::scenario(scenario);
    ctx = &started({});
    window = hub->window(0);
    window->resize(1000, 1500);
    window->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(window));
    DesktopSettingPage::switch2page(*ctx, key);
    pump();
    clock().advance(100);
    pump();
    page = window->findChild<DesktopSettingPage*>();
    if (!page) return nullptr;
    return tab(key);
  }
  SettingTabView* tab(Key key) { return qobject_cast<SettingTabView*>(page->tabView(key)); }
  SettingTabView* current() { return tab(page->selectedTab()); }
  template <typename T = QWidget>
  T* find(const QString& name) {
    SettingTabView* t = current();
    return t && t->content() ? t->content()->findChild<T*>(name) : nullptr;
  }
  OptionCheckBox* box(const QString& key) { return find<OptionCheckBox>(key); }
  SettingCheckRow* checkRow(const QString& name) { return find<SettingCheckRow>(name); }
  // Runs `act` and waits until the tab has been built again.
  template <typename F>
  void rebuiltAfter(F act) {
    QPointer<QWidget> content = current()->content();
    act();
    ASSERT_TRUE(pumpUntil([&] { return content.isNull(); }));
    pump();
  }
  void waitFor(const QString& name) {
    ASSERT_TRUE(pumpUntil([&] { return find(name) != nullptr; })) << name.toStdString();
  }
  // Lets the controlled side's model refresh (its poll runs every 500 ms).
  void refreshModel() {
    for (int i = 0; i < 3; ++i) {
      clock().advance(500);
      pump(40);
    }
  }
  static int count(const std::string& call) {
    int n = 0;
    for (auto& e : standin::journal()) n += e["call"] == call;
    return n;
  }
  static std::vector<json> calls(const std::string& name) {
    std::vector<json> out;
    for (auto& e : standin::journal())
      if (e["call"] == name) out.push_back(e["args"]);
    return out;
  }
  // The main-option writes of one key, in order.
  static std::vector<std::string> writesOf(const std::string& key) {
    std::vector<std::string> out;
    for (auto& a : calls("main_set_option"))
      if (a["key"] == key) out.push_back(a["value"].get<std::string>());
    return out;
  }
  void setOption(const std::string& key, const std::string& value) {
    QCoro::waitFor([](InstanceContext* c, std::string k, std::string v) -> QCoro::Task<> {
      auto w = c->bind().mainSetOption(k, v);
      co_await std::move(w);
    }(ctx, key, value));
  }
  std::string option(const std::string& key) { return ctx->bind().mainGetOptionSync(key); }
  QString tr(const QString& text) { return ctx->translator().translate(text); }

  void shots(const QString& name, QWidget* w = nullptr) {
    for (bool dark : {false, true}) {
      QCoro::waitFor(MyTheme::changeDarkMode(*ctx, dark ? ThemeMode::dark : ThemeMode::light));
      // The home page may have fixed the window's size meanwhile (a guest's compact window).
      window->setMinimumSize(0, 0);
      window->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
      window->resize(1000, 1300);
      pump();
      saveShot(w ? w : window, name + (dark ? "-dark" : "-light"));
    }
    QCoro::waitFor(MyTheme::changeDarkMode(*ctx, ThemeMode::light));
    pump();
  }
  CustomAlertDialog* topFrame() {
    OverlayLayer* layer = dialogManagerOf(*ctx).overlay();
    if (!layer || !layer->topDialog()) return nullptr;
    return qobject_cast<CustomAlertDialog*>(layer->topDialog()->view());
  }
  CustomAlertDialog* waitFrame() {
    EXPECT_TRUE(pumpUntil([&] { return topFrame() != nullptr; }));
    pump();
    return topFrame();
  }
  bool waitNoFrame() { return pumpUntil([&] { return topFrame() == nullptr; }); }
  QAbstractButton* frameButton(const QString& name) {
    CustomAlertDialog* f = topFrame();
    if (!f) return nullptr;
    for (QWidget* a : f->actions())
      if (a->objectName() == name) return qobject_cast<QAbstractButton*>(a);
    return nullptr;
  }
  // Clicks the top dialog's button of that name.
  void press(const QString& name) {
    QAbstractButton* b = frameButton(name);
    if (!b && topFrame()) b = topFrame()->findChild<QAbstractButton*>(name);
    if (!b) {
      std::string shown;
      for (const QString& n : frameButtons()) shown += " " + n.toStdString();
      ADD_FAILURE() << "no button " << name.toStdString() << " among" << shown;
      return;
    }
    b->click();
    pump();
  }
  // The names of the top dialog's buttons, left to right.
  std::vector<QString> frameButtons() {
    std::vector<QString> out;
    if (CustomAlertDialog* f = topFrame())
      for (QWidget* a : f->actions()) out.push_back(a->objectName());
    return out;
  }
  void key(Qt::Key k) {
    QTest::keyClick(window->windowHandle(), k);
    pump();
  }
  VirtualTimerService& clock() { return clockOf(*ctx); }

  InstanceContext* ctx = nullptr;
  QWidget* window = nullptr;
  DesktopSettingPage* page = nullptr;
};

}  // namespace korvane::testing
