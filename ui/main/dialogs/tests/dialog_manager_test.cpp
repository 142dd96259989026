// The dialog manager on a real window: tags, results, the mask, back actions, dialogs that
// share a tag, in-place rebuilds and the loading box.
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "dialog_fixture.hpp"
#include "main/view_binding.hpp"

namespace korvane::testing {
namespace {

// A plain dialog: a field and a label that shows a counter the test changes.
struct Plain {
  // The three pointers stay null until the builder in showPlain has run.
  QWidget* view = nullptr;
  QLineEdit* field = nullptr;
  QLabel* label = nullptr;
};

// Adds to the dialog fixture a standard dialog and a way to read its result, so that the tests
// differ only in options and in how they close.
class ManagerTest : public DialogTest {
 protected:
  // Opens the plain dialog and hands out its widgets, close function and rebuild function through
  // the optional pointers. The builder captures the parameters by reference, so it relies on show
  // running it before it returns; the tests rely on that too when they use the pointers right
  // after the call.
  template <typename T = int>
  DialogResult<T> showPlain(DialogOptions o = {}, Plain* out = nullptr, DialogClose<T>* closeOut = nullptr,
                            DialogRebuild* rebuildOut = nullptr) {
    return manager->show<T>(
        [&](DialogRebuild rebuild, DialogClose<T> close, QWidget* context) -> QWidget* {
          EXPECT_EQ(context, manager->overlay()->host());
          auto* v = new QWidget;
          v->setFixedSize(300, 160);
          v->setAutoFillBackground(true);
          auto* l = new QVBoxLayout(v);
          auto* field = new QLineEdit(v);
          auto* label = new QLabel(v);
          // The binding lets a rebuild write the counter into this same label instead of making a
          // new one.
          bindView(label, [this, label] { label->setText(QString::number(counter)); });
          l->addWidget(field);
          l->addWidget(label);
          if (out) *out = {v, field, label};
          if (closeOut) *closeOut = close;
          if (rebuildOut) *rebuildOut = rebuild;
          return v;
        },
        o);
  }
  // Runs the event loop first, because a result is delivered from there. The outer optional tells
  // whether the dialog has closed, the inner one holds its value: still open gives an empty outer,
  // a dismissal a set outer with an empty inner, close(7) a 7 inside both.
  template <typename T>
  std::optional<std::optional<T>> settled(const DialogResult<T>& r) {
    pump();
    if (!r.isDone()) return std::nullopt;
    return r.get();
  }
  BackActionInterceptor& back() { return ctx->single<BackActionInterceptor>(); }
  int counter = 0;
};

// Two dialogs and a loading box take "0", "1" and "2", which leaves the counter at 3, and the
// dialog tagged "mine" must leave it there.
TEST_F(ManagerTest, AutomaticTagsCountFromZeroAndLoadingBoxesTakeTheNext) {
  showPlain();
  showPlain();
  EXPECT_EQ(manager->showLoading("Connecting..."), "2");
  EXPECT_EQ(manager->tags(), (std::vector<QString>{"0", "1", "2"}));
  // A given tag does not use the counter.
  showPlain({.tag = "mine"});
  EXPECT_EQ(manager->tagCounter(), 3);
  EXPECT_TRUE(manager->existing("mine"));
  EXPECT_EQ(openDialogs(), 4);
  // Dialogs stack in call order: the last is on top.
  EXPECT_EQ(manager->overlay()->topDialog()->view(), manager->viewOf("mine"));
  saveShot(window, "dialogs-stacked");
}

TEST_F(ManagerTest, WithoutAnOverlayShowFailsAndChangesNothing) {
  // The capture starts before the failing calls, so that the message box's report is in it.
  DebugLog::Capture log(ctx->log());
  manager->setOverlayState(nullptr);
  auto r = showPlain();
  ASSERT_TRUE(r.isDone());
  EXPECT_TRUE(r.failed());
  EXPECT_EQ(r.errorText(), kNoOverlayError);
  EXPECT_EQ(r.errorText(),
            "[OverlayDialogManager] Failed to show dialog, _overlayState is null, call [setOverlayState] first");
  // The failed call must not use up a number; the first dialog on the new overlay is therefore
  // still "0" at the end.
  EXPECT_EQ(manager->tagCounter(), 0);
  EXPECT_TRUE(manager->tags().empty());
  EXPECT_FALSE(back().contains("0"));
  // A message box then shows nothing and reports the failure.
  msgBox(session, "error", "Connection Error", "x", "", *manager);
  EXPECT_TRUE(log.contains(kNoOverlayError));
  // A page's own overlay takes the dialogs from then on.
  manager->setOverlayState(OverlayLayer::of(shellOf(*ctx).navigator));
  showPlain();
  EXPECT_EQ(manager->tags(), std::vector<QString>{"0"});
}

// Each row is one click, either on the dialog or on the tint around it. Only the row with both the
// tint and the option may close.
TEST_F(ManagerTest, OnlyAReleaseOnTheTintDismissesAndOnlyWhenAsked) {
  struct Row {
    const char* label;
    bool clickMaskDismiss;
    bool onDialog;
    bool closes;
  };
  const Row rows[] = {
      {"tint_without_option", false, false, false},
      {"tint_with_option", true, false, true},
      {"dialog_with_option", true, true, false},
      {"dialog_without_option", false, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    Plain p;
    auto result = showPlain({.tag = r.label, .clickMaskDismiss = r.clickMaskDismiss}, &p);
    pump();
    // The label's corner lies inside the dialog, while (5, 5) is near the window's corner and
    // outside it.
    const QPoint at = r.onDialog ? p.label->mapTo(window, QPoint(2, 2)) : QPoint(5, 5);
    clickAt(at);
    EXPECT_EQ(manager->existing(r.label), !r.closes);
    EXPECT_EQ(settled(result).has_value(), r.closes);
    if (r.closes) {
      // The inner optional is spelled out to get a set outer with an empty inner, meaning closed
      // without a value. A plain nullopt would mean still open.
      EXPECT_EQ(settled(result), std::optional<std::optional<int>>(std::optional<int>()));
    }
    // Rows whose dialog stayed open would otherwise leave it lying under the next row's.
    manager->dismissAll();
    pump();
  }
}

// Runs the same checks over four ways to close. The tag and the back handler must be gone as soon
// as the call returns, while the result is read after the loop has run.
TEST_F(ManagerTest, EveryWayOfClosingEndsTheResultAndTheTag) {
  struct Row {
    const char* label;
    std::function<void(OverlayDialogManager&, DialogClose<int>&)> closeIt;
    std::optional<int> result;
  };
  const Row rows[] = {
      {"close_with_value", [](auto&, DialogClose<int>& c) { c(7); }, 7},
      {"close_without_value", [](auto&, DialogClose<int>& c) { c(std::nullopt); }, std::nullopt},
      {"dismiss_by_tag", [](OverlayDialogManager& m, auto&) { m.dismissByTag("t"); }, std::nullopt},
      {"dismiss_all", [](OverlayDialogManager& m, auto&) { m.dismissAll(); }, std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    DialogClose<int> close;
    auto result = showPlain<int>({.tag = "t"}, nullptr, &close);
    EXPECT_TRUE(manager->existing("t"));
    EXPECT_TRUE(back().contains("t"));
    r.closeIt(*manager, close);
    EXPECT_FALSE(manager->existing("t"));
    EXPECT_FALSE(back().contains("t"));
    // The outer optional is set in each row, even where the expected value is none, so a result
    // that never settles fails here.
    EXPECT_EQ(settled(result), std::optional<std::optional<int>>(r.result));
    EXPECT_EQ(openDialogs(), 0);
  }
}

TEST_F(ManagerTest, DismissAllEndsEveryResultWithNone) {
  std::vector<DialogResult<int>> results;
  for (int i = 0; i < 4; ++i) results.push_back(showPlain());
  std::vector<std::optional<int>> seen;
  // The callbacks are attached while the dialogs are open and only collect values, so the test can
  // tell when they run.
  for (auto& r : results) r.then([&](const DialogResult<int>& d) { seen.push_back(d.get()); });
  manager->dismissAll();
  EXPECT_TRUE(seen.empty());  // not inside the closing call
  pump();
  EXPECT_EQ(seen.size(), 4u);
  for (auto& v : seen) EXPECT_FALSE(v.has_value());
  EXPECT_TRUE(manager->tags().empty());
  EXPECT_EQ(openDialogs(), 0);
}

// Follows one coroutine through its wait: it stops at co_await, close() settles the result, and
// only the event loop resumes it.
TEST_F(ManagerTest, ACoroutineAwaitsTheResult) {
  DialogClose<QString> close;
  std::optional<QString> got;
  bool finished = false;
  // The lambda needs a name that lives to the end of the test, because the coroutine reaches its
  // captures through the lambda object after it resumes.
  auto task = [&]() -> QCoro::Task<> {
    auto r = manager->show<QString>([&](DialogRebuild, DialogClose<QString> c, QWidget*) -> QWidget* {
      close = c;
      auto* w = new QWidget;
      w->setFixedSize(50, 50);
      return w;
    });
    got = co_await r;
    finished = true;
  };
  auto t = task();
  EXPECT_FALSE(finished);
  close(QString("yes"));
  // Still false, since close() must not resume the waiting coroutine from inside its own call.
  EXPECT_FALSE(finished);
  pump();
  EXPECT_TRUE(finished);
  EXPECT_EQ(got, QString("yes"));
}

// The manager keeps one entry per tag, and the newer dialog takes it over. The test closes the
// pair in both orders and checks that neither close touches the other dialog.
TEST_F(ManagerTest, DialogsThatShareATagCloseOnlyThemselves) {
  Plain older, newer;
  DialogClose<int> closeOlder, closeNewer;
  auto r1 = showPlain<int>({.tag = "on-uac"}, &older, &closeOlder);
  auto r2 = showPlain<int>({.tag = "on-uac"}, &newer, &closeNewer);
  // One tag, yet two dialogs on the overlay: the older one has lost its entry but not its place.
  EXPECT_EQ(manager->tags(), std::vector<QString>{"on-uac"});
  EXPECT_EQ(manager->viewOf("on-uac"), newer.view);
  EXPECT_EQ(openDialogs(), 2);

  // dismissByTag reaches the newer dialog only; the older stays visible.
  manager->dismissByTag("on-uac");
  pump();
  EXPECT_EQ(openDialogs(), 1);
  EXPECT_TRUE(older.view->isVisible());
  EXPECT_FALSE(settled(r1).has_value());
  EXPECT_TRUE(settled(r2).has_value());
  // The tag no longer leads to the older dialog, but its own close function still works and
  // delivers 3.
  closeOlder(3);
  EXPECT_EQ(settled(r1), std::optional<std::optional<int>>(3));
  EXPECT_EQ(openDialogs(), 0);

  // Closing the superseded dialog leaves the newer one reachable: its tag entry and its
  // back handler stay.
  auto r3 = showPlain<int>({.tag = "on-uac"}, &older, &closeOlder);
  auto r4 = showPlain<int>({.tag = "on-uac"}, &newer, &closeNewer);
  closeOlder(1);
  pump();
  EXPECT_TRUE(manager->existing("on-uac"));
  EXPECT_TRUE(back().contains("on-uac"));
  EXPECT_EQ(manager->viewOf("on-uac"), newer.view);
  // Only the newer dialog is left here, and with it the tag and its back handler go.
  manager->dismissAll();
  EXPECT_TRUE(settled(r4).has_value());
  EXPECT_EQ(openDialogs(), 0);
  EXPECT_FALSE(back().contains("on-uac"));
  (void)r3;
}

// The second close meets a finished result and a tag that now belongs to another dialog. It may
// write one log line but must change neither the value 1 nor the new dialog.
TEST_F(ManagerTest, ClosingTwiceOnlyLogs) {
  DebugLog::Capture log(ctx->log());
  DialogClose<int> close;
  auto r = showPlain<int>({.tag = "twice"}, nullptr, &close);
  close(1);
  // The same tag opened again by someone else is left alone by the second close.
  showPlain<int>({.tag = "twice"});
  close(2);
  EXPECT_EQ(settled(r), std::optional<std::optional<int>>(1));
  EXPECT_EQ(log.matching("Dialog complete catch error: ").size(), 1u);
  EXPECT_TRUE(manager->existing("twice"));
  EXPECT_TRUE(back().contains("twice"));
  EXPECT_EQ(openDialogs(), 1);
}

// A back action that reaches a dialog counts as consumed even if the dialog stays open, so
// dispatch() returns true for "a" as well.
TEST_F(ManagerTest, BackActionsAreConsumedAndCloseOnlyWithBackDismiss) {
  auto a = showPlain({.tag = "a", .backDismiss = false});
  EXPECT_TRUE(back().dispatch());
  EXPECT_TRUE(manager->existing("a"));
  auto b = showPlain({.tag = "b", .backDismiss = true});
  EXPECT_TRUE(back().dispatch());  // the newest first
  EXPECT_FALSE(manager->existing("b"));
  EXPECT_TRUE(manager->existing("a"));
  EXPECT_TRUE(settled(b).has_value());
  manager->dismissAll();
  EXPECT_FALSE(back().dispatch());  // nobody left to consume it
  (void)a;
}

// Checks that a rebuild refreshes the bound label and leaves the typed text, the caret and the
// focus alone.
TEST_F(ManagerTest, ARebuildUpdatesTheWidgetsInPlace) {
  Plain p;
  DialogRebuild rebuild;
  showPlain<int>({}, &p, nullptr, &rebuild);
  pump();
  // The typing below goes to the focused widget, so the test cannot go on without the focus in the
  // field.
  ASSERT_EQ(QApplication::focusWidget(), p.field);
  type("abc");
  // The caret is put at 1 because filling the field again with setText would move it to the end,
  // at 3, and give a recreated field away.
  p.field->setCursorPosition(1);
  counter = 5;
  rebuild();
  // Read without running the loop first: the rebuild has to update the label within the call.
  EXPECT_EQ(p.label->text(), "5");
  EXPECT_EQ(p.field->text(), "abc");
  EXPECT_EQ(p.field->cursorPosition(), 1);
  EXPECT_EQ(QApplication::focusWidget(), p.field);
  // The window's rebuild (a new language or theme) does the same to open dialogs.
  counter = 6;
  shellOf(*ctx).wrapper->rebuild();
  EXPECT_EQ(p.label->text(), "6");
  EXPECT_EQ(p.field->text(), "abc");
  EXPECT_EQ(QApplication::focusWidget(), p.field);
}

TEST_F(ManagerTest, TheLoadingBoxCancelsEverythingOnCancelOrEscape) {
  struct Row {
    const char* label;
    std::function<void()> act;
    bool cancels;
  };
  int cancelled = 0;
  QString tag;
  // Counted before the first loading box, so that the comparison at the end covers the boxes of
  // all three rows.
  const std::size_t timersBefore = clock().activeCount();
  // Looks the button up when called, because each row opens a new box and changes the tag.
  auto cancelButton = [&] { return manager->viewOf(tag)->findChild<QAbstractButton*>("Cancel"); };
  const Row rows[] = {
      {"enter_does_nothing", [&] { key(Qt::Key_Return); }, false},
      {"escape", [&] { key(Qt::Key_Escape); }, true},
      {"button", [&] { click(cancelButton()); }, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    cancelled = 0;
    // A second dialog under the box shows whether cancelling reaches beyond the box itself.
    showPlain({.tag = "below"});
    tag = manager->showLoading("Logging in...", [&] { ++cancelled; });
    pump();
    if (std::string(r.label) == "escape") saveShot(window, "loading-box");
    auto* text = manager->viewOf(tag)->findChild<QLabel*>("LoadingText");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text(), "Logging in...");
    r.act();
    // Exactly one call is expected, so a cancel that runs the callback twice fails too.
    EXPECT_EQ(cancelled, r.cancels ? 1 : 0);
    EXPECT_EQ(manager->existing("below"), !r.cancels);
    EXPECT_EQ(manager->existing(tag), !r.cancels);
    // After the Enter row both dialogs are still open and have to go before "below" is opened
    // again.
    manager->dismissAll();
    pump();
  }
  EXPECT_EQ(clock().activeCount(), timersBefore);  // the spinner's timer went with it
}

// Gives a page its own overlay and manager and checks that the window's pair stays apart from it.
TEST_F(ManagerTest, ASessionManagerDrawsOnItsOwnOverlay) {
  open({"multi_window", "1", R"({"type":1,"id":"p"})"}, 1);
  auto* page = new QWidget(shellOf(*ctx).navigator);
  page->resize(400, 300);
  page->show();
  OverlayDialogManager own(*ctx);
  own.setOverlayState(OverlayLayer::install(page));
  auto r = own.show<int>([](DialogRebuild, DialogClose<int>, QWidget* context) -> QWidget* {
    auto* w = new QWidget;
    w->setFixedSize(100, 80);
    w->setObjectName(context->objectName());
    return w;
  });
  EXPECT_FALSE(r.failed());
  EXPECT_EQ(OverlayLayer::of(page)->entries().size(), 1u);
  // The overlay installed on the page must not change what is found from the navigator above it,
  // which is still the window's own.
  EXPECT_EQ(OverlayLayer::of(shellOf(*ctx).navigator), OverlayLayer::of(shellOf(*ctx).wrapper));
  // The window's own manager is another one.
  EXPECT_TRUE(dialogManagerOf(*ctx).tags().empty());
}

}  // namespace
}  // namespace korvane::testing
