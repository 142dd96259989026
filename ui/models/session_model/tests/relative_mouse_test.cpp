// Relative mouse mode against a host whose capture answers after a delay: support rule,
// turn-on gates and toasts, one capture per window, request generations, the exit
// shortcut, host deltas and the failure paths, with the markers the core receives.
#include "geometry_fixture.hpp"
#include "models/session_model/relative_mouse_model.hpp"

namespace korvane::testing {
namespace {

class RelativeMouseTest : public GeometryTest {
 protected:
  struct Session {
    QUuid sid = QUuid::createUuid();
    Rx<bool> enabled{false};
    bool inside = true;
    std::unique_ptr<RelativeMouseModel> model;
  };

  void SetUp() override {
    GeometryTest::SetUp();
    standin::scenario({{"session", {{"displays", json::array()}}}});
    host.invoke = [this](const QString& method) -> QCoro::Task<json> {
      hostCalls.push_back(method.toStdString());
      co_await sleepFor(timers, 100);
      if (hostFails) throw std::runtime_error("no capture here");
      co_return json(hostAnswer);
    };
  }

  Session& session(const std::string& version = "1.4.5", const std::string& platform = "Mac OS") {
    auto s = std::make_unique<Session>();
    core->ffiBind().sessionAddSync(s->sid, "peer", false, false, false, false, false, "", false, "", false,
                                   std::nullopt);
    RelativeMouseHooks hooks;
    hooks.keyboardPerm = [this] { return keyboard; };
    hooks.isViewCamera = [] { return false; };
    hooks.peerVersion = [version] { return version; };
    hooks.peerPlatform = [platform] { return std::optional<std::string>(platform); };
    hooks.modify = [](json&) {};
    Session* raw = s.get();
    hooks.pointerInsideImage = [raw] { return raw->inside; };
    hooks.setPointerInsideImage = [raw](bool v) { raw->inside = v; };
    hooks.toast = [this](const QString& key) { toasts.push_back(key.toStdString()); };
    s->model = std::make_unique<RelativeMouseModel>(s->sid, s->enabled, host, *core, &log, std::move(hooks));
    s->model->updateImageWidgetSize(QSizeF(800, 600));
    sessions.push_back(std::move(s));
    return *raw;
  }

  // The mouse messages the core got for a session so far (bounded wait for `count`).
  std::vector<json> messages(Session& s, std::size_t count) {
    std::string id = s.sid.toString(QUuid::WithoutBraces).toStdString();
    json got;
    pumpUntil([&] { return (got = standin::input(id)).size() >= count; });
    pump();
    got = standin::input(id);
    std::vector<json> out;
    for (auto& e : got) out.push_back(e["args"]["msg"]);
    return out;
  }
  void hostAnswers() {
    timers.advance(100);
    pump();
  }

  RelativeMouseHost host;
  std::vector<std::unique_ptr<Session>> sessions;
  std::vector<std::string> hostCalls, toasts;
  bool hostAnswer = true, hostFails = false, keyboard = true;
  const json onMarker = {{"relative_mouse_mode", "1"}, {"type", "move_relative"}, {"x", "0"}, {"y", "0"}};
  const json offMarker = {{"relative_mouse_mode", "0"}};
};

TEST_F(RelativeMouseTest, SupportedPeers) {
  struct Case {
    const char* version;
    const char* platform;
    bool supported;
  } cases[] = {{"1.4.5", "Mac OS", true}, {"1.4.4", "Windows", false}, {"1.10.0", "Windows", true},
               {"", "Windows", false},    {"2.0.0", "Linux", false},   {"1.4.5.1", "Android", true}};
  for (const auto& c : cases) EXPECT_EQ(session(c.version, c.platform).model->isSupported(), c.supported) << c.version;
}

TEST_F(RelativeMouseTest, TurnOnGates) {
  auto& notReady = session();
  notReady.model->imageSize.reset();
  EXPECT_FALSE(notReady.model->setRelativeMouseMode(true));
  auto& old = session("1.4.0");
  EXPECT_FALSE(old.model->setRelativeMouseMode(true));
  keyboard = false;
  EXPECT_FALSE(session().model->setRelativeMouseMode(true));
  EXPECT_EQ(toasts, (std::vector<std::string>{"rel-mouse-not-ready-tip", "rel-mouse-not-supported-peer-tip"}));
  EXPECT_TRUE(hostCalls.empty());
  EXPECT_EQ(notReady.model->enableGeneration, 0);
}

TEST_F(RelativeMouseTest, TurnsOnAfterTheHostCapturedAndOffAgain) {
  auto& s = session();
  EXPECT_TRUE(s.model->setRelativeMouseMode(true));
  EXPECT_FALSE(s.enabled.value());  // not before the host answered
  hostAnswers();
  EXPECT_TRUE(s.enabled.value());
  EXPECT_EQ(host.owner, s.model.get());
  EXPECT_EQ(toasts, std::vector<std::string>{"rel-mouse-exit-{Cmd+G}-tip"});
  EXPECT_EQ(messages(s, 1), std::vector<json>{onMarker});
  // Deltas from the host; fields that are not integers are ignored.
  struct Delta {
    json args;
    bool sent;
  } deltas[] = {{{{"dx", 5}, {"dy", -3}}, true},  {{{"dx", 1.5}, {"dy", 2}}, false}, {{{"dx", "1"}, {"dy", 2}}, false},
                {{{"dx", 1}}, false},             {json::array({1, 2}), false},      {{{"dx", 0}, {"dy", 7}}, true}};
  for (const auto& d : deltas) host.onHostMethod("onMouseDelta", d.args);
  host.onHostMethod("somethingElse", {{"dx", 1}, {"dy", 1}});
  EXPECT_EQ(messages(s, 3), (std::vector<json>{onMarker,
                                               {{"type", "move_relative"}, {"x", "5"}, {"y", "-3"}},
                                               {{"type", "move_relative"}, {"x", "0"}, {"y", "7"}}}));
  // Off even without keyboard permission: the "0" marker, the capture released.
  keyboard = false;
  int cancels = 0;
  s.model->cancelDebounce = [&] { ++cancels; };
  EXPECT_TRUE(s.model->setRelativeMouseMode(false));
  EXPECT_FALSE(s.enabled.value());
  EXPECT_FALSE(s.inside);
  EXPECT_EQ(cancels, 1);
  hostAnswers();
  EXPECT_EQ(host.owner, nullptr);
  EXPECT_EQ(hostCalls, (std::vector<std::string>{"enableNativeRelativeMouseMode", "disableNativeRelativeMouseMode"}));
  EXPECT_EQ(messages(s, 4).back(), offMarker);
  // A delta after the mode went off is dropped.
  host.onHostMethod("onMouseDelta", {{"dx", 1}, {"dy", 1}});
  EXPECT_EQ(messages(s, 4).size(), 4u);
}

TEST_F(RelativeMouseTest, OneCapturePerWindow) {
  auto& a = session();
  auto& b = session();
  a.model->setRelativeMouseMode(true);
  hostAnswers();
  ASSERT_TRUE(a.enabled.value());
  DebugLog::Capture capture(log);
  EXPECT_TRUE(b.model->setRelativeMouseMode(true));
  hostAnswers();
  EXPECT_FALSE(b.enabled.value());
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"[RelMouse] Another model already has native relative mouse mode active"});
  EXPECT_EQ(host.owner, a.model.get());
}

