// Async, sync and stream calls against the stand-in core: answers in every form, the
// errors, argument encodings, fixed constants, and that every record is freed once.
#include "bridge_fixture.hpp"

namespace korvane::testing {
namespace {

using bridge::CoreCallError;

// In each row exactly one of value and errorPart is set. The test branches on value, so a row that
// leaves it null must carry an errorPart, which is handed straight to a string search.
struct AsyncCase {
  const char* label;
  json entry;             // the scenario's entry for main_get_option
  const char* value;      // expected value, or nullptr when the call fails
  const char* errorPart;  // part of the error text
};

class AsyncAnswerTest : public BridgeTest, public ::testing::WithParamInterface<AsyncCase> {};

// Drives one call through executeAsync: the core posts to a one-shot port, the handler decodes the
// message and stores a value or an exception, and get() returns the one or rethrows the other.
TEST_P(AsyncAnswerTest, AnswerIsDecoded) {
  const AsyncCase& c = GetParam();
  auto& ffi = boundFFI();
  standin::scenario({{"calls", {{"main_get_option", c.entry}}}});
  auto pending = ffi.ffiBind().mainGetOption("some-key");
  // Needed even for the row that answers inside the call: postCObject only queues an event for the
  // PortHost, so nothing is done before the loop runs.
  ASSERT_TRUE(pumpUntil([&] { return pending.isDone(); }));
  if (c.value) {
    EXPECT_EQ(pending.get(), c.value);
  } else {
    // The rows fail with different exception types, so the common base is caught and only the text
    // compared.
    try {
      pending.get();
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.errorPart), std::string::npos) << e.what();
    }
  }
  // Checked for the failing rows too, since the argument must reach the core whatever it answers.
  EXPECT_EQ(lastCall("main_get_option")["args"], json({{"key", "some-key"}}));
  expectBalanced();
}

// A raw entry is posted as the whole message, without the usual framing. So [2] is a stream end
// given to a call that expects one value, [7] is an action the decoder does not know, and [0,
// true] is a well-formed success whose payload is a bool, which the String converter refuses.
INSTANTIATE_TEST_SUITE_P(
    Forms, AsyncAnswerTest,
    ::testing::Values(
        AsyncCase{"value_inside_call", {{"value", "abc"}}, "abc", nullptr},
        AsyncCase{"value_from_thread", {{"thread", true}, {"value", "t"}}, "t", nullptr},
        AsyncCase{"value_later", {{"delay_ms", 3}, {"value", "late"}}, "late", nullptr},
        AsyncCase{"error", {{"error", {"E42", "went wrong", {{"$i64", 5}}}}}, nullptr,
                  "CoreCallError(E42, went wrong, 5)"},
        AsyncCase{"closed", {{"raw", {2}}}, nullptr, "Stream closed"},
        AsyncCase{"unsupported", {{"raw", {7}}}, nullptr, "Unsupported message, action=7 raw=[7]"},
        AsyncCase{"wrong_kind", {{"raw", {0, true}}}, nullptr, "is not a subtype of type 'String'"},
        AsyncCase{"invalid_kind", {{"raw", {{"$kind", 42}}}}, nullptr,
                  "Can't read invalid data type 42"}),
    [](const auto& p) { return std::string(p.param.label); });

TEST_F(BridgeTest, CoreCallErrorKeepsItsThreeFields) {
  auto& ffi = boundFFI();
  // The three elements become code, message and details in that order. The details are the array
  // [1, 2] and stay a Value, not text.
  standin::scenario({{"calls", {{"main_get_proxy_status", {{"error", {"C", "M", {1, 2}}}}}}}});
  auto p = ffi.ffiBind().mainGetProxyStatus();
  ASSERT_TRUE(pumpUntil([&] { return p.isDone(); }));
  try {
    p.get();
    FAIL();
  } catch (const CoreCallError& e) {
    EXPECT_EQ(e.code(), "C");
    EXPECT_EQ(e.message(), "M");
    ASSERT_TRUE(e.details());
    EXPECT_EQ(e.details()->debugText(), "[1, 2]");
  }
}

