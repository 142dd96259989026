// The General tab: service, theme, language, hardware codec, audio input, recording, the
// Wayland screen selection and the other switches of both sides.
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QRegularExpressionValidator>
#include <QScrollBar>
#include <QTimer>
#include <QUrl>

#include <qcoro/qcorosignal.h>

#include <nlohmann/json.hpp>

#include <map>

#include "common/bind.hpp"
#include "common/tasks.hpp"
#include "common/widgets/audio_input.hpp"
#include "desktop/pages/desktop_setting_page.hpp"
#include "desktop/pages/setting_controls.hpp"
#include "desktop/pages/setting_count_down_button.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/account_state.hpp"
#include "main/dialogs/dialog_manager.hpp"
#include "main/dialogs/msgbox.hpp"
#include "main/instance_context.hpp"
#include "main/options.hpp"
#include "main/session_access.hpp"
#include "main/theme.hpp"
#include "main/translate.hpp"
#include "main/view_binding.hpp"
#include "models/session_model/session_ffi.hpp"
#include "models/user_model.hpp"

namespace korvane {

namespace {

using Json = nlohmann::ordered_json;

// Holds a replaceable picker in a function-local static, so it is created on first use and shared
// by the whole process. It starts empty, and an empty std::function tests false, which is how
// pickFolder knows to fall back to the system dialog.
std::function<QCoro::Task<std::optional<QString>>(InstanceContext&, QString)>& folderPicker() {
  static std::function<QCoro::Task<std::optional<QString>>(InstanceContext&, QString)> pick;
  return pick;
}

// The system's folder picker, without a nested event loop.
QCoro::Task<std::optional<QString>> pickFolder(InstanceContext& ctx, QString start) {
  // A picker set through setSettingsFolderPicker takes precedence and also receives the context;
  // the system dialog needs just the start folder.
  if (folderPicker()) {
    auto picking = folderPicker()(ctx, start);
    co_return co_await std::move(picking);
  }
  auto picking = systemFolderPicker(start);
  co_return co_await std::move(picking);
}

// Lays the widgets side by side without margins. The trailing stretch takes the spare width, so
// the items keep to the left instead of spreading over the row.
QWidget* row(std::vector<QWidget*> items, bool stretch = true) {
  auto* w = new QWidget;
  auto* l = new QHBoxLayout(w);
  l->setContentsMargins(0, 0, 0, 0);
  for (QWidget* i : items) l->addWidget(i);
  if (stretch) l->addStretch(1);
  return w;
}

// These strings have to match the radio values in themeCard, whose callback maps them back to a
// mode. A mode other than light or dark reads as "system".
QString themeName(ThemeMode m) {
  switch (m) {
    case ThemeMode::light: return "light";
    case ThemeMode::dark: return "dark";
    default: return "system";
  }
}

// Builds the cards of the tab from top to bottom. An object lives for a single build() call in
// makeGeneralTab, so callbacks and coroutines that outlast it must not capture this: they copy the
// context pointer, shared values and QPointers to widgets that a rebuild may destroy. Cards that
// wait for an asynchronous answer return an empty holder at once and fill it later.
class GeneralTab {
 public:
  GeneralTab(InstanceContext& ctx, SettingTabView* tab, QVBoxLayout* col, std::shared_ptr<Rx<bool>> serviceEnabled)
      : ctx_(ctx), tab_(tab), col_(col), serviceEnabled_(std::move(serviceEnabled)) {}

  // The two direction flags are read first because the card builders consult them. An
  // outgoing-only client gets no service or audio card; an incoming-only one loses the switches
  // for outgoing sessions. The order of the calls is the order on screen.
  void build() {
    auto& core = ctx_.bind();
    outgoingOnly_ = core.isOutgoingOnly();
    incomingOnly_ = core.isIncomingOnly();
    if (!outgoingOnly_) col_->addWidget(serviceCard());
    col_->addWidget(themeCard());
    col_->addWidget(languageCard());
    if (core.mainHasHwcodec() || core.mainHasVram()) col_->addWidget(hwcodecCard());
    if (!outgoingOnly_) col_->addWidget(audioCard());
    col_->addWidget(recordingCard());
    col_->addWidget(waylandCard());
    col_->addWidget(otherCard());
  }

