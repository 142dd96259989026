// The SOCKS5 client against a scripted server (one table of replies), dante and microsocks.
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "proxy/connect.hpp"
#include "proxy/socks5.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace proxy_tests;
using proxy::ProxyTarget;

using Out = net::Result<std::unique_ptr<net::ByteStream>, net::Error>;

Out socks(asio::io_context& io, std::uint16_t port, const std::string& target,
          const std::optional<proxy::Credentials>& auth) {
  return run(io, [&]() -> net::Task<Out> {
    auto sock = co_await proxy::timed_tcp_connect({asio::ip::make_address("127.0.0.1"), 0},
                                                  {asio::ip::make_address("127.0.0.1"), port}, 60000);
    if (!sock) co_return net::fail(sock.take_error());
    auto stream = std::make_unique<net::SocketByteStream<proxy::TcpSocket>>(std::move(sock.value()));
    auto r = co_await net::time_limited(net::deadline_after(60000),
                                        proxy::socks5_connect(std::move(stream), ProxyTarget::from_text(target).value(), auth));
    if (!r) co_return net::fail(net::Error::timed_out());
    co_return std::move(*r);
  }());
}

std::string echo_once(asio::io_context& io, net::ByteStream& s, const std::string& msg) {
  return run(io, [&]() -> net::Task<std::string> {
    if (!co_await proxy::write_all(s, as_bytes(msg))) co_return "write failed";
    Bytes back(msg.size());
    if (!co_await proxy::read_exact(s, back)) co_return "read failed";
    co_return as_text(back);
  }());
}

TEST(Socks5, RequestBytes) {
  struct Row {
    std::string target;
    std::optional<proxy::Credentials> auth;
    std::string expected;  // hex of everything the server receives
  };
  const std::vector<Row> rows = {
      {"rs.example:21116", std::nullopt, "050100" "050100030a72732e6578616d706c65527c"},
      {"10.1.2.3:443", std::nullopt, "050100" "05010001" "0a010203" "01bb"},
      {"[2001:db8::1]:80", std::nullopt, "050100" "05010004" "20010db8000000000000000000000001" "0050"},
      {"h:1", proxy::Credentials{"us", "pw"}, "05020002" "010275730270 77" "05010003016800 01"},
  };
  for (const auto& r : rows) {
    std::string seen;
    asio::io_context io;
    {
      ScriptedServer server([&](int fd) {
        Bytes all;
        auto hello = read_exactly(fd, 2);
        auto methods = read_exactly(fd, hello[1]);
        all.insert(all.end(), hello.begin(), hello.end());
        all.insert(all.end(), methods.begin(), methods.end());
        if (r.auth) {
          write_all(fd, unhex("0502"));
          auto a = read_exactly(fd, 2);
          auto user = read_exactly(fd, a[1]);
          auto plen = read_exactly(fd, 1);
          auto pass = read_exactly(fd, plen[0]);
          for (auto* part : {&a, &user, &plen, &pass}) all.insert(all.end(), part->begin(), part->end());
          write_all(fd, unhex("0100"));
        } else {
          write_all(fd, unhex("0500"));
        }
        auto head = read_exactly(fd, 4);
        all.insert(all.end(), head.begin(), head.end());
        std::size_t rest = head[3] == 1 ? 6 : head[3] == 4 ? 18 : 0;
        if (head[3] == 3) {
          auto len = read_exactly(fd, 1);
          all.push_back(len[0]);
          rest = len[0] + 2u;
        }
        auto tail = read_exactly(fd, rest);
        all.insert(all.end(), tail.begin(), tail.end());
        seen = hex(all);
        write_all(fd, unhex("05000001 7f000001 1f90"));
        wait_closed(fd);
      });
      auto t = socks(io, server.port(), r.target, r.auth);
      ASSERT_TRUE(t.ok()) << t.error().text();
      t.value()->close();
    }
    EXPECT_EQ(seen, hex(unhex(r.expected))) << r.target;
  }
}

