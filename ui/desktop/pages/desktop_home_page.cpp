/*
 * Lays out the home page: a left column with the account link, own ID, password and help cards,
 * and, for a signed-in user outside an incoming-only build, the connection page beside it. A
 * change of user tears the content down and builds it anew, while tick() asks once a second for
 * the ID, the error, the stop flag and awaited permissions and renews just the help cards. In
 * compact mode the window's size follows the left column: layout requests queue updateWindowSize
 * through later(), which drops its work once the page is gone.
 */
#include "desktop/pages/desktop_home_page.hpp"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QUrl>
#include <QResizeEvent>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QVBoxLayout>

#include <algorithm>

#include "common/helpers.hpp"
#include "common/tasks.hpp"
#include "common/widgets/id_autocomplete.hpp"
#include "desktop/pages/desktop_setting_page.hpp"
#include "desktop/pages/desktop_tab_page.hpp"
#include "desktop/widgets/password_board.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/account_state.hpp"
#include "main/app_shell.hpp"
#include "main/dialogs/dialog_manager.hpp"
#include "main/dialogs/msgbox.hpp"
#include "main/dialogs/shared_views.hpp"
#include "main/dialogs/toast.hpp"
#include "main/http_env.hpp"
#include "main/instance_context.hpp"
#include "main/main.hpp"
#include "main/options.hpp"
#include "main/session_access.hpp"
#include "main/style.hpp"
#include "main/tab_controller.hpp"
#include "main/translate.hpp"
#include "main/view_binding.hpp"
#include "models/remote_config.hpp"
#include "models/session_model/session_ffi.hpp"
#include "models/state_model.hpp"

namespace korvane {

namespace {

// Compact is the width of the left pane when it stands alone, wide its width beside the connection
// page; isCompact() chooses between them.
constexpr int kCompactWidth = 280;
constexpr int kWideWidth = 200;

// A read-only ID field that copies what it shows on a double click.
class IdField : public QLineEdit {
 public:
  IdField(InstanceContext& ctx, QWidget* parent) : QLineEdit(parent), ctx_(ctx) {
    setReadOnly(true);
    setFrame(false);
    fit();
    // The font size depends on the text as well as on the width, so a new ID is fitted just as a
    // resize is.
    connect(this, &QLineEdit::textChanged, this, [this] { fit(); });
  }

 protected:
  void resizeEvent(QResizeEvent* e) override {
    QLineEdit::resizeEvent(e);
    fit();
  }
  // The whole ID shows: 22 pixels, smaller when the pane is too narrow for it (a long
  // host-name ID), never scrolled so that its first digits are hidden.
  void fit() {
    constexpr int kSize = 22;
    constexpr int kSmallest = 9;
    QFont f = font();
    f.setPixelSize(kSize);
    // The room the line edit leaves for text: its contents less the fixed side margins.
    QStyleOptionFrame opt;
    initStyleOption(&opt);
    const QRect contents = style()->subElementRect(QStyle::SE_LineEditContents, &opt, this);
    const int room = contents.width() - 2 * 2 - textMargins().left() - textMargins().right() - 2;
    // Measured at 22 pixels whatever the current font is, so the text can grow again when the pane
    // widens or the ID gets shorter. With room for 150 and a need of 200, the size becomes 22 *
    // 150 / 200 = 16, rounded down; it does not go below 9.
    const int need = QFontMetrics(f).horizontalAdvance(text());
    if (room > 0 && need > room) f.setPixelSize(std::max(kSmallest, kSize * room / need));
    // A font change can cause another layout pass and so another call of fit(). Setting it just on
    // a difference lets that chain end.
    if (f != font()) setFont(f);
    setCursorPosition(0);
  }
  void mouseDoubleClickEvent(QMouseEvent* e) override {
    // Copies the text as shown, with the grouping from formatID. The base class is not called, so
    // the double click does not select a word as well.
    QGuiApplication::clipboard()->setText(text());
    showToast(ctx_, ctx_.translator().translate("Copied"));
    e->accept();
  }

