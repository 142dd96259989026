// The connection-end note and the toolbar's note: when the note is asked for, the buttons
// of each form, the keys of the note field, what is stored and what reaches the core.
#include <QCheckBox>
#include <QLabel>
#include <QPlainTextEdit>

#include "common/debug_log.hpp"
#include "common/widgets/dialog/audit_dialogs.hpp"
#include "common/widgets/dialog/elevation_dialogs.hpp"
#include "common/widgets/dialog/session_handle.hpp"
#include "dialog_fixture.hpp"
#include "main/options.hpp"

namespace korvane::testing {
namespace {

// Plays the connection-end note and the toolbar's note against a scripted core:
// standin::scenario() fixes what the core answers and standin::journal() tells what it was asked.
// setCore() prepares a case, start() brings the dialog up and hands back its running task, the
// test then clicks or types, and run() awaits the answer. True means the close was cancelled and
// the session stays, false that the close goes ahead. The option is written through the instance,
// so stores() counts writes from the end of setCore().
class AuditTest : public DialogTest {
 protected:
  void SetUp() override {
    DialogTest::SetUp();
    open({"multi_window", "1", R"({"type":1,"id":"p"})"}, 1);
    standin::reset();
    ffi = sessionFfi();
  }
  // The session goes before the instance whose core it leans on.
  void TearDown() override {
    ffi.reset();
    DialogTest::TearDown();
  }
  // The defaults let the note be asked for, so a row names only what differs: {.guid = ""} is a
  // session that lacks just the guid.
  struct Core {
    bool option = true;
    const char* server = "http://127.0.0.1:1";
    const char* guid = "g";
    const char* lastNote = "";
    bool willClose = true;
    bool fixed = false;
  };
  void setCore(const Core& c) {
    standin::reset();
    standin::scenario({{"calls",
                        {{"session_get_audit_server_sync", {{"value", c.server}}},
                         {"session_get_audit_guid", {{"value", c.guid}}},
                         {"session_get_last_audit_note", {{"value", c.lastNote}}},
                         {"will_session_close_close_session", {{"value", c.willClose}}},
                         {"main_is_option_fixed", {{"value", c.fixed}}}}}});
    setOption(c.option);
    // Taken last, because setOption() above writes with the same call and must not count as the
    // dialog's own write.
    storesBefore = calls("main_set_local_option").size();
  }
  // Option writes since setCore.
  std::size_t stores() { return calls("main_set_local_option").size() - storesBefore; }
  void setOption(bool on) { run(ctx->options().mainSetLocalBoolOption(kAllowAskForNote, on)); }
  bool option() { return ctx->options().mainGetLocalBoolOptionSync(kAllowAskForNote); }
  std::vector<json> calls(const std::string& name) {
    std::vector<json> out;
    for (auto& e : standin::journal())
      if (e["call"] == name) out.push_back(e["args"]);
    return out;
  }
  // Starts the connection-end note and waits for its dialog.
  QCoro::Task<bool> start(std::optional<QString> type = {}) {
    auto task = type ? showConnEndAuditDialogCloseCanceled(*ffi, type, QString("Title"), QString("Text"))
                     : showConnEndAuditDialogCloseCanceled(*ffi);
    // A QCoro task starts running when it is made, so one pump is enough to show the dialog. The
    // task is still waiting then; the caller has to end the dialog before running it, or there is
    // no answer.
    pump();
    return task;
  }
  // Needs an open dialog, as topFrame() is used without a check.
  QPlainTextEdit* note() { return topFrame()->findChild<QPlainTextEdit*>("NoteField"); }
  std::unique_ptr<FFI> ffi;
  std::size_t storesBefore = 0;
};

TEST_F(AuditTest, TheNoteIsAskedForOnlyWhenEverythingHolds) {
  struct Row {
    const char* name;
    Core core;
    bool closing, expected;
  };
  // Each refusal row breaks one condition. willClose counts only when closing is true: the second
  // row has it false and still expects a yes, the last one has it false while closing and expects
  // a no.
  const Row rows[] = {
      {"all", {}, true, true},
      {"all, no closing check", {.willClose = false}, false, true},
      {"option unset", {.option = false}, true, false},
      {"no audit server", {.server = ""}, true, false},
      {"no guid", {.guid = ""}, true, false},
      {"note already sent", {.lastNote = "sent"}, true, false},
      {"closing keeps the connection", {.willClose = false}, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    setCore(r.core);
    EXPECT_EQ(allowAskForNoteAtEndOfConnection(ffi.get(), r.closing), r.expected);
    // A "no" shows nothing and answers false.
    if (!r.expected && r.closing) {
      EXPECT_FALSE(run(start()));
      EXPECT_EQ(openDialogs(), 0);
    }
  }
  // No session, no note. The cast gives the null its pointer type.
  EXPECT_FALSE(allowAskForNoteAtEndOfConnection(static_cast<const FFI*>(nullptr), false));
}

TEST_F(AuditTest, EachFormOffersItsButtons) {
  struct Row {
    std::optional<QString> type;
    std::vector<QString> buttons;
    QString content;
  };
  const Row rows[] = {
      {std::nullopt, {"OK", "Cancel"}, "Are you sure to close the connection?"},
      {QString("error"), {"OK"}, "Text"},
      {QString("relay-hint"), {"OK", "Retry"}, "Text"},
      {QString("relay-hint2"), {"OK", "Retry", "Connect via relay"}, "Text"},
  };
  setCore({});
  for (const Row& r : rows) {
    SCOPED_TRACE(r.type.value_or("closing").toStdString());
    auto task = start(r.type);
    CustomAlertDialog* f = topFrame();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(buttonNames(f), r.buttons);
    EXPECT_EQ(f->findChild<QLabel*>("DialogContent")->text(), r.content);
    EXPECT_EQ(note()->placeholderText(), "input note here");
    auto* ask = f->findChild<QCheckBox*>("AskAgain");
    ASSERT_NE(ask, nullptr);
    EXPECT_TRUE(ask->isChecked());
    EXPECT_EQ(ask->text(), "Ask for a note at the end of the connection");
    saveShot(window, "audit-" + r.type.value_or("closing"));
    // Escape cancels in every form: the session stays.
    key(Qt::Key_Escape);
    EXPECT_TRUE(run(std::move(task)));
    EXPECT_EQ(openDialogs(), 0);
  }
  // setCore() ran once before the loop, so this covers all four forms: cancelling stores nothing.
  EXPECT_EQ(stores(), 0u);
}

TEST_F(AuditTest, OkWithAnEmptyNoteStoresTheChoiceAndSendsNothing) {
  struct Row {
    bool untick;
    bool fixed;
    bool stored;  // the option afterwards
  };
  // No row sets both untick and fixed, because a fixed option has no checkbox and the click on ask
  // would go through null. The first row still expects one write, as OK stores the choice even
  // when it did not change.
  const Row rows[] = {{false, false, true}, {true, false, false}, {false, true, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.untick) + std::to_string(r.fixed));
    setCore({.fixed = r.fixed});
    DebugLog::Capture log(ctx->log());
    auto task = start();
    auto* ask = topFrame()->findChild<QCheckBox*>("AskAgain");
    EXPECT_EQ(ask == nullptr, r.fixed);
    if (r.fixed) saveShot(window, "audit-closing-fixed");
    if (r.untick) clickAt(ask->mapTo(window, QPoint(8, ask->height() / 2)));  // on its box
    click(button(topFrame(), "OK"));
    EXPECT_FALSE(run(std::move(task)));
    EXPECT_EQ(openDialogs(), 0);
    EXPECT_EQ(option(), r.stored);
    EXPECT_EQ(stores(), r.fixed ? 0u : 1u);
    EXPECT_FALSE(log.contains("Updating audit note"));
  }
}

TEST_F(AuditTest, ConnectViaRelayReconnectsThroughTheRelay) {
  struct Row {
    const char* button;
    bool forceRelay;
  };
  for (const Row& r : {Row{"Retry", false}, Row{"Connect via relay", true}}) {
    SCOPED_TRACE(r.button);
    setCore({});
    auto task = start(QString("relay-hint2"));
    click(button(topFrame(), r.button));
    // True, as the session is reconnected and not closed.
    EXPECT_TRUE(run(std::move(task)));
    ASSERT_TRUE(pumpUntil([&] { return calls("session_reconnect").size() == 1; }));
    EXPECT_EQ(calls("session_reconnect")[0]["forceRelay"], r.forceRelay);
    EXPECT_EQ(stores(), 1u);
    // "Connecting..." covers the session.
    ASSERT_NE(topFrame(), nullptr);
    EXPECT_NE(topFrame()->findChild<QLabel*>("LoadingText"), nullptr);
    // Takes the "Connecting..." cover away, so topFrame() in the next row is that row's own
    // dialog.
    manager->dismissAll();
    pump();
  }
}

TEST_F(AuditTest, EnterInTheNoteFieldBreaksTheLine) {
  setCore({});
  auto task = start();
  CustomAlertDialog* f = topFrame();
  // Lets the clock move so the field can take the focus, which the typed keys rely on.
  clock().advance(10);
  pump();
  ASSERT_EQ(QApplication::focusWidget(), note());
  type("ab");
  key(Qt::Key_Return);
  type("c");
  EXPECT_EQ(note()->toPlainText(), "ab\nc");
  EXPECT_EQ(topFrame(), f);
  // With a selection the break goes before it, which stays.
  QTextCursor c = note()->textCursor();
  // Selects "ab" at the start. A plain text edit would replace the selection with the break; here
  // the break goes in at position 0, the text becomes "\nab\nc" and the cursor stands behind the
  // break, at 1.
  c.setPosition(0);
  c.setPosition(2, QTextCursor::KeepAnchor);
  note()->setTextCursor(c);
  key(Qt::Key_Enter);
  EXPECT_EQ(note()->toPlainText(), "\nab\nc");
  EXPECT_EQ(note()->textCursor().position(), 1);
  // At most 256 characters.
  note()->setPlainText(QString(300, 'x'));
  EXPECT_EQ(note()->toPlainText().size(), kAuditNoteMaxLength);
  saveShot(window, "audit-note-typed");
  // Escape in the field cancels: the session stays, nothing is stored.
  key(Qt::Key_Escape);
  EXPECT_TRUE(run(std::move(task)));
  EXPECT_EQ(stores(), 0u);
}

TEST_F(AuditTest, ClientCloseShowsTheClosingFormAndHonoursItsAnswer) {
  setCore({});
  auto first = clientClose(session, *ffi);
  pump();
  ASSERT_NE(topFrame(), nullptr);
  EXPECT_EQ(buttonNames(topFrame()), (std::vector<QString>{"OK", "Cancel"}));
  click(button(topFrame(), "Cancel"));
  run(std::move(first));
  // Gives a close that comes late the time to show before the list is checked for being empty.
  pump();
  EXPECT_TRUE(closed.empty());
  auto second = clientClose(session, *ffi);
  pump();
  click(button(topFrame(), "OK"));
  run(std::move(second));
  EXPECT_EQ(closed, std::vector<QString>{"t0"});
}

// A page of a session tab, as the remote pages are.
class FakeSessionPage : public QWidget, public SessionPage {
 public:
  explicit FakeSessionPage(FFI* f) : f_(f) {}
  FFI* sessionFfi() const override { return f_; }

