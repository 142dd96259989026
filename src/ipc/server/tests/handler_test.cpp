// The handler's arms as request/answer pairs over Data values, with their
// effects on the configuration records and the calls on the service hooks.
#include "fixture.hpp"

#include "common/api_server.hpp"
#include "config/temporary_password.hpp"
#include "config/trusted_devices.hpp"
#include "ipc/de/decode.hpp"
#include "log/capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

namespace {

using namespace ipc::data;
using ipc::Data;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Stands in for the connection, so a test can read the handler's answers without a socket.
class Collect final : public ipc::Replier {
 public:
  boost::asio::awaitable<ipc::Outcome<void>> send(const Data& d) override {
    // The message is recorded before the failure is returned, so a refused reply still counts as
    // one that was tried. AFailedReplyIsNotedAndTheArmGoesOn relies on this when it expects one
    // answer.
    sent.push_back(d);
    if (fail) co_return ipc::Failure{"Broken pipe (os error 32)"};
    co_return ipc::Outcome<void>{};
  }
  std::vector<Data> sent;
  bool fail = false;
};

// K cannot be deduced from `typename K::payload_type`, so each call names it. In return the
// payload can be a plain braced list, such as `make<Config>({"salt", std::nullopt})`.
template <class K>
Data make(typename K::payload_type c) {
  K k;
  k.c = std::move(c);
  return Data(std::move(k));
}

// Every request gets its own io_context and Collect, while the configuration, the recorded hook
// calls and the captured log live on through the whole test. A test that asks twice therefore sees
// what its first request left behind.
class HandlerTest : public ipc_tests::IpcTest {
 protected:
  // The answers to `message`, as JSON texts.
  std::vector<std::string> ask(Data message) {
    auto sent = ask_data(std::move(message));
    std::vector<std::string> out;
    for (auto& d : sent) out.push_back(ipc::encode_data(d));
    return out;
  }
  // Runs handle() to its end on this thread: run() returns once the coroutine has no work left, so
  // `out` outlives it. `detached` drops an exception, so a handler that throws shows here only as
  // missing answers. CloseRemovesTheMainSocketRelaunchesAndExits spawns handle() itself for that
  // reason.
  std::vector<Data> ask_data(Data message) {
    boost::asio::io_context ctx;
    Collect out;
    out.fail = fail_replies_;
    boost::asio::co_spawn(ctx, ipc::handle(std::move(message), out), boost::asio::detached);
    ctx.run();
    return out.sent;
  }
  // A text that does not decode marks the test as failed but does not stop it; a default Data is
  // then sent, so the remaining rows of a table still run.
  Data parse(std::string_view json) {
    auto d = ipc::de::decode_data(json);
    EXPECT_TRUE(d) << json;
    return d ? *d : Data{};
  }
  std::vector<std::string> messages(std::string_view needle) {
    std::vector<std::string> out;
    for (auto& l : log_.matching(needle)) out.push_back(l.message);
    return out;
  }

