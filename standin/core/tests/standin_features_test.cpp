// Chat echo, the voice-call script, audit note and GUID; the connection manager's clients
// with the changes the UI's calls make; build flags, the install page, version numbers and
// translations from the scenario.
#include "session_events.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace standin_test;

class StandinFeatures : public SessionEvents {
 protected:
  json peer_record(const char* peer) { return sync(wire_main_get_peer_sync(text(peer))); }
  // Gives the newest message on the port once at least one is there, or a null value when none
  // came, so a missing answer fails the caller's comparison.
  json await(int64_t port) {
    auto m = wait_messages(port, 1);
    return m.empty() ? json() : m.back();
  }
};

TEST_F(StandinFeatures, ChatEchoVoiceScriptAndAudit) {
  // The scenario names an audit address for "conn" only and gives the closing event its own
  // reason; both are looked for below.
  start_session({{"audit", {{"conn", "http://127.0.0.1:1/audit/conn"}}},
                 {"voice_call", {{"close", {{{"name", "on_voice_call_closed"}, {"reason", "ended by peer"}}}}}}});
  wire_session_send_chat(1, sid(), text("hi there"));
  EXPECT_EQ(wait_event("chat_client_mode")["text"], "hi there");
  // The request alone must produce both the waiting and the started event, since no call for the
  // second one is made here; closing adds the third.
  wire_session_request_voice_call(1, sid());
  wire_session_close_voice_call(1, sid());
  std::vector<std::string> voice;
  for (auto& e : events())
    if (e["name"].get<std::string>().rfind("on_voice_call", 0) == 0) voice.push_back(e["name"]);
  // The whole list is compared, so a repeated, missing or misplaced voice-call event fails as
  // well.
  EXPECT_EQ(voice, (std::vector<std::string>{"on_voice_call_waiting", "on_voice_call_started", "on_voice_call_closed"}));
  EXPECT_EQ(events("on_voice_call_closed")[0]["reason"], "ended by peer");

  EXPECT_EQ(sync(wire_session_get_last_audit_note(sid())), json({"", true}));
  wire_session_send_note(1, sid(), text("fixed the printer"));
  EXPECT_EQ(sync(wire_session_get_last_audit_note(sid())), json({"fixed the printer", true}));
  EXPECT_EQ(sync(wire_session_get_audit_guid(sid())), json({"", true}));
  wire_session_set_audit_guid(1, sid(), text("g-1"));
  wire_session_set_audit_guid(1, sid(), text(""));  // never cleared by the empty text
  EXPECT_EQ(sync(wire_session_get_audit_guid(sid())), json({"g-1", true}));
  EXPECT_EQ(sync(wire_session_get_audit_server_sync(sid(), text("conn"))), json({"http://127.0.0.1:1/audit/conn", true}));
  // The type is matched as a whole: "conn/active" does not fall back to the address given for
  // "conn".
  EXPECT_EQ(sync(wire_session_get_audit_server_sync(sid(), text("conn/active"))), json({"", true}));
  // An unknown session: the empty texts.
  EXPECT_EQ(sync(wire_session_get_audit_guid(uuid(9))), json({"", true}));
  wire_session_printer_response(1, sid(), 3, text("/tmp/job.pdf"), text(""));
  wire_session_switch_sides(1, sid());
  EXPECT_EQ(standin::counter(standin::counters(), "side_switches"), 1);
}

// The tests below depend on this order and content: state()[0] is alice, not yet admitted,
// state()[1] is bob, the one client with a click time, and carol is there to be denied.
json cm_scenario() {
  return {{"cm",
           {{"clients",
             {{{"id", 1}, {"name", "alice"}, {"authorized", false}},
              {{"id", 2}, {"name", "bob"}, {"authorized", true}, {"last_click_ms_ago", 50}},
              {{"id", 3}, {"name", "carol"}, {"authorized", true}}}},
            {"hide_cm", "true"},
            {"can_elevate", true}}}};
}

