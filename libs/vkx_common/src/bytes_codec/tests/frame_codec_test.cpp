/*
 * Checks FrameCodec's headers, encoding and decoding against fixed bytes, its own output and a
 * stream written by a Python script. A header holds the payload length times four plus the
 * header's own length minus one, little-endian in one to four bytes. The stream tests share
 * decode_in_chunks, which feeds one codec piece by piece, so a frame cut at any point must still
 * come out whole. The other tests pin what stays in the buffer after a partial header, an absent
 * payload or a refused length.
 */
#include "bytes_codec/frame_codec.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <random>
#include <string>

#include "support/temp_home.hpp"

namespace {

using bytes_codec::FrameCodec;
using net::ByteBuffer;
using net::Bytes;

std::string hex(std::span<const std::uint8_t> b) {
  std::string s;
  for (auto c : b) s += fmt::format("{:02X} ", c);
  if (!s.empty()) s.pop_back();
  return s;
}

TEST(FrameCodecHeader, MatchesTheHeaderTableByteForByte) {
  struct Row {
    std::size_t n;
    const char* bytes;
  } rows[] = {
      {0, "00"},           {5, "14"},          {63, "FC"},
      {64, "01 01"},       {300, "B1 04"},     {16383, "FD FF"},
      {16384, "02 00 01"}, {4194303, "FE FF FF"}, {4194304, "03 00 00 01"},
      {1073741823, "FF FF FF FF"},
  };
  for (const auto& r : rows) {
    std::uint8_t out[4];
    // For 300 the header value is 300 * 4 + 1 = 1201 = 0x04B1, written low byte first as B1 04.
    std::size_t len = bytes_codec::encode_header(r.n, out);
    EXPECT_EQ(hex({out, len}), r.bytes) << r.n;
  }
}

TEST(FrameCodecEncode, WritesHeaderThenPayloadAndRefusesTwoToTheThirty) {
  FrameCodec codec;
  ByteBuffer dst;
  ASSERT_TRUE(codec.encode(Bytes{}, dst));
  ASSERT_TRUE(codec.encode(Bytes(300, 0xAB), dst));
  // The empty frame is a lone one-byte header; the 300-byte frame needs a two-byte header before
  // its payload.
  ASSERT_EQ(dst.size(), 1u + 2 + 300);
  EXPECT_EQ(hex(dst.bytes().subspan(0, 3)), "00 B1 04");

  // 1 GiB of untouched, unbacked address space: nothing is allocated for real.
  const std::size_t big = std::size_t{1} << 30;
  void* p = mmap(nullptr, big, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  // A refused encode must leave the buffer as it was, since a stray header would break the framing
  // of everything after it.
  std::size_t before = dst.size();
  auto st = codec.encode(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(p), big), dst);
  munmap(p, big);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "Overflow");
  EXPECT_EQ(st.error().kind, net::IoKind::InvalidInput);
  EXPECT_EQ(dst.size(), before);
  EXPECT_EQ(hex(dst.bytes().subspan(0, 3)), "00 B1 04");
}

// Frames of assorted sizes across all four header lengths.
std::vector<Bytes> sample_frames() {
  std::vector<Bytes> frames;
  std::mt19937 rng(7);
  // 0, 1, 5 and 63 take one-byte headers, 64, 200 and 16383 two bytes, 16384 and 70000 three, so
  // both sides of two header boundaries are covered.
  for (std::size_t n : {0, 1, 63, 64, 200, 16383, 16384, 70000, 0, 5}) {
    Bytes b(n);
    for (auto& c : b) c = static_cast<std::uint8_t>(rng());
    frames.push_back(std::move(b));
  }
  return frames;
}

// Appends pieces of 1 to max_chunk bytes and drains the codec after each one. The same codec must
// serve the whole stream because it remembers a header it has already taken out of the buffer. The
// wire must end on a frame boundary, or the final emptiness check fails.
std::vector<Bytes> decode_in_chunks(const Bytes& wire, std::mt19937& rng, std::size_t max_chunk) {
  FrameCodec codec;
  ByteBuffer in(8192);
  std::vector<Bytes> out;
  std::size_t pos = 0;
  while (pos < wire.size()) {
    std::size_t take = std::min<std::size_t>(wire.size() - pos, 1 + rng() % max_chunk);
    in.append({wire.data() + pos, take});
    pos += take;
    // One piece can complete several frames, so decoding goes on until the codec reports that it
    // needs more bytes.
    for (;;) {
      auto r = codec.decode(in);
      EXPECT_TRUE(r.ok());
      // EXPECT_TRUE does not stop the function, so an error must leave the loop before its missing
      // value is read.
      if (!r.ok() || !r.value()) break;
      out.push_back(std::move(*r.value()));
    }
  }
  EXPECT_TRUE(in.empty());
  return out;
}

TEST(FrameCodecDecode, AnySplitOfAStreamGivesTheSameFrames) {
  auto frames = sample_frames();
  FrameCodec codec;
  ByteBuffer wire_buf;
  for (const auto& f : frames) ASSERT_TRUE(codec.encode(f, wire_buf));
  Bytes wire(wire_buf.data(), wire_buf.data() + wire_buf.size());
  std::mt19937 rng(11);
  // With max_chunk 1 the remainder is 0 each time, so every piece is exactly one byte and each
  // header and payload is cut at every position.
  EXPECT_EQ(decode_in_chunks(wire, rng, 1), frames);  // byte by byte
  for (std::size_t max_chunk : {3, 100, 5000, 1 << 20})
    EXPECT_EQ(decode_in_chunks(wire, rng, max_chunk), frames) << max_chunk;
}

