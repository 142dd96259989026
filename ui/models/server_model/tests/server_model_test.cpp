// The controlled side's client records, its event handlers, the status tick on the virtual
// clock and the password mirror, against the stand-in core.
#include <QProcess>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "cm_harness.hpp"

namespace korvane::testing {
namespace {

// The order counts: these names are joined with commas and compared with the key order that Python
// reads from the written text.
const std::vector<std::string> kKeys = {
    "id",       "authorized", "is_file_transfer", "is_view_camera", "is_terminal",   "port_forward",
    "name",     "avatar",     "peer_id",          "keyboard",       "clipboard",     "audio",
    "file",     "restart",    "recording",        "block_input",    "privacy_mode",  "disconnected",
    "from_switch", "in_voice_call", "incoming_voice_call"};
// Keys that may be missing or null. The other 18 of the 21 must be present.
const std::set<std::string> kOptional = {"is_terminal", "avatar", "privacy_mode"};
// Keys that hold strings. Apart from the integer "id", the remaining 16 hold booleans.
const std::set<std::string> kTexts = {"port_forward", "name", "avatar", "peer_id"};

// ---- Client records ----

TEST(ClientJsonTest, WritesTheKeysInTheCoresOrderAndReadsBack) {
  // Values that differ from the defaults of `Client`, so a field that was not read or written
  // shows up as a difference. The name carries markup to prove that it passes unchanged.
  json in = clientJson(42, "123456789", true,
                       {{"is_terminal", true}, {"avatar", "data:image/png;base64,AA=="}, {"privacy_mode", true},
                        {"in_voice_call", true}, {"name", "<b>x</b>"}});
  auto c = Client::fromJson(in);
  ASSERT_TRUE(c);
  json out = c->toJson();
  EXPECT_EQ(out, in);
  // Python's json module reads the written text with the same keys in the same order.
  QProcess py;
  // A Python dict keeps insertion order, so printing its keys shows the order in the text itself,
  // independent of the library that wrote it.
  py.start(KORVANE_SYSTEM_PYTHON,
           {"-c", "import json,sys\nd=json.loads(sys.stdin.read())\nprint(','.join(d.keys()))\n"
                  "print(d['id'], d['name'], d['is_terminal'], d['privacy_mode'])"});
  ASSERT_TRUE(py.waitForStarted(30000));
  py.write(QByteArray::fromStdString(out.dump()));
  // sys.stdin.read() returns only at end of input. Without this the script would keep waiting and
  // waitForFinished would run into its timeout.
  py.closeWriteChannel();
  ASSERT_TRUE(py.waitForFinished(60000));
  const QStringList lines = QString::fromUtf8(py.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
  ASSERT_EQ(lines.size(), 2);
  std::string keys;
  for (auto& k : kKeys) keys += (keys.empty() ? "" : ",") + k;
  EXPECT_EQ(lines[0].toStdString(), keys);
  EXPECT_EQ(lines[1].toStdString(), "42 <b>x</b> True True");
}

TEST(ClientJsonTest, EveryRequiredKeyMissingNullOrMistypedRejectsTheRecord) {
  // Counts the keys that got a "missing" case. The check for 18 after the loop fails when the key
  // lists above change without this test being reconsidered.
  int required = 0;
  for (const std::string& key : kKeys) {
    const bool text = kTexts.count(key) != 0;
    // Each case puts one value in place of a good one, and nullopt means that the key is erased.
    // The mistyped value is chosen per kind: "5" for the id, 5 for a text, "true" for a boolean.
    std::vector<std::pair<std::string, std::optional<json>>> cases = {
        {"null", json(nullptr)},
        {"mistyped", key == "id" ? json("5") : text ? json(5) : json("true")},
    };
    if (key == "id") cases.push_back({"fraction", json(1.5)});
    // 2^40 is a valid JSON integer but exceeds the 32-bit maximum of 2147483647. Its low 32 bits
    // are zero, so a plain narrowing would turn it into id 0 instead of rejecting it.
    if (key == "id") cases.push_back({"beyond 32 bits", json(int64_t{1} << 40)});
    // Numbers are not taken as truth values: 1 does not pass for true.
    if (key != "id" && !text) cases.push_back({"number for bool", json(1)});
    if (!kOptional.count(key)) {
      ++required;
      cases.push_back({"missing", std::nullopt});
    }
    for (auto& [what, value] : cases) {
      // A fresh good record for each case, so the changed key is the only possible reason for a
      // rejection.
      json j = clientJson(1, "p");
      if (value) j[key] = *value;
      else j.erase(key);
      std::string error;
      auto c = Client::fromJson(j, &error);
      // An optional key that is null takes its default; a mistyped one still rejects.
      const bool accepted = kOptional.count(key) && what == "null";
      EXPECT_EQ(bool(c), accepted) << key << " " << what;
      if (!accepted) {
        // The reason has to name the offending key, which is what makes a logged rejection useful.
        EXPECT_NE(error.find(key), std::string::npos) << error;
      }
    }
  }
  EXPECT_EQ(required, 18);
  // JSON that is no object is rejected too. These calls also leave out the error pointer, which is
  // optional.
  EXPECT_FALSE(Client::fromJson(json::array()));
  EXPECT_FALSE(Client::fromJson(json("text")));
}

TEST(ClientJsonTest, OptionalKeysTakeTheirDefaults) {
  json j = clientJson(3, "p");
  // Covers the missing case of the three optional keys, which the rejection test tries only with
  // null and mistyped values.
  for (auto& k : kOptional) j.erase(k);
  auto c = Client::fromJson(j);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->isTerminal);
  EXPECT_EQ(c->avatar, "");
  EXPECT_FALSE(c->privacyMode);
  EXPECT_EQ(c->unreadChatMessageCount->value(), 0);
  // Writing does not depend on what was read: the three absent keys come back with their defaults,
  // making 21 again.
  EXPECT_EQ(c->toJson().size(), 21u);
}

// Each row clears the flag that won in the row before, so the rows walk down the priority: file,
// camera, terminal, port forward, and remote when nothing is left. A port forward is recognised by
// its text not being empty.
TEST(ClientJsonTest, TypeFollowsItsPriority) {
  struct Row {
    bool file, camera, terminal;
    const char* portForward;
    ClientType type;
  } rows[] = {
      {true, true, true, "x:1", ClientType::file},      {false, true, true, "x:1", ClientType::camera},
      {false, false, true, "x:1", ClientType::terminal}, {false, false, false, "x:1", ClientType::portForward},
      {false, false, false, "", ClientType::remote},
  };
  for (auto& r : rows) {
    auto c = Client::fromJson(clientJson(1, "p", true,
                                         {{"is_file_transfer", r.file}, {"is_view_camera", r.camera},
                                          {"is_terminal", r.terminal}, {"port_forward", r.portForward}}));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->type(), r.type);
  }
  EXPECT_EQ(getLoginDialogTag(17), "LOGIN17");
}

// ---- events ----

class ServerModelTest : public ContextTest {
 protected:
  // Unless the scenario brings its own "ui" part, option_synced is false, which keeps the model's
  // initial tick from mixing with the ticks a test counts. A "ui" part given by the test is used
  // as it stands, so it must state option_synced itself.
  CmHarness& harness(bool cm = true, json scenario = json::object()) {
    if (!scenario.contains("ui")) scenario["ui"] = {{"option_synced", false}};
    // Set before the context and the models exist, because constructing ServerModel already
    // schedules work that asks the core.
    standin::scenario(scenario);
    auto& ctx = boundContext({cm ? DesktopType::cm : DesktopType::main});
    // Held by pointer, so the returned reference stays valid when the vector grows. It ends when
    // the vector is cleared.
    harnesses_.push_back(std::make_unique<CmHarness>(ctx, clockOf(ctx), cm));
    return *harnesses_.back();
  }
  void TearDown() override {
    // The harnesses refer to contexts and clocks obtained through the base fixture, so they have
    // to go before its own teardown.
    harnesses_.clear();
    ContextTest::TearDown();
  }
  // Runs a task of the model to its end.
  static void run(QCoro::Task<> t) { ASSERT_TRUE(driveTask(std::move(t), [] {})); }
  // `id` is JSON so that tests can send text as well as a number, while `close` is the text "true"
  // or "false".
  static json removeEvent(const json& id, const char* close) {
    return {{"name", "on_client_remove"}, {"id", id}, {"close", close}};
  }
  std::vector<std::unique_ptr<CmHarness>> harnesses_;
};

// Runs each event sequence on a fresh model and compares three views that must agree: the client
// list, the model's own tabs and the tabs in the real controller.
TEST_F(ServerModelTest, EventSequencesKeepClientsAndTabsInStep) {
  enum Kind { add, remove, voice, elevation };
  struct Step {
    Kind kind;
    // Depends on the kind: a client record for add and voice, the id for remove, a boolean for
    // elevation.
    json arg;
    const char* close = "";
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<int> ids;
    std::vector<QString> tabs;
    std::vector<bool> authorized;
    std::vector<bool> disconnected;
    // Emissions of `changed` over all steps. Elevation true, true, false gives 2, because the
    // repeated value is silent.
    int notifications;
    // How often the window was raised, read only after the due timers have run. A repeated add
    // with the same authorization does not raise it again, so those cases expect 1 rather than 2.
    int onTopAfterLoop;
  };
  // Example for the disconnected card: clients 1, 2 and 3 arrive, and 2 of peer "a" is removed
  // with close false, so its card stays. Client 4 of the same peer then replaces that card,
  // leaving 1, 3, 4. Five steps give five notifications, and the four adds raise the window four
  // times.
  const std::vector<Case> cases = {
      {"unauthorized then authorized gives one tab",
       {{add, clientJson(5, "a", false)}, {add, clientJson(5, "a", true)}},
       {5}, {"5"}, {true}, {false}, 2, 2},
      {"authorized twice only copies privacy mode",
       {{add, clientJson(5, "a", true)}, {add, clientJson(5, "a", true, {{"privacy_mode", true}})}},
       {5}, {"5"}, {true}, {false}, 2, 1},
      {"unauthorized twice only copies privacy mode",
       {{add, clientJson(5, "a", false)}, {add, clientJson(5, "a", false, {{"privacy_mode", true}})}},
       {5}, {"5"}, {false}, {false}, 2, 1},
      {"a disconnected card of the peer goes with its tab",
       {{add, clientJson(1, "b")}, {add, clientJson(2, "a")}, {add, clientJson(3, "c")},
        {remove, "2", "false"}, {add, clientJson(4, "a")}},
       {1, 3, 4}, {"1", "3", "4"}, {true, true, true}, {false, false, false}, 5, 4},
      {"close false keeps the card disconnected",
       {{add, clientJson(1, "a")}, {remove, "1", "false"}},
       {1}, {"1"}, {true}, {true}, 2, 1},
      {"close true removes client and tab",
       {{add, clientJson(1, "a")}, {add, clientJson(2, "b")}, {remove, "1", "true"}},
       {2}, {"2"}, {true}, {false}, 3, 2},
      {"an unknown id still notifies",
       {{add, clientJson(1, "a")}, {remove, "9", "true"}},
       {1}, {"1"}, {true}, {false}, 2, 1},
      {"an incoming call raises the window",
       {{add, clientJson(1, "a")}, {voice, clientJson(1, "a", true, {{"incoming_voice_call", true}})}},
       {1}, {"1"}, {true}, {false}, 2, 2},
      {"a voice state of an unknown client changes nothing",
       {{add, clientJson(1, "a")}, {voice, clientJson(2, "a", true, {{"incoming_voice_call", true}})}},
       {1}, {"1"}, {true}, {false}, 1, 1},
      {"show_elevation twice notifies once",
       {{elevation, true}, {elevation, true}, {elevation, false}},
       {}, {}, {}, {}, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CmHarness& h = harness();
    // Attached after construction, so only the steps below are counted.
    QSignalSpy spy(h.server.get(), &Notifier::changed);
    for (const Step& s : c.steps) {
      switch (s.kind) {
        case add: h.server->addConnection(addConnectionEvent(s.arg)); break;
        case remove: h.server->onClientRemove(removeEvent(s.arg, s.close)); break;
        case voice: h.server->updateVoiceCallState({{"name", "update_voice_call_state"}, {"client", s.arg.dump()}}); break;
        case elevation: h.server->setShowElevation(s.arg.get<bool>()); break;
      }
    }
    EXPECT_EQ(spy.count(), c.notifications);
    EXPECT_EQ(h.clientIds(), c.ids);
    EXPECT_EQ(h.tabKeys(), c.tabs);
    // An assertion rather than an expectation, because the loop below indexes the model's tabs by
    // the expected count.
    ASSERT_EQ(h.server->tabs().size(), c.tabs.size());
    for (std::size_t i = 0; i < c.tabs.size(); ++i) EXPECT_EQ(h.server->tabs()[i].key, c.tabs[i]);
    for (std::size_t i = 0; i < c.ids.size() && i < c.authorized.size(); ++i) {
      EXPECT_EQ(h.server->clients()[i].authorized, c.authorized[i]) << i;
      EXPECT_EQ(h.server->clients()[i].disconnected, c.disconnected[i]) << i;
    }
    // Raising the window is deferred to the timer service. This runs what is already due without
    // moving the time, so the 3 s minimise timer does not fire here.
    h.clock.runDue();
    EXPECT_EQ(int(h.calls.onTop.size()), c.onTopAfterLoop);
    // Ends this model before the next case sets a new scenario and binds its own context.
    harnesses_.clear();
  }
}

TEST_F(ServerModelTest, AddConnectionDetails) {
  CmHarness& h = harness();
  h.server->addConnection(addConnectionEvent(clientJson(5, "a", false)));
  // A client still waiting for approval leaves its login dialog open and starts no timer to
  // minimise the window.
  EXPECT_TRUE(h.calls.dismissed.empty());
  EXPECT_FALSE(h.server->cmHiddenTimerPending());
  // The same id again, now authorized: the existing record is updated, its login dialog is
  // dismissed and the timer starts.
  h.server->addConnection(addConnectionEvent(clientJson(5, "a", true, {{"privacy_mode", true}})));
  EXPECT_EQ(h.calls.dismissed, std::vector<QString>{"LOGIN5"});
  EXPECT_TRUE(h.server->clients()[0].privacyMode);
  EXPECT_EQ(h.calls.showCm, 2);
  EXPECT_EQ(h.tabs.value().tabs[0].label, "Name a");
  EXPECT_FALSE(h.tabs.value().tabs[0].canClose);
  // The accepted client's window minimises 3 s later unless the window stays hidden.
  ASSERT_TRUE(h.server->cmHiddenTimerPending());
  // Stops 1 ms short of the limit, so this step and the next pin the delay at exactly 3000 ms.
  h.clock.advance(2999);
  EXPECT_EQ(h.calls.minimize, 0);
  h.clock.advance(1);
  EXPECT_EQ(h.calls.minimize, 1);
  EXPECT_FALSE(h.server->cmHiddenTimerPending());
  // From here on the window counts as hidden, so the next authorized client neither shows it nor
  // minimises it: both counters keep their values.
  h.hideCm = true;
  h.server->addConnection(addConnectionEvent(clientJson(6, "b", true)));
  h.clock.advance(3000);
  EXPECT_EQ(h.calls.minimize, 1);
  EXPECT_EQ(h.calls.showCm, 2);
  // A remove dismisses the login dialog of that client.
  h.server->onClientRemove(removeEvent(6, "true"));
  EXPECT_EQ(h.calls.dismissed.back(), "LOGIN6");
}

TEST_F(ServerModelTest, BadEventsAreLoggedAndChangeNothing) {
  CmHarness& h = harness();
  h.server->addConnection(addConnectionEvent(clientJson(1, "a")));
  // Starts after the good client was added, so the counts below belong to the bad events alone.
  DebugLog::Capture log(h.ctx.log());
  QSignalSpy spy(h.server.get(), &Notifier::changed);
  json missingPeer = clientJson(2, "b");
  missingPeer.erase("peer_id");
  // Three ways for an add to fail, one log line each: text that does not parse, a record without a
  // required key, and an event with no "client" at all.
  h.server->addConnection({{"name", "add_connection"}, {"client", "{not json"}});
  h.server->addConnection(addConnectionEvent(missingPeer));
  h.server->addConnection({{"name", "add_connection"}});
  // "1x" must not be read as 1, because client 1 exists and would be removed together with its
  // tab. Empty and absent ids fail the same way.
  h.server->onClientRemove(removeEvent("1x", "true"));
  h.server->onClientRemove(removeEvent("", "true"));
  h.server->onClientRemove({{"name", "on_client_remove"}, {"close", "true"}});
  // Valid JSON but an array, so it gets past the parser and fails as a client record.
  h.server->updateVoiceCallState({{"name", "update_voice_call_state"}, {"client", "[1]"}});
  EXPECT_EQ(log.matching("Failed to call loginRequest,error:").size(), 3u);
  EXPECT_EQ(log.matching("onClientRemove failed,error:").size(), 3u);
  EXPECT_EQ(log.matching("updateVoiceCallState failed: ").size(), 1u);
  // A malformed event emits nothing, unlike a well-formed remove for an unknown id, which still
  // notifies.
  EXPECT_EQ(spy.count(), 0);
  EXPECT_EQ(h.clientIds(), std::vector<int>{1});
  EXPECT_EQ(h.tabKeys(), std::vector<QString>{"1"});
  // A JSON number is as good as its decimal text.
  h.server->onClientRemove(removeEvent(1, "true"));
  EXPECT_TRUE(h.server->clients().empty());
  // The last client has gone, and that hides the window.
  EXPECT_EQ(h.calls.hideCm, 1);
}

TEST_F(ServerModelTest, ReReadKeepsTheGoodClientsAndLogsTheBadOne) {
  json bad = clientJson(2, "b");
  bad.erase("peer_id");
  CmHarness& h = harness(true, {{"cm", {{"clients", json::array({clientJson(1, "a"), bad, clientJson(3, "c")})}}}});
  // Client 9 is known to the model but absent from the core's list. The re-read replaces the
  // model's list, so 9 and its tab have to vanish.
  h.server->addConnection(addConnectionEvent(clientJson(9, "z")));
  DebugLog::Capture log(h.ctx.log());
  QSignalSpy spy(h.server.get(), &Notifier::changed);
  run(h.server->updateClientState());
  EXPECT_EQ(h.clientIds(), (std::vector<int>{1, 3}));
  EXPECT_EQ(h.tabKeys(), (std::vector<QString>{"1", "3"}));
  auto lines = log.matching("Failed to decode clientJson '");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("peer_id"), std::string::npos);
  // One emission for the whole re-read, not one for each client.
  EXPECT_EQ(spy.count(), 1);
  // A text that is no list leaves everything as it was.
  standin::scenario({{"cm", {{"clients_state_text", "[{"}}}});
  // The array is cut off and does not parse as a whole, so unlike one bad record it must not cost
  // the clients read before.
  run(h.server->updateClientState());
  EXPECT_EQ(log.matching("Failed to decode clientsJson: '[{', error ").size(), 1u);
  EXPECT_EQ(h.clientIds(), (std::vector<int>{1, 3}));
}

TEST_F(ServerModelTest, CloseAllClosesEveryConnection) {
  CmHarness& h = harness(true, {{"cm", {{"clients", json::array({clientJson(1, "a"), clientJson(2, "b")})}}}});
  // Fills the model from the core's two clients, so that closeAll has something to close.
  run(h.server->updateClientState());
  run(h.server->closeAll());
  EXPECT_EQ(calls("cm_close_connection").size(), 2u);
  EXPECT_TRUE(h.server->clients().empty());
  EXPECT_TRUE(h.tabKeys().empty());
  // Login answers, jumps and the ID.
  h.server->addConnection(addConnectionEvent(clientJson(4, "a", false)));
  h.server->addConnection(addConnectionEvent(clientJson(6, "b", false)));
  // The answer marks the record as authorized in the model at once. The call to the core is looked
  // for separately below, once the event loop has been pumped.
  run(h.server->sendLoginResponse(4, true));
  EXPECT_TRUE(h.server->clients()[0].authorized);
  ASSERT_TRUE(pumpUntil([] { return !calls("cm_login_res").empty(); }));
  EXPECT_EQ(calls("cm_login_res")[0], (json{{"connId", 4}, {"res", true}}));
  h.server->jumpTo(4);
  // Adding client 6 had selected its tab, so index 0 shows that the jump really moved the
  // selection. The unknown id 99 then leaves it where it is.
  EXPECT_EQ(h.tabs.value().selected, 0);
  h.server->jumpTo(99);
  EXPECT_EQ(h.tabs.value().selected, 0);
  run(h.server->fetchID());
  EXPECT_FALSE(h.server->serverId().isEmpty());
  // serverId() gives the text without blanks, so the placeholder compared here has none either.
  EXPECT_NE(h.server->serverId(), "Generating...");
}

// ---- the status tick ----

TEST_F(ServerModelTest, ChangedStatusNotifiesAndTheTimerTicksEvery500ms) {
  // The scripted statuses are 1, 1 and 2, one for each of the three ticks below.
  CmHarness& h = harness(false, {{"system", {{"connect_status", json::array({R"({"status_num":1})", R"({"status_num":1})",
                                                                            R"({"status_num":2})"})}}},
                                 {"ui", {{"option_synced", false}}}});
  run(h.server->updatePasswordModel());  // the mirror settles first
  QSignalSpy spy(h.server.get(), &Notifier::changed);
  // Each password refresh reads "stop-service", so counting those reads tells how many refreshes
  // have started.
  auto refreshes = [] {
    int n = 0;
    for (auto& a : calls("main_get_option"))
      if (a["key"] == "stop-service") ++n;
    return n;
  };
  const int before = refreshes();
  for (int tick = 1; tick <= 3; ++tick) {
    run(h.server->statusTick());
    // The refresh outlasts the awaited tick. Waiting for it here keeps one tick's work from
    // running into the next and blurring the counts.
    ASSERT_TRUE(pumpUntil([&] { return refreshes() == before + tick; }));
    pump();
  }
  EXPECT_EQ(h.server->connectStatus(), 2);
  // The status goes from 0 to 1, stays at 1 and then goes to 2, so only the first and third ticks
  // notify.
  EXPECT_EQ(spy.count(), 2);
  // Outside the connection manager no client check runs.
  EXPECT_TRUE(calls("cm_check_clients_length").empty());
  // The poll: every 500 ms one status read.
  const std::size_t reads = calls("main_get_connect_status").size();
  // 499 ms bring no read and the next millisecond brings one, which fixes the interval at 500 ms.
  h.clock.advance(499);
  pump();
  EXPECT_EQ(calls("main_get_connect_status").size(), reads);
  h.clock.advance(1);
  ASSERT_TRUE(pumpUntil([&] { return calls("main_get_connect_status").size() == reads + 1; }));
  // A session's model stops polling when its aggregate closes.
  h.server->close();
  EXPECT_FALSE(h.server->polling());
  // Time for ten more ticks; the number of reads must not move.
  h.clock.advance(5000);
  pump();
  EXPECT_EQ(calls("main_get_connect_status").size(), reads + 1);
}

TEST_F(ServerModelTest, OptionSyncedStartsOneTickAtOnce) {
  CmHarness& h = harness(false, {{"ui", {{"option_synced", true}}}});
  // Runs the first tick without moving the clock, so the read seen below cannot come from the 500
  // ms poll.
  h.clock.runDue();
  ASSERT_TRUE(pumpUntil([] { return calls("main_get_connect_status").size() == 1; }));
  EXPECT_EQ(calls("option_synced").size(), 1u);
  EXPECT_TRUE(h.server->polling());
}

TEST_F(ServerModelTest, ListThatDiffersIsReRead) {
  // The core knows one client and the model none, so the first tick must find a difference.
  CmHarness& h = harness(true, {{"cm", {{"clients", json::array({clientJson(1, "a")})}}}});
  DebugLog::Capture log(h.ctx.log());
  run(h.server->statusTick());
  // The re-read may finish after the tick has returned, so the list is awaited rather than checked
  // at once.
  ASSERT_TRUE(pumpUntil([&] { return h.server->clients().size() == 1; }));
  EXPECT_EQ(log.matching("clients not match!").size(), 1u);
  // The model sends its own client count, 0 here, and the core compares it with its list.
  EXPECT_EQ(calls("cm_check_clients_length")[0], (json{{"length", 0}}));
  // Now the lists agree: the window shows and the count stays 0.
  run(h.server->statusTick());
  EXPECT_EQ(log.matching("clients not match!").size(), 1u);
  EXPECT_EQ(h.server->zeroClientLengthCounter(), 0);
  EXPECT_GE(h.calls.showCm, 1);
}

TEST_F(ServerModelTest, WindowClosesOnThe13thEmptyTickAndAClientResetsTheCount) {
  CmHarness& h = harness(true);
  // Moves one poll interval on and waits until the counter shows the expected value, so that each
  // tick has finished counting before the next begins.
  auto tick = [&](int expectedCount) {
    h.clock.advance(500);
    ASSERT_TRUE(pumpUntil([&] { return h.server->zeroClientLengthCounter() == expectedCount; }));
  };
  for (int i = 1; i <= 5; ++i) tick(i);
  // Every empty tick hides the window again, so five ticks give five calls.
  EXPECT_EQ(h.calls.hideCm, 5);
  // A client arrives (in the core and by its event): the next tick resets the count.
  standin::scenario({{"cm", {{"clients", json::array({clientJson(1, "a")})}}}, {"ui", {{"option_synced", false}}}});
  // The core's list and the model's list are changed together. If only one of them changed, the
  // tick would find a mismatch and re-read instead of plainly resetting the count.
  h.server->addConnection(addConnectionEvent(clientJson(1, "a")));
  tick(0);
  // It leaves again: 13 empty ticks later (6 s after the first) the window closes.
  standin::scenario({{"cm", {{"clients", json::array()}}}, {"ui", {{"option_synced", false}}}});
  h.server->onClientRemove(removeEvent("1", "true"));
  // The count starts again from 1, so the five empty ticks before the client came do not bring the
  // closing forward.
  for (int i = 1; i <= 12; ++i) tick(i);
  EXPECT_EQ(h.calls.close, 0);
  tick(13);
  EXPECT_EQ(h.calls.close, 1);
  // The counter runs on to 14 but the window is not closed a second time: the action belongs to
  // the 13th tick alone, not to each one after it.
  tick(14);
  EXPECT_EQ(h.calls.close, 1);
}

// ---- the password mirror ----

TEST_F(ServerModelTest, ShownPasswordIsADashWhenItCannotBeUsed) {
  // The dash stands when a one-time password would be of no use: approval by click only, permanent
  // password only, or a stopped service. Empty options count as their defaults and show the
  // password.
  struct Row {
    const char* approve;
    const char* method;
    const char* stop;
    bool dash;
  } rows[] = {
      {"", "", "", false},
      {"password", "use-temporary-password", "", false},
      {"click", "", "", true},
      {"", "use-permanent-password", "", true},
      {"", "", "Y", true},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(std::string(r.approve) + "/" + r.method + "/" + r.stop);
    CmHarness& h = harness(false);
    auto& core = h.ctx.bind();
    // Written straight to the core, so the model does not know these values until it refreshes;
    // the placeholder check below relies on that.
    await(core.mainSetOption("approve-mode", r.approve));
    await(core.mainSetOption("verification-method", r.method));
    await(core.mainSetOption("stop-service", r.stop));
    EXPECT_EQ(h.server->serverPasswd(), "Generating ...");
    run(h.server->updatePasswordModel());
    const QString password = QString::fromStdString(await(core.mainGetTemporaryPassword()));
    // An empty password would make the comparison in the next line prove little.
    ASSERT_FALSE(password.isEmpty());
    EXPECT_EQ(h.server->serverPasswd(), r.dash ? QString("-") : password);
    EXPECT_EQ(h.server->approveMode(), r.approve);
    harnesses_.clear();
  }
}

TEST_F(ServerModelTest, LengthChangeMakesANewPasswordButNotOnTheFirstRefresh) {
  CmHarness& h = harness(false);
  auto& core = h.ctx.bind();
  // Before the first refresh the getters read their defaults.
  EXPECT_EQ(h.server->verificationMethod(), "use-both-passwords");
  EXPECT_EQ(h.server->temporaryPasswordLength(), "6");
  // Stored explicitly, so the first refresh fills an empty mirror with "6". That is a change of
  // the field but not of the setting, and it must not request a new password.
  await(core.mainSetOption("temporary-password-length", "6"));
  run(h.server->updatePasswordModel());
  pump();
  EXPECT_TRUE(calls("main_update_temporary_password").empty());
  // The setter writes the option, and the mirror follows at the refresh below. By then the mirror
  // holds "6", so "8" counts as a real change and requests exactly one password.
  run(h.server->setTemporaryPasswordLength("8"));
  QSignalSpy spy(h.server.get(), &Notifier::changed);
  run(h.server->updatePasswordModel());
  ASSERT_TRUE(pumpUntil([] { return calls("main_update_temporary_password").size() == 1; }));
  EXPECT_EQ(h.server->temporaryPasswordLength(), "8");
  EXPECT_GE(spy.count(), 1);
  // An unknown stored length reads as "6"; an unknown method as both.
  await(core.mainSetOption("temporary-password-length", "12"));
  run(h.server->setVerificationMethod("nonsense"));
  run(h.server->updatePasswordModel());
  // The getters limit what is shown to the known values: the stored "12" reads as "6" although the
  // option itself holds it.
  EXPECT_EQ(h.server->temporaryPasswordLength(), "6");
  EXPECT_EQ(h.server->verificationMethod(), "use-both-passwords");
  // The numeric flag: the switch writes the negation, the next refresh reads it.
  run(h.server->switchAllowNumericOneTimePassword());
  run(h.server->updatePasswordModel());
  // The flag started as false, so a single switch makes it true.
  EXPECT_TRUE(h.server->allowNumericOneTimePassword());
  run(h.server->setApproveMode("click"));
  run(h.server->updatePasswordModel());
  EXPECT_EQ(h.server->serverPasswd(), "-");
}

TEST_F(ServerModelTest, StartServiceInstallsTheListenerAndReReads) {
  CmHarness& h = harness(true, {{"cm", {{"clients", json::array({clientJson(1, "a")})}}}});
  run(h.server->startService());
  EXPECT_EQ(h.calls.listenerInstalls, 1);
  EXPECT_EQ(calls("main_start_service").size(), 1u);
  // The service start leads to a re-read whose result may come after the task has ended, hence the
  // wait.
  ASSERT_TRUE(pumpUntil([&] { return h.server->clients().size() == 1; }));
}

}  // namespace
}  // namespace korvane::testing

