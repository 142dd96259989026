// The remote page over sessions of the stand-in core, in its remote-desktop window: the
// connect's dialogs cleared by a later display change except just after a privacy-mode
// toggle, the Wayland peer's keyboard switched to "map" once per page, the order in which a
// closed tab gives up its session, and the mobile-action buttons of an Android peer.
#include <QApplication>
#include <QTest>
#include <QToolButton>

#include <chrono>

#include "common/debug_log.hpp"
#include "common/widgets/toolbar.hpp"
#include "desktop/pages/remote_page.hpp"
#include "desktop/screen/desktop_remote_screen.hpp"
#include "desktop/widgets/remote_image/image_paint.hpp"
#include "desktop/widgets/remote_overlays.hpp"
#include "desktop/widgets/remote_toolbar.hpp"
#include "desktop/widgets/toolbar_control_menu.hpp"
#include "desktop/widgets/toolbar_display_menu.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/dialogs/dialog_manager.hpp"
#include "main/dialogs/mobile_actions.hpp"
#include "main/options.hpp"
#include "main/overlay_layer.hpp"
#include "main/shared_state/shared_state.hpp"
#include "main/shell_helpers.hpp"
#include "main/theme.hpp"
#include "models/session_model/session_ffi.hpp"
#include "remote_window_fixture.hpp"
#include "ui_shots.hpp"

