// The application style and the theme's style sheet: every window kind carries them and
// follows the system's brightness; the controls are drawn in the theme's own colours and
// sizes, checked on the pixels of their pictures.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QToolTip>
#include <QVBoxLayout>

#include "main/style.hpp"
#include "main/theme.hpp"
#include "shell_fixture.hpp"
#include "ui_shots.hpp"

namespace korvane::testing {
namespace {

const ThemeData& themeData(bool dark) { return dark ? MyTheme::darkTheme() : MyTheme::lightTheme(); }

// The colour at `p` of a widget, as its window's picture shows it.
QColor pixel(QWidget* w, QPoint p) {
  QWidget* top = w->window();
  return top->grab().toImage().pixelColor(w->mapTo(top, p));
}

// `c` drawn over `under`, as the picture shows it.
QColor over(const QColor& c, const QColor& under) {
  double a = c.alphaF();
  auto mix = [a](int x, int y) { return static_cast<int>(x * a + y * (1 - a) + 0.5); };
  return QColor(mix(c.red(), under.red()), mix(c.green(), under.green()), mix(c.blue(), under.blue()));
}

void expectColor(const QColor& got, const QColor& want, const char* what) {
  EXPECT_NEAR(got.red(), want.red(), 3) << what;
  EXPECT_NEAR(got.green(), want.green(), 3) << what;
  EXPECT_NEAR(got.blue(), want.blue(), 3) << what;
}

// A window that shows the theme, with one of each control.
struct Sampler {
  explicit Sampler(bool dark) {
    installApplicationStyle();
    window.resize(420, 360);
    applyTheme(&window, dark);
    window.setAutoFillBackground(true);
    auto* l = new QVBoxLayout(&window);
    title = new QLabel("Title", &window);
    setTextStyle(title, TextStyle::titleLarge);
    small = new QLabel("Small body", &window);
    setTextStyle(small, TextStyle::bodySmall);
    label = new QLabel("Label", &window);
    setTextStyle(label, TextStyle::labelLarge);
    filled = new QPushButton("Filled", &window);
    outlined = new QPushButton("Outlined", &window);
    setButtonStyle(outlined, ButtonStyle::outlined);
    disabled = new QPushButton("Disabled", &window);
    disabled->setEnabled(false);
    input = new QLineEdit(&window);
    input->setPlaceholderText("Input");
    combo = new QComboBox(&window);
    combo->addItems({"One", "Two"});
    list = new QListWidget(&window);
    for (int i = 0; i < 40; ++i) list->addItem(QString("Row %1").arg(i));
    for (QWidget* w : std::initializer_list<QWidget*>{title, small, label, filled, outlined, disabled, input,
                                                      combo, list})
      l->addWidget(w);
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    pump();
  }
  QWidget window;
  QLabel *title, *small, *label;
  QPushButton *filled, *outlined, *disabled;
  QLineEdit* input;
  QComboBox* combo;
  QListWidget* list;
};

TEST(ApplicationStyle, IsFusionUnderTheThemesProxy) {
  app();
  installApplicationStyle();
  QStyle* s = QApplication::style();
  auto* k = qobject_cast<KorvaneStyle*>(s);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->baseStyle()->name().toLower(), "fusion");
  installApplicationStyle();
  EXPECT_EQ(QApplication::style(), s);
  EXPECT_EQ(s->styleHint(QStyle::SH_ToolTip_WakeUpDelay), 1500);
  EXPECT_EQ(s->pixelMetric(QStyle::PM_ScrollBarExtent), 14);
  // The sheets come from the themes' data.
  EXPECT_EQ(themeStyleSheet(false), styleSheetOf(MyTheme::lightTheme()));
  EXPECT_EQ(themeStyleSheet(true), styleSheetOf(MyTheme::darkTheme()));
  EXPECT_NE(themeStyleSheet(false), themeStyleSheet(true));
}

class ControlsOfTheTheme : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { app(); }
};

TEST_P(ControlsOfTheTheme, AreDrawnInItsColoursAndSizes) {
  const bool dark = GetParam();
  const ThemeData& t = themeData(dark);
  Sampler s(dark);
  saveShot(&s.window, dark ? "controls-dark" : "controls-light");

  // Text styles.
  EXPECT_EQ(s.title->font().pixelSize(), 19);
  EXPECT_EQ(s.small->font().pixelSize(), 12);
  EXPECT_EQ(s.label->font().pixelSize(), 16);
  EXPECT_EQ(s.label->font().bold(), dark);

  // Buttons: sampled inside the left edge, clear of the corner and the text.
  auto inside = [](QWidget* w) { return QPoint(10, w->height() / 2); };
  expectColor(pixel(s.filled, inside(s.filled)), t.filledButtonBg, "filled");
  expectColor(pixel(s.outlined, inside(s.outlined)), t.outlinedButtonBg, "outlined");
  expectColor(pixel(s.disabled, inside(s.disabled)), over(t.filledButtonDisabledBg, t.pageBackground),
              "disabled");
  // The corners are rounded: the very corner shows the page.
  expectColor(pixel(s.filled, {0, 0}), t.pageBackground, "filled corner");

  // Input fields are filled.
  expectColor(pixel(s.input, inside(s.input)), t.inputFill, "input");

  // Lists take the theme's base colour.
  QWidget* rows = s.list->viewport();
  expectColor(pixel(rows, {rows->width() - 30, rows->height() / 2}), t.palette.color(QPalette::Base), "list");

  // Scroll bars: a 6-unit thumb 4 units from either side of a 14-unit track.
  QScrollBar* bar = s.list->verticalScrollBar();
  ASSERT_TRUE(bar->isVisible());
  EXPECT_EQ(bar->width(), 14);
  QImage b = bar->grab().toImage();
  const int y = 12;  // on the thumb, which is at the top
  expectColor(b.pixelColor(7, y), t.scrollbarThumb, "thumb");
  QColor edge = b.pixelColor(1, y);
  EXPECT_NE(edge.rgb(), t.scrollbarThumb.rgb()) << "the thumb keeps off the edge";
}