TEST_F(StandinFeatures, ConnectionManagerClientsFollowTheCalls) {
  standin::scenario(cm_scenario());
  // The client list arrives as JSON text, so it is parsed anew on each use. Port 1 serves every
  // request, and the answer read must be the one to the latest call.
  auto state = [&] {
    wire_cm_get_clients_state(1);
    return json::parse(answer(1)[1].get<std::string>());
  };
  auto names = [&] {
    std::vector<std::string> n;
    for (auto& c : state()) n.push_back(c["name"]);
    return n;
  };
  wire_cm_get_config(2, text("hide_cm"));
  EXPECT_EQ(answer(2), json({0, "true"}));
  // The caller passes the length it already knows. With three clients, 3 is answered by null,
  // meaning no change, and 2 by the real length as the text "3".
  wire_cm_check_clients_length(3, 3);
  EXPECT_EQ(answer(3), json({0, nullptr}));
  wire_cm_check_clients_length(3, 2);
  EXPECT_EQ(answer(3), json({0, "3"}));
  wire_cm_login_res(4, 1, true);
  EXPECT_EQ(state()[0]["authorized"], true);
  wire_cm_switch_permission(4, 2, text("keyboard"), false);
  // "root" is not a permission that can be switched: the answer starts with 1, the error mark, and
  // the client must not gain a field of that name.
  wire_cm_switch_permission(5, 2, text("root"), true);
  EXPECT_EQ(answer(5)[0], 1);
  EXPECT_EQ(state()[1]["keyboard"], false);
  EXPECT_FALSE(state()[1].contains("root"));
  wire_cm_login_res(4, 3, false);  // denied: gone
  EXPECT_EQ(names(), (std::vector<std::string>{"alice", "bob"}));
  wire_cm_close_connection(4, 2);
  // Closing only marks the client as disconnected and keeps its entry; it takes the separate
  // removal call to bring the length down to 1, leaving alice.
  EXPECT_EQ(state()[1]["disconnected"], true);
  wire_cm_remove_disconnected_connection(4, 2);
  wire_cm_get_clients_length(6);
  EXPECT_EQ(answer(6), json({0, 1}));
  wire_cm_login_res(4, 42, true);  // unknown connection id
  EXPECT_EQ(standin::counter(standin::counters(), "unknown_cm_clients"), 1);
  EXPECT_EQ(sync(wire_cm_can_elevate()), json({true, true}));
  // Every call is journaled with its arguments.
  std::vector<json> switches;
  // The refused "root" switch is expected here too: the journal records what was asked, whether or
  // not it was carried out.
  for (auto& e : standin::journal())
    if (e["call"] == "cm_switch_permission") switches.push_back(e["args"]);
  EXPECT_EQ(switches, (std::vector<json>{{{"connId", 2}, {"name", "keyboard"}, {"enabled", false}},
                                        {{"connId", 2}, {"name", "root"}, {"enabled", true}}}));
}

TEST_F(StandinFeatures, ClickTimeIsTheClientsLastClick) {
  standin::scenario(cm_scenario());
  // Two steps in a fixed order: the first call picks the connection, the second fetches the time
  // found for it, without naming the connection again.
  auto click_time = [&](int32_t conn) {
    wire_cm_check_click_time(1, conn);
    wire_cm_get_click_time(2);
    return answer(2)[1].get<double>();
  };
  EXPECT_EQ(click_time(1), 0.0);  // never clicked
  double t = click_time(2);
  EXPECT_GT(t, 1.6e12);  // milliseconds since the epoch, 50 before now
  // A scenario may give the time itself.
  json s = cm_scenario();
  // The entry changed is alice's, which gave 0 above. The number is far below 2^53, so a double
  // holds it exactly and the equality test is sound.
  s["cm"]["clients"][0]["last_click_at_ms"] = 1700000000123.0;
  standin::scenario(s);
  EXPECT_EQ(click_time(1), 1700000000123.0);
}

