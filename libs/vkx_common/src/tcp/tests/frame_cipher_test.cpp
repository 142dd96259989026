/*
 * Checks the frame cipher against PyNaCl and hashlib in Python scripts, and against itself for
 * counters, failed opens, paired keys and wiping. Data crosses to Python and back as hex text.
 * Both sides build a key from a start byte counting up, so key_of(1) is the bytes 1 to 32 in the
 * script too. The order of seals and opens matters throughout, because a frame opens only at the
 * counter value it was sealed with.
 */
#include "tcp/frame_cipher.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "support/temp_home.hpp"

namespace {

using net::Bytes;
using tcp::FrameCipher;
using tcp::KexTranscript;
using tcp::SecretKey;

std::string hex(std::span<const std::uint8_t> b) {
  std::string s;
  for (auto c : b) s += fmt::format("{:02x}", c);
  return s;
}
// Takes two digits at a time. The i + 1 bound drops an odd last digit, and std::stoi throws on a
// pair such as "zz".
Bytes unhex(std::string_view s) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}
SecretKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> a;
  for (std::size_t i = 0; i < 32; ++i) a[i] = static_cast<std::uint8_t>(fill + i);
  return SecretKey(std::span<const std::uint8_t, 32>(a));
}
// The keys are the bytes 0x10 to 0x2F and 0xA0 to 0xBF, which the hashlib script below rebuilds.
// They differ, so mixing up their order would change the derived key.
KexTranscript transcript(std::uint32_t param, std::uint32_t version) {
  KexTranscript t;
  for (int i = 0; i < 32; ++i) t.first_public_key.push_back(static_cast<std::uint8_t>(0x10 + i));
  for (int i = 0; i < 32; ++i) t.second_public_key.push_back(static_cast<std::uint8_t>(0xA0 + i));
  t.param = param;
  t.version = version;
  return t;
}

TEST(FrameCipher, SealedFramesOpenWithPyNaClAndTheReverse) {
  FrameCipher c(key_of(1));
  std::vector<Bytes> plains = {Bytes{}, Bytes{7}, Bytes(1000, 0x42)};
  std::string lines;
  for (auto& p : plains) lines += hex(c.seal(p)) + "\n";
  EXPECT_EQ(c.send_counter(), 3u);
  // PyNaCl opens ours with counter nonces 1, 2, 3 and seals three of its own.
  std::string out = korvane::testing::run_python(R"(
import sys, nacl.secret
key = bytes((1 + i) % 256 for i in range(32))
box = nacl.secret.SecretBox(key)
def nonce(c): return c.to_bytes(8, 'little') + bytes(16)
for i, line in enumerate(sys.stdin.read().split()):
    print(box.decrypt(bytes.fromhex(line), nonce(i + 1)).hex() or '-')
for i, msg in enumerate([b'', b'hello', bytes(range(256))]):
    print(box.encrypt(msg, nonce(i + 1)).ciphertext.hex())
)", lines);
  std::istringstream in(out);
  std::string l;
  for (auto& p : plains) {
    in >> l;
    // The script prints "-" for an empty plaintext, because stream extraction skips blank lines
    // and would otherwise read the next frame's text here.
    EXPECT_EQ(l, p.empty() ? "-" : hex(p));
  }
  // The third entry starts empty and is filled with 0 to 255 below, to match bytes(range(256)) in
  // the script.
  std::vector<Bytes> expect = {Bytes{}, Bytes{'h', 'e', 'l', 'l', 'o'}, Bytes{}};
  for (int i = 0; i < 256; ++i) expect[2].push_back(static_cast<std::uint8_t>(i));
  for (auto& e : expect) {
    in >> l;
    Bytes frame = unhex(l);
    // A sealed frame grows by the 16-byte tag only. The nonce is not sent, since each end works it
    // out from its own counter.
    EXPECT_EQ(frame.size(), e.size() + 16);
    // Receiving has its own counter, so these frames open at 1, 2 and 3 although c has already
    // sealed three.
    ASSERT_TRUE(c.open(frame));
    EXPECT_EQ(frame, e);
  }
  EXPECT_EQ(c.recv_counter(), 3u);
}

TEST(FrameCipher, NonceIsTheLittleEndianCounterThenZeros) {
  // A nonce is 24 bytes, or 48 hex digits: 8 for the counter, low byte first, and 16 zeros.
  EXPECT_EQ(hex(tcp::frame_nonce(1)), "01" + std::string(46, '0'));
  EXPECT_EQ(hex(tcp::frame_nonce(0x0102)), "0201" + std::string(44, '0'));
}

