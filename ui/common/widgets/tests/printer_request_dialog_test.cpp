// Incoming print jobs: the stored choice as loaded (with its repair) and the dialog that
// asks, answers the core and remembers, driven by real clicks on an offscreen window.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QRadioButton>
#include <QScrollArea>

#include "common/widgets/printer_request_dialog.hpp"
#include "dialog_fixture.hpp"
#include "main/printer_options.hpp"
#include "main/theme.hpp"

namespace korvane {
namespace {

using json = nlohmann::ordered_json;
using testing::pump;
using testing::pumpUntil;

class PrinterTest : public testing::DialogTest {
 protected:
  void printers(const json& names) { standin::scenario({{"system", {{"printers", names}}}}); }
  // Blocks until the write has finished, so a load straight after it sees the new value.
  void setLocal(const std::string& key, const std::string& value) {
    QCoro::waitFor(ctx->bind().mainSetLocalOption(key, value));
  }
  std::string local(const std::string& key) { return ctx->bind().mainGetLocalOption(key); }
  // Filters the whole journal on each call, so the result holds the answers recorded so far in the
  // test, in order, and its size can be polled.
  std::vector<json> responses() {
    std::vector<json> out;
    for (auto& e : standin::journal())
      if (e["call"] == "session_printer_response") out.push_back(e["args"]);
    return out;
  }
  void showJob() {
    handlePrinterRequest(*manager, json{{"id", 7}, {"path", "/tmp/job.pdf"}}, session);
    pump();
    // A failed ASSERT returns from this helper only, not from the test that called it.
    ASSERT_NE(topFrame(), nullptr);
  }
  template <typename T>
  T* find(const char* name) {
    return topFrame()->findChild<T*>(name);
  }
  // A check box or radio button reacts on its indicator and label, not on its whole width.
  void tick(QWidget* box) {
    ASSERT_NE(box, nullptr);
    click(box, QPoint(8, box->height() / 2));
  }
  // Declaring this overload hides the base class's click functions; the using declaration below
  // brings them back, so click(button(...)) still compiles.
  void click(QWidget* w, QPoint at) {
    QTest::mouseClick(w, Qt::LeftButton, {}, at);
    pump();
  }
  using DialogTest::click;
  // Tests index the result by printer position: with P1, P2 and P3 listed, rows()[2] has to be the
  // row of P3.
  std::vector<QWidget*> rows() {
    std::vector<QWidget*> out;
    for (auto* w : topFrame()->findChildren<QWidget*>("PrinterRow")) out.push_back(w);
    return out;
  }
};

struct LoadCase {
  const char* name;
  const char* action;
  const char* printer;
  json printers;
  const char* wantAction;
  const char* wantPrinter;
  bool repaired;  // both options rewritten
};

TEST_F(PrinterTest, LoadingRepairsAChosenPrinterThatIsGoneAndNothingElse) {
  const LoadCase cases[] = {
      {"unknown action", "always", "P1", json::array({"P1"}), "", "P1", false},
      {"selected, printer present", "selected", "P2", json::array({"P1", "P2"}), "selected", "P2", false},
      {"selected, printer uninstalled", "selected", "Gone", json::array({"P1", "P2"}), "", "P1", true},
      {"selected, no printers", "selected", "Gone", json::array(), "", "", true},
      {"dismiss, printer missing", "dismiss", "Gone", json::array({"P1"}), "dismiss", "Gone", false},
      {"default, printer missing", "", "Gone", json::array({"P1"}), "", "Gone", false},
  };
  // The cases share one store, so each sets the printers and both options again before loading.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    printers(c.printers);
    setLocal(kPrinterJobActionOption, c.action);
    setLocal(kPrinterSelectedNameOption, c.printer);
    PrinterOptions o = PrinterOptions::load(*ctx);
    EXPECT_EQ(o.action, c.wantAction);
    EXPECT_EQ(o.printerName, c.wantPrinter);
    EXPECT_EQ(o.printerNames.size(), c.printers.size());
    if (c.repaired) {
      // The repair is written in the background, hence the polling. For "Gone" with P1 and P2
      // installed the action becomes empty and the name P1; with no printers both end up empty.
      ASSERT_TRUE(pumpUntil([&] { return local(kPrinterJobActionOption).empty(); }));
      ASSERT_TRUE(pumpUntil([&] { return local(kPrinterSelectedNameOption) == c.wantPrinter; }));
    } else {
      // Gives an unwanted write the chance to land before checking that there was none. The
      // unknown action "always" loads as empty, yet the store keeps "always".
      pump();
      EXPECT_EQ(local(kPrinterJobActionOption), c.action);
      EXPECT_EQ(local(kPrinterSelectedNameOption), c.printer);
    }
  }
}

TEST_F(PrinterTest, TheListShowsThreeToEightRowsWorth) {
  // A row counts 30 pixels: no printers still take three rows (90), five take 5 * 30 = 150, and
  // twelve stop at eight rows (240).
  EXPECT_EQ(printerListHeight(0), 90);
  EXPECT_EQ(printerListHeight(5), 150);
  EXPECT_EQ(printerListHeight(12), 240);
  json many = json::array();
  for (int i = 0; i < 12; ++i) many.push_back("Printer " + std::to_string(i));
  printers(many);
  showJob();
  auto* list = find<QScrollArea>("PrinterList");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->height(), 240);
  EXPECT_EQ(list->width(), 500);
  // All twelve rows exist although only eight fit in the height; the rest are reached by
  // scrolling.
  EXPECT_EQ(rows().size(), 12u);
  for (bool dark : {false, true}) {
    applyTheme(window, dark);
    pump();
    testing::saveShot(window, dark ? "printer-request-dark" : "printer-request-light");
  }
}