 private:
  InstanceContext& ctx_;
  SettingTabView* tab_;
  QVBoxLayout* col_;
  // Owned jointly with the builder in makeGeneralTab, so the service button's busy state carries
  // over when the tab is built again.
  std::shared_ptr<Rx<bool>> serviceEnabled_;
  bool outgoingOnly_ = false, incomingOnly_ = false;

  void rebuildLater() {
    QPointer<SettingTabView> t(tab_);
    QTimer::singleShot(0, t, [t] {
      if (t) t->rebuild();
    });
  }
  // Gives callbacks a rebuild they may call after an await: the QPointer turns it into a no-op
  // once the tab view is destroyed.
  std::function<void()> rebuilder() {
    QPointer<SettingTabView> t(tab_);
    return [t] {
      if (t) t->rebuild();
    };
  }

  // The tip is a translation key, not display text; an empty one means no tooltip is bound.
  OptionCheckBox* box(const QString& label, const QString& key, OptionCheckBoxOptions o = {}, QString tip = {}) {
    auto* b = new OptionCheckBox(ctx_, label, key, std::move(o));
    if (!tip.isEmpty()) bindToolTip(b, translated(ctx_, tip));
    return b;
  }
  // Options for a switch whose key belongs to the local settings of this client. A box made
  // without it keeps the default of OptionCheckBoxOptions, as the switches for incoming sessions
  // do.
  OptionCheckBoxOptions local() {
    OptionCheckBoxOptions o;
    o.isServer = false;
    return o;
  }

  // ---- Service ----
  QWidget* serviceCard() {
    const bool hideStop = ctx_.bind().mainGetBuildinOption("hide-stop-service") == "Y";
    auto stopped = ctx_.registry().tryFind<Rx<bool>>("stop-service");
    // Without a registered value the card seeds its own from the stored option. In that case the
    // card follows this private copy, which nothing else here changes.
    if (!stopped) stopped = std::make_shared<Rx<bool>>(ctx_.options().mainGetBoolOptionSync("stop-service"));
    auto* holder = new QWidget;
    holder->setObjectName("ServiceHolder");
    auto* l = new QVBoxLayout(holder);
    l->setContentsMargins(0, 0, 0, 0);
    InstanceContext* c = &ctx_;
    std::shared_ptr<Rx<bool>> enabled = serviceEnabled_;
    auto refresh = [c, holder, l, stopped, enabled, hideStop] {
      // takeAt hands over the layout item but not its widget, so the two are disposed of
      // separately: the widget through retireView, the item by delete.
      while (QLayoutItem* item = l->takeAt(0)) {
        if (QWidget* w = item->widget()) retireView(w);
        delete item;
      }
      const bool isStopped = stopped->value();
      // With the stop button hidden by the build, a running service leaves the holder empty. A
      // stopped one still gets its Start button, so the service can be brought back.
      if (hideStop && !isStopped) return;
      QPushButton* b = settingButton(
          *c, isStopped ? "Start" : "Stop",
          [c, stopped, enabled] {
            // The button is disabled before the task starts and enabled one second after
            // start_service returns, which keeps a second click from overlapping the first.
            enabled->set(false);
            // Read at click time, before the task runs: a stopped service (true) asks for a start,
            // a running one (false) for a stop.
            const bool start = stopped->value();
            spawn(
                [c, enabled, start]() -> QCoro::Task<> {
                  co_await start_service(*c, start);
                  co_await sleepFor(c->timers(), 1000);
                  enabled->set(true);
                },
                &c->log(), "start_service");
          });
      b->setObjectName("ServiceButton");
      bind(*enabled, b, [b](bool on) { b->setEnabled(on); });
      l->addWidget(settingCard(*c, "Service", {b}));
    };
    // The listener is tied to the holder and redraws the card when the state changes; the direct
    // call after it makes the first fill.
    stopped->listen(holder, refresh);
    refresh();
    return holder;
  }