// Both ways of opening: in place, and from a frame left in the read buffer.
TEST(FrameCipher, ShortFramesPassAndFailedOpensStillCount) {
  using Open = std::function<net::IoStatus(FrameCipher&, Bytes&)>;
  Open in_place = [](FrameCipher& c, Bytes& f) { return c.open(f); };
  Open copied = [](FrameCipher& c, Bytes& f) -> net::IoStatus {
    auto r = c.open_copy(f);
    if (!r) return net::fail(r.take_error());
    // Puts the plaintext back into f, so that the checks below can treat both ways of opening
    // alike.
    f = std::move(r.value());
    return {};
  };
  for (const auto& [name, open] : {std::pair{"in place", in_place}, {"copied", copied}}) {
    SCOPED_TRACE(name);
    FrameCipher sender(key_of(5));
    FrameCipher receiver(key_of(5));
    // Frames of zero or one byte come back unchanged and must not move the counter, or the
    // receiver would fall out of step with the sender.
    for (Bytes tiny : {Bytes{}, Bytes{0x99}}) {
      Bytes copy = tiny;
      ASSERT_TRUE(open(receiver, copy));
      EXPECT_EQ(copy, tiny);
    }
    EXPECT_EQ(receiver.recv_counter(), 0u);

    Bytes first = sender.seal(Bytes{1, 2, 3});
    Bytes second = sender.seal(Bytes{4, 5});
    Bytes empty = sender.seal(Bytes{});
    // One flipped bit makes the tag check fail, yet this open still uses up counter 1.
    first[3] ^= 1;
    auto st = open(receiver, first);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "decryption error");
    EXPECT_EQ(st.error().kind, net::IoKind::Other);
    ASSERT_TRUE(open(receiver, second));  // counter 2, as the sender used
    EXPECT_EQ(second, (Bytes{4, 5}));
    ASSERT_TRUE(open(receiver, empty));
    EXPECT_EQ(empty, Bytes{});
    // Four bytes cannot hold a tag but are too long to pass through, so this is a failed open. The
    // total is then 4: two failures and two successes.
    Bytes short_garbage{1, 2, 3, 4};
    EXPECT_FALSE(open(receiver, short_garbage));
    EXPECT_EQ(receiver.recv_counter(), 4u);
  }
}

TEST(FrameCipherDerive, EqualsKeyedBlake2bOverTheTranscript) {
  // The hashed message is 8 + 1 + 4 + 4 + 32 + 32 = 81 bytes. The largest param checks that all
  // four of its bytes go in.
  for (auto [param, version] : {std::pair{0u, 0u}, {7u, 1u}, {0xFFFFFFFFu, 1u}}) {
    KexTranscript t = transcript(param, version);
    SecretKey session = key_of(9);
    auto k1 = FrameCipher::derive_key(session, 1, t);
    auto k2 = FrameCipher::derive_key(session, 2, t);
    ASSERT_TRUE(k1 && k2);
    std::string script = fmt::format(R"(
import hashlib
key = bytes((9 + i) % 256 for i in range(32))
pk1 = bytes(0x10 + i for i in range(32)); pk2 = bytes(0xA0 + i for i in range(32))
for d in (1, 2):
    msg = b'KRVN-KDF' + bytes([d]) + ({}).to_bytes(4, 'little') + ({}).to_bytes(4, 'little') + pk1 + pk2
    assert len(msg) == 81
    print(hashlib.blake2b(msg, key=key, digest_size=32).hexdigest())
)", param, version);
    std::string out = korvane::testing::run_python(script);
    EXPECT_EQ(out, hex(k1->span()) + "\n" + hex(k2->span()) + "\n");
  }
}

TEST(FrameCipherDerive, InitiatorAndResponderPairUp) {
  KexTranscript t = transcript(7, 1);
  // The two ends differ only in the flag, which must make each one's sending key the other's
  // receiving key.
  auto client = FrameCipher::from_exchange(key_of(3), true, t);
  auto server = FrameCipher::from_exchange(key_of(3), false, t);
  ASSERT_TRUE(client && server);
  EXPECT_TRUE(client->has_separate_receive_key());
  Bytes up = client->seal(Bytes{1, 2});
  ASSERT_TRUE(server->open(up));
  EXPECT_EQ(up, (Bytes{1, 2}));
  Bytes down = server->seal(Bytes{3});
  ASSERT_TRUE(client->open(down));
  EXPECT_EQ(down, (Bytes{3}));
  // Sealing with the wrong direction's key does not open.
  Bytes wrong = client->seal(Bytes{5});
  // This is the client's second seal and second open, so the nonces agree and only the key can
  // make it fail.
  EXPECT_FALSE(client->open(wrong));
}

TEST(FrameCipherDerive, RejectsTranscriptKeysOfTheWrongLength) {
  KexTranscript t = transcript(0, 1);
  // One key is a byte short here and the other a byte too long below. Both must be refused, by
  // from_exchange and by derive_key.
  t.first_public_key.pop_back();
  auto c = FrameCipher::from_exchange(key_of(3), true, t);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "key exchange transcript has a public key of the wrong length");
  t = transcript(0, 1);
  t.second_public_key.push_back(0);
  EXPECT_FALSE(FrameCipher::derive_key(key_of(3), 1, t));
}

TEST(SecretKeyWipe, MovedFromAndWipedKeysAreZero) {
  SecretKey a = key_of(1);
  SecretKey b = std::move(a);
  EXPECT_TRUE(a.is_zero());  // NOLINT: checking the moved-from state on purpose
  EXPECT_FALSE(b.is_zero());
  b.wipe();
  EXPECT_TRUE(b.is_zero());
}

}  // namespace