TEST_P(ControlsOfTheTheme, MenusAndTooltipsInsideAWindowFollowIt) {
  const bool dark = GetParam();
  const ThemeData& t = themeData(dark);
  Sampler s(dark);

  auto* menu = new QMenu(&s.window);
  menu->addAction("First");
  menu->addAction("Second");
  menu->popup(s.window.mapToGlobal(QPoint(20, 20)));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
  pump();
  QImage m = menu->grab().toImage();
  const QColor menuBg = dark ? t.cardColor : QColor(Qt::white);
  expectColor(m.pixelColor(m.width() / 2, 2), menuBg, "menu");
  saveShot(menu, dark ? "menu-dark" : "menu-light");
  menu->close();

  QToolTip::showText(s.window.mapToGlobal(QPoint(40, 40)), "A tooltip", s.filled);
  QWidget* tip = nullptr;
  ASSERT_TRUE(pumpUntil([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->inherits("QTipLabel") && w->isVisible()) tip = w;
    return tip != nullptr;
  }));
  const QColor tipBg = dark ? QColor::fromRgba(0xE6FFFFFF) : QColor::fromRgba(0xE6616161);
  QColor got = tip->grab().toImage().pixelColor(tip->width() - 3, tip->height() / 2);
  // Drawn on its own window: the colour's opacity has nothing below to show through.
  EXPECT_NEAR(got.red(), tipBg.red(), 30);
  EXPECT_NEAR(got.blue(), tipBg.blue(), 30);
  EXPECT_EQ(tip->font().pixelSize(), 12);
  saveShot(tip, dark ? "tooltip-dark" : "tooltip-light");
  QToolTip::hideText();
}

INSTANTIATE_TEST_SUITE_P(Themes, ControlsOfTheTheme, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "dark" : "light"; });

struct KindCase {
  const char* label;
  QStringList args;
  int windowId;
};

class EveryWindowKind : public ShellTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(EveryWindowKind, CarriesTheStyleAndFollowsTheSystemBrightness) {
  const auto& c = GetParam();
  standin::scenario({{"calls", {{"main_get_local_option", {{"value", "system"}}}}}});
  platformDark = false;
  started(c.args, c.windowId);
  NativeWindow* w = hub->window(c.windowId);
  EXPECT_NE(qobject_cast<KorvaneStyle*>(QApplication::style()), nullptr);
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    if (dark) {
      // The platform turns dark: the application's palette changes.
      platformDark = true;
      QEvent changed(QEvent::ApplicationPaletteChange);
      QCoreApplication::sendEvent(qApp, &changed);
      pump();
    }
    EXPECT_EQ(windowIsDark(w), dark);
    EXPECT_EQ(w->styleSheet(), themeStyleSheet(dark));
    EXPECT_EQ(w->palette().color(QPalette::Window), themeData(dark).pageBackground);
    saveShot(w, QString("%1-%2").arg(c.label, dark ? "dark" : "light"));
  }
  // A fixed preference keeps the window as it is.
  standin::scenario({{"calls", {{"main_get_local_option", {{"value", "dark"}}}}}});
  platformDark = false;
  QEvent changed(QEvent::ApplicationPaletteChange);
  QCoreApplication::sendEvent(qApp, &changed);
  pump();
  EXPECT_TRUE(windowIsDark(w));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, EveryWindowKind,
    ::testing::Values(KindCase{"main", {}, 0}, KindCase{"connection-manager", {"--cm"}, 0},
                      KindCase{"install", {"--install"}, 0},
                      KindCase{"session", {"multi_window", "1", R"({"type":1,"id":"123456789"})"}, 1}),
    [](const auto& p) {
      std::string s = p.param.label;
      for (char& ch : s)
        if (ch == '-') ch = '_';
      return s;
    });

}  // namespace
}  // namespace korvane::testing

namespace korvane::testing {
namespace {

TEST(ApplicationStyle, ViewsAddedLaterTakeTheirWindowsTheme) {
  app();
  installApplicationStyle();
  for (bool dark : {true, false}) {
    QWidget window;
    auto* l = new QVBoxLayout(&window);
    applyTheme(&window, !dark);
    window.show();
    applyTheme(&window, dark);
    auto* early = new QWidget(&window);
    auto* late = new QWidget;
    late->ensurePolished();
    l->addWidget(early);
    l->addWidget(late);
    pump();
    const QColor page = themeData(dark).pageBackground;
    EXPECT_EQ(early->palette().color(QPalette::Window), page);
    EXPECT_EQ(late->palette().color(QPalette::Window), page);
    // And they follow the next change.
    applyTheme(&window, !dark);
    const QColor other = themeData(!dark).pageBackground;
    EXPECT_EQ(early->palette().color(QPalette::Window), other);
    EXPECT_EQ(late->palette().color(QPalette::Window), other);
  }
}

}  // namespace
}  // namespace korvane::testing
