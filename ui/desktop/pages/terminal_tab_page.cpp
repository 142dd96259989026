/*
 * Runs a window of terminal tabs, from opening and restoring them to closing them and asking about
 * remote clipboard writes. A request from the window arguments, a window method, a key or a button
 * gets its number from takeTerminalId, and addTab turns it into a page and hands that to the tab
 * controller. The controller's keys, "<peer>_<number>", are the shared state: methods parse them
 * to find a tab's peer and terminal. closeTab and closeAllTabs both go through
 * closeTerminalSessionIfNeeded, which decides whether the remote terminal ends or is kept.
 * Coroutines can outlive the page, so they hold a weak flag and test it after a wait before
 * touching members.
 */
#include "desktop/pages/terminal_tab_page.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

#include <algorithm>
#include <coroutine>

#include "common/debug_log.hpp"
#include "common/json_fields.hpp"
#include "common/tasks.hpp"
#include "common/timer_service.hpp"
#include "common/widgets/dialog/audit_dialogs.hpp"
#include "desktop/pages/shell_pages.hpp"
#include "desktop/pages/terminal_connection_manager.hpp"
#include "desktop/pages/terminal_page.hpp"
#include "desktop/widgets/tabbar/close_confirm.hpp"
#include "desktop/widgets/tabbar/tabbar_widget.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/app_shell.hpp"
#include "main/dialogs/dialog_manager.hpp"
#include "main/instance_context.hpp"
#include "main/link_handler.hpp"
#include "main/options.hpp"
#include "main/overlay_layer.hpp"
#include "main/shell_helpers.hpp"
#include "main/tab_controller.hpp"
#include "main/multi_window_manager.hpp"
#include "main/theme.hpp"
#include "main/translate.hpp"
#include "main/window_hub.hpp"
#include "models/session_model/session_ffi.hpp"
#include "models/terminal_copy_shortcut/terminal_copy_shortcut.hpp"
#include "models/terminal_model/terminal_model.hpp"

namespace korvane {

using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kPrefix = "[TerminalTabPage] ";
// Session option that decides in closeTerminalSessionIfNeeded whether a closing tab may leave its
// remote terminal running; the tab menu's check box shows and flips the same option.
constexpr const char* kPersistentToggle = "terminal-persistent";
// The terminal symbol; the icon font has no outlined form of it.
const QString kTerminalIcon = QString(QChar(0xEB8E));

// An integer in 1 … kMaxTerminalId; anything else gives none.
std::optional<int32_t> terminalIdOf(const Json& v) {
  // Refuses strings, fractions and booleans as well, so "3" in quotes or 3.0 gives none rather
  // than a converted number.
  if (!v.is_number_integer()) return std::nullopt;
  // The parser stores non-negative numbers as unsigned, and one above the int64 range would turn
  // negative if read as signed. It is therefore compared as uint64 first, and the narrowing to
  // int32 comes after the range check.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u < 1 || u > uint64_t(kMaxTerminalId)) return std::nullopt;
    return int32_t(u);
  }
  auto i = v.get<int64_t>();
  if (i < 1 || i > kMaxTerminalId) return std::nullopt;
  return int32_t(i);
}

// Joins at most shown ids starting at index from and marks a cut list with dots. With ids 1 to 5,
// from 2 and shown 2 it gives "3, 4, ..."; with shown 3 it gives "3, 4, 5". A from beyond the end
// gives an empty text.
QString idList(const std::vector<int32_t>& ids, std::size_t from, std::size_t shown) {
  QStringList out;
  for (std::size_t i = from; i < ids.size() && i < from + shown; ++i) out << QString::number(ids[i]);
  if (ids.size() > from + shown) out << "...";
  return out.join(", ");
}

// Waits for a batch of detached steps, at most until its timer fires.
struct CloseBatch {
  // Steps still running plus the starter's own hold. A step that ends after the timeout still
  // counts down here, so the batch has to stay owned by the steps and not just by the waiter.
  int pending = 0;
  bool done = false;
  bool timedOut = false;
  // The suspended coroutine to continue, empty until something really waits; finish takes it out
  // before resuming, so it is resumed once at most.
  std::coroutine_handle<> waiter;
  Timer timer;
  // Ends the wait from whichever side comes first, the last step or the timer; the later one finds
  // done set and returns. The timer is cancelled only when the steps won, since otherwise it is
  // the timer that is calling.
  void finish(bool byTimer) {
    if (done) return;
    done = true;
    timedOut = byTimer;
    if (!byTimer) timer.cancel();
    // Resuming runs the waiting coroutine right here, possibly to its end, where it drops its
    // share of the batch. Nothing may use the members after this, and the caller must hold a share
    // of its own.
    if (auto h = std::exchange(waiter, {})) h.resume();
  }
};

// Holds a plain pointer and is awaited as a named object (GCC 12 destroys temporary
// awaiters of a co_await twice).
struct BatchAwaiter {
  CloseBatch* batch;
  // A batch that is already done is not suspended on, because no later finish would resume it.
  bool await_ready() const noexcept { return batch->done; }
  void await_suspend(std::coroutine_handle<> h) { batch->waiter = h; }
  void await_resume() const noexcept {}
};

QString errorText(const std::exception& e) { return QString::fromUtf8(e.what()); }

}  // namespace

// Builds the key that parseTerminalTabKey takes apart again; the two have to change together.
QString terminalTabKey(const QString& peerId, int32_t terminalId) { return peerId + "_" + QString::number(terminalId); }

// Splits at the last underscore, so a peer id may contain underscores itself: "a_b_3" gives peer
// "a_b" and terminal 3. A key with no underscore or with an empty peer part, such as "_3", gives
// none. The range 1 to kMaxTerminalId is not checked here. Without a log the refusal is silent,
// which suits the loops that merely skip foreign keys.
std::optional<TerminalTabKey> parseTerminalTabKey(const QString& key, DebugLog* log) {
  const qsizetype at = key.lastIndexOf('_');
  if (at <= 0) {
    if (log) log->print(QString(kPrefix) + "Invalid tabKey format: " + key);
    return std::nullopt;
  }
  // toInt would also take a number with blanks around it; the pattern admits just an optional sign
  // and digits. Digits that overflow an int pass the pattern but leave ok false.
  static const QRegularExpression decimal(QStringLiteral("^[+-]?[0-9]+$"));
  const QString tail = key.mid(at + 1);
  bool ok = false;
  const int id = decimal.match(tail).hasMatch() ? tail.toInt(&ok, 10) : 0;
  if (!ok) {
    if (log) log->print(QString(kPrefix) + "Invalid terminalId in tabKey: " + key);
    return std::nullopt;
  }
  return TerminalTabKey{key.left(at), id};
}

