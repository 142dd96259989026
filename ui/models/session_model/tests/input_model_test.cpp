// The input model against the stand-in's input journal: key events with usages, lock bits
// and the held-modifier register; pointer events mapped to the remote display as mouse
// messages; the direct mouse commands; the evdev to HID usage table against the kernel's
// key codes.
#include <QKeyEvent>
#include <QProcess>

#include <limits>

#include "geometry_fixture.hpp"
#include "models/session_model/input_model.hpp"
#include "models/session_model/key_usage.hpp"

namespace korvane::testing {
namespace {

class InputTest : public GeometryTest {
 protected:
  // The scenario is set before the session is added, and the session before the model that sends
  // under its id. The parent holds plain pointers to the canvas and cursor models, which the
  // fixture owns.
  void SetUp() override {
    GeometryTest::SetUp();
    standin::scenario({{"session", {{"displays", json::array()}}}});
    sid = QUuid::createUuid();
    core->ffiBind().sessionAddSync(sid, "peer", false, false, false, false, false, "", false, "", false,
                                   std::nullopt);
    // A display the size of the view: the canvas does not scroll.
    showDisplays({display(0, 0, 800, 600)}, 0, "Mac OS");
    // At this size one view pixel is one remote pixel. The view begins at (1, 29) in the window,
    // so window (101, 229) is remote (100, 200).
    canvas(800, 600);
    cursorModel = std::make_unique<CursorModel>(parent, timers);
    parent->cursorModel = cursorModel.get();
    InputEnv env;
    env.core = core;
    env.log = &log;
    env.timers = &timers;
    // Reads the field on each call, so a test can switch to a camera session at any time without
    // building a new model.
    env.isViewCamera = [this] { return viewCamera; };
    env.inputSource = [this] { return inputSource; };
    env.lockModes = [this] { return locks; };
    env.relativeMouseMode = [this] { return relativeOn; };
    env.relativeMouseSupported = [] { return true; };
    input = std::make_unique<InputModel>(parent, sid, std::move(env));
    parent->refreshMousePos = [this] { input->refreshMousePos(); };
    parent->moveMouse = [this](double x, double y) { return input->moveMouse(x, y); };
  }

  // The session's input calls so far (bounded wait for `count` of them), then forgotten.
  json takeInput(std::size_t count) {
    json all;
    // The wait is bounded and its result is not checked here: too few calls show up as a
    // difference in the caller's comparison.
    pumpUntil([&] {
      all = standin::input(sid.toString(QUuid::WithoutBraces).toStdString());
      return all.size() >= count;
    });
    // Pumps once more and reads again, so that calls beyond the awaited count are returned as well
    // and not left for the next look.
    pump();
    all = standin::input(sid.toString(QUuid::WithoutBraces).toStdString());
    json fresh = json::array();
    for (std::size_t i = seen; i < all.size(); ++i) fresh.push_back(all[i]);
    seen = all.size();
    return fresh;
  }
  json takeAll() { return takeInput(seen); }
  // A marker call after the ones under test: once it is journaled, so are they.
  json settle() {
    // The marker goes straight to the core and not through the model, so it changes neither the
    // model's modifier flags nor its pointer state.
    core->ffiBind().sessionEnterOrLeave(sid, true);
    json got = takeInput(seen + 1);
    // The marker was sent last, so it is the last entry; the caller sees just the calls under
    // test.
    got.erase(got.size() - 1);
    return got;
  }

  static KeyEvent key(KeyEvent::Kind kind, uint32_t usage, LogicalKey logical = LogicalKey::other,
                      const char* text = "") {
    return KeyEvent{kind, usage, logical, QString::fromUtf8(text), 0};
  }
  static json keyCall(const std::string& character, int usage, int locks, bool down) {
    return {{"call", "session_handle_vantile_key_event"},
            {"args", {{"character", character}, {"usbHid", usage}, {"lockModes", locks}, {"downOrUp", down}}}};
  }
  static json mouse(json msg) { return {{"call", "session_send_mouse"}, {"args", {{"msg", msg}}}}; }
  // Returns the message the model sent, or nothing when the move was held back or fell outside the
  // display.
  std::optional<json> move(double wx, double wy, int buttons = 0) {
    return input->handleMouse({{"buttons", buttons}, {"type", "mousemove"}}, QPointF(wx, wy));
  }

