// HTTP through the core and the downloads of the common channel, each on a thread of its
// own with libcurl. The UI names a request only by its URL text when it polls for the
// outcome, so outcomes wait per URL in the order their requests started: two requests to
// one URL are answered first to first, whichever finishes first.
#include "config_calls.hpp"

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <config/config.hpp>
#include <log/log.hpp>
#include <text/utf8.hpp>

namespace standin {
namespace {

// A response body beyond this is a failed request rather than a process out of memory.
constexpr curl_off_t kMaxBody = 64 * 1024 * 1024;

// ---- one transfer ----------------------------------------------------------------

struct Transfer {
  std::string url;
  std::string method = "get";  // get, post, put, delete
  std::optional<std::string> body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Body bytes as they arrive; false stops the transfer.
  std::function<bool(const char*, std::size_t)> sink;
  // Total (-1 while unknown) and received bytes; false stops the transfer.
  std::function<bool(curl_off_t, curl_off_t)> progress;
};

struct TransferResult {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the last response
  std::string error;                                          // "" = completed
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  return t->sink(data, size * n) ? size * n : 0;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* r = static_cast<TransferResult*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    r->headers.clear();  // a new response after a redirect or an interim answer
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return size * n;
  std::string name(line.substr(0, colon));
  std::string value = text::utf8::lossy(line.substr(colon + 1));
  value = std::string(text::utf8::trim_space(value));
  for (auto& [k, v] : r->headers) {
    if (k == name) {  // repeated fields are one list (RFC 9110 5.3)
      v += ", " + value;
      return size * n;
    }
  }
  r->headers.emplace_back(std::move(name), std::move(value));
  return size * n;
}

int on_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->progress && !t->progress(total > 0 ? total : -1, now) ? 1 : 0;
}

// A header line is sent only when it cannot split into more lines or fields.
bool header_ok(const std::string& name, const std::string& value) {
  if (name.empty() || name.find_first_of(":\r\n \t") != std::string::npos) return false;
  return value.find_first_of("\r\n") == std::string::npos && value.find('\0') == std::string::npos;
}

void once_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

TransferResult perform(Transfer& t) {
  once_global_init();
  TransferResult r;
  CURL* curl = curl_easy_init();
  if (!curl) {
    r.error = "cannot start a transfer";
    return r;
  }
  char message[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  for (auto& [k, v] : t.headers)
    if (header_ok(k, v)) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, t.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, message);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  // The proxy setting of the store, and never one from the environment.
  auto socks = config::Config::get_socks();
  std::string proxy;
  if (socks) proxy = socks->proxy.find("://") == std::string::npos ? "socks5h://" + socks->proxy : socks->proxy;
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  if (socks && !socks->username.empty()) {
    curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, socks->username.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, socks->password.c_str());
  }
  if (t.method == "post") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
  } else if (t.method == "put") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
  } else if (t.method == "delete") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "DELETE");
  } else if (t.method == "get") {
    if (t.body) curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "GET");
  } else {
    r.error = "unsupported method";
  }
  // libcurl reads the body from our memory while it sends: the transfer's own text.
  static const std::string kNoBody;
  if (t.body || t.method == "post") {
    const std::string* b = t.body ? &*t.body : &kNoBody;
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b->size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, b->data());
  }
  if (r.error.empty()) {
    CURLcode code = curl_easy_perform(curl);
    if (code != CURLE_OK) {
      r.error = message[0] ? message : curl_easy_strerror(code);
    } else {
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
    }
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return r;
}

// ---- threads of the calls ----------------------------------------------------------

struct Workers {
  std::mutex m;
  std::condition_variable cv;
  int running = 0;
  std::atomic<bool> stop{false};
};
Workers g_workers;

void spawn(std::function<void()> work) {
  {
    std::lock_guard lock(g_workers.m);
    ++g_workers.running;
  }
  std::thread([work = std::move(work)] {
    work();
    std::lock_guard lock(g_workers.m);
    --g_workers.running;
    g_workers.cv.notify_all();
  }).detach();
}

// ---- requests of the UI ------------------------------------------------------------

struct Outcome {
  bool done = false;
  std::optional<std::string> response;  // none = failed
};
std::mutex g_http_mutex;
std::map<std::string, std::deque<std::shared_ptr<Outcome>>> g_outcomes;

std::string response_json(const TransferResult& r, const std::string& body) {
  json headers = json::object();
  for (auto& [k, v] : r.headers) headers[k] = v;
  json out = {{"status_code", r.status}, {"headers", headers}, {"body", text::utf8::lossy(body)}};
  return out.dump();
}