 private:
  InstanceContext& ctx_;
};

QLabel* label(const QString& text, QWidget* parent, const char* name = nullptr) {
  auto* l = new QLabel(text, parent);
  if (name) l->setObjectName(name);
  l->setWordWrap(true);
  return l;
}

// A label whose text follows the window's language.
QLabel* tlabel(InstanceContext& ctx, const QString& key, QWidget* parent, const char* name) {
  // Starts empty; bindText supplies the text and renews it when the language changes.
  auto* l = label(QString(), parent, name);
  bindText(l, translated(ctx, key));
  return l;
}

void setOpacity(QWidget* w, double opacity) {
  QPalette p = w->palette();
  QColor c = p.color(QPalette::WindowText);
  // Fades the text through the alpha of its palette colour and leaves the widget's background and
  // children as they are. The colour is taken once, at the time of the call.
  c.setAlphaF(opacity);
  p.setColor(QPalette::WindowText, c);
  w->setPalette(p);
}

// The instance's remote configuration; the chat message names the ID as the home page's
// ID field shows it.
class InstanceRemoteConfig {
 public:
  explicit InstanceRemoteConfig(InstanceContext& ctx)
      : config(RemoteConfigEnv{httpEnv(ctx), QString(), [this] { return idField ? idField->text() : QString(); },
                               [c = &ctx](const QUrl& link) { c->single<UrlLauncher>().open(link); },
                               [c = &ctx](const QString& text) { return c->translator().translate(text); }}) {}
  RemoteConfig config;
  // Read when the message is made, not when the configuration is built. buildIDBoard sets it again
  // on each rebuild; between a deletion and the next board it is null and the ID is given as empty
  // text.
  QPointer<QLineEdit> idField;
};

// The ID autocomplete's loader as the page's suggestion source: the page reads plain
// records, which follow the loader's after every change it reports.
class LoaderSuggestions : public IdSuggestionSource {
 public:
  LoaderSuggestions(std::shared_ptr<FFI> ffi, AllPeersSources sources)
      : ffi_(std::move(ffi)), loader_(std::move(sources)) {}
  void init(std::function<void()> refresh) override {
    loader_.init([this, refresh = std::move(refresh)](const std::function<void()>& change) {
      // The change must be applied before the copy, or peers_ would lag one step behind, and the
      // copy must be done before refresh, which makes the page read peers_.
      change();
      peers_.clear();
      for (const PeerPtr& p : loader_.peers()) peers_.push_back(Peer::copy(*p));
      if (refresh) refresh();
    });
  }
  bool isPeersLoading() const override { return loader_.isPeersLoading(); }
  bool isPeersLoaded() const override { return loader_.isPeersLoaded(); }
  const std::vector<Peer>& peers() const override { return peers_; }
  void getAllPeers() override { loader_.getAllPeers(); }
  void queryOnlines(const std::vector<Peer>& shown) override {
    // The loader's own records, so that its online answers reach them.
    QHash<QString, PeerPtr> byId;
    // If two records share an ID, the later one takes the place in the map. A shown peer that the
    // loader no longer has finds a null entry and is left out.
    for (const PeerPtr& p : loader_.peers()) byId.insert(p->id, p);
    std::vector<PeerPtr> options;
    for (const Peer& s : shown)
      if (PeerPtr p = byId.value(s.id)) options.push_back(std::move(p));
    loader_.queryOnlines(options);
  }
  void clear() override { loader_.clear(); }

