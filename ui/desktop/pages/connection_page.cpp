/*
 * Builds the connect pane and keeps three holders of the remote ID in step: the ID model, the
 * field model and the line edit. Typing runs through onFieldEdited into both models. A change from
 * elsewhere enters the ID model, whose listener carries it to the field model; that model's
 * listener, showFieldText, paints the line edit and refreshes the suggestions. Focus decides
 * whether the suggestion panel may show. The status line polls once a second and writes the answer
 * into the window's shared state, whose listeners redraw it.
 */
#include "desktop/pages/connection_page.hpp"

#include <QEvent>
#include <QFocusEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include "common/tasks.hpp"
#include "desktop/widgets/popup_menu/menu_entries.hpp"
#include "desktop/widgets/popup_menu/popup_menu.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/view_binding.hpp"
#include "main/dialogs/icons.hpp"
#include "main/app_shell.hpp"
#include "main/instance_context.hpp"
#include "main/style.hpp"
#include "main/translate.hpp"
#include "main/window_hub.hpp"

namespace korvane {

namespace {

constexpr int kCardWidth = 360;
constexpr int kPanelMaxWidth = 319;

QColor dotColorOf(bool stopped, SvcStatus status) {
  // A stopped service wins over the last polled status, so the dot is orange even if that status
  // still says ready. Otherwise connecting is orange, ready is green and the rest is red.
  if (stopped || status == SvcStatus::connecting) return QColor(0xF5, 0x85, 0x3B);
  return status == SvcStatus::ready ? QColor(0x32, 0xBE, 0xA6) : QColor(0xE0, 0x4F, 0x5F);
}

}  // namespace

QString suggestionQuery(const QString& text) {
  // "123 456" is matched as "123456", the way IDs are stored, while a name such as "My PC" keeps
  // its space and becomes "my pc".
  const QString compact = trimID(text);
  return (readsAsWholeNumber(compact) ? compact : text).toLower();
}

std::vector<Peer> matchSuggestions(const std::vector<Peer>& peers, const QString& query) {
  std::vector<Peer> out;
  // Lower-cases the peer's side alone, so the query must arrive in lower case, as suggestionQuery
  // returns it. An empty query would match every peer; refreshSuggestions avoids that by not
  // asking for an empty field.
  for (const Peer& p : peers)
    if (p.id.toLower().contains(query) || p.username.toLower().contains(query) ||
        p.hostname.toLower().contains(query) || p.alias.toLower().contains(query))
      out.push_back(p);
  return out;
}

int suggestionPanelHeight(int n) {
  // Gives 52, 100, 146 and 193 for one to four rows. Five rows come to 250 and are cut to 200,
  // from where the list scrolls.
  int h = n == 1 ? 52 : n == 3 ? 146 : n == 4 ? 193 : 50 * n;
  return std::min(h, 200);
}

bool applyConnectStatus(StateGlobal& state, const QString& statusText) {
  // With exceptions switched off, malformed text yields a discarded value, which is not an object
  // and so ends in the false return on the next line.
  auto status = nlohmann::json::parse(statusText.toStdString(), nullptr, false);
  if (!status.is_object()) return false;
  auto num = status.find("status_num");
  // A missing or non-integer status_num leaves the state untouched. The connection count is
  // optional and is looked at after the status has been set.
  if (num == status.end() || !num->is_number_integer()) return false;
  state.svcStatus.set(svcStatusFromNum(num->get<long long>()));
  auto count = status.find("video_conn_count");
  if (count != status.end() && count->is_number_integer()) state.videoConnCount.set(count->get<int>());
  return true;
}

// ---- status line ----

OnlineStatusWidget::OnlineStatusWidget(InstanceContext& ctx, std::function<void()> onSvcStatusChanged,
                                       bool isCompact, QWidget* parent)
    : QWidget(parent),
      ctx_(ctx),
      onSvcStatusChanged_(std::move(onSvcStatusChanged)),
      compact_(ctx.bind().isIncomingOnly() || isCompact),
      stopService_(ctx.registry().tryFind<Rx<bool>>("stop-service")) {
  setObjectName("OnlineStatusWidget");
  dot_ = new QWidget(this);
  dot_->setObjectName("StatusDot");
  dot_->setFixedSize(8, 8);
  text_ = new QLabel(this);
  text_->setObjectName("StatusText");
  QFont f = text_->font();
  f.setPixelSize(14);
  text_->setFont(f);
  startLink_ = new QPushButton(this);
  startLink_->setObjectName("StartServiceLink");
  startLink_->setFlat(true);
  startLink_->setCursor(Qt::PointingHandCursor);
  QFont lf = startLink_->font();
  lf.setPixelSize(14);
  lf.setUnderline(true);
  startLink_->setFont(lf);
  startLink_->setStyleSheet("QPushButton { border: none; padding: 0; text-align: left; }");
  // The click works on the context, not on the widget: starting the service is a detached task
  // that may still run when the widget has been replaced by a rebuild.
  InstanceContext* c = &ctx_;
  connect(startLink_, &QPushButton::clicked, this, [c] { detach(start_service(*c, true), &c->log(), "start_service"); });

  auto* dotRow = new QHBoxLayout;
  dotRow->setContentsMargins(0, 0, 0, 0);
  dotRow->setSpacing(8);
  dotRow->addWidget(dot_, 0, Qt::AlignVCenter);
  dotRow->addWidget(text_, compact_ ? 0 : 1);
  if (compact_) {
    text_->setFixedWidth(226);
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 8, 0);
    col->addLayout(dotRow);
    col->addWidget(startLink_, 0, Qt::AlignLeft);
    // Item 1 of the column is the start link, since item 0 is the dot row. Adding something before
    // it would shift this index.
    col->itemAt(1)->widget()->setContentsMargins(22, 0, 0, 0);
  } else {
    setFixedHeight(42);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 0, 12, 0);
    row->addLayout(dotRow, 1);
    row->addWidget(startLink_);
  }
  // Without a registered "stop-service" value the pointer is null and the service counts as
  // running, see serviceStopped().
  if (stopService_) stopService_->listen(this, [this] { redraw(); });
  ctx.stateGlobal().svcStatus.listen(this, [this] { redraw(); });
  redraw();
  // The timer callback may fire after the widget is gone, hence the QPointer check at its start.
  // Nothing of the widget is touched after the wait.
  poll_ = periodicImmediate(ctx.timers(), 1000, [self = QPointer(this)]() -> QCoro::Task<> {
    if (!self) co_return;
    auto pass = self->updateStatus();
    co_await pass;
  });
}