  // Copied into the Collect of each request, so it must be set before ask() or ask_data() is
  // called.
  bool fail_replies_ = false;
  // Collects lines from the start of the test. Checks that compare the full list of matches need a
  // log_.clear() first, or lines of earlier requests are counted too.
  klog::ScopedCapture log_;
};

// Requests are written as JSON, so the decoder's treatment of an absent "c" is covered as well. An
// empty answer list means that the handler sends nothing, which is different from an answer whose
// "c" is null.
TEST_F(HandlerTest, QueriesAnswerWithTheSameKind) {
  // Both values are read back through the handler: `true` in the ControlPermissionsRemoteModify
  // row and 3 in the VideoConnCount row.
  ipc::hooks::recording().remote_modify = true;
  ipc::hooks::recording().video_conns = 3;
  struct Case {
    std::string_view request;
    std::vector<std::string> answers;
  };
  // The rows run in order on one process state, so a row that changes a value could alter the rows
  // after it. Several kinds appear twice, as a question and with a value. VideoConnCount without
  // "c" is answered with 3, with "c":1 it gets no answer, while NatType is answered with 0 even
  // when the request carries 7.
  const std::vector<Case> cases = {
      {R"({"t":"ClickTime","c":5})", {R"({"t":"ClickTime","c":0})"}},
      {R"({"t":"MouseMoveTime","c":5})", {R"({"t":"MouseMoveTime","c":0})"}},
      {R"({"t":"NatType"})", {R"({"t":"NatType","c":0})"}},
      {R"({"t":"NatType","c":7})", {R"({"t":"NatType","c":0})"}},
      {R"({"t":"OnlineStatus"})", {R"({"t":"OnlineStatus","c":[0,false]})"}},
      {R"({"t":"ConfirmedKey"})", {R"({"t":"ConfirmedKey","c":null})"}},
      {R"({"t":"ConfirmedKey","c":[[1],[2]]})", {}},
      {R"({"t":"Socks"})", {R"({"t":"Socks","c":null})"}},
      {R"({"t":"SocksWs"})", {R"({"t":"SocksWs","c":[null,""]})"}},
      {R"({"t":"SocksWs","c":[null,"Y"]})", {}},
      {R"({"t":"HasNoActiveConns"})", {R"({"t":"HasNoActiveConns","c":true})"}},
      {R"({"t":"HasNoActiveConns","c":true})", {}},
      {R"({"t":"VideoConnCount"})", {R"({"t":"VideoConnCount","c":3})"}},
      {R"({"t":"VideoConnCount","c":1})", {}},
      {R"({"t":"ControlPermissionsRemoteModify"})", {R"({"t":"ControlPermissionsRemoteModify","c":true})"}},
      {R"({"t":"HwCodecConfig"})", {R"({"t":"HwCodecConfig","c":null})"}},
      {R"({"t":"WaylandScreencastRestoreToken","c":["k","get"]})",
       {R"({"t":"WaylandScreencastRestoreToken","c":["k",""]})"}},
      {R"({"t":"WaylandScreencastRestoreToken","c":["k","set"]})", {}},
      {R"({"t":"Config","c":["no-such-name",null]})", {R"({"t":"Config","c":["no-such-name",null]})"}},
      {R"({"t":"Config","c":["fingerprint",null]})", {R"({"t":"Config","c":["fingerprint",null]})"}},
      {R"({"t":"Config","c":["hide_cm",null]})", {R"({"t":"Config","c":["hide_cm",null]})"}},
      {R"({"t":"Config","c":["voice-call-input",null]})", {R"({"t":"Config","c":["voice-call-input",null]})"}},
      {R"({"t":"Config","c":["permanent-password-set",null]})",
       {R"({"t":"Config","c":["permanent-password-set","N"]})"}},
      {R"({"t":"Config","c":["permanent-password-is-preset",null]})",
       {R"({"t":"Config","c":["permanent-password-is-preset","N"]})"}},
      {R"({"t":"Config","c":["rendezvous_servers",null]})",
       {R"({"t":"Config","c":["rendezvous_servers","rs-ny.korvane.test"]})"}},
      {R"({"t":"Config","c":["rendezvous_server",null]})",
       {R"({"t":"Config","c":["rendezvous_server","rs-ny.korvane.test:21116,rs-ny.korvane.test"]})"}},
      {R"({"t":"Config","c":["no-such-name","x"]})", {}},
      // Kinds without an arm, and the ones that only act.
      {R"({"t":"Test"})", {}},
      {R"({"t":"Theme","c":"dark"})", {}},
      {R"({"t":"Disconnected"})", {}},
      {R"({"t":"Language","c":"de"})", {}},
      {R"({"t":"InstallOption","c":["a","b"]})", {}},
      {R"({"t":"ControllingSessionCount","c":0})", {}},
      {R"({"t":"SwitchSidesUuid","c":["p","x","Check",true]})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(ask(parse(c.request)), c.answers);
  }
  // One check after the loop covers the whole table: no row may leave a recorded call on the
  // service hooks.
  EXPECT_THAT(calls(), IsEmpty());
}

// An unset punch option reads as "" on the public server and as "N" on another one. The public
// domain counts with or without a subdomain or port, but "not" put directly before it does not, so
// a bare suffix comparison would fail that row. A stored "Y" is returned whatever the server is,
// and the language "br" comes back as "pt-br".
TEST_F(HandlerTest, RestoreTokenReadsPunchOptionsByThePublicServerTest) {
  const std::string domain(common::public_server_domain());
  struct Case {
    std::string key, stored, server, expected;
  } cases[] = {
      {"enable-webrtc", "", "rs-sg." + domain, ""},
      {"enable-webrtc", "", domain, ""},
      {"enable-udp-punch", "", domain + ":21116", ""},
      {"enable-ipv6-punch", "", "rs-ny." + domain + ":21116", ""},
      {"enable-webrtc", "", "", ""},  // the built-in rendezvous server is the public one
      {"enable-webrtc", "", "my.server.example", "N"},
      {"enable-udp-punch", "", "not" + domain, "N"},
      {"enable-udp-punch", "Y", "my.server.example", "Y"},
      {"lang", "br", "", "pt-br"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.stored + " on " + c.server);
    // The reset comes before the two writes, so the row's own key and server are what the request
    // sees. Both are written in every row, which replaces the server chosen by the row before.
    config::test_support::reset_process_state();
    config::LocalConfig::set_option(c.key, c.stored);
    config::Config::set_option("custom-rendezvous-server", c.server);
    EXPECT_THAT(ask(make<WaylandScreencastRestoreToken>({c.key, "get"})),
                ElementsAre(ipc::encode_data(make<WaylandScreencastRestoreToken>({c.key, c.expected}))));
  }
}

// Asking for a salt or an id that does not exist yet creates it. The value has to be stored as
// well as sent, or the next reader would get a different one from the client that asked first.
TEST_F(HandlerTest, GeneratedValuesAreStoredBeforeTheAnswer) {
  // "salt" and "id" on an empty store.
  auto salt = ask_data(make<Config>({"salt", std::nullopt}));
  ASSERT_EQ(salt.size(), 1u);
  auto [name, value] = std::get<Config>(salt[0]).c;
  EXPECT_EQ(name, "salt");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->size(), 32u);
  // The answer is compared with what load() returns, not just checked for its length of 32.
  EXPECT_EQ(config::Config::load().salt, *value);

  auto id = ask_data(make<Config>({"id", std::nullopt}));
  ASSERT_EQ(id.size(), 1u);
  const auto generated = std::get<Config>(id[0]).c.second;
  ASSERT_TRUE(generated && !generated->empty());
  config::test_support::reset_process_state();  // the id comes back from the files
  EXPECT_EQ(config::Config::get_id(), *generated);
}

// Without a confirmed key the same request answers null, as the table in
// QueriesAnswerWithTheSameKind shows. Here the flag is set first, and both the fingerprint and the
// key pair become available.
TEST_F(HandlerTest, FingerprintOnceTheKeyIsConfirmed) {
  config::Config::set_key_confirmed(true);
  auto answer = ask_data(make<Config>({"fingerprint", std::nullopt}));
  ASSERT_EQ(answer.size(), 1u);
  const auto text = std::get<Config>(answer[0]).c.second.value_or("");
  // One group of four hex digits and fifteen more, each after a space, make 64 digits, which is 32
  // bytes of key.
  EXPECT_TRUE(std::regex_match(text, std::regex("[0-9a-f]{4}( [0-9a-f]{4}){15}"))) << text;
  std::string hex;
  // The expected digits come from the second half of the key pair. With its spaces removed the
  // fingerprint must be exactly these bytes in lowercase hex, so it is the key itself and not a
  // digest of it.
  for (auto b : config::Config::get_key_pair().second) hex += fmt::format("{:02x}", b);
  std::string joined = text;
  std::erase(joined, ' ');
  EXPECT_EQ(joined, hex);
  // A last group may be short: three bytes give six digits, written as four and two.
  EXPECT_EQ(ipc::fingerprint_text({0xab, 0xcd, 0xef}), "abcd ef");

  auto key = ask_data(make<ConfirmedKey>(std::nullopt));
  ASSERT_EQ(key.size(), 1u);
  EXPECT_EQ(std::get<ConfirmedKey>(key[0]).c, config::Config::get_key_pair());
}

// These writes send no answer, so their effect is read from the configuration and the log. An
// empty id is refused with a note and must not produce an "updated" line.
TEST_F(HandlerTest, NamedValueWrites) {
  EXPECT_THAT(ask(make<Config>({"id", ""})), IsEmpty());
  EXPECT_THAT(messages("Ignoring empty id write over IPC"), ElementsAre("Ignoring empty id write over IPC"));
  EXPECT_THAT(messages("updated"), IsEmpty());

  // Set to true so that the next write has something to clear: a new id withdraws the confirmation
  // of the key.
  config::Config::set_key_confirmed(true);
  EXPECT_THAT(ask(make<Config>({"id", "987654321"})), IsEmpty());
  EXPECT_EQ(config::Config::get_id(), "987654321");
  EXPECT_FALSE(config::Config::get_key_confirmed());
  EXPECT_THAT(messages("updated"), ElementsAre("id updated"));

  // Removes "id updated" from the capture, because the check further down lists exactly the three
  // writes that follow, in their order.
  log_.clear();
  EXPECT_THAT(ask(make<Config>({"unlock-pin", "4711"})), IsEmpty());
  EXPECT_EQ(config::Config::get_unlock_pin(), "4711");
  EXPECT_THAT(ask(make<Config>({"voice-call-input", "Mic 2"})), IsEmpty());
  EXPECT_EQ(ask(make<Config>({"voice-call-input", std::nullopt})),
            std::vector<std::string>{R"({"t":"Config","c":["voice-call-input","Mic 2"]})"});
  const auto before = password_security::temporary_password();
  // The text sent with this name is not taken over as the password, yet the write is logged as
  // updated like the others.
  EXPECT_THAT(ask(make<Config>({"temporary-password", "ignored"})), IsEmpty());
  EXPECT_NE(password_security::temporary_password(), "ignored");
  EXPECT_THAT(messages("updated"),
              ElementsAre("unlock-pin updated", "voice-call-input updated", "temporary-password updated"));
  EXPECT_THAT(messages("restart the audio service"), ElementsAre("restart the audio service, freezing now..."));
  (void)before;
}

// Unlike the other named writes tested here, this one is answered: "Y" when the password was taken
// and "N" when it was refused.
TEST_F(HandlerTest, PermanentPasswordAnswersWhetherItChanged) {
  log_.clear();
  EXPECT_EQ(ask(make<Config>({"permanent-password", "S3cret-pass"})),
            std::vector<std::string>{R"({"t":"Config","c":["permanent-password","Y"]})"});
  EXPECT_THAT(messages("updated"), ElementsAre("permanent-password updated"));
  EXPECT_EQ(ask(make<Config>({"permanent-password-set", std::nullopt})),
            std::vector<std::string>{R"({"t":"Config","c":["permanent-password-set","Y"]})"});

  auto storage = ask_data(make<Config>({"permanent-password-storage-and-salt", std::nullopt}));
  ASSERT_EQ(storage.size(), 1u);
  // Both parts travel in one value, the stored form first and the salt after a line feed. `stored`
  // is kept for the last check of the test, which shows that the refused change left it alone.
  auto [stored, salt] = config::Config::get_password_storage();
  EXPECT_EQ(std::get<Config>(storage[0]).c.second, stored + "\n" + salt);
  // Goes through every line captured since the clear at the top of the test, whatever its level,
  // so the plain password must not appear in a log line of any request so far.
  for (const auto& line : log_.lines()) EXPECT_EQ(line.message.find("S3cret-pass"), std::string::npos);

  log_.clear();
  // With this built-in option the handler still answers, but with "N", and the refusal is the one
  // line it logs. The stored form must stay what the first write made it.
  config::BUILTIN_OPTIONS.insert("disable-change-permanent-password", "Y");
  EXPECT_EQ(ask(make<Config>({"permanent-password", "Other-pass"})),
            std::vector<std::string>{R"({"t":"Config","c":["permanent-password","N"]})"});
  EXPECT_THAT(messages(""), ElementsAre("Changing permanent password is disabled"));
  EXPECT_EQ(config::Config::get_password_storage().first, stored);
}

// The steps build on each other: the websocket option set in the first part stays on to the end
// and decides what the proxy changes cause and what the last query answers.
TEST_F(HandlerTest, OptionsAndProxyChanges) {
  auto options = ask_data(make<Options>(std::nullopt));
  ASSERT_EQ(options.size(), 1u);
  EXPECT_EQ(std::get<Options>(options[0]).c, config::Config::get_options());

  // allow-websocket "Y" with no proxy: UDP no longer usable, a NAT test and a restart.
  EXPECT_EQ(ask(make<Options>(ipc::StringMap{{"allow-websocket", "Y"}, {"privacy-mode-impl-key", "k1"}})),
            std::vector<std::string>{R"({"t":"Options","c":null})"});
  EXPECT_EQ(config::Config::get_option("allow-websocket"), "Y");
  // The order is part of the check: the privacy implementation is switched first, then the NAT
  // test starts, and the restart is requested last.
  EXPECT_THAT(calls(), ElementsAre("switch_privacy_impl(k1)", "start_nat_test", "request_restart"));
  EXPECT_THAT(messages("server restart"), ElementsAre("server restart"));

  ipc::hooks::recording().clear_calls();
  EXPECT_THAT(ask(make<Socks>(ipc::Socks5Server{"127.0.0.1:1080", "u", "p"})), IsEmpty());
  EXPECT_EQ(config::Config::get_socks(), (ipc::Socks5Server{"127.0.0.1:1080", "u", "p"}));
  EXPECT_THAT(calls(), ElementsAre("request_restart"));  // UDP was already unusable
  EXPECT_THAT(messages("socks updated"), ElementsAre("socks updated"));
  // An empty proxy text clears the setting.
  ipc::hooks::recording().clear_calls();
  EXPECT_THAT(ask(make<Socks>(ipc::Socks5Server{"", "u", "p"})), IsEmpty());
  // The user name and password sent with the empty proxy text are not kept either; the whole
  // setting becomes absent.
  EXPECT_EQ(config::Config::get_socks(), std::nullopt);
  // The two halves are the proxy, now null, and the allow-websocket option, still "Y" from the
  // start of the test.
  EXPECT_EQ(ask(make<SocksWs>(std::nullopt)), std::vector<std::string>{R"({"t":"SocksWs","c":[null,"Y"]})"});
}

// Arms that only act send nothing, so they are recognised by the calls they leave on the recording
// hooks. The second half checks arms whose effect is seen in a later query or in the
// configuration.
TEST_F(HandlerTest, ActionArmsCallTheirServices) {
  struct Case {
    Data message;
    std::vector<std::string> calls;
  };
  ipc::hooks::recording().clear_calls();
  const std::vector<Case> cases = {
      {make<TestRendezvousServer>({}), {"test_rendezvous_server"}},
      {make<Deployed>({}), {"request_restart"}},
      {make<CheckHwcodec>({}), {"start_hwcodec_probe"}},
      {make<HwCodecConfig>(std::string(R"({"x":1})")), {"save_hwcodec_config"}},
  };
  for (const auto& c : cases) {
    // Cleared for each row, since every row compares the complete list of calls and not just its
    // last entry.
    ipc::hooks::recording().clear_calls();
    EXPECT_THAT(ask(c.message), IsEmpty());
    EXPECT_EQ(calls(), c.calls);
  }
  // The text saved by the last row of the table comes back unchanged. It is a JSON string and not
  // an object, which is why its inner quotes are escaped.
  EXPECT_EQ(ask(make<HwCodecConfig>(std::nullopt)),
            std::vector<std::string>{R"({"t":"HwCodecConfig","c":"{\"x\":1}"})"});

  // The count of controlling sessions is what HasNoActiveConns looks at: with 2 the answer turns
  // to false, where the query table gets true.
  EXPECT_THAT(ask(make<ControllingSessionCount>(2)), IsEmpty());
  EXPECT_EQ(ask(make<HasNoActiveConns>(std::nullopt)),
            std::vector<std::string>{R"({"t":"HasNoActiveConns","c":false})"});

  config::Config::set_trusted_devices({{{1}, config::system_now_ms(), "a", "", ""},
                                       {{2}, config::system_now_ms(), "b", "", ""}});
  // Devices are picked by their hardware id, a byte list. Removing {1} leaves the second device,
  // and the clear message then empties the list.
  EXPECT_THAT(ask(make<RemoveTrustedDevices>({{1}})), IsEmpty());
  ASSERT_EQ(config::Config::get_trusted_devices().size(), 1u);
  EXPECT_EQ(config::Config::get_trusted_devices()[0].id, "b");
  EXPECT_THAT(ask(make<ClearTrustedDevices>({})), IsEmpty());
  EXPECT_THAT(config::Config::get_trusted_devices(), IsEmpty());

  // "clear" is answered with an empty token, while "set" in the query table gets no answer.
  EXPECT_THAT(ask(make<WaylandScreencastRestoreToken>({"tok", "clear"})),
              ElementsAre(R"({"t":"WaylandScreencastRestoreToken","c":["tok",""]})"));
}

// The uuid handed out belongs to one peer and is good for one Consume. Its pattern is that of a
// random UUID: a 4 at the start of the third group and 8, 9, a or b at the start of the fourth.
TEST_F(HandlerTest, SwitchSidesUuidIsCheckedAndConsumedOnce) {
  auto answer = ask_data(make<SwitchSidesRequest>("peer-1"));
  ASSERT_EQ(answer.size(), 1u);
  const std::string uuid = std::get<SwitchSidesRequest>(answer[0]).c;
  EXPECT_TRUE(std::regex_match(uuid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << uuid;
  EXPECT_THAT(calls(), ElementsAre("remember_switch_sides_uuid(peer-1)", "register_switch_grant(" + uuid + ")"));

  std::string upper = uuid;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The peer, the text and the action must come back exactly as sent, even when the text was in
  // capitals or braces; only the verdict is filled in. An absent verdict counts as false.
  const auto check = [&](std::string peer, std::string text, ipc::SwitchUuidAction action) {
    auto a = ask_data(make<SwitchSidesUuid>({peer, text, action, std::nullopt}));
    EXPECT_EQ(a.size(), 1u);
    if (a.empty()) return false;
    auto [p, t, act, ok] = std::get<SwitchSidesUuid>(a[0]).c;
    EXPECT_EQ(p, peer);
    EXPECT_EQ(t, text);
    EXPECT_EQ(act, action);
    return ok.value_or(false);
  };
  using A = ipc::SwitchUuidAction;
  // Order matters here. A wrong peer and a malformed text fail without using up the uuid, Check
  // succeeds and leaves it in place, and Consume takes it, so that the same uuid fails at the end.
  EXPECT_FALSE(check("peer-2", uuid, A::Check));
  EXPECT_FALSE(check("peer-1", "not a uuid", A::Check));
  EXPECT_TRUE(check("peer-1", upper, A::Check));
  EXPECT_TRUE(check("peer-1", "{" + uuid + "}", A::Consume));
  EXPECT_FALSE(check("peer-1", uuid, A::Consume));
}

// Five spellings all give the lowercase form with hyphens, which lets uuids be compared as plain
// strings.
TEST_F(HandlerTest, UuidForms) {
  const std::string want = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  for (std::string_view text : {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                                "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                                "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"})
    EXPECT_EQ(ipc::parse_uuid(text), want) << text;
  // Each text breaks one rule: nothing at all, one digit short, an underscore for a hyphen, a
  // letter that is no hex digit, and a space at the end.
  for (std::string_view text : {"", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044_10b1-426f-9247-bb680e5fe0c8",
                                "g7e55044-10b1-426f-9247-bb680e5fe0c8", "67e55044-10b1-426f-9247-bb680e5fe0c8 "})
    EXPECT_EQ(ipc::parse_uuid(text), std::nullopt) << text;
}

// The console owner is replaced so the answer does not depend on who is logged in: uid 0 is shown
// by its name, root, and no owner gives "Unknown". reset() in the fixture puts the platform checks
// back.
TEST_F(HandlerTest, SystemInfoNamesTheFoldersAndTheConsoleUser) {
  ipc::auth::peer_platform().console_owner = [] { return std::optional<uid_t>(0); };
  EXPECT_EQ(ask(make<SystemInfo>(std::nullopt)),
            std::vector<std::string>{ipc::encode_data(make<SystemInfo>(fmt::format(
                "log_path: {}, config: {}, username: root", config::log_dir().string(),
                config::config_file_path("").string())))});
  ipc::auth::peer_platform().console_owner = [] { return std::optional<uid_t>(); };
  auto a = ask_data(make<SystemInfo>(std::nullopt));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_TRUE(std::get<SystemInfo>(a[0]).c->ends_with(", username: Unknown"));
}

// SyncConfig: what is stored and which follow-up work runs, per change.
TEST_F(HandlerTest, SyncConfigStoresChangedRecordsAndAppliesSideEffects) {
  // Starts from a record with known options, so that every row changes one of them or adds one.
  config::Config2 base = config::Config2::get();
  base.serial = 4;
  base.options = {{"rendezvous-servers", "a.example,b.example"}, {"audio-input", "Mic"}};
  config::Config2::set(base);

  // `stored` says whether a record must be written; `calls` is the exact list of hook calls in
  // order, and the two numbers count the matching log lines.
  struct Case {
    std::string_view name;
    std::function<void(config::Config2&)> change;
    bool stored;
    std::vector<std::string> calls;
    std::size_t restart_lines, audio_lines;
  };
  const std::vector<Case> cases = {
      {"nothing", [](config::Config2&) {}, false, {}, 0, 0},
      {"tls fallback", [](config::Config2& c) { c.options["allow-insecure-tls-fallback"] = "Y"; }, true,
       {"clear_tls_backend_cache", "request_restart"}, 1, 0},
      {"audio input", [](config::Config2& c) { c.options["audio-input"] = "Other mic"; }, true,
       {"audio_restart_flag"}, 0, 1},
      {"server order", [](config::Config2& c) { c.options["rendezvous-servers"] = "b.example,a.example"; }, true,
       {"request_restart"}, 1, 0},
      {"api server", [](config::Config2& c) { c.options["api-server"] = "https://api.example"; }, true,
       {"request_restart"}, 1, 0},
      {"voice call", [](config::Config2& c) { c.options["voice-call-input"] = "Headset"; }, true,
       {"audio_restart(Headset, true)"}, 0, 1},
  };
  // Changes add up, since every row fetches what the row before has stored. "server order"
  // therefore still carries the TLS fallback "Y", but causes no clear_tls_backend_cache: follow-up
  // work depends on the difference from the current record, not on its content.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fetched = ask_data(make<SyncConfig>(std::nullopt));
    ASSERT_EQ(fetched.size(), 1u);
    auto pair = std::get<SyncConfig>(fetched[0]).c;
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->first, config::Config::get());
    EXPECT_EQ(pair->second, config::Config2::get());
    c.change(pair->second);

    ipc::hooks::recording().clear_calls();
    log_.clear();
    // The counter runs on for the whole process, so the difference is checked. Two records are
    // sent but only the second is changed, hence one write and not two; the row "nothing" expects
    // none.
    const auto writes = config::test_support::stores_written();
    EXPECT_EQ(ask(make<SyncConfig>(pair)), std::vector<std::string>{R"({"t":"SyncConfig","c":null})"});
    EXPECT_EQ(config::test_support::stores_written() - writes, c.stored ? 1u : 0u);
    EXPECT_EQ(config::Config2::load().options, pair->second.options);
    EXPECT_EQ(calls(), c.calls);
    EXPECT_EQ(messages("server restart").size(), c.restart_lines);
    EXPECT_EQ(messages("restart the audio service, freezing now...").size(), c.audio_lines);
  }
}

// The client may be gone before its answer arrives. The new option must be in force and both
// follow-up calls made all the same, with the error noted once at Debug level together with its
// source position.
TEST_F(HandlerTest, AFailedReplyIsNotedAndTheArmGoesOn) {
  auto pair = std::pair(config::Config::get(), config::Config2::get());
  pair.second.options["allow-insecure-tls-fallback"] = "Y";
  fail_replies_ = true;
  EXPECT_EQ(ask(make<SyncConfig>(pair)).size(), 1u);
  EXPECT_EQ(config::Config::get_option("allow-insecure-tls-fallback"), "Y");
  EXPECT_THAT(calls(), ElementsAre("clear_tls_backend_cache", "request_restart"));
  auto noted = log_.matching("Broken pipe");
  ASSERT_EQ(noted.size(), 1u);
  EXPECT_EQ(noted[0].level, klog::Level::Debug);
  EXPECT_EQ(noted[0].target, "zidizezaro::ipc");
  EXPECT_TRUE(std::regex_match(noted[0].message,
                               std::regex(R"(Broken pipe \(os error 32\), zidizezaro::ipc, .*handler\.cpp:\d+)")))
      << noted[0].message;
}

// A daemon whose exit ends the handler with an exception instead of the process.
struct Exited {
  int status;
};
// Three services in one object, so that their steps land in a single list and can be compared in
// order with the sleeps. The two role questions are not logged, because they decide the path and
// are no step of it.
class ExitingDaemon : public ipc::hooks::InputService,
                      public ipc::hooks::PrivacyModeService,
                      public ipc::hooks::ProcessService {
 public:
  // Only a reference is kept, so the vector must outlive every call on the daemon.
  explicit ExitingDaemon(std::vector<std::string>& log) : log_(log) {}
  void fix_key_down_timeout_at_exit() override { log_.push_back("fix_keys"); }
  bool is_server() override { return server; }
  bool is_main() override { return main; }
  void turn_off_privacy(std::int32_t id) override { log_.push_back(fmt::format("privacy_off({})", id)); }
  void switch_privacy_impl(const std::string&) override {}
  void quit_app() override { log_.push_back("quit_app"); }
  void relaunch_application(const std::string& app) override { log_.push_back("relaunch " + app); }
  // A `noreturn` function may not return, but it may throw. The exception unwinds handle() and
  // carries the status to the completion handler.
  [[noreturn]] void exit_process(int status) override { throw Exited{status}; }
  bool server = false, main = true;

 private:
  std::vector<std::string>& log_;
};

TEST_F(HandlerTest, CloseRemovesTheMainSocketRelaunchesAndExits) {
  config::PRODUCT_NAME.set("KorvaneCloseTest");
  std::vector<std::string> steps;
  // Replaces the real waits: the length is noted and the coroutine finishes at once, so the test
  // does not spend 1.8 seconds in each main round.
  ipc::set_sleeper([&](std::chrono::milliseconds d) -> boost::asio::awaitable<void> {
    steps.push_back(fmt::format("sleep {}", d.count()));
    co_return;
  });
  for (bool server : {false, true}) {
    for (bool main : {true, false}) {
      SCOPED_TRACE(fmt::format("server {} main {}", server, main));
      steps.clear();
      auto daemon = std::make_shared<ExitingDaemon>(steps);
      daemon->server = server;
      daemon->main = main;
      ipc::hooks::set_input(daemon);
      ipc::hooks::set_privacy_mode(daemon);
      ipc::hooks::set_process(daemon);
      // A plain file is enough, as only its removal is checked. It is written anew each round
      // because the rounds with `main` delete it.
      const std::string socket = config::ipc_path("");
      std::filesystem::create_directories(std::filesystem::path(socket).parent_path());
      korvane::testing::write_file(socket, "");
      steps.push_back("start");

      boost::asio::io_context ctx;
      Collect out;
      std::optional<int> status;
      // A completion handler takes the place of `detached` to receive the exception. Exited
      // becomes the status; any other exception leaves through ctx.run() and fails the test.
      boost::asio::co_spawn(ctx, ipc::handle(make<Close>({}), out), [&](std::exception_ptr e) {
        try {
          if (e) std::rethrow_exception(e);
        } catch (const Exited& x) {
          status = x.status;
        }
      });
      ctx.run();
      EXPECT_EQ(status, 255);
      EXPECT_THAT(out.sent, IsEmpty());
      EXPECT_EQ(std::filesystem::exists(socket), !main);
      // The steps for a non-main server are start, fix_keys and privacy_off(0). Relaunch, quit and
      // both sleeps belong to the main process, and the file is removed only there too.
      std::vector<std::string> want{"start", "fix_keys"};
      if (server) want.push_back("privacy_off(0)");
      if (main) {
        want.insert(want.end(), {"sleep 1500", "relaunch " + home_.root().string() + "/Applications/KorvaneCloseTest.app",
                                 "sleep 300", "quit_app"});
      }
      EXPECT_EQ(steps, want);
    }
  }
  // Two values of `server` times two of `main`; the capture is not cleared between rounds.
  EXPECT_EQ(messages("Receive close message").size(), 4u);
}

}  // namespace