TEST(Socks5, ReplyTable) {
  struct Row {
    std::string method_answer;  // hex
    std::string auth_answer;    // hex, sent when the client authenticates
    std::string reply;          // hex
    bool with_auth;
    std::string error;          // empty: success
  };
  const std::vector<Row> rows = {
      {"0500", "", "05000001 7f000001 1f90", false, ""},
      {"0500", "", "05000004 00000000000000000000000000000001 1f90", false, ""},
      {"0500", "", "05000003 04 686f7374 1f90", false, ""},
      {"0500", "", "05010001 00000000 0000", false, "General SOCKS server failure"},
      {"0500", "", "05020001 00000000 0000", false, "Connection not allowed by ruleset"},
      {"0500", "", "05030001 00000000 0000", false, "Network unreachable"},
      {"0500", "", "05040001 00000000 0000", false, "Host unreachable"},
      {"0500", "", "05050001 00000000 0000", false, "Connection refused"},
      {"0500", "", "05060001 00000000 0000", false, "TTL expired"},
      {"0500", "", "05070001 00000000 0000", false, "Command not supported"},
      {"0500", "", "05080001 00000000 0000", false, "Address type not supported"},
      {"0500", "", "05090001 00000000 0000", false, "Unknown error"},
      {"0500", "", "04000001 00000000 0000", false, "Invalid response version"},
      {"0500", "", "05000101 00000000 0000", false, "Invalid reserved byte"},
      {"0500", "", "05000002 00000000 0000", false, "Unknown address type"},
      {"0500", "", "05000003 02 fffe 0000", false, "Target address is invalid: not a valid UTF-8 string"},
      {"0500", "", "050000", false, "unexpected end of file"},
      {"0400", "", "", false, "Invalid response version"},
      {"05ff", "", "", false, "No acceptable auth methods"},
      {"0502", "", "", false, "Authorization required"},
      {"0501", "", "", false, "Unknown auth method"},
      {"0501", "", "", true, "Unknown auth method"},
      {"0502", "0101", "", true, "Password auth failure, code: 1"},
      {"0502", "01ff", "", true, "Password auth failure, code: 255"},
      {"0502", "0500", "", true, "Invalid response version"},
      {"0502", "0100", "05000001 7f000001 1f90", true, ""},
      {"0500", "", "05000001 7f000001 1f90", true, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.method_answer + " " + r.auth_answer + " " + r.reply);
    asio::io_context io;
    ScriptedServer server([&](int fd) {
      auto hello = read_exactly(fd, 2);
      read_exactly(fd, hello[1]);
      write_all(fd, unhex(r.method_answer));
      if (!r.auth_answer.empty()) {
        auto a = read_exactly(fd, 2);
        read_exactly(fd, a[1]);
        auto plen = read_exactly(fd, 1);
        read_exactly(fd, plen[0]);
        write_all(fd, unhex(r.auth_answer));
      }
      if (!r.reply.empty()) {
        read_exactly(fd, 4 + 1 + 1 + 2);  // CONNECT for "h:1"
        write_all(fd, unhex(r.reply));
      }
      if (r.error.empty()) wait_closed(fd);
    });
    std::optional<proxy::Credentials> auth;
    if (r.with_auth) auth = proxy::Credentials{"u", "p"};
    auto t = socks(io, server.port(), "h:1", auth);
    if (r.error.empty()) {
      ASSERT_TRUE(t.ok()) << t.error().text();
      t.value()->close();
    } else {
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error().text(), r.error);
    }
  }
}

TEST(Socks5, BadCredentialsFailBeforeAnythingIsSent) {
  struct Row {
    proxy::Credentials auth;
    const char* error;
  };
  const Row rows[] = {
      {{"", "pw"}, "Invalid auth values: username length should between 1 to 255"},
      {{std::string(256, 'u'), "pw"}, "Invalid auth values: username length should between 1 to 255"},
      {{"", ""}, "Invalid auth values: username length should between 1 to 255"},
      {{"u", ""}, "Invalid auth values: password length should between 1 to 255"},
      {{"u", std::string(256, 'p')}, "Invalid auth values: password length should between 1 to 255"},
  };
  for (const auto& r : rows) {
    std::string got_bytes = "unset";
    asio::io_context io;
    {
      ScriptedServer server([&](int fd) {
        char c;
        got_bytes = ::recv(fd, &c, 1, 0) > 0 ? "something" : "";
      });
      auto t = socks(io, server.port(), "h:1", r.auth);
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error().text(), r.error);
      EXPECT_TRUE(server.wait_served(1));
    }
    EXPECT_EQ(got_bytes, "");
  }
}

TEST(Socks5, ThroughDanteWithoutAuth) {
  auto program = find_program({"danted", "sockd"});
  ASSERT_FALSE(program.empty()) << "dante-server is not installed (scripts/deps)";
  korvane::testing::TempHome home;
  auto dir = std::filesystem::path(std::getenv("HOME"));
  auto port = free_port();
  auto conf = write_file(dir / "danted.conf",
                         "logoutput: " + (dir / "danted.log").string() + "\n"
                         "internal: 127.0.0.1 port = " + std::to_string(port) + "\n"
                         "external: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                         "user.privileged: root\nuser.unprivileged: nobody\n"
                         "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                         "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }\n");
  Daemon dante({program, "-f", conf, "-p", (dir / "danted.pid").string(), "-N", "1"}, port);
  ASSERT_TRUE(dante.ready());
  EchoServer echo;
  asio::io_context io;
  auto t = socks(io, port, echo.address(), std::nullopt);
  ASSERT_TRUE(t.ok()) << t.error().text();
  EXPECT_EQ(echo_once(io, *t.value(), "through dante"), "through dante");
  t.value()->close();
  // A closed target port is refused by the proxy.
  auto refused = socks(io, port, "127.0.0.1:" + std::to_string(free_port()), std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "Connection refused");
}