  // ---- Theme ----
  QWidget* themeCard() {
    const QString current = themeName(MyTheme::getThemeModePreference(ctx_));
    const bool fixed = ctx_.options().isOptionFixed("theme");
    InstanceContext* c = &ctx_;
    auto rebuild = rebuilder();
    // Stays an empty function when the theme is fixed, so the radios have nothing to call.
    std::function<void(const QString&)> choose;
    if (!fixed)
      choose = [c, rebuild](const QString& v) {
        // The reverse of themeName: "light" and "dark" map to their modes, and whatever else
        // arrives becomes the system mode.
        const ThemeMode m = v == "light" ? ThemeMode::light : v == "dark" ? ThemeMode::dark : ThemeMode::system;
        spawn(
            [c, m, rebuild]() -> QCoro::Task<> {
              // The rebuild waits for the change to finish, so that themeName reads the new
              // preference when the radios are made again.
              co_await MyTheme::changeDarkMode(*c, m);
              rebuild();
            },
            &c->log(), "changeDarkMode");
      };
    std::vector<QWidget*> rows;
    const std::pair<const char*, const char*> options[] = {
        {"light", "Light"}, {"dark", "Dark"}, {"system", "Follow System"}};
    for (auto& [value, label] : options) rows.push_back(new SettingRadio(ctx_, value, current, label, choose));
    return settingCard(ctx_, "Theme", rows);
  }

  // ---- Language ----
  QWidget* languageCard() {
    auto* holder = new QWidget;
    holder->setObjectName("LanguageHolder");
    auto* l = new QVBoxLayout(holder);
    l->setContentsMargins(0, 0, 0, 0);
    // The language list arrives after this method has returned. The layout belongs to the holder,
    // so checking this one pointer after the await also covers the layout.
    QPointer<QWidget> guard(holder);
    InstanceContext* c = &ctx_;
    spawn(
        [c, guard, l]() -> QCoro::Task<> {
          auto asking = c->bind().mainGetLangs();
          const std::string text = co_await std::move(asking);
          if (!guard) co_return;
          // With exceptions turned off, broken text gives a discarded value instead of a throw.
          // That value is not an array, so the check below handles both broken text and JSON of
          // the wrong shape.
          Json langs = Json::parse(text, nullptr, false);
          if (!langs.is_array()) {
            c->log().print("failed to parse langs: " + text);
            co_return;
          }
          // Code -> name; a repeated code keeps its first place and its last name.
          QStringList codes;
          std::map<QString, QString> names;
          for (const Json& pair : langs) {
            // One malformed entry is logged and skipped; the remaining languages are still
            // offered. Entries longer than two are accepted and their extra items ignored.
            if (!pair.is_array() || pair.size() < 2 || !pair[0].is_string() || !pair[1].is_string()) {
              c->log().print("failed to parse langs: " + pair.dump());
              continue;
            }
            const QString code = QString::fromStdString(pair[0].get<std::string>());
            if (!names.count(code)) codes << code;
            names[code] = QString::fromStdString(pair[1].get<std::string>());
          }
          const QString defaultKey = c->options().defaultOptionLang();
          // The two lists run in parallel: the key at an index belongs to the label at the same
          // index. The default entry comes first, ahead of the languages from the core.
          QStringList keys{defaultKey}, values{c->translator().translate("Default")};
          for (const QString& code : codes) {
            keys << code;
            values << names[code];
          }
          const QString stored = QString::fromStdString(c->bind().mainGetLocalOption("lang"));
          // A stored code that the core does not list is shown as the default entry. The stored
          // option itself is left alone until the user picks something.
          const QString initial = keys.contains(stored) ? stored : defaultKey;
          auto* box = new ComboBox(
              keys, values, initial,
              [c](const QString& k) {
                spawn(
                    [c, k]() -> QCoro::Task<> {
                      // The write is awaited first, so the windows are reloaded and the core is
                      // told only after the new code has been stored. Those two steps then run
                      // detached from this task.
                      auto w = c->bind().mainSetLocalOption("lang", k.toStdString());
                      co_await std::move(w);
                      detach(reloadAllWindows(*c), &c->log(), "reloadAllWindows");
                      detachAwait(c->bind().mainChangeLanguage(k.toStdString()), &c->log(), "mainChangeLanguage");
                    },
                    &c->log(), "set lang");
              },
              !c->options().isOptionFixed("lang"));
          box->setObjectName("Language");
          l->addWidget(settingCard(*c, "Language", {row({box})}));
        },
        &ctx_.log(), "mainGetLangs");
    return holder;
  }