 private:
  // Borrowed: the fixture's ffi owns the session and is reset only in TearDown, after the page is
  // gone.
  FFI* f_;
};

TEST_F(AuditTest, ATabsSessionIsFoundByItsKey) {
  setCore({});
  FakeSessionPage page(ffi.get());
  // Only the third tab gets a page with a session here. The keys t9 and t1 lead to none, so each
  // answers false, opens nothing and logs one failure, two in all.
  tabs->mutableValue().tabs[2].page = &page;
  DebugLog::Capture log(ctx->log());
  struct Row {
    const char* key;
    bool shows;
  };
  for (const Row& r : {Row{"t9", false}, Row{"t1", false}, Row{"t2", true}}) {
    SCOPED_TRACE(r.key);
    auto task = desktopTryShowTabAuditDialogCloseCancelled(*ctx, r.key, *tabs);
    pump();
    EXPECT_EQ(openDialogs(), r.shows ? 1 : 0);
    if (r.shows) key(Qt::Key_Escape);
    EXPECT_EQ(run(std::move(task)), r.shows);
  }
  EXPECT_EQ(log.matching("Failed to show audit dialog: ").size(), 2u);
}

TEST_F(AuditTest, TheToolbarNoteEditsTheLastNote) {
  standin::scenario({{"calls", {{"session_get_last_audit_note", {{"value", "before"}}}}}});
  run(showAuditDialog(*ffi));
  pump();
  CustomAlertDialog* f = topFrame();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->findChild<QLabel*>("DialogTitle")->text(), "Note");
  EXPECT_EQ(buttonNames(f), (std::vector<QString>{"Cancel", "OK"}));
  EXPECT_EQ(note()->toPlainText(), "before");
  saveShot(window, "audit-toolbar-note");
  // The cursor goes behind "before" first, so the break and " x" are appended and the note sent is
  // "before\n x".
  note()->moveCursor(QTextCursor::End);
  clock().advance(10);
  key(Qt::Key_Return);  // a line break, not OK
  type(" x");
  EXPECT_EQ(topFrame(), f);
  click(button(f, "OK"));
  EXPECT_EQ(openDialogs(), 0);
  // The note may reach the core after the dialog has closed, so the call is waited for.
  ASSERT_TRUE(pumpUntil([&] { return calls("session_send_note").size() == 1; }));
  EXPECT_EQ(calls("session_send_note")[0]["note"], "before\n x");
  // Cancel sends nothing.
  run(showAuditDialog(*ffi));
  pump();
  click(button(topFrame(), "Cancel"));
  pump();
  // Still the one call from the OK above.
  EXPECT_EQ(calls("session_send_note").size(), 1u);
}

}  // namespace
}  // namespace korvane::testing
