// The connection manager's window in a real "--cm" instance on the stand-in core: the
// waiting face, one tab per client with its card, the side page's widths, the click guard,
// the permission board, the control panel's faces, the transfer log and the close rules.
#include <QCloseEvent>
#include <QLabel>
#include <QMenu>
#include <QTest>
#include <QWindow>

#include <algorithm>

#include "common/widgets/chat_page.hpp"
#include "desktop/pages/server_page.hpp"
#include "desktop/widgets/tabbar/tabbar_widget.hpp"
#include "main/dialogs/dialog_manager.hpp"
#include "main/dialogs/msgbox.hpp"
#include "main/theme.hpp"
#include "models/chat_model/chat_model.hpp"
#include "models/cm_file_model/cm_file_model.hpp"
#include "models/server_model/server_model.hpp"
#include "models/session_model/session_ffi.hpp"
#include "shell_fixture.hpp"
#include "ui_shots.hpp"
#include <log/capture.hpp>

namespace korvane::testing {
namespace {

// Builds one client record in the shape the core lists. Keyboard, audio and file start on, the
// other permissions and states off. The keys of `extra` are written last, so they replace a
// default or add a key. The same value serves as an entry of the scenario's client list and,
// dumped to text, as the "client" field of an add_connection event.
json client(int id, const std::string& peer, bool authorized, json extra = json::object()) {
  json j = {{"id", id},           {"authorized", authorized}, {"is_file_transfer", false},
            {"is_view_camera", false}, {"is_terminal", false},   {"port_forward", ""},
            {"name", "Name " + peer}, {"avatar", ""},           {"peer_id", peer},
            {"keyboard", true},     {"clipboard", false},       {"audio", true},
            {"file", true},         {"restart", false},         {"recording", false},
            {"block_input", false}, {"privacy_mode", false},    {"disconnected", false},
            {"from_switch", false}, {"in_voice_call", false},   {"incoming_voice_call", false}};
  for (auto& [k, v] : extra.items()) j[k] = v;
  return j;
}

// Counts over the whole journal, calls made during start-up included. A test that wants only the
// calls of one step takes a reading before it and compares.
std::size_t count(const std::string& call) {
  auto calls = journalCalls(standin::journal());
  return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
}

class CmWindowTest : public ShellTest {
 protected:
  // Waits for a core call's answer.
  template <typename P>
  void call(P pending) {
    // The pending answer is moved into a parameter of the coroutine, so the coroutine's own frame
    // keeps it alive while it is suspended.
    run([](P p) -> QCoro::Task<> { co_await std::move(p); }(std::move(pending)));
  }
  // The connection manager with these clients connected from the start.
  InstanceContext& startCm(json clients = json::array(), json extra = json::object()) {
    // `extra` is copied first and only its cm.clients is overwritten, so other keys under "cm",
    // such as can_elevate, survive. The scenario has to be in place before the instance starts,
    // because the first status tick already reads the clients from it.
    json s = extra;
    s["cm"]["clients"] = clients;
    standin::scenario(s);
    InstanceContext& ctx = started({"--cm"});
    page = hub->window(0)->findChild<DesktopServerPage*>();
    EXPECT_NE(page, nullptr);
    clock = &clockOf(ctx);
    // The first status tick reads the clients; their cards' first frames follow.
    clock->runDue();
    // The start is over only when the model holds as many clients as were passed in. For an empty
    // list this can be true at once, so a test of the empty window has to wait for its own signs
    // of a tick.
    EXPECT_TRUE(pumpUntil([&] { return server().clients().size() == clients.size(); }));
    // Event-loop work can schedule work on the virtual clock and the other way round, so the two
    // are run in turn. The pump after the loop handles what the last runDue posted.
    for (int i = 0; i < 3; ++i) {
      pump();
      clock->runDue();
    }
    pump();
    return ctx;
  }
  // These accessors look up instance 0 on each call, so they stay right in tests that replace the
  // hub within a loop. References taken from them must not be kept across such a replacement.
  ServerModel& server() { return instance(0)->globalFFI()->serverModel(); }
  ChatModel& chat() { return instance(0)->globalFFI()->chatModel(); }
  CmFileModel& files() { return instance(0)->globalFFI()->cmFileModel(); }
  // The event goes in as the text the platform layer receives. Values inside it are text as well:
  // a client is a dumped record, and ids and flags are written as "4" or "true". The pump lets
  // work queued by the handler run before the test looks.
  void send(const json& event) {
    run(instance(0)->platformFFI().handleGlobalItem(event.dump()));
    pump();
  }
  // Finds the card by its object name and gives null when the client has none. Tests ask again
  // after a change of the client's record instead of keeping the card, its board or its panel.
  ConnectionCard* card(int id) {
    return hub->window(0)->findChild<ConnectionCard*>("ConnectionCard:" + QString::number(id));
  }
  // Taps a control of the window and lets the click guard's 120 ms pass.
  void tap(QWidget* w) {
    // A failed assertion here returns from tap only. The calling test is marked as failed but
    // still runs its next lines.
    ASSERT_NE(w, nullptr);
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
    settle();
  }
  // Each round moves the clock 121 ms, one more than the guard's 120 ms, since a click exactly 120
  // ms old is still dropped. The first pump lets a click start its wait, the second lets the
  // action run after it. Four rounds cover actions with several steps and add up to 484 ms, so
  // other timers due in that span fire too.
  void settle() {
    for (int i = 0; i < 4; ++i) {
      pump();
      clock->advance(121);
      pump();
    }
  }
  // startCm fills both pointers. A test that replaces the hub must call startCm again before it
  // uses either.
  DesktopServerPage* page = nullptr;
  VirtualTimerService* clock = nullptr;
};

// In the first six rows the two widths add up to the window's. At 690 the missing 10 pixels come
// off the control part (290 + 400), while at 720 the extra 20 go to the side page (300 + 420). A
// window of 250 is all control part, but 240 is too narrow to follow and gives the plain 300 with
// no side page.
TEST(CmPageWidths, TheRuleAbsorbsTheWindowBorder) {
  struct Row {
    int width, control, side;
  } rows[] = {{290, 290, 0}, {300, 300, 0}, {690, 290, 400}, {700, 300, 400}, {720, 300, 420}, {250, 250, 0}, {240, 300, 0}};
  for (const Row& r : rows) {
    CmPageWidths w = cmPageWidths(r.width);
    EXPECT_EQ(w.control, r.control) << r.width;
    EXPECT_EQ(w.side, r.side) << r.width;
  }
}

TEST_F(CmWindowTest, WaitingFaceThenOneTabPerClientWithItsCard) {
  for (bool dark : {false, true}) {
    hub = std::make_unique<WindowHub>(nullptr);
    // The theme has to be chosen before startCm, because the instance comes up inside that call
    // and the waiting face is checked straight after it.
    platformDark = dark;
    standin::reset();
    InstanceContext& ctx = startCm();
    ConnectionManager* cm = page->connectionManager();
    ASSERT_NE(cm, nullptr);
    EXPECT_TRUE(cm->waitingFace()->isVisibleTo(page));
    EXPECT_NE(cm->waitingFace()->findChild<QWidget*>("DragArea"), nullptr);
    EXPECT_NE(cm->waitingFace()->findChild<QWidget*>("CmCloseButton"), nullptr);
    auto* waiting = cm->waitingFace()->findChild<QLabel*>("WaitingText");
    ASSERT_NE(waiting, nullptr);
    EXPECT_EQ(waiting->text(), "Waiting");
    EXPECT_EQ(hub->window(0)->size(), QSize(300, 490));
    saveShot(hub->window(0), dark ? "cm-waiting-dark" : "cm-waiting-light");
    // The face is drawn in the platform's theme.
    const QImage face = hub->window(0)->grab().toImage();
    // Samples one background pixel in the middle, five pixels above the bottom edge. Its lightness
    // must be below 128 in the dark pass and at least 128 in the light one, so one comparison
    // serves both.
    EXPECT_EQ(face.pixelColor(face.width() / 2, face.height() - 5).lightness() < 128, dark);

    // The core lists the clients its events announce.
    const json five = client(5, "<b>peer</b>", false);
    const json six = client(6, "other", true, {{"is_file_transfer", true}});
    standin::scenario({{"cm", {{"clients", json::array({five, six})}}}});
    send({{"name", "add_connection"}, {"client", five.dump()}});
    send({{"name", "add_connection"}, {"client", six.dump()}});
    clock->runDue();
    pump();
    EXPECT_TRUE(cm->tabFace()->isVisibleTo(page));
    ASSERT_EQ(page->tabController().length(), 2);
    EXPECT_EQ(page->tabController().value().tabs[0].key, "5");
    ASSERT_NE(card(5), nullptr);
    ASSERT_NE(card(6), nullptr);
    // Names are plain text; a waiting client asks for access, a file client shows its kind.
    auto* name = card(5)->header()->findChild<QLabel*>("name");
    // The peer's name holds markup on purpose. With the plain text format the label shows the tags
    // as characters instead of applying them.
    EXPECT_EQ(name->textFormat(), Qt::PlainText);
    EXPECT_TRUE(name->toolTip().contains("<b>"));
    EXPECT_EQ(card(5)->header()->findChild<QLabel*>("status")->text(), "Request access to your device...");
    EXPECT_EQ(card(6)->header()->findChild<QLabel*>("kinds")->text(), "Transfer file");
    EXPECT_NE(card(5)->board(), nullptr);
    EXPECT_EQ(card(6)->board(), nullptr);
    // isVisibleTo asks whether the button would show if its card did, so the check also works for
    // the card whose tab is not selected. The client still waiting gets no side-page button, the
    // admitted file client does.
    EXPECT_FALSE(card(5)->header()->findChild<QWidget*>("SidePageButton")->isVisibleTo(card(5)));
    EXPECT_TRUE(card(6)->header()->findChild<QWidget*>("SidePageButton")->isVisibleTo(card(6)));
    // The newest card's header made its client the current chat and the title.
    EXPECT_EQ(chat().currentKey().connId, 6);
    EXPECT_TRUE(hub->window(0)->windowTitle().contains("other")) << hub->window(0)->windowTitle().toStdString();
    // The connection time counts for an admitted, connected client only.
    clock->advance(3000);
    EXPECT_EQ(card(6)->connectionTime(), 3);
    EXPECT_EQ(card(5)->connectionTime(), 0);
    EXPECT_TRUE(card(6)->header()->findChild<QLabel*>("status")->text().endsWith("00:00:03"));
    // Every control of a card stays out of the keyboard's reach.
    for (int id : {5, 6}) {
      // The controls are picked by object name: the "button:" and "tile:" prefixes and the
      // side-page button. A new control with another kind of name would slip past this check, so
      // its name has to be added here.
      for (QWidget* w : card(id)->findChildren<QWidget*>()) {
        if (w->objectName().startsWith("button:") || w->objectName().startsWith("tile:") ||
            w->objectName() == "SidePageButton") {
          EXPECT_EQ(w->focusPolicy(), Qt::NoFocus) << w->objectName().toStdString();
        }
      }
    }
    page->tabController().jumpTo(0);
    clock->advance(100);
    pump();
    EXPECT_TRUE(hub->window(0)->isVisible());
    EXPECT_EQ(hub->window(0)->size(), QSize(300, 490));
    saveShot(hub->window(0), dark ? "cm-unauthorized-card-dark" : "cm-unauthorized-card-light");
    (void)ctx;
    hub.reset();
    pump();
  }
}

TEST_F(CmWindowTest, TabLabelsCarryTheUnreadBadgeAndSelectingClearsIt) {
  startCm(json::array({client(1, "a", true), client(2, "b", true)}));
  Client* c = server().clientById(1);
  ASSERT_NE(c, nullptr);
  // The count is set directly on the client, with no event from the core, so the badge has to
  // follow the value itself.
  c->unreadChatMessageCount->set(3);
  DesktopTab* tab = page->connectionManager()->tabFace();
  auto badges = tab->findChildren<QLabel*>("UnreadBadge");
  // Both tabs own a badge label, although only client 1 was given a count here. That is why the
  // text is then looked for in any of them.
  ASSERT_EQ(badges.size(), 2);
  EXPECT_TRUE(std::any_of(badges.begin(), badges.end(), [](QLabel* b) { return b->text() == "3"; }));
  page->tabController().jumpTo(0);
  EXPECT_EQ(c->unreadChatMessageCount->value(), 3);  // after the next frame
  clock->runDue();
  pump();
  EXPECT_EQ(c->unreadChatMessageCount->value(), 0);
  // A key that is no number or names no client changes nothing.
  const MessageKey before = chat().currentKey();
  page->connectionManager()->onSelected("x1");
  page->connectionManager()->onSelected("99");
  EXPECT_EQ(chat().currentKey().connId, before.connId);
}

TEST_F(CmWindowTest, TheClickGuardDropsClicksWithin120msOfTheRemotesClick) {
  InstanceContext& ctx = startCm();
  // The remote side's last click, this many ms before the local click.
  struct Row {
    // The limit itself is included: a remote click 120 ms ago still drops the local one, 121 ms
    // lets it act. The last row has the closest click possible, 0 ms, and acts all the same
    // because the option "Y" turns the guard off.
    const char* label;
    std::optional<int> before;
    const char* allow;
    bool acts;
  } rows[] = {
      {"no remote click", std::nullopt, "", true},
      {"exactly 120 ms", 120, "", false},
      {"121 ms", 121, "", true},
      {"remote click just now", 0, "", false},
      {"guards off", 0, "Y", true},
  };
  for (const Row& r : rows) {
    json c = client(1, "a", true);
    // The click's time is taken from the same virtual clock the test drives, so its age does not
    // depend on how fast the machine runs the test. With no value the key is left out, which
    // stands for no remote click at all.
    if (r.before) c["last_click_at_ms"] = static_cast<double>(clock->wallMs() - *r.before);
    standin::scenario({{"cm", {{"clients", json::array({c})}}}});
    call(ctx.bind().mainSetLocalOption("allow-remote-cm-modification", r.allow));
    const std::size_t checks = count("cm_check_click_time");
    // `acted` alone could not tell a dropped click from a guard that is still waiting. `finished`
    // is set after the guard returns in either case, so the result is read only then.
    bool acted = false;
    bool finished = false;
    // The lambda captures by reference and its coroutine is detached, so the closure and the two
    // flags must outlive the wait. They live in the loop body, which is left normally only after
    // `finished` is true.
    auto guard = [&]() -> QCoro::Task<> {
      co_await checkClickTime(ctx, 1, [&] { acted = true; });
      finished = true;
    };
    detach(guard());
    // The guard's wait runs on the virtual clock, which stands still unless moved. Each poll
    // therefore advances it by 10 ms; without that the guard could not finish.
    ASSERT_TRUE(pumpUntil([&] {
      clock->advance(10);
      return finished;
    }));
    EXPECT_EQ(acted, r.acts) << r.label;
    // With the guard off the core must not be asked at all; otherwise it is asked exactly once.
    // The reading taken before the call removes the checks of earlier rows.
    EXPECT_EQ(count("cm_check_click_time") - checks, std::string(r.allow) == "Y" ? 0u : 1u) << r.label;
  }
}

TEST_F(CmWindowTest, PermissionBoardTilesFollowTheClientKind) {
  // `tiles` is compared as a list, so the order on the board counts as well. `privacyImpls` is
  // JSON text, not an array: "[]" offers no privacy mode, and a single listed entry adds the
  // privacy_mode tile at the end.
  struct Row {
    const char* label;
    json extra;
    const char* privacyImpls;
    std::vector<QString> tiles;
  } rows[] = {
      {"camera", {{"is_view_camera", true}}, "[]", {"audio", "recording"}},
      {"remote", json::object(), "[]", {"keyboard", "clipboard", "audio", "file", "restart", "recording"}},
      {"remote with privacy mode", json::object(), R"([["privacy_mode_impl_mag","Privacy mode"]])",
       {"keyboard", "clipboard", "audio", "file", "restart", "recording", "privacy_mode"}},
  };
  for (const Row& r : rows) {
    hub = std::make_unique<WindowHub>(nullptr);
    startCm(json::array({client(1, "a", true, r.extra)}),
            {{"calls", {{"main_supported_privacy_mode_impls", {{"value", r.privacyImpls}}}}}});
    ASSERT_NE(card(1), nullptr) << r.label;
    auto* board = qobject_cast<PrivilegeBoard*>(card(1)->board());
    ASSERT_NE(board, nullptr) << r.label;
    std::vector<QString> names;
    for (auto& [n, w] : board->tiles()) names.push_back(n);
    EXPECT_EQ(names, r.tiles) << r.label;
    EXPECT_TRUE(board->changeable());
  }
}

TEST_F(CmWindowTest, ATileWaitsForTheCoreAndTheRecordIsReadAgain) {
  startCm(json::array({client(1, "a", true)}));
  auto* board = qobject_cast<PrivilegeBoard*>(card(1)->board());
  ASSERT_NE(board, nullptr);
  // The first tile of a remote-control client is the keyboard one, as the order checked in the
  // tile test above shows. A change of that order would make the tap tests here act on another
  // permission.
  QWidget* keyboard = board->tiles()[0].second;
  EXPECT_EQ(keyboard->toolTip(), "Enable keyboard/mouse: ON");
  const std::size_t reads = count("cm_get_clients_state");
  tap(keyboard);
  ASSERT_TRUE(pumpUntil([&] { return !lastCall("cm_switch_permission").is_null(); }));
  json call = lastCall("cm_switch_permission")["args"];
  EXPECT_EQ(call["connId"], 1);
  EXPECT_EQ(call["name"], "keyboard");
  // A tap asks for the opposite of the state shown. The client starts with the keyboard on, so the
  // request carries false.
  EXPECT_EQ(call["enabled"], false);
  ASSERT_TRUE(pumpUntil([&] { return count("cm_get_clients_state") > reads; }));
  ASSERT_TRUE(pumpUntil([&] {
    Client* c = server().clientById(1);
    return c && !c->keyboard;
  }));
  // The core's record says so too: the re-read keeps it off.
  board = qobject_cast<PrivilegeBoard*>(card(1)->board());
  // The board is fetched anew, because the old pointer belongs to the state before the record
  // changed.
  ASSERT_NE(board, nullptr);
  EXPECT_EQ(board->tiles()[0].second->toolTip(), "Enable keyboard/mouse: OFF");
}

TEST_F(CmWindowTest, ARefusedSwitchKeepsTheTileAndSaysSo) {
  // The capture is opened before the start so that it is in place when the refusal is logged.
  klog::ScopedCapture capture;
  startCm(json::array({client(1, "a", true)}),
          {{"calls", {{"cm_switch_permission", {{"error", "refused"}}}}}});
  auto* board = qobject_cast<PrivilegeBoard*>(card(1)->board());
  ASSERT_NE(board, nullptr);
  tap(board->tiles()[0].second);
  // The log line is the thing to wait for here. The client's keyboard flag must stay as it was, so
  // checking it without waiting would also pass before the core had answered.
  ASSERT_TRUE(pumpUntil([&] { return !capture.matching("cm_switch_permission keyboard").empty(); }));
  Client* c = server().clientById(1);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->keyboard);
}

TEST_F(CmWindowTest, FixedTilesShowTheirStateAndIgnoreTaps) {
  startCm(json::array({client(1, "a", true)}),
          {{"calls", {{"main_get_buildin_option", {{"value", "N"}}}}}});
  auto* board = qobject_cast<PrivilegeBoard*>(card(1)->board());
  ASSERT_NE(board, nullptr);
  EXPECT_FALSE(board->changeable());
  QWidget* keyboard = board->tiles()[0].second;
  const QImage shot = keyboard->grab().toImage();
  const QColor corner = shot.pixelColor(shot.width() / 2, 3);
  // The accent blue at 60 % over the board.
  EXPECT_LT(corner.blue() - corner.red(), 255 - 0);
  EXPECT_GT(corner.blue(), corner.red());
  // tap lets the guard's time pass before it returns, so a click that was accepted would have had
  // the chance to reach the core by the next line.
  tap(keyboard);
  EXPECT_TRUE(lastCall("cm_switch_permission").is_null());
}

// One state of a client and the buttons its panel must show, in order. `extra` changes the
// client's record, `scenario` the core's answers, and `showElevation` sends the event that offers
// elevation. An empty `approveMode` leaves the option alone.
struct FaceCase {
  const char* label;
  json extra;
  json scenario;
  bool showElevation;
  std::vector<QString> buttons;
  const char* approveMode = "";
};

class PanelFaces : public CmWindowTest, public ::testing::WithParamInterface<FaceCase> {};

TEST_P(PanelFaces, ShowTheButtonsOfTheClientsState) {
  const FaceCase& c = GetParam();
  InstanceContext& ctx = startCm(json::array({client(1, "a", c.extra.value("authorized", false), c.extra)}), c.scenario);
  if (*c.approveMode) {
    call(ctx.bind().mainSetOption("approve-mode", c.approveMode));
    // The option is written straight to the core, so the model is told to read it again before the
    // panel's buttons are checked.
    run(server().updatePasswordModel());
  }
  if (c.showElevation) send({{"name", "show_elevation"}, {"show", "true"}});
  pump();
  auto* panel = qobject_cast<CmControlPanel*>(card(1)->panel());
  ASSERT_NE(panel, nullptr);
  std::vector<QString> labels;
  for (auto& [l, w] : panel->buttons()) labels.push_back(l);
  EXPECT_EQ(labels, c.buttons);
}

// The rows show which state wins. "Accept and Elevate" needs both can_elevate and the event, and
// the build option "Y" takes it away again. A disconnected client offers only "Close" although its
// record still says authorized. The labels become test names, so they must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Faces, PanelFaces,
    ::testing::Values(
        FaceCase{"waiting", json::object(), json::object(), false, {"Accept", "Cancel"}},
        FaceCase{"password_only", json::object(), json::object(), false, {"Cancel"}, "password"},
        FaceCase{"accept_and_elevate", json::object(), {{"cm", {{"can_elevate", true}}}}, true,
                 {"Accept and Elevate", "Accept", "Cancel"}},
        FaceCase{"elevation_hidden_by_build", json::object(),
                 {{"cm", {{"can_elevate", true}}}, {"calls", {{"main_get_buildin_option", {{"value", "Y"}}}}}}, true,
                 {"Accept", "Cancel"}},
        FaceCase{"admitted", {{"authorized", true}}, json::object(), false, {"Disconnect"}},
        FaceCase{"admitted_all_rows",
                 {{"authorized", true}, {"in_voice_call", true}, {"incoming_voice_call", true}, {"from_switch", true}},
                 {{"cm", {{"can_elevate", true}}}}, true,
                 {"Audio input", "Stop voice call", "Accept", "Dismiss", "Switch Sides", "Elevate", "Disconnect"}},
        FaceCase{"disconnected", {{"authorized", true}, {"disconnected", true}}, json::object(), false, {"Close"}}),
    [](const auto& p) { return std::string(p.param.label); });

