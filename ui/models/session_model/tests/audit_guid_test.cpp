// The audit server's identifier of a connection, asked of a real HTTP server on loopback
// that parses the query itself: its answers decide how many attempts are made, the waits
// between them run on the session's virtual clock, and the query's values cannot add
// parameters of their own.
#include <regex>

#include <support/child_process.hpp>

#include "bridge_fixture.hpp"
#include "common/debug_log.hpp"
#include "common/timer_service.hpp"
#include "models/session_model/session_ffi.hpp"

namespace korvane::testing {
namespace {

constexpr const char* kPeer = "123456789";

// Answers by the last part of the path and prints each request as one JSON line.
constexpr const char* kServer = R"PY(
import http.server, json, sys, urllib.parse
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        u = urllib.parse.urlsplit(self.path)
        q = urllib.parse.parse_qs(u.query, keep_blank_values=True)
        print('req ' + json.dumps({'path': u.path, 'query': q, 'auth': self.headers.get('Authorization'),
                                   'type': self.headers.get('Content-Type')}), flush=True)
        mode = u.path.rsplit('/', 1)[-1]
        status, body = {'missing': (404, b'no such connection'), 'null': (200, b'null'),
                        'guid': (200, b'"guid-7f3a"'), 'empty': (200, b'""'), 'html': (200, b'<html>'),
                        'number': (200, b'42'), 'huge': (200, b'"' + b'g' * (3 << 20) + b'"')}[mode]
        self.send_response(status)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)
print('port', s.server_address[1], flush=True)
s.serve_forever()
)PY";

class AuditServer {
 public:
  AuditServer() {
    server_ = std::make_unique<ChildProcess>(std::vector<std::string>{KORVANE_SYSTEM_PYTHON, "-u", "-c", kServer},
                                             ChildProcess::Env{});
    auto line = server_->line();
    std::smatch m;
    if (line && std::regex_search(*line, m, std::regex("port (\\d+)"))) port_ = std::stoi(m[1].str());
  }
  int port() const { return port_; }
  std::string url(const std::string& mode) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/conn/active/" + mode;
  }
  // The requests received so far.
  const std::vector<json>& requests() {
    for (const std::string& l : server_->available())
      if (l.starts_with("req ")) requests_.push_back(json::parse(l.substr(4)));
    return requests_;
  }
  void clear() {
    requests();
    requests_.clear();
  }

 private:
  std::unique_ptr<ChildProcess> server_;
  int port_ = 0;
  std::vector<json> requests_;
};

class AuditGuidTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    ASSERT_GT(server.port(), 0);
  }
  // A started session of kPeer whose audit address answers in `mode`; the query the peer
  // information starts stops at its option, which is switched on afterwards.
  // `beforeAsk` runs before "allow-ask-for-note" is set (when `askForNote`): a query that the
  // session's own peer information starts meets the same gates as the test's.
  std::unique_ptr<FFI> session(const std::string& address, bool throughCore, json build = json::object(),
                               const std::function<void(FFI&)>& beforeAsk = {}, bool askForNote = true) {
    standin::scenario({{"session", {{"displays", json::array()}, {"fps", 0}}},
                       {"audit", {{"conn/active", address}, {"conn", address}}},
                       {"build", build}});
    core = &boundFFI(parseStartArguments({"multi_window", "1", R"({"type":1})"}));
    auto& bind = core->ffiBind();
    QCoro::waitFor(bind.mainSetLocalOption("access_token", "tok-123"));
    QCoro::waitFor(bind.mainSetLocalOption("enable-vantile-http-on-core", throughCore ? "" : "N"));
    // Not yet asked for (an earlier case may have left it on): the query that peer information
    // starts stops at this gate.
    QCoro::waitFor(bind.mainSetLocalOption("allow-ask-for-note", ""));
    SessionEnv env;
    env.log = &log;
    env.timers = &timers;
    env.renderTextures = false;
    auto f = std::make_unique<FFI>(*core, QUuid::createUuid(), kPeer, std::move(env));
    f->start(kPeer);
    EXPECT_TRUE(pumpUntil([&] { return f->ffiModel().pi.isSet; }));
    pump();
    if (beforeAsk) beforeAsk(*f);
    if (askForNote) QCoro::waitFor(bind.mainSetLocalOption("allow-ask-for-note", "Y"));
    return f;
  }
  // Runs the query to its end; the clock moves only while no request is on its way (the
  // own client's 30-second limit is never reached), and each attempt's start time is kept.
  void query(FFI& f, const std::string& peerId) {
    DebugLog::Capture capture(log);
    starts.clear();
    auto step = [&] {
      while (starts.size() < capture.matching("Querying audit GUID, attempt").size()) starts.push_back(timers.nowMs());
      int64_t due = timers.nextDue();
      if (due >= 0 && due - timers.nowMs() <= 3000) timers.advance(due - timers.nowMs());
    };
    ASSERT_TRUE(driveTask(f.ffiModel().queryAuditGuid(peerId), step));
    lines = capture.lines();
  }
  std::size_t count(const std::string& start) const {
    std::size_t n = 0;
    for (const auto& l : lines) n += l.starts_with(start);
    return n;
  }
  std::vector<int64_t> gaps() const {
    std::vector<int64_t> out;
    for (std::size_t i = 1; i < starts.size(); ++i) out.push_back(starts[i] - starts[i - 1]);
    return out;
  }
  std::string connId(FFI& f) { return core->ffiBind().sessionGetConnSessionId(f.sessionId()); }

 public:
  AuditServer server;
  PlatformFFI* core = nullptr;
  DebugLog log;
  VirtualTimerService timers;
  std::vector<int64_t> starts;
  std::vector<std::string> lines;
};

