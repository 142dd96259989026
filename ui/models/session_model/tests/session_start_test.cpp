// Opening and closing a session on the stand-in core: the kind and the add call a window's
// flags give, the attach and take-over paths with their failures, the end of the stream,
// the close with and without the core session, and the one-time replay of the state a
// session had in the window it comes from, asked of that window through the window hub.
#include "bridge_fixture.hpp"
#include "common/timer_service.hpp"
#include "main/window_hub.hpp"
#include "models/session_model/session_ffi.hpp"

namespace korvane::testing {
namespace {

constexpr const char* kPeer = "123456789";

class SessionStartTest : public BridgeTest {
 protected:
  PlatformFFI& core(json session = {{"displays", json::array()}, {"fps", 0}}) {
    standin::scenario({{"session", session}});
    core_ = &boundFFI(parseStartArguments({"multi_window", "1", R"({"type":1})"}));
    return *core_;
  }
  std::unique_ptr<FFI> make(QUuid id = QUuid::createUuid(), SessionWindow window = {}) {
    SessionEnv env;
    env.log = &log;
    env.renderTextures = false;
    env.window = std::move(window);
    return std::make_unique<FFI>(*core_, id, "", std::move(env));
  }
  std::vector<json> calls(const std::string& name) {
    std::vector<json> out;
    for (auto& e : standin::journal())
      if (e["call"] == name) out.push_back(e["args"]);
    return out;
  }
  static std::string text(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toStdString(); }

