/*
 * Checks the envelope codec with a table of hex frames, with messages built through their setters,
 * and by trading frames with libprotobuf and protoc through Python scripts. Hex text links the
 * parts: unhex turns a row or a line of script output into bytes, and hex turns serialized bytes
 * back into text to compare. Scripts take frames on stdin and print their answers in the same
 * order, so results are matched by position. The random generators use fixed seeds, so one build
 * sees the same frames on each run.
 */
#include "rendezvous/envelope.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <sstream>

#include "support/temp_home.hpp"

namespace {

using namespace rendezvous;
using net::Bytes;

// Drops the spaces first, so the digits pair up however the text is grouped: "A2 01" and "A201"
// both give the bytes A2 and 01. A single digit left over at the end is ignored.
Bytes unhex(std::string_view s) {
  Bytes out;
  std::string digits;
  for (char c : s)
    if (c != ' ') digits += c;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}
// Puts the separator after each byte and then removes the last one. One pop_back is enough only
// because the separator is empty or one character long; with an empty one, the *sep test keeps the
// final digit from being cut off.
std::string hex(std::span<const std::uint8_t> b, const char* sep = " ") {
  std::string s;
  for (auto c : b) s += fmt::format("{:02X}{}", c, sep);
  if (!s.empty() && *sep) s.pop_back();
  return s;
}

using Check = std::function<void(const RendezvousEnvelope&)>;
// One wire case. The text pointers are not copied, so whatever they point to must outlive the row.
// A null check means that only the bytes written back are compared.
struct Row {
  const char* what;
  const char* in;
  bool parses;
  const char* out;  // bytes written back (ignored when the parse fails)
  Check check = nullptr;
};


// To read a row, decode the tag first: A2 01 is the varint 0x22 + (1 << 7) = 162 = 20 << 3 | 2, so
// field 20, length-delimited. The next byte, 02, is the payload length, and 08 05 is field 1 as a
// varint with value 5.
TEST(RendezvousEnvelopeTable, BytesInMessageOrFailureBytesOut) {
  // A negative int32 is sign-extended to 64 bits before encoding. At seven bits a byte that takes
  // nine full bytes and a tenth holding the last bit, so -1 is nine FF and 01, and the payload
  // length is 0B: one tag byte plus ten.
  const std::string big_status = "E2 01 0B 08 FF FF FF FF FF FF FF FF FF 01";
  // The range rows sit on exact limits. The fifth varint byte is shifted by 28, so 80 80 80 80 10
  // is 2^32, one too many for uint32, and 80 80 80 80 08 is 2^31, one too many for int32. In the
  // one-of row, 28 03 sets field 5 and 30 01 then sets field 6, which drops field 5; the payload
  // shrinks from 7 bytes to 5, and 30 01 moves behind 62 01 78.
  Row rows[] = {
      {"empty frame", "", true, "", [](auto& e) { EXPECT_EQ(e.kind(), 0u); }},
      {"nat probe request", "A2 01 02 08 05", true, "A2 01 02 08 05",
       [](auto& e) { ASSERT_TRUE(e.nat_probe_request()); EXPECT_EQ(e.nat_probe_request()->serial(), 5); }},
      {"second payload replaces the first", "A2 01 02 08 05 AA 01 02 08 07", true, "AA 01 02 08 07",
       [](auto& e) { EXPECT_EQ(e.kind(), 21u); EXPECT_EQ(e.nat_probe_response()->port(), 7); }},
      {"same kind again is not merged", "A2 01 02 08 05 A2 01 00", true, "A2 01 00",
       [](auto& e) { EXPECT_EQ(e.nat_probe_request()->serial(), 0); }},
      {"envelope field 3 kept and written after the payload", "18 07 A2 01 02 08 05", true,
       "A2 01 02 08 05 18 07",
       [](auto& e) { ASSERT_EQ(e.unknown_fields().size(), 1u); EXPECT_EQ(e.unknown_fields()[0].number, 3u); }},
      {"payload number with wire type 0 is unrecognised", "A0 01 05", true, "A0 01 05",
       [](auto& e) { EXPECT_EQ(e.kind(), 0u); EXPECT_EQ(e.unknown_fields().size(), 1u); }},
      {"frame ends inside a payload string", "BA 01 04 0A 05 61 62", false, ""},
      {"response without server list", "AA 01 02 08 07", true, "AA 01 02 08 07",
       [](auto& e) { EXPECT_EQ(e.nat_probe_response()->server_list(), nullptr); }},
      {"response with an empty server list", "AA 01 02 12 00", true, "AA 01 02 12 00",
       [](auto& e) {
         // Here 12 00 is a present list of length zero, while the row before has no field 2 and
         // must give null. The ASSERT leaves just this lambda, which is enough to keep the lines
         // below from using a null pointer.
         auto* l = e.nat_probe_response()->server_list();
         ASSERT_NE(l, nullptr);
         EXPECT_TRUE(l->servers().empty());
         EXPECT_EQ(l->serial(), 0);
       }},
      {"server list keeps an empty address", "72 02 12 00", true, "72 02 12 00",
       [](auto& e) { EXPECT_EQ(e.kind(), 14u); EXPECT_EQ(e.payload()->get_list(2), std::vector<std::string>{""}); }},
      {"second server list replaces the first whole", "AA 01 07 12 03 12 01 61 12 00", true, "AA 01 02 12 00",
       [](auto& e) { EXPECT_TRUE(e.nat_probe_response()->server_list()->servers().empty()); }},
      {"kex with three keys keeps them in order", "CA 01 09 0A 01 61 0A 01 62 0A 01 63", true,
       "CA 01 09 0A 01 61 0A 01 62 0A 01 63",
       [](auto& e) { EXPECT_EQ(e.kex_message()->keys(), (std::vector<std::string>{"a", "b", "c"})); }},
      {"kex parameter 2^32 fails", "CA 01 06 10 80 80 80 80 10", false, ""},
      {"kex parameter 2^32-1 accepted", "CA 01 06 10 FF FF FF FF 0F", true, "CA 01 06 10 FF FF FF FF 0F",
       [](auto& e) { EXPECT_EQ(e.kex_message()->param(), 0xFFFFFFFFu); }},
      {"one-of: the member read last is held and written after field 12",
       "5A 07 28 03 62 01 78 30 01", true, "5A 05 62 01 78 30 01",
       [](auto& e) { EXPECT_EQ(e.payload()->oneof_case(), 6u); EXPECT_EQ(e.payload()->get_int(5), 0); }},
      {"one-of member 0 is written", "5A 02 28 00", true, "5A 02 28 00",
       [](auto& e) { EXPECT_EQ(e.payload()->oneof_case(), 5u); }},
      {"plain int32 zero is not written", "5A 02 18 00", true, "5A 00"},
      {"kind 07 keeps field 1 as unrecognised, after field 2", "3A 04 08 01 10 01", true, "3A 04 10 01 08 01",
       [](auto& e) { EXPECT_EQ(e.payload()->get_int(2), 1); }},
      {"kind 19 keeps field 8 as unrecognised", "9A 01 04 40 05 48 02", true, "9A 01 04 48 02 40 05"},
      {"negative status takes ten bytes", big_status.c_str(), true, big_status.c_str(),
       [](auto& e) { EXPECT_EQ(e.tunneled_http_reply()->status(), -1); }},
      {"non-UTF-8 method fails", "DA 01 03 0A 01 FF", false, ""},
      {"the same bytes in the body are accepted", "DA 01 03 22 01 FF", true, "DA 01 03 22 01 FF",
       [](auto& e) { EXPECT_EQ(e.tunneled_http_request()->body(), "\xFF"); }},
      {"unknown group is skipped and dropped", "1B 23 08 01 24 1C A2 01 00", true, "A2 01 00"},
      {"tenth varint byte 1 accepted", "18 FF FF FF FF FF FF FF FF FF 01", true, "18 FF FF FF FF FF FF FF FF FF 01"},
      {"int32 minimum accepted", "A2 01 0B 08 80 80 80 80 F8 FF FF FF FF 01", true,
       "A2 01 0B 08 80 80 80 80 F8 FF FF FF FF 01",
       [](auto& e) { EXPECT_EQ(e.nat_probe_request()->serial(), INT32_MIN); }},
      // Bad input: each fails the whole parse.
      {"truncated tag", "A2", false, ""},
      {"truncated varint", "18 80", false, ""},
      {"truncated length", "A2 01", false, ""},
      {"length past the end", "A2 01 05 08", false, ""},
      {"eleven-byte varint", "18 80 80 80 80 80 80 80 80 80 80 01", false, ""},
      {"tenth varint byte above 1", "18 FF FF FF FF FF FF FF FF FF 02", false, ""},
      {"field number 0", "02 00", false, ""},
      {"wire type 6", "1E", false, ""},
      {"wire type 7", "1F", false, ""},
      {"stray end-group", "1C", false, ""},
      {"end-group of another field", "1B 24", false, ""},
      {"unterminated group", "1B 08 01", false, ""},
      {"int32 above range", "A2 01 06 08 80 80 80 80 08", false, ""},
      {"int32 as unsigned 32-bit", "A2 01 06 08 FF FF FF FF 0F", false, ""},
      {"surrogate in a string", "32 05 0A 03 ED A0 80", false, ""},
      {"overlong UTF-8", "32 04 0A 02 C0 80", false, ""},
      {"nested length past its enclosing message", "AA 01 04 12 05 08 01", false, ""},
      {"bad field deep inside", "AA 01 04 12 02 00 00", false, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto e = RendezvousEnvelope::parse(unhex(r.in));
    // Must stop the test on a mismatch: the lines below read either the error or the message, and
    // just one of them exists.
    ASSERT_EQ(e.ok(), r.parses);
    if (!r.parses) {
      EXPECT_FALSE(e.error().cause.empty());
      continue;
    }
    // Runs before serialize, so the check sees the message as the parser left it.
    if (r.check) r.check(*e);
    auto out = e->serialize();
    ASSERT_TRUE(out.ok());
    // Compared with the expected output and not with the input, since a valid frame may be
    // rewritten: 5A 02 18 00 comes back as 5A 00, because a plain zero is left out.
    EXPECT_EQ(hex(*out), r.out);
    // Read after serialize, whose size pass records the number. Length prefixes come from recorded
    // sizes, so a difference here would mean a malformed frame.
    EXPECT_EQ(out->size(), e->recorded_size());
  }
}

// Covers the write path alone, with no parse before it, so that nothing left over from reading can
// influence the bytes.
TEST(RendezvousEnvelopeWrite, BuiltMessagesGiveTheDocumentedBytes) {
  KexMessage kex;
  kex.mutable_keys() = {std::string(32, 'a'), std::string(48, 'b')};
  kex.set_param(1);
  auto out = RendezvousEnvelope::with(std::move(kex)).serialize();
  ASSERT_TRUE(out.ok());
  // The length byte 56 follows from the parts: 2 + 32 for the first key, 2 + 48 for the second and
  // 2 for the parameter make 86, which is 0x56.
  std::string body = "0A 20 " + hex(Bytes(32, 'a')) + " 0A 30 " + hex(Bytes(48, 'b')) + " 10 01";
  EXPECT_EQ(hex(*out), "CA 01 56 " + body);

  NatProbeResponse resp;
  // Called for its side effect: it creates the absent list, and presence alone must put 12 00 on
  // the wire.
  resp.mutable_server_list();
  out = RendezvousEnvelope::with(std::move(resp)).serialize();
  EXPECT_EQ(hex(*out), "AA 01 02 12 00");

  TunneledHttpReply reply;
  reply.set_status(-1);
  out = RendezvousEnvelope::with(std::move(reply)).serialize();
  EXPECT_EQ(hex(*out), "E2 01 0B 08 FF FF FF FF FF FF FF FF FF 01");

  RendezvousEnvelope empty;
  // An envelope without a payload is not an error; it gives zero bytes, the same frame as the
  // first row of the table.
  EXPECT_TRUE(empty.serialize()->empty());
  // Setting a payload of another kind drops the one held before.
  RendezvousEnvelope e = RendezvousEnvelope::with(NatProbeRequest{});
  e.set_payload(26, std::make_unique<SingleStringMessage>());
  EXPECT_EQ(e.kind(), 26u);
  // The typed getter must answer null once another kind is held, not hand out the new payload
  // under the wrong type.
  EXPECT_EQ(e.nat_probe_request(), nullptr);
}

// A self-nesting test message shows the nesting limit, which the protocol's own
// messages (at most three levels) cannot reach.
class Node : public pb::Message {
 public:
  Node() : pb::Message(descriptor()) {}
  static const pb::MessageDesc& descriptor() {
    // The nested type is given as a function, not as an address, so that a descriptor can name
    // itself. The lambda runs later, when descriptor() has finished; calling descriptor() right
    // here would re-enter the initialisation of its own static. The table is static too, because
    // desc keeps a span over it.
    static const pb::FieldDesc fields[] = {{1, pb::Type::Message, [] { return &Node::descriptor(); }}};
    static const pb::MessageDesc desc{"Node", fields, []() -> pb::Message* { return new Node; }};
    return desc;
  }
};

// Builds from the inside out: each round wraps the bytes so far as field 1, length-delimited (1 <<
// 3 | 2 = 0x0A). One level is 0A 00 and two are 0A 02 0A 00. The outermost Node is the message
// being parsed and is not counted as a level.
Bytes nested(int levels) {
  Bytes b;
  for (int i = 0; i < levels; ++i) {
    Bytes outer{0x0A};
    std::size_t n = b.size();
    // Writes the length as a varint, low seven bits first, with the high bit set while more
    // follow. Up to 64 levels each adds two bytes; the 65th wraps 128 bytes and is the first to
    // need two length bytes, 80 01.
    while (n >= 0x80) {
      outer.push_back(static_cast<std::uint8_t>(n | 0x80));
      n >>= 7;
    }
    outer.push_back(static_cast<std::uint8_t>(n));
    outer.insert(outer.end(), b.begin(), b.end());
    b = std::move(outer);
  }
  return b;
}

TEST(RendezvousMessageRules, NestingLimitIsOneHundred) {
  Node n;
  EXPECT_TRUE(n.parse(nested(100)));
  EXPECT_EQ(n.serialize(), nested(100));
  pb::ParseError err;
  // The same object still holds the 100 levels read above, so the null check at the end shows that
  // a failed parse removes the earlier content as well as its own.
  EXPECT_FALSE(n.parse(nested(101), &err));
  EXPECT_EQ(err.cause, "nesting too deep");
  EXPECT_EQ(n.get_sub(1), nullptr);  // nothing partial left
}

// ---- Differential tests against libprotobuf (python3-protobuf, C++ backend) ----

std::string proto_dir() { return std::string(KORVANE_TEST_DIR); }

// Generates the Python classes from the schema on each run, so the comparison follows
// rendezvous.proto itself. PROTO_DIR has to be defined ahead of this text, and check=True ends the
// script if protoc fails.
const char* kPythonPrelude = R"(
import os, sys, subprocess, tempfile, random
d = tempfile.mkdtemp()
subprocess.run(['protoc', '--python_out=' + d, '-I', sys.argv[1] if len(sys.argv) > 1 else PROTO_DIR, 'rendezvous.proto'], check=True)
sys.path.insert(0, d)
import rendezvous_pb2 as r
)";

// The order of the pieces matters: the prelude reads PROTO_DIR, and the body uses the module r
// that the prelude imports.
std::string python(const std::string& body, const std::string& input = "") {
  std::string script = "PROTO_DIR = '" + proto_dir() + "'\n" + kPythonPrelude + body;
  return korvane::testing::run_python(script, input);
}

// Walks the descriptor table, so a field added to a message is covered without a change here. Each
// field outside a one-of is set with a chance of one half; depth is the level of m, with the
// payload as 1.
void fill_random(pb::Message& m, std::mt19937& rng, int depth) {
  auto coin = [&] { return rng() % 2 == 0; };
  auto text = [&](bool utf8) {
    std::string s;
    std::size_t n = rng() % 6;
    for (std::size_t i = 0; i < n; ++i) {
      if (utf8) {
        // Whole characters of one to four UTF-8 bytes. Strings are joined from these because a
        // string field with invalid UTF-8 fails the parse; bytes fields take arbitrary values
        // instead.
        static const char* pieces[] = {"a", "Z", "0", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", " "};
        s += pieces[rng() % 7];
      } else {
        s += static_cast<char>(rng() % 256);
      }
    }
    return s;
  };
  for (const auto& f : m.desc().fields) {
    if (f.oneof || !coin()) continue;
    switch (f.type) {
      case pb::Type::Int32: m.set_int(f.number, static_cast<std::int32_t>(rng())); break;
      case pb::Type::Uint32: m.set_int(f.number, static_cast<std::uint32_t>(rng())); break;
      // The signed upper half lets negative values occur. The lower half is unsigned, so it brings
      // in no sign bits that would overwrite the upper one.
      case pb::Type::Int64: m.set_int(f.number, (std::int64_t{static_cast<std::int32_t>(rng())} << 32) | rng()); break;
      // Only true is set, since false is the default and would be written like an unset field; the
      // coin already covers that case.
      case pb::Type::Bool: m.set_int(f.number, 1); break;
      case pb::Type::String: m.set_text(f.number, text(true)); break;
      case pb::Type::Bytes: m.set_text(f.number, text(false)); break;
      case pb::Type::RepeatedString:
      case pb::Type::RepeatedBytes:
        for (std::size_t i = rng() % 4; i > 0; --i) m.mutable_list(f.number).push_back(text(f.type == pb::Type::RepeatedString));
        break;
      case pb::Type::Message:
        // Stops a type that contains itself from recursing without end: at depth 3 a nested
        // message is left absent.
        if (depth < 3) fill_random(m.mutable_sub(f.number), rng, depth + 1);
        break;
      case pb::Type::RepeatedMessage:
        for (std::size_t i = rng() % 3; i > 0 && depth < 3; --i) fill_random(m.add_sub(f.number), rng, depth + 1);
        break;
    }
  }
}

// Our bytes parse in libprotobuf and it writes them back identically; its random
// messages parse here and we write them back identically. One-of members of the
// kinds 11 and 19 stay unset: their write order is a known difference (below).
TEST(RendezvousEnvelopeDifferential, AgreesWithLibprotobufInBothDirections) {
  std::mt19937 rng(2024);
  std::string ours;
  std::vector<std::string> ours_hex;
  for (int i = 0; i < 300; ++i) {
    // Picks a payload field from 6 to 29. The mutable_sub call below creates it even if no field
    // gets filled, so no frame is empty; an empty line would vanish in the script's split() and
    // shift the later answers.
    auto field = static_cast<std::uint32_t>(6 + rng() % 24);
    RendezvousEnvelope e;
    fill_random(e.mutable_sub(field), rng, 1);
    auto bytes = e.serialize();
    ours_hex.push_back(hex(*bytes, ""));
    ours += ours_hex.back() + "\n";
  }
  std::string back = python(R"(
for line in sys.stdin.read().split():
    b = bytes.fromhex(line)
    print(r.RendezvousEnvelope.FromString(b).SerializeToString().hex().upper())
)", ours);
  std::istringstream in(back);
  for (const auto& h : ours_hex) {
    std::string l;
    in >> l;
    // Protobuf does not promise one canonical encoding, so equal text here also shows that both
    // sides write fields in the same order.
    EXPECT_EQ(l, h);
  }

  // The opposite direction. SetInParent marks a message present even when fill adds nothing to it,
  // so each of the 300 envelopes prints a non-empty line, and members of a one-of are skipped as
  // in fill_random.
  std::string theirs = python(R"(
rng = random.Random(99)
def txt():
    return ''.join(rng.choice(['a', 'Z', '\u00e9', '\u20ac', '\U0001F600', ' ']) for _ in range(rng.randrange(5)))
def fill(m, depth):
    for f in m.DESCRIPTOR.fields:
        if f.containing_oneof is not None or rng.random() < 0.5:
            continue
        lab = f.label == f.LABEL_REPEATED
        t = f.type
        if t == f.TYPE_MESSAGE:
            if depth >= 3: continue
            if lab:
                for _ in range(rng.randrange(3)): fill(getattr(m, f.name).add(), depth + 1)
            else:
                getattr(m, f.name).SetInParent(); fill(getattr(m, f.name), depth + 1)
        elif t == f.TYPE_STRING:
            if lab: getattr(m, f.name).extend(txt() for _ in range(rng.randrange(4)))
            else: setattr(m, f.name, txt())
        elif t == f.TYPE_BYTES:
            v = lambda: bytes(rng.randrange(256) for _ in range(rng.randrange(5)))
            if lab: getattr(m, f.name).extend(v() for _ in range(rng.randrange(4)))
            else: setattr(m, f.name, v())
        elif t == f.TYPE_INT32: setattr(m, f.name, rng.randrange(-2**31, 2**31))
        elif t == f.TYPE_UINT32: setattr(m, f.name, rng.randrange(2**32))
        elif t == f.TYPE_INT64: setattr(m, f.name, rng.randrange(-2**63, 2**63))
        elif t == f.TYPE_BOOL: setattr(m, f.name, rng.random() < 0.5)
for i in range(300):
    e = r.RendezvousEnvelope()
    f = rng.choice(r.RendezvousEnvelope.DESCRIPTOR.fields)
    getattr(e, f.name).SetInParent()
    fill(getattr(e, f.name), 1)
    print(e.SerializeToString().hex().upper())
)");
  std::istringstream tin(theirs);
  std::string l;
  int n = 0;
  while (tin >> l) {
    ++n;
    auto e = RendezvousEnvelope::parse(unhex(l));
    ASSERT_TRUE(e.ok()) << l;
    EXPECT_EQ(hex(*e->serialize(), ""), l);
  }
  // Without this count, a script that printed nothing would pass, since the loop above would not
  // run.
  EXPECT_EQ(n, 300);
}

// Where the rules of the protocol and libprotobuf part ways, on purpose.
TEST(RendezvousEnvelopeDifferential, KnownDifferencesFromLibprotobuf) {
  // Where we fail, libprotobuf narrows: 2^32 becomes 0 and is left out, and 2^31 becomes the int32
  // minimum in ten bytes. In the varint row only the lowest bit of the tenth byte still fits; in
  // 02 it is clear, so 63 set bits remain, written as eight FF and 7F.
  struct Dev {
    const char* in;
    const char* ours;    // written back by us, or "FAIL"
    const char* theirs;  // written back by libprotobuf
  } rows[] = {
      {"AA 01 07 12 03 12 01 61 12 00", "AA01021200", "AA01051203120161"},  // replace, not merge
      {"CA 01 06 10 80 80 80 80 10", "FAIL", "CA0100"},                      // uint32 range
      {"A2 01 06 08 80 80 80 80 08", "FAIL", "A2010B0880808080F8FFFFFFFF01"}, // int32 range
      {"5A 07 28 03 62 01 78 30 01", "5A0562017830 01", "5A053001620178"},   // one-of written last
      {"1B 08 01 1C A2 01 00", "A20100", "A201001B08011C"},                  // groups dropped
      {"18 FF FF FF FF FF FF FF FF FF 02", "FAIL", "18FFFFFFFFFFFFFFFF7F"},  // 10th varint byte
      {"A2 01 02 08 05 A2 01 00", "A20100", "A201020805"},                   // one-of member replaced
  };
  std::string input;
  // Passing through bytes strips the spaces, so each frame is a single word for split().
  for (auto& r : rows) input += hex(unhex(r.in), "") + "\n";
  std::string back = python(R"(
for line in sys.stdin.read().split():
    print(r.RendezvousEnvelope.FromString(bytes.fromhex(line)).SerializeToString().hex().upper())
)", input);
  std::istringstream in(back);
  for (auto& r : rows) {
    SCOPED_TRACE(r.in);
    std::string theirs;
    in >> theirs;
    EXPECT_EQ(theirs, r.theirs);
    auto e = RendezvousEnvelope::parse(unhex(r.in));
    std::string ours = e.ok() ? hex(*e->serialize(), "") : "FAIL";
    std::string want = r.ours;
    // Only our column may contain spaces; the other one is compared as it stands.
    want.erase(std::remove(want.begin(), want.end(), ' '), want.end());
    EXPECT_EQ(ours, want);
  }
}

// Checks field numbers and types against the schema by name: protoc prints its own field names,
// such as headers for what add_header fills, so a value under a wrong number would show up
// elsewhere in the text.
TEST(RendezvousEnvelopeDifferential, ProtocDecodesWhatWeWrite) {
  TunneledHttpRequest req;
  req.set_method("GET");
  req.set_url("https://api.example/x");
  auto& h = req.add_header();
  h.set_name("Accept");
  h.set_value("*/*");
  req.set_body("hi");
  // The move comes last, after the reference h has been used, because req gives up its contents
  // here.
  auto bytes = RendezvousEnvelope::with(std::move(req)).serialize();
  std::string text = python(R"(
data = bytes.fromhex(sys.stdin.read().strip())
out = subprocess.run(['protoc', '--decode=korvane.RendezvousEnvelope', '-I', PROTO_DIR, 'rendezvous.proto'],
                     input=data, capture_output=True, check=True).stdout
sys.stdout.write(out.decode())
)", hex(*bytes, ""));
  EXPECT_EQ(text,
            "tunneled_http_request {\n  method: \"GET\"\n  url: \"https://api.example/x\"\n"
            "  headers {\n    name: \"Accept\"\n    value: \"*/*\"\n  }\n  body: \"hi\"\n}\n");
}

}  // namespace
