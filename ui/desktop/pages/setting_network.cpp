// The Network tab: the servers, the proxy, the websocket transport, the fallback to
// unverified TLS and UDP, behind the tab's lock; and the proxy dialog.
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include "common/bind.hpp"
#include "common/tasks.hpp"
#include "common/widgets/dialog/dialog_fields.hpp"
#include "common/widgets/dialog/server_settings_dialog.hpp"
#include "common/widgets/dialog/settings_dialog_parts.hpp"
#include "desktop/pages/desktop_setting_page.hpp"
#include "desktop/pages/setting_controls.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/dialogs/dialog_manager.hpp"
#include "main/dialogs/icons.hpp"
#include "main/dialogs/msgbox.hpp"
#include "main/instance_context.hpp"
#include "main/options.hpp"
#include "main/theme.hpp"
#include "main/translate.hpp"
#include "main/view_binding.hpp"

namespace korvane {

namespace {

const QColor kTileBlue = QColor::fromRgba(0xFF0071FF);
constexpr char16_t kServerGlyph = 0xE875;     // dns
constexpr char16_t kProxyGlyph = 0xE8BE;      // settings ethernet
constexpr char16_t kWebSocketGlyph = 0xE80B;  // public
constexpr char16_t kTlsGlyph = 0xE898;        // lock open
constexpr char16_t kUdpGlyph = 0xE14B;        // block
constexpr char16_t kHelpGlyph = 0xE887;       // help

// A setting row: the blue icon, the title (with a help mark and a tooltip when it has
// one), the trailing control. Disabled as a whole while the tab is locked; a click runs
// its action.
class SettingTile : public QWidget {
 public:
  // The tile adopts the trailing control as its child. The tip, the control and the action may
  // each be empty: no tip means no help mark, no control leaves the right side blank, and no
  // action makes a click do nothing.
  SettingTile(InstanceContext& ctx, const QString& name, char16_t glyph, const QString& title,
              std::function<QString()> tip, QWidget* trailing, std::function<void()> action, bool enabled)
      : action_(std::move(action)) {
    setObjectName(name);
    setAttribute(Qt::WA_Hover);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 6, 0, 6);
    auto* icon = new QLabel(this);
    icon->setObjectName("icon");
    icon->setPixmap(materialPixmap(glyph, 20, kTileBlue));
    row->addWidget(icon);
    auto* label = new QLabel(this);
    label->setObjectName("title");
    label->setTextFormat(Qt::PlainText);
    QFont f = label->font();
    f.setPixelSize(15);
    label->setFont(f);
    bindText(label, translated(ctx, title));
    row->addWidget(label);
    if (tip) {
      auto* help = new QLabel(this);
      help->setObjectName("help");
      // The pixmap is drawn inside the bound function, with its colour taken from the label's
      // current palette on each run.
      bindView(help, [help] {
        help->setPixmap(materialPixmap(kHelpGlyph, 14, help->palette().color(QPalette::PlaceholderText)));
      });
      row->addWidget(help);
      bindToolTip(label, tip);
      bindToolTip(help, tip);
    }
    row->addStretch(1);
    if (trailing) {
      trailing->setParent(this);
      row->addWidget(trailing);
    }
    // Qt disables children along with their parent, so this one call also blocks the trailing
    // control of a locked row.
    setEnabled(enabled);
  }

 protected:
  // Reacts to a left-button release. Plain labels ignore mouse events and let them reach the tile,
  // so a click on the icon or the title counts as a click on the row.
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && isEnabled() && action_) action_();
    QWidget::mouseReleaseEvent(e);
  }

 private:
  std::function<void()> action_;
};

QFrame* divider() {
  auto* d = new QFrame;
  d->setObjectName("divider");
  d->setFrameShape(QFrame::HLine);
  d->setFrameShadow(QFrame::Plain);
  return d;
}

// Returns a function, not a finished string: both parts are fetched when the tip is asked for and
// joined with a blank line.
std::function<QString()> joinedTip(InstanceContext& ctx, const QString& first, const QString& second) {
  auto a = translated(ctx, first);
  auto b = translated(ctx, second);
  return [a, b] { return a() + "\n\n" + b(); };
}

// Builds the body of the tab and hands it to the shared lock wrapper. As in the General tab, an
// object serves one build and is then gone, so callbacks copy the context pointer and the rebuild
// function instead of this. A changed switch is written first, then the tab is rebuilt from the
// stored options.
class NetworkTab {
 public:
  NetworkTab(InstanceContext& ctx, SettingTabView* tab, QVBoxLayout* col, std::shared_ptr<bool> locked)
      : ctx_(ctx), tab_(tab), col_(col), locked_(*locked), lockedFlag_(std::move(locked)) {}

