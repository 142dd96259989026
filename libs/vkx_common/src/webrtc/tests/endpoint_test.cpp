// The endpoint text against Python's json and base64 as the oracle, on offers and
// answers captured from two WebRTC stacks and on hand-made SDPs with every kind of
// character JSON escapes; decoding and the fingerprint search as tables.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_home.hpp"
#include "webrtc/endpoint.hpp"

namespace {

using webrtc::SdpType;

std::string fixture(const std::string& name) {
  return korvane::testing::read_file(std::filesystem::path(KORVANE_TEST_DIR) / "fixtures" / name);
}

struct EncodeCase {
  std::string name;
  SdpType type;
  std::string sdp;
  bool relay_only;
};

std::vector<EncodeCase> encode_cases() {
  std::vector<EncodeCase> cases = {
      {"webrtcbin offer", SdpType::Offer, fixture("webrtcbin-offer.sdp"), false},
      {"webrtcbin offer, relay only", SdpType::Offer, fixture("webrtcbin-offer.sdp"), true},
      {"aiortc offer", SdpType::Offer, fixture("aiortc-offer.sdp"), false},
      {"aiortc answer", SdpType::Answer, fixture("aiortc-answer.sdp"), false},
      {"LF line ends", SdpType::Pranswer, "v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\nt=0 0\n", false},
      {"no final line end", SdpType::Rollback, "v=0\r\ns=-", true},
      {"empty middle line, CR alone", SdpType::Unspecified, "v=0\r\n\r\na=x\rb\r\ns=-\r", false},
      {"candidate prefixes", SdpType::Offer,
       "v=0\r\na=candidate:1 1 UDP 1 127.0.0.1 9 typ host\r\na=candidate\r\na=candidat\r\n"
       "a=end-of-candidates\r\na=end-of-candidatesX\r\nA=candidate:x\r\n",
       false},
      {"escapes", SdpType::Answer,
       std::string("v=0\r\ns=\"q\" \\ / \b\t\f\x01\x1f\x7f caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\r\n"), false},
      {"all candidates", SdpType::Offer, "a=candidate:1\na=end-of-candidates\n", false},
      {"empty", SdpType::Offer, "", true},
  };
  return cases;
}

TEST(EndpointText, EncodesAsPythonsJsonAndBase64) {
  auto cases = encode_cases();
  nlohmann::json in = nlohmann::json::array();
  for (const auto& c : cases)
    in.push_back({{"sdp", c.sdp}, {"type", std::string(webrtc::sdp_type_name(c.type))}, {"relay", c.relay_only}});
  const std::string out = korvane::testing::run_python(R"(
import base64, json, sys
for c in json.load(sys.stdin):
    pieces = c["sdp"].split("\n")
    last = pieces.pop()
    lines = [p[:-1] if p.endswith("\r") else p for p in pieces]
    if last:
        lines.append(last)
    kept = [l for l in lines if not l.startswith("a=candidate:") and not l.startswith("a=end-of-candidates")]
    d = {"sdp": "".join(l + "\r\n" for l in kept), "type": c["type"]}
    if not c["relay"]:
        d["ice_policy"] = "all"
    text = json.dumps(d, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    print("webrtc://" + base64.b64encode(text.encode("utf-8")).decode("ascii"))
)", in.dump());
  std::istringstream lines(out);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expected;
    ASSERT_TRUE(std::getline(lines, expected));
    auto encoded = webrtc::encode_endpoint({c.type, c.sdp}, c.relay_only);
    ASSERT_TRUE(encoded.ok()) << encoded.error().text();
    EXPECT_EQ(*encoded, expected);
    EXPECT_EQ(*webrtc::encode_endpoint({c.type, c.sdp}, c.relay_only), *encoded);
    // Decoding gives back the JSON text that was encoded.
    auto decoded = webrtc::decode_endpoint(*encoded);
    ASSERT_TRUE(decoded.ok()) << decoded.error().text;
    auto json = nlohmann::json::parse(*decoded);
    EXPECT_EQ(json.contains("ice_policy"), !c.relay_only);
    EXPECT_EQ(json["type"], webrtc::sdp_type_name(c.type));
    EXPECT_EQ(encoded->size(), 9 + (decoded->size() + 2) / 3 * 4);
  }
}

TEST(EndpointText, StripsCandidatesAndEndsEveryLineWithCrLf) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"v=0\ns=-\n", "v=0\r\ns=-\r\n"},
      {"v=0\r\ns=-", "v=0\r\ns=-\r\n"},
      {"v=0\r\n\r\ns=-\r\n", "v=0\r\n\r\ns=-\r\n"},
      {"a=candidate:1 1 udp 1 1.2.3.4 5 typ host\na=candidate\r\n", "a=candidate\r\n"},
      {"a=end-of-candidates\r\n", ""},
      {"\n", "\r\n"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(webrtc::strip_candidates(c.in), c.out) << c.in;
}

TEST(EndpointText, RefusesAnSdpThatIsNotUtf8) {
  auto r = webrtc::encode_endpoint({SdpType::Offer, "v=0\r\ns=\xff\r\n"}, false);
  ASSERT_FALSE(r.ok());
}

