/*
 * Turns a Request and a Settings value into one libcurl transfer, and what came of it into a
 * Response or an Error. perform() is the core: it checks the URL and headers, sets the options,
 * lets on_header and on_body fill a Sink on its stack, then reads the Sink's flags before
 * libcurl's own code. Client::send() reaches it through OffThread on another thread,
 * BlockingClient on the caller's. Proxy and TLS profile are settled earlier, in build_settings(),
 * and connect_with_tls_fallback() sends a HEAD for each entry of plan_attempts() until one outcome
 * ends the walk. The one state requests share here is libcurl's global initialisation.
 */
#include "vkxs_http/http_client.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cctype>
#include <memory>
#include <mutex>
#include <thread>

#include "config/config.hpp"
#include "log/log.hpp"
#include "net_common/log_targets.hpp"
#include "proxy/proxy.hpp"
#include "tls/stream.hpp"
#include "url/url.hpp"
#include "verifier/verifier.hpp"

namespace http_client {

namespace {

// Called ahead of each curl_easy_init() here. Transfers start on several threads, so call_once
// makes late callers wait until the first has finished initialising libcurl.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Handed to apply_profile by address as the callback's user pointer, so it has to live until
// curl_easy_perform() returns.
struct Profile {
  tls::TlsType tls;
  bool accept_invalid;
};

// Puts the trust store, lowest protocol version and security level of the chosen
// profile into the context that libcurl is about to use (for the server and for an
// HTTPS proxy alike), so both clients trust exactly what the network layer trusts.
CURLcode apply_profile(CURL*, void* ssl_ctx, void* user) {
  const auto* p = static_cast<const Profile*>(user);
  auto profile = p->tls == tls::TlsType::SystemTls ? tls::system_client_config(p->accept_invalid)
                                                   : verifier::client_config(p->accept_invalid);
  // This code falls into the default case of kind_of(), so a profile that cannot be built counts
  // as a Request error and a TLS walk goes on to its next attempt.
  if (!profile) return CURLE_SSL_CERTPROBLEM;
  auto* into = static_cast<SSL_CTX*>(ssl_ctx);
  SSL_CTX* from = profile->get();
  // The set1 form takes its own reference to the store. The store therefore survives `profile`,
  // which is destroyed on return while libcurl still has the handshake to do.
  SSL_CTX_set1_cert_store(into, SSL_CTX_get_cert_store(from));
  SSL_CTX_set_min_proto_version(into, SSL_CTX_get_min_proto_version(from));
  SSL_CTX_set_security_level(into, SSL_CTX_get_security_level(from));
  return CURLE_OK;
}

// State of one transfer, shared by perform() and its two callbacks. A callback can only tell
// libcurl to abort, so the flags carry the reason out: over_cap, stopped and two_lengths would
// otherwise all look like the same write error.
struct Sink {
  std::string body;
  std::optional<std::size_t> cap;
  bool over_cap = false;
  CURL* easy = nullptr;
  // Points into the caller's Request and is not owned. An empty function behind it means that the
  // body is collected in `body`.
  const std::function<bool(std::uint16_t, std::string_view)>* write = nullptr;
  bool stopped = false;
  // The Content-Length of the answer being read (each status line starts another).
  std::optional<std::string> length;
  bool two_lengths = false;
};

// Returns a view into the same characters, so it lives no longer than its argument. CR and LF are
// cut at the back because libcurl passes header lines with their line ending.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts to unsigned char are needed: std::tolower is undefined for negative values, which a
  // plain char above 127 can have.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Two Content-Length values that differ (in two fields or in one list) leave the end
// of the body to whoever reads it: the answer is refused, as a request smuggled
// through it would be.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* s = static_cast<Sink*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // One transfer can bring several heads: interim answers, redirects, a proxy's reply to
    // CONNECT. Without the reset, a redirect of length 0 followed by a page of length 512 would be
    // refused as contradictory.
    s->length.reset();
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || !ascii_iequal(trimmed(line.substr(0, colon)), "content-length")) return n;
  std::string_view values = line.substr(colon + 1);
  // Walks a comma list, comparing each item with the length seen so far. "42, 42" passes; "42, 43"
  // stops at the second item. Values are compared as text, so "42" and "042" also count as
  // different.
  for (;;) {
    auto comma = values.find(',');
    std::string value(trimmed(values.substr(0, comma)));
    if (s->length && *s->length != value) {
      s->two_lengths = true;
      // Any count other than n makes libcurl abort with a write error; perform() looks at
      // two_lengths first and reports a Request error instead of a Body one.
      return 0;
    }
    s->length = value;
    if (comma == std::string_view::npos) break;
    values.remove_prefix(comma + 1);
  }
  return n;
}

