// Binding the core for every window kind, checked in the stand-in's journal.
#include "bridge_fixture.hpp"
#include <log/capture.hpp>

namespace korvane::testing {
namespace {

// The start arguments of one window kind and the traces they must leave in the journal.
struct KindCase {
  const char* label;
  QStringList args;
  // The app type the event stream is opened with. Remote windows carry their window number in it,
  // as in "remote,2".
  const char* streamArg;
  // Also the expected result of isMain(), because the URL server is started for the same kinds
  // that report themselves as main.
  bool urlServer;
  bool cmInit;
};

class InitTest : public BridgeTest, public ::testing::WithParamInterface<KindCase> {};

// Runs init() with the app type derived from the arguments, then compares the whole journal with a
// list built from the case. Since the lists must be equal, an additional or misplaced core call
// fails the test too.
TEST_P(InitTest, CallsTheCoreInOrderForEachWindowKind) {
  const KindCase& c = GetParam();
  StartArguments start = parseStartArguments(c.args);
  auto& ffi = platformFFI(makeInstance(start));
  QCoro::waitFor(ffi.init(appTypeOf(start.desktopType)));
  ASSERT_TRUE(ffi.hasBinding());

  // For "cm" this becomes start_global_event_stream, cm_init and then the four shared calls. For
  // "main" the URL server comes first and cm_init is absent.
  std::vector<std::string> want;
  if (c.urlServer) want.push_back("main_start_ipc_url_server");
  want.push_back("start_global_event_stream");
  if (c.cmInit) want.push_back("cm_init");
  for (const char* n : {"main_device_id", "main_device_name", "main_set_home_dir", "main_init"})
    want.push_back(n);
  json j = standin::journal();
  EXPECT_EQ(journalCalls(j), want);
  EXPECT_EQ(lastCall("start_global_event_stream")["args"]["appType"], c.streamArg);
  EXPECT_EQ(lastCall("main_device_id")["args"]["id"], "GUID-1234");
  EXPECT_EQ(lastCall("main_device_name")["args"]["name"], "tester-mac");
  EXPECT_EQ(lastCall("main_set_home_dir")["args"]["home"], "");
  EXPECT_EQ(lastCall("main_init")["args"],
            json({{"appDir", "/home/tester/Documents"}, {"customClientConfig", ""}}));
  EXPECT_EQ(ffi.version(), "1.2.3");
  EXPECT_EQ(ffi.isMain(), c.urlServer);
  expectBalanced();
}

// "--install" expects the same as a plain start. The two remote cases show that a peer id in the
// arguments leaves the app type alone, and the kinds after them drop the window number, so window
// 3 opens its stream as plain "file transfer".
INSTANTIATE_TEST_SUITE_P(
    WindowKinds, InitTest,
    ::testing::Values(
        KindCase{"main", {}, "main", true, false},
        KindCase{"install", {"--install"}, "main", true, false},
        KindCase{"cm", {"--cm"}, "cm", false, true},
        KindCase{"remote", {"multi_window", "2", R"({"type":1})"}, "remote,2", false, false},
        KindCase{"remote_with_peer", {"multi_window", "7", R"({"type":1,"id":"123"})"}, "remote,7", false, false},
        KindCase{"file_transfer", {"multi_window", "3", R"({"type":2})"}, "file transfer", false, false},
        KindCase{"view_camera", {"multi_window", "4", R"({"type":3})"}, "view camera", false, false},
        KindCase{"port_forward", {"multi_window", "5", R"({"type":4})"}, "port forward", false, false},
        KindCase{"terminal", {"multi_window", "6", R"({"type":5})"}, "terminal", false, false}),
    [](const auto& p) { return std::string(p.param.label); });

// Holds the answers of two calls to tell an awaited call from one that is merely started.
TEST_F(BridgeTest, EachStartCallWaitsForThePreviousOne) {
  standin::scenario({{"calls", {{"main_device_id", {{"hold", true}}},
                                {"main_start_ipc_url_server", {{"hold", true}}}}}});
  auto& ffi = platformFFI(makeInstance());
  auto task = ffi.init("main");
  ASSERT_TRUE(pumpUntil([] { return !lastCall("main_device_id").is_null(); }));
  // A further round of the event loop would let main_device_name through if init() did not wait
  // for the held answer.
  pump();
  EXPECT_TRUE(lastCall("main_device_name").is_null());
  standin::control({{"op", "release"}, {"call", "main_device_id"}});
  QCoro::waitFor(std::move(task));
  // The URL server is never awaited: init completed while its answer is still held.
  EXPECT_FALSE(lastCall("main_init").is_null());
  // Lets the last held call finish, so none is left pending at the end of the test.
  standin::control({{"op", "release"}, {"call", "main_start_ipc_url_server"}});
}

// A documents folder that throws and an empty GUID both reach the core as empty texts, and just
// the folder leaves a log line. The binding must still be made.
TEST_F(BridgeTest, MissingDocumentsFolderAndGuidPassEmptyTexts) {
  auto services = fakeServices();
  services.documentsDir = []() -> QString { throw std::runtime_error("no folder"); };
  services.systemGuid = [] { return QString(); };
  klog::ScopedCapture log;
  auto& ffi = platformFFI(makeInstance({}, services));
  QCoro::waitFor(ffi.init("main"));
  EXPECT_EQ(log.matching("Failed to get documents directory: no folder").size(), 1u);
  EXPECT_EQ(lastCall("main_init")["args"]["appDir"], "");
  EXPECT_EQ(lastCall("main_device_id")["args"]["id"], "");
  EXPECT_TRUE(ffi.hasBinding());
}

// The error answers main_device_name, so main_set_home_dir, the next call in the sequence, must
// not be made. waitFor() returning normally shows that the error stays inside init(), and the
// version is still filled in.
TEST_F(BridgeTest, FailureInsideTheGuardedBlockIsLoggedAndInitCompletes) {
  standin::scenario({{"calls", {{"main_device_name", {{"error", {"E1", "boom", nullptr}}}}}}});
  klog::ScopedCapture log;
  auto& ffi = platformFFI(makeInstance());
  QCoro::waitFor(ffi.init("main"));
  ASSERT_EQ(log.matching("initialize failed: ").size(), 1u);
  EXPECT_NE(log.matching("initialize failed: ")[0].message.find("boom"), std::string::npos);
  EXPECT_TRUE(lastCall("main_set_home_dir").is_null());
  EXPECT_EQ(ffi.version(), "1.2.3");
}

// Hides one symbol from the loaded core. The journal must stay empty, so the lookup has to fail
// before the first core call, and ffiBind() then throws instead of returning a binding.
TEST_F(BridgeTest, MissingFrameSymbolLeavesTheBindingUnset) {
  klog::ScopedCapture log;
  auto& ffi = platformFFI(makeInstance({}, fakeServices(), hiding({"session_get_rgba"})));
  QCoro::waitFor(ffi.init("main"));
  EXPECT_EQ(log.matching("initialize failed: ").size(), 1u);
  EXPECT_FALSE(ffi.hasBinding());
  EXPECT_THROW(ffi.ffiBind(), std::logic_error);
  EXPECT_TRUE(standin::journal().empty());
  EXPECT_EQ(ffi.version(), "1.2.3");
}

TEST_F(BridgeTest, SecondBindingInOneInstanceFailsTheSingletonCheck) {
  auto& ffi = platformFFI(makeInstance());
  QCoro::waitFor(ffi.init("main"));
  // Opened after the first init(), so the single line expected below can only come from the second
  // one.
  klog::ScopedCapture log;
  QCoro::waitFor(ffi.init("main"));
  auto lines = log.matching("initialize failed: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].message.find("KorvanePlatform"), std::string::npos);
}

// Two instances must give two stores, one for each. The stream list follows the order of binding,
// which puts the remote window at index 1.
TEST_F(BridgeTest, EveryInstanceStoresThePostFunction) {
  boundFFI();
  boundFFI(parseStartArguments({"multi_window", "2", R"({"type":1})"}));
  EXPECT_EQ(standin::counter(standin::counters(), "store_ui_post_cobject"), 2);
  auto streams = standin::control({{"op", "streams"}})["streams"];
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[1]["app_type"], "remote,2");
}

}  // namespace
}  // namespace korvane::testing