  DebugLog log;
  PlatformFFI* core_ = nullptr;
};

TEST_F(SessionStartTest, TheFirstFlagSetChoosesTheKindAndTheAddCallCarriesTheFlags) {
  core();
  auto f = make();
  f->start(kPeer);
  EXPECT_EQ(f->connType(), ConnType::defaultConn);
  EXPECT_EQ(f->canvasModel().id, kPeer);
  EXPECT_EQ(f->cursorModel().peerId, kPeer);
  ASSERT_EQ(calls("session_add_sync").size(), 1u);
  EXPECT_EQ(calls("session_add_sync")[0],
            (json{{"sessionId", text(f->sessionId())}, {"id", kPeer}, {"isFileTransfer", false},
                  {"isViewCamera", false}, {"isPortForward", false}, {"isRdp", false}, {"isTerminal", false},
                  {"switchUuid", ""}, {"forceRelay", false}, {"password", ""}, {"isSharedPassword", false},
                  {"connToken", nullptr}}));
  ASSERT_TRUE(pumpUntil([&] { return f->ffiModel().pi.isSet; }));

  struct Case {
    StartOptions options;
    ConnType type;
  } cases[] = {{{.isFileTransfer = true, .isViewCamera = true}, ConnType::fileTransfer},
               {{.isViewCamera = true, .isPortForward = true}, ConnType::viewCamera},
               {{.isPortForward = true, .isRdp = true, .connToken = "tok"}, ConnType::portForward},
               {{.isTerminal = true}, ConnType::terminal}};
  for (const auto& c : cases) {
    auto g = make();
    g->start("other", c.options);
    EXPECT_EQ(g->connType(), c.type);
    EXPECT_EQ(connTypeText(g->connType()), connTypeText(c.type));
    json add = calls("session_add_sync").back();
    EXPECT_EQ(add["isFileTransfer"], c.options.isFileTransfer);
    EXPECT_EQ(add["isRdp"], c.options.isRdp);
    EXPECT_EQ(add["connToken"], c.options.connToken ? json(*c.options.connToken) : json(nullptr));
    // The core counts the session under its kind's number.
    EXPECT_EQ(core_->ffiBind().peerGetSessionsCount("other", connTypeNumber(c.type)), 1u);
    QCoro::waitFor(g->close());
  }
  EXPECT_EQ(connTypeNumber(ConnType::viewCamera), 4);
  EXPECT_EQ(auditConnType(ConnType::viewCamera), 3);
  EXPECT_EQ(auditConnType(ConnType::rdp), auditConnType(ConnType::portForward));
}

TEST_F(SessionStartTest, AttachingToDisplaysFailsBeforeAnyStreamOpens) {
  core({{"displays", {{{"width", 8}, {"height", 8}}, {{"width", 8}, {"height", 8}}}}, {"fps", 0}});
  DebugLog::Capture cap(log);
  auto f = make();
  f->start(kPeer, {.tabWindowId = 3, .display = 1});
  EXPECT_TRUE(cap.contains("Unreachable, failed to add existed session to 123456789, the displays is null while "
                           "display is 1"));
  f->start(kPeer, {.tabWindowId = 3, .display = 1, .displays = std::vector<int32_t>{1}});
  EXPECT_TRUE(cap.contains("Unreachable, failed to add existed session to 123456789, no connection to 123456789"));
  EXPECT_TRUE(calls("session_add_sync").empty());
  EXPECT_TRUE(calls("session_start").empty());
  EXPECT_TRUE(calls("session_start_with_displays").empty());
  // With the peer connected in another window the attach succeeds and shows that display.
  auto owner = make();
  owner->start(kPeer);
  ASSERT_TRUE(pumpUntil([&] { return owner->ffiModel().pi.isSet; }));
  auto g = make();
  g->start(kPeer, {.tabWindowId = 3, .display = 1, .displays = std::vector<int32_t>{1}});
  EXPECT_EQ(g->ffiModel().pi.currentDisplay, 1);
  ASSERT_EQ(calls("session_start_with_displays").size(), 1u);
  EXPECT_EQ(calls("session_start_with_displays")[0]["displays"], json({1}));
}

TEST_F(SessionStartTest, ItemsAfterCloseAreIgnoredAndCloseSessionIsOptional) {
  core();
  auto f = make();
  f->start(kPeer);
  ASSERT_TRUE(pumpUntil([&] { return f->ffiModel().pi.isSet; }));
  std::size_t sizeCalls = calls("session_get_rgba_size").size();
  for (json item : {json::array({0, "close"}), json::array({1, 0}), json::array({0, R"({"name":"peer_info"})"})})
    standin::control({{"op", "push_session"}, {"session", text(f->sessionId())}, {"message", json::array({0, item})}});
  ASSERT_TRUE(pumpUntil([&] { return f->closed(); }));
  pump();
  EXPECT_EQ(calls("session_get_rgba_size").size(), sizeCalls);
  // Not closing the core's session leaves it to the window that takes it over.
  QCoro::waitFor(f->close(false));
  EXPECT_TRUE(calls("session_close").empty());
  EXPECT_EQ(f->id(), "");
  auto g = make();
  g->start(kPeer);
  DebugLog::Capture cap(log);
  QCoro::waitFor(g->close());
  EXPECT_TRUE(cap.contains("model 123456789 closed"));
  ASSERT_EQ(calls("session_close").size(), 1u);
  EXPECT_EQ(calls("session_close")[0]["sessionId"], text(g->sessionId()));
}

TEST_F(SessionStartTest, ATakenOverSessionReplaysTheOldWindowsStateOnce) {
  core({{"displays", {{{"width", 8}, {"height", 8}}, {{"width", 8}, {"height", 8}}}}, {"fps", 0}});
  WindowHub hub([](QStringList) {});
  hub.openWindow(1);
  hub.openWindow(2);
  QUuid sid = QUuid::createUuid();
  // The old window's session, with a grant the new one must not ask the peer for again.
  auto old = make(sid);
  old->start(kPeer);
  ASSERT_TRUE(pumpUntil([&] { return old->ffiModel().pi.isSet; }));
  old->ffiModel().permissions["keyboard"] = false;
  old->ffiModel().pi.currentDisplay = 1;
  std::string cached = old->ffiModel().cachedPeerData.toString();
  int asked = 0;
  json argument;
  std::string answer = cached;
  hub.setMethodHandler(1, [&](QString method, Json arg, int from) -> QCoro::Task<Json> {
    EXPECT_EQ(method, "get_cached_session_data");
    EXPECT_EQ(from, 2);
    ++asked;
    argument = arg;
    co_return answer.empty() ? Json() : Json(answer);
  });
  QCoro::waitFor(old->close(false));
  old.reset();

  SessionWindow w;
  w.invokeWindow = [&hub](int id, QString method, std::string arg) -> QCoro::Task<std::optional<std::string>> {
    Json r = co_await hub.invokeMethod(2, id, method, Json(arg));
    if (!r.is_string()) co_return std::nullopt;
    co_return r.get<std::string>();
  };
  std::vector<std::string> boxes;
  w.showWaitingForImage = [&](const QUuid&, const QString& type, const QString&, const QString& t,
                               std::function<void()>) { boxes.push_back((type + "|" + t).toStdString()); };
  auto moved = make(sid, w);
  moved->start(kPeer, {.tabWindowId = 1});
  auto push = [&](const QUuid& id) {
    // An item of the running session: the replay starts after the first one.
    standin::control({{"op", "push_session"},
                      {"session", text(id)},
                      {"message", json::array({0, json::array({0, R"({"name":"fingerprint","fingerprint":"f"})"})})}});
  };
  // Items the old session had not read yet may reach the new one first; either way the
  // replay starts once, after an item.
  push(sid);
  ASSERT_TRUE(pumpUntil([&] { return !calls("session_request_new_display_init_msgs").empty(); }));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(argument, Json(R"({"id":"123456789","close":true})"));
  EXPECT_TRUE(calls("session_add_sync").size() == 1u && calls("session_add_existed_sync").empty());
  EXPECT_EQ(moved->ffiModel().permissions.at("keyboard"), false);
  // The stand-in sends frames unthrottled: one may have ended the waiting before the replay.
  if (!boxes.empty())
    EXPECT_EQ(boxes.front(), "success|Connected, waiting for image...");
  else
    EXPECT_FALSE(moved->ffiModel().waitForFirstImage.value()) << "no waiting box although no frame came";
  EXPECT_EQ(calls("session_refresh").back()["display"], 0);
  // The core sends its start-up again: the replay does not run a second time.
  ASSERT_TRUE(pumpUntil([&] { return moved->ffiModel().pi.isSet; }));
  push(sid);
  pump(50);
  EXPECT_EQ(asked, 1);

  // An old window that has nothing, or a text that is not cached data.
  for (const auto& [reply, line] : {std::pair<std::string, std::string>{"", "Unreachable, the cached data is empty."},
                                    {"[]", "Unreachable, the cached data cannot be decoded."}}) {
    answer = reply;
    DebugLog::Capture cap(log);
    auto again = make(QUuid::createUuid(), w);
    again->start(kPeer);  // its own connection, so the stream has items
    auto taker = make(again->sessionId(), w);
    QCoro::waitFor(again->close(false));
    again.reset();
    taker->start(kPeer, {.tabWindowId = 1});
    push(taker->sessionId());
    ASSERT_TRUE(pumpUntil([&] { return cap.contains(line); })) << line;
  }
}

}  // namespace
}  // namespace korvane::testing

namespace korvane::testing {
namespace {

TEST(SessionIds, OnlyVersionFourUuidsAreSessionIds) {
  DebugLog log;
  DebugLog::Capture cap(log);
  QUuid v4 = QUuid::createUuid();
  EXPECT_EQ(FFI::sessionIdFromText(v4.toString(QUuid::WithoutBraces).toStdString(), &log), v4);
  EXPECT_FALSE(FFI::sessionIdFromText("not-a-uuid", &log));
  EXPECT_FALSE(FFI::sessionIdFromText("", &log));
  // A time-based UUID is not one the windows make.
  EXPECT_FALSE(FFI::sessionIdFromText("6ba7b810-9dad-11d1-80b4-00c04fd430c8", &log));
  EXPECT_EQ(cap.lines().size(), 3u);
  EXPECT_EQ(cap.lines()[0], "[FFI] Not a session id: \"not-a-uuid\"");
}

}  // namespace
}  // namespace korvane::testing