  void build() {
    auto* body = new QWidget;
    body->setObjectName("NetworkBody");
    auto* l = new QVBoxLayout(body);
    l->setContentsMargins(0, 0, 0, 0);
    // A null card means that the build hides all three groups; the body is then added empty.
    if (QWidget* card = networkCard()) l->addWidget(card);
    // Passes on the shared flag itself, not the copy, so a change of the lock is seen by the next
    // build.
    addUnlockableTabBody(ctx_, tab_, col_, lockedFlag_, "Unlock Network Settings", body);
  }

 private:
  InstanceContext& ctx_;
  SettingTabView* tab_;
  QVBoxLayout* col_;
  // A snapshot for this build, declared before lockedFlag_ on purpose: members are initialized in
  // declaration order, so *locked is read before the pointer is moved from. Swapping the two would
  // dereference an empty pointer.
  const bool locked_;
  std::shared_ptr<bool> lockedFlag_;

  std::function<void()> rebuilder() { return queuedTabRebuild(tab_); }
  // Only an exact "Y" counts as set; an empty or different value leaves the group visible.
  bool buildin(const char* key) { return ctx_.bind().mainGetBuildinOption(key) == "Y"; }

  // A switch row over a boolean option, written with the option rule of its key.
  QWidget* switchTile(const char* name, char16_t glyph, const char* title, const char* key,
                      std::function<QString()> tip) {
    auto* sw = new QCheckBox;
    sw->setObjectName("switch");
    sw->setChecked(ctx_.options().mainGetBoolOptionSync(key));
    // Two separate reasons disable the switch: the tab is locked, or the option itself is fixed.
    // The second keeps this control disabled after unlocking, while the rest of the tile looks
    // normal.
    sw->setEnabled(!locked_ && !ctx_.options().isOptionFixed(key));
    InstanceContext* c = &ctx_;
    auto rebuild = rebuilder();
    const QString k = key;
    // The clicked signal comes from the user's action and not from setChecked, so setting the
    // initial state does not write the option back.
    QObject::connect(sw, &QCheckBox::clicked, sw, [c, k, rebuild](bool on) {
      spawn(
          [c, k, on, rebuild]() -> QCoro::Task<> {
            co_await c->options().mainSetBoolOption(k, on);
            // Runs after the write has completed, so the new switch shows what was stored and not
            // just what was clicked.
            rebuild();
          },
          &c->log(), k.toStdString());
    });
    return new SettingTile(ctx_, name, glyph, title, std::move(tip), sw, {}, !locked_);
  }

  // Collects the rows that the build does not hide. When all three groups are hidden it returns
  // null before the public-server part is made, so the TLS and UDP rows go with them.
  QWidget* networkCard() {
    const bool hideServer = buildin("hide-server-settings");
    const bool hideProxy = buildin("hide-proxy-settings");
    const bool hideWebSocket = buildin("hide-websocket-settings");
    if (hideServer && hideProxy && hideWebSocket) return nullptr;
    InstanceContext* c = &ctx_;
    auto rebuild = rebuilder();
    std::vector<QWidget*> rows;
    if (!hideServer)
      rows.push_back(new SettingTile(
          ctx_, "ServerSettings", kServerGlyph, "ID/Relay Server", {}, nullptr,
          [c, rebuild] { detach(showServerSettings(dialogManagerOf(*c), rebuild), &c->log(), "showServerSettings"); },
          !locked_));
    if (!hideProxy) {
      // A divider is added only if something stands above it. With the server row hidden, the
      // proxy row comes first and gets none.
      if (!rows.empty()) rows.push_back(divider());
      rows.push_back(new SettingTile(
          ctx_, "ProxySettings", kProxyGlyph, "Socks5/Http(s) Proxy", {}, nullptr,
          [c] { detach(changeSocks5Proxy(*c), &c->log(), "changeSocks5Proxy"); }, !locked_));
    }
    if (!hideWebSocket) {
      if (!rows.empty()) rows.push_back(divider());
      rows.push_back(switchTile("UseWebSocket", kWebSocketGlyph, "Use WebSocket", "allow-websocket",
                                joinedTip(ctx_, "websocket_tip", "server-oss-not-support-tip")));
    }
    // Added without a divider because it brings its own as its first row; while that part is
    // hidden, no stray line is left at the bottom of the card.
    rows.push_back(publicServerPart());
    QFrame* card = settingCard(ctx_, "Network", rows);
    return card;
  }