struct AnswerCase {
  const char* name;
  const char* mode;
  bool throughCore;
  int attempts;
  const char* guid;       // stored in the core afterwards
  const char* logged;     // a line that must be there
  std::size_t errors;     // "Error querying audit GUID" lines
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class AuditAnswers : public AuditGuidTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AuditAnswers, DecideTheAttempts) {
  const AnswerCase& c = GetParam();
  auto f = session(server.url(c.mode), c.throughCore);
  const std::string conn = connId(*f);
  ASSERT_FALSE(conn.empty());
  server.clear();
  query(*f, kPeer);
  const auto& got = server.requests();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(c.attempts));
  for (const json& r : got) {
    EXPECT_EQ(r["path"], std::string("/conn/active/") + c.mode);
    EXPECT_EQ(r["query"], json({{"id", {kPeer}}, {"session_id", {conn}}, {"conn_type", {"0"}}}));
    EXPECT_EQ(r["auth"], "Bearer tok-123");
    EXPECT_EQ(r["type"], "application/json");
  }
  EXPECT_EQ(count("Querying audit GUID, attempt"), static_cast<std::size_t>(c.attempts));
  EXPECT_EQ(count("Error querying audit GUID (attempt "), c.errors);
  EXPECT_EQ(count(c.logged), 1u) << c.logged;
  if (c.attempts == 6) {
    EXPECT_EQ(gaps(), (std::vector<int64_t>{1000, 1000, 2000, 2000, 3000}));
  }
  EXPECT_EQ(core->ffiBind().sessionGetAuditGuid(f->sessionId()), c.guid);
  // No log line quotes a body at length.
  for (const auto& l : lines) EXPECT_LT(l.size(), 1024u);
}