// "Audio input" of a voice call lists the inputs with the chosen one marked, or says that
// there is none.
TEST_F(CmWindowTest, TheVoiceCallsAudioInputMenuOrTheNoDeviceBox) {
  for (bool none : {false, true}) {
    hub = std::make_unique<WindowHub>(nullptr);
    standin::reset();
    json scenario = {{"system", {{"sound_inputs", none ? json::array() : json::array({"Mic A", "Mic B"})}}}};
    InstanceContext& ctx = startCm(json::array({client(1, "a", true, {{"in_voice_call", true}})}), scenario);
    auto* panel = qobject_cast<CmControlPanel*>(card(1)->panel());
    ASSERT_NE(panel, nullptr);
    tap(panel->button("Audio input"));
    if (none) {
      // The box is recognised by its tag, which is worked out from the session and the box's type,
      // title and text. Changing any of these in the page means changing them here too.
      const QString tag = msgboxTag(ctx.globalFFI()->sessionId(), "custom-nocancel-info", "Prompt",
                                    "no_audio_input_device_tip", QString());
      ASSERT_TRUE(pumpUntil([&] { return dialogManagerOf(ctx).existing(tag); }));
      continue;
    }
    QMenu* menu = nullptr;
    // The menu may appear only some time after the click, so the predicate searches again on each
    // poll and keeps the pointer once it is found.
    ASSERT_TRUE(pumpUntil([&] { return (menu = panel->findChild<QMenu*>("AudioInputMenu")) != nullptr; }));
    ASSERT_EQ(menu->actions().size(), 2);
    EXPECT_EQ(menu->actions()[0]->text(), "Mic A");
    // Triggering the second entry must send the second listed device, "Mic B", with isCm set.
    menu->actions()[1]->trigger();
    ASSERT_TRUE(pumpUntil([] { return !lastCall("set_voice_call_input_device").is_null(); }));
    EXPECT_EQ(lastCall("set_voice_call_input_device")["args"]["device"], "Mic B");
    EXPECT_EQ(lastCall("set_voice_call_input_device")["args"]["isCm"], true);
    menu->close();
  }
}