TEST_F(BridgeTest, AwaitingAPendingInACoroutine) {
  auto& ffi = boundFFI();
  standin::scenario({{"calls", {{"main_get_proxy_status", {{"thread", true}, {"value", true}}}}}});
  // The closure is a named local because the coroutine frame only refers to it: its captures must
  // still exist when the answer resumes the coroutine. waitFor runs the event loop, which delivers
  // the post, and finish() then resumes the waiter.
  auto task = [&]() -> QCoro::Task<bool> { co_return co_await ffi.ffiBind().mainGetProxyStatus(); };
  EXPECT_TRUE(QCoro::waitFor(task()));
}

TEST_F(BridgeTest, MissingAsyncSymbolThrowsBeforeAnyRecordAndIsLookedUpAgain) {
  // Shared by pointer because the lookup function is copied into the instance; the test can still
  // switch the symbol on after the instance was built.
  auto hide = std::make_shared<bool>(true);
  auto base = bridge::processImageLookup();
  auto& inst = makeInstance({}, fakeServices(), [hide, base](const char* n) -> void* {
    return *hide && std::string(n) == "wire_main_get_option" ? nullptr : base(n);
  });
  QCoro::waitFor(platformFFI(inst).init("main"));
  // Taken after init, so that lists allocated by the window's own start do not count.
  auto before = standin::counter(standin::counters(), "lists_allocated");
  EXPECT_THROW(platformFFI(inst).ffiBind().mainGetOption("k"), bridge::LookupError);
  // An unchanged count shows that the entry is resolved before the key is converted. In the other
  // order the record would have no owner once LookupError is thrown.
  EXPECT_EQ(standin::counter(standin::counters(), "lists_allocated"), before);
  *hide = false;
  EXPECT_EQ(await(platformFFI(inst).ffiBind().mainGetOption("k")), "");
  expectBalanced();
}

// The rows with want -1 must set code and messagePart, as both are compared; the others leave them
// null.
struct SyncCase {
  const char* label;
  json entry;  // scenario entry for is_incoming_only
  int want;    // 1 true, 0 false, -1 error
  const char* code;
  const char* messagePart;
};

class SyncAnswerTest : public BridgeTest, public ::testing::WithParamInterface<SyncCase> {};

// A sync call needs no pumping: the answer is the return value, which runSync copies and frees
// before the converter sees the payload. That is why a row that fails in the converter must show
// one free as well.
TEST_P(SyncAnswerTest, AnswerIsDecodedAndFreedOnce) {
  const SyncCase& c = GetParam();
  auto& ffi = boundFFI();
  standin::scenario({{"calls", {{"is_incoming_only", c.entry}}}});
  // The counters run on across calls, so only the difference belongs to this one.
  auto before = standin::counters();
  if (c.want >= 0) {
    EXPECT_EQ(ffi.ffiBind().isIncomingOnly(), c.want == 1);
  } else {
    try {
      ffi.ffiBind().isIncomingOnly();
      ADD_FAILURE() << "no error";
    } catch (const CoreCallError& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_NE(e.message().find(c.messagePart), std::string::npos) << e.message();
    }
  }
  auto after = standin::counters();
  EXPECT_EQ(standin::counter(after, "sync_returns_freed") - standin::counter(before, "sync_returns_freed"), 1);
  expectBalanced();
}

// A sync answer is [payload, ok]. With ok false the error already is a CoreCallError and passes
// executeSync unchanged as EXECUTE_SYNC; its first text, "ignored", does not become the code. The
// other failures are ordinary exceptions that executeSync wraps as EXECUTE_SYNC_ABORT: a text
// where a bool is wanted, one element instead of two, and a kind that can't be read.
INSTANTIATE_TEST_SUITE_P(
    Forms, SyncAnswerTest,
    ::testing::Values(
        SyncCase{"value", {{"value", true}}, 1, nullptr, nullptr},
        SyncCase{"default", json::object(), 0, nullptr, nullptr},
        SyncCase{"not_ok", {{"error", {"ignored", "core says no"}}}, -1, "EXECUTE_SYNC", "core says no"},
        SyncCase{"wrong_kind", {{"raw", {"text", true}}}, -1, "EXECUTE_SYNC_ABORT", "bool"},
        SyncCase{"short_answer", {{"raw", {true}}}, -1, "EXECUTE_SYNC_ABORT", "unexpected sync answer"},
        SyncCase{"invalid_kind", {{"raw", {{"$kind", 99}}}}, -1, "EXECUTE_SYNC_ABORT",
                 "Can't read invalid data type 99"}),
    [](const auto& p) { return std::string(p.param.label); });