// May run many times per answer, with pieces of any size. Either hands the piece to the receiver
// or appends it to the body, and ends the transfer by returning CURL_WRITEFUNC_ERROR.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* s = static_cast<Sink*>(user);
  std::size_t n = size * count;
  if (s->write && *s->write) {
    long status = 0;
    // The status is asked for on each piece, since the receiver gets it along with the data; the
    // head has been read by the time body bytes arrive.
    curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &status);
    if (!(*s->write)(static_cast<std::uint16_t>(status), std::string_view(data, n))) {
      s->stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }
  // Checked before appending, so the body never grows past the cap. A body of exactly the cap
  // passes: with a cap of 10 and 8 bytes held, a piece of 2 fits and a piece of 3 fails the
  // transfer.
  if (s->body.size() + n > s->cap.value_or(DEFAULT_MAX_BODY)) {
    s->over_cap = true;
    return CURL_WRITEFUNC_ERROR;
  }
  s->body.append(data, n);
  return n;
}

// Header names must be non-empty and made of the characters HTTP allows in a token. A space or
// colon in a name would change where the name ends on the wire.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!std::isalnum(c) && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  return true;
}

bool is_header_value(std::string_view s) {
  // The explicit length 3 keeps the NUL in the set; built from the plain literal, the view would
  // end before it. CR or LF would begin a new header line, and a NUL would cut the value short at
  // c_str().
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Sorts libcurl codes into the kinds callers act on. Codes not listed become Request, the one kind
// that makes connect_with_tls_fallback() try another attempt, so moving a code between cases also
// changes that walk.
Error::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_OUT_OF_MEMORY:
      return Error::Kind::Builder;
    case CURLE_UNSUPPORTED_PROTOCOL:  // our own URL is checked first: a redirect's
    case CURLE_TOO_MANY_REDIRECTS:
      return Error::Kind::Redirect;
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_WRITE_ERROR:
    case CURLE_PARTIAL_FILE:
      return Error::Kind::Body;
    default:
      return Error::Kind::Request;
  }
}

std::string_view kind_prefix(Error::Kind k) {
  switch (k) {
    case Error::Kind::Builder: return "builder error: ";
    case Error::Kind::Request: return "error sending request: ";
    case Error::Kind::Redirect: return "redirect refused: ";
    case Error::Kind::Body: return "error reading response body: ";
  }
  return "";
}

// The prefix becomes part of Error::text(), so log lines can print the text alone and still show
// the kind.
Error make_error(Error::Kind k, std::string_view text) { return Error(k, std::string(kind_prefix(k)) + std::string(text)); }