  // ---- Hardware codec ----
  QWidget* hwcodecCard() {
    OptionCheckBoxOptions o;
    InstanceContext* c = &ctx_;
    // The codec check is started when the switch goes on; turning it off needs no check.
    o.update = [c](bool on) {
      if (on) detachAwait(c->bind().mainCheckHwcodec(), &c->log(), "mainCheckHwcodec");
    };
    return settingCard(ctx_, "Hardware Codec", {box("Enable hardware codec", "enable-hwcodec", o)});
  }

  // ---- Audio input ----
  QWidget* audioCard() {
    InstanceContext* c = &ctx_;
    auto rebuild = rebuilder();
    return new AudioInput(
        ctx_,
        [c, rebuild](const QStringList& devices, const QString& current, std::function<void(QString)> onChanged) {
          // The device names serve as both keys and labels, so the string given to onChanged is
          // the name shown. The rebuild afterwards makes the card again from the new choice.
          auto* box = new ComboBox(
              devices, devices, current,
              [onChanged, rebuild](const QString& d) {
                onChanged(d);
                rebuild();
              },
              true);
          box->setObjectName("AudioInputDevice");
          return static_cast<QWidget*>(settingCard(*c, "Audio Input Device", {row({box})}));
        },
        false, false);
  }

  // ---- Recording ----
  QWidget* recordingCard() {
    std::vector<QWidget*> rows;
    if (!outgoingOnly_) rows.push_back(box("Automatically record incoming sessions", "allow-auto-record-incoming"));
    if (!incomingOnly_)
      rows.push_back(box("Automatically record outgoing sessions", "allow-auto-record-outgoing", local()));
    const QString dir = QString::fromStdString(ctx_.bind().mainVideoSaveDirectory());
    // Decides two things: whether the path is a clickable link, and where the folder picker
    // starts. A missing folder gives plain text and an empty start path.
    const bool exists = QFileInfo(dir).isDir();
    auto* label = new QLabel;
    label->setObjectName("DirectoryLabel");
    bindText(label, [t = translated(ctx_, "Directory")] { return t() + ":"; });
    auto* path = new QLabel;
    path->setObjectName("Directory");
    // A path may hold characters such as "<" or "&"; plain text keeps the label from reading them
    // as markup.
    path->setTextFormat(Qt::PlainText);
    path->setText(dir);
    path->setWordWrap(true);
    InstanceContext* c = &ctx_;
    if (exists) {
      QFont f = path->font();
      f.setUnderline(true);
      path->setFont(f);
      path->setCursor(Qt::PointingHandCursor);
      // QLabel has no clicked signal, hence the event filter. It is a child of the label and goes
      // away with it.
      path->installEventFilter(new ClickFilter(path, [c, dir] {
        const QUrl url = QUrl::fromLocalFile(dir);
        // An opener registered in the context replaces the desktop's own, in the same way as the
        // folder picker can be replaced.
        UrlLauncher& l = c->single<UrlLauncher>();
        if (l.open) l.open(url);
        else QDesktopServices::openUrl(url);
      }));
    }
    auto rebuild = rebuilder();
    QPushButton* change = settingButton(
        ctx_, "Change",
        [c, dir, exists, rebuild] {
          spawn(
              [c, dir, exists, rebuild]() -> QCoro::Task<> {
                auto picking = pickFolder(*c, exists ? dir : QString());
                std::optional<QString> picked = co_await std::move(picking);
                // No value means the dialog was cancelled: the stored folder stays and no rebuild
                // is needed.
                if (!picked) co_return;
                auto w = c->bind().mainSetLocalOption("video-save-directory", picked->toStdString());
                co_await std::move(w);
                // The new path is not written into the label. The rebuild reads it back from the
                // core and works out afresh whether the folder exists.
                rebuild();
              },
              &c->log(), "video-save-directory");
        },
        {.enabled = !ctx_.options().isOptionFixed("video-save-directory")});
    change->setObjectName("ChangeDirectory");
    auto* dirRow = new QWidget;
    auto* dl = new QHBoxLayout(dirRow);
    dl->setContentsMargins(0, 0, 0, 0);
    dl->addWidget(label);
    dl->addWidget(path, 1);
    dl->addWidget(change);
    rows.push_back(dirRow);
    return settingCard(ctx_, "Recording", rows);
  }