namespace korvane::testing {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kPeer = "123456789";
constexpr const char* kOther = "222222222";

class RemotePageRules : public RemoteWindowTest {
 protected:
  // The main window, then a remote-desktop window (id 2) for kPeer; `before` runs on the
  // main instance before the remote window starts.
  ConnectionTabPage& open(Json scenario = Json::object(), std::function<void(InstanceContext&)> before = {}) {
    return openRemoteWindow(std::move(scenario), Json{{"id", kPeer}}, before);
  }
  void addTab(const std::string& peer) {
    run(tabs().handle("new_remote_desktop", Json(Json({{"id", peer}}).dump()), 0));
  }
  static std::string text(const QUuid& sid) { return sid.toString(QUuid::WithoutBraces).toStdString(); }
  // The journal's entries from `from` on, as (index, entry).
  static std::vector<std::pair<std::size_t, Json>> since(std::size_t from) {
    std::vector<std::pair<std::size_t, Json>> out;
    Json j = standin::journal();
    for (std::size_t i = from; i < j.size(); ++i) out.push_back({i, j[i]});
    return out;
  }
  static std::size_t journalSize() { return standin::journal().size(); }
  // Where in the journal (from `from` on) `call` first came for `pred`; npos when never.
  template <typename Pred>
  static std::size_t firstCall(std::size_t from, const std::string& call, Pred pred) {
    for (auto& [i, e] : since(from))
      if (e["call"] == call && pred(e["args"])) return i;
    return std::string::npos;
  }
  static int count(const std::string& call, const std::string& sid, const Json& value) {
    int n = 0;
    for (auto& e : standin::journal())
      n += e["call"] == call && e["args"].value("sessionId", "") == sid && e["args"]["value"] == value;
    return n;
  }
  // A session event as the peer sends it.
  static void push(const QUuid& sid, const Json& event) {
    Json answer = standin::control(
        {{"op", "push_session"}, {"session", text(sid)}, {"message", Json::array({0, Json::array({0, event.dump()})})}});
    EXPECT_EQ(answer["ok"], true) << event.dump();
  }
};

// The display list the peer reports: `n` displays of 320 x 200 side by side.
Json displays(int n) {
  Json list = Json::array();
  for (int i = 0; i < n; ++i) list.push_back({{"x", 320 * i}, {"y", 0}, {"width", 320}, {"height", 200}});
  return list;
}

// A change of the peer's display list rebuilds the connected body: the session's dialogs go
// and its overlay starts afresh, unless privacy mode was toggled no more than 3 s before (the
// toggle's own answers arrive as such changes).
TEST_F(RemotePageRules, ADisplayChangeKeepsTheDialogsForThreeSecondsAfterAPrivacyModeToggle) {
  open();
  ASSERT_TRUE(connected());
  RemotePage* p = page();
  const QUuid sid = p->ffi()->sessionId();
  // The toggle's clock an hour behind the real one: the page must read this one.
  auto& toggled = toolbar::PrivacyModeToggleTime::of(*ctx);
  auto now = toolbar::PrivacyModeToggleTime::Clock::now() - std::chrono::hours(1);
  toggled.setNow([&now] { return now; });
  toggled.touch();
  int changes = 0;
  QObject counter;
  // After the page's own listener.
  p->ffi()->ffiModel().listen(&counter, [&] { ++changes; });
  int shown = 2;
  auto changeDisplays = [&] {
    shown = shown == 2 ? 3 : 2;
    const int before = changes;
    push(sid, {{"name", "sync_peer_info"}, {"displays", displays(shown).dump()}});
    return pumpUntil([&] { return changes > before && p->ffi()->ffiModel().pi.displays.size() == size_t(shown); });
  };
  OverlayDialogManager& dialogs = p->dialogs();
  ASSERT_TRUE(pumpUntil([&] { return dialogs.tags().empty(); }));
  const QString tag = dialogs.showLoading("Privacy mode");
  const auto state = p->blockableOverlayState();
  struct Step {
    std::chrono::milliseconds later;
    bool kept;
  };
  using std::chrono::milliseconds;
  for (const Step& s : {Step{milliseconds(0), true}, Step{milliseconds(3000), true}, Step{milliseconds(1), false}}) {
    now += s.later;
    SCOPED_TRACE(std::chrono::duration_cast<milliseconds>(now - toggled.value()).count());
    ASSERT_TRUE(changeDisplays());
    EXPECT_EQ(dialogs.existing(tag), s.kept);
    EXPECT_EQ(p->blockableOverlayState() == state, s.kept);
    EXPECT_EQ(p->layoutKind(), RemotePageLayout::connected);
  }
  // The fresh overlay hosts the dialogs and the body, and the frames go on.
  ASSERT_NE(p->overlay(), nullptr);
  EXPECT_EQ(p->overlay()->state(), p->blockableOverlayState());
  EXPECT_TRUE(p->overlay()->isVisible());
  EXPECT_TRUE(p->picture()->isVisible());
  const int frames = p->ffi()->framesArrived();
  EXPECT_TRUE(pumpUntil([&] { return p->ffi()->framesArrived() > frames; }, 5000));
  // Not an Android peer: no mobile-action buttons.
  EXPECT_EQ(p->mobileActionsEntry(), nullptr);
}

// A Linux peer under Wayland needs the "map" keyboard mode: each page switches its session
// from "legacy" once, and a reconnect of the same page leaves the user's later choice alone.
TEST_F(RemotePageRules, TheWaylandKeyboardStepSwitchesEachPageOnce) {
  Json wayland = {{"session",
                   {{"displays", {{{"width", 320}, {"height", 200}}}},
                    {"peer_info", {{"platform", "Linux"}, {"platform_additions", R"({"is_wayland":true})"}}}}}};
  open(wayland, [](InstanceContext& main) { await(main.bind().mainSetUserDefaultOption("keyboard_mode", "legacy")); });
  addTab(kOther);
  ASSERT_TRUE(connected(kPeer));
  ASSERT_TRUE(connected(kOther));
  RemotePage* a = page(kPeer);
  RemotePage* b = page(kOther);
  const QUuid sa = a->ffi()->sessionId(), sb = b->ffi()->sessionId();
  ASSERT_TRUE(pumpUntil([&] { return a->waylandKeyboardNormalized() && b->waylandKeyboardNormalized(); }));
  for (const QUuid& sid : {sa, sb}) {
    EXPECT_EQ(count("session_set_keyboard_mode", text(sid), "map"), 1) << text(sid);
    EXPECT_EQ(await(ctx->bind().sessionGetKeyboardMode(sid)), "map");
  }
  EXPECT_EQ(a->ffi()->inputModel().keyboardMode, "map");

  // The user goes back to "legacy"; the peer reconnects, then sends new information with
  // another display list: the page does not switch it again.
  await(ctx->bind().sessionSetKeyboardMode(sa, "legacy"));
  Json changed = a->ffi()->ffiModel().cachedPeerData.peerInfo;
  changed["name"] = "peer_info";
  changed["displays"] = displays(2).dump();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "reconnect" : "new peer information");
    const std::size_t layouts = a->layoutsShown().size();
    if (round == 0)
      await(ctx->bind().sessionReconnect(sa, false));
    else
      push(sa, changed);
    ASSERT_TRUE(pumpUntil([&] {
      return a->layoutsShown().size() >= layouts + 2 && a->layoutKind() == RemotePageLayout::connected;
    }, 5000));
    EXPECT_EQ(a->layoutsShown()[layouts], RemotePageLayout::waitingForImage);
    // Two round trips on the session: a step started by the new information would have set
    // the mode by their answers.
    EXPECT_EQ(await(ctx->bind().sessionGetKeyboardMode(sa)), "legacy");
    EXPECT_EQ(await(ctx->bind().sessionGetKeyboardMode(sa)), "legacy");
    EXPECT_EQ(count("session_set_keyboard_mode", text(sa), "map"), 1);
  }
  EXPECT_EQ(a->ffi()->ffiModel().pi.displays.size(), 2u);
  EXPECT_EQ(count("session_set_keyboard_mode", text(sb), "map"), 1);
}

