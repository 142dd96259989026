// The dialogs of a session's connection notices as the shell wires them, driven by the
// core's events through the session's table: the waiting-for-image notice, the
// "Connection Error" box with its Reconnect count-down, and the two relay hints with their
// button orders and choices.
#include <gtest/gtest.h>

#include "desktop/pages/shell_pages.hpp"
#include "dialog_fixture.hpp"
#include "main/theme.hpp"
#include "models/session_model/session_events.hpp"
#include "models/session_model/session_ffi.hpp"

namespace korvane::testing {
namespace {

class SessionDialogsTest : public DialogTest {
 protected:
  // A tab key of the fixture: closing the connection closes this tab. Each round of a
  // test takes the next one, the tab of the round before being closed.
  QString peer = "t2";
  std::string kPeerText() const { return peer.toStdString(); }
  std::unique_ptr<FFI> startSession() {
    peer = "t" + QString::number(peer.mid(1).toInt() + 1);
    standin::scenario({{"session", {{"displays", json::array()}, {"fps", 0}}}});
    SessionEnv env;
    wireSessionEnv(*ctx, *manager, env);
    env.renderTextures = false;
    auto f = std::make_unique<FFI>(ctx->platformFFI(), QUuid::createUuid(), kPeerText(), std::move(env));
    f->start(kPeerText());
    EXPECT_TRUE(pumpUntil([&] { return f->ffiModel().pi.isSet; }));
    pump();
    manager->dismissAll();
    pump();
    return f;
  }
  void dispatch(FFI& f, json event) {
    SessionEventDispatcher d;
    bindSessionEvents(d, f.parent(), f.sessionId(), kPeerText());
    QCoro::waitFor(d.dispatch(std::move(event)));
    pump();
  }
  static json box(const char* type, const char* title, const char* text) {
    return {{"name", "msgbox"}, {"type", type}, {"title", title}, {"text", text}, {"link", ""}};
  }
  std::size_t reconnects(std::vector<json>* args = nullptr) {
    std::size_t n = 0;
    for (auto& e : standin::journal())
      if (e["call"] == "session_reconnect") {
        ++n;
        if (args) args->push_back(e["args"]);
      }
    return n;
  }
  std::size_t calls(const char* name) {
    std::size_t n = 0;
    for (auto& e : standin::journal()) n += e["call"] == name;
    return n;
  }
  // A reconnect sends the peer information again, which closes every box: wait for it
  // before raising the next one.
  void settleReconnect(std::size_t peerInfosBefore) {
    ASSERT_TRUE(pumpUntil([&] { return calls("main_load_recent_peers") > peerInfosBefore; }));
    pump();
  }
  QString sid(FFI& f) { return f.sessionId().toString(QUuid::WithoutBraces); }
};

TEST_F(SessionDialogsTest, WaitingForImageNoticeIsTaggedAndItsCancelClosesTheTab) {
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    applyTheme(window, dark);
    closed.clear();
    auto f = startSession();
    dispatch(*f, box("success", "Successful", "Connected, waiting for image..."));
    ASSERT_TRUE(manager->existing(sid(*f) + "-waiting-for-image"));
    ASSERT_TRUE(topFrame());
    EXPECT_EQ(buttonNames(topFrame()), std::vector<QString>{"Cancel"});
    saveShot(window, QString("session-waiting-for-image-") + (dark ? "dark" : "light"));
    // The first frame dismisses it: the session goes on.
    QCoro::waitFor(f->onEvent2UIRgba());
    pump();
    EXPECT_FALSE(manager->existing(sid(*f) + "-waiting-for-image"));
    EXPECT_TRUE(closed.empty());
    // Raised again by a switch of the render path; Cancel ends the connection.
    dispatch(*f, {{"name", "use_texture_render"}, {"v", "Y"}});
    ASSERT_TRUE(topFrame());
    click(button(topFrame(), "Cancel"));
    ASSERT_TRUE(pumpUntil([&] { return !closed.empty(); }));
    EXPECT_EQ(closed, std::vector<QString>{peer});
    QCoro::waitFor(f->close());
  }
}

TEST_F(SessionDialogsTest, ConnectionErrorCountsDownToItsReconnect) {
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    applyTheme(window, dark);
    auto f = startSession();
    const std::size_t before = reconnects();
    json e = box("error", "Connection Error", "Connection refused");
    e["hasRetry"] = "true";
    dispatch(*f, e);
    ASSERT_TRUE(topFrame());
    auto* reconnect = button<DialogCountDownButton>(topFrame(), "Reconnect");
    ASSERT_TRUE(reconnect);
    EXPECT_EQ(reconnect->remaining(), 1);
    saveShot(window, QString("session-connection-error-reconnect-") + (dark ? "dark" : "light"));
    // Pressing it reconnects now, without relay.
    click(reconnect);
    std::vector<json> args;
    ASSERT_TRUE(pumpUntil([&] { return reconnects() > before; }));
    reconnects(&args);
    EXPECT_EQ(args.back()["forceRelay"], false);
    QCoro::waitFor(f->close());
  }
}

struct RelayCase {
  const char* type;
  std::vector<QString> buttons;
};

TEST_F(SessionDialogsTest, RelayHintsOfferTheirButtonsInOrder) {
  const RelayCase cases[] = {{"relay-hint", {"Close", "Connect via relay", "Retry"}},
                             {"relay-hint2", {"Close", "Retry", "Connect via relay"}}};
  for (const RelayCase& c : cases)
    for (bool dark : {false, true}) {
      SCOPED_TRACE(std::string(c.type) + (dark ? " dark" : " light"));
      applyTheme(window, dark);
      closed.clear();
      auto f = startSession();
      dispatch(*f, box(c.type, "Connection Error", "Timeout"));
      ASSERT_TRUE(manager->existing(sid(*f) + "-" + c.type));
      ASSERT_TRUE(topFrame());
      EXPECT_EQ(buttonNames(topFrame()), c.buttons);
      EXPECT_TRUE(button(topFrame(), "Connect via relay")->property("green").toBool());
      saveShot(window, QString("session-") + c.type + (dark ? "-dark" : "-light"));
      const std::size_t before = reconnects();
      std::size_t infos = calls("main_load_recent_peers");
      click(button(topFrame(), "Connect via relay"));
      std::vector<json> args;
      ASSERT_TRUE(pumpUntil([&] { return reconnects() > before; }));
      reconnects(&args);
      EXPECT_EQ(args.back()["forceRelay"], true);
      settleReconnect(infos);
      // Retry reconnects without relay; Close ends the connection.
      manager->dismissAll();
      dispatch(*f, box(c.type, "Connection Error", "Timeout"));
      ASSERT_TRUE(topFrame());
      infos = calls("main_load_recent_peers");
      click(button(topFrame(), "Retry"));
      ASSERT_TRUE(pumpUntil([&] { return reconnects() > before + 1; }));
      args.clear();
      reconnects(&args);
      EXPECT_EQ(args.back()["forceRelay"], false);
      settleReconnect(infos);
      manager->dismissAll();
      dispatch(*f, box(c.type, "Connection Error", "Timeout"));
      ASSERT_TRUE(topFrame());
      click(button(topFrame(), "Close"));
      ASSERT_TRUE(pumpUntil([&] { return !closed.empty(); }));
      EXPECT_EQ(closed, std::vector<QString>{peer});
      QCoro::waitFor(f->close());
    }
}

}  // namespace
}  // namespace korvane::testing