// The order matters: the controller and its callbacks come first, then the session preparer, then
// the tab bar and the state listener, and the first tab last, since making its page already uses
// them. Parameters that are not an object count as empty, which leaves the window without a first
// tab.
TerminalTabPage::TerminalTabPage(InstanceContext& ctx, Json params, QWidget* parent)
    : QWidget(parent), ctx_(ctx), params_(params.is_object() ? std::move(params) : Json::object()) {
  setObjectName("TerminalTabPage");
  if (auto it = params_.find("windowId"); it != params_.end() && it->is_number_integer())
    windowId_ = it->get<int>();
  else if (ctx.kWindowId)
    windowId_ = *ctx.kWindowId;

  controller_ = std::make_shared<DesktopTabController>(ctx, DesktopTabType::terminal);
  ctx.registry().put<DesktopTabController>(controller_);
  registerCloseConfirmQuestion(ctx);
  std::weak_ptr<bool> alive = alive_;
  // The weak flag expires with the page's members, so a callback that a longer-lived owner still
  // holds does nothing once the page is gone.
  controller_->onTabSelected = [this, alive](const QString& keyOrPeer) {
    if (alive.expired()) return;
    // The controller names the selected tab's key, each page its peer id.
    const bool isKey = controller_->indexOf(keyOrPeer) >= 0;
    setTitleFor(keyOrPeer, isKey);
  };
  // The notice goes first, as it belongs to the removed tab; onRemoveId then closes the window if
  // this was the last one.
  controller_->onTabRemoved = [this, alive](int, const QString& key) {
    if (alive.expired()) return;
    closeClipboardNoticeForTab(key);
    onRemoveId();
  };
  controller_->onCloseWindow = [this, alive]() -> QCoro::Task<> {
    if (alive.expired()) co_return;
    auto closing = closeWindowFromConnection();
    co_await closing;
  };
  // Each new session of a peer shows its dialogs over this window and runs on its clock.
  TerminalConnectionManager::setSessionPreparer(ctx, [this, alive](const std::string& peerId, SessionEnv& env) {
    if (alive.expired()) return;
    env.timers = &ctx_.timers();
    wireSessionEnv(ctx_, dialogsFor(QString::fromStdString(peerId)), env);
    env.window.kind = SessionWindow::Kind::terminal;
  });
  // The coordinator reports its changes here, so the notice's buttons follow its state without the
  // actions having to enable or disable them.
  coordinator_.listen(this, [this] { refreshClipboardNotice(); });

  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  DesktopTabOptions o;
  // The tabs carry their own labels ("<alias or id> #<terminal id>").
  o.labelGetter = false;
  o.selectedBorderColor = QColor::fromRgba(0xFF0071FF);
  o.onWindowCloseButton = [this, alive]() -> QCoro::Task<bool> {
    if (alive.expired()) co_return true;
    auto closing = handleWindowCloseButton();
    co_return co_await closing;
  };
  o.tabMenuBuilder = [this, alive](const QString& key) -> QWidget* {
    if (alive.expired()) return nullptr;
    return buildTabMenu(key);
  };
  auto* add = new ActionIcon(ctx, QString(QChar(0xE145)), 14, 27);
  add->setObjectName("AddTerminalButton");
  add->message = "New tab";
  add->setToolTip(ctx.translator().translate(add->message));
  add->onTap = [this, alive] {
    if (!alive.expired()) addNewTerminalForCurrentPeer();
  };
  o.tail = add;
  tab_ = new DesktopTab(ctx, *controller_, std::move(o), this);
  l->addWidget(tab_);
  // Runs on a change of the tab list, so a page whose tab has gone is given up wherever the
  // removal came from.
  controller_->state.listen(this, [this] { dropUnusedPages(); });

  const auto id = textOf(params_, "id");
  if (id && !id->empty()) {
    std::optional<int32_t> given;
    if (auto t = params_.find("terminalId"); t != params_.end() && !t->is_null()) {
      // An unusable number is logged and left empty, so the tab still opens, under the next free
      // number.
      given = terminalIdOf(*t);
      if (!given) ctx.log().print(QString(kPrefix) + "Ignoring the window's terminal id " + QString::fromStdString(t->dump()));
    }
    ConnectionParams p;
    p.password = textOf(params_, "password").value_or("");
    p.isSharedPassword = flagOf(params_, "isSharedPassword").value_or(false);
    p.forceRelay = flagOf(params_, "forceRelay").value_or(false);
    p.connToken = textOf(params_, "connToken");
    // takeTerminalId gives none when the window has run out of numbers; then no tab opens.
    if (auto tid = takeTerminalId(given))
      addTab(QString::fromStdString(*id), *tid, p, flagOf(params_, kTerminalAdminKey).value_or(false));
  } else {
    ctx.log().print(QString(kPrefix) + "No peer id in the window arguments");
  }

  // The window's keys reach the handler whatever has the focus.
  qApp->installEventFilter(this);
  restoreTabWindowPositionLater(this, ctx, WindowType::Terminal, windowId_);
}

// The weak flags do not expire until the members are destroyed after this body, so callbacks would
// still run during it. The event filter, the preparer and the controller's callbacks are therefore
// taken away before the tab bar and the pages are deleted.
TerminalTabPage::~TerminalTabPage() {
  *alive_ = false;
  qApp->removeEventFilter(this);
  coordinator_.clear();
  // The closer sets noticeCloser_ to null while it runs, so it is moved out of the member before
  // the call.
  if (noticeCloser_) std::exchange(noticeCloser_, nullptr)();
  TerminalConnectionManager::setSessionPreparer(ctx_, nullptr);
  controller_->onTabRemoved = nullptr;
  controller_->onTabSelected = nullptr;
  controller_->onCloseWindow = nullptr;
  // The bar goes while the controller it observes is still there, then the pages (which
  // release their sessions).
  delete tab_;
  tab_ = nullptr;
  // The list holds guarded pointers, so a page that was deleted earlier reads as null here and
  // deleting it does nothing.
  for (auto& p : pages_) delete p.data();
  pages_.clear();
  // Pages of removed tabs still waiting for their deletion go now, while the window's
  // state they use is there.
  for (TerminalPage* p : findChildren<TerminalPage*>(QString(), Qt::FindDirectChildrenOnly)) delete p;
}