  // The rows that exist only off the public server, once the core has said so.
  QWidget* publicServerPart() {
    auto* holder = new QWidget;
    holder->setObjectName("PublicServerPart");
    auto* l = new QVBoxLayout(holder);
    l->setContentsMargins(0, 0, 0, 0);
    QPointer<QWidget> guard(holder);
    InstanceContext* c = &ctx_;
    auto rebuild = rebuilder();
    const bool locked = locked_;
    // The rows are made here, where the tab's state is, and shown once the answer allows.
    QWidget* tls = switchTile("AllowInsecureTlsFallback", kTlsGlyph, "Allow insecure TLS fallback",
                              "allow-insecure-tls-fallback", translated(ctx_, "allow-insecure-tls-fallback-tip"));
    // The dividers are kept in the same list as the tiles, so they are hidden and shown together
    // with them.
    std::vector<QWidget*> rows{divider(), tls};
    if (!ctx_.bind().isOutgoingOnly()) {
      auto* sw = new QCheckBox;
      sw->setObjectName("switch");
      // This switch compares the raw option with "Y" and writes "Y" or "N" itself, unlike
      // switchTile, which goes through the boolean option helpers.
      sw->setChecked(ctx_.bind().mainGetOptionSync("disable-udp") == "Y");
      sw->setEnabled(!locked && !ctx_.options().isOptionFixed("disable-udp"));
      QObject::connect(sw, &QCheckBox::clicked, sw, [c, rebuild](bool on) {
        spawn(
            [c, on, rebuild]() -> QCoro::Task<> {
              auto writing = c->bind().mainSetOption("disable-udp", on ? "Y" : "N");
              co_await std::move(writing);
              rebuild();
            },
            &c->log(), "disable-udp");
      });
      rows.push_back(divider());
      rows.push_back(new SettingTile(ctx_, "DisableUdp", kUdpGlyph, "Disable UDP",
                                     joinedTip(ctx_, "disable-udp-tip", "server-oss-not-support-tip"), sw, {},
                                     !locked));
    }
    for (QWidget* r : rows) {
      r->setParent(holder);
      // An explicitly hidden child stays hidden when its parent is shown, so the rows cannot
      // appear before the answer is in.
      r->hide();
      l->addWidget(r);
    }
    spawn(
        [c, guard, rows]() -> QCoro::Task<> {
          // Starts from the answer that shows nothing.
          bool onPublic = true;
          try {
            auto asking = c->bind().mainIsUsingPublicServer();
            onPublic = co_await std::move(asking);
          } catch (const Cancelled&) {
            // Cancellation ends the task quietly; other failures are logged while the holder
            // exists. Either way the rows stay hidden.
            co_return;
          } catch (const std::exception& e) {
            if (guard) c->log().print(std::string("main_is_using_public_server: ") + e.what());
            co_return;
          }
          if (!guard || onPublic) co_return;
          // The raw row pointers are children of the holder, so the guard check just above vouches
          // for them too.
          for (QWidget* r : rows) r->show();
        },
        &ctx_.log(), "main_is_using_public_server");
    return holder;
  }
};

// ---- proxy dialog ----

// The texts that must not reach a log line: the password and the user-info of the address.
QString withoutSecrets(QString text, const QString& proxy, const QString& password) {
  QStringList secrets;
  // Empty strings are kept out of the list: QString::replace with an empty search text would
  // insert the mark between all the characters.
  if (!password.isEmpty()) secrets << password;
  const QString host = socks5HostPart(proxy);
  // The last "@" is used because a password may contain one: "user:pa@ss@host:1080" gives
  // "user:pa@ss". With "@" in first place there is no user-info to hide.
  if (const qsizetype at = host.lastIndexOf('@'); at > 0) secrets << host.left(at);
  for (const QString& s : secrets) text.replace(s, "<redacted>");
  return text;
}

// What the dialog's bound views read: the error under the server field and the progress bar. It is
// a QObject so that it can be owned by the dialog content and watched through a QPointer after an
// await.
struct ProxyDialogState : QObject {
  QString error;
  bool inProgress = false;
};

}  // namespace

QString socks5HostPart(const QString& proxy) {
  const qsizetype first = proxy.indexOf("://");
  if (first < 0) return proxy;
  const QString rest = proxy.mid(first + 3);
  const qsizetype second = rest.indexOf("://");
  return second < 0 ? rest : rest.left(second);
}

