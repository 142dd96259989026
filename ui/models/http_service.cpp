#include "http_service.hpp"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include <nlohmann/json.hpp>
#include <qcoro/qcorosignal.h>

#include <coroutine>
#include <deque>
#include <map>
#include <memory>

#include "common/debug_log.hpp"
#include "common/tasks.hpp"
#include "common/timer_service.hpp"
#include "generated_bridge/korvane_impl.hpp"

namespace korvane::http {
namespace {

using json = nlohmann::json;

std::string s(const QString& v) { return v.toStdString(); }

// The core keys a request by its URL text alone: two outstanding requests to one URL
// could be answered to the wrong poller. So one runs per URL and the rest wait in order.
// All of this runs on the GUI thread; the core is one per process, so is the gate.
class UrlGate {
 public:
  struct Acquire {
    UrlGate& gate;
    std::string url;
    bool await_ready() {
      auto [it, fresh] = gate.busy_.try_emplace(url);
      return fresh;
    }
    void await_suspend(std::coroutine_handle<> h) { gate.busy_[url].push_back(h); }
    void await_resume() const noexcept {}
  };

  // Hands the URL to the next waiter, resumed from the loop (not from inside the caller,
  // and not through an instance's clock: the releasing instance may be going away).
  void release(const std::string& url) {
    auto it = busy_.find(url);
    if (it == busy_.end()) return;
    if (it->second.empty()) {
      busy_.erase(it);
      return;
    }
    auto next = it->second.front();
    it->second.pop_front();
    QMetaObject::invokeMethod(QCoreApplication::instance(), [next] { next.resume(); }, Qt::QueuedConnection);
  }

 private:
  // URL -> waiters behind the running request.
  std::map<std::string, std::deque<std::coroutine_handle<>>> busy_;
};

UrlGate& urlGate() {
  static UrlGate gate;
  return gate;
}

class GateHold {
 public:
  explicit GateHold(std::string url) : url_(std::move(url)) {}
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;
  ~GateHold() { urlGate().release(url_); }

 private:
  std::string url_;
};

struct ReleaseLater {
  void operator()(QObject* object) const {
    object->disconnect();
    object->deleteLater();
  }
};

// Whether the instance a request works for is gone (never, without an owner).
class OwnerWatch {
 public:
  explicit OwnerWatch(QObject* owner) : tracked_(owner != nullptr), owner_(owner) {}
  bool gone() const { return tracked_ && !owner_; }
  void throwIfGone() const {
    if (gone()) throw Cancelled("the window closed during an HTTP request");
  }

 private:
  bool tracked_;
  QPointer<QObject> owner_;
};

std::string headersJson(const HttpHeaders& headers) {
  json o = json::object();
  for (auto it = headers.begin(); it != headers.end(); ++it) o[s(it.key())] = s(it.value());
  return o.dump();
}

// The status code of an answer that failed to parse, for the log line only.
std::string statusForLog(const std::string& text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_object()) {
    auto it = j.find("status_code");
    if (it != j.end() && it->is_number_integer()) return std::to_string(it->get<long long>());
  }
  return "unknown";
}

}  // namespace

const char* methodName(HttpMethod method) {
  switch (method) {
    case HttpMethod::get:
      return "get";
    case HttpMethod::post:
      return "post";
    case HttpMethod::put:
      return "put";
    case HttpMethod::del:
      return "delete";
  }
  return "get";
}

std::optional<std::string> parseCoreAnswer(const std::string& text, HttpResponse& out) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return "not JSON";
  if (!j.is_object()) return "not a JSON object";
  auto code = j.find("status_code");
  if (code == j.end() || !code->is_number_integer()) return "\"status_code\" is not an integer";
  long long status = code->get<long long>();
  if (status < 0 || status > 999) return "\"status_code\" is out of range";
  auto body = j.find("body");
  if (body == j.end() || !body->is_string()) return "\"body\" is not a text";
  HttpHeaders headers;
  if (auto h = j.find("headers"); h != j.end()) {
    if (!h->is_object()) return "\"headers\" is not an object";
    for (auto& [k, v] : h->items()) {
      if (!v.is_string()) return "a header value is not a text";
      headers.insert(QString::fromStdString(k), QString::fromStdString(v.get<std::string>()));
    }
  }
  out.statusCode = static_cast<int>(status);
  out.body = QByteArray::fromStdString(body->get<std::string>());
  out.headers = std::move(headers);
  return std::nullopt;
}

