// The remote toolbar's menu vocabulary on the offscreen platform: records become entries,
// entries without an action are disabled and refresh nothing, radios that keep the menu
// open leave it open (menus opened with popup()), and the bar buttons' look.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QRadioButton>
#include <QTest>

#include <memory>

#include "bridge_fixture.hpp"
#include "common/widgets/toolbar.hpp"
#include "main/theme.hpp"
#include "models/session_model/session_utils.hpp"
#include "ui_shots.hpp"

namespace korvane::testing {
namespace {

using namespace korvane::toolbar;

// Each test sets `items`, and `radioCloses` where needed, before calling open(), because the
// button's fill function reads them when the menu opens. The parameter picks the theme: true is
// dark.
class ToolbarMenuTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    app();
    session = std::make_shared<SessionParent>();
    // Logging the refresh in the same list as the entries' own actions lets a test check which of
    // the two came first.
    session->refreshMousePos = [this] { log.push_back("refresh"); };
    window = std::make_unique<QWidget>();
    window->resize(320, 120);
    applyTheme(window.get(), GetParam());
    auto* row = new QHBoxLayout(window.get());
    // Without a translate function the tooltip is shown as written. The button gets no parent
    // here; the layout below puts it into the window.
    button = new IconSubmenuButton(nullptr, {.assetName = "assets/display.svg", .tooltip = "Display Settings"},
                                   session, [this](IconSubmenuButton&, QMenu* m) {
                                     ++fills;
                                     addMenuItems(m, items, session, radioCloses);
                                   });
    row->addWidget(button);
    row->addStretch(1);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
  }
  // An open popup is closed before the window goes, because the menu is a child of the button and
  // dies with it.
  void TearDown() override {
    if (auto* p = QApplication::activePopupWidget()) p->close();
    window.reset();
    pump();
  }
  QString suffix() const { return GetParam() ? "dark" : "light"; }
  // openMenu() returns without blocking, so this waits until the menu is the active popup. The
  // check is an EXPECT because ASSERT macros need a function returning void; the menu is returned
  // even if the wait failed.
  QMenu* open() {
    button->openMenu();
    EXPECT_TRUE(pumpUntil([&] { return QApplication::activePopupWidget() == button->buttonMenu(); }));
    return button->buttonMenu();
  }
  // Finds the first entry with this text. A missing one fails the test and yields null, which
  // callers go on to dereference or pass to click().
  QAction* action(QMenu* m, const QString& text) {
    for (auto* a : m->actions())
      if (a->text() == text) return a;
    ADD_FAILURE() << "no entry " << text.toStdString();
    return nullptr;
  }
  // Clicks at the entry's place in the menu instead of triggering the action, so the menu's own
  // handling of disabled entries and of closing is tested too.
  void click(QMenu* m, QAction* a) {
    QTest::mouseClick(m, Qt::LeftButton, {}, m->actionGeometry(a).center());
    pump();
  }

  // The only lasting strong reference to the session; the button and its entries hold weak ones.
  std::shared_ptr<SessionParent> session;
  std::unique_ptr<QWidget> window;
  // Owned by the window through its layout, so it dangles once TearDown has reset the window.
  IconSubmenuButton* button = nullptr;
  std::vector<MenuItem> items;
  bool radioCloses = true;
  int fills = 0;
  std::vector<std::string> log;
};

TEST_P(ToolbarMenuTest, RecordsBecomeEntriesAndActionlessOnesAreDisabled) {
  items = {TTextMenu{.child = "Refresh", .onPressed = [this] { log.push_back("refresh pressed"); }},
           TTextMenu{.child = "Nothing"},
           TTextMenu{.child = "ignored", .onPressed = [this] { log.push_back("divider"); }, .divider = true},
           TToggleMenu{.child = "Show my cursor", .value = true, .onChanged = [this](bool v) {
                         log.push_back(v ? "toggle on" : "toggle off");
                       }},
           TToggleMenu{.child = "Locked", .value = false},
           TRadioMenu{.child = "Scale", .value = "adaptive", .groupValue = "original"},
           TRadioMenu{.child = "Original", .value = "original", .groupValue = "original",
                      .onChanged = [this](const QString& v) { log.push_back("radio " + v.toStdString()); }}};
  QMenu* m = open();
  // Seven records give seven actions, since the divider counts as one. Its text and function are
  // dropped.
  ASSERT_EQ(m->actions().size(), 7);
  EXPECT_TRUE(m->actions()[2]->isSeparator());
  EXPECT_TRUE(action(m, "Refresh")->isEnabled());
  EXPECT_FALSE(action(m, "Nothing")->isEnabled());
  EXPECT_TRUE(action(m, "Show my cursor")->isChecked());
  EXPECT_FALSE(action(m, "Locked")->isEnabled());
  EXPECT_FALSE(action(m, "Scale")->isEnabled());
  EXPECT_TRUE(action(m, "Original")->isChecked());
  // A radio is checked when its value equals the group value: "adaptive" differs from "original",
  // so Scale stays unmarked.
  EXPECT_FALSE(action(m, "Scale")->isChecked());
  saveShot(m, "toolbar-menu-records-" + suffix());

  // A disabled entry neither acts nor refreshes the pointer, and the menu stays.
  click(m, action(m, "Nothing"));
  click(m, action(m, "Locked"));
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(QApplication::activePopupWidget(), m);

  // An enabled one refreshes the pointer first, then acts, and closes the menu.
  click(m, action(m, "Refresh"));
  EXPECT_EQ(log, (std::vector<std::string>{"refresh", "refresh pressed"}));
  EXPECT_TRUE(pumpUntil([&] { return !m->isVisible(); }));
  // Filled again at every opening.
  m = open();
  EXPECT_EQ(fills, 2);
  // The record says true, so the click reports false. The record itself is unchanged, and the next
  // opening shows the entry checked again.
  click(m, action(m, "Show my cursor"));
  m = open();
  // This radio is already the selected one; choosing it still reports its value.
  click(m, action(m, "Original"));
  EXPECT_EQ(log, (std::vector<std::string>{"refresh", "refresh pressed", "refresh", "toggle off", "refresh",
                                           "radio original"}));
}