TEST_F(CmWindowTest, AcceptAnswersTheLoginAndMinimisesAtOnce) {
  startCm(json::array({client(1, "a", false)}));
  auto* panel = qobject_cast<CmControlPanel*>(card(1)->panel());
  ASSERT_NE(panel, nullptr);
  tap(panel->button("Accept"));
  ASSERT_TRUE(pumpUntil([] { return !lastCall("cm_login_res").is_null(); }));
  EXPECT_EQ(lastCall("cm_login_res")["args"]["connId"], 1);
  EXPECT_EQ(lastCall("cm_login_res")["args"]["res"], true);
  // The test sends no event after the click, so the admission seen here comes from accepting
  // itself. The panel is then fetched again and must already show the admitted face.
  EXPECT_TRUE(server().clientById(1)->authorized);
  EXPECT_TRUE(hub->window(0)->isMinimized());
  auto* admitted = qobject_cast<CmControlPanel*>(card(1)->panel());
  ASSERT_NE(admitted, nullptr);
  EXPECT_EQ(admitted->face(), CmControlPanel::Face::authorized);
}

// `system` sets how long ago the remote mouse moved: 30 ms blocks the cards, 500 ms does not, and
// neither does having no value.
struct RemoteBlockCase {
  const char* label;
  json system;
  bool blocked;
};