  // A tap on a label.
  class ClickFilter : public QObject {
   public:
    ClickFilter(QObject* parent, std::function<void()> onTap) : QObject(parent), onTap_(std::move(onTap)) {}
    // Answering true consumes the release, so the label does not process it as well. Other events
    // go on to the base class.
    bool eventFilter(QObject* watched, QEvent* e) override {
      if (e->type() == QEvent::MouseButtonRelease) {
        onTap_();
        return true;
      }
      return QObject::eventFilter(watched, e);
    }

   private:
    std::function<void()> onTap_;
  };

  // ---- Wayland ----
  QWidget* waylandCard() { return makeWaylandCard(ctx_); }

 public:
  // Static and built from the context alone, so the card can be made without a tab. It fills
  // itself, and fills itself again after a clear, with no tab rebuild.
  static QWidget* makeWaylandCard(InstanceContext& ctx) {
    auto* holder = new QWidget;
    holder->setObjectName("WaylandCard");
    auto* l = new QVBoxLayout(holder);
    l->setContentsMargins(0, 0, 0, 0);
    InstanceContext* c = &ctx;
    // The function sits behind a shared pointer because the dialog's callback has to call it
    // again. It captures itself weakly: a strong copy inside its own closure would form a cycle
    // and never be freed.
    auto fill = std::make_shared<std::function<void()>>();
    QPointer<QWidget> guard(holder);
    std::weak_ptr<std::function<void()>> weakFill = fill;
    *fill = [c, guard, l, weakFill] {
      spawn(
          [c, guard, l, weakFill]() -> QCoro::Task<> {
            auto asking = c->bind().mainHandleWaylandScreencastRestoreToken("get");
            const std::string token = co_await std::move(asking);
            if (!guard) co_return;
            // The old content is removed after the answer has come, so the card does not go blank
            // while the core is being asked.
            while (QLayoutItem* item = l->takeAt(0)) {
              if (QWidget* w = item->widget()) retireView(w);
              delete item;
            }
            // Without a stored token there is nothing to clear, and the holder stays empty. This
            // is also how the button disappears after a successful clear.
            if (token.empty()) co_return;
            const QColor error = MyTheme::of(guard).error;
            QPushButton* b = settingButton(
                *c, "Clear Wayland screen selection",
                [c, guard, weakFill] {
                  OverlayDialogManager& dm = dialogManagerOf(*c);
                  OverlayDialogManager* m = &dm;
                  auto ok = [c, m, guard, weakFill] {
                    spawn(
                        [c, m, guard, weakFill]() -> QCoro::Task<> {
                          auto clearing = c->bind().mainHandleWaylandScreencastRestoreToken("clear");
                          const std::string answer = co_await std::move(clearing);
                          // The confirmation has to go before an error box is opened on the same
                          // manager; dismissing afterwards would close the error too.
                          m->dismissAll();
                          // An empty answer means success; otherwise the answer is the error text
                          // to show, and the card keeps its button.
                          if (!answer.empty()) {
                            const QUuid session = c->globalFFI() ? c->globalFFI()->sessionId() : QUuid();
                            msgBox(session, "custom-nocancel", "Error", QString::fromStdString(answer), "", *m);
                            co_return;
                          }
                          // The lock fails once the card has been destroyed. If it is still there,
                          // the fill asks for the token again instead of assuming that it is gone.
                          if (auto f = weakFill.lock(); f && guard) (*f)();
                        },
                        &c->log(), "clear wayland token");
                  };
                  msgBoxCommon(dm, "Confirmation",
                               createDialogContent(*c, c->translator().translate("confirm_clear_Wayland_screen_selection_tip")),
                               {dialogButton(*c, "OK", ok), dialogButton(*c, "Cancel", [m] { m->dismissAll(); })});
                },
                {.tip = "clear_Wayland_screen_selection_tip",
                 .style = QString("QPushButton { background-color: rgba(%1, %2, %3, 191); color: white; }")
                              .arg(error.red())
                              .arg(error.green())
                              .arg(error.blue())});
            b->setObjectName("ClearWayland");
            l->addWidget(settingCard(*c, "Wayland", {b}));
          },
          &c->log(), "wayland-restore-token");
    };
    // The fill lives as long as the card; its tasks hold it weakly.
    QObject::connect(holder, &QObject::destroyed, [fill] {});
    (*fill)();
    return holder;
  }

