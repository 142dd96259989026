/*
 * Asks the user for a note about a connection and delivers it, either when the connection ends or
 * on request while it runs. The end-of-connection dialog opens only if
 * allowAskForNoteAtEndOfConnection agrees; it saves the note over HTTP within a time limit, stores
 * the ask-again choice, closes, and may then reconnect. Its answer is true when the session should
 * stay and false when closing may go on, and the public wrappers turn every failure to ask into
 * false. NoteTextField, used by both dialogs, catches Enter and Escape at application level before
 * the dialog frame sees them.
 */
#include "common/widgets/dialog/audit_dialogs.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QTextBlock>
#include <QTimer>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include "common/tasks.hpp"
#include "common/widgets/dialog/session_handle.hpp"
#include "common/widgets/dialog/settings_dialog_parts.hpp"
#include "main/dialogs/dialog_manager.hpp"
#include "main/dialogs/msgbox.hpp"
#include "main/http_env.hpp"
#include "main/instance_context.hpp"
#include "main/options.hpp"
#include "main/tab_controller.hpp"
#include "main/translate.hpp"
#include "main/view_binding.hpp"
#include "models/http_service.hpp"
#include "models/native_model/platform_ffi.hpp"
#include "models/session_model/session_ffi.hpp"
#include "models/session_model/session_utils.hpp"

namespace korvane {

namespace {

// The session's dialogs as a reconnect sees them: its loading box closes the connection.
class ManagerDialogs : public SessionDialogs {
 public:
  explicit ManagerDialogs(OverlayDialogManager& m) : m_(m) {}
  void dismissAll() override { m_.dismissAll(); }
  void showLoading(const QString& text) override {
    InstanceContext& ctx = m_.context();
    // Captures the context rather than `this`: the adapter is a local of reconnect() and is gone
    // while the loading box is still up.
    m_.showLoading(text, [&ctx] { closeConnection(ctx); });
  }