// A failed transfer as what happened. libcurl reports an answer header line over its
// limit as "Out of memory", and an answer that is not HTTP with the code it also uses
// for a refused redirect.
Error transfer_error(CURL* e, CURLcode code, const char* errbuf) {
  // libcurl does not fill the error buffer for every failure; the generic text for the code stands
  // in when it is empty.
  std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  long sent = 0, status = 0;
  curl_easy_getinfo(e, CURLINFO_REQUEST_SIZE, &sent);
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  // Once request bytes have gone out, this code is taken to be about the answer. With nothing sent
  // it stays a real allocation failure, which kind_of() calls Builder.
  if (code == CURLE_OUT_OF_MEMORY && sent > 0)
    return make_error(Error::Kind::Request, "a header line of the answer is longer than " +
                                                std::to_string(CURL_MAX_HTTP_HEADER) + " bytes");
  // A refused redirect leaves a 3xx status behind, for example 302 with an http target, and goes
  // on to kind_of() as Redirect. Any other status, 0 included, means that no redirect was
  // involved.
  if (code == CURLE_UNSUPPORTED_PROTOCOL && (status < 300 || status > 399))
    return make_error(Error::Kind::Request, "the answer is not HTTP (" + text + ")");
  // libcurl uses this one code for the total, the connect and the low-speed limit, so timed_out()
  // is true for each of them.
  if (code == CURLE_OPERATION_TIMEDOUT)
    return Error(Error::Kind::Request, std::string(kind_prefix(Error::Kind::Request)) + text, true);
  return make_error(kind_of(code), text);
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using Headers = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// The replacement used when a client cannot be built as asked. It leaves `tls` unset and
// accept_invalid false, so a caller's wish to accept invalid certificates is not carried over.
Settings default_settings(bool blocking) {
  Settings s;
  s.system_proxy = true;
  if (blocking) s.timeout = BlockingClient::kTimeout;
  return s;
}

// Creates and drops a transfer handle to learn whether perform() could get one. The builders
// return no error, so this has to be known before Settings are handed out.
bool can_build() {
  global_init();
  Easy probe(curl_easy_init(), curl_easy_cleanup);
  return probe != nullptr;
}

// Works out the settings for both kinds of client; `blocking` only adds the time limit. The
// settings `s` leave here with system_proxy false, and a setup that fails on the way is swapped
// for default_settings().
Settings build_settings(tls::TlsType tls, bool accept_invalid, bool blocking) {
  Settings s;
  if (blocking) s.timeout = BlockingClient::kTimeout;
  // Plain leaves `tls` unset, so perform() installs no profile and https URLs go through libcurl's
  // own TLS set-up with its checks on. accept_invalid is dropped in that case.
  if (tls != tls::TlsType::Plain) {
    s.tls = tls;
    s.accept_invalid = accept_invalid;
  }
  // Probes again even when a failed probe led here, so settings are returned only after a handle
  // could be created; a second failure ends the process.
  auto fallback = [&] {
    if (!can_build()) {
      // Without a transfer handle the program cannot talk HTTP at all.
      KLOG_ERROR(LOG_TARGET, "Failed to create a default client");
      std::abort();
    }
    return default_settings(blocking);
  };
  auto socks = config::Config::get_socks();
  if (!socks) {
    if (!can_build()) {
      KLOG_INFO(LOG_TARGET, "Failed to create a client: {}", "no transfer handle");
      return fallback();
    }
    // No proxy configured: system_proxy is false and `proxy` empty, a pair that perform() turns
    // into an explicit "no proxy" rather than leaving the choice to the environment.
    return s;
  }
  auto route = proxy::ProxyRoute::from_url(socks->proxy, 600);
  if (!route) {
    KLOG_INFO(LOG_TARGET, "Failed to configure proxy: {}", route.error().display());
    return fallback();
  }
  if (!socks->username.empty() && !socks->password.empty()) route->set_auth(socks->username, socks->password);
  std::string scheme = route->kind() == proxy::ProxyRoute::Kind::Http    ? "http://"
                       : route->kind() == proxy::ProxyRoute::Kind::Https ? "https://"
                                                                         : "socks5://";
  // The address is rebuilt from the parsed route, so libcurl gets a bare scheme, host and port.
  // Credentials travel separately below and never appear in this string.
  std::string address = scheme + route->host_and_port();
  if (auto parsed = url::parse(address); !parsed || !parsed->host || parsed->host->empty()) {
    KLOG_INFO(LOG_TARGET, "Failed to set up proxy: {}",
              parsed ? std::string("empty host") : std::string(url::error_text(parsed.error())));
    return fallback();
  }
  s.proxy = address;
  // Read back from the route rather than from `socks`, so whatever credentials the route holds are
  // used. Both parts must be non-empty, or the proxy is used without a login.
  if (const auto& auth = route->auth(); auth && !auth->username.empty() && !auth->password.empty()) {
    s.proxy_username = auth->username;
    s.proxy_password = auth->password;
  }
  if (!can_build()) {
    KLOG_INFO(LOG_TARGET, "Failed to create a proxied client: {}", "no transfer handle");
    return fallback();
  }
  return s;
}

}  // namespace

std::string_view profile_label(tls::TlsType t) {
  switch (t) {
    case tls::TlsType::Plain: return "plain";
    case tls::TlsType::SystemTls: return net::tls_label::kSystem;
    case tls::TlsType::StandaloneTls: return net::tls_label::kStandalone;
  }
  return "";
}