 private:
  // ---- Other ----
  QWidget* otherCard() {
    auto& core = ctx_.bind();
    const bool custom = ctx_.options().isCustomClient();
    InstanceContext* c = &ctx_;
    auto rebuild = rebuilder();
    std::vector<QWidget*> rows;
    if (!incomingOnly_) rows.push_back(box("Confirm before closing multiple tabs", "enable-confirm-closing-tabs", local()));
    if (!incomingOnly_) {
      auto o = local();
      // Open windows are reloaded, whichever way the switch goes, so that they pick up the changed
      // toolbar option.
      o.update = [c](bool) { detach(reloadAllWindows(*c), &c->log(), "reloadAllWindows"); };
      rows.push_back(box("allow-remote-toolbar-docking-any-edge", "allow-multi-edge-toolbar-dock", o));
    }
    if (!outgoingOnly_) rows.push_back(box("Adaptive bitrate", "enable-abr"));
    if (!outgoingOnly_) rows.push_back(wallpaperRow());
    if (!incomingOnly_) {
      rows.push_back(box("Open connection in new tab", "enable-open-new-connections-in-tabs", local()));
      rows.push_back(box("Reuse one connection for port forwarding", "enable-port-forward-mux", local(),
                         "port-forward-mux-tip"));
      OptionCheckBoxOptions texture;
      texture.isServer = false;
      texture.optGetter = [c] { return c->bind().mainGetUseTextureRender(); };
      // Reads and writes through its own pair of functions. The setter stores an explicit "Y" or
      // "N" for either position.
      texture.optSetter = [c](QString key, bool v) -> QCoro::Task<> {
        auto w = c->bind().mainSetLocalOption(key.toStdString(), v ? "Y" : "N");
        co_await std::move(w);
      };
      rows.push_back(box("Use texture rendering", "use-texture-render", texture, "texture_render_tip"));
    }
    if (!custom) rows.push_back(box("Check for software update on startup", "enable-check-update", local()));
    // Offered when the program is installed, its daemon is installed too, and the client is not a
    // customized one.
    if (core.mainIsInstalled() && core.mainIsInstalledDaemon(false) && !custom)
      rows.push_back(box("Auto update", "allow-auto-update"));
    if (!incomingOnly_) {
      rows.push_back(box("Enable TCP hole punching", "enable-tcp-punch", local()));
      rows.push_back(box("Enable UDP hole punching", "enable-udp-punch", local()));
      rows.push_back(box("Enable IPv6 P2P connection", "enable-ipv6-punch", local()));
      auto webrtc = local();
      // The delay row below exists only while WebRTC is on, so a change of the switch has to build
      // the tab again to add or remove it.
      webrtc.update = [rebuild](bool) { rebuild(); };
      rows.push_back(box("Enable WebRTC P2P connection", "enable-webrtc", webrtc));
      if (ctx_.options().mainGetLocalBoolOptionSync("enable-webrtc")) rows.push_back(relayFallbackRow());
      rows.push_back(box("Sync clipboard between sessions", "allow-sync-clipboard-between-sessions", local(),
                         "sync-clipboard-between-sessions-tip"));
      rows.push_back(box("keep-awake-during-outgoing-sessions-label", "keep-awake-during-outgoing-sessions", local()));
    }
    if (!core.isDisableAccount()) {
      auto note = local();
      // Turning the switch on needs a signed-in user, so an empty user name opens the login dialog
      // first. Turning it off goes straight to the write.
      note.optSetter = [c](QString key, bool v) -> QCoro::Task<> {
        if (v && userModelOf(*c).userName().isEmpty()) {
          auto signingIn = settingsLoginDialog(*c);
          const std::optional<bool> signedIn = co_await std::move(signingIn);
          // The optional is compared with true, so a dismissed dialog (no value) and a failed
          // login (false) both leave without storing anything.
          if (signedIn != true) co_return;
        }
        co_await c->options().mainSetLocalBoolOption(key, v);
      };
      rows.push_back(box("note-at-conn-end-tip", "allow-ask-for-note", note));
    }
    auto monitor = local();
    QPointer<SettingTabView> tab(tab_);
    monitor.update = [c, tab](bool v) {
      spawn(
          [c, tab, v]() -> QCoro::Task<> {
            // The minimized-toolbar switch is shown only under this one, so turning this off
            // clears that option too; otherwise it would stay set with no row to change it. The
            // write comes before the rebuild and the window reload, which read the options.
            if (!v) co_await c->options().mainSetLocalBoolOption("allow-monitor-switch-min-toolbar", false);
            if (tab) tab->rebuild();
            detach(reloadAllWindows(*c), &c->log(), "reloadAllWindows");
            if (v && tab) {
              // After the next frame: the new row is laid out by then.
              QPointer<SettingTabView> t = tab;
              QTimer::singleShot(0, t, [t] {
                if (!t || !t->content()) return;
                // The row is found by its object name, so the name has to equal the option key. A
                // missing row just means no scrolling.
                if (auto* r = t->content()->findChild<QWidget*>("allow-monitor-switch-min-toolbar")) {
                  // The vertical margin is half the viewport: with 600 pixels of height the row is
                  // kept about 300 from either edge, so it lands near the middle as far as the
                  // scroll range allows.
                  t->scroll()->ensureWidgetVisible(r, 0, t->scroll()->viewport()->height() / 2);
                }
              });
            }
          },
          &c->log(), "monitor switch");
    };
    rows.push_back(box("Show monitor switch button on the main toolbar", "allow-monitor-switch-main-toolbar", monitor));
    // Read when the card is built, which is why the switch above has to rebuild the tab for this
    // row to come or go.
    if (ctx_.options().mainGetLocalBoolOptionSync("allow-monitor-switch-main-toolbar")) {
      auto min = local();
      min.update = [c](bool) { detach(reloadAllWindows(*c), &c->log(), "reloadAllWindows"); };
      QWidget* r = box("Show on the minimized toolbar", "allow-monitor-switch-min-toolbar", min);
      // The left margin indents the row to mark it as a sub-option of the switch above.
      r->setContentsMargins(22, 0, 0, 0);
      rows.push_back(r);
    }
    return settingCard(ctx_, "Other", rows);
  }