// Peers that need no switch: not on Wayland, no "map" mode offered, already in "map". Only
// the last counts as done; the others are tried again with the next peer information.
TEST_F(RemotePageRules, TheWaylandKeyboardStepLeavesOtherPeersAlone) {
  open();
  struct Case {
    const char* peer;
    Json peerInfo;
    Json modes;
    const char* mode;  // the peer's mode before
    bool done;
  };
  const Json onWayland = {{"platform", "Linux"}, {"platform_additions", R"({"is_wayland":true})"}};
  const Json modes = {"legacy", "map", "translate"};
  for (const Case& c : {Case{"300000001", {{"platform", "Linux"}, {"platform_additions", R"({"is_wayland":false})"}}, modes,
                             "legacy", false},
                        Case{"300000002", {{"platform", "Windows"}, {"platform_additions", R"({"is_wayland":true})"}},
                             modes, "legacy", false},
                        Case{"300000003", onWayland, Json{"legacy", "translate"}, "legacy", false},
                        Case{"300000004", onWayland, modes, "map", true}}) {
    SCOPED_TRACE(c.peer);
    standin::scenario({{"session",
                        {{"displays", {{{"width", 320}, {"height", 200}}}},
                         {"peer_info", c.peerInfo},
                         {"keyboard_modes", c.modes}}}});
    await(ctx->bind().mainSetUserDefaultOption("keyboard_mode", c.mode));
    addTab(c.peer);
    ASSERT_TRUE(connected(c.peer));
    RemotePage* p = page(c.peer);
    const QUuid sid = p->ffi()->sessionId();
    // A round trip after the step's calls.
    EXPECT_EQ(await(ctx->bind().sessionGetKeyboardMode(sid)), c.mode);
    EXPECT_TRUE(pumpUntil([&] { return p->waylandKeyboardNormalized() == c.done; }));
    EXPECT_EQ(count("session_set_keyboard_mode", text(sid), "map"), 0);
  }
}