class CmRemoteBlock : public CmWindowTest, public ::testing::WithParamInterface<RemoteBlockCase> {};

// The pointer entering the client cards blocks them only while it follows the remote
// side's mouse; a local user's pointer reaches Accept.
TEST_P(CmRemoteBlock, ThePointerEnteringTheCardsBlocksThemOnlyAfterRemoteMouseInput) {
  const RemoteBlockCase& c = GetParam();
  startCm(json::array({client(1, "a", false)}), {{"system", c.system}});
  QWidget* control = nullptr;
  // The window can hold more than one RemoteBlock, so the one that contains the client's card is
  // chosen. If several did, the last one found would be used.
  for (auto* block : hub->window(0)->findChildren<QWidget*>("RemoteBlock"))
    if (block->isAncestorOf(card(1))) control = block;
  ASSERT_NE(control, nullptr);
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QCoreApplication::sendEvent(control, &enter);
  // The decision takes two calls to the core, the second one after a wait on the virtual clock
  // that settle lets pass. Clicking before both were made would test a block that is still
  // undecided.
  ASSERT_TRUE(pumpUntil([] { return !lastCall("main_check_mouse_time").is_null(); }));
  settle();
  ASSERT_TRUE(pumpUntil([] { return !lastCall("main_get_mouse_time").is_null(); }));
  pump();
  auto* panel = qobject_cast<CmControlPanel*>(card(1)->panel());
  ASSERT_NE(panel, nullptr);
  // Through the window, as the window system delivers a click.
  QWidget* accept = panel->button("Accept");
  ASSERT_NE(accept, nullptr);
  QWindow* window = hub->window(0)->windowHandle();
  ASSERT_NE(window, nullptr);
  // QTest would deliver a click on the button widget straight to it, past anything placed over or
  // around it. Sent to the window at the mapped position, the click goes through the normal
  // routing, where the block can stop it.
  QTest::mouseClick(window, Qt::LeftButton, {}, accept->mapTo(hub->window(0), accept->rect().center()));
  settle();
  EXPECT_EQ(count("cm_login_res"), c.blocked ? 0u : 1u);
  EXPECT_EQ(hub->window(0)->isMinimized(), !c.blocked);
}