QStringList TerminalTabPage::tabKeys() const {
  QStringList out;
  for (const TabInfo& t : controller_->value().tabs) out << t.key;
  return out;
}

// Null when the key's widget is missing or is not a TerminalPage.
TerminalPage* TerminalTabPage::page(const QString& tabKey) const {
  return qobject_cast<TerminalPage*>(controller_->widget(tabKey));
}

// Looks up without creating; dialogsFor is the one that makes the entry.
OverlayDialogManager* TerminalTabPage::dialogsOf(const QString& peerId) const {
  auto& all = TerminalConnectionManager::sessionDialogs(ctx_);
  auto it = all.find(peerId.toStdString());
  return it == all.end() ? nullptr : it->second.get();
}

// Gives the peer's dialog manager, making it on first use, and points it at this window's overlay
// layer. The map belongs to the connection manager's side, not to this page, so an entry found
// here may still be tied to another layer and is moved over.
OverlayDialogManager& TerminalTabPage::dialogsFor(const QString& peerId) {
  auto& d = TerminalConnectionManager::sessionDialogs(ctx_)[peerId.toStdString()];
  if (!d) d = std::make_shared<OverlayDialogManager>(ctx_);
  OverlayLayer* layer = OverlayLayer::install(this);
  if (d->overlay() != layer) d->setOverlayState(layer);
  return *d;
}

// Takes either a tab key or a bare peer id. A key that cannot be parsed leaves the title as it
// was, and so does a window the hub no longer has open.
void TerminalTabPage::setTitleFor(const QString& keyOrPeer, bool isKey) {
  QString peer = keyOrPeer;
  if (isKey) {
    auto k = parseTerminalTabKey(keyOrPeer, &ctx_.log());
    if (!k) return;
    peer = k->peerId;
  }
  WindowHub& hub = shellOf(ctx_).hub();
  if (hub.isOpen(windowId_)) hub.setTitle(windowId_, getWindowNameWithId(ctx_, peer));
}

// Reserves a terminal number for this window. A given number is accepted as it is and pushes the
// counter past it: with the counter at 3, a given 7 moves it to 8, and a given 2 after that leaves
// it at 8. Automatic numbers therefore do not collide with numbers given earlier, and numbers of
// closed tabs are not handed out again automatically.
std::optional<int32_t> TerminalTabPage::takeTerminalId(std::optional<int32_t> given) {
  if (given) {
    if (*given < 1 || *given > kMaxTerminalId) {
      ctx_.log().print(QString(kPrefix) + "Terminal id out of range: " + QString::number(*given));
      return std::nullopt;
    }
    if (*given >= nextTerminalId_) nextTerminalId_ = *given + 1;
    return given;
  }
  // A given number equal to the maximum also brings the counter here, even if lower numbers were
  // not used.
  if (nextTerminalId_ > kMaxTerminalId) {
    ctx_.log().print(QString(kPrefix) + "No terminal id left in this window");
    return std::nullopt;
  }
  return nextTerminalId_++;
}

// Counts by parsing the keys, so the tab being closed is included for as long as the controller
// still lists it.
int TerminalTabPage::tabCountOfPeer(const QString& peerId) const {
  int n = 0;
  for (const TabInfo& t : controller_->value().tabs)
    if (auto k = parseTerminalTabKey(t.key); k && k->peerId == peerId) ++n;
  return n;
}

std::vector<int32_t> TerminalTabPage::terminalIdsOfPeer(const QString& peerId) const {
  std::vector<int32_t> out;
  for (const TabInfo& t : controller_->value().tabs)
    if (auto k = parseTerminalTabKey(t.key); k && k->peerId == peerId) out.push_back(k->terminalId);
  return out;
}

// Opens the tab or, if its key exists already, selects that one and ignores the new parameters;
// this keeps keys unique, on which the lookups by key rely.
void TerminalTabPage::addTab(const QString& peerId, int32_t terminalId, const ConnectionParams& params, bool admin) {
  const QString key = terminalTabKey(peerId, terminalId);
  if (controller_->indexOf(key) >= 0) {
    controller_->jumpToByKey(key);
    return;
  }
  OverlayDialogManager& dialogs = dialogsFor(peerId);
  TerminalPageArgs a;
  a.peerId = peerId;
  a.password = params.password;
  a.isSharedPassword = params.isSharedPassword;
  a.forceRelay = params.forceRelay;
  a.connToken = params.connToken;
  a.admin = admin;
  a.terminalId = terminalId;
  a.tabKey = key;
  a.tabController = controller_;
  a.dialogs = &dialogs;
  // The closures keep a copy of the peer, key and number, which stays valid when the tab itself is
  // gone.
  const TerminalClipboardSource source{peerId, key, terminalId};
  std::weak_ptr<bool> alive = alive_;
  // Decided once, when the tab is made: without the callback the page refuses blocked writes. The
  // other conditions are tested again at the time of a write, in canWriteClipboard.
  if (canHandleClipboardWriteRequest())
    a.onClipboardWriteBlocked = [this, alive, source](const QString& text) {
      if (!alive.expired()) handleClipboardWriteBlocked(source, text);
    };
  a.onClipboardWritten = [this, alive, source](const QString&) {
    if (!alive.expired()) handleClipboardWriteSucceeded(source);
  };
  auto* p = new TerminalPage(ctx_, std::move(a), this);
  // A child made while its parent is visible stays hidden until shown, and the tab bar decides
  // which page to show.
  p->hide();
  // The page has to be in the list before the controller changes, because that change runs
  // dropUnusedPages over the list.
  pages_.push_back(p);
  const QString alias = QString::fromStdString(ctx_.bind().mainGetPeerOptionSync(peerId.toStdString(), "alias"));
  TabInfo t;
  t.key = key;
  t.label = (alias.isEmpty() ? peerId : alias) + " #" + QString::number(terminalId);
  t.activeIcon = kTerminalIcon;
  t.inactiveIcon = kTerminalIcon;
  t.page = p;
  // The action carries the key and not an index, which would shift when other tabs are closed or
  // moved.
  t.closeAction = [this, alive, key] {
    if (!alive.expired()) detach(closeTab(key), &ctx_.log(), "closing a terminal tab");
  };
  controller_->add(std::move(t));
}