namespace korvane::testing {
namespace {

// The stand-in's scripted connection manager, delivered on the "cm" instance's global
// stream to the handlers the dispatcher would call: the model's list and the core's agree.
TEST_F(ServerModelTest, ScriptedConnectionManagerEventsKeepTheListsInStep) {
  standin::manual_clock();
  CmHarness& h = harness(true, {{"ui", {{"option_synced", false}}},
                                {"cm", {{"script", json::array({
                                            {{"at_ms", 100}, {"add_connection", clientJson(1, "a", false)}},
                                            {{"at_ms", 100}, {"add_connection", clientJson(1, "a", true)}},
                                            {{"at_ms", 100}, {"add_connection", clientJson(2, "b", true)}},
                                            {{"at_ms", 200}, {"on_client_remove", {{"id", 1}, {"close", true}}}},
                                            {{"at_ms", 200}, {"show_elevation", true}},
                                            {{"at_ms", 200}, {"chat_server_mode", {{"id", 2}, {"text", "hi"}}}},
                                        })}}}});
  ServerModel* server = h.server.get();
  ChatModel* chat = h.chat.get();
  auto& platform = h.ctx.platformFFI();
  // The handlers capture bare pointers to the models, so they are unregistered at the end of the
  // test, before the harness goes.
  platform.registerEventHandler("add_connection", "test", [server](const json& e) -> QCoro::Task<> {
    server->addConnection(e);
    co_return;
  });
  platform.registerEventHandler("on_client_remove", "test", [server](const json& e) -> QCoro::Task<> {
    server->onClientRemove(e);
    co_return;
  });
  platform.registerEventHandler("show_elevation", "test", [server](const json& e) -> QCoro::Task<> {
    // Accepts the flag as the text "true" or as the JSON boolean; an absent one counts as false.
    server->setShowElevation(e.contains("show") && (e["show"].is_string() ? e["show"] == "true" : e["show"].dump() == "true"));
    co_return;
  });
  platform.registerEventHandler("chat_server_mode", "test", [chat](const json& e) -> QCoro::Task<> {
    // The id arrives as decimal text and is converted before the chat gets it.
    co_await chat->receive(std::stoll(e["id"].get<std::string>()), QString::fromStdString(e.value("text", "")));
  });
  standin::advance(100);
  // Three events are due at 100 ms but only two clients result, because client 1 comes twice:
  // first waiting, then authorized.
  ASSERT_TRUE(pumpUntil([&] { return h.server->clients().size() == 2; }));
  EXPECT_EQ(h.tabKeys(), (std::vector<QString>{"1", "2"}));
  DebugLog::Capture log(h.ctx.log());
  run(h.server->statusTick());
  EXPECT_FALSE(log.contains("clients not match!"));
  standin::advance(100);
  // The chat message is the last entry at 200 ms, so its thread serves as the sign that the remove
  // and the elevation before it have been handled.
  ASSERT_TRUE(pumpUntil([&] { return h.chat->thread({"b", 2}) != nullptr; }));
  EXPECT_EQ(h.clientIds(), std::vector<int>{2});
  EXPECT_TRUE(h.server->showElevation());
  run(h.server->statusTick());
  EXPECT_FALSE(log.contains("clients not match!"));
  EXPECT_EQ(h.chat->thread({"b", 2})->entries[0].text, "hi");
  for (const char* name : {"add_connection", "on_client_remove", "show_elevation", "chat_server_mode"})
    platform.unregisterEventHandler(name, "test");
}

}  // namespace
}  // namespace korvane::testing