TEST_F(PrinterTest, ALoadedDismissOpensOnTheDefaultPrinterAndOkAnswersWithNoName) {
  printers(json::array({"P1", "P2"}));
  setLocal(kPrinterJobActionOption, "dismiss");
  setLocal(kPrinterSelectedNameOption, "P2");
  showJob();
  // A stored "dismiss" does not keep the dialog from opening here; it only means that no printer
  // is preselected, even with P2 stored.
  EXPECT_TRUE(find<QRadioButton>("UseDefaultPrinter")->isChecked());
  EXPECT_FALSE(find<QRadioButton>("UseSelectedPrinter")->isChecked());
  // A row tapped while the default printer is chosen changes nothing.
  click(rows()[0]);
  click(button(topFrame(), "OK"));
  ASSERT_TRUE(pumpUntil([&] { return responses().size() == 1; }));
  auto r = responses()[0];
  EXPECT_EQ(r["id"], 7);
  EXPECT_EQ(r["path"], "/tmp/job.pdf");
  EXPECT_EQ(r["printerName"], "");
  EXPECT_EQ(openDialogs(), 0);
  pump();
  // "Don't show again" was not ticked, so OK leaves both stored options as they were.
  EXPECT_EQ(local(kPrinterJobActionOption), "dismiss");
  EXPECT_EQ(local(kPrinterSelectedNameOption), "P2");
}

TEST_F(PrinterTest, OkWithDontShowAgainStoresThePrinterTheActionAndAutoPrint) {
  printers(json::array({"P1", "P2", "P3"}));
  showJob();
  tick(find<QRadioButton>("UseSelectedPrinter"));
  // The radio button has to be ticked first, since a row click has no effect while the default
  // printer is chosen.
  click(rows()[2]);
  tick(find<QCheckBox>("DontShowAgain"));
  testing::saveShot(window, "printer-request-selected");
  key(Qt::Key_Return);
  ASSERT_TRUE(pumpUntil([&] { return responses().size() == 1; }));
  EXPECT_EQ(responses()[0]["printerName"], "P3");
  // Only the auto-print flag is waited for; the name and action are read right after it, so the
  // test relies on both being stored by then.
  ASSERT_TRUE(pumpUntil([&] { return local("allow-printer-auto-print") == "Y"; }));
  EXPECT_EQ(local(kPrinterSelectedNameOption), "P3");
  EXPECT_EQ(local(kPrinterJobActionOption), "selected");
}

TEST_F(PrinterTest, CancelStoresDismissOnlyWithDontShowAgainAndNeverAnswers) {
  printers(json::array({"P1"}));
  for (bool dontShow : {false, true}) {
    SCOPED_TRACE(dontShow ? "don't show again" : "plain cancel");
    // Set again in each round. P1 is installed, so loading repairs nothing and any change to the
    // action must come from Cancel.
    setLocal(kPrinterJobActionOption, "selected");
    setLocal(kPrinterSelectedNameOption, "P1");
    showJob();
    if (dontShow) tick(find<QCheckBox>("DontShowAgain"));
    click(button(topFrame(), "Cancel"));
    EXPECT_EQ(openDialogs(), 0);
    if (dontShow) {
      ASSERT_TRUE(pumpUntil([&] { return local(kPrinterJobActionOption) == "dismiss"; }));
    } else {
      pump();
      EXPECT_EQ(local(kPrinterJobActionOption), "selected");
    }
  }
  // Checked once after both rounds, so it covers the plain cancel and the remembered one.
  EXPECT_TRUE(responses().empty());
}

TEST_F(PrinterTest, TheSaveBoxStoresItsStateAtOnce) {
  printers(json::array({"P1"}));
  showJob();
  tick(find<QCheckBox>("SaveSettings"));
  ASSERT_TRUE(pumpUntil([&] { return local("allow-printer-dialog-save") == "Y"; }));
  tick(find<QCheckBox>("SaveSettings"));
  // Unticking may store anything but "Y"; both changes must arrive while the dialog is still open,
  // before any button is pressed.
  ASSERT_TRUE(pumpUntil([&] { return local("allow-printer-dialog-save") != "Y"; }));
  click(button(topFrame(), "Cancel"));
}

TEST_F(PrinterTest, AnEventWithoutItsFieldsShowsNothing) {
  // The id must be a number and the path a string. In turn: both missing, the id given as text, no
  // path, and a path given as a number.
  const json events[] = {json::object(), json{{"id", "7"}, {"path", "/p"}}, json{{"id", 7}}, json{{"id", 7}, {"path", 1}}};
  for (const auto& e : events) {
    handlePrinterRequest(*manager, e, session);
    pump();
    EXPECT_EQ(openDialogs(), 0) << e.dump();
  }
}

}  // namespace
}  // namespace korvane