void TerminalTabPage::addNewTerminalForCurrentPeer() {
  const DesktopTabState& s = controller_->value();
  // The selection can be out of range when there are no tabs, and then there is no peer to copy
  // from.
  if (s.selected < 0 || s.selected >= int(s.tabs.size())) return;
  if (auto k = parseTerminalTabKey(s.tabs[std::size_t(s.selected)].key, &ctx_.log())) addNewTerminal(k->peerId);
}

// Copies the connection parameters of the first tab of the peer that has a terminal page, so a
// peer without an open tab gets nothing. The administrator flag is not copied. A number is taken
// only after such a tab is found, so a failed call uses none up.
void TerminalTabPage::addNewTerminal(const QString& peerId, std::optional<int32_t> terminalId) {
  for (const TabInfo& t : controller_->value().tabs) {
    auto k = parseTerminalTabKey(t.key);
    if (!k || k->peerId != peerId) continue;
    auto* seed = qobject_cast<TerminalPage*>(t.page.data());
    if (!seed) continue;
    ConnectionParams p;
    p.password = seed->args().password;
    p.isSharedPassword = seed->args().isSharedPassword;
    p.forceRelay = seed->args().forceRelay;
    p.connToken = seed->args().connToken;
    if (auto id = takeTerminalId(terminalId)) addTab(peerId, *id, p);
    return;
  }
}

// ---- closing ----

QCoro::Task<> TerminalTabPage::closeTab(QString tabKey) {
  if (closingTabKeys_.count(tabKey)) co_return;
  closingTabKeys_.insert(tabKey);
  std::weak_ptr<bool> alive = alive_;
  try {
    std::optional<int> peerTabCount;
    // Counted before the first wait, so tabs that close while the question is open do not change
    // the decision below. A key that cannot be parsed leaves the count empty.
    if (auto k = parseTerminalTabKey(tabKey, &ctx_.log())) peerTabCount = tabCountOfPeer(k->peerId);
    auto asked = desktopTryShowTabAuditDialogCloseCancelled(ctx_, tabKey, *controller_);
    const bool cancelled = co_await asked;
    if (alive.expired()) co_return;
    if (cancelled) {
      closingTabKeys_.erase(tabKey);
      co_return;
    }
    std::optional<std::string> cleanupError;
    try {
      // A failure in here is kept and logged but does not stop the removal, so an unreachable peer
      // cannot leave a tab that will not close. Cancellation is passed on instead of being treated
      // as such a failure.
      auto step = closeTerminalSessionIfNeeded(tabKey, peerTabCount);
      co_await step;
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      cleanupError = e.what();
    }
    if (alive.expired()) co_return;
    if (cleanupError)
      ctx_.log().print(QString(kPrefix) + "Session cleanup failed for " + tabKey + ": " +
                       QString::fromStdString(*cleanupError));
    controller_->closeBy(tabKey);
  } catch (const Cancelled&) {
    if (alive.expired()) co_return;
    closingTabKeys_.erase(tabKey);
    throw;
  } catch (const std::exception& e) {
    if (alive.expired()) co_return;
    ctx_.log().print(QString(kPrefix) + "Error closing tab " + tabKey + ": " + errorText(e));
  }
  if (!alive.expired()) closingTabKeys_.erase(tabKey);
}

// Ends the remote terminal behind a tab unless the session keeps its terminals. With the option
// on, the peer's last tab leaves its terminal running: a count of 2 ends this one, a count of 1
// keeps it. persistAll keeps them regardless of the count. With the option off the terminal is
// ended in either case.
QCoro::Task<> TerminalTabPage::closeTerminalSessionIfNeeded(QString tabKey, std::optional<int> peerTabCount,
                                                            bool persistAll) {
  // A closeTab already waiting on its question when the whole window starts to close comes through
  // here afterwards and must follow the window's rule, not its own count.
  if (isClosingAllTabs_) persistAll = true;
  auto k = parseTerminalTabKey(tabKey, &ctx_.log());
  if (!k) co_return;
  // Looks up the session without making one; with no session there is no remote terminal to end.
  std::shared_ptr<FFI> connection = TerminalConnectionManager::getExistingConnection(ctx_, k->peerId.toStdString());
  if (!connection) co_return;
  if (ctx_.bind().sessionGetToggleOptionSync(connection->sessionId(), kPersistentToggle)) {
    if (persistAll) co_return;
    const int count = peerTabCount ? *peerTabCount : tabCountOfPeer(k->peerId);
    if (count <= 1) co_return;
  }
  // When this hook is set it replaces the call on the model, and no model needs to exist.
  if (seams_.closeRemoteTerminal) {
    auto step = seams_.closeRemoteTerminal(tabKey);
    co_await step;
    co_return;
  }
  auto it = connection->terminalModels().find(k->terminalId);
  if (it == connection->terminalModels().end()) co_return;
  // The share keeps the model alive during the wait, even if the session's map loses it meanwhile.
  std::shared_ptr<TerminalModel> model = it->second;
  auto closing = model->closeTerminal();
  co_await closing;
}