TEST_F(RelativeMouseTest, RequestGenerations) {
  // Two quick requests: only the second completes.
  auto& s = session();
  s.model->setRelativeMouseMode(true);
  s.model->setRelativeMouseMode(true);
  int completions = 0;
  s.enabled.addListener([&] { completions += s.enabled.value() ? 1 : 0; });
  hostAnswers();
  EXPECT_TRUE(s.enabled.value());
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(host.owner, s.model.get());
  EXPECT_EQ(toasts.size(), 1u);
  EXPECT_EQ(messages(s, 1), std::vector<json>{onMarker});
  // A turn-off while the capture is on its way: the late capture is released, the mode stays off.
  auto& t = session();
  s.model->setRelativeMouseMode(false);
  hostAnswers();
  hostCalls.clear();
  t.model->setRelativeMouseMode(true);
  t.model->setRelativeMouseMode(false);
  hostAnswers();
  EXPECT_FALSE(t.enabled.value());
  hostAnswers();
  EXPECT_EQ(hostCalls, (std::vector<std::string>{"enableNativeRelativeMouseMode", "disableNativeRelativeMouseMode"}));
  EXPECT_EQ(host.owner, nullptr);
  EXPECT_EQ(messages(t, 1), std::vector<json>{offMarker});
}

TEST_F(RelativeMouseTest, HostRefusalAndErrorsLeaveTheModeOff) {
  auto& s = session();
  hostAnswer = false;
  EXPECT_TRUE(s.model->setRelativeMouseMode(true));
  hostAnswers();
  EXPECT_FALSE(s.enabled.value());
  EXPECT_TRUE(toasts.empty());
  DebugLog::Capture capture(log);
  hostFails = true;
  EXPECT_TRUE(s.model->setRelativeMouseMode(true));
  hostAnswers();
  EXPECT_FALSE(s.enabled.value());
  EXPECT_EQ(host.owner, nullptr);
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{"[RelMouse] Failed to enable native relative mouse mode: no capture here"});
  // Without a host channel the request fails at once and cleans up.
  host.invoke = nullptr;
  EXPECT_FALSE(s.model->setRelativeMouseMode(true));
  EXPECT_EQ(messages(s, 1), std::vector<json>{offMarker});
}

TEST_F(RelativeMouseTest, CommandGExits) {
  auto& s = session();
  s.model->setRelativeMouseMode(true);
  hostAnswers();
  ASSERT_TRUE(s.enabled.value());
  KeyEvent g{KeyEvent::Kind::down, 0x0A, LogicalKey::keyG, "g", 0};
  EXPECT_FALSE(s.model->handleKeyEvent(g, false, false, false));  // G without Command
  EXPECT_TRUE(s.model->handleKeyEvent(g, false, true, false));
  EXPECT_FALSE(s.enabled.value());
  KeyEvent up = g;
  up.kind = KeyEvent::Kind::up;
  EXPECT_FALSE(s.model->handleKeyEvent(up, false, true, false));
  EXPECT_EQ(messages(s, 2), (std::vector<json>{onMarker, offMarker}));
}

}  // namespace
}  // namespace korvane::testing