// Differs from the async form, where LookupError itself reaches the caller: here it arrives as a
// CoreCallError, with the symbol's name kept in the message.
TEST_F(BridgeTest, MissingSyncSymbolFailsWithAbortAndLeaksNothing) {
  auto& inst = makeInstance({}, fakeServices(), hiding({"wire_main_get_local_option"}));
  QCoro::waitFor(platformFFI(inst).init("main"));
  try {
    platformFFI(inst).ffiBind().mainGetLocalOption("lang");
    FAIL();
  } catch (const CoreCallError& e) {
    EXPECT_EQ(e.code(), "EXECUTE_SYNC_ABORT");
    EXPECT_NE(e.message().find("wire_main_get_local_option"), std::string::npos);
  }
  expectBalanced();
}

// Each kind of argument is sent at its edge and read back from what the core recorded. Absent and
// empty must stay distinct: a nullopt body arrives as null, while an empty string arrives as ""
// and an empty list as [].
TEST_F(BridgeTest, ArgumentEncodings) {
  auto& bind = boundFFI().ffiBind();
  await(bind.mainSetOption("", ""));
  EXPECT_EQ(lastCall("main_set_option")["args"], json({{"key", ""}, {"value", ""}}));
  await(bind.mainHttpRequest("http://127.0.0.1/x", "get", std::nullopt, "{}"));
  EXPECT_TRUE(lastCall("main_http_request")["args"]["body"].is_null());
  await(bind.mainStoreFav({}));
  EXPECT_EQ(lastCall("main_store_fav")["args"]["favs"], json::array());
  // The empty item must keep its place between the others, and "ü" is two bytes in UTF-8, so a
  // length counted in characters would cut it.
  await(bind.queryOnlines({"a", "", "ü"}));
  EXPECT_EQ(lastCall("query_onlines")["args"]["ids"], json({"a", "", "ü"}));
  bind.mainSetEnv("KORVANE_BRIDGE_TEST_ENV", "");
  EXPECT_EQ(lastCall("main_set_env")["args"], json({{"key", "KORVANE_BRIDGE_TEST_ENV"}, {"value", ""}}));
  QUuid id = QUuid::createUuid();
  bind.sessionGetRgbaSize(id, 3);
  json args = lastCall("session_get_rgba_size")["args"];
  EXPECT_EQ(args["display"], 3);
  std::string text = id.toString(QUuid::WithoutBraces).toStdString();
  EXPECT_EQ(args["sessionId"], text);
  // The 16 bytes are those of the text form, in order (Python's uuid as the oracle).
  std::string hex = run_python("import uuid,sys; print(uuid.UUID(sys.stdin.read().strip()).bytes.hex())", text);
  // The newline is the one Python's print appends.
  EXPECT_EQ(hex, id.toRfc4122().toHex().toStdString() + "\n");
  expectBalanced();
}