// Clears the tabs at once and then waits for the remote terminals to close, for kCloseAllTimeoutMs
// at most, so a silent peer cannot hold up the window.
QCoro::Task<> TerminalTabPage::closeAllTabs() {
  // Has to be set before any wait: closeTerminalSessionIfNeeded and restoreSessions read it, the
  // latter to stop adding tabs to a closing window.
  isClosingAllTabs_ = true;
  // Taken before the clear below, which empties the list the keys come from.
  const QStringList keys = tabKeys();
  coordinator_.clear();
  if (noticeCloser_) noticeCloser_();
  controller_->clear();
  auto batch = std::make_shared<CloseBatch>();
  batch->pending = 1;  // the loop's own hold, so that quick steps cannot end the batch early
  int started = 0;
  DebugLog* log = &ctx_.log();
  for (const QString& key : keys) {
    // closeTab is already at work on this tab and ends its terminal itself; a second request here
    // would close it twice.
    if (closingTabKeys_.count(key)) continue;
    ++started;
    ++batch->pending;
    // The task runs as far as its first wait at once, so the terminals close side by side and the
    // time limit covers them together rather than one after another.
    auto step = closeTerminalSessionIfNeeded(key, std::nullopt, true);
    // The values are passed as parameters because they are then copied into the coroutine's frame;
    // captures would vanish with the temporary lambda at the end of this statement.
    detach(
        [](QCoro::Task<> s, QString k, DebugLog* lg, std::weak_ptr<bool> alive,
           std::shared_ptr<CloseBatch> b) -> QCoro::Task<> {
          std::optional<std::string> error;
          try {
            co_await s;
          } catch (const std::exception& e) {
            error = e.what();
          }
          if (error && !alive.expired())
            lg->print(QString(kPrefix) + "Session cleanup failed for " + k + ": " + QString::fromStdString(*error));
          if (--b->pending == 0) b->finish(false);
        }(std::move(step), key, log, alive_, batch),
        log, "terminal session cleanup");
  }
  // Gives back the loop's hold. With one quick and one slow step the count runs 1, 2, 1, 2 and is
  // 1 after this, so the wait goes on until the slow step brings it to 0. If every step was quick
  // it reaches 0 here and no timer is started.
  if (--batch->pending == 0) batch->done = true;
  if (started == 0 || batch->done) co_return;
  // The timer sits inside the batch, so a strong share in its callback would make the batch keep
  // itself alive.
  std::weak_ptr<CloseBatch> weak = batch;
  batch->timer = singleShot(ctx_.timers(), kCloseAllTimeoutMs, [weak] {
    if (auto b = weak.lock()) {
      b->timer.release();
      b->finish(true);
    }
  });
  std::weak_ptr<bool> alive = alive_;
  BatchAwaiter awaiter{batch.get()};
  co_await awaiter;
  if (batch->timedOut && !alive.expired())
    ctx_.log().print(QString(kPrefix) + "Session cleanup timed out for batch close");
}

// The answer says whether the window may close. A single tab gets its own audit question, several
// tabs get one common question if the option asks for it, and an empty window closes without any.
// If the page disappears during a question the answer is true, as nothing is left to keep open.
QCoro::Task<bool> TerminalTabPage::handleWindowCloseButton() {
  std::weak_ptr<bool> alive = alive_;
  const int n = controller_->length();
  if (n == 1) {
    auto asked = desktopTryShowTabAuditDialogCloseCancelled(ctx_, controller_->value().tabs[0].key, *controller_);
    const bool cancelled = co_await asked;
    if (alive.expired()) co_return true;
    if (cancelled) co_return false;
  }
  if (n <= 1) {
    auto closing = closeAllTabs();
    co_await closing;
    co_return true;
  }
  bool answer = true;
  const QString option = QString::fromStdString(ctx_.bind().mainGetLocalOption(kConfirmClosingTabsOption));
  if (option2bool(kConfirmClosingTabsOption, option)) {
    auto asked = closeConfirmDialog(ctx_);
    answer = co_await asked;
    if (alive.expired()) co_return true;
  }
  if (answer) {
    auto closing = closeAllTabs();
    co_await closing;
  }
  co_return answer;
}

// The hub is asked again after the wait, since the window may have been closed by another way in
// the meantime.
QCoro::Task<> TerminalTabPage::closeWindowFromConnection() {
  std::weak_ptr<bool> alive = alive_;
  auto closing = closeAllTabs();
  co_await closing;
  if (alive.expired()) co_return;
  WindowHub& hub = shellOf(ctx_).hub();
  if (hub.isOpen(windowId_)) hub.close(windowId_);
}

void TerminalTabPage::onRemoveId() {
  if (controller_->length() > 0) return;
  WindowHub& hub = shellOf(ctx_).hub();
  const int id = windowId_;
  // Queued, because this runs inside the controller's removal callback and closing the window at
  // once could destroy the page and controller underneath it. The call captures the hub and the
  // number but not the page, and checks again that the window is still open.
  QMetaObject::invokeMethod(
      &hub,
      [&hub, id] {
        if (hub.isOpen(id)) hub.close(id);
      },
      Qt::QueuedConnection);
}

void TerminalTabPage::dropUnusedPages() { dropUnusedTabPages(pages_, controller_->value()); }

// ---- restoring kept terminals ----

QCoro::Task<> TerminalTabPage::restoreSessions(QString text) {
  Json j;
  try {
    j = Json::parse(text.toStdString());
    if (!j.is_object()) throw std::runtime_error(std::string("not a JSON object but ") + j.type_name());
  } catch (const std::exception& e) {
    ctx_.log().print(QString("Error parsing JSON arguments in _restoreSessions: ") + e.what());
    co_return;
  }
  // The set removes duplicates and sorts, so when the limit below applies the lowest numbers are
  // restored.
  std::set<int32_t> ids;
  int dropped = 0;
  if (auto ps = j.find("persistent_sessions"); ps != j.end() && !ps->is_null()) {
    if (!ps->is_array()) {
      ctx_.log().print(QString(kPrefix) + "Ignoring persistent_sessions that is not a list: " +
                       QString::fromUtf8(ps->type_name()));
    } else {
      for (const Json& v : *ps) {
        if (auto id = terminalIdOf(v))
          ids.insert(*id);
        else
          ++dropped;
      }
    }
  }
  if (dropped > 0)
    ctx_.log().print(QString(kPrefix) + "Ignoring " + QString::number(dropped) +
                     " persistent session ids that are not terminal ids (1 to " + QString::number(kMaxTerminalId) + ")");
  QString peer = QString::fromStdString(textOf(j, "peer_id").value_or(""));
  // An answer that names no peer is taken to concern the selected tab's peer.
  if (peer.isEmpty()) {
    const DesktopTabState& s = controller_->value();
    if (s.selected < 0 || s.selected >= int(s.tabs.size())) {
      ctx_.log().print(QString(kPrefix) + "Skip restore: no selected tab");
      co_return;
    }
    auto k = parseTerminalTabKey(s.tabs[std::size_t(s.selected)].key, &ctx_.log());
    if (!k) co_return;
    peer = k->peerId;
  }
  const std::vector<int32_t> open = terminalIdsOfPeer(peer);
  if (open.empty()) {
    ctx_.log().print(QString(kPrefix) + "Skip restore: no seed tab for peer " + peer);
    co_return;
  }
  std::vector<int32_t> todo;
  for (int32_t id : ids)
    if (std::find(open.begin(), open.end(), id) == open.end()) todo.push_back(id);
  // Limits how many tabs one answer can open; the rest are named in the log, up to 20 of them,
  // before the list is cut.
  if (int(todo.size()) > kMaxRestoredPerAnswer) {
    ctx_.log().print(QString(kPrefix) + "Restoring " + QString::number(kMaxRestoredPerAnswer) + " of " +
                     QString::number(todo.size()) + " kept terminals of peer " + peer + "; not restored: " +
                     idList(todo, kMaxRestoredPerAnswer, 20));
    todo.resize(kMaxRestoredPerAnswer);
  }
  std::weak_ptr<bool> alive = alive_;
  for (std::size_t i = 0; i < todo.size(); ++i) {
    // The first tab opens at once and the interval lies between tabs. During that wait the page
    // can go, the window can start closing or the user can close tabs, so these are checked anew
    // each time round.
    if (i > 0) {
      auto wait = sleepFor(ctx_.timers(), kRestoreIntervalMs);
      co_await wait;
      if (alive.expired() || isClosingAllTabs_) co_return;
    }
    // A restore needs a tab of the peer whose connection it copies.
    if (tabCountOfPeer(peer) == 0) {
      ctx_.log().print(QString(kPrefix) + "Restore ended: no tab left for peer " + peer);
      co_return;
    }
    // The user may have opened this terminal during the waits; addTab would then jump to it and
    // take the selection away.
    if (controller_->indexOf(terminalTabKey(peer, todo[i])) >= 0) continue;
    addNewTerminal(peer, todo[i]);
  }
}

