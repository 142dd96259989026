// The HTTP service against the fake account server on loopback: both routes (through the
// stand-in core's libcurl and through the UI's own Qt client), the route choice, the
// core's polling answers on the virtual clock, one core request per URL at a time, and
// the own client's time limit and TLS check.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <memory>

#include "account_server_fixture.hpp"
#include "common/debug_log.hpp"
#include "common/tasks.hpp"
#include "instance_context_fixture.hpp"
#include "main/http_env.hpp"
#include "models/http_service.hpp"

namespace korvane {
namespace {

using testing::ContextTest;
using testing::FakeAccountServer;
using testing::pumpUntil;
using json = nlohmann::ordered_json;
using http::HttpError;
using http::HttpMethod;
using http::HttpResponse;

// What one request leaves behind, shared by the detached coroutine and the test. A test may read
// response or error once done is set; while the request runs, both are empty.
struct Outcome {
  std::optional<HttpResponse> response;
  std::optional<std::string> error;
  bool done = false;
};

// Runs a lazily awaited request without blocking the test. The task and the outcome are coroutine
// parameters rather than captures: parameters live in the coroutine frame, while the closure is a
// temporary that dies when the detach statement ends. Captures would dangle after the first
// suspension.
std::shared_ptr<Outcome> start(QCoro::Task<HttpResponse> task) {
  auto out = std::make_shared<Outcome>();
  detach([](QCoro::Task<HttpResponse> t, std::shared_ptr<Outcome> o) -> QCoro::Task<> {
    try {
      HttpResponse r = co_await std::move(t);
      o->response = std::move(r);
    } catch (const std::exception& e) {
      o->error = e.what();
    }
    // Set last and outside the try, so a failed request also ends the loops that wait for done.
    o->done = true;
  }(std::move(task), out));
  return out;
}

// A header of a logged request, by name in any case; "" when absent.
std::string header(const json& request, const std::string& name) {
  // Each logged header is a pair of name and value, so if a name is repeated the first value wins.
  for (auto& h : request["headers"])
    if (QString::fromStdString(h[0].get<std::string>()).compare(QString::fromStdString(name), Qt::CaseInsensitive) == 0)
      return h[1].get<std::string>();
  return "";
}

class HttpServiceTest : public ContextTest {
 protected:
  // The server is started after the base fixture is up and, in TearDown, stopped before the base
  // fixture goes down.
  void SetUp() override {
    ContextTest::SetUp();
    server_ = std::make_unique<FakeAccountServer>();
  }
  void TearDown() override {
    server_.reset();
    ContextTest::TearDown();
  }
  QUrl url(const std::string& path) { return QUrl(QString::fromStdString(server_->base() + path)); }
  // Blocks until the core has taken the option, so a request started on the next line already sees
  // it.
  void setLocal(InstanceContext& ctx, const std::string& key, const std::string& value) {
    QCoro::waitFor(ctx.bind().mainSetLocalOption(key, value));
  }
  // Waits (bounded) for the outcome, moving the virtual clock so that polls go on.
  bool finish(InstanceContext& ctx, const std::shared_ptr<Outcome>& o) {
    // Each check first moves the clock by one poll interval. A core request sleeping between polls
    // waits on that clock, not on real time, so pumping events alone would never wake it.
    return pumpUntil([&] {
      clockOf(ctx).advance(http::kCorePollMs);
      return o->done;
    });
  }
  std::unique_ptr<FakeAccountServer> server_;
};

enum class Route { core, own };

struct RouteCase {
  const char* name;
  const char* option;  // local "enable-vantile-http-on-core"; nullptr = unset
  bool proxy;          // what the core reports of its proxy
  Route route;
};

// Of the five cases only "N" without a proxy takes the own client: an unset option counts as the
// core, and a proxy known to the core overrides "N". The route is proved twice, by the number of
// requests begun in the core and by the user agent the server saw.
TEST_F(HttpServiceTest, TheRouteFollowsTheOptionAndTheCoresProxy) {
  const RouteCase cases[] = {
      {"unset, no proxy", nullptr, false, Route::core},
      {"unset, proxy", nullptr, true, Route::core},
      {"Y, no proxy", "Y", false, Route::core},
      {"N, no proxy", "N", false, Route::own},
      {"N, proxy", "N", true, Route::core},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both logs start empty in each case, because the counts below must come from this case's
    // single request.
    standin::reset();
    server_->reset();
    answers({{"main_get_proxy_status", c.proxy}});
    auto& ctx = boundContext();
    // A null option is left unwritten, so the first two cases test an option that was not set
    // rather than one set to an empty text.
    if (c.option) setLocal(ctx, http::kHttpOnCoreOption, c.option);
    server_->script("GET", "/api/route", json::array({{{"status", 200}, {"body", "routed"}}}));
    auto o = start(http::get(httpEnv(ctx), url("/api/route")));
    ASSERT_TRUE(finish(ctx, o));
    ASSERT_FALSE(o->error) << *o->error;
    EXPECT_EQ(o->response->statusCode, 200);
    EXPECT_EQ(o->response->body, "routed");
    EXPECT_EQ(calls("main_http_request").size(), c.route == Route::core ? 1u : 0u);
    auto log = server_->requests();
    ASSERT_EQ(log.size(), 1u);
    // Qt's client names itself in the user agent; libcurl in the core sends none.
    bool fromQt = header(log[0], "User-Agent").find("Mozilla") != std::string::npos;
    EXPECT_EQ(fromQt, c.route == Route::own);
  }
}

// One request to send. The wire name serves both to script the server's reply and to check the
// logged method. A body of nullopt means no body is passed.
struct MethodCase {
  const char* name;
  HttpMethod method;
  const char* wire;
  std::optional<QString> body;
  bool withHeaders;
};

// Ten runs, five requests on each of the two routes, with the same expectations for both: a caller
// must not be able to tell which route carried its request.
TEST_F(HttpServiceTest, EveryMethodReachesTheServerWithItsHeadersAndBodyOnBothRoutes) {
  const MethodCase cases[] = {
      {"GET without headers", HttpMethod::get, "GET", std::nullopt, false},
      {"POST without headers", HttpMethod::post, "POST", QString(R"({"id":"123","uuid":"u"})"), false},
      {"POST with the sign-in header", HttpMethod::post, "POST", QString("{}"), true},
      {"PUT", HttpMethod::put, "PUT", QString(R"({"guid":"g","note":"n\u00e9"})"), true},
      {"DELETE with a body", HttpMethod::del, "DELETE", QString(R"(["1","2"])"), true},
  };
  for (const char* option : {"Y", "N"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (option[0] == 'Y' ? " through the core" : " through the own client"));
      standin::reset();
      server_->reset();
      auto& ctx = boundContext();
      setLocal(ctx, http::kHttpOnCoreOption, option);
      setLocal(ctx, "access_token", "tok-42");
      server_->script(c.wire, "/api/m",
                      json::array({{{"status", 201}, {"body", "é ok"}, {"headers", {{"X-Reply", "yes"}}}}}));
      // Stays nullopt in the cases without headers. The Content-Type check below still expects
      // application/json there, so the service has to supply it itself.
      std::optional<http::HttpHeaders> headers;
      if (c.withHeaders) {
        // The header is built from the access_token stored above and gives "Bearer tok-42". That
        // map holds nothing but Authorization, so the content type is added by hand.
        headers = http::getHttpHeaders(ctx.bind());
        headers->insert("Content-Type", "application/json");
      }
      http::HttpService service(httpEnv(ctx));
      // The query ends in a key with an empty value, to catch a route that rewrites the URL: the
      // server must log exactly "/api/m?x=1&y=".
      auto o = start(service.sendRequest(url("/api/m?x=1&y="), c.method, headers, c.body));
      ASSERT_TRUE(finish(ctx, o));
      ASSERT_FALSE(o->error) << *o->error;
      EXPECT_EQ(o->response->statusCode, 201);
      // The body is raw bytes; decoding turns the two UTF-8 bytes of the accented letter back into
      // one character.
      EXPECT_EQ(http::decode_http_response(*o->response), QString("é ok"));
      EXPECT_EQ(o->response->headers.value("X-Reply"), "yes");

      auto log = server_->requests();
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0]["method"], c.wire);
      EXPECT_EQ(log[0]["target"], "/api/m?x=1&y=");
      EXPECT_EQ(header(log[0], "Content-Type"), "application/json");
      EXPECT_EQ(header(log[0], "Authorization"), c.withHeaders ? "Bearer tok-42" : "");
      // The log shows a request without a body as an empty text, so nullopt is compared with "".
      EXPECT_EQ(log[0]["body"].get<std::string>(), c.body ? c.body->toStdString() : "");
    }
  }
}

