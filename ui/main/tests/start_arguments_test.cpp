// The one reading of the start arguments: what the bridge binds as and what the shell
// starts are the same for every form of the arguments.
#include "shell_fixture.hpp"
#include <log/capture.hpp>

namespace korvane::testing {
namespace {

struct ArgsCase {
  const char* label;
  QStringList args;
  StartKind kind;
  std::optional<DesktopType> desktop;
  int windowId;
  const char* idleReason;  // part of the logged reason; "" when it starts a window
};

class StartArgumentsTable : public ShellTest, public ::testing::WithParamInterface<ArgsCase> {};

TEST_P(StartArgumentsTable, BridgeAndShellAgree) {
  const auto& c = GetParam();
  StartArguments s = parseStartArguments(c.args);
  EXPECT_EQ(s.kind, c.kind);
  EXPECT_EQ(s.desktopType, c.desktop);
  EXPECT_EQ(s.windowId, c.windowId);
  EXPECT_TRUE(s.idleReason.contains(c.idleReason)) << s.idleReason.toStdString();
  EXPECT_EQ(s.idleReason.isEmpty(), *c.idleReason == 0);
  if (s.kind == StartKind::session) {
    EXPECT_EQ(s.argument["windowId"], c.windowId);
  }

  klog::ScopedCapture capture;
  InstanceContext& ctx = start(c.args);
  ASSERT_TRUE(pumpUntil([&] {
    return c.kind == StartKind::idle || (hub->isOpen(c.windowId) && hub->window(c.windowId)->isVisible());
  }));
  pump();
  // The shell's role is the one the bridge was made with.
  EXPECT_EQ(ctx.desktopType, ctx.ui().desktopType());
  EXPECT_EQ(ctx.ui().start().kind, c.kind);
  if (c.kind == StartKind::idle) {
    EXPECT_EQ(capture.matching(c.idleReason).size(), 1u);
    EXPECT_TRUE(standin::journal().empty());
  } else {
    std::string stream = appTypeOf(c.desktop).toStdString();
    if (c.desktop == DesktopType::remote) stream += "," + std::to_string(c.windowId);
    EXPECT_EQ(lastCall("start_global_event_stream")["args"]["appType"], stream);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, StartArgumentsTable,
    ::testing::Values(
        ArgsCase{"main", {}, StartKind::main, DesktopType::main, 0, ""},
        ArgsCase{"unknown_flag", {"--foo"}, StartKind::main, DesktopType::main, 0, ""},
        ArgsCase{"cm", {"--cm"}, StartKind::cm, DesktopType::cm, 0, ""},
        ArgsCase{"install_later", {"-x", "--install"}, StartKind::install, std::nullopt, 0, ""},
        ArgsCase{"remote", {"multi_window", "4", R"({"type":1,"id":"1"})"}, StartKind::session, DesktopType::remote, 4, ""},
        ArgsCase{"terminal", {"multi_window", "5", R"({"type":5})"}, StartKind::session, DesktopType::terminal, 5, ""},
        // Forms the two readings used to take differently: the bridge bound them as a
        // remote desktop while the shell left them idle.
        ArgsCase{"empty_object", {"multi_window", "6", "{}"}, StartKind::idle, std::nullopt, 6, "no session window kind"},
        ArgsCase{"no_arguments", {"multi_window", "6"}, StartKind::idle, std::nullopt, 6, "no session window kind"},
        ArgsCase{"type_as_text", {"multi_window", "6", R"({"type":"2"})"}, StartKind::idle, std::nullopt, 6, "no session window kind"},
        ArgsCase{"type_main", {"multi_window", "6", R"({"type":0})"}, StartKind::idle, std::nullopt, 6, "no session window kind"},
        ArgsCase{"type_real", {"multi_window", "6", R"({"type":2.5})"}, StartKind::idle, std::nullopt, 6, "no session window kind"},
        ArgsCase{"id_text", {"multi_window", "abc"}, StartKind::idle, std::nullopt, 0, "not a decimal integer"},
        ArgsCase{"id_with_suffix", {"multi_window", "3x", R"({"type":1})"}, StartKind::idle, std::nullopt, 0, "not a decimal integer"},
        ArgsCase{"id_too_big", {"multi_window", "99999999999", R"({"type":1})"}, StartKind::idle, std::nullopt, 0, "not a decimal integer"},
        ArgsCase{"arguments_a_list", {"multi_window", "3", "[1]"}, StartKind::idle, std::nullopt, 3, "not a JSON object"}),
    [](const auto& p) { return std::string(p.param.label); });

}  // namespace
}  // namespace korvane::testing