TEST_F(StandinFeatures, BrokenClientListsReachTheUiAsTheyAre) {
  // The text replaces the generated list and must pass through unparsed, so that the UI's own
  // handling of a bad list can be exercised.
  standin::scenario({{"cm", {{"clients_state_text", "not json"}}}});
  wire_cm_get_clients_state(1);
  EXPECT_EQ(answer(1), json({0, "not json"}));
}

// One sync build flag: the call's name for failure messages, the function itself, and its key
// under "build" in the scenario.
struct FlagCase {
  const char* call;
  WireSyncReturn (*fn)();
  const char* key;
};

TEST_F(StandinFeatures, BuildFlagsComeFromTheScenario) {
  const std::vector<FlagCase> flags = {
      {"is_custom_client", wire_is_custom_client, "custom_client"},
      {"is_incoming_only", wire_is_incoming_only, "incoming_only"},
      {"is_outgoing_only", wire_is_outgoing_only, "outgoing_only"},
      {"is_disable_settings", wire_is_disable_settings, "disable_settings"},
      {"is_disable_account", wire_is_disable_account, "disable_account"},
      {"is_disable_ab", wire_is_disable_ab, "disable_ab"},
      {"is_disable_group_panel", wire_is_disable_group_panel, "disable_group_panel"}};
  for (auto& f : flags) EXPECT_EQ(sync(f.fn()), json({false, true})) << f.call;
  for (auto& f : flags) {
    // Each round sets a scenario with a single flag, so the flag of the previous round must be off
    // again.
    standin::scenario({{"build", {{f.key, true}}}});
    // Both loops walk the same vector by reference, so equal addresses mean the same entry. With 7
    // flags this makes 49 checks, of which 7 expect true; copying the entries in either loop would
    // break the comparison.
    for (auto& g : flags) EXPECT_EQ(sync(g.fn())[0], &g == &f) << f.call << " " << g.call;
  }
  // This flag is asked for asynchronously, through a port, so it does not fit the function type in
  // the table above.
  standin::scenario({{"build", {{"preset_password", true}}}});
  wire_is_preset_password(1);
  EXPECT_EQ(answer(1), json({0, true}));
}

TEST_F(StandinFeatures, InstallPageAnswers) {
  standin::scenario({{"install",
                      {{"path", "/opt/korvane"},
                       {"options", {{"STARTMENUSHORTCUTS", "0"}, {"PRINTER", "1"}}},
                       {"show_run_without_install", false}}}});
  EXPECT_EQ(sync(wire_install_install_path()), json({"/opt/korvane", true}));
  // The answer is compared as text, so the options must come out compact and in the order in which
  // the scenario lists them.
  EXPECT_EQ(sync(wire_install_install_options()), json({R"({"STARTMENUSHORTCUTS":"0","PRINTER":"1"})", true}));
  EXPECT_EQ(sync(wire_install_show_run_without_install()), json({false, true}));
  wire_install_install_me(1, text(" startmenu printer"), text("/opt/korvane"));
  wire_install_run_without_install(2);
  EXPECT_EQ(standin::counter(standin::counters(), "installs"), 1);
  EXPECT_EQ(standin::counter(standin::counters(), "runs_without_install"), 1);
}

struct VersionCase {
  const char* lower;
  const char* higher;
};