// With no token stored the header is still present, with the trailing space after Bearer and
// nothing behind it.
TEST_F(HttpServiceTest, TheSignInHeaderWithoutATokenIsBearerAlone) {
  auto& ctx = boundContext();
  EXPECT_EQ(http::getHttpHeaders(ctx.bind()), (http::HttpHeaders{{"Authorization", "Bearer "}}));
}

// The first poll needs no clock movement; the three after it each wait one interval. With three
// blank answers before the real one, the request therefore takes at least three intervals.
TEST_F(HttpServiceTest, ACoreAnswerAfterThreePollsTakesThreePollIntervals) {
  const std::string answer = R"({"status_code":200,"headers":{"a":"b"},"body":"done"})";
  // A single space is the core's way of saying that no answer is there yet, and it leads to
  // another poll. The fourth entry is the real answer, given as JSON text.
  standin::scenario({{"calls",
                      {{"main_get_http_status",
                        {{"sequence", json::array({{{"value", " "}}, {{"value", " "}}, {{"value", " "}},
                                                   {{"value", answer}}})}}}}}});
  auto& ctx = boundContext();
  int64_t begin = clockOf(ctx).nowMs();
  auto o = start(http::get(httpEnv(ctx), url("/api/slow")));
  // Only events are pumped here. If the first poll waited on the clock, this would run out.
  ASSERT_TRUE(pumpUntil([&] { return calls("main_get_http_status").size() == 1; }));
  auto& clock = clockOf(ctx);
  // Counting starts at 2 because the first poll has been made. Poll 4 is the one that receives the
  // answer.
  for (int poll = 2; poll <= 4; ++poll) {
    // The next poll waits on the clock, and nothing is answered meanwhile.
    ASSERT_TRUE(pumpUntil([&] { return clock.nextDue() == clock.nowMs() + http::kCorePollMs; }));
    EXPECT_FALSE(o->done);
    // Must follow the wait for the timer. If the clock moved before the timer was set, the timer
    // would fall due one interval later than this step reaches, and the poll would not come.
    clock.advance(http::kCorePollMs);
    ASSERT_TRUE(pumpUntil([&] { return calls("main_get_http_status").size() == std::size_t(poll); }));
  }
  ASSERT_TRUE(pumpUntil([&] { return o->done; }));
  ASSERT_FALSE(o->error) << *o->error;
  EXPECT_GE(clockOf(ctx).nowMs() - begin, 3 * http::kCorePollMs);
  EXPECT_EQ(o->response->body, "done");
  EXPECT_EQ(o->response->headers.value("a"), "b");
  auto started = calls("main_http_request");
  ASSERT_EQ(started.size(), 1u);
  // The form in which the core gets a request: the method in lower case, a missing body as null
  // rather than "", and the headers as one JSON text with the default content type.
  EXPECT_EQ(started[0]["method"], "get");
  EXPECT_TRUE(started[0]["body"].is_null());
  EXPECT_EQ(started[0]["header"], R"({"Content-Type":"application/json"})");
}