INSTANTIATE_TEST_SUITE_P(
    Mouse, CmRemoteBlock,
    ::testing::Values(RemoteBlockCase{"no_remote_mouse", json::object(), false},
                      RemoteBlockCase{"remote_mouse_30ms_ago", {{"mouse_idle_ms", 30}}, true},
                      RemoteBlockCase{"remote_mouse_500ms_ago", {{"mouse_idle_ms", 500}}, false}),
    [](const auto& p) { return std::string(p.param.label); });

TEST_F(CmWindowTest, AcceptAndElevateSendsBothAndClearsTheOffer) {
  startCm(json::array({client(1, "a", false)}), {{"cm", {{"can_elevate", true}}}});
  send({{"name", "show_elevation"}, {"show", "true"}});
  auto* panel = qobject_cast<CmControlPanel*>(card(1)->panel());
  ASSERT_NE(panel, nullptr);
  tap(panel->button("Accept and Elevate"));
  ASSERT_TRUE(pumpUntil([] { return !lastCall("cm_elevate_portable").is_null(); }));
  auto calls = journalCalls(standin::journal());
  auto login = std::find(calls.begin(), calls.end(), "cm_login_res");
  auto elevate = std::find(calls.begin(), calls.end(), "cm_elevate_portable");
  // The login answer has to come before the elevation. If no login was sent, find returns end(),
  // which is not less than the position of the elevation, so this check fails in that case too.
  EXPECT_LT(login, elevate);
  EXPECT_FALSE(server().showElevation());
  EXPECT_TRUE(hub->window(0)->isMinimized());
}