void start_request(const json& a) {
  auto t = std::make_shared<Transfer>();
  t->url = a.at("url").get<std::string>();
  t->method = a.at("method").get<std::string>();
  if (a.at("body").is_string()) t->body = a["body"].get<std::string>();
  // Headers that are not one JSON object of texts are left out, not guessed at.
  json h = json::parse(a.at("header").get<std::string>(), nullptr, false);
  if (h.is_object())
    for (auto& [k, v] : h.items())
      if (v.is_string()) t->headers.emplace_back(k, v.get<std::string>());

  auto outcome = std::make_shared<Outcome>();
  {
    std::lock_guard lock(g_http_mutex);
    g_outcomes[t->url].push_back(outcome);
  }
  spawn([t, outcome] {
    auto body = std::make_shared<std::string>();
    t->sink = [body](const char* p, std::size_t n) {
      if (static_cast<curl_off_t>(body->size() + n) > kMaxBody) return false;
      body->append(p, n);
      return true;
    };
    t->progress = [](curl_off_t, curl_off_t) { return !g_workers.stop.load(); };
    TransferResult r = perform(*t);
    std::optional<std::string> response;
    if (r.error.empty()) response = response_json(r, *body);
    else KLOG_WARN("standin", "HTTP request failed: {}", r.error);
    std::lock_guard lock(g_http_mutex);
    outcome->response = std::move(response);
    outcome->done = true;
  });
}

json http_status(const std::string& url) {
  std::lock_guard lock(g_http_mutex);
  auto it = g_outcomes.find(url);
  if (it == g_outcomes.end() || it->second.empty()) return nullptr;  // nothing asked: failed
  auto front = it->second.front();
  if (!front->done) return " ";
  it->second.pop_front();
  if (it->second.empty()) g_outcomes.erase(it);
  return front->response ? json(*front->response) : json(nullptr);
}

// ---- downloads -------------------------------------------------------------------

struct Download {
  std::string url;
  std::filesystem::path file;
  std::atomic<bool> cancel{false};
  std::mutex m;  // the fields below
  std::optional<int64_t> total;
  int64_t downloaded = 0;
  std::optional<std::string> error;
  bool done = false;
};
std::mutex g_download_mutex;
std::map<std::string, std::shared_ptr<Download>> g_downloads;
int64_t g_next_download = 0;
// Finished downloads whose downloader was removed, by address: removing the downloader
// keeps the file, which the extraction asked for next still needs.
std::map<std::string, std::filesystem::path> g_finished;
// Scripted progress texts still to be answered, by download id.
std::map<std::string, std::deque<std::string>> g_scripted_progress;

// The scenario's "update" section: {"download_error", "extract_error": texts, "progress":
// [texts answered by the first progress reads of each download]}.
std::string update_script_text(const char* key) {
  json u = scenario_get("update");
  if (u.is_object() && u.contains(key) && u[key].is_string()) return u[key].get<std::string>();
  return "";
}

// The last path segment of the address when it is a plain file name, else "download".
std::string file_name_of(const std::string& url) {
  std::string path = url.substr(0, url.find_first_of("?#"));
  std::string name = path.substr(path.find_last_of('/') + 1);
  bool plain = !name.empty() && name != "." && name != ".." && text::utf8::valid(name) &&
               name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
  return plain ? name : "download";
}

void post_main(const json& event) { push_global(json("main"), event.dump()); }

void run_download(std::shared_ptr<Download> d) {
  std::error_code ec;
  std::filesystem::create_directories(d->file.parent_path(), ec);
  auto out = std::make_shared<std::ofstream>(d->file, std::ios::binary | std::ios::trunc);
  Transfer t;
  t.url = d->url;
  t.sink = [out, d](const char* p, std::size_t n) {
    out->write(p, static_cast<std::streamsize>(n));
    std::lock_guard lock(d->m);
    d->downloaded += static_cast<int64_t>(n);
    return out->good();
  };
  t.progress = [d](curl_off_t total, curl_off_t) {
    if (total > 0) {
      std::lock_guard lock(d->m);
      d->total = total;
    }
    return !d->cancel.load() && !g_workers.stop.load();
  };
  TransferResult r = *out ? perform(t) : TransferResult{0, {}, "cannot create " + d->file.string()};
  out->close();
  std::lock_guard lock(d->m);
  if (r.error.empty() && r.status >= 400) r.error = "HTTP status " + std::to_string(r.status);
  if (!r.error.empty()) d->error = r.error;
  else if (!d->total) d->total = d->downloaded;  // no length was announced
  d->done = true;
  if (d->cancel || d->error) std::filesystem::remove(d->file, ec);
}