  // Returns an empty holder, so the row's place in the card is fixed before the core has said
  // whether wallpaper removal is supported. Without support the holder stays empty.
  QWidget* wallpaperRow() {
    auto* holder = new QWidget;
    holder->setObjectName("WallpaperHolder");
    auto* l = new QVBoxLayout(holder);
    l->setContentsMargins(0, 0, 0, 0);
    QPointer<QWidget> guard(holder);
    InstanceContext* c = &ctx_;
    auto rebuild = rebuilder();
    spawn(
        [c, guard, l, rebuild]() -> QCoro::Task<> {
          auto asking = c->bind().mainSupportRemoveWallpaper();
          const bool supported = co_await std::move(asking);
          if (!guard || !supported) co_return;
          OptionCheckBoxOptions o;
          // The Test button is added only while the option is on, so the rebuild brings it in or
          // takes it away.
          o.update = [rebuild](bool) { rebuild(); };
          auto* b = new OptionCheckBox(*c, "Remove wallpaper during incoming sessions", "allow-remove-wallpaper", o);
          std::vector<QWidget*> items{b};
          if (c->options().mainGetBoolOptionSync("allow-remove-wallpaper")) {
            auto* test = new SettingCountDownButton(
                *c, "Test", [c] { detachAwait(c->bind().mainTestWallpaper(), &c->log(), "mainTestWallpaper"); }, 5);
            test->setObjectName("WallpaperTest");
            items.push_back(test);
          }
          l->addWidget(row(items));
        },
        &ctx_.log(), "mainSupportRemoveWallpaper");
    return holder;
  }