QCoro::Task<HttpResponse> HttpService::sendRequest(QUrl uri, HttpMethod method, std::optional<HttpHeaders> headers,
                                                   std::optional<QString> body) {
  HttpHeaders h = headers ? *headers : HttpHeaders{{"Content-Type", "application/json"}};
  // The route may be asked of the core: the instance can go while it answers, and with it
  // the clock and log the request would use.
  OwnerWatch owner(env_.owner);
  bool core = co_await throughCore();
  owner.throwIfGone();
  if (core) {
    HttpResponse r = co_await viaCore(std::move(uri), method, std::move(h), std::move(body));
    co_return r;
  }
  HttpResponse r = co_await viaOwnClient(std::move(uri), method, std::move(h), std::move(body));
  co_return r;
}

QCoro::Task<bool> HttpService::throughCore() {
  // On unless "N": an unset option routes through the core.
  std::string onCore = env_.bind.mainGetLocalOption(kHttpOnCoreOption);
  if (onCore != "N") co_return true;
  bool proxy = co_await env_.bind.mainGetProxyStatus();
  co_return proxy;
}

QCoro::Task<HttpResponse> HttpService::viaCore(QUrl uri, HttpMethod method, HttpHeaders headers,
                                               std::optional<QString> body) {
  OwnerWatch owner(env_.owner);
  std::string url = s(uri.toString(QUrl::FullyEncoded));
  UrlGate::Acquire turn{urlGate(), url};
  co_await turn;
  GateHold hold(url);
  owner.throwIfGone();

  std::optional<std::string> bodyText;
  if (body) bodyText = s(*body);
  std::string headerText = headersJson(headers);
  std::string name = methodName(method);
  co_await env_.bind.mainHttpRequest(url, name, bodyText, headerText);
  for (;;) {
    std::optional<std::string> answer = co_await env_.bind.mainGetHttpStatus(url);
    if (!answer) throw HttpError("The HTTP request failed");
    if (*answer == kCoreRequestRunning) {
      co_await OwnerBoundSleep{env_.timers, env_.owner, kCorePollMs};
      owner.throwIfGone();
      continue;
    }
    HttpResponse r;
    if (auto why = parseCoreAnswer(*answer, r)) {
      // The text may carry a token: it is described, never quoted.
      std::string size = std::to_string(answer->size()) + " bytes";
      env_.log.print("Failed to parse response\nstatus " + statusForLog(*answer) + ", " + size + "\nError:\n" + *why);
      throw HttpError("Failed to parse response.\n" + size);
    }
    co_return r;
  }
}

