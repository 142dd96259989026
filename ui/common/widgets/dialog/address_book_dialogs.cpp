/*
 * Builds the dialogs that edit tags, names, notes and shared passwords, add peers to a book or
 * confirm a removal. Each dialog comes from a callback given to the dialog manager; the callback
 * makes a content widget, wires submit and cancel, and passes them through frame() into a
 * CustomAlertDialog. Dialogs with a progress bar keep their state in a DialogState owned by the
 * content, and a change to it is shown by calling rebuild(). Once a dialog is up, work that must
 * be awaited runs in a spawned coroutine, which carries copies of what it needs and checks the
 * manager's alive token before it closes the dialog.
 */
#include "common/widgets/dialog/address_book_dialogs.hpp"

#include <QComboBox>
#include <QCompleter>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QVBoxLayout>

#include <memory>

#include "common/debug_log.hpp"
#include "common/tasks.hpp"
#include "common/widgets/address_book.hpp"
#include "common/widgets/dialog/dialog_fields.hpp"
#include "common/widgets/dialog/settings_dialog_parts.hpp"
#include "main/account_state.hpp"
#include "main/dialogs/dialog_manager.hpp"
#include "main/dialogs/icons.hpp"
#include "main/dialogs/msgbox.hpp"
#include "main/dialogs/toast.hpp"
#include "main/instance_context.hpp"
#include "main/translate.hpp"
#include "main/view_binding.hpp"