// A closed tab gives its session up in a fixed order: the views and the texture go, the core
// session closes, and only once the core answered do the wake lock, the session's entry and
// the peer's shared states go. A tab whose session moved to another window keeps the core
// session and the connection's Wayland consent.
TEST_F(RemotePageRules, AClosedTabDisposesInOrder) {
  open({{"calls", {{"session_close", {{"value", nullptr}, {"hold", true}}}}}},
       [this](InstanceContext& main) { run(main.options().mainSetLocalBoolOption("keep-awake-during-outgoing-sessions", true)); });
  for (bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "moved" : "closed");
    const QString peer = moved ? kOther : kPeer;
    if (moved) addTab(kOther);
    else addTab("333333333");  // the window stays with the other tab
    ASSERT_TRUE(connected(peer));
    RemotePage* p = page(peer);
    std::shared_ptr<FFI> ffi = p->ffi();
    // The tab closes while the first frame's work still waits on the core: the session
    // that moved away is freed meanwhile, and that work may not touch it when answered.
    const QUuid sid = ffi->sessionId();
    const QString key = p->wakelockKey();
    ASSERT_TRUE(ctx->wakelock().keys().count(key));
    ASSERT_TRUE(ffi->imageModel().hasImage());
    ASSERT_TRUE(ffi->textureModel());
    const QString connection = QString::fromStdString(text(sid));
    setWaylandKeyboardPromptSuppressedForConnection(*ctx, connection);
    const QString cursorTag = ShowRemoteCursorState.tag(peer);
    ASSERT_TRUE(ctx->registry().isRegistered<Rx<bool>>(cursorTag));
    if (moved) RemotePageCloseOnDispose::of(*ctx)[peer] = false;
    DebugLog::Capture log(ctx->log());
    const std::size_t mark = journalSize();
    ffi.reset();
    run(tabs().closeTab(peer));
    EXPECT_EQ(page(peer), nullptr);
    // The removed page is deleted on the event loop, and disposes then.
    const std::string disposed = ("REMOTE PAGE dispose session " + connection + " " + peer).toStdString();
    ASSERT_TRUE(pumpUntil([&] { return log.contains(disposed); }));
    EXPECT_TRUE(RemotePageCloseOnDispose::of(*ctx).empty());
    const std::string sidText = text(sid);
    auto ofSession = [&](const Json& a) { return a.value("sessionId", "") == sidText; };
    const std::size_t keysLetGo =
        firstCall(mark, "host_stop_system_key_propagate", [](const Json& a) { return a["stopped"] == true; });
    const std::size_t textureDropped = firstCall(mark, "session_register_pixelbuffer_texture",
                                                 [&](const Json& a) { return ofSession(a) && a["ptr"] == 0; });
    const std::size_t closed = firstCall(mark, "session_close", ofSession);
    EXPECT_NE(keysLetGo, std::string::npos);
    if (moved) {
      // Nothing the core holds for the session is let go; the rest goes at once.
      EXPECT_EQ(textureDropped, std::string::npos);
      EXPECT_EQ(closed, std::string::npos);
      EXPECT_TRUE(isWaylandKeyboardPromptSuppressedForConnection(*ctx, connection));
    } else {
      EXPECT_LT(keysLetGo, textureDropped);
      EXPECT_LT(textureDropped, closed);
      ASSERT_NE(closed, std::string::npos);
      EXPECT_FALSE(isWaylandKeyboardPromptSuppressedForConnection(*ctx, connection));
      // While the core's answer to the close is outstanding: the image is gone, the rest not yet.
      pump();
      std::shared_ptr<FFI> held = ctx->registry().tryFind<FFI>(peer);
      ASSERT_NE(held, nullptr);
      EXPECT_EQ(held->sessionId(), sid);
      EXPECT_FALSE(held->imageModel().hasImage());
      EXPECT_TRUE(held->imageModel().callbacksOnFirstImage.empty());
      EXPECT_FALSE(log.contains("model " + peer.toStdString() + " closed"));
      EXPECT_TRUE(ctx->wakelock().keys().count(key));
      EXPECT_TRUE(ctx->registry().isRegistered<Rx<bool>>(cursorTag));
      held.reset();
      EXPECT_EQ(standin::control({{"op", "release"}, {"call", "session_close"}})["released"], 1);
    }
    ASSERT_TRUE(pumpUntil([&] { return !ctx->registry().isRegistered<FFI>(peer); }));
    EXPECT_TRUE(log.contains("model " + peer.toStdString() + " closed"));
    EXPECT_FALSE(ctx->wakelock().keys().count(key));
    EXPECT_FALSE(ctx->registry().isRegistered<Rx<bool>>(cursorTag));
    // Only this session was closed.
    int closes = 0;
    for (auto& [i, e] : since(mark)) closes += e["call"] == "session_close";
    EXPECT_EQ(closes, moved ? 0 : 1);
  }
  EXPECT_TRUE(page("333333333") != nullptr);
  // The window's last tab closes at the end without waiting for an answer that never comes.
  standin::scenario(Json::object());
}