TEST(EndpointText, DecodingFailuresAsTable) {
  const std::string kFormat = "Invalid WebRTC endpoint format";
  const std::string kBase64 = "Failed to decode Base64 SDP";
  const std::string kUtf8 = "Failed to convert decoded bytes to UTF-8";
  struct Case {
    std::string in;
    std::string error;  // empty: decodes to `out`
    std::string out;
  } cases[] = {
      {"webrtc://", "", ""},
      {"webrtc://e30=", "", "{}"},
      {"webrtc://eyJhIjoxfQ==", "", "{\"a\":1}"},
      {"WEBRTC://e30=", kFormat, ""},
      {"webrtc:/e30=", kFormat, ""},
      {"webrtc:/", kFormat, ""},
      {"", kFormat, ""},
      {"webrtc://e30", kBase64, ""},
      {"webrtc://eyJhIjoxfQ", kBase64, ""},
      {"webrtc://eyJhIjoxfQ=", kBase64, ""},
      {"webrtc://e30==", kBase64, ""},
      {"webrtc://e3\n0=", kBase64, ""},
      {"webrtc:// e30=", kBase64, ""},
      {"webrtc://e30=\r\n", kBase64, ""},
      {"webrtc://e31=", kBase64, ""},  // stray trailing bits
      {"webrtc://e3-_", kBase64, ""},  // URL-safe alphabet
      {"webrtc://e30=e30=", kBase64, ""},
      {"webrtc://e30\xc2", kBase64, ""},  // libsodium alone would take the last byte as a digit
      {"webrtc://e3\xb0=", kBase64, ""},
      {"webrtc:////4=", kUtf8, ""},  // FF FE
      {"webrtc://wIA=", kUtf8, ""},  // overlong C0 80
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = webrtc::decode_endpoint(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text;
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text, c.error);
      EXPECT_EQ(r.error().kind, net::IoKind::InvalidInput);
    }
  }
}

TEST(EndpointText, FingerprintSearchAsTable) {
  const std::string kNotFound = "SDP fingerprint attribute not found";
  const std::string head = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  struct Case {
    std::string name, sdp, fingerprint, error;
  } cases[] = {
      {"webrtcbin offer", fixture("webrtcbin-offer.sdp"), fixture("webrtcbin-offer.fingerprint"), ""},
      {"aiortc offer", fixture("aiortc-offer.sdp"), fixture("aiortc-offer.fingerprint"), ""},
      {"session level wins", head + "a=fingerprint:sha-256 AA\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
                                    "a=fingerprint:sha-256 BB\r\n", "sha-256 AA", ""},
      {"application section", head + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n"
                                     "a=fingerprint:sha-1 01:02\r\n", "sha-1 01:02", ""},
      {"first application section with a value",
       head + "m=application 9 UDP/DTLS/SCTP x\r\na=fingerprint\r\na=fingerprint:sha-256 CC\r\n"
              "m=application 9 UDP/DTLS/SCTP x\r\na=fingerprint:sha-256 DD\r\n", "sha-256 DD", ""},
      {"session level without value stops there",
       head + "a=fingerprint\r\na=fingerprint:sha-256 AA\r\nm=application 9 UDP/DTLS/SCTP x\r\n"
              "a=fingerprint:sha-256 EE\r\n", "sha-256 EE", ""},
      {"audio only", head + "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=fingerprint:sha-256 AA\r\n", "", kNotFound},
      {"none", head + "m=application 9 UDP/DTLS/SCTP x\r\na=setup:actpass\r\n", "", kNotFound},
      {"value kept unchanged", head + "a=fingerprint:SHA-256  ab:CD \r\n", "SHA-256  ab:CD ", ""},
      {"LF line ends", "v=0\ns=-\na=fingerprint:sha-256 AA\n", "sha-256 AA", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = webrtc::sdp_fingerprint(c.sdp);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(*r, c.fingerprint);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(EndpointText, MalformedSdpsFailWithTheParsersError) {
  const char* bad[] = {
      "",                                     // no version line
      "s=-\r\nv=0\r\n",                       // version not first
      "v=1\r\n",                              // unknown version
      "v=0\r\nv=0\r\n",                       // second version
      "v=0\r\nfingerprint\r\n",               // no "="
      "v=0\r\nx=1\r\n",                       // unknown type
      "v=0\r\nm=application 9\r\n",           // media line too short
      "v=0\r\nm=application  9 A B\r\n",      // empty field
      "v=0\r\nm=audio 9 A B\r\ns=-\r\n",      // session line inside a media section
      "v=0\r\na=\r\n",                        // empty attribute
      "v=0\r\na=:sha-256 AA\r\n",             // attribute without a name
      "v=0\r\na=fingerprint:a\rb\r\n",        // CR inside a value
  };
  for (const char* sdp : bad) {
    auto r = webrtc::sdp_fingerprint(sdp);
    ASSERT_FALSE(r.ok()) << sdp;
    EXPECT_EQ(r.error().text().rfind("SDP parse error: ", 0), 0u) << r.error().text();
  }
}

}  // namespace
