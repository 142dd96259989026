// The session a toolbar menu is built over: a session of "peer1" added to the stand-in core
// and its FFI, with a known Windows peer. The FFI goes before the instance whose core it
// leans on, and a new session replaces the last one the same way.
#pragma once

#include <gtest/gtest.h>

#include <QUuid>

#include <memory>
#include <optional>
#include <string>

#include "bridge_fixture.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "instance_context_fixture.hpp"
#include "generated_bridge/ui_instance.hpp"
#include "models/session_model/session_ffi.hpp"

namespace korvane::testing {

// `Base` provides `ctx`, the instance the session belongs to, once its SetUp ran.
template <class Base>
class ToolbarSessionTest : public Base {
 public:
  void SetUp() override {
    Base::SetUp();
    newSession();
  }
  void TearDown() override {
    pump();
    ffi.reset();
    Base::TearDown();
  }
  bridge::KorvaneImpl& b() { return this->ctx->bind(); }
  PeerInfo& pi() { return ffi->ffiModel().pi; }
  // A new session in place of the last one, whose FFI goes first: `connToken` is the
  // session's token, `env` what its window gives it.
  void newSession(std::optional<std::string> connToken = std::nullopt, SessionEnv env = {}) {
    ffi.reset();
    sid = QUuid::createUuid();
    ASSERT_EQ(b().sessionAddSync(sid, "peer1", false, false, false, false, false, "", false, "", false, connToken),
              "");
    ffi = std::make_unique<FFI>(this->ctx->platformFFI(), sid, "peer1", std::move(env));
    pi().isSet = true;
    pi().platform = "Windows";
    pi().version = "1.4.6";
    onNewSession();
  }
  // What a test's peer has beyond the defaults, set again for every new session.
  virtual void onNewSession() {}

  QUuid sid;
  std::unique_ptr<FFI> ffi;
};

// An instance of a remote-desktop window of its own, without a shell.
class SessionWindowContextTest : public ContextTest {
 public:
  void SetUp() override {
    ContextTest::SetUp();
    ctx = &boundContext(parseStartArguments({"multi_window", "1", R"({"type":1})"}));
  }
  InstanceContext* ctx = nullptr;
};

using ToolbarMenuTest = ToolbarSessionTest<SessionWindowContextTest>;

}  // namespace korvane::testing