OnlineStatusWidget::~OnlineStatusWidget() { poll_.cancel(); }

bool OnlineStatusWidget::serviceStopped() const { return stopService_ && stopService_->value(); }

QString OnlineStatusWidget::statusText() const { return text_->text(); }

QColor OnlineStatusWidget::dotColor() const { return dotColorOf(serviceStopped(), ctx_.stateGlobal().svcStatus()); }

void OnlineStatusWidget::redraw() {
  // The callback runs before the new text is set, and already once from the constructor. It should
  // therefore queue its work, as the home page does with a 300 ms delay, and not measure the
  // widget on the spot.
  if (onSvcStatusChanged_) onSvcStatusChanged_();
  const bool stopped = serviceStopped();
  const char* key = "Ready";
  // A stopped service hides whatever the last poll reported. The start link is visible in this
  // case alone.
  if (stopped) key = "Service is not running";
  else if (ctx_.stateGlobal().svcStatus() == SvcStatus::connecting) key = "connecting_status";
  else if (ctx_.stateGlobal().svcStatus() == SvcStatus::notReady) key = "not_ready_status";
  text_->setText(ctx_.translator().translate(key));
  dot_->setStyleSheet(QString("background: %1; border-radius: 4px;").arg(dotColor().name()));
  startLink_->setText(ctx_.translator().translate("Start service"));
  startLink_->setVisible(stopped);
}

QCoro::Task<> OnlineStatusWidget::updateStatus() {
  // A late answer still belongs to the window, whose state outlives this line.
  StateGlobal* state = &ctx_.stateGlobal();
  auto call = ctx_.bind().mainGetConnectStatus();
  std::string answer = co_await call;
  // The result is ignored on purpose of the flow: an answer that is no status object leaves the
  // last known status on display until the next pass.
  applyConnectStatus(*state, QString::fromStdString(answer));
}

// ---- page ----