QCoro::Task<HttpResponse> HttpService::viaOwnClient(QUrl uri, HttpMethod method, HttpHeaders headers,
                                                    std::optional<QString> body) {
  OwnerWatch owner(env_.owner);
  // Reply and client are released from the loop: the frame can end inside one of the reply's own
  // signals (abort() emits finished synchronously), and the reply's handlers point into this frame.
  std::unique_ptr<QNetworkAccessManager, ReleaseLater> client(new QNetworkAccessManager);
  QNetworkRequest request(uri);
  for (auto it = headers.begin(); it != headers.end(); ++it) request.setRawHeader(it.key().toUtf8(), it.value().toUtf8());
  QByteArray payload = body ? body->toUtf8() : QByteArray();
  QNetworkReply* reply = nullptr;
  switch (method) {
    case HttpMethod::get:
      reply = client->get(request);
      break;
    case HttpMethod::post:
      reply = client->post(request, payload);
      break;
    case HttpMethod::put:
      reply = client->put(request, payload);
      break;
    case HttpMethod::del:
      reply = client->sendCustomRequest(request, "DELETE", payload);
      break;
  }
  std::unique_ptr<QNetworkReply, ReleaseLater> owned(reply);
  bool timedOut = false;
  bool tooLarge = false;
  // Aborts are queued so that the request never ends inside the clock's or the reply's own callback.
  Timer limit = singleShot(env_.timers, kOwnClientLimitMs, [&timedOut, reply] {
    timedOut = true;
    QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
  });
  QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [&tooLarge, reply](qint64 received, qint64) {
    if (received > kMaxResponseBody && !tooLarge) {
      tooLarge = true;
      QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
    }
  });
  if (env_.owner) {
    // The instance going ends the request from the loop, after the instance is gone.
    QObject::connect(env_.owner, &QObject::destroyed, reply, [reply] {
      QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
    });
  }
  if (!reply->isFinished()) co_await qCoro(reply, &QNetworkReply::finished);
  if (owner.gone()) {
    limit.release();  // its clock went with the instance
    throw Cancelled("the window closed during an HTTP request");
  }
  limit.cancel();

  if (timedOut) throw HttpError("The HTTP request timed out after 30 seconds");
  if (tooLarge) throw HttpError("The HTTP response is larger than " + std::to_string(kMaxResponseBody) + " bytes");
  QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // An HTTP status (also 4xx/5xx) is an answer; only a failure to get one is an error.
  if (!status.isValid()) throw HttpError(s(reply->errorString()));
  HttpResponse r;
  r.statusCode = status.toInt();
  r.body = reply->readAll();
  for (const auto& [name, value] : reply->rawHeaderPairs())
    r.headers.insert(QString::fromUtf8(name), QString::fromUtf8(value));
  co_return r;
}

void OwnerBoundSleep::await_suspend(std::coroutine_handle<> h) {
  struct Once {
    std::coroutine_handle<> h;
    bool done = false;
    QMetaObject::Connection onGone;
  };
  auto once = std::make_shared<Once>(Once{h});
  if (owner) {
    once->onGone = QObject::connect(owner, &QObject::destroyed, QCoreApplication::instance(), [once] {
      QMetaObject::invokeMethod(
          QCoreApplication::instance(),
          [once] {
            if (std::exchange(once->done, true)) return;
            once->h.resume();
          },
          Qt::QueuedConnection);
    });
  }
  timers.start(ms, [once] {
    if (std::exchange(once->done, true)) return;
    QObject::disconnect(once->onGone);
    once->h.resume();
  });
}

QCoro::Task<HttpResponse> get(HttpEnv env, QUrl uri, std::optional<HttpHeaders> headers) {
  HttpService service(env);
  HttpResponse r = co_await service.sendRequest(std::move(uri), HttpMethod::get, std::move(headers));
  co_return r;
}

QCoro::Task<HttpResponse> post(HttpEnv env, QUrl uri, std::optional<HttpHeaders> headers,
                               std::optional<QString> body) {
  HttpService service(env);
  HttpResponse r = co_await service.sendRequest(std::move(uri), HttpMethod::post, std::move(headers), std::move(body));
  co_return r;
}

QCoro::Task<HttpResponse> put(HttpEnv env, QUrl uri, std::optional<HttpHeaders> headers,
                              std::optional<QString> body) {
  HttpService service(env);
  HttpResponse r = co_await service.sendRequest(std::move(uri), HttpMethod::put, std::move(headers), std::move(body));
  co_return r;
}

QCoro::Task<HttpResponse> del(HttpEnv env, QUrl uri, std::optional<HttpHeaders> headers,
                              std::optional<QString> body) {
  HttpService service(env);
  HttpResponse r = co_await service.sendRequest(std::move(uri), HttpMethod::del, std::move(headers), std::move(body));
  co_return r;
}

HttpHeaders getHttpHeaders(bridge::KorvaneImpl& bind) {
  return {{"Authorization", "Bearer " + QString::fromStdString(bind.mainGetLocalOption("access_token"))}};
}

QString decode_http_response(const HttpResponse& response) { return QString::fromUtf8(response.body); }

}  // namespace korvane::http