  // The relay fallback delay under the WebRTC switch.
  QWidget* relayFallbackRow() {
    const bool fixed = ctx_.options().isOptionFixed("relay-fallback-delay");
    const bool webrtc = ctx_.options().mainGetLocalBoolOptionSync("enable-webrtc");
    const bool enabled = webrtc && !fixed;
    auto* child = new QWidget;
    auto* cl = new QHBoxLayout(child);
    cl->setContentsMargins(0, 0, 0, 0);
    auto* field = new QLineEdit(child);
    field->setObjectName("RelayFallbackDelay");
    field->setFixedWidth(95);
    field->setPlaceholderText("2.5");
    // Accepts 0 to 99 with at most one decimal: "7", "12.5" and "3." match, "100", "07" and "2.55"
    // do not. The bare trailing dot has to be allowed, or "3.5" could not be typed.
    field->setValidator(new QRegularExpressionValidator(
        QRegularExpression("^([0-9]|[1-9][0-9])(\\.[0-9]?)?$"), field));
    field->setText(QString::fromStdString(ctx_.bind().mainGetLocalOption("relay-fallback-delay")));
    field->setEnabled(enabled);
    // The last stored text, shared by the refresh and click callbacks. A successful save updates
    // it in place, so Apply can hide without a tab rebuild.
    auto saved = std::make_shared<QString>(field->text().trimmed());
    auto* apply = new QPushButton(child);
    apply->setObjectName("RelayFallbackApply");
    bindText(apply, translated(ctx_, "Apply"));
    cl->addWidget(field);
    cl->addWidget(apply);
    auto refresh = [field, apply, saved, webrtc, fixed] {
      const QString t = field->text().trimmed();
      // Apply appears only while the trimmed text differs from the stored one: with "2.5" stored,
      // typing "3" shows it and going back to "2.5" hides it.
      apply->setVisible(t != *saved);
      bool isNumber = false;
      const double v = t.toDouble(&isNumber);
      // Traced: "3." is refused as unfinished, and "0" or "0.0" as a zero delay. An empty text is
      // no number, so it passes and lets the user clear the stored delay.
      apply->setEnabled(webrtc && !fixed && !t.endsWith('.') && !(isNumber && v == 0));
    };
    QObject::connect(field, &QLineEdit::textChanged, apply, [refresh](const QString&) { refresh(); });
    InstanceContext* c = &ctx_;
    QPointer<QLineEdit> f(field);
    QObject::connect(apply, &QPushButton::clicked, apply, [c, f, saved, refresh] {
      if (!f) return;
      // Taken at click time, so the value stored and the one compared later are the same even if
      // the user types on during the write.
      const QString trimmed = f->text().trimmed();
      spawn(
          [c, f, saved, refresh, trimmed]() -> QCoro::Task<> {
            auto w = c->bind().mainSetLocalOption("relay-fallback-delay", trimmed.toStdString());
            co_await std::move(w);
            if (!f) co_return;
            // setText triggers a refresh that still compares with the old stored text. The
            // explicit refresh below, after the stored text is updated, is the one that hides
            // Apply.
            if (f->text() != trimmed) f->setText(trimmed);
            *saved = trimmed;
            refresh();
          },
          &c->log(), "relay-fallback-delay");
    });
    refresh();
    QWidget* sub = subLabeledWidget(ctx_, "Relay fallback delay in seconds", child, enabled);
    sub->setObjectName("RelayFallback");
    bindToolTip(sub, translated(ctx_, "relay-fallback-delay-tip"));
    return sub;
  }
};

}  // namespace

QCoro::Task<std::optional<QString>> systemFolderPicker(QString start) {
  // The dialog deletes itself on closing, so it may be gone by the time the coroutine resumes; the
  // QPointer makes that visible to the check below.
  QPointer<QFileDialog> dialog = new QFileDialog(nullptr, QString(), start);
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // open() returns at once, unlike exec(); the coroutine then waits for the finished signal while
  // the normal event loop keeps running.
  dialog->open();
  const int result = co_await qCoro(dialog.data(), &QDialog::finished);
  // Cancelling, a destroyed dialog and an empty selection all come back as no value, which callers
  // treat as "keep the current folder".
  if (result != QDialog::Accepted || !dialog || dialog->selectedFiles().isEmpty()) co_return std::nullopt;
  co_return dialog->selectedFiles().front();
}

// Replaces the picker for later calls of pickFolder; passing an empty function brings the system
// dialog back.
void setSettingsFolderPicker(std::function<QCoro::Task<std::optional<QString>>(InstanceContext&, QString)> pick) {
  folderPicker() = std::move(pick);
}

QWidget* makeGeneralTab(InstanceContext& ctx) {
  // Created outside the builder so that rebuilds share it: a tab rebuilt during the one-second
  // wait after a start or stop still sees the button as busy.
  auto serviceEnabled = std::make_shared<Rx<bool>>(true);
  InstanceContext* c = &ctx;
  return new SettingTabView(ctx, "_General", [c, serviceEnabled](SettingTabView* tab, QVBoxLayout* col) {
    GeneralTab(*c, tab, col, serviceEnabled).build();
  });
}

}  // namespace korvane