std::shared_ptr<Download> take_download(const std::string& id) {
  std::lock_guard lock(g_download_mutex);
  auto it = g_downloads.find(id);
  if (it == g_downloads.end()) return nullptr;
  auto d = it->second;
  g_downloads.erase(it);
  return d;
}

}  // namespace

bool download_command(const std::string& key, const std::string& value) {
  if (key == "download-new-version") {
    auto home = config::home_dir();
    if (!home) {
      post_main({{"name", "download-new-version"}, {"error", "no home folder"}});
      return true;
    }
    if (!value.starts_with("http://") && !value.starts_with("https://")) {
      post_main({{"name", "download-new-version"}, {"error", "unsupported download address"}});
      return true;
    }
    if (std::string e = update_script_text("download_error"); !e.empty()) {
      post_main({{"name", "download-new-version"}, {"error", e}});
      return true;
    }
    auto d = std::make_shared<Download>();
    d->url = value;
    std::string id;
    {
      std::lock_guard lock(g_download_mutex);
      id = std::to_string(++g_next_download);
      d->file = *home / "Downloads" / ("update-" + id) / file_name_of(value);
      g_downloads[id] = d;
      json u = scenario_get("update");
      if (u.is_object() && u.contains("progress") && u["progress"].is_array())
        for (auto& t : u["progress"])
          if (t.is_string()) g_scripted_progress[id].push_back(t.get<std::string>());
    }
    spawn([d] { run_download(d); });
    post_main({{"name", "download-new-version"}, {"id", id}});
    return true;
  }
  if (key == "cancel-downloader") {
    if (auto d = take_download(value)) d->cancel = true;
    return true;
  }
  if (key == "remove-downloader") {
    if (auto d = take_download(value)) {
      std::lock_guard lock(g_download_mutex);
      std::lock_guard dl(d->m);
      if (d->done && !d->error && !d->cancel) g_finished[d->url] = d->file;
    }
    return true;
  }
  if (key == "extract-update-dmg") {
    // Nothing is unpacked on this platform: the answer says whether the download is there.
    std::string err = "Downloaded file not found";
    std::lock_guard lock(g_download_mutex);
    std::error_code ec;
    for (auto& [id, d] : g_downloads) {
      std::lock_guard dl(d->m);
      if (d->url == value && d->done && !d->error && std::filesystem::exists(d->file, ec)) err = "";
    }
    if (auto it = g_finished.find(value); it != g_finished.end() && std::filesystem::exists(it->second, ec)) err = "";
    if (std::string e = update_script_text("extract_error"); !e.empty()) err = e;
    post_main({{"name", "extract-update-dmg"}, {"err", err}});
    return true;
  }
  if (key == "update-me") {
    count("update_me");
    return true;
  }
  return false;
}

std::string download_state(const std::string& id) {
  std::shared_ptr<Download> d;
  {
    std::lock_guard lock(g_download_mutex);
    auto it = g_downloads.find(id);
    if (it == g_downloads.end()) return "error:Downloader not found";
    d = it->second;
    if (auto sp = g_scripted_progress.find(id); sp != g_scripted_progress.end() && !sp->second.empty()) {
      std::string t = sp->second.front();
      sp->second.pop_front();
      return t;
    }
  }
  std::lock_guard lock(d->m);
  json out = json::object();
  out["total_size"] = d->total ? json(*d->total) : json(nullptr);
  // The whole size is reported only once the file is closed, so that a reader who sees it
  // finds the download finished.
  int64_t shown = d->downloaded;
  if (!d->done && d->total && shown >= *d->total) shown = *d->total - 1;
  out["downloaded_size"] = shown;
  out["error"] = d->error ? json(*d->error) : json(nullptr);
  return out.dump();
}

void http_reset() {
  g_workers.stop = true;
  {
    std::unique_lock lock(g_workers.m);
    // Transfers look at the stop flag at least once a second.
    g_workers.cv.wait_for(lock, std::chrono::seconds(30), [] { return g_workers.running == 0; });
  }
  g_workers.stop = false;
  {
    std::lock_guard lock(g_http_mutex);
    g_outcomes.clear();
  }
  std::lock_guard lock(g_download_mutex);
  g_downloads.clear();
  g_finished.clear();
  g_scripted_progress.clear();
  g_next_download = 0;
}

void install_http_calls() {
  register_behaviour("main_http_request", [](const json& a, CallContext&) -> std::optional<json> {
    start_request(a);
    return json(nullptr);
  });
  register_behaviour("main_get_http_status", [](const json& a, CallContext&) -> std::optional<json> {
    return http_status(a.at("url").get<std::string>());
  });
}

}  // namespace standin