ConnectionPage::ConnectionPage(InstanceContext& ctx, ConnectionPageParts parts, QWidget* parent)
    : QWidget(parent),
      ctx_(ctx),
      parts_(std::move(parts)),
      idController_(std::make_shared<IDTextEditingController>()),
      fieldController_(std::make_shared<TextController>()) {
  setObjectName("ConnectionPage");
  // The factory may itself return null, so the rest of the page tests loader_ and not
  // parts_.suggestions.
  if (parts_.suggestions) loader_ = parts_.suggestions();
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  col->addWidget(buildCard(), 0, Qt::AlignLeft);
  QWidget* tabs = parts_.peerTabPage ? parts_.peerTabPage() : new QWidget;
  if (tabs->objectName().isEmpty()) tabs->setObjectName("PeerTabPage");
  col->addWidget(tabs, 1);
  // An outgoing-only build has no controlled side whose service could be reported, so the status
  // line is left out.
  if (!ctx.bind().isOutgoingOnly()) {
    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    col->addWidget(line);
    col->addWidget(new OnlineStatusWidget(ctx, {}, false, this));
  }

  // Start order: the loader, the focus, the prefill, the container, the window events.
  QPointer<ConnectionPage> self(this);
  // The source keeps this callback and may call it late; the QPointer turns such a call into
  // nothing once the page is gone.
  if (loader_) loader_->init([self] {
    if (self) self->refreshSuggestions();
  });
  field_->installEventFilter(this);
  // After the first frame.
  if (idController_->text.isEmpty())
    QTimer::singleShot(0, this, [this] { detach(prefillLastId(), &ctx_.log(), "main_get_last_remote_id"); });
  // Both models are shared through the registry under their types, so other code of this instance
  // can look them up. The destructor takes them out again.
  ctx.registry().put<IDTextEditingController>(idController_);
  ctx.registry().put<TextController>(fieldController_);
  // Handles changes from outside the field, such as a chosen suggestion or the prefilled last ID.
  // While onFieldEdited writes the ID model itself, updating_ stops this listener from overwriting
  // the field model with the formatted text in the middle of an edit.
  idController_->listen(this, [this] {
    if (updating_) return;
    updateTextAndPreserveSelection(*fieldController_, idController_->text);
  });
  fieldController_->listen(this, [this] { showFieldText(); });
  if (NativeWindow* w = shellOf(ctx).window()) {
    InstanceContext* c = &ctx;
    closeConnection_ = QObject::connect(w, &NativeWindow::closeRequested, this, [c] {
      detachAwait(c->bind().mainOnMainWindowClose(), &c->log(), "main_on_main_window_close");
    });
  }
  ctx.stateGlobal().fullscreen.listen(this, [this] {
    StateGlobal& s = ctx_.stateGlobal();
    // Dragging at the window's edge is turned off by a width of 0 in full screen or when
    // maximized. The maximized flag is read at the moment the full-screen value changes; this
    // listener does not follow it by itself.
    s.resizeEdgeSize.set(s.fullscreen() || s.isMaximized() ? 0.0 : double(kResizeEdgeSize));
  });
}

ConnectionPage::~ConnectionPage() {
  // End order: the ID model, the window events, the loader, the focus, the field model,
  // the container entries.
  idController_->disconnect(this);
  QObject::disconnect(closeConnection_);
  ctx_.stateGlobal().fullscreen.disconnect(this);
  if (loader_) loader_->clear();
  if (field_) field_->removeEventFilter(this);
  fieldController_->disconnect(this);
  if (ctx_.registry().tryFind<IDTextEditingController>() == idController_)
    ctx_.registry().remove<IDTextEditingController>();
  // Removes the entry just when it is still this page's own object. If another page has put its
  // model there meanwhile, that one stays.
  if (ctx_.registry().tryFind<TextController>() == fieldController_) ctx_.registry().remove<TextController>();
}

