/*
 * Asks the configured API server for its update document and publishes what it announces if that
 * is newer than the running build. check_client_update drives fetch_client_update on a private
 * event loop; the latter builds the address, refuses plain http and gives the body to
 * read_update_document, where an empty version means no update. The outcome lands in two shared
 * texts and, for a newer version, in an event for the "main" channel.
 */
#include "common/software_update.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <limits>
#include <optional>
#include <vector>

#include "common/api_server.hpp"
#include "common/global_events.hpp"
#include "config/config.hpp"
#include "url/url.hpp"
#include "vkxs_http/http_client.hpp"

namespace common {

AnnouncedText ANNOUNCED_UPDATE_URL;
AnnouncedText ANNOUNCED_UPDATE_SHA256;

namespace {

// Reads a piece whole or not at all: " +7 " gives 7, while "", "-1", "7b" and
// 18446744073709551616, one past the 64-bit range, give 0.
std::uint64_t piece_number(std::string_view p) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto b = p.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return 0;
  p = p.substr(b, p.find_last_not_of(kSpace) - b + 1);
  if (p.starts_with('+')) p.remove_prefix(1);
  if (p.empty() || p.front() < '0' || p.front() > '9') return 0;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  if (ec != std::errc() || end != p.data() + p.size()) return 0;
  return v;
}

// The list has at least one entry: "" gives {0} and "1." gives {1, 0}.
std::vector<std::uint64_t> version_numbers(std::string_view v) {
  std::vector<std::uint64_t> out;
  for (;;) {
    auto dot = v.find('.');
    out.push_back(piece_number(v.substr(0, dot)));
    if (dot == std::string_view::npos) return out;
    v.remove_prefix(dot + 1);
  }
}

// A text member of an object, "" when missing or of another type.
const nlohmann::json& member(const nlohmann::json& j, const char* name) {
  // A shared null can be returned by reference and searched again, so a document without "mac"
  // yields empty texts and needs no checks between the steps.
  static const nlohmann::json kNull;
  if (!j.is_object()) return kNull;
  auto it = j.find(name);
  return it == j.end() ? kNull : *it;
}
std::string text_of(const nlohmann::json& j) { return j.is_string() ? j.get<std::string>() : std::string(); }

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

std::string current_client_version() { return std::string(KORVANE_PRODUCT_VERSION) + "." + KORVANE_BUILD_NUMBER; }

bool is_newer_version(std::string_view candidate, std::string_view current) {
  auto a = version_numbers(candidate), b = version_numbers(current);
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    // The shorter version is padded with zeros, so "1.4" equals "1.4.0"; pieces compare as
    // numbers, so "1.10" is newer than "1.9".
    auto x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

net::Result<UpdateAnnouncement, std::string> read_update_document(std::string_view body,
                                                                   std::string_view current) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return net::fail(std::string(e.what()));
  }
  const auto& entry = member(doc, "atualizacao");
  const auto& mac = member(entry, "mac");
  UpdateAnnouncement a;
  a.version = text_of(member(entry, "versao"));
  a.url = text_of(member(mac, "url"));
  a.sha256 = lower(text_of(member(mac, "sha256")));
  // One failed condition empties all three fields, so callers need to test the version alone. The
  // scheme must be in lower case, as the checksum is the one text folded above.
  const bool newer = !a.version.empty() && a.url.size() >= 8 && a.url.starts_with("https://") &&
                     a.sha256.size() == 64 && is_newer_version(a.version, current);
  if (!newer) return UpdateAnnouncement{};
  return a;
}

net::Task<net::Status<std::string>> fetch_client_update(UpdateCheckLimits limits) {
  std::string api = api_server_url(config::Config::get_option("api-server"),
                                   config::Config::get_option("custom-rendezvous-server"));
  while (api.ends_with('/')) api.pop_back();
  std::string url = api + "/api/quillmar/config";
  // The document names the download and its checksum: it must not travel in the clear.
  if (auto parsed = url::parse(url); parsed && parsed->scheme == "http")
    co_return net::fail(std::string("Refused to fetch the update document over plain http"));

  auto client = http_client::build_client(tls::TlsType::StandaloneTls, false);
  http_client::Request request{http_client::Method::Get, url};
  request.timeout = limits.timeout;
  request.max_body = limits.max_body;
  auto reply = co_await client.send(std::move(request));
  if (!reply) co_return net::fail(reply.error().text());

  auto announced = read_update_document(reply->body, current_client_version());
  if (!announced) co_return net::fail(announced.take_error());
  const bool newer = !announced->version.empty();
  const std::string& version = announced->version;
  const std::string& download = announced->url;
  const std::string& checksum = announced->sha256;
  if (newer) {
    // The two texts have separate mutexes, so the order matters: coming from the empty state, a
    // reader that sees a URL finds its checksum already set. Clearing takes the URL away first for
    // the same reason.
    ANNOUNCED_UPDATE_SHA256.set(checksum);
    try {
      nlohmann::json event = {{"name", "check_software_update_finish"},
                              {"url", download},
                              {"sha256", checksum},
                              {"version", version}};
      // The result is ignored: with no sink on the channel the push returns false and the
      // announced values still stand.
      vantile::push_global_event("main", event.dump());
    } catch (const nlohmann::json::exception&) {
      // A text the encoder cannot write: no event, the values still count.
    }
    ANNOUNCED_UPDATE_URL.set(download);
  } else {
    ANNOUNCED_UPDATE_URL.set("");
    ANNOUNCED_UPDATE_SHA256.set("");
  }
  co_return net::Status<std::string>{};
}

net::Status<std::string> check_client_update(UpdateCheckLimits limits) {
  net::asio::io_context io(1);
  std::optional<net::Status<std::string>> out;
  // The references stay valid because io.run() blocks until the coroutine is done. An exception
  // that escapes it is dropped by detached and leaves out empty, which the test below turns into
  // an error.
  net::asio::co_spawn(
      io, [&]() -> net::Task<void> { out.emplace(co_await fetch_client_update(limits)); }, net::asio::detached);
  io.run();
  if (!out) return net::fail(std::string("update check did not finish"));
  return *out;
}

}  // namespace common
