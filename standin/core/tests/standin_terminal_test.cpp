// Terminals on a real pty running the system shell: the output in Base64, the size seen
// by `stty size` inside the pty before and after a resize, the exit code, input with NUL
// bytes and escape sequences, an output flood of megabytes, and unknown terminal ids.
// Output is awaited with generous bounds, never timed.
#include <password_security/password_security.hpp>

#include "session_events.hpp"

namespace {

using namespace standin_test;

class StandinTerminal : public SessionEvents {
 protected:
  std::vector<json> responses(int terminal, const std::string& type) {
    std::vector<json> out;
    for (auto& e : events("terminal_response"))
      if (e["terminal_id"] == terminal && e["type"] == type) out.push_back(e);
    return out;
  }
  // Everything the terminal printed so far, decoded.
  std::string output(int terminal) {
    std::string out;
    for (auto& e : responses(terminal, "data")) {
      auto bytes = password_security::base64_decode(e["data"].get<std::string>());
      EXPECT_TRUE(bytes.has_value());
      if (bytes) out.append(bytes->begin(), bytes->end());
    }
    return out;
  }
  // Waits until the output holds `needle`.
  bool wait_output(int terminal, const std::string& needle) {
    return !wait_event("terminal_response", [&](const json&) {
              return output(terminal).find(needle) != std::string::npos;
            }).is_null();
  }
  json wait_response(int terminal, const std::string& type) {
    return wait_event("terminal_response",
                      [&](const json& e) { return e["terminal_id"] == terminal && e["type"] == type; });
  }
  void input(int terminal, const std::string& data) { wire_session_send_terminal_input(1, sid(), terminal, text(data)); }
  void open(int terminal, uint32_t rows, uint32_t cols) {
    wire_session_open_terminal(1, sid(), terminal, rows, cols);
    json opened = wait_response(terminal, "opened");
    ASSERT_FALSE(opened.is_null());
    ASSERT_EQ(opened["success"], true) << opened;
  }
};

TEST_F(StandinTerminal, SizeResizeAndExitCode) {
  start_session();
  open(1, 24, 80);
  // The marker is printed by the shell, not echoed: the quotes split it in the echo.
  input(1, "stty size; echo 'MA''RK1'\n");
  ASSERT_TRUE(wait_output(1, "24 80\r\nMARK1"));
  wire_session_resize_terminal(1, sid(), 1, 31, 101);
  input(1, "stty size; echo 'MA''RK2'\n");
  ASSERT_TRUE(wait_output(1, "31 101\r\nMARK2"));
  input(1, "exit 7\n");
  json closed = wait_response(1, "closed");
  ASSERT_FALSE(closed.is_null());
  EXPECT_EQ(closed["exit_code"], "7");
  // Ended: further calls name a terminal that is not open.
  input(1, "echo late\n");
  EXPECT_FALSE(wait_response(1, "error").is_null());
}

TEST_F(StandinTerminal, RunsBashUnlessTheScenarioNamesAnotherShell) {
  struct Case {
    json scenario;
    const char* shell;
  } cases[] = {{json::object(), "bash"}, {{{"terminal", {{"shell", "/bin/sh"}}}}, "sh"}};
  for (const Case& c : cases) {
    start_session(c.scenario);
    open(1, 24, 80);
    input(1, "echo \"[$0]\" \"$TERM\" 'MA''RK'\n");
    ASSERT_TRUE(wait_output(1, std::string("[") + c.shell + "] xterm-256color MARK")) << output(1);
    input(1, "exit\n");
    ASSERT_FALSE(wait_response(1, "closed").is_null());
    wire_session_close(1, sid());
  }
}

TEST_F(StandinTerminal, TwoTerminalsAreApartAndCloseEndsTheShell) {
  start_session();
  open(1, 24, 80);
  open(2, 10, 40);
  input(2, "stty size; echo 'T''WO'\n");
  input(1, "echo 'O''NE'\n");
  ASSERT_TRUE(wait_output(2, "10 40\r\nTWO"));
  ASSERT_TRUE(wait_output(1, "ONE"));
  EXPECT_EQ(output(1).find("TWO"), std::string::npos);
  wire_session_close_terminal(1, sid(), 2);
  json closed = wait_response(2, "closed");
  ASSERT_FALSE(closed.is_null());
  EXPECT_EQ(closed["exit_code"], "129");  // ended by the hang-up
  EXPECT_TRUE(responses(1, "closed").empty());
}

TEST_F(StandinTerminal, InputWithNulAndEscapesReachesTheShellAsBytes) {
  start_session();
  open(3, 24, 80);
  // od shows the bytes that arrived: NUL, ESC [ A (an arrow key), a bell and a letter.
  // They are sent once the pty is raw, so no line discipline acts on them.
  input(3, "stty raw -echo; echo 'RE''ADY'; od -An -tx1 -N6; stty sane; echo 'D''ONE'\n");
  ASSERT_TRUE(wait_output(3, "READY"));
  input(3, std::string("\0\x1b[A\x07Z", 6));
  ASSERT_TRUE(wait_output(3, "DONE"));
  EXPECT_NE(output(3).find("00 1b 5b 41 07 5a"), std::string::npos) << output(3);
  input(3, "exit\n");
  EXPECT_EQ(wait_response(3, "closed")["exit_code"], "0");
}

TEST_F(StandinTerminal, AFloodOfOutputArrivesWhole) {
  start_session();
  open(4, 24, 80);
  constexpr std::size_t kBytes = 4 * 1024 * 1024;
  // The letter is written in octal, so the echoed command line holds none.
  input(4, "head -c " + std::to_string(kBytes) + " /dev/zero | tr '\\0' '\\170'; echo; echo 'E''ND'\n");
  ASSERT_TRUE(wait_output(4, "END"));
  std::string out = output(4);
  EXPECT_EQ(static_cast<std::size_t>(std::count(out.begin(), out.end(), 'x')), kBytes);
  EXPECT_GT(responses(4, "data").size(), 1u);  // in pieces, none of them the whole flood
}

TEST_F(StandinTerminal, AShellThatNeverStopsPrintingStillHangsUp) {
  start_session();
  open(5, 24, 80);
  input(5, "while :; do echo y; done\n");
  auto counter = [](const char* name) { return standin::counter(standin::counters(), name); };
  for (int i = 0; i < 1200 && counter("terminal_output_bytes") < 200000; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GE(counter("terminal_output_bytes"), 200000);
  wire_session_close_terminal(1, sid(), 5);
  for (int i = 0; i < 1200 && counter("terminals_ended") < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(counter("terminals_ended"), 1);
}

TEST_F(StandinTerminal, ClosingTheSessionEndsItsShells) {
  start_session();
  open(1, 24, 80);
  open(2, 24, 80);
  wire_session_close(1, sid());
  // Both shells have ended by the time the call returns.
  EXPECT_EQ(responses(1, "closed").size(), 1u);
  EXPECT_EQ(responses(2, "closed").size(), 1u);
  EXPECT_EQ(standin::counter(standin::counters(), "terminals_ended"), 2);
}

TEST_F(StandinTerminal, UnknownTerminalsAndBadSizesAreAnsweredWithErrors) {
  start_session();
  input(9, "echo\n");
  wire_session_resize_terminal(1, sid(), 9, 10, 10);
  wire_session_close_terminal(1, sid(), 9);
  // The answers are posted to the session's stream: wait for the third.
  wait_event("terminal_response", [&](const json&) { return responses(9, "error").size() >= 3; });
  ASSERT_EQ(responses(9, "error").size(), 3u);
  EXPECT_EQ(responses(9, "error")[0]["message"], "Terminal 9 is not open");
  wire_session_open_terminal(1, sid(), 5, 0, 80);
  EXPECT_EQ(wait_response(5, "opened")["success"], false);
  open(6, 24, 80);
  wire_session_resize_terminal(1, sid(), 6, 24, 0);
  EXPECT_FALSE(wait_response(6, "error").is_null());
  // A session that does not exist gets nothing. Terminal 6's shell keeps printing, so the
  // check is on terminal 1's answers, after a later terminal of the real session opened.
  wire_session_open_terminal(1, uuid(77), 1, 24, 80);
  open(7, 24, 80);
  EXPECT_TRUE(responses(1, "opened").empty());
  EXPECT_TRUE(responses(1, "error").empty());
}

}  // namespace