TEST_F(StandinFeatures, VersionNumbersOrderVersions) {
  auto number = [&](const char* v) { return sync(wire_version_to_number(text(v)))[0].get<int64_t>(); };
  // The pairs cover what a plain text comparison gets wrong ("1.10.0" sorts before "1.9.9" as
  // text), a missing or fourth part, the empty version, and a suffix that must not lift
  // "1.2.3-beta" to 1.2.4.
  const std::vector<VersionCase> cases = {{"1.9.9", "1.10.0"}, {"1.2.0", "1.2.4"}, {"1.2", "1.2.1"},
                                          {"0.9.99", "1.0"},   {"", "0.0.1"},      {"1.3.3", "1.3.3.1"},
                                          {"1.2.3-beta", "1.2.4"}};
  for (auto& c : cases) EXPECT_LT(number(c.lower), number(c.higher)) << c.lower << " < " << c.higher;
  // A missing part counts as zero.
  EXPECT_EQ(number("1.2"), number("1.2.0"));
  // The limit is inclusive: 1.2.4 is the first of these two to be supported.
  EXPECT_EQ(sync(wire_is_support_multi_ui_session(text("1.2.4"))), json({true, true}));
  EXPECT_EQ(sync(wire_is_support_multi_ui_session(text("1.2.3"))), json({false, true}));
}

TEST_F(StandinFeatures, TranslationsFromTheScenarioElseTheInput) {
  standin::scenario({{"translations", {{"de", {{"Close", "Schließen"}, {"ready", "Bereit"}}}}}});
  // Keeps only the text and drops the success flag.
  auto tr = [&](const char* name, const char* locale) { return sync(wire_translate(text(name), text(locale)))[0]; };
  EXPECT_EQ(tr("Close", "de"), "Schließen");
  EXPECT_EQ(tr("ready", "de"), "Bereit");
  // The scenario has this text for "de" alone; another locale gets the input back, not the German
  // text.
  EXPECT_EQ(tr("Close", "fr"), "Close");
  EXPECT_EQ(tr("Open", "de"), "Open");
  // A key the scenario has no text for gets its English one in every locale.
  EXPECT_EQ(tr("logout_tip", "de"), "Are you sure you want to log out?");
  EXPECT_EQ(tr("logout_tip", "en_US"), "Are you sure you want to log out?");
  // A key without a text in any table comes back unchanged. The check over all the App's keys
  // further down rests on this.
  EXPECT_EQ(tr("no_such_key_tip", "en_US"), "no_such_key_tip");
}

// The App's text keys, as the collecting script finds them in its sources.
std::vector<std::string> appTextKeys() {
  std::string command = std::string(KORVANE_SYSTEM_PYTHON) + " " + KORVANE_TEXT_KEYS_SCRIPT + " " + KORVANE_SOURCE_DIR;
  // pclose as the deleter closes the pipe on each way out; a unique_ptr does not call its deleter
  // for a null pointer, so a failed popen needs no extra care.
  std::unique_ptr<FILE, int (*)(FILE*)> out(popen(command.c_str(), "r"), pclose);
  std::vector<std::string> keys;
  // An empty list does not let the key test pass: it then fails on the known keys it looks for
  // first.
  if (!out) return keys;
  char line[512];
  // fgets takes at most 511 characters at a time, newline included, so a longer line would be
  // split into several keys.
  while (fgets(line, sizeof line, out.get())) {
    std::string k(line);
    while (!k.empty() && (k.back() == '\n' || k.back() == '\r')) k.pop_back();
    if (!k.empty()) keys.push_back(k);
  }
  return keys;
}

// Tells a raw key from a readable text: no space, and at least one underscore or hyphen.
// "desk_tip" counts as a key; "Close" does not, nor does a sentence with a hyphenated word in it.
bool looksLikeKey(const std::string& s) {
  if (s.find(' ') != std::string::npos) return false;
  return s.find('_') != std::string::npos || s.find('-') != std::string::npos;
}