// ---- window methods and keys ----

QCoro::Task<Json> TerminalTabPage::handle(QString method, Json arg, int fromWindowId) {
  ctx_.log().print("[Remote Terminal] call " + method + " from window " + QString::number(fromWindowId));
  std::weak_ptr<bool> alive = alive_;
  if (method == "new_terminal") {
    // Parsed without exceptions: broken text gives a discarded value, which is not an object and
    // so ends in the missing-id branch.
    Json r = arg.is_string() ? Json::parse(arg.get<std::string>(), nullptr, false) : Json();
    auto id = r.is_object() ? textOf(r, "id") : std::nullopt;
    if (!id || id->empty()) {
      ctx_.log().print(QString(kPrefix) + "new_terminal without a peer id");
      co_return Json();
    }
    // The window comes to the front before the tab is added, and the page may be gone by the end
    // of that wait.
    auto top = windowOnTop(ctx_, windowId_);
    co_await top;
    if (alive.expired()) co_return Json();
    std::optional<int32_t> given;
    if (auto t = r.find("terminalId"); t != r.end() && !t->is_null()) {
      given = terminalIdOf(*t);
      if (!given) {
        ctx_.log().print(QString(kPrefix) + "Ignoring the terminal id " + QString::fromStdString(t->dump()) +
                         " of new_terminal");
      }
    }
    ConnectionParams p;
    p.password = textOf(r, "password").value_or("");
    p.isSharedPassword = flagOf(r, "isSharedPassword").value_or(false);
    p.forceRelay = flagOf(r, "forceRelay").value_or(false);
    p.connToken = textOf(r, "connToken");
    if (auto tid = takeTerminalId(given))
      addTab(QString::fromStdString(*id), *tid, p, flagOf(r, kTerminalAdminKey).value_or(false));
    co_return Json();
  }
  if (method == "restore_terminal_sessions") {
    if (!arg.is_string()) {
      ctx_.log().print("Error parsing JSON arguments in _restoreSessions: not a text");
      co_return Json();
    }
    auto restoring = restoreSessions(QString::fromStdString(arg.get<std::string>()));
    co_await restoring;
    co_return Json();
  }
  if (method == "onDestroy") {
    auto closing = closeAllTabs();
    co_await closing;
    co_return Json();
  }
  if (method == "rebuild") {
    reloadCurrentWindow(ctx_);
    co_return Json();
  }
  if (method == "active_session") {
    // Says yes only if the selected tab belongs to the peer, and then brings the window to the
    // front. A tab of that peer that is open but not selected gives false.
    if (!arg.is_string()) co_return Json(false);
    const QString peer = QString::fromStdString(arg.get<std::string>());
    const DesktopTabState& s = controller_->value();
    if (s.selected < 0 || s.selected >= int(s.tabs.size())) co_return Json(false);
    const QString key = s.tabs[std::size_t(s.selected)].key;
    const qsizetype at = key.lastIndexOf('_');
    if (at <= 0 || key.left(at) != peer) co_return Json(false);
    auto top = windowOnTop(ctx_, windowId_);
    co_await top;
    co_return Json(true);
  }
  co_return Json();
}

// Sits on the whole application, so it first rules out events for other windows and for objects
// that are not widgets. A key that a widget ignores climbs to its parents and passes here again;
// that is harmless because handleKeyEvent returns false only when it has done nothing.
bool TerminalTabPage::eventFilter(QObject* watched, QEvent* e) {
  if (e->type() != QEvent::KeyPress || !watched->isWidgetType()) return false;
  auto* w = static_cast<QWidget*>(watched);
  if (w->window() != window()) return false;
  return handleKeyEvent(static_cast<QKeyEvent*>(e));
}