// Blocks until the transfer ends. An answer with an error status, such as 404 or 500, is still a
// Response; an Error means that no complete, acceptable answer was obtained.
Result perform(const Settings& settings, const Request& request) {
  global_init();
  auto parsed = url::parse(request.url);
  if (!parsed) return net::fail(make_error(Error::Kind::Builder, url::error_text(parsed.error())));
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return net::fail(make_error(Error::Kind::Builder, "URL scheme is not allowed"));
  Easy h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return net::fail(make_error(Error::Kind::Builder, "no transfer handle"));
  CURL* e = h.get();

  Headers headers(nullptr, curl_slist_free_all);
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name) || !is_header_value(value))
      return net::fail(make_error(Error::Kind::Builder, "invalid header"));
    // Appending returns the list's head, or null with the old list untouched. The old pointer is
    // released only after that check: resetting without the release would free the very list that
    // was just extended, and releasing earlier would leak it on failure.
    curl_slist* more = curl_slist_append(headers.get(), (name + ": " + value).c_str());
    if (!more) return net::fail(make_error(Error::Kind::Builder, "out of memory"));
    (void)headers.release();
    headers.reset(more);
  }
  // No "Expect: 100-continue" round trip before a body.
  if (request.method == Method::Post) {
    // A header name with nothing after the colon tells libcurl to leave out the header it would
    // otherwise add.
    curl_slist* more = curl_slist_append(headers.get(), "Expect:");
    if (!more) return net::fail(make_error(Error::Kind::Builder, "out of memory"));
    (void)headers.release();
    headers.reset(more);
  }

  // libcurl writes here during the transfer and transfer_error() reads it afterwards. It starts
  // zeroed so that an untouched buffer reads as "no text".
  char errbuf[CURL_ERROR_SIZE] = {0};
  Sink sink{{}, request.max_body, false, e, &request.write, false, {}, false};
  // The standalone default only fills the field: with no TLS choice in the settings, apply_profile
  // is never installed.
  Profile profile{settings.tls.value_or(tls::TlsType::StandaloneTls), settings.accept_invalid};

  // The parsed form is passed on, not the caller's string, so libcurl fetches the URL whose scheme
  // was checked above.
  curl_easy_setopt(e, CURLOPT_URL, parsed->href.c_str());
  // Transfers run on threads of their own, and signals are process-wide: libcurl must not use them
  // for its time-outs.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect may not take the request off TLS.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  // The eleventh redirect fails with CURLE_TOO_MANY_REDIRECTS, which is reported as Redirect.
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  if (headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  switch (request.method) {
    case Method::Get: break;
    case Method::Head: curl_easy_setopt(e, CURLOPT_NOBODY, 1L); break;
    case Method::Post:
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      // The size is given explicitly because the body may contain NUL bytes; otherwise libcurl
      // would measure it with strlen. CURLOPT_POSTFIELDS does not copy, so `request` must stay
      // unchanged until the transfer is over.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
      break;
  }
  // Tests whether a limit is present, not its value. A request with a timeout of 0 on a blocking
  // client therefore replaces the 30 s default, and libcurl reads 0 as no limit; a request without
  // one gets 30000 ms.
  if (auto limit = request.timeout ? request.timeout : settings.timeout)
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limit->count()));
  if (request.connect_timeout)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout->count()));
  if (request.low_speed_bytes > 0) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, request.low_speed_bytes);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_time.count()));
  }
  if (request.buffer_size > 0) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(request.buffer_size));
  // libcurl keeps only the pointer to this list, as it does with `headers`, so both owners stay in
  // scope until after curl_easy_perform().
  Headers connect_to(nullptr, curl_slist_free_all);
  for (const auto& entry : request.connect_to) {
    curl_slist* more = curl_slist_append(connect_to.get(), entry.c_str());
    if (!more) return net::fail(make_error(Error::Kind::Builder, "out of memory"));
    (void)connect_to.release();
    connect_to.reset(more);
  }
  if (connect_to) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to.get());

  if (!settings.system_proxy || !settings.proxy.empty())
    curl_easy_setopt(e, CURLOPT_PROXY, settings.proxy.c_str());  // "" turns every proxy off
  if (!settings.proxy_username.empty()) {
    curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, settings.proxy_username.c_str());
    curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, settings.proxy_password.c_str());
  }
  if (settings.tls) {
    // The profile brings its own trust store; libcurl's bundle stays out of it.
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, apply_profile);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &profile);
    // Applied to the server and an HTTPS proxy alike. The host check is off at 0 and full at 2,
    // hence the doubling: verify 1 gives 2, verify 0 gives 0. apply_profile copies no verify mode,
    // so these options decide it.
    long verify = settings.accept_invalid ? 0L : 1L;
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, verify);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, verify * 2);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, verify);
    curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, verify * 2);
  }

  CURLcode code = curl_easy_perform(e);
  // The flags come before `code`: an abort by a callback reaches us as CURLE_WRITE_ERROR, which
  // alone would give a vague Body error and, for two lengths, the wrong kind.
  if (sink.over_cap)
    return net::fail(make_error(Error::Kind::Body, "body longer than " +
                                                       std::to_string(sink.cap.value_or(DEFAULT_MAX_BODY)) + " bytes"));
  if (sink.stopped) return net::fail(make_error(Error::Kind::Body, "stopped by the receiver"));
  if (sink.two_lengths)
    return net::fail(make_error(Error::Kind::Request, "the answer has two different Content-Length values"));
  if (code != CURLE_OK) return net::fail(transfer_error(e, code, errbuf));
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  return Response{static_cast<std::uint16_t>(status), std::move(sink.body)};
}