TEST_F(StandinFeatures, EveryTextKeyOfTheAppHasAnEnglishText) {
  std::vector<std::string> keys = appTextKeys();
  // The script finds the keys of the home page and the address book at least.
  for (const char* known : {"desk_tip", "empty_recent_tip", "empty_lan_tip", "pull_ab_failed_tip", "id_input_tip",
                            "note-at-conn-end-tip", "wrong-2fa-code", "rel-mouse-exit-{Cmd+G}-tip"})
    EXPECT_NE(std::find(keys.begin(), keys.end(), known), keys.end()) << known;
  // A key without a text is answered by itself, which looksLikeKey then recognises. Keys that are
  // plain words, such as "Close", pass even when echoed, since they can be shown as they are.
  for (const std::string& key : keys) {
    for (const char* locale : {"en_US", "C", "fr"}) {
      json answer = sync(wire_translate(text(key.c_str()), text(locale)))[0];
      // Stops the test before get<std::string>() would throw on a value that is not a text.
      ASSERT_TRUE(answer.is_string());
      EXPECT_FALSE(looksLikeKey(answer.get<std::string>())) << key << " has no text (" << locale << ")";
    }
  }
}

TEST_F(StandinFeatures, LocalUiSettingsOutliveTheProcessState) {
  wire_set_local_vantile_option(1, text("peer-tab-index"), text("2"));
  // The flag selects one of two separate settings; different names show below that neither
  // overwrites the other.
  wire_set_voice_call_input_device(2, false, text("USB Mic"));
  wire_set_voice_call_input_device(3, true, text("Line In"));
  wire_set_local_kb_layout_type(4, text("ISO"));
  // A new run of the program: the records are read again from their files.
  standin::control({{"op", "reset"}});
  // The callback is registered again after the reset, so that the answers awaited on ports 5 and 6
  // can reach the collector; the sync reads do not need it.
  store_ui_post_cobject(&collect);
  EXPECT_EQ(sync(wire_get_local_vantile_option(text("peer-tab-index"))), json({"2", true}));
  EXPECT_EQ(sync(wire_get_local_kb_layout_type()), json({"ISO", true}));
  wire_get_voice_call_input_device(5, false);
  EXPECT_EQ(await(5), json({0, "USB Mic"}));
  wire_get_voice_call_input_device(6, true);
  EXPECT_EQ(await(6), json({0, "Line In"}));
  // Nothing in this test sets the double-click time, so 500 is the value given without a setting.
  EXPECT_EQ(sync(wire_get_double_click_time()), json({500, true}));
}

TEST_F(StandinFeatures, QueryOnlinesAnswersOnTheGlobalStream) {
  standin::scenario({{"ui", {{"onlines", {"a", "c"}}}}});
  // The stream is opened before the query, because the result is delivered there as an event and
  // not on the query's own port 1.
  wire_start_global_event_stream(50, text("main"));
  auto* ids = new_StringList_0(3);
  ids->ptr[0] = text("a");
  ids->ptr[1] = text("b");
  ids->ptr[2] = text("c");
  wire_query_onlines(1, ids);
  auto m = wait_messages(50, 1);
  ASSERT_EQ(m.size(), 1u);
  // The asked ids are split by the scenario's list: "a" and "c" are in it, "b" is not. Each group
  // is joined with commas, and the key order counts in the comparison.
  EXPECT_EQ(json::parse(m[0][1].get<std::string>()),
            json({{"name", "callback_query_onlines"}, {"onlines", "a,c"}, {"offlines", "b"}}));
}

}  // namespace