namespace korvane {

namespace {

// Glyphs of the icon font used only here.
constexpr char16_t kGlyphEdit = 0xE3C9;
constexpr char16_t kGlyphDelete = 0xE872;
constexpr char16_t kGlyphKey = 0xE73C;
constexpr char16_t kGlyphContacts = 0xE0BA;

const QColor kRed(0xFF, 0x00, 0x00);
const QColor kAmber(0xFF, 0xC1, 0x07);

QString tr(InstanceContext& ctx, const QString& text) { return ctx.translator().translate(text); }

// The state a dialog keeps while it is open; it goes with the dialog's content.
struct DialogState : QObject {
  // A plain bool, so setting it notifies nobody; each change is followed by rebuild() to let the
  // progress bar catch up.
  bool inProgress = false;
  // The tags picked in the tag dialog. Their order matters, since the list is handed on as it
  // stands.
  RxList<QString> selection;
  // Whether the password field is empty. It starts true because that field opens blank, even for a
  // peer that already has a password.
  bool empty = true;
  // The validator's message for the last name submitted; no value once a name has passed.
  std::optional<QString> error;
  // The raw name of the chosen book, not the translated label the user sees.
  QString choice;
};


QIcon glyphIcon(char16_t glyph) { return materialIcon(glyph, 16, QColor(Qt::white)); }

// onSubmit is passed separately from the buttons, so disabling the OK button does not by itself
// block it. A handler that must not run twice, or must not run on empty input, has to check that
// itself.
CustomAlertDialog* frame(QWidget* title, QWidget* content, std::vector<QWidget*> actions,
                         std::function<void()> onSubmit, std::function<void()> onCancel) {
  CustomAlertDialog::Fields f;
  f.title = title;
  f.content = content;
  f.maxContentWidth = kAbDialogMaxWidth;
  f.actions = std::move(actions);
  f.onSubmit = std::move(onSubmit);
  f.onCancel = std::move(onCancel);
  return new CustomAlertDialog(std::move(f));
}

// The binding keeps a bare pointer to the state. That holds because the bar and the state both
// belong to the content and go with it.
QProgressBar* boundProgress(QWidget* content, DialogState* state) {
  QProgressBar* bar = linearProgress(content);
  bar->setObjectName("DialogProgress");
  bindView(bar, [bar, state] { bar->setVisible(state->inProgress); });
  return bar;
}

// Returns the content widget and sets `state` to a fresh DialogState parented to it, so a QPointer
// on the content also tells whether the state still exists. The widget has no parent until the
// dialog takes it.
QWidget* newContent(const char* name, DialogState*& state) {
  auto* content = new QWidget;
  content->setObjectName(name);
  state = new DialogState;
  state->setParent(content);
  return content;
}

void showSuccess(InstanceContext& ctx) { showToast(ctx, tr(ctx, "Successful")); }

// Adds the peers to the book; true on success. Peers go without their password and hash.
QCoro::Task<bool> addTo(InstanceContext& ctx, std::vector<PeerPtr> peers, QString name) {
  std::vector<AbJson> maps;
  for (auto& p : peers) {
    // The keys are erased from this JSON object only; the peer itself keeps its password and hash.
    AbJson m = p->toJson();
    m.erase("password");
    m.erase("hash");
    maps.push_back(std::move(m));
  }
  auto add = abModelOf(ctx).addPeersTo(std::move(maps), name);
  // No value means success, otherwise it is the text to show. By the time a caller gets false the
  // user has already been told why.
  std::optional<QString> error = co_await std::move(add);
  if (!error) {
    showSuccess(ctx);
    co_return true;
  }
  showAbToast(ctx, *error, AbToastKind::red);
  co_return false;
}

}  // namespace

// ---- the dialogs --------------------------------------------------------------------------

void editAbTagDialog(InstanceContext& ctx, std::vector<QString> selectedTags,
                     std::function<QCoro::Task<>(std::vector<QString>)> onSubmit) {
  AbModel& ab = abModelOf(ctx);
  // A copy made on opening: tags added to the book while the dialog is up get no chip.
  const std::vector<QString> tags = ab.current().tags.items();
  OverlayDialogManager& m = dialogManagerOf(ctx);
  // Tested after each wait in the coroutine below, because `close` may only be used while the
  // manager still holds the token.
  std::weak_ptr<bool> alive = m.aliveToken();
  // The builder reads this function's locals by reference, so the handlers it creates, which
  // outlive the function, copy what they use.
  auto result = m.show<bool>([&, selectedTags](DialogRebuild rebuild, DialogClose<bool> close, QWidget*) -> QWidget* {
    DialogState* state = nullptr;
    QWidget* content = newContent("EditAbTagDialog", state);
    state->selection.assign(selectedTags);
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(0, 0, 0, 0);
    auto* row = new FlowRow(0, 0, content);
    row->setObjectName("AbTags");
    for (const QString& tag : tags) {
      row->addItem(new AddressBookTag(ctx, tag, state->selection, [state, tag] {
        // A tap toggles: when there was nothing to remove, the tag is appended. From [a, b],
        // tapping a gives [b], and tapping it again gives [b, a].
        if (!state->selection.remove(tag)) state->selection.add(tag);
      }, false, row));
    }
    col->addWidget(row);
    col->addWidget(boundProgress(content, state));
    QPointer<QWidget> guard(content);
    InstanceContext* c = &ctx;
    auto submit = [c, state, guard, rebuild, close, onSubmit, alive] {
      if (!guard) return;
      state->inProgress = true;
      rebuild();
      // Copied before the coroutine starts, since the state goes with the content if the dialog is
      // closed during the wait.
      std::vector<QString> selection = state->selection.items();
      // The lambda itself is passed, not its task: the captures of a coroutine lambda live in the
      // closure object, which has to outlast the coroutine.
      spawn([onSubmit, selection, close, alive]() -> QCoro::Task<> {
        if (onSubmit) {
          auto task = onSubmit(selection);
          co_await std::move(task);
        }
        if (!alive.expired()) close(true);
      }, &c->log(), "editAbTagDialog");
    };
    // No value stands for a cancelled dialog, true for a completed one.
    auto cancel = [close] { close(std::nullopt); };
    return frame(dialogTitleRow(ctx, "Edit Tag"), content,
                 {dialogButton(ctx, "Cancel", cancel, {.isOutline = true}), dialogButton(ctx, "OK", submit)}, submit,
                 cancel);
  });
  if (result.failed()) ctx.log().print(result.errorText());
}

// With a single personal book the peers are added and awaited here. Otherwise the coroutine ends
// as soon as the dialog has been opened, so its end does not mean that the peers were added.
QCoro::Task<> addPeersToAbDialog(InstanceContext& ctx, std::vector<PeerPtr> peers, bool addressBookTabShown) {
  AbModel& ab = abModelOf(ctx);
  const QString currentName = ab.current().name();
  if (ab.books.size() == 1 && ab.current().isPersonal()) {
    auto add = addTo(ctx, peers, currentName);
    co_await std::move(add);
    co_return;
  }
  std::vector<QString> names;
  // The current book is left out only when its tab is showing. With writable books A and B and B
  // current, the tab leaves [A] and any other list gives [A, B].
  for (auto& n : ab.addressBooksCanWrite())
    if (!(addressBookTabShown && n == currentName)) names.push_back(n);
  if (names.empty()) {
    ctx.log().print("no address book to add peers to, should not happen");
    co_return;
  }
  // Prefers the current book and falls back to the first one; front() is valid because an empty
  // list has returned above.
  QString initial = std::find(names.begin(), names.end(), currentName) != names.end() ? currentName : names.front();
  OverlayDialogManager& m = dialogManagerOf(ctx);
  std::weak_ptr<bool> alive = m.aliveToken();
  auto result = m.show<bool>([&](DialogRebuild rebuild, DialogClose<bool> close, QWidget*) -> QWidget* {
    DialogState* state = nullptr;
    QWidget* content = newContent("AddPeersToAbDialog", state);
    state->choice = initial;
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(0, 0, 0, 0);
    QPointer<QComboBox> books = new QComboBox(content);
    books->setObjectName("AbChoice");
    // Has to come before completer() is used below: a combo box that is not editable has no line
    // edit and hence no completer.
    books->setEditable(true);
    // Keeps typed text from becoming an entry of its own, which would carry no book name as its
    // data.
    books->setInsertPolicy(QComboBox::NoInsert);
    // The label is translated while the raw name travels as item data; findData and the choice
    // below work with the raw name.
    for (const QString& n : names) books->addItem(ab.translatedName(n), n);
    // Typing filters the entries.
    books->completer()->setFilterMode(Qt::MatchContains);
    books->completer()->setCompletionMode(QCompleter::PopupCompletion);
    books->setCurrentIndex(books->findData(initial));
    // `activated` fires on the user's picks, not on setCurrentIndex, which is why the choice was
    // set to `initial` by hand above.
    QObject::connect(books, qOverload<int>(&QComboBox::activated), content, [books, state](int i) {
      if (books && i >= 0) state->choice = books->itemData(i).toString();
    });
    col->addWidget(books);
    col->addWidget(boundProgress(content, state));
    QPointer<QWidget> guard(content);
    InstanceContext* c = &ctx;
    auto submit = [c, state, guard, books, rebuild, close, alive, peers] {
      // `guard` comes first: the state is a child of the content, so it may be read only while the
      // content exists.
      if (!guard || !books || state->inProgress) return;
      const QString typed = books->currentText();
      // The box is editable, so its text can differ from the last pick. If B was picked and the
      // user then types "xyz", the choice is still B; the mismatch is reported and nothing is
      // added.
      if (typed != abModelOf(*c).translatedName(state->choice)) {
        showAbToast(*c, "illegal address book name: " + typed, AbToastKind::red);
        return;
      }
      state->inProgress = true;
      rebuild();
      QString name = state->choice;
      spawn([c, peers, name, close, alive, guard, state, rebuild]() -> QCoro::Task<> {
        auto add = addTo(*c, peers, name);
        bool added = co_await std::move(add);
        // Both checks come before `state`, `rebuild` and `close` are touched, as the dialog may
        // have gone during the wait.
        if (alive.expired() || !guard) co_return;
        if (added) {
          close(true);
          co_return;
        }
        // After a failure the dialog stays open and accepts OK again, so the user can pick another
        // book.
        state->inProgress = false;
        rebuild();
      }, &c->log(), "addPeersToAbDialog");
    };
    auto cancel = [close] { close(std::nullopt); };
    return frame(dialogTitleRow(ctx, "Add to address book", DialogTitleIcon{kGlyphContacts}), content,
                 {dialogButton(ctx, "Cancel", cancel, {.icon = glyphIcon(MaterialIcon::close), .isOutline = true}),
                  dialogButton(ctx, "OK", submit, {.icon = glyphIcon(MaterialIcon::done)})},
                 submit, cancel);
  });
  if (result.failed()) ctx.log().print(result.errorText());
}

// Has no DialogState, as there is neither a progress bar nor input; the content is an empty widget
// of zero height that carries only the object name.
void deleteConfirmDialog(InstanceContext& ctx, std::function<QCoro::Task<>()> onSubmit, QString title) {
  OverlayDialogManager& m = dialogManagerOf(ctx);
  std::weak_ptr<bool> alive = m.aliveToken();
  auto result = m.show<bool>([&](DialogRebuild, DialogClose<bool> close, QWidget*) -> QWidget* {
    InstanceContext* c = &ctx;
    // Shared because `submit` is copied into both the OK button and the dialog's own submit
    // handler; a flag held by value would be separate in each copy. It is not reset, so onSubmit
    // is started at most once per dialog.
    auto busy = std::make_shared<bool>(false);
    auto submit = [c, onSubmit, close, alive, busy] {
      if (*busy) return;
      *busy = true;
      spawn([onSubmit, close, alive]() -> QCoro::Task<> {
        if (onSubmit) {
          auto task = onSubmit();
          co_await std::move(task);
        }
        // Reached only when onSubmit has finished without throwing.
        if (!alive.expired()) close(true);
      }, &c->log(), "deleteConfirmDialog");
    };
    auto cancel = [close] { close(std::nullopt); };
    auto* content = new QWidget;
    content->setObjectName("DeleteConfirmDialog");
    content->setFixedHeight(0);
    return frame(dialogTitleRow(ctx, title, DialogTitleIcon{kGlyphDelete, kRed}, true), content,
                 {dialogButton(ctx, "Cancel", cancel, {.icon = glyphIcon(MaterialIcon::close), .isOutline = true}),
                  dialogButton(ctx, "OK", submit, {.icon = glyphIcon(MaterialIcon::done)})},
                 submit, cancel);
  });
  if (result.failed()) ctx.log().print(result.errorText());
}

// Unlike the other dialogs it starts no coroutine: onSubmit is called directly and the dialog
// closes in the same step, so no alive token is needed.
void renameDialog(InstanceContext& ctx, QString oldName, std::function<void(QString)> onSubmit,
                  RenameDialogOptions options) {
  OverlayDialogManager& m = dialogManagerOf(ctx);
  auto result = m.show<bool>([&](DialogRebuild rebuild, DialogClose<bool> close, QWidget*) -> QWidget* {
    DialogState* state = nullptr;
    QWidget* content = newContent("RenameDialog", state);
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(0, 0, 0, 0);
    QPointer<QLineEdit> name = new QLineEdit;
    name->setObjectName("Name");
    name->setText(oldName);
    auto* field = new DialogTextField(name, std::nullopt, QString(), {}, content);
    // Runs again on rebuild(), which is how an error set by `submit` gets under the field and how
    // a cleared one disappears.
    bindView(field, [field, state, &ctx] {
      field->setTitle(tr(ctx, "Name"));
      field->setErrorText(state->error);
    });
    col->addWidget(field);
    col->addWidget(boundProgress(content, state));
    name->setFocus();
    auto validator = options.validator;
    auto submit = [state, name, rebuild, close, onSubmit, validator] {
      if (!name) return;
      // The validator and onSubmit both get the trimmed text: "  Home " arrives as "Home". Without
      // a validator an empty name is handed on too, so a caller that needs a non-empty one has to
      // pass a validator.
      const QString text = name->text().trimmed();
      if (validator) {
        // Assigned on every attempt, so a name that passes also clears the message of the previous
        // try.
        state->error = validator(text);
        if (state->error) {
          rebuild();
          return;
        }
      }
      state->inProgress = true;
      rebuild();
      if (onSubmit) onSubmit(text);
      close(true);
    };
    auto onCancel = options.onCancel;
    auto cancel = [close, onCancel] {
      // The caller's callback runs before the dialog closes. It is optional, hence the test.
      if (onCancel) onCancel();
      close(std::nullopt);
    };
    return frame(dialogTitleRow(ctx, "Rename", DialogTitleIcon{kGlyphEdit}), content,
                 {dialogButton(ctx, "Cancel", cancel, {.icon = glyphIcon(MaterialIcon::close), .isOutline = true}),
                  dialogButton(ctx, "OK", submit, {.icon = glyphIcon(MaterialIcon::done)})},
                 submit, cancel);
  });
  if (result.failed()) ctx.log().print(result.errorText());
}

void editAbPeerNoteDialog(InstanceContext& ctx, QString id) {
  const QString initial = abModelOf(ctx).getPeerNote(id);
  OverlayDialogManager& m = dialogManagerOf(ctx);
  std::weak_ptr<bool> alive = m.aliveToken();
  auto result = m.show<bool>([&](DialogRebuild rebuild, DialogClose<bool> close, QWidget*) -> QWidget* {
    DialogState* state = nullptr;
    QWidget* content = newContent("EditAbPeerNoteDialog", state);
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(0, 0, 0, 0);
    auto* label = new QLabel(content);
    label->setObjectName("NoteLabel");
    bindText(label, translated(ctx, "Note"));
    col->addWidget(label);
    QPointer<QPlainTextEdit> note = new QPlainTextEdit(content);
    note->setObjectName("Note");
    // Cut before the handler below is connected, so a longer stored note opens with its first
    // kAbNoteMaxLength characters.
    note->setPlainText(initial.left(kAbNoteMaxLength));
    // One to three lines.
    QFontMetrics fm(note->font());
    note->setMinimumHeight(fm.lineSpacing() + 12);
    note->setMaximumHeight(fm.lineSpacing() * 3 + 12);
    QObject::connect(note, &QPlainTextEdit::textChanged, note, [note] {
      const QString t = note->toPlainText();
      if (t.size() <= kAbNoteMaxLength) return;
      QTextCursor cursor = note->textCursor();
      // setPlainText emits textChanged again, so this handler is entered a second time; it then
      // finds exactly 300 characters and returns. Pasting up to 305 characters therefore costs one
      // nested call and drops the last 5.
      note->setPlainText(t.left(kAbNoteMaxLength));
      // Replacing the text resets the caret, so it is put at the end, wherever the edit took
      // place.
      cursor.movePosition(QTextCursor::End);
      note->setTextCursor(cursor);
    });
    col->addWidget(note);
    col->addWidget(boundProgress(content, state));
    note->setFocus();
    QPointer<QWidget> guard(content);
    InstanceContext* c = &ctx;
    auto submit = [c, id, state, note, guard, rebuild, close, alive] {
      if (!guard || !note || state->inProgress) return;
      state->inProgress = true;
      rebuild();
      // Read before the coroutine starts, because the editor may be gone by the time changeNote
      // finishes.
      QString text = note->toPlainText();
      spawn([c, id, text, close, alive]() -> QCoro::Task<> {
        auto change = abModelOf(*c).changeNote(id, text);
        co_await std::move(change);
        if (!alive.expired()) close(true);
      }, &c->log(), "editAbPeerNoteDialog");
    };
    auto cancel = [close] { close(std::nullopt); };
    return frame(dialogTitleRow(ctx, "Edit note"), content,
                 {dialogButton(ctx, "Cancel", cancel, {.isOutline = true}), dialogButton(ctx, "OK", submit)}, submit,
                 cancel);
  });
  if (result.failed()) ctx.log().print(result.errorText());
}

void setSharedAbPasswordDialog(InstanceContext& ctx, QString abName, PeerPtr peer) {
  // Everything below reads the peer, so a null one opens no dialog.
  if (!peer) return;
  const bool hasPassword = !peer->password.isEmpty();
  const bool personal = abModelOf(ctx).current().isPersonal();
  OverlayDialogManager& m = dialogManagerOf(ctx);
  std::weak_ptr<bool> alive = m.aliveToken();
  auto result = m.show<bool>([&](DialogRebuild rebuild, DialogClose<bool> close, QWidget*) -> QWidget* {
    DialogState* state = nullptr;
    QWidget* content = newContent("SetSharedAbPasswordDialog", state);
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(0, 0, 0, 0);
    QPointer<QLineEdit> input = new QLineEdit;
    input->setObjectName("Password");
    auto* field = new PasswordWidget(ctx, input, true, std::nullopt, std::nullopt, std::nullopt, content);
    col->addWidget(field);
    // The notice about sharing is shown only for a book other than the personal one. `personal` is
    // read once on opening and does not follow a later change of book.
    if (!personal) {
      auto* warning = new QWidget(content);
      warning->setObjectName("ShareWarning");
      auto* h = new QHBoxLayout(warning);
      h->setContentsMargins(0, 4, 0, 0);
      auto* icon = new QLabel(warning);
      icon->setPixmap(materialPixmap(MaterialIcon::info, 16, kAmber));
      h->addWidget(icon, 0, Qt::AlignTop);
      auto* text = new QLabel(warning);
      text->setObjectName("ShareWarningText");
      text->setWordWrap(true);
      QFont f = text->font();
      f.setPixelSize(12);
      text->setFont(f);
      QPalette p = text->palette();
      p.setColor(QPalette::WindowText, kAmber);
      text->setPalette(p);
      bindText(text, translated(ctx, "share_warning_tip"));
      h->addWidget(text, 1);
      col->addWidget(warning);
    }
    col->addWidget(boundProgress(content, state));
    QPointer<QWidget> guard(content);
    InstanceContext* c = &ctx;
    // The common path of OK and Remove. An empty password means removal, and only `remove` sends
    // one, since `ok` refuses an empty field.
    auto change = [c, abName, peer, state, guard, rebuild, close, alive](QString password) {
      if (!guard || state->inProgress) return;
      state->inProgress = true;
      rebuild();
      spawn([c, abName, peer, password, state, guard, rebuild, close, alive]() -> QCoro::Task<> {
        auto task = abModelOf(*c).changeSharedPassword(abName, peer->id, password);
        bool changed = co_await std::move(task);
        if (alive.expired() || !guard) co_return;
        state->inProgress = false;
        rebuild();
        // The result decides only whether the success toast appears; the dialog closes either way.
        if (changed) showSuccess(*c);
        close(true);
      }, &c->log(), "setSharedAbPasswordDialog");
    };
    auto ok = [change, input, state] {
      // Repeats the check behind the button's enabled state, because the dialog can call `ok` as
      // its submit handler without going through the button.
      if (input && !state->empty) change(input->text());
    };
    auto remove = [change] { change(QString()); };
    auto cancel = [close] { close(std::nullopt); };
    std::vector<QWidget*> actions;
    actions.push_back(dialogButton(ctx, "Cancel", cancel, {.isOutline = true}));
    // Remove is offered only when there was a password on opening; the same flag picks the title.
    if (hasPassword) {
      QPushButton* r = dialogButton(ctx, "Remove", remove, {.icon = glyphIcon(kGlyphDelete)});
      r->setStyleSheet("QPushButton { background-color: #ffff0000; color: #ffffffff; }");
      actions.push_back(r);
    }
    QPushButton* okButton = dialogButton(ctx, "OK", ok, {.icon = glyphIcon(MaterialIcon::done)});
    // Matches the initial `empty`: textChanged does not fire for a field that opens blank, so the
    // button has to be disabled by hand.
    okButton->setEnabled(false);
    QPointer<QPushButton> okGuard(okButton);
    QObject::connect(input, &QLineEdit::textChanged, content, [state, okGuard](const QString& t) {
      state->empty = t.isEmpty();
      if (okGuard) okGuard->setEnabled(!state->empty);
    });
    actions.push_back(okButton);
    return frame(dialogTitleRow(ctx, hasPassword ? "Change Password" : "Set shared password", DialogTitleIcon{kGlyphKey}), content,
                 std::move(actions), ok, cancel);
  });
  if (result.failed()) ctx.log().print(result.errorText());
}

}  // namespace korvane