TEST(Socks5, ThroughDanteWithPassword) {
  // dante checks users against the system's account files: its own ones, with one
  // test user, are bound over them in a mount namespace of its own.
  auto program = find_program({"danted", "sockd"});
  ASSERT_FALSE(program.empty()) << "dante-server is not installed (scripts/deps)";
  auto unshare = find_program({"unshare"});
  ASSERT_FALSE(unshare.empty()) << "util-linux is not installed (scripts/deps)";
  korvane::testing::TempHome home;
  auto dir = std::filesystem::path(std::getenv("HOME"));
  auto port = free_port();
  auto passwd = write_file(dir / "passwd", read_file_text("/etc/passwd") +
                                               "korvane:x:64999:64999::/nonexistent:/usr/sbin/nologin\n");
  // openssl passwd -6 -salt abcdefgh s3cret
  auto shadow = write_file(dir / "shadow",
                           "korvane:$6$abcdefgh$Z7KfoKnKTSZrzo5VZ0YubGLQOj9ov6sHo9TmE3zIU/LHKhpE30zCnZ0mcIXYf9r9rQ4DYaXo"
                           "xAFSPFlcWdxjB.:19000:0:99999:7:::\n");
  auto conf = write_file(dir / "danted.conf",
                         "logoutput: " + (dir / "danted.log").string() + "\n"
                         "internal: 127.0.0.1 port = " + std::to_string(port) + "\n"
                         "external: 127.0.0.1\nclientmethod: none\nsocksmethod: username\n"
                         "user.privileged: root\nuser.unprivileged: nobody\n"
                         "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                         "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }\n");
  Daemon dante({unshare, "--mount", "--propagation", "private", "/bin/sh", "-c",
                "mount --bind '" + passwd + "' /etc/passwd && mount --bind '" + shadow + "' /etc/shadow && exec '" +
                    program + "' -f '" + conf + "' -p '" + (dir / "danted.pid").string() + "' -N 1"},
               port);
  ASSERT_TRUE(dante.ready()) << "dante did not start (a private mount namespace needs root)";
  EchoServer echo;
  asio::io_context io;
  auto t = socks(io, port, echo.address(), proxy::Credentials{"korvane", "s3cret"});
  ASSERT_TRUE(t.ok()) << t.error().text();
  EXPECT_EQ(echo_once(io, *t.value(), "through dante with a password"), "through dante with a password");
  t.value()->close();
  auto wrong = socks(io, port, echo.address(), proxy::Credentials{"korvane", "wrong"});
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(wrong.error().text().starts_with("Password auth failure, code: ")) << wrong.error().text();
  auto unknown = socks(io, port, echo.address(), proxy::Credentials{"nobody-here", "s3cret"});
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(unknown.error().text().starts_with("Password auth failure, code: ")) << unknown.error().text();
  auto none = socks(io, port, echo.address(), std::nullopt);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "No acceptable auth methods");
}

TEST(Socks5, ThroughMicrosocksWithPassword) {
  auto program = find_program({"microsocks"});
  ASSERT_FALSE(program.empty()) << "microsocks is not installed (scripts/deps)";
  auto port = free_port();
  Daemon ms({program, "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "korvane", "-P", "s3cret"}, port);
  ASSERT_TRUE(ms.ready());
  EchoServer echo;
  asio::io_context io;
  auto t = socks(io, port, echo.address(), proxy::Credentials{"korvane", "s3cret"});
  ASSERT_TRUE(t.ok()) << t.error().text();
  EXPECT_EQ(echo_once(io, *t.value(), "through microsocks"), "through microsocks");
  t.value()->close();
  auto wrong = socks(io, port, echo.address(), proxy::Credentials{"korvane", "wrong"});
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(wrong.error().text().starts_with("Password auth failure, code: ")) << wrong.error().text();
  auto none = socks(io, port, echo.address(), std::nullopt);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "No acceptable auth methods");
  // A name target is resolved by the proxy.
  auto by_name = socks(io, port, "localhost:" + std::to_string(echo.port()), proxy::Credentials{"korvane", "s3cret"});
  ASSERT_TRUE(by_name.ok()) << by_name.error().text();
  EXPECT_EQ(echo_once(io, *by_name.value(), "by name"), "by name");
  by_name.value()->close();
}

}  // namespace