// These methods fill in arguments their caller never passes, for example mainAccountAuth("github")
// sends rememberMe true. A changed constant would still compile, so the recorded arguments are
// compared whole.
TEST_F(BridgeTest, UiMethodsPassTheirFixedConstants) {
  auto& b = boundFFI().ffiBind();
  QUuid sid = QUuid::createUuid();
  std::string s = sid.toString(QUuid::WithoutBraces).toStdString();
  // Holds the call as a closure, so building the table calls nothing. The closures refer to b and
  // sid, which outlive the loop.
  struct Row {
    std::function<void()> call;
    const char* name;
    json args;
  };
  std::vector<Row> rows = {
      {[&] { await(b.mainSetHomeDir()); }, "main_set_home_dir", {{"home", ""}}},
      {[&] { await(b.mainInit("/d")); }, "main_init", {{"appDir", "/d"}, {"customClientConfig", ""}}},
      {[&] { b.mainGetEnv(); }, "main_get_env", {{"key", "DISABLE_KORVANE_RESTORE_WINDOW_POSITION"}}},
      {[&] { await(b.mainAccountAuth("github")); }, "main_account_auth", {{"op", "github"}, {"rememberMe", true}}},
      {[&] { await(b.mainHandleWaylandScreencastRestoreToken("get")); },
       "main_handle_wayland_screencast_restore_token", {{"key", "wayland-restore-token"}, {"value", "get"}}},
      {[&] { await(b.mainTestWallpaper()); }, "main_test_wallpaper", {{"second", 5}}},
      {[&] { b.mainVideoSaveDirectory(); }, "main_video_save_directory", {{"root", false}}},
      {[&] { await(b.sessionSwitchDisplay(sid, {0, 1})); }, "session_switch_display",
       {{"isDesktop", true}, {"sessionId", s}, {"value", {0, 1}}}},
      {[&] { await(b.sessionSetCommon(sid, "Y")); }, "session_set_common",
       {{"sessionId", s}, {"key", "continue-insecure-connection"}, {"value", "Y"}}},
      {[&] { b.sessionGetCommonSync(sid); }, "session_get_common_sync",
       {{"sessionId", s}, {"key", "is_screenshot_supported"}, {"param", ""}}},
      {[&] { await(b.sessionGetVantileOption(sid)); }, "session_get_vantile_option",
       {{"sessionId", s}, {"k", "custom_scale_percent"}}},
      {[&] { await(b.cmGetConfig()); }, "cm_get_config", {{"name", "hide_cm"}}},
  };
  for (auto& r : rows) {
    r.call();
    EXPECT_EQ(lastCall(r.name)["args"], r.args) << r.name;
  }
  expectBalanced();
}

// The list converter does not look at the items: the answer with a 3 in it arrives with size 3,
// its texts can be read, and only reading index 2 throws.
TEST_F(BridgeTest, StringListItemsAreCheckedWhenRead) {
  auto& b = boundFFI().ffiBind();
  standin::scenario({{"calls", {{"main_get_socks", {{"value", {"a", "b", 3}}}}}}});
  auto list = await(b.mainGetSocks());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list.at(1), "b");
  EXPECT_THROW(list.at(2), bridge::TypeError);
}

TEST_F(BridgeTest, DefaultAnswersAreTypeCorrect) {
  auto& b = boundFFI().ffiBind();
  EXPECT_EQ(await(b.mainGetSocks()).size(), 0u);
  EXPECT_FALSE(await(b.mainGetProxyStatus()));
  EXPECT_EQ(b.peerGetSessionsCount("1", 0), 0u);  // the store answers main_max_encrypt_len
  EXPECT_FALSE(await(b.sessionGetCursorShape(QUuid::createUuid(), "1")).has_value());
  // The keys count up in the core, so 1 and 2 hold only while nothing has taken a key before.
  EXPECT_EQ(b.getNextTextureKey(), 1);
  EXPECT_EQ(b.getNextTextureKey(), 2);
  EXPECT_EQ(b.translate("Close", "de"), "Close");
}

// ---- streams ----

struct StreamLog {
  std::vector<std::string> items;
  std::string error;
  bool done = false;
  // An error counts only through its text, so one with an empty message would leave the wait
  // running.
  bool ended() const { return done || !error.empty(); }
};

// The listeners keep a reference to log, so the stream must have ended or been cancelled before
// log goes out of scope. Callers name T because it can't be deduced from a lambda passed as a
// std::function.
template <typename T>
void listenInto(bridge::Stream<T>& s, StreamLog& log, std::function<std::string(const T&)> show) {
  s.listen([&log, show](T v) { log.items.push_back(show(v)); },
           [&log](std::exception_ptr e) {
             try {
               std::rethrow_exception(e);
             } catch (const std::exception& ex) {
               log.error = ex.what();
             }
           },
           [&log] { log.done = true; });
}

