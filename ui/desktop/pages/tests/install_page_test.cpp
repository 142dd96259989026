// The install window's page on a real "--install" instance and the stand-in core: the
// options from the core's JSON, the options text handed to the installation, Change Path,
// the licence link, and everything inert once the installation started.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <log/capture.hpp>

#include "desktop/pages/install_page.hpp"
#include "main/app_shell.hpp"
#include "main/dialogs/msgbox.hpp"
#include "main/theme.hpp"
#include "models/session_model/session_ffi.hpp"
#include "shell_fixture.hpp"
#include "ui_shots.hpp"

namespace korvane::testing {
namespace {

TEST(InstallOptionsText, FromTheCoresJsonAndBack) {
  // The three switches are compared on failing rows too, so input that cannot be read must still
  // give the defaults: both shortcuts on, printer off.
  struct Row {
    const char* json;
    bool startMenu, desktopIcon, printer;
    bool fails;
  };
  // A shortcut goes off only for a value whose text is 0, and the printer goes on only for 1. So a
  // false for STARTMENUSHORTCUTS leaves that shortcut on, and a null PRINTER stays off.
  const Row rows[] = {
      {"{}", true, true, false, false},
      {R"({"STARTMENUSHORTCUTS":"0","DESKTOPSHORTCUTS":"0","PRINTER":"1"})", false, false, true, false},
      {R"({"STARTMENUSHORTCUTS":"1","DESKTOPSHORTCUTS":"1","PRINTER":"0"})", true, true, false, false},
      {R"({"STARTMENUSHORTCUTS":"0"})", false, true, false, false},  // no "DESKTOPSHORTCUTS": on
      {R"({"DESKTOPSHORTCUTS":"0","PRINTER":"yes"})", true, false, false, false},  // only "1" is on
      {R"({"PRINTER":1,"DESKTOPSHORTCUTS":0})", true, false, true, false},  // numbers as their text
      {R"({"PRINTER":null,"STARTMENUSHORTCUTS":false})", true, true, false, false},
      {"not json", true, true, false, true},
      {"[1,2]", true, true, false, true},
      {"", true, true, false, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.json);
    std::optional<QString> failure;
    InstallOptions o = installOptionsFrom(r.json, &failure);
    EXPECT_EQ(o.startMenu, r.startMenu);
    EXPECT_EQ(o.desktopIcon, r.desktopIcon);
    EXPECT_EQ(o.printer, r.printer);
    EXPECT_EQ(failure.has_value(), r.fails);
  }
  // Each chosen word brings its own leading space, so one option gives " printer" and none gives a
  // text with no space at all.
  EXPECT_EQ(installOptionsText(false, false, false), "");
  EXPECT_EQ(installOptionsText(false, false, true), " printer");
  EXPECT_EQ(installOptionsText(true, true, true), " startmenu desktopicon printer");
  EXPECT_EQ(installOptionsText(true, false, true), " startmenu printer");
}

class InstallPageTest : public ShellTest {
 protected:
  // Starts the install window with the core's install answers; the folder picker answers
  // `picks` in turn (none: cancelled).
  void open(const json& install) {
    standin::scenario({{"install", install}});
    // The hook has to be set before started(), because the page is built during the start and
    // takes its picker only through its constructor.
    prepare = [this](InstanceContext& ctx) {
      shellOf(ctx).views.installPage = [this](InstanceContext& c) -> QWidget* {
        InstallPageSeams seams;
        // The list of picks is read when the picker is called, not when the page is built, so a
        // test can fill it after open(). Each call uses up the front entry, and an empty list
        // returns nullopt, which stands for a cancelled picker.
        seams.pickFolder = [this](QString start) -> QCoro::Task<std::optional<QString>> {
          pickerStarts.push_back(start);
          std::optional<QString> pick;
          if (!picks.empty()) {
            pick = picks.front();
            picks.erase(picks.begin());
          }
          co_return pick;
        };
        return new InstallPage(c, std::move(seams));
      };
      ctx.single<UrlLauncher>().open = [this](const QUrl& u) { launched.push_back(u.toString()); };
    };
    inst = &started({"--install"});
    window = hub->window(0);
    page = window->findChild<InstallPage*>("InstallPage");
    ASSERT_NE(page, nullptr);
  }
  template <typename T = QWidget>
  T* child(const char* name) {
    // Gives null when no child has that name and type, which tests also use to show that a widget
    // was left out.
    return page->findChild<T*>(name);
  }
  void clickOn(QWidget* w) {
    ASSERT_NE(w, nullptr);
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
    pump();
  }
  // Takes the row's name and adds the suffix: "Printer" reads the check box "PrinterBox".
  bool box(const char* row) { return child<QCheckBox>((std::string(row) + "Box").c_str())->isChecked(); }
  static int callsOf(const char* name) {
    int n = 0;
    for (auto& e : standin::journal()) n += e["call"] == name;
    return n;
  }
  // Takes each state in light and dark, then goes back to light so the following steps run in the
  // theme they started with.
  void shots(const QString& state) {
    for (bool dark : {false, true}) {
      applyTheme(window, dark);
      pump();
      saveShot(window, QString("install-page-%1-%2").arg(state, dark ? "dark" : "light"));
    }
    applyTheme(window, false);
  }