  QUuid sid;
  std::unique_ptr<CursorModel> cursorModel;
  std::unique_ptr<InputModel> input;
  bool viewCamera = false;
  QString inputSource = "Input source 2";
  int locks = 0;
  bool relativeOn = false;
  std::size_t seen = 0;
};

using Kind = KeyEvent::Kind;

// The model's fields as a new session starts them.
TEST_F(InputTest, FieldsStartAsTheSessionExpects) {
  const InputModel& m = *input;
  EXPECT_EQ(m.sessionId, sid);
  EXPECT_EQ(m.keyboardMode, "");
  EXPECT_FALSE(m.shift || m.ctrl || m.alt || m.command);
  for (int slot = 0; slot < ToReleaseKeys::kSlots; ++slot)
    EXPECT_FALSE(m.toReleaseKeys.at(static_cast<ToReleaseKeys::Slot>(slot))) << slot;
  EXPECT_EQ(m.trackpadLastDelta, QPointF());
  EXPECT_TRUE(m.stopFling);
  EXPECT_FALSE(m.flingActive);
  EXPECT_FALSE(m.flingTimer.isActive());
  EXPECT_EQ(m.trackpadSpeed, 100);
  // The speed is in percent and the factor is that number over 100, so 100 starts as 1.0.
  EXPECT_EQ(m.trackpadSpeedFactor, 1.0);
  EXPECT_EQ(m.trackpadRemainder, QPointF());
  EXPECT_EQ(m.touchRelativeRemainderX, 0.0);
  EXPECT_EQ(m.touchRelativeRemainderY, 0.0);
  EXPECT_EQ(m.lastScale, 1.0);
  EXPECT_FALSE(m.pointerMoved);
  EXPECT_FALSE(m.pointerInsideImage);
  EXPECT_FALSE(m.isPhysicalMouse.value());
  EXPECT_EQ(m.lastButtons, 0);
  EXPECT_EQ(m.lastPointerPos, QPointF());
  EXPECT_EQ(m.lastWheelTimeUs, 0);
  EXPECT_FALSE(m.relativeMouseMode.value());
  EXPECT_FALSE(m.onRelativeMouseDisabled);
  EXPECT_FALSE(m.refreshRemoteCoordsPending);
  EXPECT_FALSE(m.remoteWindowFrame);
  EXPECT_TRUE(m.remoteWindowCoords.empty());
  // Without the window's host channel relative mode is the window's own hooks.
  EXPECT_EQ(m.relativeMouse, nullptr);
}

TEST_F(InputTest, KeyEventsCarryUsageCharacterAndLocks) {
  struct Case {
    const char* name;
    KeyEvent event;
    int locks;
    json call;
  } cases[] = {
      {"letter down", key(Kind::down, 0x04, LogicalKey::other, "a"), 0, keyCall("a", 0x04, 0, true)},
      {"repeat is a down", key(Kind::repeat, 0x04, LogicalKey::other, "a"), 0, keyCall("a", 0x04, 0, true)},
      {"up has no character", key(Kind::up, 0x04, LogicalKey::other, "a"), 0, keyCall("", 0x04, 0, false)},
      {"caps and scroll lock", key(Kind::down, 0x05, LogicalKey::other, "B"), kCapsLockBit | kScrollLockBit,
       keyCall("B", 0x05, 10, true)},
      {"num lock", key(Kind::down, 0x59), kNumLockBit, keyCall("", 0x59, 4, true)},
      {"usage page dropped", key(Kind::down, 0x000C00E9), 0, keyCall("", 0xE9, 0, true)},
      {"keyboard page dropped", key(Kind::down, 0x000700E1, LogicalKey::shiftLeft), 0, keyCall("", 0xE1, 0, true)},
      {"unknown key", key(Kind::down, 0), 0, keyCall("", 0, 0, true)},
      {"bit 0 never set", key(Kind::down, 0x04), 0xFF, keyCall("", 0x04, 14, true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lock bits go into each key call as they stand at that moment. Num lock is 4, caps and
    // scroll lock together are 10, so 0xFF is cut down to 14.
    locks = c.locks;
    input->handleKeyEvent(c.event);
    // A usage may arrive with its page in the upper half: 0x000700E1 goes out as 0xE1. A repeat is
    // sent as another down, and an up carries no character.
    EXPECT_EQ(settle(), json::array({c.call}));
  }
}

TEST_F(InputTest, ModifierFlagsAndTheRegister) {
  struct Step {
    KeyEvent event;
    std::array<bool, 4> flags;  // shift, ctrl, alt, command
  } steps[] = {
      {key(Kind::down, 0xE1, LogicalKey::shiftLeft), {true, false, false, false}},
      {key(Kind::down, 0xE5, LogicalKey::shiftRight), {true, false, false, false}},
      {key(Kind::repeat, 0xE5, LogicalKey::shiftRight), {true, false, false, false}},
      {key(Kind::up, 0xE1, LogicalKey::shiftLeft), {false, false, false, false}},
      {key(Kind::down, 0xE4, LogicalKey::controlRight), {false, true, false, false}},
      {key(Kind::down, 0xE6, LogicalKey::altRight), {false, true, true, false}},
      {key(Kind::up, 0xE6, LogicalKey::altRight), {false, true, false, false}},
      {key(Kind::down, 0xE3, LogicalKey::superKey), {false, true, false, true}},
  };
  // The steps build on each other: each one starts from the flags and held keys the step before it
  // left.
  for (const auto& s : steps) {
    input->handleKeyEvent(s.event);
    EXPECT_EQ((std::array<bool, 4>{input->shift, input->ctrl, input->alt, input->command}), s.flags);
  }
  // There is one flag for both Shift keys but a slot for each. Releasing the left key cleared the
  // flag although the right one is still down, so the register is what knows which keys need a key
  // up.
  EXPECT_FALSE(input->toReleaseKeys.at(ToReleaseKeys::shiftLeft));
  EXPECT_TRUE(input->toReleaseKeys.at(ToReleaseKeys::shiftRight));
  // Drops the calls of the steps above, so that the comparison below sees the replay alone.
  settle();
  // Leaving replays the held keys in slot order: right Shift, right Control, Super.
  input->enterOrLeave(false);
  json got = settle();
  EXPECT_EQ(got, json::array({keyCall("", 0xE5, 0, false), keyCall("", 0xE4, 0, false), keyCall("", 0xE3, 0, false)}));
  EXPECT_EQ((std::array<bool, 4>{input->shift, input->ctrl, input->alt, input->command}),
            (std::array<bool, 4>{false, false, false, false}));
  for (int s = 0; s < ToReleaseKeys::kSlots; ++s) EXPECT_FALSE(input->toReleaseKeys.at(ToReleaseKeys::Slot(s)));
}

TEST_F(InputTest, LeavingWithCommandHeldSendsItsKeyUp) {
  // The left Meta key and the Super key both count as command and share usage 0xE3, yet a single
  // key up is expected.
  input->handleKeyEvent(key(Kind::down, 0xE3, LogicalKey::metaLeft));
  settle();
  input->enterOrLeave(false);
  EXPECT_EQ(settle(), json::array({keyCall("", 0xE3, 0, false)}));
  EXPECT_FALSE(input->command);
}

TEST_F(InputTest, GatesOfTheKeyPath) {
  struct Case {
    const char* name;
    bool viewOnly, camera;
    const char* source;
  } cases[] = {{"view only", true, false, "Input source 2"},
               {"view camera", false, true, "Input source 2"},
               {"other input source", false, false, "Input source 1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    parent->ffiModel.viewOnly = false;
    viewCamera = false;
    inputSource = "Input source 2";
    // Shift is pressed while the gates are open, so there is a held key that the replay could send
    // once they are closed.
    input->handleKeyEvent(key(Kind::down, 0xE1, LogicalKey::shiftLeft));
    settle();
    parent->ffiModel.viewOnly = c.viewOnly;
    viewCamera = c.camera;
    inputSource = c.source;
    input->handleKeyEvent(key(Kind::down, 0x04, LogicalKey::other, "a"));
    input->handleKeyEvent(key(Kind::down, 0xE0, LogicalKey::controlLeft));
    // A key behind a closed gate changes nothing: Control is not noted, and Shift keeps its flag
    // and its slot.
    EXPECT_FALSE(input->ctrl);
    EXPECT_TRUE(input->shift);
    EXPECT_TRUE(input->toReleaseKeys.at(ToReleaseKeys::shiftLeft));
    // The replay goes through the same gates: nothing is sent and the register stays.
    input->enterOrLeave(true);
    json got = settle();
    std::vector<std::string> calls;
    for (auto& e : got) calls.push_back(e["call"]);
    if (std::string(c.source) == "Input source 2") {
      EXPECT_TRUE(calls.empty()) << got.dump();
      EXPECT_TRUE(input->toReleaseKeys.at(ToReleaseKeys::shiftLeft));
    } else {
      // With the other source the replay is left out as well, and the core is told just that the
      // pointer entered.
      EXPECT_EQ(calls, std::vector<std::string>{"session_enter_or_leave"});
    }
    // The blocked replay left Shift held, so flag and register are cleared by hand before the next
    // case.
    input->resetModifiers();
    input->toReleaseKeys = ToReleaseKeys();
  }
  // Another input source: only enter and leave, every time.
  inputSource = "Input source 1";
  input->enterOrLeave(false);
  input->enterOrLeave(true);
  json got = settle();
  // Leaving and entering are each reported, in the order they happened.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["args"]["enter"], false);
  EXPECT_EQ(got[1]["args"]["enter"], true);
}

TEST_F(InputTest, NamedKeysNeedKeyboardPermission) {
  input->shift = true;
  input->inputKey("VK_BACK");
  json got = settle();
  ASSERT_EQ(got.size(), 1u);
  // A named key goes out as a press with down false, together with the current modifier flags.
  EXPECT_EQ(got[0]["args"], (json{{"name", "VK_BACK"}, {"down", false}, {"press", true}, {"alt", false},
                                  {"ctrl", false}, {"shift", true}, {"command", false}}));
  parent->ffiModel.permissions["keyboard"] = false;
  input->inputKey("a");
  // A cleared permission map counts as granted, so the call after it is stopped by the camera
  // session alone.
  parent->ffiModel.permissions.clear();
  viewCamera = true;
  input->inputKey("a");
  EXPECT_TRUE(settle().empty());
}

TEST_F(InputTest, PointInRemoteRectangle) {
  RemoteRect r{0, 0, 1920, 1080};
  struct Case {
    const char* platform;
    std::string kind, type;
    int64_t buttons;
    double x, y;
    std::optional<QPointF> point;
  } cases[] = {
      {"Mac OS", "mouse", "", 0, 1922, 500, QPointF(1919, 500)},
      {"Windows", "mouse", "", 0, 1922, 500, QPointF(1920, 500)},
      {"Mac OS", "mouse", "", 0, 1926, 500, std::nullopt},
      {"Mac OS", "mouse", "", 0, -5, -3, QPointF(0, 0)},
      {"Mac OS", "mouse", "", 0, -5.5, 10, std::nullopt},
      {"Mac OS", "mouse", "up", 1, 3000, 2000, QPointF(3000, 2000)},
      {"Mac OS", "mouse", "up", 2, 3000, 2000, std::nullopt},
      {"Mac OS", "touch", "", 0, 3000, 500, QPointF(1919, 500)},
      {"Mac OS", "touch", "", 0, 3000, 2000, std::nullopt},
  };
  for (const auto& c : cases) {
    // A point a few pixels outside is pulled to the edge: 1922 becomes 1919, the last column, but
    // 1920 on Windows. At -5 it still snaps and at -5.5 it does not. A left release outside passes
    // unchanged; a right one is dropped.
    auto p = InputModel::getPointInRemoteRect(true, std::string(c.platform), c.kind, c.type, r, c.buttons, c.x, c.y);
    EXPECT_EQ(p, c.point) << c.platform << " " << c.kind << " " << c.x << "," << c.y;
  }
  struct Edge {
    double x, y;
    QPointF to;
  } edges[] = {{500, -2, {500, 0}}, {-3, 500, {0, 500}}, {1925, 500, {1919, 500}}, {500, 1090, {500, 1079}},
               {0, 0, {0, 0}}};
  // The right and bottom edges are the last pixel, not the size: 1925 becomes 1919 in a width of
  // 1920, and 1090 becomes 1079 in a height of 1080. A point on the edge stays where it is.
  for (const auto& e : edges) EXPECT_EQ(InputModel::setNearestEdge(e.x, e.y, r), e.to) << e.x << "," << e.y;
}

TEST_F(InputTest, PointerMessages) {
  // Window coordinates: the view starts at (1, 29).
  struct Case {
    const char* name;
    json evt;
    QPointF at;
    bool pressedBefore;
    std::optional<json> sent;
  } cases[] = {
      {"move", {{"buttons", 0}, {"type", "mousemove"}}, {101, 229}, true,
       json{{"buttons", ""}, {"type", ""}, {"x", "100"}, {"y", "200"}}},
      {"right press", {{"buttons", 2}, {"type", "mousedown"}}, {101, 229}, true,
       json{{"buttons", "right"}, {"type", "down"}, {"x", "0"}, {"y", "0"}}},
      {"two buttons", {{"buttons", 3}, {"type", "mousedown"}}, {101, 229}, true,
       json{{"buttons", ""}, {"type", "down"}, {"x", "0"}, {"y", "0"}}},
      {"left release far outside", {{"buttons", 1}, {"type", "mouseup"}}, {5000, 5000}, true,
       json{{"buttons", "left"}, {"type", "up"}, {"x", "0"}, {"y", "0"}}},
      {"right release outside", {{"buttons", 2}, {"type", "mouseup"}}, {5000, 5000}, true, std::nullopt},
      {"unknown type", {{"buttons", 0}, {"type", "mousewheel"}}, {101, 229}, true, std::nullopt},
      {"back", {{"buttons", 8}, {"type", "mousedown"}}, {101, 229}, true,
       json{{"buttons", "back"}, {"type", "down"}, {"x", "0"}, {"y", "0"}}},
      {"forward", {{"buttons", 16}, {"type", "mouseup"}}, {101, 229}, true,
       json{{"buttons", "forward"}, {"type", "up"}, {"x", "0"}, {"y", "0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With a move already noted, a press goes out alone; otherwise the model would send the move
    // to its place first and the count would be two.
    input->pointerMoved = c.pressedBefore;
    auto sent = input->handleMouse(c.evt, c.at);
    // Presses and releases carry 0, 0, because the position went out with a move before them. A
    // mask of one button gets a name; 3 is two buttons and gets an empty one.
    EXPECT_EQ(sent, c.sent);
    json got = settle();
    if (c.sent) {
      EXPECT_EQ(got, json::array({mouse(*c.sent)}));
    } else {
      EXPECT_TRUE(got.empty()) << got.dump();
    }
  }
  // The exact text, with the modifier keys in their order.
  input->command = input->shift = input->ctrl = input->alt = true;
  auto sent = move(11, 39);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->dump(),
            R"({"buttons":"","type":"","x":"10","y":"10","ctrl":"true","shift":"true","alt":"true","command":"true"})");
  input->resetModifiers();
  input->shift = true;
  // A modifier that is not held is left out of the message, not sent as false.
  EXPECT_EQ(move(11, 39)->dump(), R"({"buttons":"","type":"","x":"10","y":"10","shift":"true"})");
}

TEST_F(InputTest, RecordMessagesAreTheBytesOfTheMapEncoder) {
  // Each event goes through the map encoder and the record encoder from the same state; both
  // send the same text, which the core journals.
  using Type = MouseEventRecord::Type;
  struct Case {
    const char* name;
    Type type;
    int64_t buttons;
    QPointF at;
    bool ctrl, shift, alt, command;
    const char* text;
  } cases[] = {
      {"move", Type::mousemove, 0, {101, 229}, false, false, false, false,
       R"({"buttons":"","type":"","x":"100","y":"200"})"},
      {"move at the origin", Type::mousemove, 0, {1, 29}, false, false, false, false,
       R"({"buttons":"","type":"","x":"0","y":"0"})"},
      {"fractional move", Type::mousemove, 0, {700.9, 628.99}, false, false, false, false,
       R"({"buttons":"","type":"","x":"699","y":"599"})"},
      {"snapped past the right edge", Type::mousemove, 0, {803, 300}, false, false, false, false,
       R"({"buttons":"","type":"","x":"799","y":"271"})"},
      {"move with shift", Type::mousemove, 1, {11, 39}, false, true, false, false,
       R"({"buttons":"left","type":"","x":"10","y":"10","shift":"true"})"},
      {"move with all modifiers", Type::mousemove, 0, {11, 39}, true, true, true, true,
       R"({"buttons":"","type":"","x":"10","y":"10","ctrl":"true","shift":"true","alt":"true","command":"true"})"},
      {"left press", Type::mousedown, 1, {101, 229}, false, false, false, false,
       R"({"buttons":"left","type":"down","x":"0","y":"0"})"},
      {"wheel release with ctrl and alt", Type::mouseup, 4, {101, 229}, true, false, true, false,
       R"({"buttons":"wheel","type":"up","x":"0","y":"0","ctrl":"true","alt":"true"})"},
      {"two buttons", Type::mousedown, 3, {101, 229}, false, false, false, true,
       R"({"buttons":"","type":"down","x":"0","y":"0","command":"true"})"},
      {"left release far outside", Type::mouseup, 1, {5000, 5000}, false, false, false, false,
       R"({"buttons":"left","type":"up","x":"0","y":"0"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MouseEventRecord record{c.buttons, c.type};
    input->ctrl = c.ctrl;
    input->shift = c.shift;
    input->alt = c.alt;
    input->command = c.command;
    input->pointerMoved = true;
    // Fractions are cut off, not rounded: window (700.9, 628.99) is view (699.9, 599.99) and goes
    // out as 699 and 599. At x = 803 the view position is 802, past the last column, so 799 is
    // sent.
    auto map = input->handleMouse(record.toJson(), c.at);
    ASSERT_TRUE(map);
    EXPECT_EQ(map->dump(), c.text);
    // Set again so that the second encoder starts from the same state as the first; a press would
    // otherwise be able to take a different path.
    input->pointerMoved = true;
    // The pointer refers to text the model keeps and reuses for its next message, so it must be
    // read before another event is handled.
    const std::string* text = input->handleMouse(record, c.at);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(*text, c.text);
    EXPECT_EQ(settle(), json::array({mouse(json::parse(c.text)), mouse(json::parse(c.text))}));
  }
  input->resetModifiers();
  // What the map encoder drops, the record encoder drops.
  input->pointerMoved = true;
  EXPECT_EQ(input->handleMouse(MouseEventRecord{2, Type::mouseup}, QPointF(5000, 5000)), nullptr);
  viewCamera = true;
  // The default record would be a plain move here; the camera session is what stops it.
  EXPECT_EQ(input->handleMouse(MouseEventRecord{}, QPointF(101, 229)), nullptr);
  viewCamera = false;
  EXPECT_TRUE(settle().empty());
  // A press before any move sends the move to its place first, from the same buffer.
  input->enterOrLeave(true);
  settle();
  const std::string* press = input->handleMouse(MouseEventRecord{1, Type::mousedown}, QPointF(51, 79));
  ASSERT_NE(press, nullptr);
  EXPECT_EQ(*press, R"({"buttons":"left","type":"down","x":"0","y":"0"})");
  EXPECT_EQ(settle(), json::array({mouse({{"buttons", ""}, {"type", ""}, {"x", "50"}, {"y", "50"}}),
                                   mouse({{"buttons", "left"}, {"type", "down"}, {"x", "0"}, {"y", "0"}})}));
}

// The texts session_send_pointer and session_send_mouse got, as the core received them.
std::vector<std::string> rawMessages(const char* call, std::size_t from) {
  // The journal keeps the messages as raw text, so spacing and member order are compared too. The
  // start index is a position in the whole journal, taken before the calls under test.
  std::vector<std::string> out;
  json all = standin::journal();
  for (std::size_t i = from; i < all.size(); ++i)
    if (all[i]["call"] == call) out.push_back(all[i]["args"]["msg"].get<std::string>());
  return out;
}

TEST_F(InputTest, TouchRecordsAndRelativeMovesAreTheBytesOfTheMapEncoder) {
  // The record's text against the dump of its map, with and without the modifiers.
  using T = TouchRecord::Type;
  // Both ends of the 64-bit range go through the number writer, where negating the smallest value
  // would overflow.
  const int64_t big = std::numeric_limits<int64_t>::max(), small = std::numeric_limits<int64_t>::min();
  const TouchRecord records[] = {TouchRecord::scaleStep(0),          TouchRecord::scaleStep(20),
                                 TouchRecord::scaleStep(-7),         TouchRecord::scaleStep(small),
                                 TouchRecord::pan(T::pan_start, 100, 50), TouchRecord::pan(T::pan_update, 2, -1),
                                 TouchRecord::pan(T::pan_end, 0, 0), TouchRecord::pan(T::pan_update, big, small)};
  for (const TouchRecord& r : records) {
    for (bool modifiers : {false, true}) {
      input->ctrl = input->alt = modifiers;
      json map = r.toJson();
      input->modify(map);
      std::string text;
      // The record's text is left without its closing brace, so the modifiers can still be added
      // as members; the brace is put on last.
      r.appendOpenText(text);
      input->appendModifiers(text);
      text += '}';
      EXPECT_EQ(text, map.dump()) << TouchRecord::typeName(r.type) << " " << r.scale << " " << r.x;
    }
  }
  input->resetModifiers();
  // Through the model: a pinch step, the Android pans (with shift), a touch-screen scale and
  // a relative touch move with ctrl go out as the maps' dumps.
  std::size_t from = standin::journal().size();
  input->onPointerPanZoomStart({10, 10});
  // The scale starts at 1.0, so an update to 1.02 is a change of 0.02 and is sent as 20.
  input->onPointerPanZoomUpdate({0, 0}, 1.02);
  parent->ffiModel.pi.platform = "Android";
  double left = model->leftToEdge(), top = model->topToEdge();
  input->shift = true;
  input->onPointerPanZoomStart({left + 100, top + 50});
  // An update carries a distance and not a position, so no view origin is taken off. It is cut
  // towards zero: 2.9 and -1.5 become 2 and -1.
  input->handlePointerEvent(T::pan_update, {2.9, -1.5});
  input->onPointerPanZoomEnd({left + 10, top + 20});
  input->shift = false;
  input->sendPointer(TouchRecord::scaleStep(-3));
  relativeOn = true;
  input->ctrl = true;
  // Relative moves go out as mouse messages although they come from touch, and are cut towards
  // zero as well: 12.5 and -3.2 become 12 and -3.
  input->sendMobileRelativeMouseMove(12.5, -3.2);
  input->resetModifiers();
  settle();
  EXPECT_EQ(rawMessages("session_send_pointer", from),
            (std::vector<std::string>{R"({"k":"touch","v":{"t":"scale","v":20}})",
                                      R"({"k":"touch","v":{"t":"pan_start","v":{"x":100,"y":50}},"shift":"true"})",
                                      R"({"k":"touch","v":{"t":"pan_update","v":{"x":2,"y":-1}},"shift":"true"})",
                                      R"({"k":"touch","v":{"t":"pan_end","v":{"x":10,"y":20}},"shift":"true"})",
                                      R"({"k":"touch","v":{"t":"scale","v":-3}})"}));
  EXPECT_EQ(rawMessages("session_send_mouse", from),
            (std::vector<std::string>{R"({"type":"move_relative","x":"12","y":"-3","ctrl":"true"})"}));
  // A camera session sends no touch record.
  viewCamera = true;
  // A fresh start index leaves out the touch messages already checked above.
  from = standin::journal().size();
  input->sendPointer(TouchRecord::scaleStep(5));
  input->handlePointerEvent(T::pan_update, {1, 1});
  viewCamera = false;
  settle();
  EXPECT_TRUE(rawMessages("session_send_pointer", from).empty());
}

TEST_F(InputTest, FirstPressAfterEnteringMovesFirst) {
  input->enterOrLeave(true);
  settle();
  auto sent = input->handleMouse({{"buttons", 1}, {"type", "mousedown"}}, QPointF(51, 79));
  ASSERT_TRUE(sent);
  json got = settle();
  // The press itself has no position, so without the move before it the remote click would land
  // where the remote pointer was.
  EXPECT_EQ(got, json::array({mouse({{"buttons", ""}, {"type", ""}, {"x", "50"}, {"y", "50"}}),
                              mouse({{"buttons", "left"}, {"type", "down"}, {"x", "0"}, {"y", "0"}})}));
  input->handleMouse({{"buttons", 1}, {"type", "mousedown"}}, QPointF(51, 79));
  EXPECT_EQ(settle().size(), 1u);  // a move was processed since the enter
}

TEST_F(InputTest, NegativePositionsAndEdges) {
  // y below 0 counts as 0; x is not clamped.
  input->handleMouse({{"buttons", 0}, {"type", "mousemove"}}, QPointF(-4, -4));
  EXPECT_EQ(input->lastPointerPos, QPointF(-4, 0));
  // View (-5, 10) maps to remote -5 and snaps onto the left column.
  EXPECT_EQ(move(-4, 39)->at("x"), "0");
  // At scale 0.5, within 3 view pixels of the view's right edge one remote pixel is added.
  showDisplays({display(0, 0, 1600, 1200)}, 0);
  // The 1600 pixel wide display now fills the 800 pixel view exactly, so each view pixel covers
  // two remote ones.
  model->scale = 0.5;
  struct Case {
    double wx;
    const char* x;
  } cases[] = {{1 + 790, "1580"}, {1 + 797, "1594"}, {1 + 798, "1597"}, {1 + 799.5, "1599"}};
  // View x 797 is exactly 3 from the edge and gets nothing added: 1594. At 798 it is 1596 plus 1,
  // and 799.5 gives 1599 plus 1, which snaps back to the last column, 1599.
  for (const auto& c : cases) EXPECT_EQ(move(c.wx, 129)->at("x"), c.x) << c.wx;
  // Leaving through the top sends the display's top row.
  showDisplays({display(0, 0, 800, 600)}, 0);
  model->scale = 1;
  // The point is two pixels above the view, so its row becomes 0 while its column, 501 less the
  // border, stays 500.
  input->tryMoveEdgeOnExit(QPointF(501, 27));
  json got = settle();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back()["args"]["msg"], (json{{"buttons", ""}, {"type", ""}, {"x", "500"}, {"y", "0"}}));
}

TEST_F(InputTest, PeerControlHoldsLocalMovesBack) {
  EXPECT_TRUE(move(101, 129));
  // Marks the peer as having moved the pointer just now, which opens the protection window.
  cursorModel->lastPeerMouseMs = timers.nowMs();
  cursorModel->gotMouseControl = false;
  EXPECT_FALSE(move(111, 139));
  // The move was not sent, but its position is kept, since the next jump is measured from it.
  EXPECT_EQ(input->lastPointerPos, QPointF(111, 139));
  timers.advance(1000);
  struct Step {
    double x, y;
    bool sent;
  } steps[] = {{123, 151, false}, {111, 139, false}, {124, 139, true}, {125, 139, true}};
  // After the window has passed, a jump must exceed 12 pixels to win control back. From 111 to 123
  // and back is 12 and is held; from 111 to 124 is 13 and is sent. From then on one pixel is
  // enough.
  for (const auto& s : steps) EXPECT_EQ(move(s.x, s.y).has_value(), s.sent) << s.x;
  EXPECT_TRUE(cursorModel->gotMouseControl);
  // View-only with my cursor shown: only the protection window holds moves back.
  parent->ffiModel.viewOnly = parent->ffiModel.showMyCursor = true;
  cursorModel->gotMouseControl = false;
  EXPECT_TRUE(move(126, 139));
  // In this mode the move goes out without taking control from the peer.
  EXPECT_FALSE(cursorModel->gotMouseControl);
}

TEST_F(InputTest, MouseCommands) {
  QCoro::waitFor(input->moveMouse(10.9, -3.7));
  QCoro::waitFor(input->tap(MouseButtons::right));
  QCoro::waitFor(input->scroll(-3));
  // Positions are cut towards zero, so 10.9 and -3.7 become 10 and -3. A tap is a press and a
  // release, and the wheel message alone also names the peer.
  EXPECT_EQ(settle(), json::array({mouse({{"x", "10"}, {"y", "-3"}}),
                                   mouse({{"type", "down"}, {"buttons", "right"}}),
                                   mouse({{"type", "up"}, {"buttons", "right"}}),
                                   mouse({{"id", "123456789"}, {"type", "wheel"}, {"y", "-3"}})}));
  // Without keyboard permission only the wheel goes out.
  parent->ffiModel.permissions["keyboard"] = false;
  QCoro::waitFor(input->tap(MouseButtons::left));
  QCoro::waitFor(input->moveMouse(1, 1));
  QCoro::waitFor(input->scroll(1));
  EXPECT_EQ(settle(), json::array({mouse({{"id", "123456789"}, {"type", "wheel"}, {"y", "1"}})}));
  parent->ffiModel.permissions.clear();
  // Back: a right click below 1.3.8, the back button otherwise and without a known version.
  struct Back {
    const char* version;
    const char* button;
  } backs[] = {{"1.3.7", "right"}, {"1.3.8", "back"}, {"1.10.0", "back"}, {"", "back"}};
  // Versions are compared number by number: 1.10.0 is above 1.3.8, although as text it would sort
  // below it and get the right click.
  for (const auto& b : backs) {
    parent->ffiModel.pi.version = b.version;
    input->onMobileBack();
    json got = settle();
    // The command is not awaited, so the first look may find nothing yet; this waits a short while
    // for its press.
    pumpUntil([&] { return got.size() >= 2 || !(got = settle()).empty(); }, 100);
    ASSERT_FALSE(got.empty()) << b.version;
    EXPECT_EQ(got[0]["args"]["msg"]["buttons"], b.button) << b.version;
    // Takes up the rest of the click, so that it is not mistaken for the next version's press.
    settle();
  }
}

TEST_F(InputTest, MobileKeysTapTheirHidUsageWithAPause) {
  locks = kCapsLockBit;
  struct Key {
    QCoro::Task<> (InputModel::*tap)();
    int usage;
  } keys[] = {{&InputModel::onMobilePower, 0x66}, {&InputModel::onMobileVolumeUp, 0x80},
              {&InputModel::onMobileVolumeDown, 0x81}};
  for (const Key& k : keys) {
    SCOPED_TRACE(k.usage);
    // Held in a variable and not awaited yet: the task waits on the virtual clock, which moves
    // only when the test advances it.
    auto tapping = (input.get()->*k.tap)();
    EXPECT_EQ(settle(), json::array({keyCall("vantile_key", k.usage, kCapsLockBit, true)}));
    // One millisecond short of the pause, so the key must still be down; the next millisecond
    // brings its release. Unlike a physical key's release, this one carries the character text
    // too.
    timers.advance(99);
    EXPECT_EQ(settle(), json::array());
    timers.advance(1);
    QCoro::waitFor(std::move(tapping));
    EXPECT_EQ(settle(), json::array({keyCall("vantile_key", k.usage, kCapsLockBit, false)}));
  }
}

// The wheel and trackpad texts are what Python's json module writes for the same object.
TEST_F(InputTest, WheelAndTrackpadTextsAreThoseOfPythonsJsonModule) {
  struct Row {
    const char* type;
    int64_t x, y;
  } rows[] = {{"wheel", 0, 1}, {"wheel", -1, 0}, {"trackpad", -12, 3}, {"trackpad", 2147483647, -2147483648LL}};
  for (const Row& r : rows) {
    QProcess py;
    // The program text is passed as one argument with no shell between, so its quotes arrive as
    // written. Python puts a space after each colon and comma, which the compact dump of the other
    // messages does not.
    py.start("/usr/bin/python3", {"-c", QString("import json,sys; sys.stdout.write(json.dumps({'type': '%1', 'x': "
                                                "'%2', 'y': '%3'}))")
                                            .arg(r.type)
                                            .arg(r.x)
                                            .arg(r.y)});
    ASSERT_TRUE(py.waitForFinished(30000));
    EXPECT_EQ(InputModel::wheelOrTrackpadText(r.type, r.x, r.y), py.readAllStandardOutput().toStdString());
  }
}

TEST_F(InputTest, LeavingRelativeModeReleasesEveryModifierInOrder) {
  relativeOn = false;
  input->shift = input->ctrl = true;
  input->exitRelativeMouseModeWithKeyRelease();
  // Outside relative mode nothing is sent and the flags stay as they are.
  EXPECT_EQ(settle(), json::array());
  EXPECT_TRUE(input->shift);
  relativeOn = true;
  input->exitRelativeMouseModeWithKeyRelease();
  json got = settle();
  std::vector<std::string> names;
  for (auto& c : got) {
    EXPECT_EQ(c["call"], "session_input_key");
    EXPECT_EQ(c["args"]["down"], false);
    EXPECT_EQ(c["args"]["press"], false);
    names.push_back(c["args"]["name"]);
  }
  // All eight names are released although just Shift and Control were marked as held: the list
  // does not depend on the flags.
  EXPECT_EQ(names, (std::vector<std::string>{"Control_L", "Control_R", "Alt_L", "Alt_R", "Shift_L", "Shift_R",
                                             "Meta_L", "Meta_R"}));
  EXPECT_FALSE(input->shift || input->ctrl || input->alt || input->command);
}

json pointerCall(json msg) { return {{"call", "session_send_pointer"}, {"args", {{"msg", std::move(msg)}}}}; }
// Trackpad scrolls travel in mouse messages with the distances as text, unlike the touch pans,
// which carry numbers.
json trackpad(const char* x, const char* y) {
  return {{"call", "session_send_mouse"}, {"args", {{"msg", {{"type", "trackpad"}, {"x", x}, {"y", y}}}}}};
}

// A coordinate that is not a number or does not fit the peer's integers drops the command:
// nothing goes out in its place (no made-up 0), and the next good command goes out as usual.
TEST_F(InputTest, CoordinatesThatAreNotNumbersOrOutOfRangeDropTheCommand) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  // 3e9 is a fine 64-bit number but lies above 2,147,483,647, so it shows that the limit is the
  // 32-bit one.
  const double hostile[] = {nan, -nan, inf, -inf, 1e300, -1e300, 3e9, -3e9, std::numeric_limits<double>::max()};
  struct Encoder {
    const char* name;
    const char* platform;
    std::function<void(double bad)> send;  // the command with one bad coordinate
    std::function<void()> good;            // the same command with good ones
    json goodSent;
  };
  // Each entry pairs a command that takes one bad coordinate with a good one and its expected
  // message. The lambdas use the fixture's model, so they must run within this test.
  const Encoder encoders[] = {
      {"moveMouse x", "Mac OS", [&](double v) { QCoro::waitFor(input->moveMouse(v, 4)); },
       [&] { QCoro::waitFor(input->moveMouse(7.5, 4)); }, json::array({mouse({{"x", "7"}, {"y", "4"}})})},
      {"moveMouse y", "Mac OS", [&](double v) { QCoro::waitFor(input->moveMouse(4, v)); },
       [&] { QCoro::waitFor(input->moveMouse(4, -2.5)); }, json::array({mouse({{"x", "4"}, {"y", "-2"}})})},
      {"wheel x", "Mac OS", [&](double v) { input->onPointerSignalImage({v, 5}, 1); },
       [&] { input->onPointerSignalImage({9, 5}, 1); },
       json::array({mouse({{"type", "wheel"}, {"x", "-1"}, {"y", "0"}})})},
      {"wheel y", "Mac OS", [&](double v) { input->onPointerSignalImage({0, v}, 1); },
       [&] { input->onPointerSignalImage({0, -3}, 1); },
       json::array({mouse({{"type", "wheel"}, {"x", "0"}, {"y", "1"}})})},
      {"trackpad", "Mac OS", [&](double v) { input->onPointerPanZoomUpdate({v, 0}, 1); },
       [&] { input->onPointerPanZoomUpdate({3, 4}, 1); }, json::array({trackpad("3", "4")})},
      {"trackpad on Windows", "Windows", [&](double v) { input->onPointerPanZoomUpdate({0, v}, 1); },
       [&] { input->onPointerPanZoomUpdate({2, 0}, 1); }, json::array({trackpad("5", "0")})},
      {"trackpad on Linux", "Linux", [&](double v) { input->onPointerPanZoomUpdate({v, v}, 1); },
       [&] {
         input->onPointerPanZoomUpdate({10, 0}, 1);
         input->onPointerPanZoomUpdate({10, 0}, 1);
       },
       json::array({trackpad("1", "0")})},
      {"pinch", "Mac OS", [&](double v) { input->onPointerPanZoomUpdate({0, 0}, v); },
       [&] { input->onPointerPanZoomUpdate({0, 0}, 1.02); },
       json::array({pointerCall({{"k", "touch"}, {"v", {{"t", "scale"}, {"v", 20}}}})})},
      {"android pan", "Android", [&](double v) { input->onPointerPanZoomUpdate({v, 4}, 1); },
       [&] { input->onPointerPanZoomUpdate({3, 4}, 1); },
       json::array({pointerCall({{"k", "touch"}, {"v", {{"t", "pan_update"}, {"v", {{"x", 3}, {"y", 4}}}}}})})},
  };
  for (const Encoder& e : encoders) {
    parent->ffiModel.pi.platform = e.platform;
    for (double v : hostile) {
      SCOPED_TRACE(std::string(e.name) + " with " + std::to_string(v));
      input->onPointerPanZoomStart({10, 10});
      // The Linux case leaves a fraction behind; without this reset it would add to the next round
      // and change its result.
      input->trackpadRemainder = {};
      // On Android the start of the gesture itself sends a pan, which is not part of the
      // comparison.
      settle();
      e.send(v);
      EXPECT_EQ(settle(), json::array());
      // The last good state is kept: the next good command is unchanged.
      e.good();
      // A bad value must not stay in the model's state: once added to the remainder, a NaN would
      // make every later sum a NaN and silence the good command too.
      EXPECT_EQ(settle(), e.goodSent);
    }
  }
  // A touch pan on Android that starts at a point that is not a number starts nothing.
  parent->ffiModel.pi.platform = "Android";
  for (double v : {nan, inf, -inf}) {
    SCOPED_TRACE(v);
    // The start point is mapped to the display before it is sent, so a bad one has no place to go
    // and no pan begins.
    input->onPointerPanZoomStart({v, 10});
    EXPECT_EQ(settle(), json::array());
  }
}


TEST_F(InputTest, WheelStepsAreTheInvertedSignOfTheLargerAxis) {
  // The exact text the core reads.
  EXPECT_EQ(InputModel::wheelOrTrackpadText("wheel", 0, 1), R"({"type": "wheel", "x": "0", "y": "1"})");
  EXPECT_EQ(InputModel::wheelOrTrackpadText("trackpad", -12, 3), R"({"type": "trackpad", "x": "-12", "y": "3"})");
  struct Case {
    QPointF delta;
    const char *x, *y;
  } cases[] = {{{0.5, -3.2}, "0", "1"}, {{-7, 7}, "0", "-1"}, {{10, 2}, "-1", "0"}, {{-40, 1}, "1", "0"},
               {{0.3, 0.2}, "0", "0"}};
  int64_t t = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.delta.x()) + "," + std::to_string(c.delta.y()));
    // The larger axis gives the direction and its sign is turned round: (10, 2) sends x -1. A tie
    // goes to the vertical, so (-7, 7) sends y -1, and (0.3, 0.2) still sends a message, with no
    // step in it.
    input->onPointerSignalImage(c.delta, ++t);
    EXPECT_EQ(settle(), json::array({mouse({{"type", "wheel"}, {"x", c.x}, {"y", c.y}})}));
    // The time of the event is noted even for the message without a step.
    EXPECT_EQ(input->lastWheelTimeUs, t);
  }
  // View-only and camera sessions scroll nothing.
  parent->ffiModel.viewOnly = true;
  input->onPointerSignalImage({0, -3}, ++t);
  parent->ffiModel.viewOnly = false;
  viewCamera = true;
  input->onPointerSignalImage({0, -3}, ++t);
  EXPECT_EQ(settle(), json::array());
}

TEST_F(InputTest, TrackpadStepsPerPeer) {
  struct Case {
    const char* name;
    const char* platform;
    std::vector<QPointF> deltas;
    json sent;
  } cases[] = {
      {"slow motion steps along its major axis", "Mac OS", {{0.15, 0.05}}, json::array({trackpad("1", "0")})},
      {"diagonal keeps both", "Mac OS", {{3, 4}}, json::array({trackpad("3", "4")})},
      {"vertical drops the horizontal", "Mac OS", {{1, 10}}, json::array({trackpad("0", "10")})},
      {"below a tenth is nothing", "Mac OS", {{0.05, -0.08}}, json::array()},
      {"windows is faster", "Windows", {{2, 0}}, json::array({trackpad("5", "0")})},
      {"linux keeps fractions", "Linux", {{10, 0}, {10, 0}}, json::array({trackpad("1", "0")})},
      {"android gets touch pans", "Android", {{3, 4}},
       json::array({pointerCall({{"k", "touch"}, {"v", {{"t", "pan_update"}, {"v", {{"x", 3}, {"y", 4}}}}}})})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    parent->ffiModel.pi.platform = c.platform;
    // The remainder outlives a gesture, so each case begins with none.
    input->trackpadRemainder = {};
    input->onPointerPanZoomStart({10, 10});
    settle();
    for (QPointF d : c.deltas) input->onPointerPanZoomUpdate(d, 1);
    // A slow move is raised to a whole step: 0.15 sends 1. Between (3, 4), which keeps both axes,
    // and (1, 10), which loses the smaller one, the ratio of the axes decides.
    EXPECT_EQ(settle(), c.sent);
    if (std::string(c.platform) == "Linux") {
      // The two updates of 10 add up to 1.2 steps: one whole step went out with the second and 0.2
      // waits for the next.
      EXPECT_NEAR(input->trackpadRemainder.x(), 0.2, 1e-9);
    }
  }
  // A pinch update sends its scale step and no scroll.
  parent->ffiModel.pi.platform = "Mac OS";
  input->onPointerPanZoomStart({10, 10});
  input->onPointerPanZoomUpdate({30, 0}, 1.02);
  // The scale is the same as in the update before, so there is no pinch step and the same distance
  // is now sent as a scroll.
  input->onPointerPanZoomUpdate({30, 0}, 1.02);
  EXPECT_EQ(settle(), json::array({pointerCall({{"k", "touch"}, {"v", {{"t", "scale"}, {"v", 20}}}}),
                                   trackpad("30", "0")}));
  EXPECT_EQ(InputModel::filterTrackpadDeltaAxis({3, 4}), QPointF(3, 4));
  // With distances this small both axes stay, although one is nearly twice the other; (5, 3) is
  // less uneven and still loses its smaller axis.
  EXPECT_EQ(InputModel::filterTrackpadDeltaAxis({0.1, 0.19}), QPointF(0.1, 0.19));
  EXPECT_EQ(InputModel::filterTrackpadDeltaAxis({5, 3}), QPointF(5, 0));
}

TEST_F(InputTest, FlingAfterAFastGestureDecaysUntilItsStepIsZero) {
  parent->ffiModel.pi.platform = "Windows";
  struct Case {
    double lastDx;
    bool flings;
  } cases[] = {{4.6, false}, {5.1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lastDx);
    input->onPointerPanZoomStart({0, 0});
    // Set by hand in place of a real last update, so the speed at release is exactly known.
    input->trackpadLastDelta = {c.lastDx, 0};
    input->onPointerPanZoomEnd({0, 0});
    EXPECT_EQ(input->flingActive, c.flings);
    // Cleared whether a fling starts or not, so a later gesture cannot fling with an old speed.
    EXPECT_EQ(input->trackpadLastDelta, QPointF());
  }
  // 5.1 decays by 3 % every 30 ms: 4.947, 4.799, ... one message per step until it is below 1.
  int steps = 0;
  double dx = 5.1;
  // Each of the two gestures above ended with a scale message of 0, so two of them come before the
  // fling's scrolls.
  json expected = json::array({pointerCall({{"k", "touch"}, {"v", {{"t", "scale"}, {"v", 0}}}}),
                               pointerCall({{"k", "touch"}, {"v", {{"t", "scale"}, {"v", 0}}}})});
  // The same sum as the model's: 5.1 x 0.97 is 4.947 and goes out as 4. Fifty-three steps stay at
  // 1 or above; the next one falls below it and ends the fling without a message.
  while ((dx *= 0.97) >= 1) {
    expected.push_back(trackpad(std::to_string(static_cast<int>(dx)).c_str(), "0"));
    ++steps;
  }
  // A few rounds more than needed, but bounded, so a fling that does not stop fails the check
  // below and does not hang the test.
  for (int i = 0; i < steps + 5 && input->flingActive; ++i) timers.advance(30);
  EXPECT_FALSE(input->flingActive);
  EXPECT_EQ(settle(), expected);
  // A press stops a running fling at its next step.
  input->onPointerPanZoomStart({0, 0});
  input->trackpadLastDelta = {50, 0};
  input->onPointerPanZoomEnd({0, 0});
  timers.advance(30);
  // The press does not cancel the timer on the spot: the next step sees it and stops. One step had
  // gone out by then, 50 x 0.97 = 48.5, sent as 48.
  input->onPointerDown();
  timers.advance(30);
  EXPECT_FALSE(input->flingActive);
  EXPECT_EQ(settle(), json::array({pointerCall({{"k", "touch"}, {"v", {{"t", "scale"}, {"v", 0}}}}),
                                   trackpad("48", "0")}));
}

TEST_F(InputTest, SpeedAndKeyboardModeReadBack) {
  struct Speed {
    json stored;
    int speed;
  } speeds[] = {{nullptr, 100}, {5, 100}, {2000, 100}, {10, 10}, {150, 150}, {1000, 1000}};
  for (const auto& c : speeds) {
    SCOPED_TRACE(c.stored.dump());
    answer({{"session_get_trackpad_speed", {{"value", c.stored}}}});
    QCoro::waitFor(input->updateTrackpadSpeed());
    // A stored speed outside 10 to 1000 is replaced by 100 and not moved to the nearer limit: 5
    // and 2000 both give 100, while 10 and 1000 themselves are kept.
    EXPECT_EQ(input->trackpadSpeed, c.speed);
    EXPECT_DOUBLE_EQ(input->trackpadSpeedFactor, c.speed / 100.0);
  }
  struct Mode {
    json stored;
    const char* mode;
  } modes[] = {{nullptr, "legacy"}, {"map", "map"}, {"translate", "translate"}};
  for (const auto& c : modes) {
    answer({{"session_get_keyboard_mode", {{"value", c.stored}}}});
    // With nothing stored the mode falls back to legacy; a stored mode is taken as it is.
    QCoro::waitFor(input->updateKeyboardMode());
    EXPECT_EQ(input->keyboardMode, c.mode);
  }
}

TEST_F(InputTest, AndroidTouchPansGoToTheRemoteDisplay) {
  parent->ffiModel.pi.platform = "Android";
  // The window position is converted to the display (view origin at the border and tab bar).
  double left = model->leftToEdge(), top = model->topToEdge();
  // The offsets are added here and taken off by the model, so the message holds the plain display
  // position 100, 50.
  input->onPointerPanZoomStart({left + 100, top + 50});
  input->onPointerPanZoomEnd({left + 10, top + 20});
  // Outside the display by more than the snap distance: nothing.
  input->handlePointerEvent(TouchRecord::Type::pan_start, {left + 5000, top + 5000});
  input->shift = true;
  // Shift is added beside the touch value and not inside it.
  input->handlePointerEvent(TouchRecord::Type::pan_update, {2.9, -1.5});
  EXPECT_EQ(settle(),
            json::array({pointerCall({{"k", "touch"}, {"v", {{"t", "pan_start"}, {"v", {{"x", 100}, {"y", 50}}}}}}),
                         pointerCall({{"k", "touch"}, {"v", {{"t", "pan_end"}, {"v", {{"x", 10}, {"y", 20}}}}}}),
                         pointerCall({{"k", "touch"},
                                      {"v", {{"t", "pan_update"}, {"v", {{"x", 2}, {"y", -1}}}}},
                                      {"shift", "true"}})}));
}

TEST_F(InputTest, ButtonChangesDuringMovesArePressesAndReleases) {
  struct Step {
    const char* type;
    int64_t mask;
    json record;
    int64_t lastAfter;
  } steps[] = {
      {"mousedown", 1, {{"buttons", 1}, {"type", "mousedown"}}, 1},
      {"mousemove", 3, {{"buttons", 2}, {"type", "mousedown"}}, 3},
      {"mousemove", 1, {{"buttons", 2}, {"type", "mouseup"}}, 1},
      {"mousemove", 1, {{"buttons", 1}, {"type", "mousemove"}}, 1},
      {"mouseup", 1, {{"buttons", 1}, {"type", "mouseup"}}, 0},
      {"mouseup", 0, {{"buttons", 0}, {"type", "mouseup"}}, 0},
      {"mousedown", 0, {{"buttons", 0}, {"type", "mousedown"}}, 0},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(std::string(st.type) + " " + std::to_string(st.mask));
    PointerEvent e;
    e.buttons = st.mask;
    // The mask says which buttons are down, the record names the one that changed: from 1 to 3 is
    // a press of 2, and back to 1 its release. With no change it stays a move. Each step needs the
    // mask the step before it left.
    EXPECT_EQ(json(input->getMouseEvent(e, st.type)), st.record);
    EXPECT_EQ(input->lastButtons, st.lastAfter);
  }
  // The handlers: a press by a touch is not sent; by a mouse it is, after the move to its place.
  PointerEvent touch;
  touch.kind = "touch";
  touch.position = QPointF(model->leftToEdge() + 50, model->topToEdge() + 50);
  touch.buttons = 1;
  // A touch does not mark the mouse as physical and sends nothing, so the first call below belongs
  // to the mouse press.
  input->onPointDownImage(touch);
  EXPECT_FALSE(input->isPhysicalMouse.value());
  PointerEvent press = touch;
  press.kind = "mouse";
  input->onPointDownImage(press);
  EXPECT_TRUE(input->isPhysicalMouse.value());
  // At the release no button is down any more; that it was the left one comes from the mask kept
  // since the press.
  press.buttons = 0;
  input->onPointUpImage(press);
  EXPECT_EQ(settle(), json::array({mouse({{"buttons", ""}, {"type", ""}, {"x", "50"}, {"y", "50"}}),
                                   mouse({{"buttons", "left"}, {"type", "down"}, {"x", "0"}, {"y", "0"}}),
                                   mouse({{"buttons", "left"}, {"type", "up"}, {"x", "0"}, {"y", "0"}})}));
}

TEST_F(InputTest, TouchRelativeMovesKeepTheirRemainder) {
  relativeOn = true;
  struct Step {
    double dx, dy;
    std::optional<json> sent;
  } steps[] = {{0.6, 0, std::nullopt},
               {0.6, 0, json{{"type", "move_relative"}, {"x", "1"}, {"y", "0"}}},
               {-0.3, -2.5, json{{"type", "move_relative"}, {"x", "0"}, {"y", "-2"}}}};
  for (const auto& s : steps) {
    // Whole pixels go out and the rest is carried: 0.6 sends nothing, another 0.6 makes 1.2 and
    // sends 1, and 0.2 - 0.3 leaves -0.1. A message goes out when either axis has a whole pixel,
    // so x may be 0 in it.
    input->sendMobileRelativeMouseMove(s.dx, s.dy);
    json got = settle();
    EXPECT_EQ(got, s.sent ? json::array({mouse(*s.sent)}) : json::array()) << s.dx;
  }
  EXPECT_NEAR(input->touchRelativeRemainderX, -0.1, 1e-9);
  EXPECT_NEAR(input->touchRelativeRemainderY, -0.5, 1e-9);
  relativeOn = false;
  // Outside relative mode even a large move is dropped.
  input->sendMobileRelativeMouseMove(5, 5);
  EXPECT_TRUE(settle().empty());
}

TEST(KeyUsageTest, TableAgreesWithTheKernelKeyCodes) {
  // Expected usages by kernel key name (HID usage tables, keyboard page).
  const std::pair<const char*, int> expected[] = {
      {"KEY_A", 0x04},        {"KEY_Z", 0x1D},         {"KEY_1", 0x1E},         {"KEY_0", 0x27},
      {"KEY_ENTER", 0x28},    {"KEY_ESC", 0x29},       {"KEY_BACKSPACE", 0x2A}, {"KEY_TAB", 0x2B},
      {"KEY_SPACE", 0x2C},    {"KEY_MINUS", 0x2D},     {"KEY_GRAVE", 0x35},     {"KEY_CAPSLOCK", 0x39},
      {"KEY_F1", 0x3A},       {"KEY_F5", 0x3E},        {"KEY_F12", 0x45},       {"KEY_SYSRQ", 0x46},
      {"KEY_SCROLLLOCK", 0x47}, {"KEY_PAUSE", 0x48},   {"KEY_INSERT", 0x49},    {"KEY_HOME", 0x4A},
      {"KEY_PAGEUP", 0x4B},   {"KEY_DELETE", 0x4C},    {"KEY_END", 0x4D},       {"KEY_PAGEDOWN", 0x4E},
      {"KEY_RIGHT", 0x4F},    {"KEY_LEFT", 0x50},      {"KEY_DOWN", 0x51},      {"KEY_UP", 0x52},
      {"KEY_NUMLOCK", 0x53},  {"KEY_KPSLASH", 0x54},   {"KEY_KPENTER", 0x58},   {"KEY_KP1", 0x59},
      {"KEY_KP0", 0x62},      {"KEY_KPDOT", 0x63},     {"KEY_102ND", 0x64},     {"KEY_COMPOSE", 0x65},
      {"KEY_POWER", 0x66},    {"KEY_KPEQUAL", 0x67},   {"KEY_F13", 0x68},       {"KEY_F24", 0x73},
      {"KEY_MUTE", 0x7F},     {"KEY_VOLUMEUP", 0x80},  {"KEY_VOLUMEDOWN", 0x81}, {"KEY_LEFTCTRL", 0xE0},
      {"KEY_LEFTSHIFT", 0xE1}, {"KEY_LEFTALT", 0xE2},  {"KEY_LEFTMETA", 0xE3},  {"KEY_RIGHTCTRL", 0xE4},
      {"KEY_RIGHTSHIFT", 0xE5}, {"KEY_RIGHTALT", 0xE6}, {"KEY_RIGHTMETA", 0xE7},
  };
  // Takes the names whose code is a decimal number. Names defined through another name or in
  // hexadecimal, such as KEY_MAX, do not match, which is why the later lookups test for presence
  // first.
  QString script = QStringLiteral(
      "import re\n"
      "for m in re.finditer(r'^#define\\s+(KEY_\\w+)\\s+(\\d+)\\b', open('/usr/include/linux/input-event-codes.h').read(), re.M):\n"
      "    print(m.group(1), m.group(2))\n");
  QProcess py;
  py.start(KORVANE_SYSTEM_PYTHON, {"-c", script});
  ASSERT_TRUE(py.waitForFinished(60000));
  std::map<std::string, uint32_t> codes;
  for (const QByteArray& line : py.readAllStandardOutput().split('\n')) {
    auto parts = line.split(' ');
    if (parts.size() == 2) codes[parts[0].toStdString()] = parts[1].toUInt();
  }
  // A header that could not be read gives an empty map; this stops the test with a clear cause
  // before the names are looked up.
  ASSERT_GT(codes.size(), 200u);
  for (const auto& [name, usage] : expected) {
    ASSERT_TRUE(codes.count(name)) << name;
    EXPECT_EQ(hidUsageOfEvdev(codes[name]), usage) << name;
    // X11 key codes are the kernel's plus 8: KEY_A is 30 there and 38 here.
    EXPECT_EQ(hidUsageOfX11Keycode(codes[name] + 8), usage) << name;
  }
  // Keys without a keyboard-page usage, and codes outside the table.
  for (const char* name : {"KEY_RESERVED", "KEY_MACRO", "KEY_BRIGHTNESSUP", "KEY_MAX"})
    if (codes.count(name)) {
      EXPECT_EQ(hidUsageOfEvdev(codes[name]), std::nullopt) << name;
    }
  // Below 8 there is no kernel code to go back to; taking off 8 without a check would wrap an
  // unsigned number.
  EXPECT_EQ(hidUsageOfX11Keycode(3), std::nullopt);
  EXPECT_EQ(hidUsageOfEvdev(100000), std::nullopt);
  // Every usage is given to one key only.
  std::map<uint16_t, uint32_t> owner;
  for (uint32_t c = 0; c < 1024; ++c)
    if (auto u = hidUsageOfEvdev(c)) {
      // The insertion fails when the usage already has an owner, which would make two keys
      // indistinguishable to the peer.
      EXPECT_TRUE(owner.emplace(*u, c).second) << "usage " << *u << " twice";
    }
}

TEST(KeyUsageTest, QtKeyEventsFromNativeScanCodes) {
  struct Case {
    QEvent::Type type;
    int key;
    quint32 scan;
    bool repeat;
    const char* text;
    KeyEvent::Kind kind;
    uint32_t usage;
    LogicalKey logical;
  } cases[] = {
      {QEvent::KeyPress, Qt::Key_A, 38, false, "a", KeyEvent::Kind::down, 0x04, LogicalKey::other},
      {QEvent::KeyPress, Qt::Key_A, 38, true, "a", KeyEvent::Kind::repeat, 0x04, LogicalKey::other},
      {QEvent::KeyRelease, Qt::Key_A, 38, false, "a", KeyEvent::Kind::up, 0x04, LogicalKey::other},
      {QEvent::KeyPress, Qt::Key_Shift, 50, false, "", KeyEvent::Kind::down, 0xE1, LogicalKey::shiftLeft},
      {QEvent::KeyPress, Qt::Key_Shift, 62, false, "", KeyEvent::Kind::down, 0xE5, LogicalKey::shiftRight},
      {QEvent::KeyPress, Qt::Key_Super_L, 133, false, "", KeyEvent::Kind::down, 0xE3, LogicalKey::superKey},
      {QEvent::KeyPress, Qt::Key_Meta, 133, false, "", KeyEvent::Kind::down, 0xE3, LogicalKey::metaLeft},
      {QEvent::KeyPress, Qt::Key_G, 42, false, "g", KeyEvent::Kind::down, 0x0A, LogicalKey::keyG},
      {QEvent::KeyPress, Qt::Key_unknown, 0, false, "", KeyEvent::Kind::down, 0, LogicalKey::other},
      {QEvent::KeyPress, Qt::Key_unknown, 255, false, "", KeyEvent::Kind::down, 0, LogicalKey::other},
  };
  for (const auto& c : cases) {
    QKeyEvent e(c.type, c.key, Qt::NoModifier, c.scan, 0, 0, QString::fromUtf8(c.text), c.repeat);
    // The usage comes from the scan code, the logical key also from Qt's key: code 133 is 0xE3 in
    // both cases, but Super with one Qt key and left Meta with the other. Qt has one Shift key, so
    // codes 50 and 62 tell left from right.
    KeyEvent k = keyEventFromQt(e);
    EXPECT_EQ(k.kind, c.kind) << c.scan;
    // A scan code without a usage, such as 0 or 255, still gives an event, with usage 0.
    EXPECT_EQ(k.usbHid, c.usage) << c.scan;
    EXPECT_EQ(k.logical, c.logical) << c.scan;
    // Qt delivers text with a release too; the conversion leaves it out.
    EXPECT_EQ(k.character, c.kind == KeyEvent::Kind::up ? QString() : QString::fromUtf8(c.text));
  }
}

}  // namespace
}  // namespace korvane::testing