TEST_F(BridgeTest, SessionStreamItemsArriveInOrderUntilClosed) {
  auto& b = boundFFI().ffiBind();
  // Each item is [0, payload], and the payload's first element picks the variant: 0 event, 1 rgba,
  // 2 texture. So [0, [2, 1, true]] becomes texture with the fields 1 and true.
  standin::scenario({{"calls", {{"session_start", {{"items", {json::array({0, json::array({0, "a"})}),
                                                            json::array({0, json::array({1, 3})}),
                                                            json::array({0, json::array({2, 1, true})})}},
                                                  {"end", true}}}}}});
  auto s = b.sessionStart(QUuid::createUuid(), "peer");
  StreamLog log;
  listenInto<bridge::EventToUI>(s, log, [](const bridge::EventToUI& e) { return bridge::toString(e); });
  // Waits for either kind of end, so an unexpected error stops the wait at once and shows in the
  // next check.
  ASSERT_TRUE(pumpUntil([&] { return log.ended(); }));
  EXPECT_TRUE(log.done);
  EXPECT_EQ(log.items, (std::vector<std::string>{"EventToUI.event(field0: a)", "EventToUI.rgba(field0: 3)",
                                                 "EventToUI.texture(field0: 1, field1: true)"}));
  // The end message closes the port by itself, without a cancel() from the listener.
  EXPECT_FALSE(instances_[0]->ports()->isOpen(s.port()));
}

TEST_F(BridgeTest, StreamEndsAtAnErrorOrAnUndecodableItem) {
  auto& b = boundFFI().ffiBind();
  // The first item is an error sent by the core, the other two are framed as items but their
  // payloads can't be decoded. All three take the same way out: the handler catches the exception
  // and ends the stream with it.
  for (json item : {json::array({1, "C", "bad", nullptr}), json::array({0, json::array({9, 1})}),
                    json::array({0, json::array({3, 5, 0, 0, 1, 1, {{"$u8", {1, 2, 3, 4}}}})})}) {
    // A good item follows the bad one, to show that nothing is delivered after the end.
    standin::scenario({{"calls", {{"session_start", {{"items", {item, json::array({0, json::array({1, 0})})}}}}}}});
    auto s = b.sessionStart(QUuid::createUuid(), "peer");
    StreamLog log;
    listenInto<bridge::EventToUI>(s, log, [](const bridge::EventToUI& e) { return bridge::toString(e); });
    ASSERT_TRUE(pumpUntil([&] { return log.ended(); }));
    // Gives the good item's event its chance to run; its port is closed by now, so the event is
    // dropped.
    pump();
    EXPECT_TRUE(log.items.empty()) << item.dump();
    EXPECT_FALSE(log.error.empty());
  }
}

TEST_F(BridgeTest, CancelledStreamMakesLaterPostsFail) {
  auto& b = boundFFI().ffiBind();
  auto s = b.startGlobalEventStream("probe");
  StreamLog log;
  listenInto<std::string>(s, log, [](const std::string& t) { return t; });
  // Counts the posts that were accepted, which happens at once; the item itself reaches the
  // listener only when the loop runs.
  EXPECT_EQ(standin::control({{"op", "push_global"}, {"app_type", "probe"}, {"text", "{}"}})["delivered"], 1);
  ASSERT_TRUE(pumpUntil([&] { return log.items.size() == 1; }));
  s.cancel();
  // cancel() has removed the port from the owner table, so postCObject refuses the message.
  EXPECT_EQ(standin::control({{"op", "push_global"}, {"app_type", "probe"}, {"text", "{}"}})["delivered"], 0);
  pump();
  EXPECT_EQ(log.items.size(), 1u);
}

// The call returns a stream that has already ended with the lookup error. listen() finds it ended
// and reports the error before it returns, so no pumping is needed.
TEST_F(BridgeTest, MissingStreamSymbolReachesTheListener) {
  auto& inst = makeInstance({}, fakeServices(), hiding({"wire_session_start"}));
  QCoro::waitFor(platformFFI(inst).init("main"));
  auto s = platformFFI(inst).ffiBind().sessionStart(QUuid::createUuid(), "p");
  StreamLog log;
  listenInto<bridge::EventToUI>(s, log, [](const bridge::EventToUI& e) { return bridge::toString(e); });
  EXPECT_NE(log.error.find("wire_session_start"), std::string::npos);
  expectBalanced();
}

}  // namespace
}  // namespace korvane::testing