TEST(FrameCodecDecode, ReadsAnIndependentlyWrittenStream) {
  // Python writes the frames from the header rule, not from our encoder.
  std::string script = R"(
import sys
out = bytearray()
for n in [0, 5, 63, 64, 300, 16383, 16384, 100000]:
    L = 1 if n < 0x40 else 2 if n < 0x4000 else 3 if n < 0x400000 else 4
    out += (n * 4 + L - 1).to_bytes(L, 'little') + bytes((i * 7 + n) % 251 for i in range(n))
sys.stdout.write(out.hex())
)";
  std::string hexed = korvane::testing::run_python(script);
  Bytes wire;
  for (std::size_t i = 0; i + 1 < hexed.size(); i += 2)
    wire.push_back(static_cast<std::uint8_t>(std::stoi(hexed.substr(i, 2), nullptr, 16)));
  std::mt19937 rng(3);
  auto frames = decode_in_chunks(wire, rng, 777);
  std::vector<std::size_t> sizes;
  for (auto& f : frames) sizes.push_back(f.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{0, 5, 63, 64, 300, 16383, 16384, 100000}));
  // Asserted first because the next line indexes into this frame.
  ASSERT_EQ(frames.back().size(), 100000u);
  // Byte 10 is (70 + 100000) % 251 = 172, which shows that the payload content survived and not
  // just its size.
  EXPECT_EQ(frames.back()[10], (10 * 7 + 100000) % 251);
}

TEST(FrameCodecDecode, HeaderEdgeCases) {
  FrameCodec codec;
  ByteBuffer in;
  // A non-minimal two-byte header still announces 5 bytes.
  in.append(std::vector<std::uint8_t>{0x15, 0x00, 1, 2, 3, 4, 5});
  // The header bytes 15 00 read as 0x0015 = 21: the low two bits, 1, mean two header bytes, and 21
  // / 4 gives length 5.
  auto r = codec.decode(in);
  ASSERT_TRUE(r.ok() && r.value());
  EXPECT_EQ(*r.value(), (Bytes{1, 2, 3, 4, 5}));

  // A three-byte header missing its last byte is not consumed.
  in.append(std::vector<std::uint8_t>{0x02, 0x00});
  r = codec.decode(in);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value());
  EXPECT_EQ(in.size(), 2u);
  // The header is now 02 00 01 = 0x010002, and shifting out the low two bits gives 16384. The
  // complete header leaves the buffer at once, although no payload has come, and the codec keeps
  // the length for the next call.
  in.append(std::vector<std::uint8_t>{0x01});
  r = codec.decode(in);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value());
  EXPECT_EQ(in.size(), 0u);
  Bytes payload(16384, 9);
  in.append(payload);
  r = codec.decode(in);
  ASSERT_TRUE(r.ok() && r.value());
  EXPECT_EQ(*r.value(), payload);

  // The single byte 00 is an empty frame.
  in.append(std::vector<std::uint8_t>{0x00});
  r = codec.decode(in);
  ASSERT_TRUE(r.ok() && r.value());
  EXPECT_TRUE(r.value()->empty());
}

TEST(FrameCodecDecode, AnnouncingOneGibibyteReservesAtMost256KiB) {
  FrameCodec codec;
  ByteBuffer in(8192);
  in.append(std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3});
  auto r = codec.decode(in);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value());
  EXPECT_EQ(in.size(), 3u);
  EXPECT_LE(in.spare(), bytes_codec::kMaxReserveAhead);
  // The three payload bytes already buffered may count towards the reservation, hence the lower
  // bound is three short of the limit.
  EXPECT_GE(in.spare(), bytes_codec::kMaxReserveAhead - 3);
  EXPECT_EQ(codec.missing(in), bytes_codec::kMaxFrameLength - 3);
}

TEST(FrameCodecDecode, MaximumPacketLength) {
  FrameCodec codec;
  codec.set_max_packet_length(64);
  ByteBuffer in;
  in.append(std::vector<std::uint8_t>{0x05, 0x01});  // 65
  // 05 01 reads as 0x0105 = 261, and 261 / 4 gives 65, one over the limit. The error comes from
  // the header alone, which stays in the buffer.
  auto r = codec.decode(in);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "Too big packet");
  EXPECT_EQ(r.error().kind, net::IoKind::InvalidData);
  EXPECT_EQ(in.size(), 2u);

  ByteBuffer exact;
  exact.append(std::vector<std::uint8_t>{0x01, 0x01});  // 64: accepted
  exact.append(Bytes(64, 1));
  r = codec.decode(exact);
  ASSERT_TRUE(r.ok() && r.value());
  EXPECT_EQ(r.value()->size(), 64u);
}

TEST(FrameCodecRaw, PassesBytesThroughWithoutHeaders) {
  FrameCodec codec;
  codec.set_raw(true);
  ByteBuffer buf;
  ASSERT_TRUE(codec.encode(Bytes{1, 2, 3}, buf));
  EXPECT_EQ(buf.size(), 3u);
  auto r = codec.decode(buf);
  ASSERT_TRUE(r.ok() && r.value());
  EXPECT_EQ(*r.value(), (Bytes{1, 2, 3}));
  // In raw mode an empty buffer yields no value, not an empty frame; otherwise a draining loop
  // would never end.
  r = codec.decode(buf);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value());
}

}  // namespace
