// The synthetic peer session's life: add then start with its scripted start-up items,
// reconnect on the same stream, close, a display window attached to a running
// connection, a session taken over by another stream; the view settings the UI reads
// back; and calls with unknown ids, bad displays and bad values, which are ignored.
#include "harness.hpp"

namespace {

using namespace standin_test;

// The first stream's port. Tests with a second stream use kPort + 1, and answers to single calls
// come on ports above 5000, so the two kinds of message do not mix.
constexpr int64_t kPort = 200;

// Two displays of different size, so a test can tell which one an event or a buffer size belongs
// to. At 10 fps a display's next frame is due after 100 ms, which is why the tests advance the
// clock by 100.
json startup_scenario() {
  json cursor = {{"id", "c1"}, {"width", 1}, {"height", 1}, {"colors", {{"$u8", {1, 2, 3, 4}}}}};
  return {{"session",
           {{"displays", {{{"width", 8}, {"height", 4}}, {{"width", 4}, {"height", 2}}}},
            {"fps", 10},
            {"peer_info", {{"platform", "Mac OS"}}},
            {"startup", {{{"name", "permission"}, {"keyboard", "true"}},
                         {{"name", "connection_ready"}, {"secure", "true"}, {"direct", "false"}}}},
            {"cursors", {cursor}}}}};
}

// Gives each test the scenario and a stopped clock but no session: tests add and start their own,
// since the order of those calls is part of what is tested.
class StandinLifecycle : public StandinCore {
 protected:
  void SetUp() override {
    StandinCore::SetUp();
    standin::scenario(startup_scenario());
    // From here time moves only through standin::advance, so the item counts below do not depend
    // on how fast the test runs.
    standin::manual_clock();
  }
  // Returns the call's error text, empty when the session was added. With no token given the core
  // makes one itself.
  json add(uint8_t session, const char* peer, wire_uint_8_list* token = nullptr) {
    return sync(wire_session_add_sync(uuid(session), text(peer), false, false, false, false, false, text(""), false,
                                      text(""), false, token))[0];
  }
  // advance(0) handles what is due now without moving the time. After it the start-up items and
  // each shown display's first frame are on the stream.
  void start(uint8_t session, const char* peer, int64_t port) {
    wire_session_start(port, uuid(session), text(peer));
    standin::advance(0);
  }
  // The stream's items in a short form: event names, "frame N", "cursor ID", "close".
  std::vector<std::string> items(int64_t port) {
    // Built anew from every message the port has had so far, so sizes taken at two moments can be
    // compared. A stream item arrives as [0, [kind, value]]; kinds other than 0 (event), 1 (frame)
    // and 3 (cursor) are left out.
    std::vector<std::string> out;
    for (auto& m : messages(port)) {
      if (m.size() != 2 || m[0] != 0) continue;
      const json& i = m[1];
      if (i[0] == 0) {
        // "close" comes as a bare word where the other events are JSON text, so it must be sorted
        // out before parsing.
        std::string t = i[1].get<std::string>();
        out.push_back(t == "close" ? t : json::parse(t).value("name", "?"));
      } else if (i[0] == 1) {
        out.push_back("frame " + i[1].dump());
      } else if (i[0] == 3) {
        out.push_back("cursor " + i[1].get<std::string>());
      }
    }
    return out;
  }
  // The latest event of that name, as later matches overwrite earlier ones; null if there was
  // none. Tests rely on this when the same event comes twice, such as "on" and then "off".
  json event(int64_t port, const std::string& name) {
    json found;
    for (auto& m : messages(port))
      if (m.size() == 2 && m[1][0] == 0 && m[1][1] != "close") {
        json e = json::parse(m[1][1].get<std::string>());
        if (e.value("name", "") == name) found = e;
      }
    return found;
  }
  // Tells the session that the display's frame has been used, which allows the next one out once
  // it is due.
  void ack(uint8_t session, int display) { sync(wire_session_next_rgba(uuid(session), static_cast<uintptr_t>(display))); }
  template <typename Call>
  json async(Call call) {
    // A fresh port for each call, so the one message waited for is this call's answer: [0, value]
    // on success, or 1 in first place on an error.
    int64_t p = ++port_;
    call(p);
    return wait_messages(p, 1).at(0);
  }
  int64_t port_ = 5000;
};

TEST_F(StandinLifecycle, AddThenStartSendsTheStartUpItemsThenFramesPerDisplay) {
  EXPECT_EQ(add(1, "peer-a", text("token-1")), "");
  // Passes no token, so the check for "token-1" further down also shows that the refused add did
  // not overwrite the first session's.
  EXPECT_NE(add(1, "peer-a"), "");  // the id is taken; the first session stays
  start(1, "peer-a", kPort);
  EXPECT_EQ(items(kPort), (std::vector<std::string>{"peer_info", "cursor c1", "permission", "connection_ready",
                                                    "frame 0", "frame 1"}));
  json info = event(kPort, "peer_info");
  EXPECT_EQ(info["current_display"], "0");
  // The event carries the display list as text, hence the second parse. Displays stand side by
  // side: display 1 starts at x 8, the width of display 0.
  EXPECT_EQ(json::parse(info["displays"].get<std::string>()),
            json({{{"x", 0}, {"y", 0}, {"width", 8}, {"height", 4}}, {{"x", 8}, {"y", 0}, {"width", 4}, {"height", 2}}}));
  EXPECT_EQ(sync(wire_session_get_conn_token(uuid(1)))[0], "token-1");
  EXPECT_EQ(async([](int64_t p) { wire_session_get_platform(p, uuid(1), true); })[1], "Mac OS");
  // One frame in flight per display: acknowledging display 1 releases only its next.
  standin::advance(100);
  // Both next frames are due after 100 ms, yet the count stays at 6 (four start-up items, two
  // frames) because neither first frame has been acknowledged.
  EXPECT_EQ(items(kPort).size(), 6u);
  ack(1, 1);
  // The frame was already due, so the ack alone lets it out and no more time is needed.
  standin::advance(0);
  EXPECT_EQ(items(kPort).back(), "frame 1");
  EXPECT_EQ(items(kPort).size(), 7u);
}

TEST_F(StandinLifecycle, ReconnectKeepsTheStreamAndSendsTheStartUpAgain) {
  add(1, "peer-a");
  start(1, "peer-a", kPort);
  std::string first = sync(wire_session_get_conn_session_id(uuid(1)))[0];
  EXPECT_FALSE(first.empty());
  // Read before the reconnect for the comparison below: the connection's session id must change,
  // while the token must stay the same.
  json token = sync(wire_session_get_conn_token(uuid(1)))[0];
  EXPECT_TRUE(token.is_string());  // made by the core when the UI passed none
  std::size_t before = items(kPort).size();
  async([](int64_t p) { wire_session_reconnect(p, uuid(1), true); });
  standin::advance(0);
  auto after = items(kPort);
  // Only the four start-up items are new. The first frames of both displays are still in flight,
  // so no frame can follow them yet.
  ASSERT_EQ(after.size(), before + 4);
  EXPECT_EQ(std::vector<std::string>(after.begin() + static_cast<long>(before), after.end()),
            (std::vector<std::string>{"peer_info", "cursor c1", "permission", "connection_ready"}));
  EXPECT_NE(sync(wire_session_get_conn_session_id(uuid(1)))[0], first);
  EXPECT_EQ(sync(wire_session_get_conn_token(uuid(1)))[0], token);
  // Frames go on on the same stream.
  ack(1, 0);
  standin::advance(100);
  EXPECT_EQ(items(kPort).back(), "frame 0");
}

TEST_F(StandinLifecycle, CloseIsTheLastItemAndTheSessionIsGone) {
  add(1, "peer-a");
  start(1, "peer-a", kPort);
  async([](int64_t p) { wire_session_close(p, uuid(1)); });
  EXPECT_EQ(items(kPort).back(), "close");
  // Counted after the close, so that neither the late ack nor 1000 ms, ten frame times at 10 fps,
  // may add anything behind "close".
  std::size_t n = items(kPort).size();
  ack(1, 0);
  standin::advance(1000);
  EXPECT_EQ(items(kPort).size(), n);
  EXPECT_EQ(sync(wire_session_get_conn_token(uuid(1)))[0], nullptr);
  async([](int64_t p) { wire_session_close(p, uuid(1)); });  // twice: ignored
  EXPECT_EQ(items(kPort).size(), n);
  // A lower bound, as several calls above name the closed session.
  EXPECT_GE(standin::counter(standin::counters(), "unknown_session_calls"), 2);
}

TEST_F(StandinLifecycle, DisplayWindowAttachesToARunningConnection) {
  // Tries to attach session 2 to peer-a and returns the error text, empty on success. The id is
  // the same each time, so the later success also shows that failed attempts do not take it.
  auto attach = [&](const std::vector<int32_t>& displays) {
    auto* l = new_int_32_list_0(static_cast<int32_t>(displays.size()));
    for (std::size_t i = 0; i < displays.size(); ++i) l->ptr[i] = displays[i];
    return sync(wire_session_add_existed_sync(text("peer-a"), uuid(2), l, false))[0].get<std::string>();
  };
  EXPECT_EQ(attach({1}), "no connection to peer-a");
  add(1, "peer-a", text("tok"));
  EXPECT_EQ(attach({1}), "no connection to peer-a");  // added, not connected yet
  // Attaching needs a connection that has been started; the add alone was not enough above.
  start(1, "peer-a", kPort);
  EXPECT_EQ(attach({}), "no displays");
  EXPECT_EQ(attach({5}), "display 5 out of range");
  EXPECT_EQ(attach({-1}), "display -1 out of range");
  EXPECT_EQ(attach({1}), "");
  EXPECT_NE(attach({1}), "");  // the id is taken now

  auto* l = new_int_32_list_0(1);
  l->ptr[0] = 1;
  wire_session_start_with_displays(kPort + 1, uuid(2), text("peer-a"), l);
  standin::advance(0);
  // The attached window gets start-up items of its own, but frames only for the display it asked
  // for.
  EXPECT_EQ(items(kPort + 1), (std::vector<std::string>{"peer_info", "cursor c1", "permission", "connection_ready",
                                                        "frame 1"}));
  EXPECT_EQ(event(kPort + 1, "peer_info")["current_display"], "1");
  // The window shares the running connection, so it reports the token that session 1 was added
  // with.
  EXPECT_EQ(sync(wire_session_get_conn_token(uuid(2)))[0], "tok");
}

TEST_F(StandinLifecycle, TakenOverSessionDeliversToTheNewStream) {
  add(1, "peer-a");
  start(1, "peer-a", kPort);
  std::size_t old_items = items(kPort).size();
  // The new window starts the same id without an add; the old one stopped listening.
  wire_session_start(kPort + 1, uuid(1), text("peer-a"));
  standin::advance(0);
  // No frames either: those of both displays went to the old stream and are still unacknowledged.
  EXPECT_TRUE(items(kPort + 1).empty());  // no second start-up
  // These acks are for frames delivered to the old stream. The state of frames in flight belongs
  // to the session, not the stream, so they free the next frames for the new one.
  ack(1, 0);
  ack(1, 1);
  standin::advance(100);
  EXPECT_EQ(items(kPort + 1), (std::vector<std::string>{"frame 0", "frame 1"}));
  EXPECT_EQ(items(kPort).size(), old_items);
  // Asks for the display's opening messages again: peer_info and the cursor now reach the new
  // stream, which had no start-up.
  async([](int64_t p) { wire_session_request_new_display_init_msgs(p, uuid(1), 0); });
  standin::advance(0);
  EXPECT_EQ(items(kPort + 1).back(), "cursor c1");
  EXPECT_EQ(event(kPort + 1, "peer_info")["name"], "peer_info");
  EXPECT_EQ(standin::counter(standin::counters(), "sessions_taken_over"), 1);
}

TEST_F(StandinLifecycle, ViewSettingsAreReadBackAndBadValuesIgnored) {
  add(1, "peer-a");
  // Added but not started: a second session of the same peer, to tell settings kept per peer from
  // those kept per session.
  add(2, "peer-a");
  start(1, "peer-a", kPort);
  // Drops the leading status of the answer and keeps the value.
  auto get = [&](auto call) { return async(call)[1]; };
  // Without a style of its own, of the peer or a default, the picture is shown as it is.
  EXPECT_EQ(get([](int64_t p) { wire_session_get_view_style(p, uuid(1)); }), "original");
  async([](int64_t p) { wire_session_set_view_style(p, uuid(1), text("adaptive")); });
  async([](int64_t p) { wire_session_set_view_style(p, uuid(1), text("stretched")); });  // ignored
  EXPECT_EQ(get([](int64_t p) { wire_session_get_view_style(p, uuid(1)); }), "adaptive");
  async([](int64_t p) { wire_session_set_image_quality(p, uuid(1), text("low")); });
  EXPECT_EQ(get([](int64_t p) { wire_session_get_image_quality(p, uuid(1)); }), "low");
  async([](int64_t p) { wire_session_set_vantile_option(p, uuid(1), text("custom_scale_percent"), text("150")); });
  EXPECT_EQ(get([](int64_t p) { wire_session_get_vantile_option(p, uuid(1), text("custom_scale_percent")); }), "150");

  // Per-peer options are shared by the peer's sessions; toggles are per session.
  async([](int64_t p) { wire_session_peer_option(p, uuid(1), text("codec-preference"), text("av1")); });
  EXPECT_EQ(get([](int64_t p) { wire_session_get_option(p, uuid(2), text("codec-preference")); }), "av1");
  // An option that was not set reads as null here, but as an empty text through get_peer_option
  // below.
  EXPECT_EQ(get([](int64_t p) { wire_session_get_option(p, uuid(2), text("os-password")); }), nullptr);
  EXPECT_EQ(get([](int64_t p) { wire_session_get_peer_option(p, uuid(2), text("local_dir")); }), "");
  async([](int64_t p) { wire_session_set_custom_fps(p, uuid(1), 45); });
  // The frame rate is set as a number and read back as the text of an option.
  EXPECT_EQ(get([](int64_t p) { wire_session_get_option(p, uuid(1), text("custom-fps")); }), "45");
  EXPECT_EQ(get([](int64_t p) { wire_session_get_toggle_option(p, uuid(1), text("view-only")); }), nullptr);
  async([](int64_t p) { wire_session_toggle_option(p, uuid(1), text("view-only")); });
  EXPECT_EQ(get([](int64_t p) { wire_session_get_toggle_option(p, uuid(1), text("view-only")); }), true);
  EXPECT_EQ(sync(wire_session_get_toggle_option_sync(uuid(1), text("view-only")))[0], true);
  // The toggle set on session 1 does not show on session 2. The sync getter answers false for an
  // unset toggle, where the other one gave null.
  EXPECT_EQ(sync(wire_session_get_toggle_option_sync(uuid(2), text("view-only")))[0], false);

  // Commands answered by events on the stream.
  async([](int64_t p) { wire_session_toggle_option(p, uuid(1), text("block-input")); });
  EXPECT_EQ(event(kPort, "update_block_input_state")["input_state"], "on");
  async([](int64_t p) { wire_session_toggle_option(p, uuid(1), text("unblock-input")); });
  EXPECT_EQ(event(kPort, "update_block_input_state")["input_state"], "off");
  async([](int64_t p) { wire_session_record_screen(p, uuid(1), true); });
  EXPECT_EQ(event(kPort, "record_status")["start"], "true");
  EXPECT_EQ(sync(wire_session_get_is_recording(uuid(1)))[0], true);
  async([](int64_t p) { wire_session_toggle_privacy_mode(p, uuid(1), text("privacy_mode_impl_mag"), true); });
  EXPECT_FALSE(event(kPort, "update_privacy_mode").is_null());
  EXPECT_EQ(sync(wire_session_get_toggle_option_sync(uuid(1), text("privacy-mode")))[0], true);
  EXPECT_EQ(sync(wire_session_get_common_sync(uuid(1), text("is_screenshot_supported"), text("")))[0], "false");
  async([](int64_t p) { wire_session_take_screenshot(p, uuid(1), 0); });
  EXPECT_NE(event(kPort, "screenshot")["msg"], "");

  // The displays shown: a switch to display 1 reports its geometry and streams it alone.
  auto* l = new_int_32_list_0(1);
  // Display 1 alone, so display 0 is no longer streamed from here on.
  l->ptr[0] = 1;
  async([&](int64_t p) { wire_session_switch_display(p, true, uuid(1), l); });
  EXPECT_EQ(event(kPort, "switch_display")["display"], "1");
  EXPECT_EQ(event(kPort, "switch_display")["width"], "4");
  async([](int64_t p) { wire_session_change_resolution(p, uuid(1), 1, 6, 3); });
  // The new size is reported with another switch_display event; event() returns this later one, so
  // the width is 6 and no longer 4.
  EXPECT_EQ(event(kPort, "switch_display")["width"], "6");
  // Both displays are acknowledged, so display 0 is free to send as well; that it stays silent is
  // due to the switch alone.
  ack(1, 0);
  ack(1, 1);
  standin::advance(100);
  EXPECT_EQ(items(kPort).back(), "frame 1");
  // Four bytes per pixel at the changed resolution: 6 * 3 * 4 = 72, where the scenario's 4 x 2
  // would give 32. Display 0 gives 0, as its frame was acknowledged and no new one came.
  EXPECT_EQ(sync(wire_session_get_rgba_size(uuid(1), 1))[0], 6 * 3 * 4);
  EXPECT_EQ(sync(wire_session_get_rgba_size(uuid(1), 0))[0], 0);
}

TEST_F(StandinLifecycle, BadInputIsIgnored) {
  add(1, "peer-a");
  start(1, "peer-a", kPort);
  std::size_t n = items(kPort).size();
  auto list = [](std::vector<int32_t> v) {
    auto* l = new_int_32_list_0(static_cast<int32_t>(v.size()));
    for (std::size_t i = 0; i < v.size(); ++i) l->ptr[i] = v[i];
    return l;
  };
  const uintptr_t minus_one = static_cast<uintptr_t>(int64_t{-1});
  // 2^32 cut to 32 bits is 0, a valid display. The index must therefore be checked at its full
  // width, or these calls would act on display 0.
  const uintptr_t wraps_to_zero = uintptr_t{1} << 32;
  // The answer has one of two shapes: [0, value] for calls answered on a port, [value, true] for
  // sync ones. Bad input still counts as an answered call, not as an error.
  struct Case {
    const char* what;
    std::function<json()> call;
    json answer;
  };
  // The cases run in this order on one session and the clock stands still meanwhile. "double ack"
  // really frees display 0 with its first ack, but the next frame is not due before the advance at
  // the end.
  std::vector<Case> cases = {
      {"unknown id, stream call", [&] { return async([](int64_t p) { wire_session_refresh(p, uuid(9), 0); }); }, {0, nullptr}},
      {"unknown id, getter", [&] { return async([](int64_t p) { wire_session_get_view_style(p, uuid(9)); }); }, {0, nullptr}},
      {"unknown id, sync", [&] { return sync(wire_session_get_toggle_option_sync(uuid(9), text("x"))); }, {false, true}},
      {"unknown id, rgba size", [&] { return sync(wire_session_get_rgba_size(uuid(9), 0)); }, {0, true}},
      {"unknown id, ack", [&] { return sync(wire_session_next_rgba(uuid(9), 0)); }, {nullptr, true}},
      {"unknown id, reconnect", [&] { return async([](int64_t p) { wire_session_reconnect(p, uuid(9), false); }); }, {0, nullptr}},
      {"unknown id, conn id", [&] { return sync(wire_session_get_conn_session_id(uuid(9))); }, {"", true}},
      {"short id", [&] { return async([](int64_t p) { wire_session_close(p, text("ab")); }); }, {0, nullptr}},
      {"double ack", [&] { ack(1, 0); return sync(wire_session_next_rgba(uuid(1), 0)); }, {nullptr, true}},
      {"ack of a display out of range", [&] { return sync(wire_session_next_rgba(uuid(1), 7)); }, {nullptr, true}},
      {"refresh out of range", [&] { return async([&](int64_t p) { wire_session_refresh(p, uuid(1), 2); }); }, {0, nullptr}},
      {"refresh -1 as usize", [&] { return async([&](int64_t p) { wire_session_refresh(p, uuid(1), minus_one); }); }, {0, nullptr}},
      {"init msgs 2^32", [&] { return async([&](int64_t p) { wire_session_request_new_display_init_msgs(p, uuid(1), wraps_to_zero); }); }, {0, nullptr}},
      {"screenshot -1", [&] { return async([&](int64_t p) { wire_session_take_screenshot(p, uuid(1), minus_one); }); }, {0, nullptr}},
      {"set size -1", [&] { return async([&](int64_t p) { wire_session_set_size(p, uuid(1), 0, minus_one, 10); }); }, {0, nullptr}},
      {"rgba size 2^32", [&] { return sync(wire_session_get_rgba_size(uuid(1), wraps_to_zero)); }, {0, true}},
      {"texture 2^32", [&] { return sync(wire_session_register_pixelbuffer_texture(uuid(1), wraps_to_zero, 8)); }, {nullptr, true}},
      {"switch to nothing", [&] { return async([&](int64_t p) { wire_session_switch_display(p, true, uuid(1), list({})); }); }, {0, nullptr}},
      {"switch out of range", [&] { return async([&](int64_t p) { wire_session_switch_display(p, true, uuid(1), list({0, 3})); }); }, {0, nullptr}},
      {"switch to -1", [&] { return async([&](int64_t p) { wire_session_switch_display(p, true, uuid(1), list({-1})); }); }, {0, nullptr}},
      {"resolution of -1", [&] { return async([&](int64_t p) { wire_session_change_resolution(p, uuid(1), -1, 10, 10); }); }, {0, nullptr}},
      {"negative resolution", [&] { return async([&](int64_t p) { wire_session_change_resolution(p, uuid(1), 0, -10, 10); }); }, {0, nullptr}},
      {"virtual display 7", [&] { return async([&](int64_t p) { wire_session_toggle_virtual_display(p, uuid(1), 7, true); }); }, {0, nullptr}},
      {"attach with no list", [&] { return sync(wire_session_add_existed_sync(text("peer-a"), uuid(3), nullptr, false)); }, {"no displays", true}},
  };
  for (auto& c : cases) EXPECT_EQ(c.call(), c.answer) << c.what;
  // Nothing of it reached the stream, and the session still runs with display 0 acknowledged.
  EXPECT_EQ(items(kPort).size(), n);
  auto c = standin::counters();
  EXPECT_EQ(standin::counter(c, "acks_without_frame"), 2);  // the double one and display 7
  EXPECT_GE(standin::counter(c, "bad_display_calls"), 9);
  standin::advance(100);
  // Display 1 was not acknowledged, so only display 0 can send.
  EXPECT_EQ(items(kPort).back(), "frame 0");
}

TEST_F(StandinLifecycle, MissingTextsAreRefusedWithAnError) {
  add(1, "peer-a");
  start(1, "peer-a", kPort);
  // A null text is different from a bad value: the call itself fails, shown by false in second
  // place for a sync call and by 1 in first place for the others.
  json r = sync(wire_session_add_sync(uuid(2), nullptr, false, false, false, false, false, text(""), false, text(""),
                                      false, nullptr));
  EXPECT_EQ(r[1], false);
  EXPECT_EQ(async([](int64_t p) { wire_session_send_mouse(p, uuid(1), nullptr); })[0], 1);
  EXPECT_EQ(async([](int64_t p) { wire_session_start(p, nullptr, text("peer-a")); })[0], 1);
  EXPECT_EQ(standin::counter(standin::counters(), "calls_refused"), 3);
  // The refused mouse call left no entry in the journal. The session exists, so the answer is an
  // empty list and not null.
  EXPECT_EQ(standin::input(uuid_text(1)), json::array());
}

}  // namespace