INSTANTIATE_TEST_SUITE_P(
    Server, AuditAnswers,
    ::testing::Values(
        AnswerCase{"not_found", "missing", false, 1, "", "Failed to query audit GUID. Status: 404, Body: no such connection", 0},
        AnswerCase{"null", "null", false, 6, "", "Failed to retrieve audit GUID after 6 attempts", 0},
        AnswerCase{"empty_text", "empty", false, 6, "", "Failed to retrieve audit GUID after 6 attempts", 0},
        AnswerCase{"guid", "guid", false, 1, "guid-7f3a", "Successfully retrieved audit GUID", 0},
        AnswerCase{"not_json", "html", false, 6, "", "Error querying audit GUID (attempt 6): ", 6},
        AnswerCase{"a_number", "number", false, 6, "", "Error querying audit GUID (attempt 1): the body is not a text", 6},
        AnswerCase{"megabytes", "huge", false, 6, "", "Error querying audit GUID (attempt 1): the GUID is 3145728 bytes long", 6},
        AnswerCase{"core_null", "null", true, 6, "", "Failed to retrieve audit GUID after 6 attempts", 0},
        AnswerCase{"core_guid", "guid", true, 1, "guid-7f3a", "Successfully retrieved audit GUID", 0},
        AnswerCase{"core_not_found", "missing", true, 1, "", "Failed to query audit GUID. Status: 404", 0}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(AuditGuidTest, ThePeerIdAddsNoParameters) {
  auto f = session(server.url("guid"), false);
  server.clear();
  const std::string odd = "123?key=abc&conn_type=9#x +%41";
  query(*f, odd);
  ASSERT_EQ(server.requests().size(), 1u);
  json r = server.requests()[0];
  EXPECT_EQ(r["path"], "/conn/active/guid");
  EXPECT_EQ(r["query"], json({{"id", {odd}}, {"session_id", {connId(*f)}}, {"conn_type", {"0"}}}));
}

TEST_F(AuditGuidTest, ARefusedConnectionIsRetriedAndLogged) {
  // A port nothing listens on: bound, then closed.
  int closedPort = 0;
  {
    AuditServer gone;
    closedPort = gone.port();
  }
  auto f = session("http://127.0.0.1:" + std::to_string(closedPort) + "/conn/active/null", false);
  query(*f, kPeer);
  EXPECT_EQ(count("Error querying audit GUID (attempt "), 6u);
  EXPECT_EQ(count("Failed to retrieve audit GUID after 6 attempts"), 1u);
}

TEST_F(AuditGuidTest, ANewConnectionStopsTheQuery) {
  auto f = session(server.url("null"), false);
  server.clear();
  const std::string first = connId(*f);
  DebugLog::Capture capture(log);
  bool reconnected = false;
  auto step = [&] {
    // After the first answer the core reconnects: the connection's session id changes.
    if (!reconnected && server.requests().size() == 1 && timers.nextDue() >= 0) {
      reconnected = true;
      QCoro::waitFor(core->ffiBind().sessionReconnect(f->sessionId(), false));
    }
    int64_t due = timers.nextDue();
    if (reconnected && due >= 0 && due - timers.nowMs() <= 3000) timers.advance(due - timers.nowMs());
  };
  ASSERT_TRUE(driveTask(f->ffiModel().queryAuditGuid(kPeer), step));
  EXPECT_TRUE(capture.contains("connSessionId changed, stopping audit GUID query"));
  // The old connection was asked once; the new one's peer information starts its own query.
  std::size_t old = 0;
  for (const json& r : server.requests()) old += r["query"]["session_id"] == json({first});
  EXPECT_EQ(old, 1u);
  EXPECT_NE(connId(*f), first);
}

TEST_F(AuditGuidTest, GatesStopTheQueryBeforeAnyRequest) {
  struct Case {
    const char* name;
    std::function<std::string(AuditServer&)> address;
    json build;
    std::function<void(AuditGuidTest&, FFI&)> before;
    const char* logged;  // or null: nothing logged
    bool askForNote = true;
  } cases[] = {
      {"accounts disabled", [](AuditServer& s) { return s.url("guid"); }, {{"disable_account", true}}, nullptr, nullptr},
      {"no audit address", [](AuditServer&) { return std::string(); }, json::object(), nullptr, nullptr},
      {"note not asked for", [](AuditServer& s) { return s.url("guid"); }, json::object(), nullptr, nullptr, false},
      {"cached", [](AuditServer& s) { return s.url("guid"); }, json::object(),
       [](AuditGuidTest& t, FFI& f) { QCoro::waitFor(t.core->ffiBind().sessionSetAuditGuid(f.sessionId(), "kept")); },
       "Get cached audit GUID"},
      {"not a web address", [](AuditServer&) { return std::string("file:///etc/passwd"); }, json::object(), nullptr,
       "Error in _queryAuditGuid: the audit address is not an http(s) URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = session(c.address(server), false, c.build,
                     [&](FFI& s) {
                       if (c.before) c.before(*this, s);
                     },
                     c.askForNote);
    server.clear();
    query(*f, kPeer);
    pump();
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(count("Querying audit GUID"), 0u);
    if (c.logged) {
      EXPECT_EQ(count(c.logged), 1u);
    } else {
      EXPECT_TRUE(lines.empty()) << lines.front();
    }
    QCoro::waitFor(f->close());
    f.reset();
    standin::reset();
  }
}

TEST_F(AuditGuidTest, PeerInformationStartsTheQuery) {
  standin::scenario({{"session", {{"displays", json::array()}, {"fps", 0}}},
                     {"audit", {{"conn/active", server.url("guid")}}}});
  core = &boundFFI(parseStartArguments({"multi_window", "1", R"({"type":1})"}));
  auto& bind = core->ffiBind();
  QCoro::waitFor(bind.mainSetLocalOption("allow-ask-for-note", "Y"));
  QCoro::waitFor(bind.mainSetLocalOption("enable-vantile-http-on-core", "N"));
  SessionEnv env;
  env.log = &log;
  env.timers = &timers;
  env.renderTextures = false;
  auto f = std::make_unique<FFI>(*core, QUuid::createUuid(), kPeer, std::move(env));
  f->start(kPeer, {.isFileTransfer = true});
  ASSERT_TRUE(pumpUntil([&] { return !bind.sessionGetAuditGuid(f->sessionId()).empty(); }));
  EXPECT_EQ(bind.sessionGetAuditGuid(f->sessionId()), "guid-7f3a");
  ASSERT_EQ(server.requests().size(), 1u);
  // A file transfer is kind 1 for the audit server.
  EXPECT_EQ(server.requests()[0]["query"]["conn_type"], json({"1"}));
  QCoro::waitFor(f->close());
}

TEST_F(AuditGuidTest, ASessionGoneDuringTheRequestEndsTheQueryQuietly) {
  auto f = session(server.url("null"), false);
  server.clear();
  DebugLog::Capture capture(log);
  detach(f->ffiModel().queryAuditGuid(kPeer));
  ASSERT_TRUE(pumpUntil([&] { return server.requests().size() == 1; }));
  f.reset();
  pump(50);
  // Nothing more is asked and nothing fails once the session is gone.
  int64_t due = timers.nextDue();
  if (due >= 0) timers.advance(due - timers.nowMs() + 5000);
  pump(50);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(capture.contains("Error"));
}

}  // namespace
}  // namespace korvane::testing
