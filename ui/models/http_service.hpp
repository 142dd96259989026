// Every HTTP request of the UI to the account and API server. A request goes through the
// core (which applies the user's proxy and the core's TLS settings) or through a client of
// the UI's own; the route is chosen per request.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QMap>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <coroutine>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace korvane {
class DebugLog;
class TimerService;
namespace bridge {
class KorvaneImpl;
}
}  // namespace korvane

namespace korvane::http {

enum class HttpMethod { get, post, put, del };

using HttpHeaders = QMap<QString, QString>;

struct HttpResponse {
  int statusCode = 0;
  QByteArray body;
  HttpHeaders headers;
};

// A failed request: the core had nothing, its answer did not parse, a network error or
// the own client's time limit.
class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a request needs of its UI instance. When `owner` (the instance) goes first, a
// request still running ends with Cancelled and touches nothing of the instance again.
struct HttpEnv {
  bridge::KorvaneImpl& bind;
  TimerService& timers;
  DebugLog& log;
  QObject* owner = nullptr;
};

inline constexpr const char* kHttpOnCoreOption = "enable-vantile-http-on-core";
// The core's answer while its request still runs.
inline constexpr const char* kCoreRequestRunning = " ";
inline constexpr int64_t kCorePollMs = 100;
inline constexpr int64_t kOwnClientLimitMs = 30'000;
// A body beyond this fails the request rather than filling memory.
inline constexpr int64_t kMaxResponseBody = 64 * 1024 * 1024;

class HttpService {
 public:
  explicit HttpService(HttpEnv env) : env_(env) {}

  QCoro::Task<HttpResponse> sendRequest(QUrl uri, HttpMethod method, std::optional<HttpHeaders> headers = {},
                                        std::optional<QString> body = {});

 private:
  QCoro::Task<bool> throughCore();
  QCoro::Task<HttpResponse> viaCore(QUrl uri, HttpMethod method, HttpHeaders headers, std::optional<QString> body);
  QCoro::Task<HttpResponse> viaOwnClient(QUrl uri, HttpMethod method, HttpHeaders headers,
                                         std::optional<QString> body);

  HttpEnv env_;
};

// A wait of `ms` on an instance's clock that ends early when `owner` goes (the clock may go
// with it and would then never end the wait).
struct OwnerBoundSleep {
  TimerService& timers;
  QObject* owner;
  int64_t ms;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h);
  void await_resume() const noexcept {}
};

QCoro::Task<HttpResponse> get(HttpEnv env, QUrl uri, std::optional<HttpHeaders> headers = {});
QCoro::Task<HttpResponse> post(HttpEnv env, QUrl uri, std::optional<HttpHeaders> headers = {},
                               std::optional<QString> body = {});
QCoro::Task<HttpResponse> put(HttpEnv env, QUrl uri, std::optional<HttpHeaders> headers = {},
                              std::optional<QString> body = {});
QCoro::Task<HttpResponse> del(HttpEnv env, QUrl uri, std::optional<HttpHeaders> headers = {},
                              std::optional<QString> body = {});

// {"Authorization": "Bearer " + the local option "access_token"}.
HttpHeaders getHttpHeaders(bridge::KorvaneImpl& bind);

// The body as text, malformed UTF-8 replaced.
QString decode_http_response(const HttpResponse& response);

// The lower-case name the core takes ("get", "post", "put", "delete").
const char* methodName(HttpMethod method);

// Reads the core's answer of a finished request: {"status_code": int, "headers": {text},
// "body": text}. Returns the reason when it is not that; the reason never quotes the text.
std::optional<std::string> parseCoreAnswer(const std::string& text, HttpResponse& out);

}  // namespace korvane::http