namespace {

// Runs one transfer on a thread of its own and completes on the awaiting coroutine's
// executor, which it keeps busy meanwhile. The completion joins the thread, so none
// outlives its request.
struct OffThread {
  // Both are moved into the thread by operator(), so an OffThread can be started once.
  Settings settings;
  Request request;

  // Shared by the thread's function and the posted completion, so it lives until the last of them
  // is gone.
  struct Worker {
    std::mutex mutex;  // held while the thread object is being set
    std::thread thread;
    // A runtime dropped before the completion ran never joins: let the thread end alone.
    ~Worker() {
      if (thread.joinable()) thread.detach();
    }
  };

  template <class Handler>
  void operator()(Handler handler) {
    // Counts as outstanding work on the executor. Without it an io_context with nothing else to do
    // could return from run() while the transfer is still going, and the completion would never be
    // run.
    auto work = net::asio::make_work_guard(net::asio::get_associated_executor(handler));
    auto worker = std::make_shared<Worker>();
    // Held until the new thread has been stored in `worker`. A very quick transfer could otherwise
    // post its completion, and that could join, before the assignment is done.
    std::lock_guard lock(worker->mutex);
    worker->thread = std::thread([settings = std::move(settings), request = std::move(request),
                                  handler = std::move(handler), work = std::move(work), worker]() mutable {
      Result r = perform(settings, request);
      auto ex = work.get_executor();
      // Posted, not called: the handler must resume on its own executor, and a thread cannot join
      // itself. The work guard moves along, so the executor stays busy until the completion has
      // run.
      net::asio::post(ex, [handler = std::move(handler), r = std::move(r), work = std::move(work), worker]() mutable {
        {
          // Waits for operator() to let go of the mutex. The inner scope unlocks it before the
          // handler runs, since the handler may resume a coroutine that goes on for long.
          std::lock_guard joined(worker->mutex);
          worker->thread.join();
        }
        std::move(handler)(std::move(r));
      });
    });
  }
};

}  // namespace

// Not a coroutine itself: the awaitable comes straight from the initiation.
net::Task<Result> Client::send(Request request) const {
  // OffThread takes a copy of the settings and owns the request, so the transfer does not refer
  // back to this Client.
  return net::asio::async_initiate<decltype(net::asio::use_awaitable), void(Result)>(
      OffThread{settings_, std::move(request)}, net::asio::use_awaitable);
}

Client build_client(tls::TlsType tls, bool accept_invalid) { return Client(build_settings(tls, accept_invalid, false)); }

BlockingClient build_blocking_client(tls::TlsType tls, bool accept_invalid) {
  return BlockingClient(build_settings(tls, accept_invalid, true));
}