TEST_F(CmWindowTest, PointerActivityCancelsThePendingMinimise) {
  klog::ScopedCapture capture;
  startCm();
  standin::scenario({{"cm", {{"clients", json::array({client(1, "a", true)})}}}});
  send({{"name", "add_connection"}, {"client", client(1, "a", true).dump()}});
  // An admitted client that arrives by event starts the delayed minimise. This has to hold first,
  // or the checks for its cancelling below would prove nothing.
  ASSERT_TRUE(server().cmHiddenTimerPending());
  QWidget* tabs = page->connectionManager()->tabFace();
  QTest::mouseMove(tabs, tabs->rect().center());
  QMouseEvent move(QEvent::MouseMove, QPointF(5, 5), QPointF(5, 5), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(tabs, &move);
  EXPECT_FALSE(server().cmHiddenTimerPending());
  // Two moves are sent, one through QTest and one directly to the widget, yet the message may come
  // only once. A move that finds no timer pending must not report a cancel.
  EXPECT_EQ(capture.matching("CM hidden timer has been canceled").size(), 1u);
  clock->advance(3000);
  EXPECT_FALSE(hub->window(0)->isMinimized());
}

TEST_F(CmWindowTest, TheDisconnectedCardsCloseEndsTheWindowWhenNoClientIsLeft) {
  startCm(json::array({client(1, "a", true, {{"disconnected", true}})}));
  auto* panel = qobject_cast<CmControlPanel*>(card(1)->panel());
  ASSERT_NE(panel, nullptr);
  tap(panel->button("Close"));
  // The end of the host is the last step, so once it is recorded the removal of the client and the
  // question for the remaining number must both be in the journal.
  ASSERT_TRUE(pumpUntil([&] { return !host->named("terminate").empty(); }));
  EXPECT_FALSE(lastCall("cm_remove_disconnected_connection").is_null());
  EXPECT_FALSE(lastCall("cm_get_clients_length").is_null());
}

TEST_F(CmWindowTest, CloseRulesAndTheClosingEndsEveryConnectionThenTheHost) {
  startCm(json::array({client(1, "a", true), client(2, "b", true)}));
  // Two tabs: asked first, unless the confirmation is off.
  call(instance(0)->bind().mainSetLocalOption("enable-confirm-closing-tabs", "N"));
  // With the confirmation on, this run would wait for an answer to a question that no step of the
  // test gives.
  bool closes = run(page->handleWindowCloseButton());
  EXPECT_TRUE(closes);
  ASSERT_TRUE(pumpUntil([&] { return !host->named("terminate").empty(); }));
  EXPECT_EQ(host->named("terminate").size(), 1u);
  EXPECT_EQ(count("cm_close_connection"), 2u);
  EXPECT_FALSE(lastCall("session_close").is_null());
  EXPECT_TRUE(server().clients().empty());
}

// The window manager's close request with one tab closes without asking, once, and ends
// the process; Qt never ends the window itself.
TEST_F(CmWindowTest, TheWindowManagersCloseEndsEveryConnectionAndTheProcess) {
  startCm(json::array({client(1, "a", true)}));
  int requests = 0;
  QObject::connect(hub->window(0), &NativeWindow::closeRequested, [&] { ++requests; });
  QCloseEvent request;
  QCoreApplication::sendEvent(hub->window(0)->windowHandle(), &request);
  EXPECT_FALSE(request.isAccepted());
  ASSERT_TRUE(pumpUntil([&] { return !host->named("terminate").empty(); }));
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(count("cm_close_connection"), 1u);
  // The host of the test only records the request to terminate, so the window can still be looked
  // at. It must still be open in the hub, because the closing is left to the end of the process.
  EXPECT_TRUE(hub->isOpen(0));
}

TEST_F(CmWindowTest, TheWindowClosesOnThe13thEmptyTickAndEndsTheHost) {
  startCm();
  // The tick that startCm fired is the first of the thirteen. The loop brings the count from 2 to
  // 12, and the last advance makes it 13.
  ASSERT_TRUE(pumpUntil([&] { return server().zeroClientLengthCounter() == 1; }));
  EXPECT_FALSE(hub->window(0)->isVisible());  // hidden at the first empty tick
  for (int ticks = 1; ticks < 12; ++ticks) {
    clock->advance(500);
    // A tick gets its client count from the core's answer, so each one is waited for before the
    // next 500 ms pass.
    ASSERT_TRUE(pumpUntil([&] { return server().zeroClientLengthCounter() == ticks + 1; })) << ticks;
    pump();
    EXPECT_TRUE(host->named("terminate").empty()) << ticks;
  }
  // A client in between would have reset the count; the 13th empty tick closes.
  clock->advance(500);
  ASSERT_TRUE(pumpUntil([&] { return !host->named("terminate").empty(); }));
  EXPECT_EQ(server().zeroClientLengthCounter(), 13);
}

TEST_F(CmWindowTest, RemovingTheLastTabClosesTheWindow) {
  startCm(json::array({client(1, "a", true)}));
  // With close "true" the tab goes together with the client. With "false", as in the chat test,
  // the client stays as a disconnected one.
  send({{"name", "on_client_remove"}, {"id", "1"}, {"close", "true"}});
  ASSERT_TRUE(pumpUntil([&] { return !host->named("terminate").empty(); }));
}

TEST_F(CmWindowTest, TheTransferLogShowsTheSelectedFileClientsRows) {
  for (bool dark : {false, true}) {
    hub = std::make_unique<WindowHub>(nullptr);
    platformDark = dark;
    standin::reset();
    startCm(json::array({client(3, "files", true, {{"is_file_transfer", true}})}));
    run(chat().toggleCMFilePage());
    clock->runDue();
    pump();
    auto* log = hub->window(0)->findChild<FileTransferLogPage*>();
    ASSERT_NE(log, nullptr);
    EXPECT_TRUE(log->emptyCard()->isVisibleTo(log));
    send({{"name", "cm_file_transfer_log"},
          {"transfer", json::array({{{"connId", 3}, {"id", 1}, {"dataSource", "/home/u/<b>big</b>.iso"},
                                     {"isRemote", true}, {"totalSize", 4096}, {"finishedSize", 1024}},
                                    {{"connId", 3}, {"id", 2}, {"dataSource", "/home/u/done.txt"},
                                     {"totalSize", 10}, {"finishedSize", 10}, {"done", true}}})
                           .dump()}});
    // The same event name carries a different key here, and its value is one object instead of an
    // array. It adds a third row to the two transfers.
    send({{"name", "cm_file_transfer_log"},
          {"rename", json({{"connId", 3}, {"path", "/a"}, {"newName", "b"}}).dump()}});
    pump();
    log = hub->window(0)->findChild<FileTransferLogPage*>();
    ASSERT_NE(log, nullptr);
    ASSERT_EQ(log->rows().size(), 3u);
    // isRemote set to true reads "Send", and the second entry, which leaves it out, reads
    // "Receive". With 1024 of 4096 bytes done the first row has a progress bar and no state text;
    // the finished one has it the other way round.
    QWidget* first = log->rows()[0];
    EXPECT_EQ(first->findChild<QLabel*>("path")->text(), "/home/u/<b>big</b>.iso");
    EXPECT_EQ(first->findChild<QLabel*>("actionLabel")->text(), "Send");
    EXPECT_NE(first->findChild<QWidget*>("progress"), nullptr);
    EXPECT_EQ(first->findChild<QLabel*>("state"), nullptr);
    QWidget* second = log->rows()[1];
    EXPECT_EQ(second->findChild<QLabel*>("actionLabel")->text(), "Receive");
    EXPECT_EQ(second->findChild<QLabel*>("state")->text(), "Finished");
    EXPECT_EQ(second->findChild<QWidget*>("progress"), nullptr);
    EXPECT_EQ(log->rows()[2]->findChild<QLabel*>("actionLabel")->text(), "Rename");
    saveShot(hub->window(0), dark ? "cm-transfer-log-dark" : "cm-transfer-log-light");
    hub.reset();
    pump();
  }
}

TEST_F(CmWindowTest, AnAdmittedClientsChatOpensBesideItsCard) {
  for (bool dark : {false, true}) {
    hub = std::make_unique<WindowHub>(nullptr);
    platformDark = dark;
    standin::reset();
    startCm(json::array({client(4, "chat", true)}));
    // A message opens the side page with the client's chat.
    send({{"name", "chat_server_mode"}, {"id", "4"}, {"text", "hello <img src=x>"}});
    clock->runDue();
    pump();
    // The window grows to 300 for the card plus 400 for the chat, the same split the width rule
    // gives for 700.
    EXPECT_EQ(hub->window(0)->width(), 700);
    auto* chatPage = hub->window(0)->findChild<ChatPage*>();
    ASSERT_NE(chatPage, nullptr);
    EXPECT_TRUE(chatPage->isVisibleTo(page));
    EXPECT_TRUE(chat().isShowCMSidePage());
    saveShot(hub->window(0), dark ? "cm-authorized-chat-dark" : "cm-authorized-chat-light");
    send({{"name", "on_client_remove"}, {"id", "4"}, {"close", "false"}});
    run(chat().toggleCMSidePage());
    pump();
    saveShot(hub->window(0), dark ? "cm-disconnected-dark" : "cm-disconnected-light");
    hub.reset();
    pump();
  }
}

// A flood of 1000 events for 20 connections, each asked for and then admitted again and
// again, leaves one tab and one card per connection.
TEST_F(CmWindowTest, AFloodOfConnectionEventsKeepsTabsAndCardsInStep) {
  startCm();
  // Each of the 20 ids gets 50 events, 25 asking for access and then 25 admitted, so all must end
  // up authorized. Since 20 is even, an id always meets the same parity of i: the even ids have
  // privacy mode on in every event, the odd ones in none.
  for (int i = 0; i < 1000; ++i) {
    const int id = i % 20 + 1;
    // The handler is called directly instead of through send, which would pump after every event.
    // The work queued along the way piles up and is handled by the single pump after the loop.
    run(instance(0)->platformFFI().handleGlobalItem(
        json({{"name", "add_connection"},
              {"client", client(id, "p" + std::to_string(id), i >= 500, {{"privacy_mode", i % 2 == 1}}).dump()}})
            .dump()));
  }
  pump();
  EXPECT_EQ(page->tabController().length(), 20);
  ASSERT_EQ(server().clients().size(), 20u);
  for (const Client& c : server().clients()) EXPECT_TRUE(c.authorized);
  for (int id = 1; id <= 20; ++id) EXPECT_NE(card(id), nullptr) << id;
  // Widgets given up with deleteLater remain children of the window until their deferred deletion
  // runs. It is forced here so that the count below sees only live cards.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(hub->window(0)->findChildren<ConnectionCard*>().size(), 20);
}

}  // namespace
}  // namespace korvane::testing