// An Android peer's back, home and recent-apps buttons float over its picture once the
// frames arrive, follow the session's flag, store "N" from their own hide button, wait with
// the picture while a reconnect awaits its first frame, and go with the tab.
TEST_F(RemotePageRules, AnAndroidPeerShowsTheMobileActionButtonsOverThePicture) {
  open({{"session",
         {{"displays", {{{"width", 640}, {"height", 360}}}},
          {"peer_info", {{"platform", "Android"}}},
          {"startup",
           {{{"name", "permission"}, {"keyboard", "true"}},
            {{"name", "connection_ready"}, {"secure", "true"}, {"direct", "true"}, {"stream_type", ""}}}}}}});
  ASSERT_TRUE(connected());
  RemotePage* p = page();
  ASSERT_TRUE(pumpUntil([&] { return p->mobileActionsEntry() && p->mobileActionsEntry()->isVisible(); }));
  QPointer<OverlayEntry> entry = p->mobileActionsEntry();
  EXPECT_TRUE(p->isAncestorOf(entry));
  EXPECT_EQ(p->mobileActions().entry.data(), entry.data());
  // Over the picture, below the toolbar, inside the page.
  EXPECT_TRUE(p->rect().contains(QRect(entry->mapTo(p, QPoint(0, 0)), entry->size())));
  EXPECT_TRUE(pumpUntil([&] { return p->toolbar()->isVisible(); }));
  shots(window, "remote-window-mobile-actions");

  // The toolbar's button hides and shows them.
  auto toolbarButton = [&] {
    QWidget* slot = p->toolbar()->findChild<QWidget*>("MobileActionMenu");
    return slot ? slot->findChild<toolbar::IconMenuButton*>() : nullptr;
  };
  for (bool shown : {false, true}) {
    ASSERT_NE(toolbarButton(), nullptr);
    QTest::mouseClick(toolbarButton(), Qt::LeftButton);
    ASSERT_TRUE(pumpUntil([&] { return p->mobileActions().visible() == shown; }));
    EXPECT_EQ(entry->isVisible(), shown);
  }
  // Waiting for the first frame after a reconnect, the buttons wait too.
  const QUuid sid = p->ffi()->sessionId();
  bool shownWhileWaiting = true;
  QObject watcher;
  p->ffi()->ffiModel().waitForFirstImage.listen(&watcher, [&] {
    if (p->ffi()->ffiModel().waitForFirstImage.value()) shownWhileWaiting = entry && entry->isVisible();
  });
  const std::size_t layouts = p->layoutsShown().size();
  await(ctx->bind().sessionReconnect(sid, false));
  ASSERT_TRUE(pumpUntil([&] {
    return p->layoutsShown().size() >= layouts + 2 && p->layoutKind() == RemotePageLayout::connected;
  }, 5000));
  EXPECT_FALSE(shownWhileWaiting);
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->isVisible());
  // Their own hide button turns the flag off, and stores it.
  QTest::mouseClick(entry->view()->findChild<QToolButton*>("hide"), Qt::LeftButton);
  ASSERT_TRUE(pumpUntil([&] { return !p->mobileActions().visible(); }));
  EXPECT_FALSE(entry->isVisible());
  EXPECT_EQ(ctx->bind().getLocalVantileOption(kShowMobileActionsKey), "N");
  // Back: the home button reaches the peer.
  run(p->mobileActions().setMobileActionsOverlayVisible(true));
  ASSERT_TRUE(entry->isVisible());
  const std::size_t inputs = standin::input(text(sid)).size();
  QTest::mouseClick(entry->view()->findChild<QToolButton*>("home"), Qt::LeftButton);
  EXPECT_TRUE(pumpUntil([&] { return standin::input(text(sid)).size() > inputs; }));
  // The tab goes: the buttons go with it, and the stored choice stays the user's.
  run(tabs().closeTab(kPeer));
  EXPECT_TRUE(pumpUntil([&] { return !entry; }));
  EXPECT_EQ(ctx->bind().getLocalVantileOption(kShowMobileActionsKey), "Y");
}

}  // namespace
}  // namespace korvane::testing