// Loads the stored proxy, shows the dialog over those values, and returns after the dialog manager
// has a result. Testing and storing happen in the submit callback while the dialog is still open,
// so a failure can be shown in place.
QCoro::Task<> changeSocks5Proxy(InstanceContext& ctx) {
  auto& core = ctx.bind();
  QString proxy, username, password;
  auto getting = core.mainGetSocks();
  bridge::StringList stored = co_await std::move(getting);
  // Exactly three items are expected: address, user name and password. An empty list is the normal
  // case of no proxy and is not logged; other sizes are logged and shown as empty fields.
  if (stored.size() == 3) {
    try {
      proxy = QString::fromStdString(stored.at(0));
      username = QString::fromStdString(stored.at(1));
      password = QString::fromStdString(stored.at(2));
    } catch (const std::exception& e) {
      // An error may strike after some fields were already read, so all three are cleared; the
      // dialog then never shows half a setting.
      proxy.clear();
      username.clear();
      password.clear();
      ctx.log().print(std::string("[Socks5] main_get_socks: unreadable setting: ") + e.what());
    }
  } else if (stored.size() != 0) {
    ctx.log().print("[Socks5] main_get_socks: " + std::to_string(stored.size()) +
                    " items instead of 3, shown as no proxy");
  }
  const bool fixed = ctx.options().isOptionFixed("proxy-url");
  // The limit is capped before the cast, so a huge value cannot overflow int: 1000 stays 1000,
  // while 100000 becomes 32767, which is also QLineEdit's own default maximum.
  const int maxLength = static_cast<int>(std::min<uint64_t>(core.mainMaxEncryptLen(), 32767));
  OverlayDialogManager& m = dialogManagerOf(ctx);
  auto result = m.show<bool>([&](DialogRebuild rebuild, DialogClose<bool> close, QWidget*) -> QWidget* {
    auto* content = new QWidget;
    content->setObjectName("Socks5ProxyDialog");
    auto* state = new ProxyDialogState;
    state->setParent(content);
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(0, 0, 0, 0);
    Translator& tr = ctx.translator();

    auto* serverTitle = new QWidget(content);
    auto* st = new QHBoxLayout(serverTitle);
    st->setContentsMargins(0, 0, 0, 0);
    auto* serverLabel = new QLabel(serverTitle);
    bindText(serverLabel, translated(ctx, "Server"));
    auto* help = new QLabel(serverTitle);
    help->setObjectName("ServerHelp");
    help->setPixmap(materialPixmap(kHelpGlyph, 14, MyTheme::lightTheme().primary));
    bindToolTip(help, translated(ctx, "default_proxy_tip"));
    st->addWidget(serverLabel);
    st->addWidget(help);
    st->addStretch(1);
    col->addWidget(serverTitle);

    QPointer<QLineEdit> server = new QLineEdit;
    server->setObjectName("ProxyServer");
    server->setText(proxy);
    auto* serverField = new DialogTextField(server, std::nullopt, QString(), {}, content);
    serverField->titleLabel()->hide();
    bindView(serverField, [serverField, state] {
      serverField->setErrorText(state->error.isEmpty() ? std::nullopt : std::optional<QString>(state->error));
    });
    col->addWidget(serverField);

    QPointer<QLineEdit> user = new QLineEdit;
    user->setObjectName("ProxyUsername");
    user->setText(username);
    auto* userField = new DialogTextField(user, std::nullopt, tr.translate("Username") + ":", {}, content);
    col->addWidget(userField);

    QPointer<QLineEdit> pass = new QLineEdit;
    pass->setObjectName("ProxyPassword");
    pass->setText(password);
    auto* eye = new QAction;
    eye->setObjectName("PasswordEye");
    DialogTextFieldOptions po;
    po.obscureText = true;
    po.suffixAction = eye;
    po.maxLength = maxLength;
    auto* passField = new DialogTextField(pass, std::nullopt, tr.translate("Password") + ":", po, content);
    auto hidden = std::make_shared<Rx<bool>>(true);
    // Applies the current flag to both the field and the icon. It is called once at the start and
    // after each toggle, so the two cannot disagree.
    auto showEye = [passField, eye, hidden] {
      passField->setObscureText(hidden->value());
      eye->setIcon(materialIcon(hidden->value() ? MaterialIcon::visibilityOff : MaterialIcon::visibility, 20,
                                MyTheme::lightTheme().primary));
    };
    QObject::connect(eye, &QAction::triggered, passField, [hidden, showEye] {
      hidden->set(!hidden->value());
      showEye();
    });
    showEye();
    col->addWidget(passField);

    QProgressBar* progress = linearProgress(content);
    progress->setObjectName("ProxyProgress");
    bindView(progress, [progress, state] { progress->setVisible(state->inProgress); });
    col->addWidget(progress);

    for (QLineEdit* e : {server.data(), user.data(), pass.data()}) e->setEnabled(!fixed);
    // Deferred to the next turn of the event loop, when the dialog has been put together; the
    // timer is dropped if the field is destroyed first.
    QTimer::singleShot(0, server, [server] {
      if (server) server->setFocus(Qt::OtherFocusReason);
    });

    InstanceContext* c = &ctx;
    QPointer<QWidget> alive(content);
    auto submit = [c, state, server, user, pass, rebuild, close, alive] {
      // The in-progress flag makes a second OK or Enter do nothing while a test or write is
      // running.
      if (state->inProgress || !server || !user || !pass) return;
      state->error.clear();
      state->inProgress = true;
      rebuild();
      // The texts are copied before the first await, so later edits do not affect what is tested
      // and stored. Surrounding blanks are dropped from all three, the password included.
      const QString p = server->text().trimmed();
      const QString u = user->text().trimmed();
      const QString w = pass->text().trimmed();
      spawn(
          [c, state = QPointer<ProxyDialogState>(state), p, u, w, rebuild, close, alive]() -> QCoro::Task<> {
            try {
              // An empty address skips the test and is stored as it is, which is how a proxy gets
              // removed.
              if (!p.isEmpty()) {
                auto testing = c->bind().mainTestIfValidServer(socks5HostPart(p).toStdString(), false);
                const std::string answer = co_await std::move(testing);
                // The dialog may have been closed during the test; in that case nothing is stored.
                if (!alive || !state) co_return;
                // An empty answer means that the address was accepted. Otherwise the answer is
                // translated and shown under the server field, and clearing the flag lets the user
                // try again.
                if (!answer.empty()) {
                  state->error = c->translator().translate(QString::fromStdString(answer));
                  state->inProgress = false;
                  rebuild();
                  co_return;
                }
              }
              // Stores the address as typed, scheme included; the test above was given only the
              // host part.
              auto storing = c->bind().mainSetSocks(p.toStdString(), u.toStdString(), w.toStdString());
              co_await std::move(storing);
            } catch (const Cancelled&) {
              co_return;
            } catch (const std::exception& e) {
              // The core's text may quote what it was given.
              const QString why = withoutSecrets(QString::fromStdString(e.what()), p, w);
              // Logged before the check for a live dialog, so a failed write leaves a trace even
              // if the user has closed the window. The log and the dialog use the same redacted
              // text.
              c->log().print("[Socks5] proxy not stored: " + why.toStdString());
              if (!alive || !state) co_return;
              state->error = why;
              state->inProgress = false;
              rebuild();
              co_return;
            }
            if (alive) close(true);
          },
          &c->log(), "[Socks5] submit");
    };
    // Closing without a value tells a cancel apart from a stored proxy, which closes with true.
    auto cancel = [close] { close(std::nullopt); };
    CustomAlertDialog::Fields f;
    f.title = dialogTitle(ctx, "Socks5/Http(s) Proxy");
    f.content = content;
    f.maxContentWidth = 500;
    f.actions.push_back(dialogButton(ctx, "Cancel", cancel, {.isOutline = true}));
    // A proxy fixed by the build is shown, never submitted.
    if (!fixed) {
      f.actions.push_back(dialogButton(ctx, "OK", submit));
      f.onSubmit = submit;
    }
    f.onCancel = cancel;
    return new CustomAlertDialog(std::move(f));
  });
  if (result.failed()) ctx.log().print(result.errorText());
}

QWidget* makeNetworkTab(InstanceContext& ctx) {
  // An installed program starts with the tab locked, others start unlocked. The flag is made
  // outside the builder, so an unlocked tab stays unlocked over rebuilds and a newly made tab
  // starts from the initial state again.
  auto locked = std::make_shared<bool>(ctx.bind().mainIsInstalled());
  InstanceContext* c = &ctx;
  return new SettingTabView(ctx, "_Network", [c, locked](SettingTabView* tab, QVBoxLayout* col) {
    NetworkTab(*c, tab, col, locked).build();
  });
}

}  // namespace korvane
