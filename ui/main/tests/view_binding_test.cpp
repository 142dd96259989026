// Texts and colours bound to their source follow a rebuild (a new language) and a theme
// change, in real windows started through the shell.
#include <QLabel>
#include <QLayout>
#include <QPointer>

#include "main/overlay_layer.hpp"
#include "main/theme.hpp"
#include "main/view_binding.hpp"
#include "models/native_model/platform_ffi.hpp"
#include "shell_fixture.hpp"
#include "ui_shots.hpp"

namespace korvane::testing {
namespace {

class ViewBindingTest : public ShellTest {
 protected:
  // A plain label made from a translated text, in the content and in a dialog above it.
  std::pair<QLabel*, QLabel*> translatedLabels(InstanceContext& ctx) {
    QWidget* content = shellOf(ctx).navigator;
    auto* plain = new QLabel(content);
    bindText(plain, translated(ctx, "Home"));
    content->layout()->addWidget(plain);
    auto* inDialog = new QLabel;
    bindText(inDialog, translated(ctx, "OK"));
    OverlayLayer::of(content)->insertDialog(inDialog);
    return {plain, inDialog};
  }
  static void newLanguage(const char* text) {
    standin::scenario({{"calls", {{"translate", {{"value", text}}}}}});
  }
};

TEST_F(ViewBindingTest, APlainLabelShowsTheNewLanguageAfterTheMainWindowRebuilds) {
  InstanceContext& ctx = started({});
  auto [plain, inDialog] = translatedLabels(ctx);
  // The home page's own translated title.
  auto title = [&] { return shellOf(ctx).navigator->findChild<QLabel*>("TipTitle"); };
  ASSERT_NE(title(), nullptr);
  EXPECT_EQ(plain->text(), "Home");
  EXPECT_EQ(inDialog->text(), "OK");
  EXPECT_EQ(title()->text(), "Your Desktop");
  newLanguage("Accueil");
  EXPECT_EQ(plain->text(), "Home");  // until the window rebuilds
  run(reloadAllWindows(ctx));
  EXPECT_EQ(plain->text(), "Accueil");
  EXPECT_EQ(inDialog->text(), "Accueil");
  ASSERT_NE(title(), nullptr);
  EXPECT_EQ(title()->text(), "Accueil");
  saveShot(hub->window(0), "main-retranslated");
}

TEST_F(ViewBindingTest, ASessionWindowFollowsTheLanguageEvent) {
  InstanceContext& s = started({"multi_window", "1", R"({"type":2,"id":"p"})"}, 1);
  auto [plain, inDialog] = translatedLabels(s);
  newLanguage("Startseite");
  run(s.platformFFI().handleGlobalItem(R"({"name":"language"})"));
  ASSERT_TRUE(pumpUntil([&] { return plain->text() == "Startseite"; }));
  EXPECT_EQ(inDialog->text(), "Startseite");
}

TEST_F(ViewBindingTest, BoundColoursFollowTheTheme) {
  InstanceContext& ctx = started({});
  QWidget* content = shellOf(ctx).navigator;
  auto* me = new QLabel("me", content);
  content->layout()->addWidget(me);
  bindColor(me, QPalette::WindowText, [me] { return MyTheme::color(me).me; });
  auto* tip = new QLabel("tip", content);
  bindToolTip(tip, [tip] { return windowIsDark(tip->window()) ? QString("dark") : QString("light"); });
  EXPECT_EQ(me->palette().color(QPalette::WindowText), ColorThemeExtension::light().me);
  EXPECT_EQ(tip->toolTip(), "light");
  run(MyTheme::changeDarkMode(ctx, ThemeMode::dark));
  EXPECT_EQ(me->palette().color(QPalette::WindowText), ColorThemeExtension::dark().me);
  EXPECT_EQ(tip->toolTip(), "dark");
  run(MyTheme::changeDarkMode(ctx, ThemeMode::light));
  EXPECT_EQ(me->palette().color(QPalette::WindowText), ColorThemeExtension::light().me);
  EXPECT_EQ(tip->toolTip(), "light");
}

TEST_F(ViewBindingTest, ABindingEndsWithItsView) {
  InstanceContext& ctx = started({});
  QWidget* content = shellOf(ctx).navigator;
  auto* label = new QLabel(content);
  int runs = 0;
  bindView(label, [&] { ++runs; });
  EXPECT_EQ(runs, 1);
  reloadCurrentWindow(ctx);
  EXPECT_EQ(runs, 2);
  delete label;
  reloadCurrentWindow(ctx);
  run(MyTheme::changeDarkMode(ctx, ThemeMode::dark));
  EXPECT_EQ(runs, 2);
}

// A retired view leaves the tree at once; it goes on the next turn of the loop, or with its
// old parent when that goes first (a window closed before the loop turned).
TEST_F(ViewBindingTest, ARetiredViewLeavesAtOnceAndGoesWithTheLoopOrItsOldParent) {
  for (const bool parentFirst : {false, true}) {
    SCOPED_TRACE(parentFirst ? "parent first" : "loop first");
    auto* parent = new QWidget;
    QPointer<QWidget> view = new QLabel(parent);
    retireView(view);
    EXPECT_EQ(view->parent(), nullptr);
    EXPECT_TRUE(parent->findChildren<QLabel*>().isEmpty());
    ASSERT_FALSE(view.isNull());
    if (parentFirst) {
      delete parent;
      EXPECT_TRUE(view.isNull());
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    } else {
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      EXPECT_TRUE(view.isNull());
      delete parent;
    }
  }
}

}  // namespace
}  // namespace korvane::testing
