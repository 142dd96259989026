/*
 * Parses SDP text line by line into session attributes and media sections, stopping at the first
 * error with its line number. Only media names and attributes are kept; other lines are checked
 * for form and for a permitted type letter. A media line opens a new section, and the attributes
 * after it belong to that section.
 */
#include "webrtc/sdp.hpp"

#include <fmt/format.h>

namespace webrtc::sdp {
namespace {

constexpr std::string_view kSessionTypes = "vosiuepcbtrzka";
constexpr std::string_view kMediaTypes = "icbka";

bool contains(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }

std::string failure(std::size_t line_no, std::string_view reason) {
  return fmt::format("SDP parse error: {} (line {})", reason, line_no);
}

// The space-separated fields of a value; empty fields (double spaces) are an error.
bool split_fields(std::string_view value, std::vector<std::string_view>& out) {
  out.clear();
  std::size_t start = 0;
  while (true) {
    std::size_t sp = value.find(' ', start);
    std::string_view f = value.substr(start, sp == std::string_view::npos ? sp : sp - start);
    // An empty value fails here as well, and so does a leading or trailing space.
    if (f.empty()) return false;
    out.push_back(f);
    if (sp == std::string_view::npos) return true;
    start = sp + 1;
  }
}

}  // namespace

net::Result<Description, std::string> parse(std::string_view text) {
  Description d;
  std::size_t line_no = 0;
  bool seen_version = false;
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Blank lines are skipped but still counted, so reported numbers match the input.
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=') return net::fail(failure(line_no, "expected <type>=<value>"));
    const char type = line[0];
    std::string_view value = line.substr(2);
    for (char c : value)
      if (c == '\r' || c == '\0') return net::fail(failure(line_no, "control character in value"));
    if (!seen_version) {
      if (type != 'v' || value != "0") return net::fail(failure(line_no, "the first line must be v=0"));
      seen_version = true;
      continue;
    }
    if (type == 'v') return net::fail(failure(line_no, "second version line"));
    if (type == 'm') {
      // At least one format must follow the protocol: "application 9 UDP/DTLS/SCTP
      // webrtc-datachannel" has exactly the four fields needed.
      if (!split_fields(value, fields) || fields.size() < 4)
        return net::fail(failure(line_no, "media line needs media, port, protocol and formats"));
      d.media.push_back(Media{std::string(fields[0]), {}});
      continue;
    }
    // Once a media line has been seen there is no way back to session level, so the narrower
    // letter set applies to the rest of the text.
    const bool in_media = !d.media.empty();
    if (!contains(in_media ? kMediaTypes : kSessionTypes, type))
      return net::fail(failure(line_no, fmt::format("unexpected line type '{}'", type)));
    if (type != 'a') continue;
    if (value.empty()) return net::fail(failure(line_no, "empty attribute"));
    Attribute a;
    std::size_t colon = value.find(':');
    // The split is at the first colon, so later ones stay in the value: "fingerprint:sha-256
    // AB:CD" gives the value "sha-256 AB:CD". Without a colon the whole text is the name and the
    // value stays unset, which differs from the empty value of "name:".
    a.name = std::string(value.substr(0, colon));
    if (a.name.empty()) return net::fail(failure(line_no, "attribute without a name"));
    if (colon != std::string_view::npos) a.value = std::string(value.substr(colon + 1));
    (in_media ? d.media.back().attributes : d.attributes).push_back(std::move(a));
  }
  // Reached without a version when the text is empty or has only blank lines.
  if (!seen_version) return net::fail(failure(line_no, "no version line"));
  return d;
}

}  // namespace webrtc::sdp