TEST_P(ToolbarMenuTest, RadiosThatKeepTheMenuOpenStayOpenAndRefreshNothing) {
  // Makes addRdoMenuButton build RdoMenuEntry objects, which the casts below rely on.
  radioCloses = false;
  QString group = "balanced";
  auto radio = [&](const char* text, const char* value) {
    return TRadioMenu{.child = text, .value = value, .groupValue = group,
                      .onChanged = [this](const QString& v) { log.push_back("chose " + v.toStdString()); }};
  };
  items = {radio("Good image quality", "best"), radio("Balanced", "balanced"), radio("Optimize reaction time", "low"),
           TRadioMenu{.child = "Custom", .value = "custom", .groupValue = group},
           TTextMenu{.child = "Close me", .onPressed = [this] { log.push_back("closed"); }}};
  QMenu* m = open();
  auto entries = m->findChildren<RdoMenuEntry*>();
  // Three radios from the helper plus Custom. The plain text entry is not an RdoMenuEntry.
  ASSERT_EQ(entries.size(), 4);
  auto* best = qobject_cast<RdoMenuEntry*>(action(m, "Good image quality"));
  auto* balanced = qobject_cast<RdoMenuEntry*>(action(m, "Balanced"));
  auto* custom = qobject_cast<RdoMenuEntry*>(action(m, "Custom"));
  ASSERT_TRUE(best && balanced && custom);
  EXPECT_TRUE(balanced->radio()->isChecked());
  EXPECT_FALSE(custom->radio()->isEnabled());
  saveShot(m, "toolbar-menu-radios-" + suffix());

  // The click goes to the radio inside the row, not to the menu, so the menu does not treat it as
  // a choice that closes it.
  QTest::mouseClick(best->radio(), Qt::LeftButton);
  pump();
  EXPECT_EQ(log, (std::vector<std::string>{"chose best"}));
  EXPECT_TRUE(m->isVisible());
  EXPECT_EQ(QApplication::activePopupWidget(), m);
  EXPECT_TRUE(best->radio()->isChecked());
  EXPECT_FALSE(balanced->radio()->isChecked());
  // The disabled one does nothing.
  QTest::mouseClick(custom->radio(), Qt::LeftButton);
  pump();
  EXPECT_EQ(log.size(), 1u);
  EXPECT_EQ(QApplication::activePopupWidget(), m);

  click(m, action(m, "Close me"));
  // Only radios are affected by `radioCloses`; the plain entry still refreshes first and closes
  // the menu.
  EXPECT_EQ(log, (std::vector<std::string>{"chose best", "refresh", "closed"}));
  EXPECT_TRUE(pumpUntil([&] { return QApplication::activePopupWidget() == nullptr; }));
}

TEST_P(ToolbarMenuTest, BarButtonsHoverAndPaintTheirImageWhite) {
  // A box 32 wide and high plus margins of 2 at the sides and 6 above and below: 32 + 4 by 32 +
  // 12.
  EXPECT_EQ(button->size(), QSize(36, 44));
  EXPECT_EQ(button->fill(), ToolbarTheme::activeColor());
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QCoreApplication::sendEvent(button, &enter);
  EXPECT_EQ(button->fill(), ToolbarTheme::hoverActiveColor());
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(button, &leave);
  EXPECT_EQ(button->fill(), ToolbarTheme::activeColor());

  // Every painted pixel of the image is white; the image is not empty.
  const QImage img = whiteIcon("assets/pinned.svg", 32).toImage();
  // Counted because an empty image would pass the loop without a single colour being checked.
  int painted = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      const QColor c = img.pixelColor(x, y);
      if (c.alpha() == 0) continue;
      ++painted;
      // The slack below 255 allows for rounding when colours stored premultiplied are converted
      // back.
      ASSERT_TRUE(c.red() >= 250 && c.green() >= 250 && c.blue() >= 250) << x << "," << y;
    }
  EXPECT_GT(painted, 100);

  int presses = 0;
  auto* close = new IconMenuButton(nullptr,
                                   {.assetName = "assets/close.svg", .tooltip = "Close",
                                    .color = ToolbarTheme::redColor(), .hoverColor = ToolbarTheme::hoverRedColor()},
                                   [&] { ++presses; });
  window->layout()->addWidget(close);
  // A widget added to the layout of a visible window is shown and placed only as events are
  // processed, so this comes before the click.
  pump();
  QTest::mouseClick(close, Qt::LeftButton);
  EXPECT_EQ(presses, 1);
  EXPECT_EQ(close->toolTip(), "Close");
  saveShot(window.get(), "toolbar-bar-buttons-" + suffix());
}

// Bool() runs every test of the fixture twice, and the function names the runs Light and Dark.
INSTANTIATE_TEST_SUITE_P(Themes, ToolbarMenuTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "Dark" : "Light"; });

}  // namespace
}  // namespace korvane::testing