QWidget* ConnectionPage::buildCard() {
  auto* card = new QFrame(this);
  card->setObjectName("ConnectCard");
  card->setFixedWidth(kCardWidth);
  card->setStyleSheet("#ConnectCard { border: 1px solid palette(mid); border-radius: 13px; }");
  auto* l = new QVBoxLayout(card);
  l->setContentsMargins(20, 20, 20, 16);
  l->setSpacing(10);

  auto* titleRow = new QHBoxLayout;
  auto* title = new QLabel(ctx_.translator().translate("Control Remote Desktop"), card);
  title->setObjectName("ConnectTitle");
  setTextStyle(title, TextStyle::titleLarge);
  titleRow->addWidget(title);
  auto* help = new QLabel(card);
  help->setObjectName("ConnectHelp");
  help->setToolTip(ctx_.translator().translate("id_input_tip"));
  // Drawn in the text colour of the theme in force, again after every change of it.
  bindView(help, [help] { help->setPixmap(materialPixmap(MaterialIcon::info, 16, help->palette().color(QPalette::WindowText))); });
  auto* helpOpacity = new QGraphicsOpacityEffect(help);
  helpOpacity->setOpacity(0.5);
  help->setGraphicsEffect(helpOpacity);
  titleRow->addWidget(help);
  titleRow->addStretch(1);
  l->addLayout(titleRow);

  field_ = new QLineEdit(card);
  field_->setObjectName("RemoteIdField");
  QFont ff("WorkSans");
  ff.setPixelSize(22);
  field_->setFont(ff);
  field_->setPlaceholderText(ctx_.translator().translate("Enter Remote ID"));
  field_->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase | Qt::ImhSensitiveData);
  // textEdited reports user input but not setText(), so the text that showFieldText writes does
  // not come back here as a new edit.
  connect(field_, &QLineEdit::textEdited, this, &ConnectionPage::onFieldEdited);
  connect(field_, &QLineEdit::returnPressed, this, [this] { onConnect(); });
  l->addWidget(field_);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  buttons->addStretch(1);
  auto* connectButton = new QPushButton(ctx_.translator().translate("Connect"), card);
  connectButton->setObjectName("ConnectButton");
  connectButton->setFixedHeight(28);
  connect(connectButton, &QPushButton::clicked, this, [this] { onConnect(); });
  buttons->addWidget(connectButton);
  moreButton_ = new QPushButton(QString(QChar(0x25BE)), card);
  moreButton_->setObjectName("ConnectMenuButton");
  moreButton_->setFixedSize(28, 28);
  QFont mf = moreButton_->font();
  mf.setPixelSize(14);
  moreButton_->setFont(mf);
  // The menu button is served by the event filter and not by clicked, because the menu opens on
  // the press and at the mouse position.
  moreButton_->installEventFilter(this);
  // The arrow follows menuOpen_: pointing up while the menu is open, down once it has closed.
  menuOpen_.listen(this, [this] { moreButton_->setText(QString(QChar(menuOpen_() ? 0x25B4 : 0x25BE))); });
  buttons->addWidget(moreButton_);
  l->addLayout(buttons);

  auto* outer = new QWidget(this);
  auto* ol = new QVBoxLayout(outer);
  ol->setContentsMargins(22, 22, 22, 12);
  ol->addWidget(card);
  return outer;
}

void ConnectionPage::onConnect(ConnectKinds kinds) {
  // The connect task is detached and can outlast the page, so its focus callbacks go through a
  // QPointer and report no focus once the page is gone. The ID is taken from the ID model, not
  // from the line edit.
  QPointer<ConnectionPage> self(this);
  FocusScope focus{[self] { return self && self->field_->hasFocus(); },
                   [self] {
                     if (self) self->field_->clearFocus();
                   }};
  detach(korvane::connect(ctx_, std::move(focus), trimID(idController_->text), kinds), &ctx_.log(), "connect");
}

void ConnectionPage::onFieldEdited(const QString& text) {
  // The line edit already holds the new text, so the old value is rebuilt from shownText_, with
  // the cursor assumed at its end. The formatter compares the two and decides the text that stays.
  TextEditingValue oldValue{shownText_, int(shownText_.size()), int(shownText_.size())};
  TextEditingValue newValue{text, field_->cursorPosition(), field_->cursorPosition()};
  TextEditingValue v = IDTextInputFormatter::formatEditUpdate(oldValue, newValue);
  // The flag must cover the notification, not just the assignment, since the ID model's listener
  // runs from it. Listeners registered by others still see the change.
  updating_ = true;
  idController_->text = formatID(v.text);
  idController_->notifyListeners();
  updating_ = false;
  fieldController_->text = v.text;
  // Keeps the cursor inside the formatted text, which may be shorter than what was typed: an
  // extent of 12 on a text of 11 characters becomes 11, and -1 becomes 0.
  fieldController_->selectionStart = fieldController_->selectionEnd = std::clamp(v.selectionExtent, 0, int(v.text.size()));
  fieldController_->notifyListeners();
}

void ConnectionPage::showFieldText() {
  const TextController& c = *fieldController_;
  // setText() moves the cursor to the end and drops the selection, so it is skipped when the text
  // is already right.
  if (field_->text() != c.text) field_->setText(c.text);
  // Becomes the "old" text of the next edit and must match what the field shows. A negative
  // selectionEnd below means that no position is set, and the cursor stays where it is.
  shownText_ = c.text;
  if (c.hasSelection()) field_->setSelection(c.selectionStart, c.selectionEnd - c.selectionStart);
  else if (c.selectionEnd >= 0) field_->setCursorPosition(std::clamp(c.selectionEnd, 0, int(c.text.size())));
  refreshSuggestions();
}