struct AnswerCase {
  const char* name;
  json status;  // the core's answer: null = nothing
  const char* error;  // "" = parses
};

// The text secret-token marks content from the answer. When parsing fails it may appear neither in
// the error nor in a log line. The last row is the counterpart: a 404 in the right form is a
// response, not an error, and its body is passed on.
TEST_F(HttpServiceTest, CoreAnswersThatAreNotAResponseFailWithoutQuotingThem) {
  const AnswerCase cases[] = {
      {"nothing", nullptr, "The HTTP request failed"},
      {"status as text", R"({"status_code":"200","headers":{},"body":"secret-token"})", "Failed to parse response."},
      {"status real", R"({"status_code":200.5,"headers":{},"body":"secret-token"})", "Failed to parse response."},
      {"body not text", R"({"status_code":200,"headers":{},"body":{"t":"secret-token"}})", "Failed to parse response."},
      {"header value not text", R"({"status_code":200,"headers":{"a":1},"body":"secret-token"})",
       "Failed to parse response."},
      {"not JSON", "secret-token", "Failed to parse response."},
      {"a list", R"(["secret-token"])", "Failed to parse response."},
      {"empty", "", "Failed to parse response."},
      {"well formed", R"({"status_code":404,"headers":{},"body":"secret-token"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin::reset();
    json status = c.status.is_null() ? json{{"value", nullptr}} : json{{"value", c.status}};
    standin::scenario({{"calls", {{"main_get_http_status", status}}}});
    auto& ctx = boundContext();
    // Begins before the request, so lines written at any point of it are caught.
    DebugLog::Capture capture(ctx.log());
    auto o = start(http::get(httpEnv(ctx), url("/api/x")));
    ASSERT_TRUE(finish(ctx, o));
    if (!*c.error) {
      ASSERT_FALSE(o->error) << *o->error;
      EXPECT_EQ(o->response->statusCode, 404);
      continue;
    }
    ASSERT_TRUE(o->error);
    // Finding the text at position 0 makes this a prefix check, so further detail may follow the
    // message.
    EXPECT_EQ(o->error->rfind(c.error, 0), 0u) << *o->error;
    EXPECT_EQ(o->error->find("secret-token"), std::string::npos);
    for (auto& line : capture.lines()) EXPECT_EQ(line.find("secret-token"), std::string::npos) << line;
    // The log must name the failure and give a size in bytes in place of the content. A newline is
    // added after each line so that the search text, which ends in one, matches only where the
    // logged line ends.
    if (std::string(c.error) == "Failed to parse response.") {
      std::string all;
      for (auto& line : capture.lines()) all += line + "\n";
      EXPECT_NE(all.find("Failed to parse response\n"), std::string::npos) << all;
      EXPECT_NE(all.find(" bytes"), std::string::npos) << all;
    }
  }
}

// Both requests draw on one sequence of answers. Run in turn, the first takes the blank and
// "first" and the second takes "second"; if they overlapped, the second could take an answer meant
// for the first.
TEST_F(HttpServiceTest, TwoCoreRequestsToOneUrlRunOneAfterTheOther) {
  // The core hands over its answer as text, so the inner object is dumped to a string before it is
  // wrapped.
  auto answer = [](const char* body) {
    return json{{"value", json{{"status_code", 200}, {"headers", json::object()}, {"body", body}}.dump()}};
  };
  standin::scenario(
      {{"calls", {{"main_get_http_status", {{"sequence", json::array({{{"value", " "}}, answer("first"),
                                                                      answer("second")})}}}}}});
  auto& ctx = boundContext();
  auto first = start(http::post(httpEnv(ctx), url("/api/same"), std::nullopt, QString("1")));
  auto second = start(http::post(httpEnv(ctx), url("/api/same"), std::nullopt, QString("2")));
  ASSERT_TRUE(pumpUntil([&] { return calls("main_get_http_status").size() == 1; }));
  // The second waits while the first runs: the core would tell them apart by URL alone.
  EXPECT_EQ(calls("main_http_request").size(), 1u);
  ASSERT_TRUE(finish(ctx, first));
  ASSERT_TRUE(finish(ctx, second));
  ASSERT_FALSE(first->error) << *first->error;
  ASSERT_FALSE(second->error) << *second->error;
  EXPECT_EQ(first->response->body, "first");
  EXPECT_EQ(second->response->body, "second");
  auto started = calls("main_http_request");
  ASSERT_EQ(started.size(), 2u);
  // The bodies show that the requests reached the core in the order they were started.
  EXPECT_EQ(started[0]["body"], "1");
  EXPECT_EQ(started[1]["body"], "2");
}

// The limit runs on the virtual clock, while the server's delay of 5000 ms is meant to keep the
// answer away for as long as the test moves that clock.
TEST_F(HttpServiceTest, TheOwnClientGivesUpAfterThirtySecondsAndReportsNetworkErrors) {
  auto& ctx = boundContext();
  setLocal(ctx, http::kHttpOnCoreOption, "N");
  server_->script("GET", "/api/hang", json::array({{{"status", 200}, {"body", "late"}, {"delay_ms", 5000}}}));
  auto o = start(http::get(httpEnv(ctx), url("/api/hang")));
  // The request must have reached the server before the clock moves; otherwise the limit might not
  // be running yet.
  ASSERT_TRUE(pumpUntil([&] { return server_->requests().size() == 1; }));
  // Stops one millisecond short of the limit. The pump after it lets a timeout that fires too
  // early show itself before the check.
  clockOf(ctx).advance(http::kOwnClientLimitMs - 1);
  testing::pump();
  EXPECT_FALSE(o->done);
  clockOf(ctx).advance(1);
  ASSERT_TRUE(pumpUntil([&] { return o->done; }));
  ASSERT_TRUE(o->error);
  EXPECT_EQ(*o->error, "The HTTP request timed out after 30 seconds");

  // Nobody listening: a failed request, not a response.
  int port = server_->port();
  // The port is read before this, since the server object is gone afterwards. For the same reason
  // the next URL is written out instead of using url(), which asks the server for its base.
  server_.reset();
  auto refused = start(http::get(httpEnv(ctx), QUrl(QString("http://127.0.0.1:%1/api/x").arg(port))));
  ASSERT_TRUE(pumpUntil([&] { return refused->done; }));
  EXPECT_TRUE(refused->error);
  server_ = std::make_unique<FakeAccountServer>();
}

TEST_F(HttpServiceTest, TheOwnClientChecksTheServersCertificate) {
  // Declared before the TLS server, so the key and certificate files outlive it and are then
  // removed with the directory.
  QTemporaryDir dir;
  QString key = dir.filePath("key.pem"), cert = dir.filePath("cert.pem");
  QProcess openssl;
  openssl.setStandardErrorFile(QProcess::nullDevice());
  openssl.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "1",
                            "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
  ASSERT_TRUE(openssl.waitForFinished(60000));
  ASSERT_EQ(openssl.exitCode(), 0);
  FakeAccountServer tls({"--cert", cert.toStdString(), "--key", key.toStdString()});
  tls.script("GET", "/api/s", json::array({{{"status", 200}, {"body", "over tls"}}}));
  auto& ctx = boundContext();
  setLocal(ctx, http::kHttpOnCoreOption, "N");
  auto o = start(http::get(httpEnv(ctx), QUrl(QString::fromStdString(tls.base() + "/api/s"))));
  ASSERT_TRUE(pumpUntil([&] { return o->done; }));
  // A certificate nobody vouches for is refused.
  ASSERT_TRUE(o->error);
  // The client broke off during the handshake, so no request, and none of its headers, reached the
  // server.
  EXPECT_TRUE(tls.requests().empty());
}

// Three parts in one test: closing a window during core requests, closing one during an own-client
// request, and then using the first URL again from a new window.
TEST_F(HttpServiceTest, AWindowClosingMidRequestEndsItAndFreesItsUrl) {
  const std::string cancelled = "the window closed during an HTTP request";
  // Through the core: one request polling, one waiting for the same URL.
  standin::scenario({{"calls", {{"main_get_http_status", {{"value", " "}}}}}});
  auto polling = start(http::get(httpEnv(boundContext()), url("/api/same")));
  // The last context is the one just made for the first request, so both requests belong to the
  // same window and the second queues behind the first.
  auto waiting = start(http::get(httpEnv(contexts_.back().operator*()), url("/api/same")));
  ASSERT_TRUE(pumpUntil([&] { return calls("main_get_http_status").size() >= 1; }));
  contexts_.clear();  // the window closes while its requests run
  ASSERT_TRUE(pumpUntil([&] { return polling->done && waiting->done; }));
  for (auto* o : {&polling, &waiting}) {
    ASSERT_TRUE((*o)->error);
    EXPECT_EQ(*(*o)->error, cancelled);
  }

  // Through the own client, the server still working on the answer.
  server_->script("GET", "/api/slow", json::array({{{"status", 200}, {"body", "late"}, {"delay_ms", 1500}}}));
  auto& own = boundContext();
  setLocal(own, http::kHttpOnCoreOption, "N");
  auto ownClient = start(http::get(httpEnv(own), url("/api/slow")));
  // Searches by path because the server was not reset after the first part, so a plain count could
  // include other requests.
  ASSERT_TRUE(pumpUntil([&] {
    for (auto& r : server_->requests())
      if (r["path"] == "/api/slow") return true;
    return false;
  }));
  contexts_.clear();
  ASSERT_TRUE(pumpUntil([&] { return ownClient->done; }));
  ASSERT_TRUE(ownClient->error);
  EXPECT_EQ(*ownClient->error, cancelled);

  // The URL is free again for the windows that remain.
  const std::string answer = R"({"status_code":200,"headers":{},"body":"again"})";
  standin::scenario({{"calls", {{"main_get_http_status", {{"value", answer}}}}}});
  auto& next = boundContext();
  setLocal(next, http::kHttpOnCoreOption, "Y");
  // Uses the URL that the closed window was polling. If its turn were still held, this request
  // would wait behind a dead one and finish would give up.
  auto again = start(http::get(httpEnv(next), url("/api/same")));
  ASSERT_TRUE(finish(next, again));
  ASSERT_FALSE(again->error) << *again->error;
  EXPECT_EQ(again->response->body, "again");
}

TEST(HttpDecode, MalformedUtf8IsReplacedNotFatal) {
  HttpResponse r;
  // The length is 3 + 2 + 4 = 9 bytes. The two in the middle can never occur in UTF-8; the test
  // asks for a replacement character but does not fix how many.
  r.body = QByteArray("ok \xff\xfe end", 9);
  QString text = http::decode_http_response(r);
  EXPECT_TRUE(text.startsWith("ok "));
  EXPECT_TRUE(text.endsWith(" end"));
  EXPECT_TRUE(text.contains(QChar(0xFFFD)));
}

}  // namespace
}  // namespace korvane