  InstanceContext* inst = nullptr;
  QWidget* window = nullptr;
  InstallPage* page = nullptr;
  std::vector<QString> picks;
  std::vector<QString> pickerStarts;
  std::vector<QString> launched;
};

TEST_F(InstallPageTest, ShowsTheCoresFolderAndOptionsAndInstallsWithTheirText) {
  open({{"path", "/Applications"}, {"options", {{"DESKTOPSHORTCUTS", "0"}}}, {"show_run_without_install", false}});
  EXPECT_EQ(page->path(), "/Applications");
  EXPECT_TRUE(child<QLineEdit>("InstallPath")->isReadOnly());
  EXPECT_TRUE(box("StartMenu"));
  EXPECT_FALSE(box("DesktopIcon"));
  EXPECT_FALSE(box("Printer"));
  EXPECT_EQ(child<QLabel>("PrinterLabel")->text(), "Install {Korvane} Printer");
  EXPECT_EQ(child<QLabel>("AgreementTip")->text().toStdString(),
            "By starting the installation, you accept the license agreement.");
  EXPECT_FALSE(child<QProgressBar>("InstallProgress")->isVisible());
  // The button is there when show_run_without_install is false; the next test leaves the key out
  // and finds no button.
  ASSERT_NE(child<QPushButton>("RunWithoutInstall"), nullptr);
  shots("idle");

  // The folder field takes no typing.
  QTest::keyClicks(child<QLineEdit>("InstallPath"), "xyz");
  EXPECT_EQ(page->path(), "/Applications");

  // A row and its box flip the option alike.
  clickOn(child("DesktopIcon"));
  EXPECT_TRUE(box("DesktopIcon"));
  clickOn(child("PrinterBox"));
  EXPECT_TRUE(box("Printer"));
  clickOn(child("StartMenuLabel"));
  EXPECT_FALSE(box("StartMenu"));
  clickOn(child("StartMenu"));
  EXPECT_TRUE(box("StartMenu"));

  clickOn(child("AcceptAndInstall"));
  // The call reaches the journal through the event loop, so the test waits for it before reading
  // its arguments.
  ASSERT_TRUE(pumpUntil([] { return callsOf("install_install_me") == 1; }));
  json args;
  for (auto& e : standin::journal())
    if (e["call"] == "install_install_me") args = e["args"];
  // Desktop icon and printer went from off to on with one click each, and start menu went off and
  // on again, so all three words are expected.
  EXPECT_EQ(args, json({{"options", " startmenu desktopicon printer"}, {"path", "/Applications"}}));
  EXPECT_TRUE(page->installing());
  EXPECT_TRUE(child<QProgressBar>("InstallProgress")->isVisible());
  shots("installing");

  // Everything is inert now.
  picks = {"/opt"};
  // The names mix a row, a box and a label, so each way of flipping an option is tried, along with
  // the four buttons.
  for (const char* name : {"StartMenu", "DesktopIconBox", "PrinterLabel", "ChangePath", "InstallCancel",
                           "RunWithoutInstall", "AcceptAndInstall"})
    clickOn(child(name));
  // Nothing should happen, so there is no condition to wait for; the extra time lets a late effect
  // show up before the checks.
  pump(50);
  EXPECT_TRUE(box("StartMenu") && box("DesktopIcon") && box("Printer"));
  EXPECT_EQ(page->path(), "/Applications");
  EXPECT_TRUE(pickerStarts.empty());
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(callsOf("install_run_without_install"), 0);
  EXPECT_EQ(callsOf("install_install_me"), 1);
  for (QPushButton* b : child("install")->findChildren<QPushButton*>()) {
    if (b->objectName() != "LicenseLink") {
      EXPECT_FALSE(b->isEnabled()) << b->objectName().toStdString();
    }
  }
}

TEST_F(InstallPageTest, AllOptionsOffGiveTheEmptyText) {
  open({{"path", "/Apps"}, {"options", {{"STARTMENUSHORTCUTS", "0"}, {"DESKTOPSHORTCUTS", "0"}}}});
  EXPECT_FALSE(box("StartMenu") || box("DesktopIcon") || box("Printer"));
  // With run-without-install offered by the core as hidden, the button is left out.
  EXPECT_EQ(child<QPushButton>("RunWithoutInstall"), nullptr);
  clickOn(child("AcceptAndInstall"));
  ASSERT_TRUE(pumpUntil([] { return callsOf("install_install_me") == 1; }));
  for (auto& e : standin::journal()) {
    if (e["call"] == "install_install_me") {
      // The printer was not in the answers and defaults to off, so no option adds a word.
      EXPECT_EQ(e["args"], json({{"options", ""}, {"path", "/Apps"}}));
    }
  }
}

TEST_F(InstallPageTest, ChangePathJoinsTheApplicationNameAndACancelledPickerChangesNothing) {
  open({{"path", "/Applications"}, {"show_run_without_install", false}});
  picks = {"/opt/programs"};
  clickOn(child("ChangePath"));
  ASSERT_TRUE(pumpUntil([&] { return page->path() != "/Applications"; }));
  EXPECT_EQ(page->path(), "/opt/programs/Korvane");
  // The picker starts from the path shown at the time of the click.
  EXPECT_EQ(pickerStarts, std::vector<QString>{"/Applications"});
  clickOn(child("ChangePath"));  // the picker is cancelled
  pump(50);
  // The second entry proves that the picker really ran; without it, an unchanged path would prove
  // nothing.
  EXPECT_EQ(pickerStarts.size(), 2u);
  EXPECT_EQ(page->path(), "/opt/programs/Korvane");

  clickOn(child("RunWithoutInstall"));
  ASSERT_TRUE(pumpUntil([] { return callsOf("install_run_without_install") == 1; }));
  EXPECT_EQ(callsOf("install_install_me"), 0);
  EXPECT_FALSE(page->installing());
}

TEST_F(InstallPageTest, TheLicenceLinkShowsAndOpensItsAddress) {
  open({});
  auto* link = child<QLabel>("LicenseLink");
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->toolTip(), licenseUrl());
  EXPECT_EQ(link->text(), "End-user license agreement");
  clickOn(link);
  EXPECT_EQ(launched, std::vector<QString>{licenseUrl()});
}

TEST_F(InstallPageTest, MalformedOptionsGiveTheDefaultsAndALogLine) {
  // The capture starts before open() because the line is logged while the page reads its options.
  klog::ScopedCapture capture;
  // Here the options arrive as one cut-off string instead of an object, so parsing fails.
  open({{"options", "{\"PRINTER\": "}});
  EXPECT_TRUE(box("StartMenu") && box("DesktopIcon"));
  EXPECT_FALSE(box("Printer"));
  EXPECT_EQ(capture.matching("[InstallPage] install options are not a JSON object").size(), 1u);
}

TEST_F(InstallPageTest, TheWindowsCloseButtonClosesTheGlobalSessionAndTheWindow) {
  open({});
  // Holding a shared pointer keeps the session object alive, so closed() can still be asked after
  // the window has gone.
  std::shared_ptr<FFI> ffi = inst->globalFFI();
  ASSERT_NE(ffi, nullptr);
  clickOn(child("AcceptAndInstall"));  // also while installing
  ASSERT_NE(window->windowHandle(), nullptr);
  QCloseEvent request;
  // Sending the close event to the native window handle takes the path of the title bar's button,
  // not that of the page's Cancel. The window may hide only later, hence the wait.
  QCoreApplication::sendEvent(window->windowHandle(), &request);
  ASSERT_TRUE(pumpUntil([&] { return !window->isVisible(); }));
  EXPECT_TRUE(ffi->closed());
}

TEST_F(InstallPageTest, CancelClosesTheWindow) {
  open({});
  clickOn(child("InstallCancel"));
  ASSERT_TRUE(pumpUntil([&] { return !window->isVisible(); }));
  // Cancelling must leave without having asked the core to install.
  EXPECT_EQ(callsOf("install_install_me"), 0);
}

}  // namespace
}  // namespace korvane::testing