namespace {

using namespace standin_test;

class StandinCmScript : public SessionEvents {};

// The connection manager's script goes out on the "cm" stream at its times, and the
// client list the UI asks for follows it.
TEST_F(StandinCmScript, ScriptedEventsReachTheConnectionManagerAndMoveItsClients) {
  // From here time moves only through advance(), so each step can be checked at its exact moment
  // without sleeping.
  standin::manual_clock();
  json alice = {{"id", 1}, {"peer_id", "111"}, {"name", "alice"}, {"authorized", false}};
  json accepted = alice;
  accepted["authorized"] = true;
  // The second add_connection repeats id 1 and must update alice rather than add a client. The
  // last step has a text where a number of milliseconds belongs.
  standin::scenario({{"cm", {{"script", json::array({
      {{"at_ms", 100}, {"add_connection", alice}},
      {{"at_ms", 200}, {"add_connection", accepted}},
      {{"at_ms", 300}, {"update_voice_call_state", {{"id", 1}, {"incoming_voice_call", true}}}},
      {{"at_ms", 300}, {"chat_server_mode", {{"id", 1}, {"text", "hi"}}}},
      {{"at_ms", 300}, {"show_elevation", true}},
      {{"at_ms", 400}, {"on_client_remove", {{"id", 1}, {"close", false}}}},
      {{"at_ms", 500}, {"on_client_remove", {{"id", 1}, {"close", true}}}},
      {{"at_ms", "soon"}, {"show_elevation", true}},
  })}}}});
  wire_start_global_event_stream(60, text("cm"));
  wire_start_global_event_stream(61, text("main"));
  // Null means that the UI's length is current; otherwise the real length comes back as text.
  auto length_check = [&](uint64_t n) {
    wire_cm_check_clients_length(3, n);
    return answer(3);
  };
  auto state = [&] {
    wire_cm_get_clients_state(1);
    return json::parse(answer(1)[1].get<std::string>());
  };
  EXPECT_EQ(length_check(0), json({0, nullptr}));
  standin::advance(100);
  auto m = wait_messages(60, 1);
  ASSERT_EQ(m.size(), 1u);
  json first = json::parse(m[0][1].get<std::string>());
  EXPECT_EQ(first["name"], "add_connection");
  // The client is JSON text inside an event that is JSON text itself, so it takes a second parse.
  EXPECT_EQ(json::parse(first["client"].get<std::string>()), alice);
  EXPECT_EQ(length_check(0), json({0, "1"}));
  EXPECT_EQ(length_check(1), json({0, nullptr}));
  standin::advance(100);
  // The clock now stands at 300: one event at 100, one at 200 and three at 300 make the five
  // awaited. Messages of a port pile up, so the indexes count from its first event.
  standin::advance(100);
  m = wait_messages(60, 5);
  ASSERT_EQ(m.size(), 5u);
  json voice = json::parse(m[2][1].get<std::string>());
  EXPECT_EQ(voice["name"], "update_voice_call_state");
  json voiced = json::parse(voice["client"].get<std::string>());
  // The script's step named only the id and the voice flag. Finding "authorized" here shows that
  // the event carries the whole client record, including the change made at 200.
  EXPECT_EQ(voiced["authorized"], true);
  EXPECT_EQ(voiced["incoming_voice_call"], true);
  // Ids go out as text, here "1" for the number 1, while the elevation event below keeps its
  // boolean.
  EXPECT_EQ(json::parse(m[3][1].get<std::string>()),
            json({{"name", "chat_server_mode"}, {"id", "1"}, {"text", "hi"}}));
  EXPECT_EQ(json::parse(m[4][1].get<std::string>()), json({{"name", "show_elevation"}, {"show", true}}));
  EXPECT_EQ(state()[0]["incoming_voice_call"], true);
  standin::advance(100);
  m = wait_messages(60, 6);
  ASSERT_EQ(m.size(), 6u);
  EXPECT_EQ(json::parse(m[5][1].get<std::string>()),
            json({{"name", "on_client_remove"}, {"id", "1"}, {"close", "false"}}));
  // With "close" false the client stays in the list, marked as disconnected; the step at 500 with
  // "close" true takes it out.
  EXPECT_EQ(state()[0]["disconnected"], true);
  standin::advance(100);
  m = wait_messages(60, 7);
  ASSERT_EQ(m.size(), 7u);
  EXPECT_TRUE(state().empty());
  EXPECT_EQ(length_check(0), json({0, nullptr}));
  // Nothing went to the main window; the step without a time was refused.
  EXPECT_TRUE(messages(61).empty());
  // Exactly one refusal: the "soon" step is counted, and the seven others have all been played.
  EXPECT_EQ(standin::counter(standin::counters(), "cm_script_rejected"), 1);
}

// The steps of "after_login" wait for the first admission and then play at their offsets
// from it; a dropped client leaves the list without an event.
TEST_F(StandinCmScript, AfterLoginStepsFollowTheFirstAdmission) {
  standin::manual_clock();
  json alice = {{"id", 1}, {"peer_id", "111"}, {"name", "alice"}, {"authorized", false}};
  json bob = {{"id", 2}, {"peer_id", "222"}, {"name", "bob"}, {"authorized", true}};
  // Bob starts out authorized, but being admitted already must not start the steps; only a login
  // answer during the run does.
  standin::scenario({{"cm", {{"clients", json::array({alice, bob})},
                             {"after_login", json::array({
                                 {{"at_ms", 100}, {"on_client_remove", {{"id", 2}, {"close", true}}}},
                                 {{"at_ms", 200}, {"drop_client", 1}},
                                 {{"at_ms", "late"}, {"drop_client", 2}},
                             })}}}});
  wire_start_global_event_stream(60, text("cm"));
  auto length_check = [&](uint64_t n) {
    wire_cm_check_clients_length(3, n);
    return answer(3);
  };
  // 500 lies beyond both offsets, so steps counted from the scenario's start would have played by
  // now.
  standin::advance(500);  // nothing plays before the admission
  EXPECT_TRUE(messages(60).empty());
  EXPECT_EQ(length_check(2), json({0, nullptr}));
  wire_cm_login_res(4, 42, true);  // an unknown client admits nobody
  wire_cm_login_res(4, 1, true);
  // The admission happened at 500, so the first step is due at 600: nothing may appear at 599, and
  // the next millisecond brings the event.
  standin::advance(99);
  EXPECT_TRUE(messages(60).empty());
  standin::advance(1);
  auto m = wait_messages(60, 1);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(json::parse(m[0][1].get<std::string>()), json({{"name", "on_client_remove"}, {"id", "2"}, {"close", "true"}}));
  EXPECT_EQ(length_check(1), json({0, nullptr}));
  // A second admission does not play the steps again.
  wire_cm_login_res(4, 1, true);
  standin::advance(100);
  // The clock is 200 past the first admission, so alice is dropped. Had the second admission
  // restarted the offsets, she would still be listed and the answer would be "1".
  EXPECT_EQ(length_check(0), json({0, nullptr}));
  standin::advance(1000);
  // The one message is bob's removal: dropping alice sent nothing, and a further 1000 ms brings no
  // replay.
  EXPECT_EQ(messages(60).size(), 1u);
  EXPECT_EQ(standin::counter(standin::counters(), "cm_script_rejected"), 1);
}

// A file action of a file-transfer client goes out with its payload as JSON text; only the
// first of its keys is sent.
TEST_F(StandinCmScript, FileActionsGoOutAsTransferLogEvents) {
  standin::manual_clock();
  json transfer = json::array({{{"connId", 1}, {"id", 3}, {"dataSource", "/a"}}});
  standin::scenario({{"cm", {{"script", json::array({
      {{"at_ms", 10}, {"cm_file_transfer_log", {{"transfer", transfer}, {"rename", {{"connId", 1}}}}}},
      {{"at_ms", 20}, {"cm_file_transfer_log", {{"remove", {{"connId", 1}, {"path", "/d"}, {"dir", true}}}}}},
  })}}}});
  wire_start_global_event_stream(60, text("cm"));
  // A single move of the clock passes both times, and the two steps must still go out in the order
  // 10, 20.
  standin::advance(20);
  auto m = wait_messages(60, 2);
  ASSERT_EQ(m.size(), 2u);
  // The payload must equal the compact dump character for character, and "rename" must be absent,
  // since an extra key would make the objects differ.
  EXPECT_EQ(json::parse(m[0][1].get<std::string>()),
            json({{"name", "cm_file_transfer_log"}, {"transfer", transfer.dump()}}));
  json removed = json::parse(m[1][1].get<std::string>());
  EXPECT_EQ(json::parse(removed["remove"].get<std::string>())["path"], "/d");
}

}  // namespace