// With no TLS given, to_system true and both flags unset, the list is built as standalone strict,
// standalone accepting, system strict, system accepting, and leaves as standalone strict, system
// strict, standalone accepting, system accepting. The result always has at least one entry, which
// connect_with_tls_fallback() relies on.
std::vector<Attempt> plan_attempts(std::optional<tls::TlsType> tls, bool to_system,
                                   std::optional<bool> accept_invalid, std::optional<bool> system_accept_invalid) {
  auto first = tls.value_or(tls::TlsType::StandaloneTls);
  if (first == tls::TlsType::Plain) return {{first, accept_invalid.value_or(false)}};
  std::vector<Attempt> all;
  auto add = [&](tls::TlsType t, std::optional<bool> flag) {
    if (flag) {
      all.push_back({t, *flag});
    } else {
      all.push_back({t, false});
      all.push_back({t, true});
    }
  };
  add(first, accept_invalid);
  if (to_system && first == tls::TlsType::StandaloneTls) add(tls::TlsType::SystemTls, system_accept_invalid);
  // The stable form keeps standalone ahead of system within each half; a plain partition could
  // swap them.
  std::stable_partition(all.begin(), all.end(), [](const Attempt& a) { return !a.accept_invalid; });
  return all;
}

BlockingClient connect_with_tls_fallback(std::string_view url, std::string_view tls_url, tls::TlsType tls,
                                         bool tls_settled, std::optional<bool> accept_invalid,
                                         std::optional<bool> first_accept_invalid) {
  // With both the TLS type and the flag known there is nothing to find out, so no request is sent
  // and nothing is remembered.
  if (first_accept_invalid && tls_settled) return build_blocking_client(tls, accept_invalid.value_or(false));
  // A settled type keeps the walk on that type and varies only the certificate checks. Otherwise
  // first_accept_invalid becomes the flag for the system TLS attempts.
  auto plan = plan_attempts(tls, !tls_settled, accept_invalid, first_accept_invalid);
  // Has no end condition of its own: the check against plan.size() below returns on the last
  // entry, before plan[i + 1] could run past the end.
  for (std::size_t i = 0;; ++i) {
    const Attempt& a = plan[i];
    auto client = build_blocking_client(a.tls, a.accept_invalid);
    // Carries no timeout, so the client's 30 s applies to each probe; a plan of four attempts can
    // block for about two minutes.
    auto probe = client.send(Request{Method::Head, std::string(url), {}, {}, {}, {}});
    // Any answer will do, whatever its status: a 404 to the HEAD still proves that the TLS profile
    // reaches the server.
    if (probe) {
      KLOG_INFO(LOG_TARGET, "Successfully connected to server {} with {}", tls_url, tls::type_name(a.tls));
      tls::remember_backend(tls_url, a.tls, a.accept_invalid);
      return client;
    }
    const auto& err = probe.error().text();
    // Builder, Redirect and Body errors do not point to the TLS profile, so trying another would
    // not help. The client is returned, but the choice is not remembered.
    if (!probe.error().is_request()) {
      KLOG_WARN(LOG_TARGET, "Failed to connect to server {} with {}, err: {}.", tls_url, tls::type_name(a.tls), err);
      return client;
    }
    if (i + 1 == plan.size()) {
      KLOG_ERROR(LOG_TARGET, "Failed to connect to server {} with {}, err: {}.", tls_url, tls::type_name(a.tls), err);
      // The caller gets a client even when every attempt failed, and meets the failure again on
      // its first real request.
      return client;
    }
    const Attempt& next = plan[i + 1];
    // Sets apart the one step where certificate checks are given up. In the four-entry plan that
    // is the move from the second attempt to the third; the other two moves name the next profile.
    if (next.accept_invalid && !a.accept_invalid)
      KLOG_WARN(LOG_TARGET, "Failed to connect to server {} with {}, err: {}, trying again without certificate checks",
                tls_url, profile_label(a.tls), err);
    else
      KLOG_WARN(LOG_TARGET, "Failed to connect to server {} with {}, err: {}, trying {} next", tls_url,
                profile_label(a.tls), err, profile_label(next.tls));
  }
}

}  // namespace http_client