 private:
  std::shared_ptr<FFI> ffi_;  // holds the recent and discovered lists
  // Declared after ffi_ and therefore destroyed before it, so the lists taken from the FFI still
  // exist while the loader goes down.
  AllPeersLoader loader_;
  std::vector<Peer> peers_;
};

}  // namespace

// One object per instance, created on first use, so a rebuilt page finds the configuration it had
// before.
RemoteConfig& remoteConfigOf(InstanceContext& ctx) { return ctx.single<InstanceRemoteConfig>().config; }

void installRemoteConfigUpdateCheck(InstanceContext& ctx) {
  InstanceContext* c = &ctx;
  // The hook keeps the context and not a page, so a check can be made with no home page open. Its
  // event goes to the same configuration that builds the default update notice.
  shellOf(ctx).checkUpdate = [c]() -> QCoro::Task<> {
    checkUpdate(*c, [c](const Json& event) { remoteConfigOf(*c).quillmarRegistrarEventoAtualizacao(event); });
    co_return;
  };
}

ConnectionPageParts withIdSuggestions(InstanceContext& ctx, ConnectionPageParts parts) {
  // A source given by the caller keeps the page's own rows.
  if (parts.suggestions) return parts;
  InstanceContext* c = &ctx;
  parts.suggestions = [c]() -> std::unique_ptr<IdSuggestionSource> {
    std::shared_ptr<FFI> ffi = c->globalFFI();
    // Without a global session there are no peer lists to read. The page takes the null as "no
    // suggestions".
    if (!ffi) return nullptr;
    GroupModel* groups = &groupModelOf(*c);
    AllPeersSources sources{c->platformFFI(),
                            c->timers(),
                            c->log(),
                            ffi->recentPeersModel(),
                            ffi->lanPeersModel(),
                            &abModelOf(*c),
                            [groups] { return groups->peers.items(); },
                            [groups](std::function<void()> fn) { groups->addPeerUpdateListener(std::move(fn)); },
                            [groups] { groups->removePeerUpdateListener(); }};
    // The model pointers in sources were taken from ffi above, so the shared pointer itself can
    // now be moved into the object that keeps them alive.
    return std::make_unique<LoaderSuggestions>(std::move(ffi), std::move(sources));
  };
  if (!parts.suggestionTile)
    parts.suggestionTile = [c](const Peer& peer, std::function<void()> onSelected) -> QWidget* {
      return new AutocompletePeerTile(
          std::make_shared<Peer>(Peer::copy(peer)), std::move(onSelected),
          [c](const QString& tag) { return abModelOf(*c).getCurrentAbTagColor(tag); },
          [c](const QString& text) { return c->translator().translate(text); });
    };
  return parts;
}

DesktopHomePage::DesktopHomePage(InstanceContext& ctx, DesktopHomePageParts parts, QWidget* parent)
    : QWidget(parent),
      ctx_(ctx),
      parts_(std::move(parts)),
      serviceStopped_(std::make_shared<Rx<bool>>(false)) {
  setObjectName("DesktopHomePage");
  setAutoFillBackground(true);
  // Fills in the defaults for suggestions and rows before the first rebuild(), which hands these
  // parts to each new ConnectionPage.
  parts_.connection = withIdSuggestions(ctx, std::move(parts_.connection));
  if (!parts_.updateNotice)
    parts_.updateNotice = [c = &ctx](const QString& url, std::function<void()> action) {
      return remoteConfigOf(*c).quillmarAvisoAtualizacao(url, std::move(action));
    };
  row_ = new QHBoxLayout(this);
  row_->setContentsMargins(0, 0, 0, 0);
  row_->setSpacing(0);

  homeTick_ = periodicImmediate(ctx.timers(), 1000, [this]() -> QCoro::Task<> { co_await tick(); });
  // Must come before rebuild(): the status line looks up "stop-service" in its constructor, and if
  // it found nothing it would treat the service as running for its whole life.
  ctx.registry().put<Rx<bool>>(serviceStopped_, "stop-service");
  remoteConfigOf(ctx).quillmarIniciarConfig();
  rebuild();
  // Runs on the next turn of the event loop. Until then the help cards stay hidden and layout
  // requests do not resize the window, because firstFrameDone_ is false.
  later(0, [this] {
    firstFrameDone_ = true;
    rebuildHelpCards();
    applyWindowMode();
  });
  ctx.stateGlobal().updateUrl.listen(this, [this] { rebuildHelpCards(); });
  serviceStopped_->listen(this, [this] { rebuildHelpCards(); });
  // Signing in or out changes the pane's width, the right pane and the account link together, so
  // the content is rebuilt as a whole. The window mode follows one turn later, when the new
  // widgets are in place.
  userModelOf(ctx).userName.listen(this, [this] {
    rebuild();
    later(0, [this] { applyWindowMode(); });
  });
  // The account entry names the display name, which can change without the user name.
  userModelOf(ctx).displayName.listen(this, [this] {
    // A guest's link shows the login text and no name, so there is nothing to renew.
    if (!isGuest()) rebuild();
  });
}

DesktopHomePage::~DesktopHomePage() {
  homeTick_.cancel();
  pending_.clear();
  // Removes the flag just when it is still this page's own object, so one put there by another
  // page survives.
  if (ctx_.registry().tryFind<Rx<bool>>("stop-service") == serviceStopped_) ctx_.registry().remove<Rx<bool>>("stop-service");
}

void DesktopHomePage::later(int64_t ms, std::function<void()> fn) {
  // Finished one-shots stay in the list as inactive timers; drop them on the way.
  std::erase_if(pending_, [](const Timer& t) { return !t.isActive(); });
  // The timer belongs to the instance's timer service, so the callback checks that the page still
  // exists. This lets callers capture a bare this in fn.
  QPointer<DesktopHomePage> self(this);
  pending_.push_back(singleShot(ctx_.timers(), ms, [self, fn = std::move(fn)] {
    if (self) fn();
  }));
}

bool DesktopHomePage::isGuest() const { return userModelOf(ctx_).userName().isEmpty(); }
// An incoming-only build stays compact even after a sign-in, as it has no right pane.
bool DesktopHomePage::isCompact() const { return ctx_.bind().isIncomingOnly() || isGuest(); }

bool DesktopHomePage::isInHomePage() const {
  auto controller = ctx_.registry().tryFind<DesktopTabController>();
  // Tab 0 is the home tab. Without a tab controller the page counts as being in front.
  return !controller || controller->value().selected == 0;
}

bool DesktopHomePage::event(QEvent* e) {
  // The size is taken 100 ms later, when the layout has settled. Several requests in a row may
  // queue several calls; those that find the size unchanged return early.
  if (e->type() == QEvent::LayoutRequest && isCompact() && isInHomePage() && firstFrameDone_)
    later(100, [this] { updateWindowSize(); });
  return QWidget::event(e);
}

// The left column sits in a scroll area, which keeps its layout changes (a card or the chat
// button shown) from reaching this page: the column reports them itself.
bool DesktopHomePage::eventFilter(QObject* watched, QEvent* e) {
  if (watched == leftColumn_ && e->type() == QEvent::LayoutRequest && isCompact() && isInHomePage() &&
      firstFrameDone_)
    later(100, [this] { updateWindowSize(); });
  return QWidget::eventFilter(watched, e);
}

void DesktopHomePage::rebuild() {
  // The old content goes before the new one is built, so that an old ConnectionPage has taken its
  // models out of the registry before its successor puts its own there.
  if (content_) delete content_;
  auto* inner = new QWidget;
  inner->setObjectName("HomeContent");
  auto* row = new QHBoxLayout(inner);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  row->addWidget(buildLeftPane());
  // The exact opposite of isCompact(): either the connection page stands on the right or the left
  // pane is alone.
  if (!isGuest() && !ctx_.bind().isIncomingOnly()) {
    auto* divider = new QFrame(inner);
    divider->setObjectName("HomeDivider");
    divider->setFixedWidth(1);
    divider->setFrameShape(QFrame::VLine);
    row->addWidget(divider);
    QWidget* right = parts_.rightPane ? parts_.rightPane() : new ConnectionPage(ctx_, parts_.connection);
    if (right->objectName().isEmpty()) right->setObjectName("ConnectionPage");
    right->setAutoFillBackground(true);
    row->addWidget(right, 1);
  } else {
    row->addStretch(0);
  }
  // Nothing on this side blocks the page; the remote-input block follows the shell's rule.
  content_ = buildRemoteBlock(ctx_, pageBlocked_, inner, true, []() -> QCoro::Task<bool> { co_return false; });
  row_->addWidget(content_);
}

QWidget* DesktopHomePage::buildLeftPane() {
  auto& core = ctx_.bind();
  const bool outgoingOnly = core.isOutgoingOnly();
  auto* pane = new QWidget;
  pane->setObjectName("LeftPane");
  // A fixed width keeps long texts from widening the pane; the labels wrap and the ID field
  // shrinks its font in place of that.
  pane->setFixedWidth(isCompact() ? kCompactWidth : kWideWidth);
  auto* paneLayout = new QVBoxLayout(pane);
  paneLayout->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(pane);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  paneLayout->addWidget(scroll);

  auto* column = new QWidget;
  column->setObjectName("LeftColumn");
  // updateWindowSize measures this column, and eventFilter compares against it, so it has to be
  // set before the filter is installed and anything is added.
  leftColumn_ = column;
  column->installEventFilter(this);
  auto* l = new QVBoxLayout(column);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(0);
  if (!outgoingOnly) l->addWidget(buildPresetPasswordWarning(ctx_));
  if (!core.isDisableAccount()) l->addWidget(buildAccountLink(), 0, Qt::AlignRight);
  l->addWidget(buildTip());
  if (!outgoingOnly) l->addWidget(buildIDBoard());
  if (!outgoingOnly) l->addWidget(new PasswordBoard(ctx_, oneTimePasswordRevealed_, column));
  auto* slot = new QWidget(column);
  slot->setObjectName("HelpCards");
  auto* slotLayout = new QVBoxLayout(slot);
  slotLayout->setContentsMargins(0, 0, 0, 0);
  // Must be set before rebuildHelpCards(), which fills this slot and returns at once without it.
  helpSlot_ = slot;
  l->addWidget(slot);
  rebuildHelpCards();
  if (isGuest()) {
    auto* chat = new QWidget(column);
    chat->setObjectName("SupportChat");
    auto* chatLayout = new QVBoxLayout(chat);
    chatLayout->setContentsMargins(16, 12, 16, 0);
    QWidget* button = remoteConfigOf(ctx_).quillmarBotaoWhatsapp(chat);
    chatLayout->addWidget(button);
    // Takes no space while the configuration offers no chat.
    chat->setVisible(!button->isHidden());
    // isHidden() tells whether the button was hidden itself. isVisible() would not do here: it is
    // false as long as the holder is hidden, so the holder could never come back.
    QPointer<QWidget> holder(chat);
    remoteConfigOf(ctx_).quillmarConfig.listen(chat, [holder, button] {
      if (holder) holder->setVisible(!button->isHidden());
    });
    l->addWidget(chat);
  }
  // In compact mode there is no ConnectionPage to carry the status line, so it goes at the end of
  // this column.
  if (isCompact()) {
    auto* divider = new QFrame(column);
    divider->setFrameShape(QFrame::HLine);
    l->addWidget(divider);
    // The callback already runs while the status widget is being constructed, hence the delayed
    // resize, and it is guarded because the widget hands it on to a queued step.
    QPointer<DesktopHomePage> self(this);
    l->addWidget(new OnlineStatusWidget(
        ctx_,
        [self] {
          if (self && self->isCompact() && self->isInHomePage()) self->later(300, [self] { self->updateWindowSize(); });
        },
        true, column));
  }
  l->addStretch(1);
  scroll->setWidget(column);

  // An outgoing-only build has no ID board and so no settings button there. The gear sits in the
  // pane's layout below the scroll area and does not scroll away.
  if (outgoingOnly) {
    auto* gear = new QPushButton(QString(QChar(0x2699)), pane);
    gear->setObjectName("SettingsButton");
    gear->setFlat(true);
    gear->setFixedSize(22, 22);
    InstanceContext* c = &ctx_;
    connect(gear, &QPushButton::clicked, this, [c] { DesktopTabPage::onAddSetting(*c); });
    paneLayout->addWidget(gear, 0, Qt::AlignLeft);
  }
  return pane;
}

QWidget* DesktopHomePage::buildAccountLink() {
  UserModel& user = userModelOf(ctx_);
  const bool guest = isGuest();
  auto* link = new QPushButton(guest ? QString(QChar(0x2192)) + " " + ctx_.translator().translate("Login")
                                     : QString(QChar(0x263A)) + " " + user.displayNameOrUserName());
  link->setObjectName("AccountLink");
  link->setFlat(true);
  link->setCursor(Qt::PointingHandCursor);
  QFont f = link->font();
  f.setPixelSize(11);
  link->setFont(f);
  link->setMaximumWidth(isCompact() ? kCompactWidth - 16 : kWideWidth - 16);
  link->setStyleSheet("QPushButton { border: none; text-align: right; padding: 4px 8px; }");
  setOpacity(link, 0.45);
  // The user's state is read at the click, not when the link was built. A guest gets the login
  // dialog, an admin the account settings and another user a small dialog with a logout button.
  connect(link, &QPushButton::clicked, this, [this] {
    UserModel& u = userModelOf(ctx_);
    if (isGuest()) {
      if (parts_.loginDialog) parts_.loginDialog();
      else openLoginDialog(ctx_);
    } else if (u.accessProfile() == AccessProfile::admin) {
      if (parts_.openAccountSettings) parts_.openAccountSettings();
      else DesktopSettingPage::switch2page(ctx_, SettingsTabKey::account);
    } else {
      showAccountDialog();
    }
  });
  return link;
}

void DesktopHomePage::showAccountDialog() {
  UserModel& u = userModelOf(ctx_);
  // With a note the body reads "name · note", without one just the name.
  QString body = u.note().isEmpty() ? u.userName() : u.userName() + " · " + u.note();
  auto* content = label(body, nullptr, "AccountDialogBody");
  content->setMaximumWidth(500);
  InstanceContext* c = &ctx_;
  OverlayDialogManager& dm = dialogManagerOf(ctx_);
  auto* close = dialogButton(ctx_, "Close", [&dm] { dm.dismissAll(); }, {.isOutline = true});
  // The dialog is closed before the logout begins. The logout is a detached task that works on the
  // context, because the change of user name it leads to rebuilds this page's content.
  auto* logout = dialogButton(ctx_, "Logout", [c, &dm] {
    dm.dismissAll();
    detach(userModelOf(*c).logOut(), &c->log(), "logOut");
  });
  msgBoxCommon(dm, u.displayNameOrUserName(), content, {close, logout});
}

QWidget* DesktopHomePage::buildTip() {
  auto* w = new QWidget;
  w->setObjectName("Tip");
  auto* l = new QVBoxLayout(w);
  l->setContentsMargins(16, 12, 16, 6);
  // An outgoing-only build cannot be reached from outside, so it gets a different text and no
  // title above it.
  if (!ctx_.bind().isOutgoingOnly()) {
    auto* title = tlabel(ctx_, "Your Desktop", w, "TipTitle");
    setTextStyle(title, TextStyle::titleLarge);
    l->addWidget(title);
    l->addSpacing(10);
    l->addWidget(tlabel(ctx_, "desk_tip", w, "TipText"));
  } else {
    l->addSpacing(10);
    l->addWidget(tlabel(ctx_, "outgoing_only_desk_tip", w, "TipText"));
  }
  return w;
}

QWidget* DesktopHomePage::buildIDBoard() {
  auto* w = new QWidget;
  w->setObjectName("IDBoard");
  auto* l = new QVBoxLayout(w);
  l->setContentsMargins(16, 8, 16, 8);
  auto* header = new QHBoxLayout;
  header->addWidget(tlabel(ctx_, "ID", w, "IDLabel"));
  header->addStretch(1);
  // Just an admin gets the settings button beside the ID. The board is rebuilt when the user name
  // changes, not when the profile alone does.
  if (userModelOf(ctx_).accessProfile() == AccessProfile::admin) {
    auto* more = new QPushButton(QString(QChar(0x22EE)), w);
    more->setObjectName("IDMenu");
    more->setToolTip(ctx_.translator().translate("Settings"));
    more->setFixedSize(24, 24);
    InstanceContext* c = &ctx_;
    connect(more, &QPushButton::clicked, this, [c] { DesktopTabPage::onAddSetting(*c); });
    header->addWidget(more);
  }
  l->addLayout(header);
  auto* field = new IdField(ctx_, w);
  field->setObjectName("IDField");
  // ownId_ outlives the widgets, so after a rebuild the field shows the last known ID at once and
  // not just after the next tick. Before the first answer it is empty.
  field->setText(formatID(ownId_));
  idField_ = field;
  // Points the remote configuration at the new field; the one it knew before was deleted with the
  // old content.
  ctx_.single<InstanceRemoteConfig>().idField = field;
  l->addWidget(field);
  return w;
}

void DesktopHomePage::refreshOwnId(const QString& id) {
  ownId_ = id;
  // tick() calls this each second. Setting an equal text again would drop a selection the user has
  // just made in the field.
  if (idField_ && idField_->text() != formatID(id)) idField_->setText(formatID(id));
}

void DesktopHomePage::rebuildHelpCards() {
  if (!helpSlot_) return;
  QLayout* l = helpSlot_->layout();
  // takeAt() just detaches the item, so the widget and its layout item are each deleted here.
  // Hiding them alone would leave old cards piling up in the slot.
  while (QLayoutItem* item = l->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  helpSlot_->setVisible(firstFrameDone_);
  if (!firstFrameDone_) return;
  if (QWidget* card = buildHelpCardContent()) {
    l->addWidget(card);
    // A card changes the column's height, so a compact window is measured again after 300 ms, when
    // the card has been laid out.
    if (isCompact() && isInHomePage()) later(300, [this] { updateWindowSize(); });
  }
}

QWidget* DesktopHomePage::buildHelpCardContent() {
  auto& core = ctx_.bind();
  const QString url = ctx_.stateGlobal().updateUrl();
  // One card is shown at a time, in this order: update notice, error text, permissions, and last
  // the quit button of an incoming-only build. An available update thus hides a missing permission
  // until it is gone.
  if (!url.isEmpty()) {
    helpCard_ = HelpCard::updateNotice;
    std::function<void()> action;
    // An installed program passes the address to handleUpdate; one run without installation opens
    // it as a link. The address is copied into the action, as the state may change before the
    // click.
    if (core.mainIsInstalled())
      action = [this, url] { if (parts_.handleUpdate) parts_.handleUpdate(url); };
    else
      action = [this, url] {
        if (parts_.openUrl) parts_.openUrl(url);
        else QDesktopServices::openUrl(QUrl(url));
      };
    return parts_.updateNotice(url, action);
  }
  if (!mainErrorText_.isEmpty()) {
    // Set before the call, because buildInstallCard puts it back to none when the card is switched
    // off by option. In that case the slot stays empty; the cards further down are not tried.
    helpCard_ = HelpCard::errorCard;
    return buildInstallCard(mainErrorText_);
  }
  // Null means that nothing is missing, and the search goes on to the quit card.
  if (QWidget* card = buildMacPermissionsCard()) {
    helpCard_ = HelpCard::permissions;
    return card;
  }
  if (core.isIncomingOnly()) {
    helpCard_ = HelpCard::quit;
    auto* holder = new QWidget;
    auto* l = new QHBoxLayout(holder);
    l->setContentsMargins(14, 14, 14, 14);
    l->addStretch(1);
    auto* quit = new QPushButton(ctx_.translator().translate("Quit"), holder);
    quit->setObjectName("QuitButton");
    setButtonStyle(quit, ButtonStyle::outlined);
    connect(quit, &QPushButton::clicked, this, [] { QApplication::quit(); });
    l->addWidget(quit);
    return holder;
  }
  helpCard_ = HelpCard::none;
  return nullptr;
}

QWidget* DesktopHomePage::buildInstallCard(const QString& text) {
  auto& core = ctx_.bind();
  // The option "hide-help-cards" suppresses these texts except "install_daemon_tip", which is
  // shown regardless.
  if (core.mainGetBuildinOption("hide-help-cards") == "Y" && text != "install_daemon_tip") {
    helpCard_ = HelpCard::none;
    return nullptr;
  }
  auto* card = new QFrame;
  card->setObjectName("InstallCard");
  auto* outer = new QHBoxLayout(card);
  outer->setContentsMargins(14, 14, 14, core.isIncomingOnly() ? 14 : 0);
  auto* bar = new QFrame(card);
  bar->setFixedWidth(2);
  bar->setStyleSheet("background: palette(highlight);");
  outer->addWidget(bar);
  // The error text serves as the translation key, so the card follows the window's language like
  // the other labels.
  auto* t = tlabel(ctx_, text, card, "InstallCardText");
  QFont f = t->font();
  f.setPixelSize(12);
  t->setFont(f);
  setOpacity(t, 0.7);
  outer->addWidget(t, 1);
  return card;
}

QWidget* DesktopHomePage::buildMacPermissionsCard() {
  auto& core = ctx_.bind();
  const bool outgoingOnly = core.isOutgoingOnly();
  struct Row {
    const char* label;
    bool granted;
    QString action;
    std::function<void()> run;
  };
  std::vector<Row> rows;
  QPointer<DesktopHomePage> self(this);
  // Permission clicks redraw the card through this guarded call, since the page may be gone by
  // then.
  auto rerun = [self] {
    if (self) self->rebuildHelpCards();
  };
  if (!outgoingOnly) {
    // The state is read with false here and in tick(), and the click passes true. The awaiting
    // flag then makes tick() ask each second until the permission is granted and redraw the card
    // once; without it a later grant would not show until something else rebuilt the cards.
    rows.push_back({"Gravação de Tela", core.mainIsCanScreenRecording(false), "Configure", [this, rerun] {
                      ctx_.bind().mainIsCanScreenRecording(true);
                      awaitingScreenRecording_ = true;
                      rerun();
                    }});
    rows.push_back({"Acessibilidade", core.mainIsProcessTrusted(false), "Configure", [this, rerun] {
                      ctx_.bind().mainIsProcessTrusted(true);
                      awaitingAccessibility_ = true;
                      rerun();
                    }});
  }
  // Asked for in outgoing-only builds too, unlike the two rows above, which concern the controlled
  // side.
  rows.push_back({"Monitoramento de Entrada", core.mainIsCanInputMonitoring(false), "Configure", [this, rerun] {
                    ctx_.bind().mainIsCanInputMonitoring(true);
                    awaitingInputMonitoring_ = true;
                    rerun();
                  }});
  // Offered just while the service is not stopped and the program is installed. This row sets no
  // awaiting flag, so its mark changes with the next rebuild of the cards.
  if (!outgoingOnly && !serviceStopped_->value() && core.mainIsInstalled())
    rows.push_back({"Iniciar com o sistema", core.mainIsInstalledDaemon(false), "Install",
                    [this] { ctx_.bind().mainIsInstalledDaemon(true); }});
  bool missing = false;
  // One missing entry is enough to show the card, and then granted ones are listed too: with three
  // of four granted there are four rows, three with a check mark and one with a button.
  for (const Row& r : rows) missing = missing || !r.granted;
  if (!missing) return nullptr;

  auto* card = new QFrame;
  card->setObjectName("PermissionsCard");
  auto* l = new QVBoxLayout(card);
  l->setContentsMargins(14, 14, 14, 0);
  auto* title = tlabel(ctx_, "Permissions", card, "PermissionsTitle");
  setTextStyle(title, TextStyle::titleSmall);
  l->addWidget(title);
  for (const Row& r : rows) {
    auto* line = new QWidget(card);
    line->setObjectName("PermissionRow");
    // The labels are UTF-8 literals with accented letters, so they are converted explicitly. The
    // properties make each row's name and state readable from outside.
    line->setProperty("label", QString::fromUtf8(r.label));
    line->setProperty("granted", r.granted);
    line->setFixedHeight(30);
    auto* h = new QHBoxLayout(line);
    h->setContentsMargins(0, 0, 0, 0);
    auto* mark = new QLabel(r.granted ? QString(QChar(0x2714)) : QString(QChar(0x25CB)), line);
    if (r.granted) mark->setStyleSheet("color: #22A34A;");
    h->addWidget(mark);
    auto* text = new QLabel(QString::fromUtf8(r.label), line);
    setOpacity(text, r.granted ? 0.6 : 0.9);
    h->addWidget(text, 1);
    if (!r.granted) {
      auto* action = new QPushButton(ctx_.translator().translate(r.action), line);
      action->setObjectName("PermissionAction");
      action->setFlat(true);
      action->setCursor(Qt::PointingHandCursor);
      // connect() stores its own copy of the function; rows is local and ends with this method.
      connect(action, &QPushButton::clicked, this, r.run);
      h->addWidget(action);
    }
    l->addWidget(line);
  }
  return card;
}

QCoro::Task<> DesktopHomePage::tick() {
  // The page can be deleted during each wait below, so self is tested after every one before a
  // member is touched. core belongs to the instance and not to the page.
  QPointer<DesktopHomePage> self(this);
  auto& core = ctx_.bind();
  std::string id = co_await core.mainGetMyId();
  if (!self) co_return;
  refreshOwnId(QString::fromStdString(id));
  std::string err = co_await core.mainGetError();
  if (!self) co_return;
  // Collects whether anything the help cards depend on has changed, so that a quiet second
  // rebuilds nothing and leaves the buttons under the mouse alone.
  bool changed = false;
  if (QString::fromStdString(err) != mainErrorText_) {
    mainErrorText_ = QString::fromStdString(err);
    changed = true;
  }
  auto stoppedTask = ctx_.options().mainGetBoolOption(QStringLiteral("stop-service"));
  bool stopped = co_await stoppedTask;
  if (!self) co_return;
  if (stopped != serviceStopped_->value()) {
    // The shared flag is set just on a change; its listeners redraw the status line, which reads
    // the same object from the registry.
    serviceStopped_->set(stopped);
    changed = true;
  }
  // The password board shows what the global session's controlled-side model holds; only
  // the connection manager polls it, so this window refreshes it here.
  // The session itself is not held across the wait: the instance owns it.
  ServerModel* server = nullptr;
  // Without a global session the password refresh is skipped and the rest of the pass still runs.
  if (std::shared_ptr<FFI> ffi = ctx_.globalFFI()) server = &ffi->serverModel();
  if (server) {
    auto passwordTask = server->updatePasswordModel();
    co_await passwordTask;
    if (!self) co_return;
  }
  // Lowers the flag on the first positive answer, so the core is not asked about that permission
  // again until the next click. While the answer is no, the flag stays up.
  auto recheck = [&](bool& awaiting, bool granted) {
    if (awaiting && granted) {
      awaiting = false;
      changed = true;
    }
  };
  if (awaitingScreenRecording_) recheck(awaitingScreenRecording_, core.mainIsCanScreenRecording(false));
  if (awaitingAccessibility_) recheck(awaitingAccessibility_, core.mainIsProcessTrusted(false));
  if (awaitingInputMonitoring_) recheck(awaitingInputMonitoring_, core.mainIsCanInputMonitoring(false));
  if (changed) rebuildHelpCards();
}

void DesktopHomePage::applyWindowMode() {
  // An incoming-only window follows its pane whether or not someone is signed in, so the guest
  // test further down does not apply to it.
  if (ctx_.bind().isIncomingOnly()) {
    updateWindowSize();
    return;
  }
  if (!isInHomePage()) return;
  NativeWindow* w = shellOf(ctx_).window();
  if (!w) return;
  if (isGuest()) {
    // Forgets the last size, so that updateWindowSize does not return early. After a sign-out the
    // window may still be as large as the user made it, though the pane's size equals the one
    // noted earlier.
    homeSize_ = QSize(0, 0);
    updateWindowSize();
    // updateWindowSize can return before it reaches the lock, for example with an empty size, so
    // the window is locked here as well.
    setResizable(w, false);
    later(800, [this] {
      // Looks up the window and the state again: after 800 ms the user may have signed in, and a
      // window they may now size must not be locked.
      NativeWindow* win = shellOf(ctx_).window();
      if (win && isGuest() && isInHomePage()) setResizable(win, false);
    });
  } else {
    setResizable(w, true);
    // Below 600 the window still has its compact size and has no room for the connection page. A
    // wider one keeps the size and place the user gave it.
    if (w->width() < 600) {
      w->resize(1000, 640);
      if (QScreen* s = w->screen()) {
        QRect avail = s->availableGeometry();
        // Half of 1000 by 640 is 500 by 320, so this centres the window in the screen area left
        // free by menu bar and dock.
        w->move(avail.center() - QPoint(500, 320));
      }
    }
  }
}

void DesktopHomePage::updateWindowSize() {
  // Only the compact window follows its pane; a step queued before a sign-in must not shrink the
  // window the user now sizes.
  if (!leftColumn_ || !isCompact()) return;
  // Applies pending layout changes first; otherwise sizeHint() could still give the height from
  // before a card was added or removed.
  if (QLayout* l = leftColumn_->layout()) l->activate();
  QSize size(isCompact() ? kCompactWidth : kWideWidth, leftColumn_->sizeHint().height());
  if (size.isEmpty()) return;
  // Stops the cycle in which a resize leads to a layout request and that to another call.
  // applyWindowMode clears homeSize_ when the size must be applied regardless.
  if (size == homeSize_) return;
  homeSize_ = size;
  NativeWindow* w = shellOf(ctx_).window();
  if (!w) return;
  // The column's size plus a fixed allowance: a column 500 high gives 282 by 538.
  QSize target = size + QSize(2, 38);
  // An earlier pass may have locked the window, so it is unlocked for the resize and locked again
  // afterwards.
  setResizable(w, true);
  w->resize(target);
  if (isGuest() || ctx_.bind().isIncomingOnly()) setResizable(w, false);
}

}  // namespace korvane