bool ConnectionPage::eventFilter(QObject* watched, QEvent* e) {
  if (watched == field_ && (e->type() == QEvent::FocusIn || e->type() == QEvent::FocusOut)) {
    const bool in = e->type() == QEvent::FocusIn;
    bool handled = QWidget::eventFilter(watched, e);
    // After the field has taken the focus, so that its own focus handling keeps the selection.
    QTimer::singleShot(0, this, [this, in] { onFocusChanged(in); });
    return handled;
  }
  if (watched == moreButton_ && e->type() == QEvent::MouseButtonPress) {
    auto* me = static_cast<QMouseEvent*>(e);
    if (me->button() == Qt::LeftButton) {
      // The menu position is given in the coordinates of the top-level window. Returning true
      // swallows the press, so the button does not go into its own pressed state.
      openMenu(moreButton_->mapTo(window(), me->position().toPoint()));
      return true;
    }
  }
  return QWidget::eventFilter(watched, e);
}

void ConnectionPage::onFocusChanged(bool focused) {
  fieldFocused_.set(focused);
  field_->setPlaceholderText(focused ? QString() : ctx_.translator().translate("Enter Remote ID"));
  if (focused) {
    // The peers are fetched on focus, and no second fetch starts while one is running or after one
    // has finished.
    if (loader_ && !loader_->isPeersLoaded() && !loader_->isPeersLoading()) loader_->getAllPeers();
    field_->selectAll();
  }
  refreshSuggestions();
}

void ConnectionPage::refreshSuggestions() {
  const QString text = field_->text();
  suggestions_.clear();
  placeholder_ = false;
  if (!text.isEmpty() && loader_) {
    // Peers that are already there are searched even while others still load. A finished load
    // without peers also takes this branch and gives an empty list, so no panel appears.
    if (!loader_->peers().empty() || loader_->isPeersLoaded()) {
      suggestions_ = matchSuggestions(loader_->peers(), suggestionQuery(text));
      loader_->queryOnlines(suggestions_);
    } else {
      // One empty peer stands for "still loading". It keeps the list non-empty, so rebuildPanel
      // goes on, and gives the panel the height of a single row, 52.
      suggestions_.push_back(Peer{});
      placeholder_ = true;
    }
  }
  rebuildPanel();
}

QWidget* ConnectionPage::suggestionPanel() const { return panel_ && panel_->isVisible() ? panel_.data() : nullptr; }

void ConnectionPage::rebuildPanel() {
  // The panel is built anew on each refresh. Deleting it also clears the QPointer, so the early
  // return below leaves no stale panel behind.
  if (panel_) delete panel_;
  if (suggestions_.empty() || !fieldFocused_()) return;
  // A child of the page that is in no layout, so it floats over the tabs. That is why it is
  // placed, shown and raised by hand at the end.
  auto* panel = new QFrame(this);
  panel->setObjectName("SuggestionPanel");
  panel->setFrameShape(QFrame::StyledPanel);
  panel->setAutoFillBackground(true);
  auto* pl = new QVBoxLayout(panel);
  pl->setContentsMargins(0, 0, 0, 0);
  if (placeholder_) {
    auto* spinner = new QProgressBar(panel);
    spinner->setObjectName("SuggestionSpinner");
    // A range of 0 to 0 makes QProgressBar show a busy indicator without a value.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    pl->addWidget(spinner, 0, Qt::AlignCenter);
  } else {
    auto* scroll = new QScrollArea(panel);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* list = new QWidget;
    auto* ll = new QVBoxLayout(list);
    ll->setContentsMargins(0, 0, 0, 0);
    ll->setSpacing(0);
    QPointer<ConnectionPage> self(this);
    for (const Peer& p : suggestions_) {
      // Holds its own copy of the peer, because the next refresh clears suggestions_ while a tile
      // may still be on its way out.
      auto onSelected = [self, p] {
        if (self) self->select(p);
      };
      QWidget* tile = nullptr;
      if (parts_.suggestionTile) {
        tile = parts_.suggestionTile(p, onSelected);
      } else {
        auto* b = new QPushButton(formatID(p.id) + (p.alias.isEmpty() ? QString() : "  " + p.alias));
        b->setFlat(true);
        b->setFixedHeight(50);
        b->setStyleSheet("text-align: left; padding-left: 10px;");
        QObject::connect(b, &QPushButton::clicked, b, onSelected);
        tile = b;
      }
      tile->setObjectName("SuggestionTile");
      tile->setProperty("peerId", p.id);
      ll->addWidget(tile);
    }
    ll->addStretch(1);
    scroll->setWidget(list);
    pl->addWidget(scroll);
  }
  panel->setFixedSize(std::min(kPanelMaxWidth, field_->width()), suggestionPanelHeight(int(suggestions_.size())));
  panel_ = panel;
  placePanel();
  panel->show();
  panel->raise();
}