// Returns true to swallow the key and false to let the terminal have it. Repeats from a held key
// are passed on, so holding the new-tab shortcut opens one tab.
bool TerminalTabPage::handleKeyEvent(QKeyEvent* e) {
  if (e->type() != QEvent::KeyPress || e->isAutoRepeat()) return false;
  const Qt::KeyboardModifiers mods = e->modifiers();
  const bool command = PlatformKeys::isCommand(mods);
  const bool shift = mods.testFlag(Qt::ShiftModifier);
  const bool option = mods.testFlag(Qt::AltModifier);
  const int key = e->key();
  const DesktopTabState& s = controller_->value();
  const int n = int(s.tabs.size());
  if (command && !shift && key == Qt::Key_T) {
    addNewTerminalForCurrentPeer();
    return true;
  }
  if (command && !shift && key == Qt::Key_W) {
    // The last tab is not closed by this key; the key goes on to the terminal instead.
    if (n < 2 || s.selected < 0 || s.selected >= n) return false;
    detach(closeTab(s.tabs[std::size_t(s.selected)].key), &ctx_.log(), "closing a terminal tab");
    return true;
  }
  // Swallowed at the first tab as well, so the terminal does not suddenly receive the arrow when
  // there is nowhere left to go; the right arrow does the same at the last tab.
  if (option && key == Qt::Key_Left) {
    if (s.selected > 0) controller_->jumpTo(s.selected - 1, true);
    return true;
  }
  if (option && key == Qt::Key_Right) {
    if (s.selected + 1 < n) controller_->jumpTo(s.selected + 1, true);
    return true;
  }
  if (command && key >= Qt::Key_1 && key <= Qt::Key_9) {
    // The digits count from 1 and the tabs from 0: with three tabs, 3 selects index 2, while 4
    // gives index 3 and goes on to the terminal.
    const int index = key - Qt::Key_1;
    if (index >= n) return false;
    controller_->jumpTo(index, true);
    return true;
  }
  return false;
}

// ---- tab menu ----

QWidget* TerminalTabPage::buildTabMenu(const QString& tabKey) {
  auto* menu = new QFrame;
  menu->setObjectName("TerminalTabMenu");
  menu->setFrameShape(QFrame::StyledPanel);
  menu->setAutoFillBackground(true);
  auto k = parseTerminalTabKey(tabKey, &ctx_.log());
  if (!k) return menu;
  auto* l = new QVBoxLayout(menu);
  l->setContentsMargins(4, 4, 4, 4);
  const QString peer = k->peerId;
  std::weak_ptr<bool> alive = alive_;
  auto* newTab = new QPushButton(ctx_.translator().translate("New tab"), menu);
  newTab->setObjectName("newTab");
  newTab->setFlat(true);
  // The menu can be deleted while the click is handled, so it is closed through a guarded pointer.
  QPointer<QFrame> guard(menu);
  connect(newTab, &QPushButton::clicked, this, [this, alive, peer, guard] {
    if (alive.expired()) return;
    addNewTerminal(peer);
    if (guard) guard->window()->close();
    closeClipboardNotice();
  });
  l->addWidget(newTab);
  auto* divider = new QFrame(menu);
  divider->setObjectName("divider");
  divider->setFrameShape(QFrame::HLine);
  l->addWidget(divider);
  auto* keep = new QCheckBox(ctx_.translator().translate("Keep terminal sessions on disconnect"), menu);
  keep->setObjectName("persistentSwitch");
  std::shared_ptr<FFI> session = ctx_.registry().tryFind<FFI>(TerminalConnectionManager::registryTag(peer.toStdString()));
  if (session) {
    // Set before the signal is connected. The other way round, showing a stored "on" would fire
    // toggled and flip the option off just by opening the menu.
    keep->setChecked(ctx_.bind().sessionGetToggleOptionSync(session->sessionId(), kPersistentToggle));
    const QUuid sid = session->sessionId();
    InstanceContext* c = &ctx_;
    // Captures the session's id and not the session, so an open menu does not keep a connection
    // alive. The call is given the option's name but not the box's state, which is why one change
    // of the box must send exactly one call.
    connect(keep, &QCheckBox::toggled, this, [c, sid](bool) {
      detachAwait(c->bind().sessionToggleOption(sid, kPersistentToggle), &c->log(), "session_toggle_option");
    });
  } else {
    // Without a session there is no option to read or flip, so the box is shown but cannot be
    // used.
    keep->setEnabled(false);
  }
  l->addWidget(keep);
  return menu;
}

// ---- the clipboard notice ----

bool TerminalTabPage::canConfigureClipboardPermission() {
  return !ctx_.bind().isDisableSettings() && !ctx_.options().isOptionFixed(kTerminalClipboardWriteOption);
}

bool TerminalTabPage::canHandleClipboardWriteRequest() {
  const QString option = QString::fromStdString(ctx_.bind().mainGetLocalOption(kTerminalClipboardWriteOption));
  return canHandleTerminalClipboardWriteRequest(canConfigureClipboardPermission(), option);
}

// Checks whether a write from this source may still go ahead. It is used when a write is blocked
// and again while the accepted write is completed, because the tab, the session or the permission
// can disappear while the notice waits.
bool TerminalTabPage::canWriteClipboard(const TerminalClipboardSource& source) {
  if (!canHandleClipboardWriteRequest()) return false;
  std::shared_ptr<FFI> connection = TerminalConnectionManager::getExistingConnection(ctx_, source.peerId.toStdString());
  if (!connection || connection->closed()) return false;
  const auto& permissions = connection->ffiModel().permissions;
  // A peer that has sent no clipboard entry counts as permitting it; only an explicit false
  // refuses.
  if (auto it = permissions.find("clipboard"); it != permissions.end() && !it->second) return false;
  if (controller_->indexOf(source.tabKey) < 0) return false;
  return connection->terminalModels().count(source.terminalId) != 0;
}

// Hands the text to the coordinator, which decides whether it becomes a request to show. A page on
// a hidden tab of a visible window still gets its notice.
void TerminalTabPage::handleClipboardWriteBlocked(const TerminalClipboardSource& source, const QString& text) {
  if (!isVisible() && !window()->isVisible()) return;
  const QString option = QString::fromStdString(ctx_.bind().mainGetLocalOption(kTerminalClipboardWriteOption));
  auto request = coordinator_.recordBlocked([this](const TerminalClipboardSource& s) { return canWriteClipboard(s); },
                                            option, source, text);
  if (request) showClipboardNotice(*request);
}

// Once a later write of the same source has reached the clipboard, the text still waiting is out
// of date, so its notice is closed.
void TerminalTabPage::handleClipboardWriteSucceeded(const TerminalClipboardSource& source) {
  if (coordinator_.currentForSource(source)) closeClipboardNotice();
}

