// HTTP through the stand-in core and the download protocol of the common channel,
// against a Python HTTP server on loopback that the test starts.
#include <support/child_process.hpp>

#include <fstream>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "calls_fixture.hpp"

namespace {

using namespace standin_test;
using korvane::testing::ChildProcess;
using korvane::testing::run_python;

// /echo answers what it got; /bytes/N N bytes 0..255 repeated; /status/N that status;
// /redirect goes to /echo; /order holds its first request until the second one was
// answered; /file/N a body of N bytes with its length; /stall announces a length and
// then stalls. The server ends when its input is closed.
constexpr const char* kServer = R"PY(
import http.server, json, os, sys, threading
order_lock = threading.Lock()
order_seen = [0]
second_done = threading.Event()
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *a): pass
    def body(self):
        n = int(self.headers.get('Content-Length') or 0)
        return self.rfile.read(n) if n else b''
    def send(self, code, data, headers=()):
        self.send_response(code)
        for k, v in headers: self.send_header(k, v)
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def handle_any(self):
        got = self.body()
        p = self.path
        if p.startswith('/echo'):
            out = {'method': self.command, 'path': p, 'body': got.decode('latin-1'),
                   'headers': {k: v for k, v in self.headers.items()}}
            self.send(200, json.dumps(out).encode(), [('X-Reply', 'echo'), ('X-Twice', 'a'), ('X-Twice', 'b')])
        elif p.startswith('/bytes/'):
            n = int(p.split('/')[2])
            self.send(200, bytes(i % 256 for i in range(n)), [('Content-Type', 'application/octet-stream')])
        elif p.startswith('/status/'):
            code = int(p.split('/')[2])
            self.send(code, ('status %d' % code).encode())
        elif p == '/redirect':
            self.send(302, b'', [('Location', '/echo/after-redirect')])
        elif p == '/order':
            with order_lock:
                order_seen[0] += 1
                mine = order_seen[0]
            if mine == 1:
                print('first order request', flush=True)
                second_done.wait(20)
                self.send(200, got)
            else:
                self.send(200, got)
                second_done.set()
        elif p.startswith('/file/'):
            n = int(p.split('/')[2])
            self.send(200, b'k' * n)
        elif p == '/stall':
            self.send_response(200)
            self.send_header('Content-Length', '1000000')
            self.end_headers()
            self.wfile.write(b'0123456789')
            self.wfile.flush()
            stop.wait(30)
        else:
            self.send(404, b'')
    do_GET = do_POST = do_PUT = do_DELETE = handle_any
stop = threading.Event()
s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)
s.daemon_threads = True
threading.Thread(target=s.serve_forever, daemon=True).start()
print('port', s.server_address[1], flush=True)
sys.stdin.read()
stop.set()
os._exit(0)
)PY";