void ConnectionPage::placePanel() {
  // Puts the panel's top left corner at the field's bottom left, in page coordinates. Called again
  // on each resize, as no layout moves the panel.
  if (panel_) panel_->move(field_->mapTo(this, QPoint(0, field_->height())));
}

void ConnectionPage::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  placePanel();
}

void ConnectionPage::select(const Peer& peer) {
  // Set without updating_, so the ID model's listener passes the text on to the field. Dropping
  // the focus afterwards hides the panel.
  idController_->text = formatID(peer.id);
  idController_->notifyListeners();
  field_->clearFocus();
}

void ConnectionPage::openMenu(QPoint at) {
  menuOpen_.set(true);
  std::vector<std::shared_ptr<MenuEntryBase>> entries;
  // The further connection kinds depend on the stored access profile; without the permission the
  // entry list stays empty.
  if (advancedSessionAllowed(storedAccessProfileFromLocalOptions(ctx_))) {
    struct Item {
      QString text;
      ConnectKinds kinds;
    };
    const std::vector<Item> items = {
        {ctx_.translator().translate("Transfer file"), {.isFileTransfer = true}},
        {ctx_.translator().translate("View camera"), {.isViewCamera = true}},
        {ctx_.translator().translate("Terminal") + " (beta)", {.isTerminal = true}},
        {ctx_.translator().translate("TCP tunneling"), {.isTcpTunneling = true}},
    };
    QPointer<ConnectionPage> self(this);
    for (const Item& item : items) {
      auto entry = std::make_shared<MenuEntryButton>();
      QString text = item.text;
      entry->labelBuilder = [text](const MenuTextStyle& style) -> QWidget* {
        auto* l = new QLabel(text);
        l->setObjectName("ConnectMenuEntry");
        applyTextStyle(l, style);
        return l;
      };
      ConnectKinds kinds = item.kinds;
      entry->action = [self, kinds] {
        if (self) self->onConnect(kinds);
      };
      entry->padding = QMargins(12, 0, 12, 0);
      entry->dismissOnClicked = true;
      entries.push_back(entry);
    }
  }
  QPointer<ConnectionPage> self(this);
  // Holds the entries by value, since the local vector ends with this method while the menu may
  // build its rows later.
  auto builder = [self, entries](const MenuNavigator& nav) -> std::vector<QWidget*> {
    if (!self) return {};
    return buildMenuEntries(entries, self, MenuConfig{3, std::nullopt}, nav);
  };
  // Captures nothing and takes its data as parameters, which are copied into the coroutine's
  // frame. Captures would live in the lambda object, which ends with openMenu while the menu is
  // still open.
  auto shown = [](QPointer<ConnectionPage> page, PopupMenuRoute::ItemsBuilder items, QPointF point) -> QCoro::Task<> {
    if (!page) co_return;
    QWidget* context = page;
    auto menu = showMenu(context, std::move(items), point, 8.0);
    co_await menu;
    // Reached when the menu has closed; this turns the arrow back, unless the page went away
    // during the wait.
    if (page) page->menuOpen_.set(false);
  };
  detach(shown(self, builder, QPointF(at)), &ctx_.log(), "connect menu");
}

QCoro::Task<> ConnectionPage::prefillLastId() {
  QPointer<ConnectionPage> self(this);
  auto call = ctx_.bind().mainGetLastRemoteId();
  std::string answer = co_await call;
  if (!self) co_return;
  const QString last = QString::fromStdString(answer);
  // Compares without the display spaces, as the stored ID carries none. An equal ID causes no
  // notification, which would write the field again.
  if (last != trimID(idController_->text)) {
    idController_->text = formatID(last);
    idController_->notifyListeners();
  }
}

}  // namespace korvane