// One banner serves all requests: if it is up already it is just refreshed. The buttons keep no
// request of their own; a click claims whichever one the coordinator then holds.
void TerminalTabPage::showClipboardNotice(const TerminalClipboardNoticeRequest& request) {
  if (notice_) {
    refreshClipboardNotice();
    return;
  }
  auto* banner = new QFrame(this);
  banner->setObjectName("TerminalClipboardNotice");
  banner->setFrameShape(QFrame::StyledPanel);
  banner->setAutoFillBackground(true);
  // The window's theme: a raised base colour that follows light and dark.
  banner->setBackgroundRole(QPalette::AlternateBase);
  auto* l = new QHBoxLayout(banner);
  l->setContentsMargins(12, 6, 12, 6);
  auto* icon = new QLabel(QString(QChar(0xE14D)), banner);
  icon->setObjectName("icon");
  QFont f = icon->font();
  f.setFamily("Material Icons");
  f.setPixelSize(18);
  icon->setFont(f);
  l->addWidget(icon);
  auto* text = new QLabel(ctx_.translator().translate("terminal-clipboard-write-tip"), banner);
  text->setObjectName("text");
  text->setTextFormat(Qt::PlainText);
  text->setWordWrap(true);
  l->addWidget(text, 1);
  noticeNegative_ = new QPushButton(ctx_.translator().translate(request.askPermission ? "Decline" : "Dismiss"), banner);
  noticeNegative_->setObjectName("negative");
  noticePositive_ =
      new QPushButton(ctx_.translator().translate(request.askPermission ? "Enable" : "Copy to clipboard"), banner);
  noticePositive_->setObjectName("positive");
  l->addWidget(noticeNegative_);
  l->addWidget(noticePositive_);
  std::weak_ptr<bool> alive = alive_;
  connect(noticePositive_, &QPushButton::clicked, this, [this, alive] {
    if (!alive.expired()) detach(positiveClipboardAction(), &ctx_.log(), "the clipboard notice");
  });
  connect(noticeNegative_, &QPushButton::clicked, this, [this, alive] {
    if (!alive.expired()) detach(negativeClipboardAction(), &ctx_.log(), "the clipboard notice");
  });
  notice_ = banner;
  QPointer<QFrame> guard(banner);
  noticeCloser_ = [this, guard] {
    if (guard) {
      guard->hide();
      // Deleted later and not at once, because closing can be triggered from the click of one of
      // the banner's own buttons, whose signal is still being delivered.
      guard->deleteLater();
    }
    clipboardNoticeClosed();
  };
  placeNotice();
  banner->show();
  banner->raise();
  refreshClipboardNotice();
}

void TerminalTabPage::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  placeNotice();
}

void TerminalTabPage::placeNotice() {
  if (!notice_) return;
  // A top overlay across the window below the tab bar.
  const int top = tab_ && tab_->bar() ? tab_->bar()->geometry().bottom() + 1 : 0;
  const int h = notice_->sizeHint().height();
  notice_->setGeometry(0, top, width(), h);
}

void TerminalTabPage::refreshClipboardNotice() {
  // The coordinator also reports changes while no notice is shown, when the button pointers are
  // null.
  if (!notice_) return;
  const bool enabled = coordinator_.buttonsEnabled();
  noticePositive_->setEnabled(enabled);
  noticeNegative_->setEnabled(enabled);
  placeNotice();
}

// Writes the waiting text to the clipboard and, if the request asked for permission, stores "Y"
// through the callback given to the write. On failure the action is released and the notice stays,
// so the user can try again.
QCoro::Task<> TerminalTabPage::positiveClipboardAction() {
  auto request = coordinator_.claimCurrentAction();
  if (!request) co_return;
  std::weak_ptr<bool> alive = alive_;
  bool ok = false;
  const TerminalClipboardSource source = request->source;
  InstanceContext* c = &ctx_;
  std::function<QCoro::Task<>()> onAllowed;
  if (request->askPermission)
    onAllowed = [c]() -> QCoro::Task<> {
      auto store = c->bind().mainSetLocalOption(kTerminalClipboardWriteOption, "Y");
      co_await store;
    };
  try {
    // The condition is passed as a function so that it can be tested at the moment of the write;
    // it looks at the weak flag first because canWriteClipboard uses the page.
    auto write = completeTerminalClipboardWrite([this, alive, source] { return !alive.expired() && canWriteClipboard(source); },
                                                request->text, std::move(onAllowed), &ctx_.log());
    ok = co_await write;
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    if (!alive.expired()) ctx_.log().print(QString(kPrefix) + "Failed to complete terminal clipboard write: " + e.what());
    ok = false;
  }
  if (alive.expired()) co_return;
  coordinator_.releaseAction();
  if (ok) closeClipboardNotice();
}

// Dismissing a plain copy offer stores nothing. Declining a permission question stores "N", and
// the notice closes only once that has been saved; if saving fails it stays open.
QCoro::Task<> TerminalTabPage::negativeClipboardAction() {
  auto request = coordinator_.claimCurrentAction();
  if (!request) co_return;
  std::weak_ptr<bool> alive = alive_;
  if (!request->askPermission) {
    coordinator_.releaseAction();
    closeClipboardNotice();
    co_return;
  }
  std::optional<std::string> error;
  try {
    auto store = ctx_.bind().mainSetLocalOption(kTerminalClipboardWriteOption, "N");
    co_await store;
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (alive.expired()) co_return;
  coordinator_.releaseAction();
  if (error) {
    ctx_.log().print(QString(kPrefix) + "Failed to save terminal clipboard permission: " +
                     QString::fromStdString(*error));
    co_return;
  }
  closeClipboardNotice();
}

// Common way to close the notice. If the coordinator does not agree to a close nothing happens; if
// it does but there is no closer, its request is cleared here so that it does not remain in the
// closing state.
void TerminalTabPage::closeClipboardNotice() {
  if (!coordinator_.beginClose()) return;
  if (noticeCloser_) {
    noticeCloser_();
    return;
  }
  ctx_.log().print(QString(kPrefix) + "Clipboard notice controller is missing");
  coordinator_.clear();
}

// Last step of the closer. The pointers are dropped before the coordinator is cleared, so a change
// reported by that clear finds no notice and does not touch the buttons.
void TerminalTabPage::clipboardNoticeClosed() {
  noticeCloser_ = nullptr;
  notice_ = nullptr;
  noticePositive_ = nullptr;
  noticeNegative_ = nullptr;
  coordinator_.clear();
}

// A notice that belongs to another tab stays open when this one is removed.
void TerminalTabPage::closeClipboardNoticeForTab(const QString& tabKey) {
  const auto& current = coordinator_.currentRequest();
  if (current && current->source.tabKey == tabKey) closeClipboardNotice();
}

}  // namespace korvane