// The fixture runs one Python server per test, on a port the system picks. request() only starts a
// request and outcome() polls for its result, and the two are linked by nothing but the URL. A
// test that uses a URL again therefore collects the earlier outcome first, or relies on outcomes
// coming in the order the requests started.
class HttpCalls : public CallsTest {
 protected:
  void SetUp() override {
    CallsTest::SetUp();
    auto script = home_.path() / "server.py";
    // The stream is a temporary that is closed at the end of this statement, so the script is
    // complete on disk before Python opens it.
    std::ofstream(script) << kServer;
    // The piped input keeps the server alive: its main thread blocks reading it and exits once the
    // pipe is closed.
    server_ = std::make_unique<ChildProcess>(std::vector<std::string>{KORVANE_SYSTEM_PYTHON, script.string()},
                                             ChildProcess::Env{}, ChildProcess::Input::Pipe);
    // The server prints this line after its socket is bound and listening, so reading it also
    // means that connections can be made.
    auto line = server_->line();
    ASSERT_TRUE(line && line->starts_with("port ")) << line.value_or("<none>");
    // Skips the five characters of "port ": "port 40123" gives "40123".
    base_ = "http://127.0.0.1:" + line->substr(5);
  }
  void TearDown() override {
    standin::reset();  // ends the transfers before the server goes
    server_.reset();
    CallsTest::TearDown();
  }
  // A missing body is passed as a null pointer, which is distinct from an empty text. The call
  // itself answers success even for a URL or method that cannot work; such failures show up only
  // in outcome().
  void request(const std::string& url, const std::string& method, std::optional<std::string> body,
               const std::string& header = "{\"Content-Type\": \"application/json\"}") {
    json m = call([&](int64_t p) {
      wire_main_http_request(p, text(url), text(method), body ? text(*body) : nullptr, text(header));
    });
    EXPECT_EQ(m, json({0, nullptr}));
  }
  // Polls as the UI does until the outcome is there: null or the response object.
  json outcome(const std::string& url) {
    // 6000 rounds of 5 ms allow about 30 seconds.
    for (int i = 0; i < 6000; ++i) {
      json v = value([&](int64_t p) { wire_main_get_http_status(p, text(url)); });
      // A single space means the request is still running. A string is the response as JSON text
      // and gets parsed; null, the failed or unknown request, is returned as it is.
      if (v != " ") return v.is_string() ? json::parse(v.get<std::string>()) : v;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "no outcome for " << url;
    // A string is neither an object nor null, so after a timeout both kinds of check made by the
    // tests fail as well.
    return "<timeout>";
  }

  std::unique_ptr<ChildProcess> server_;
  std::string base_;
};

TEST_F(HttpCalls, RequestsCarryMethodBodyAndHeadersAndAnswerStatusHeadersAndBody) {
  struct Case {
    const char* method;
    std::optional<std::string> body;
    const char* sent_method;
  };
  // Methods are given in lower case and must reach the server in upper case. The "ü" takes two
  // bytes in UTF-8 and so shows whether the body is sent unchanged.
  for (const Case& c : std::vector<Case>{{"get", std::nullopt, "GET"},
                                         {"post", "{\"a\": \"ü\"}", "POST"},
                                         {"put", "x=1", "PUT"},
                                         {"delete", std::nullopt, "DELETE"},
                                         {"post", std::nullopt, "POST"}}) {
    // The two "post" rows share this URL. That works because the first outcome has been collected
    // before the second request starts.
    std::string url = base_ + "/echo/" + c.method;
    request(url, c.method, c.body, "{\"Content-Type\": \"application/json\", \"X-Test\": \"yes\"}");
    json r = outcome(url);
    ASSERT_TRUE(r.is_object()) << c.method << " " << r.dump();
    EXPECT_EQ(r["status_code"], 200);
    EXPECT_EQ(r["headers"]["X-Reply"], "echo");
    // The server sends X-Twice as two header lines; repeated headers are joined with a comma and a
    // space.
    EXPECT_EQ(r["headers"]["X-Twice"], "a, b");
    json echo = json::parse(r["body"].get<std::string>());
    EXPECT_EQ(echo["method"], c.sent_method);
    // The server reads the body as Latin-1: compare the bytes.
    EXPECT_EQ(run_python("import json,sys\nprint(json.loads(sys.stdin.read())['body'].encode('latin-1').decode(), end='')\n",
                         r["body"].get<std::string>()),
              c.body.value_or(""))
        << c.method;
    EXPECT_EQ(echo["headers"]["Content-Type"], "application/json");
    EXPECT_EQ(echo["headers"]["X-Test"], "yes");
    // The outcome is handed out once.
    EXPECT_EQ(value([&](int64_t p) { wire_main_get_http_status(p, text(url)); }), nullptr);
  }
}

TEST_F(HttpCalls, BodiesAreTextsEvenWhenBinaryInvalidOrLarge) {
  // The sizes cover an empty body, a lone NUL byte, both sides of one full cycle of byte values,
  // and a body just over 8 MiB.
  for (int n : {0, 1, 255, 256, 3000, 8 * 1024 * 1024 + 7}) {
    std::string url = base_ + "/bytes/" + std::to_string(n);
    request(url, "get", std::nullopt);
    json r = outcome(url);
    ASSERT_TRUE(r.is_object()) << n;
    EXPECT_EQ(r["status_code"], 200);
    // Python's decoder with replacement is the oracle for the lossy text.
    std::string want = run_python(
        "import hashlib,sys\nn=int(sys.stdin.read())\n"
        "t=bytes(i%256 for i in range(n)).decode('utf-8','replace').encode('utf-8')\n"
        "print(len(t), hashlib.sha256(t).hexdigest())\n",
        std::to_string(n));
    std::string body = r["body"].get<std::string>();
    // Length and hash are compared instead of the texts, so a mismatch does not print megabytes.
    // The body is read as raw bytes, without a second decoding that could change it.
    std::string got = run_python("import hashlib,sys\nt=sys.stdin.buffer.read()\nprint(len(t), hashlib.sha256(t).hexdigest())\n",
                                 body);
    EXPECT_EQ(got, want) << n;
  }
}

TEST_F(HttpCalls, StatusesRedirectsFailuresAndBadArguments) {
  // An error status is still a complete response with status and body. Null is kept for requests
  // that got no response.
  request(base_ + "/status/404", "get", std::nullopt);
  EXPECT_EQ(outcome(base_ + "/status/404")["status_code"], 404);
  EXPECT_EQ(outcome(base_ + "/status/404"), nullptr);  // nothing left under that URL
  request(base_ + "/status/500", "post", "{}");
  EXPECT_EQ(outcome(base_ + "/status/500")["body"], "status 500");

  request(base_ + "/redirect", "get", std::nullopt);
  // The outcome is filed under the URL that was asked for, not under the one the redirect led to.
  json r = outcome(base_ + "/redirect");
  EXPECT_EQ(r["status_code"], 200);
  EXPECT_EQ(json::parse(r["body"].get<std::string>())["path"], "/echo/after-redirect");

  // A port where nothing listens: the request fails (null).
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The address is zeroed, so the port is 0 and bind() lets the system choose one; getsockname()
  // then reads it back. The socket is never put into listening state and is closed before use, so
  // connecting to that port is refused.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // sin_port is in network byte order, hence ntohs before it is printed.
  std::string refused = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
  close(fd);

  struct Bad {
    std::string url, method, header;
  };
  // One row per reason to fail: nobody listens, the method is not supported, the scheme is not
  // HTTP, and the address has an unclosed bracket. request() still expects the call itself to
  // succeed for each.
  for (const Bad& b : std::vector<Bad>{{refused, "get", "{}"},
                                       {base_ + "/echo/m", "patch", "{}"},
                                       {"file:///etc/passwd", "get", "{}"},
                                       {"http://[::1", "get", "{}"}}) {
    request(b.url, b.method, std::nullopt, b.header);
    EXPECT_EQ(outcome(b.url), nullptr) << b.url << " " << b.method;
  }
  // Headers that are not a JSON object, or would split the request, are left out.
  for (const char* header : {"not json", "[1,2]", "{\"X-Bad\": \"a\\r\\nX-Injected: 1\", \"X-Num\": 5}"}) {
    // In the third header text the line break is a JSON escape, so it becomes real CR and LF bytes
    // only once the JSON is parsed; a check of the raw text would miss it.
    request(base_ + "/echo/h", "get", std::nullopt, header);
    // Parsing the body also requires that the request went through: bad headers are dropped
    // without failing it.
    json e = json::parse(outcome(base_ + "/echo/h")["body"].get<std::string>());
    EXPECT_FALSE(e["headers"].contains("X-Injected")) << header;
    EXPECT_FALSE(e["headers"].contains("X-Bad")) << header;
    // The number 5 is valid JSON but not a string, so this header is left out too and not
    // converted.
    EXPECT_FALSE(e["headers"].contains("X-Num")) << header;
  }
  // Asking for a URL nobody requested answers failure, not "running" for ever.
  EXPECT_EQ(value([&](int64_t p) { wire_main_get_http_status(p, text(base_ + "/never")); }), nullptr);
}

TEST_F(HttpCalls, TwoRequestsToOneUrlAreAnsweredInTheOrderTheyStarted) {
  // The server answers the second request first; the outcomes still come first to first.
  std::string url = base_ + "/order";
  // The server prints a line for the first request and then holds it for up to 20 seconds until
  // the second has been answered.
  request(url, "post", "first");
  // The second starts only once the first reached the server, so the server's order is known.
  ASSERT_FALSE(server_->until("first order request").empty());
  request(url, "post", "second");
  // The URL is the same for both, so the echoed body is what tells the two outcomes apart.
  json one = outcome(url);
  json two = outcome(url);
  ASSERT_TRUE(one.is_object() && two.is_object());
  EXPECT_EQ(one["body"], "first");
  EXPECT_EQ(two["body"], "second");
  EXPECT_EQ(outcome(url), nullptr);
}

// A loopback port where nothing listens (the race with another binder is harmless here:
// the port is only used by the test that picked it).
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 in the zeroed address makes bind() pick an unused port, which getsockname() below reads
  // back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Tries to connect until something accepts, since a freshly started process needs time to open its
// port. 2000 tries with 5 ms pauses give it about 10 seconds.
bool listening(int port) {
  for (int i = 0; i < 2000; ++i) {
    // A new socket is used for each try, because POSIX leaves the state of a socket unspecified
    // after a failed connect.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST_F(HttpCalls, RequestsGoThroughTheProxySetting) {
  int port = free_port();
  ChildProcess socks({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "ann", "-P",
                      "pw"},
                     {});
  // Without this wait the first row could fail simply because the proxy was not up yet.
  ASSERT_TRUE(listening(port));
  struct Case {
    std::string proxy, user, password;
    bool answered;
  };
  // Picked while the proxy already holds its own port, so the two cannot be the same.
  int dead = free_port();
  // The address is accepted with and without the socks5 scheme. The last two rows matter most: the
  // server is reachable directly on loopback, so an answer there would mean that the request had
  // gone around the proxy.
  for (const Case& c : std::vector<Case>{{"127.0.0.1:" + std::to_string(port), "ann", "pw", true},
                                         {"socks5://127.0.0.1:" + std::to_string(port), "ann", "pw", true},
                                         {"127.0.0.1:" + std::to_string(port), "ann", "wrong", false},
                                         {"127.0.0.1:" + std::to_string(dead), "", "", false}}) {
    call([&](int64_t p) { wire_main_set_socks(p, text(c.proxy), text(c.user), text(c.password)); });
    // The status is true in all four rows, even with a wrong password or a dead port: it tells
    // that a proxy is set, not that it works.
    EXPECT_EQ(value([](int64_t p) { wire_main_get_proxy_status(p); }), true);
    std::string url = base_ + "/echo/proxied";
    request(url, "get", std::nullopt);
    json r = outcome(url);
    EXPECT_EQ(r.is_object(), c.answered) << c.proxy << " " << c.password << " " << r.dump();
  }
}

TEST_F(HttpCalls, DownloadsReportProgressAndCanBeCancelled) {
  // Port 700 collects the global events. The number given to wait_messages is a running total, so
  // the test asks for 1, 2, 3 and so on and finds the newest event at that number minus one.
  wire_start_global_event_stream(700, text("main"));
  std::string url = base_ + "/file/300000";
  call([&](int64_t p) { wire_main_set_common(p, text("download-new-version"), text(url)); });
  auto events = wait_messages(700, 1);
  ASSERT_EQ(events.size(), 1u);
  json started = json::parse(events[0][1].get<std::string>());
  ASSERT_EQ(started["name"], "download-new-version");
  // The progress queries and the remove and cancel calls take this id, while the extraction is
  // asked for by URL.
  std::string id = started["id"];

  json state;
  for (int i = 0; i < 6000; ++i) {
    state = json::parse(sync(wire_main_get_common_sync(text("download-data-" + id)))[0].get<std::string>());
    // The type is tested first, so that two equal values that are not numbers yet do not end the
    // loop early.
    if (state["total_size"].is_number() && state["downloaded_size"] == state["total_size"]) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The whole object is compared, so a missing or an extra field fails as well.
  EXPECT_EQ(state, json({{"total_size", 300000}, {"downloaded_size", 300000}, {"error", nullptr}}));

  call([&](int64_t p) { wire_main_set_common(p, text("extract-update-dmg"), text(url)); });
  events = wait_messages(700, 2);
  ASSERT_EQ(events.size(), 2u);
  // An empty err means that the extraction succeeded.
  EXPECT_EQ(json::parse(events[1][1].get<std::string>()), json({{"name", "extract-update-dmg"}, {"err", ""}}));
  // No event is expected from this call or from the removal. One would shift the indexes below,
  // where the third event has to be the start of the stalled download.
  call([&](int64_t p) { wire_main_set_common(p, text("update-me"), text(url)); });
  call([&](int64_t p) { wire_main_set_common(p, text("remove-downloader"), text(id)); });
  // For an unknown id the answer is plain text with an "error:" prefix and not JSON, so it is
  // compared without parsing.
  EXPECT_EQ(common("download-data-" + id), "error:Downloader not found");

  // A stalled download is cancelled; its partial file is removed.
  call([&](int64_t p) { wire_main_set_common(p, text("download-new-version"), text(base_ + "/stall")); });
  events = wait_messages(700, 3);
  ASSERT_EQ(events.size(), 3u);
  std::string stalled = json::parse(events[2][1].get<std::string>())["id"];
  for (int i = 0; i < 6000; ++i) {
    json s = json::parse(common("download-data-" + stalled));
    // The server announces 1000000 bytes, sends 10 and then waits. Seeing 10 shows that the
    // transfer is under way when it is cancelled.
    if (s["downloaded_size"] == 10) {
      EXPECT_EQ(s["total_size"], 1000000);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  call([&](int64_t p) { wire_main_set_common(p, text("cancel-downloader"), text(stalled)); });
  // A cancelled download is gone in the same way as a removed one; no "cancelled" state remains to
  // be queried.
  EXPECT_EQ(common("download-data-" + stalled), "error:Downloader not found");

  // A failed download says so.
  call([&](int64_t p) { wire_main_set_common(p, text("download-new-version"), text(base_ + "/status/404")); });
  events = wait_messages(700, 4);
  // A download that will fail still gets a start event with an id. The failure is reported later,
  // in its progress state.
  std::string failed = json::parse(events[3][1].get<std::string>())["id"];
  json s;
  // The condition fetches the state anew on each pass and stores it in s, so after the loop s
  // holds the state that ended it.
  for (int i = 0; i < 6000 && !(s = json::parse(common("download-data-" + failed)))["error"].is_string(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(s["error"], "HTTP status 404");
  call([&](int64_t p) { wire_main_set_common(p, text("extract-update-dmg"), text(base_ + "/status/404")); });
  events = wait_messages(700, 5);
  // There is no finished file for this URL, so the extraction must report an error; its wording is
  // left open.
  EXPECT_NE(json::parse(events[4][1].get<std::string>())["err"], "");
}

// The UI removes the downloader before it asks for the extraction: the finished file stays
// for it. The scenario scripts the failures; an address that is no web address is refused.
TEST_F(HttpCalls, TheExtractionFindsARemovedDownloadAndFailuresAreScripted) {
  wire_start_global_event_stream(710, text("main"));
  std::string url = base_ + "/file/5000";
  call([&](int64_t p) { wire_main_set_common(p, text("download-new-version"), text(url)); });
  auto events = wait_messages(710, 1);
  ASSERT_EQ(events.size(), 1u);
  std::string id = json::parse(events[0][1].get<std::string>())["id"];
  json state;
  for (int i = 0; i < 6000; ++i) {
    state = json::parse(common("download-data-" + id));
    if (state["downloaded_size"] == 5000) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The download must be complete before it is removed, because this test is about a finished file
  // outliving its entry.
  ASSERT_EQ(state["downloaded_size"], 5000);
  call([&](int64_t p) { wire_main_set_common(p, text("remove-downloader"), text(id)); });
  EXPECT_EQ(common("download-data-" + id), "error:Downloader not found");
  // The id is unknown by now, so the file can be found only through the URL it was downloaded
  // from.
  call([&](int64_t p) { wire_main_set_common(p, text("extract-update-dmg"), text(url)); });
  events = wait_messages(710, 2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(json::parse(events[1][1].get<std::string>()), json({{"name", "extract-update-dmg"}, {"err", ""}}));

  call([&](int64_t p) { wire_main_set_common(p, text("download-new-version"), text("file:///etc/passwd")); });
  events = wait_messages(710, 3);
  ASSERT_EQ(events.size(), 3u);
  // A refused address gets an event with an error in place of an id. Comparing the whole object
  // shows that no id is given out.
  EXPECT_EQ(json::parse(events[2][1].get<std::string>()),
            json({{"name", "download-new-version"}, {"error", "unsupported download address"}}));

  // The progress texts are used up one per query: the first answers "not json", the second
  // "error:x", and the third gives the real state again. This is why the queries below are single
  // calls and not a polling loop.
  standin::scenario({{"update", {{"progress", {"not json", "error:x"}}, {"extract_error", "damaged"}}}});
  call([&](int64_t p) { wire_main_set_common(p, text("download-new-version"), text(url)); });
  events = wait_messages(710, 4);
  ASSERT_EQ(events.size(), 4u);
  std::string next = json::parse(events[3][1].get<std::string>())["id"];
  EXPECT_EQ(common("download-data-" + next), "not json");
  EXPECT_EQ(common("download-data-" + next), "error:x");
  EXPECT_TRUE(json::parse(common("download-data-" + next)).is_object());
  // The URL is one whose extraction succeeded above, so the error can come only from the scenario.
  call([&](int64_t p) { wire_main_set_common(p, text("extract-update-dmg"), text(url)); });
  events = wait_messages(710, 5);
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(json::parse(events[4][1].get<std::string>())["err"], "damaged");

  // The new scenario makes the start itself fail: its text arrives in the event's error field, as
  // with the refused address above.
  standin::scenario({{"update", {{"download_error", "refused"}}}});
  call([&](int64_t p) { wire_main_set_common(p, text("download-new-version"), text(url)); });
  events = wait_messages(710, 6);
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(json::parse(events[5][1].get<std::string>())["error"], "refused");
}

}  // namespace