 private:
  OverlayDialogManager& m_;
};

// Needs a session whose dialogManager is set. The dialogs that call it have passed
// allowAskForNoteAtEndOfConnection, which refuses a session without one.
void reconnect(const SessionHandle& session, bool forceRelay) {
  OverlayDialogManager& m = *session.dialogManager;
  ManagerDialogs dialogs(m);
  PlatformFFI& core = m.context().platformFFI();
  // The lock keeps the session's parent alive for the length of the call. If it has already gone,
  // a temporary model sends the reconnect for the same session id.
  if (auto parent = session.parent.lock()) {
    parent->ffiModel.reconnect(core, dialogs, session.sessionId, forceRelay);
  } else {
    FfiModel detached;
    detached.reconnect(core, dialogs, session.sessionId, forceRelay);
  }
}

// A one-shot flag the save step waits on: set by the request's end or by the time limit.
QCoro::Task<> runAndSignal(QCoro::Task<> task, DialogResult<bool> done) {
  // Whatever the task throws is swallowed, so `done` is completed however it ends and the waiting
  // save step is released. True therefore means that the request ended, not that it succeeded.
  try {
    co_await std::move(task);
  } catch (...) {
  }
  done.complete(true);
}

// Without a `type` the user is closing the connection; with one, the dialog wraps a message box of
// that type. The result is true to stay, false to go on closing, and no value if the dialog could
// not be shown.
QCoro::Task<std::optional<bool>> showConnEndAuditDialog(SessionHandle session, std::optional<QString> type,
                                                        std::optional<QString> title, std::optional<QString> text) {
  const bool closing = !type.has_value();
  if (!allowAskForNoteAtEndOfConnection(&session, closing)) co_return false;
  OverlayDialogManager& m = *session.dialogManager;
  InstanceContext& ctx = m.context();
  // Done only after the check above, so when no note is to be asked for, the dialogs already open
  // stay open.
  m.dismissAll();
  // A fixed option cannot be changed by the user: the check box is left out and nothing is stored
  // after saving.
  const bool fixed = ctx.options().isOptionFixed(kAllowAskForNote);
  // True at this point, since the check above refuses when the option is off; the box therefore
  // starts ticked.
  const bool askAgainInitial = ctx.options().mainGetLocalBoolOptionSync(kAllowAskForNote);
  const QString t = type.value_or(QString());
  std::weak_ptr<bool> alive = m.aliveToken();

  auto result = m.show<bool>([&](DialogRebuild rebuild, DialogClose<bool> close, QWidget*) -> QWidget* {
    auto* content = new QWidget;
    content->setObjectName("ConnEndAuditDialog");
    content->setFixedWidth(350);
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    // Both Rx values are children of the content, so bare pointers to them are good only while the
    // dialog's content exists.
    auto* askAgain = new Rx<bool>(askAgainInitial);
    askAgain->setParent(content);
    auto* saving = new Rx<bool>(false);
    saving->setParent(content);

    if (closing)
      col->addWidget(msgboxContent(ctx, "info", "Close", "Are you sure to close the connection?"));
    else
      col->addWidget(msgboxContent(ctx, t, title.value_or(QString()), text.value_or(QString())));
    col->addSpacing(16);
    // Escape may close the dialog while a save runs; the save then leaves it alone.
    auto closed = std::make_shared<bool>(false);
    // Cancel and Escape both answer true, so the session stays. `closed` is shared with the save
    // step, so whichever comes first closes the dialog and the other does nothing.
    auto cancel = [alive, close, closed] {
      if (alive.expired() || *closed) return;
      *closed = true;
      close(true);
    };
    NoteTextField* note = buildNoteTextField(QString(), cancel);
    note->setFixedHeight(120);
    col->addWidget(note);
    if (!fixed) {
      col->addSpacing(8);
      auto* row = new QCheckBox(content);
      row->setObjectName("AskAgain");
      QFont f = row->font();
      f.setPixelSize(13);
      row->setFont(f);
      bindText(row, translated(ctx, "note-at-conn-end-tip"));
      row->setChecked(askAgainInitial);
      // Mirrored into `askAgain` so that the save step also has a value when the check box was not
      // created.
      QObject::connect(row, &QCheckBox::toggled, content, [askAgain](bool on) { askAgain->set(on); });
      col->addWidget(row);
    }
    auto* progress = new QProgressBar(content);
    progress->setObjectName("SavingProgress");
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    bindView(progress, [progress, saving] { progress->setVisible(saving->value()); });
    col->addWidget(progress);

    QPointer<NoteTextField> noteGuard(note);
    InstanceContext* c = &ctx;
    // Saves once, then closes with `stays` and runs `after`.
    auto saveThen = [c, session, alive, close, rebuild, saving, askAgain, noteGuard, fixed, closed](
                        bool stays, std::function<void()> after) {
      // `saving` is not set back to false, so one dialog saves at most once, however often OK,
      // Retry or the submit key is used.
      if (alive.expired() || saving->value()) return;
      saving->set(true);
      rebuild();
      // The text and the choice are read before the coroutine starts, because Escape may destroy
      // the widgets while it runs.
      const QString typed = noteGuard ? noteGuard->toPlainText() : QString();
      const bool keep = askAgain->value();
      spawn(
          [c, session, alive, close, typed, keep, fixed, stays, after, closed]() -> QCoro::Task<> {
            // An empty note sends no request, but the ask-again choice below is still stored.
            if (!typed.isEmpty()) {
              const QString guid = QString::fromStdString(c->bind().sessionGetAuditGuid(session.sessionId));
              DialogResult<bool> done;
              // A race between the request and the time limit. If the request ends first, `done`
              // gets true; if the limit passes first, it gets false. `limit` stays in scope until
              // `done` has been answered.
              Timer limit = singleShot(c->timers(), kAuditNoteTimeoutMs, [done]() mutable { done.complete(false); });
              // Detached rather than awaited, so when the limit passes the dialog moves on while
              // the request keeps running on its own.
              detach(runAndSignal(updateAuditNoteByGuid(*c, guid, typed), done), &c->log(), "updateAuditNoteByGuid");
              const std::optional<bool> finished = co_await done;
              if (!finished.value_or(false)) c->log().print("updateAuditNoteByGuid timeout after 6s");
            }
            // Stored whether the note was saved, timed out or was empty.
            if (!fixed) {
              QCoro::Task<> store = c->options().mainSetLocalBoolOption(kAllowAskForNote, keep);
              co_await std::move(store);
            }
            // If the user pressed Escape during the save, the note and the choice have still been
            // handled, but `after` is skipped and no reconnect takes place.
            if (alive.expired() || *closed) co_return;
            *closed = true;
            // Closes before `after` runs, because a reconnect uses the same dialog manager for its
            // loading box.
            close(stays);
            if (after) after();
          },
          &c->log(), "save audit note");
    };
    // OK answers false, so closing goes on. Retry and the relay variant answer true, because the
    // session is kept for the reconnect that follows.
    auto ok = [saveThen] { saveThen(false, nullptr); };
    auto retry = [saveThen, session] { saveThen(true, [session] { reconnect(session, false); }); };
    auto viaRelay = [saveThen, session] { saveThen(true, [session] { reconnect(session, true); }); };

    std::vector<QWidget*> actions;
    auto* okButton = dialogButton(ctx, "OK", ok);
    bindView(okButton, [okButton, saving] { okButton->setEnabled(!saving->value()); });
    actions.push_back(okButton);
    // "relay-hint" adds Retry only; "relay-hint2" adds both Retry and the relay button; other
    // types get neither.
    if (t == "relay-hint" || t == "relay-hint2") actions.push_back(dialogButton(ctx, "Retry", retry));
    if (t == "relay-hint2") actions.push_back(dialogButton(ctx, "Connect via relay", viaRelay));
    // A message box has no Cancel button, but Escape still reaches `cancel` there.
    if (closing) {
      auto* cancelButton = dialogButton(ctx, "Cancel", cancel, {.isOutline = true});
      bindView(cancelButton, [cancelButton, saving] { cancelButton->setEnabled(!saving->value()); });
      actions.push_back(cancelButton);
    }
    CustomAlertDialog::Fields f;
    f.content = content;
    f.actions = std::move(actions);
    f.onSubmit = [ok, saving] {
      if (!saving->value()) ok();
    };
    f.onCancel = cancel;
    return new CustomAlertDialog(std::move(f));
  });
  if (result.failed()) {
    ctx.log().print(result.errorText());
    co_return std::nullopt;
  }
  // Waits for the user's answer, in contrast to showAuditDialog, which ends once its dialog is
  // open.
  co_return co_await result;
}

}  // namespace

// The handle is a local whose address is passed on; that works because the other overload uses it
// only during the call.
bool allowAskForNoteAtEndOfConnection(const FFI* ffi, bool closing) {
  if (!ffi) return false;
  const SessionHandle handle = SessionHandle::of(*ffi);
  return allowAskForNoteAtEndOfConnection(&handle, closing);
}

bool allowAskForNoteAtEndOfConnection(const SessionHandle* session, bool closing) {
  if (!session || !session->dialogManager) return false;
  InstanceContext& ctx = session->dialogManager->context();
  // The option is tested first, so the core is not asked about the session when notes are turned
  // off.
  if (!ctx.options().mainGetLocalBoolOptionSync(kAllowAskForNote)) return false;
  auto& core = ctx.bind();
  const std::string server = core.sessionGetAuditServerSync(session->sessionId, "conn");
  const std::string guid = core.sessionGetAuditGuid(session->sessionId);
  const std::string lastNote = core.sessionGetLastAuditNote(session->sessionId);
  // A note is asked for only if there is an audit server and a record id to attach it to, and no
  // note has been written yet. A session whose last note is "done" is therefore not asked again.
  if (server.empty() || guid.empty() || !lastNote.empty()) return false;
  if (closing) return core.willSessionCloseCloseSession(session->sessionId);
  return true;
}

// A plain function rather than a coroutine: `ffi` is read during the call itself and the returned
// task holds no reference to it.
QCoro::Task<bool> showConnEndAuditDialogCloseCanceled(FFI& ffi, std::optional<QString> type,
                                                      std::optional<QString> title, std::optional<QString> text) {
  // Read before the first wait: the FFI may close while the dialog is up.
  return showConnEndAuditDialogCloseCanceled(SessionHandle::of(ffi), std::move(type), std::move(title),
                                             std::move(text));
}

QCoro::Task<bool> showConnEndAuditDialogCloseCanceled(SessionHandle session, std::optional<QString> type,
                                                      std::optional<QString> title, std::optional<QString> text) {
  QCoro::Task<std::optional<bool>> shown =
      showConnEndAuditDialog(std::move(session), std::move(type), std::move(title), std::move(text));
  const std::optional<bool> answer = co_await std::move(shown);
  // A dialog that could not be shown counts as "not cancelled", so a failure here does not keep
  // the connection open.
  co_return answer.value_or(false);
}

// Returns true only when the user chose to stay. An unknown tab, a tab without a session or an
// error in the dialog is logged and gives false, so the tab can still be closed.
QCoro::Task<bool> desktopTryShowTabAuditDialogCloseCancelled(InstanceContext& ctx, QString tabKey,
                                                              DesktopTabController& tabs) {
  try {
    FFI* found = nullptr;
    bool tabFound = false;
    for (const TabInfo& tab : tabs.value().tabs) {
      if (tab.key != tabKey) continue;
      tabFound = true;
      // Pages that are not a SessionPage leave `found` null. `tabFound` is tracked apart from it
      // so that the log can tell a missing tab from one without a session.
      if (auto* page = dynamic_cast<SessionPage*>(tab.page.data())) found = page->sessionFfi();
      break;
    }
    if (!tabFound) throw std::runtime_error("no tab " + tabKey.toStdString());
    if (!found) throw std::runtime_error("the tab " + tabKey.toStdString() + " holds no session");
    QCoro::Task<bool> shown = showConnEndAuditDialogCloseCanceled(*found);
    const bool stays = co_await std::move(shown);
    co_return stays;
  } catch (const std::exception& e) {
    ctx.log().print(std::string("Failed to show audit dialog: ") + e.what());
  }
  co_return false;
}

// Opens with the last note filled in and passes the edited text to the session through the core,
// not through updateAuditNoteByGuid. The coroutine does not wait for the user.
QCoro::Task<> showAuditDialog(FFI& ffi) {
  const SessionHandle session = SessionHandle::of(ffi);
  if (!session.dialogManager) co_return;
  OverlayDialogManager& m = *session.dialogManager;
  InstanceContext& ctx = m.context();
  const QString last = QString::fromStdString(ctx.bind().sessionGetLastAuditNote(session.sessionId));
  std::weak_ptr<bool> alive = m.aliveToken();
  auto r = m.show<bool>([&](DialogRebuild, DialogClose<bool> close, QWidget*) -> QWidget* {
    auto cancel = [alive, close] {
      if (!alive.expired()) close(std::nullopt);
    };
    NoteTextField* note = buildNoteTextField(last, cancel);
    note->setFixedSize(250, 120);
    QPointer<NoteTextField> guard(note);
    InstanceContext* c = &ctx;
    const QUuid id = session.sessionId;
    auto ok = [c, alive, close, guard, id] {
      if (alive.expired()) return;
      const QString text = guard ? guard->toPlainText() : QString();
      // The send is not awaited, so the dialog closes at once. An emptied field is sent as well,
      // as an empty note.
      detachAwait(c->bind().sessionSendNote(id, text.toStdString()), &c->log(), "session_send_note");
      close(std::nullopt);
    };
    QLabel* title = dialogTitle(ctx, "Note");
    CustomAlertDialog::Fields f;
    f.title = title;
    f.content = note;
    f.actions = {dialogButton(ctx, "Cancel", cancel, {.isOutline = true}), dialogButton(ctx, "OK", ok)};
    f.onSubmit = ok;
    f.onCancel = cancel;
    return new CustomAlertDialog(std::move(f));
  });
  if (r.failed()) ctx.log().print(r.errorText());
}

NoteTextField::NoteTextField(std::function<void()> escape, QWidget* parent)
    : QPlainTextEdit(parent), escape_(std::move(escape)) {
  setObjectName("NoteField");
  // Tab moves on to the buttons instead of typing a tab character.
  setTabChangesFocus(true);
  // Room for five lines plus frame and margin. The two dialogs here then set a fixed height of
  // 120, which replaces this minimum.
  setMinimumHeight(fontMetrics().lineSpacing() * 5 + 2 * frameWidth() + 8);
  connect(this, &QPlainTextEdit::textChanged, this, [this] {
    const QString t = toPlainText();
    if (t.size() <= kAuditNoteMaxLength) return;
    // Without the blocker, setPlainText would emit textChanged and enter this handler again. The
    // cut leaves the caret at the end, even after an edit in the middle.
    QSignalBlocker block(this);
    setPlainText(t.left(kAuditNoteMaxLength));
    moveCursor(QTextCursor::End);
  });
}

void NoteTextField::showEvent(QShowEvent* e) {
  QPlainTextEdit::showEvent(e);
  // Installed after the dialog frame's own filter, so it sees the keys first.
  if (!filtering_) {
    qApp->installEventFilter(this);
    filtering_ = true;
    // Deferred to the event loop, so the focus is set after the showing now in progress has
    // finished.
    QTimer::singleShot(0, this, [this] { setFocus(Qt::OtherFocusReason); });
  }
}

// As an application filter it sees the events of every widget, so it first narrows them to key
// events aimed at this field or its viewport. Returning true consumes the event; false lets it
// travel on.
bool NoteTextField::eventFilter(QObject* watched, QEvent* e) {
  if (e->type() != QEvent::KeyPress && e->type() != QEvent::KeyRelease) return false;
  if (watched != this && watched != viewport()) return false;
  auto* k = static_cast<QKeyEvent*>(e);
  const bool down = e->type() == QEvent::KeyPress;
  switch (k->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter: {
      // The release is consumed along with the press, so neither half of an Enter stroke gets
      // through to the dialog.
      if (!down) return true;
      // The break goes before the selection, which stays as it is.
      QTextCursor c = textCursor();
      const int at = c.anchor();
      // A separate cursor is used because inserting through one that has a selection would replace
      // the selected text. With "bc" selected from left to right in "abcd", the anchor is 1, the
      // text becomes "a", a line break and "bcd", and the caret lands at 2.
      QTextCursor insert(document());
      insert.setPosition(at);
      insert.insertText("\n");
      QTextCursor after(document());
      after.setPosition(at + 1);
      setTextCursor(after);
      return true;
    }
    case Qt::Key_Escape:
      if (down && escape_) {
        // Called through a copy: the callback may close the dialog and destroy this field together
        // with escape_, and a function object must not be destroyed while it runs. No member is
        // used afterwards.
        auto fn = escape_;
        fn();
      }
      return true;
    default:
      return false;
  }
}

// The text is cut to the limit beforehand, so the field's own length check has nothing to do. The
// field has no parent yet; the caller's layout or dialog takes it over.
NoteTextField* buildNoteTextField(const QString& initial, std::function<void()> escape) {
  auto* field = new NoteTextField(std::move(escape));
  field->setPlaceholderText(QStringLiteral("input note here"));
  field->setPlainText(initial.left(kAuditNoteMaxLength));
  return field;
}

// Logs failures instead of reporting them, so a caller cannot tell from the task whether the note
// was saved. The strings are taken by value to survive the waits, but `ctx` is a reference and has
// to outlive the request, which may continue after the dialog has closed.
QCoro::Task<> updateAuditNoteByGuid(InstanceContext& ctx, QString guid, QString note) {
  ctx.log().print(("Updating audit note for GUID: " + guid + ", note: " + note).toStdString());
  try {
    auto apiCall = ctx.bind().mainGetApiServer();
    const std::string api = co_await std::move(apiCall);
    if (api.empty()) {
      ctx.log().print("API server is empty, cannot update audit note");
      co_return;
    }
    http::HttpHeaders headers = http::getHttpHeaders(ctx.bind());
    headers.insert("Content-Type", "application/json");
    const nlohmann::ordered_json record = {{"guid", guid.toStdString()}, {"note", note.toStdString()}};
    // An indent of -1 gives compact JSON. By default dump() throws on invalid UTF-8; `replace`
    // writes the replacement character instead, so a broken character does not cost the whole
    // note.
    const QString body =
        QString::fromStdString(record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    const QUrl url(QString::fromStdString(api) + "/api/audit");
    QCoro::Task<http::HttpResponse> request = http::put(httpEnv(ctx), url, headers, body);
    const http::HttpResponse response = co_await std::move(request);
    // Only 200 counts as success; a 204, for example, would be logged as a failure.
    if (response.statusCode == 200)
      ctx.log().print(("Successfully updated audit note for GUID: " + guid).toStdString());
    else
      ctx.log().print("Failed to update audit note. Status: " + std::to_string(response.statusCode) +
                      ", Body: " + response.body.toStdString());
  } catch (const Cancelled&) {
    // Cancellation is passed on to the awaiting coroutine instead of being logged as a request
    // error; this clause has to stay ahead of the general one.
    throw;
  } catch (const std::exception& e) {
    ctx.log().print(std::string("Error updating audit note: ") + e.what());
  }
}

}  // namespace korvane
