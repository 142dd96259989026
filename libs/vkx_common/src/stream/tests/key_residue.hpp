// Whether a stream leaves its keys behind when it is dropped. The stream is built in
// storage the test owns, so the bytes it lived in can still be read after its
// destructor ran (a freed heap block could not be); its keys are inline in it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <new>
#include <span>
#include <vector>

#include "stream/transport_stream.hpp"

namespace testing_net {

inline bool holds_key(std::span<const unsigned char> storage, std::span<const std::uint8_t, 32> key) {
  return std::search(storage.begin(), storage.end(), key.begin(), key.end()) != storage.end();
}

// A session key of recognisable bytes and a directional-key transcript.
inline tcp::SecretKey pattern_key(std::uint8_t seed) {
  std::array<std::uint8_t, 32> b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(seed + 7 * i);
  return tcp::SecretKey(b);
}

inline tcp::KexTranscript directional_transcript() {
  tcp::KexTranscript t;
  t.first_public_key.assign(32, 0x11);
  t.second_public_key.assign(32, 0x22);
  t.version = 1;
  return t;
}

// Builds S in place from `make()`, installs a session key by `transcript` with
// `install(S&, key, transcript)`, checks that the keys the exchange gives are there,
// drops S and checks that none of them is left.
template <class S, class Make, class Install>
void expect_keys_wiped_on_drop(Make make, Install install, const tcp::KexTranscript& transcript) {
  alignas(S) unsigned char storage[sizeof(S)];
  std::span<const unsigned char> bytes(storage, sizeof storage);
  S* s = new (storage) S(make());
  tcp::SecretKey session = pattern_key(0x40);
  auto expected = stream::cipher_for(session.clone(), true, transcript);
  ASSERT_TRUE(expected.ok());
  auto send = expected.value().send_key().clone();
  auto receive = expected.value().receive_key().clone();
  ASSERT_TRUE(install(*s, session.clone(), transcript));
  ASSERT_TRUE(holds_key(bytes, send.span())) << "the send key is not inline in the stream";
  ASSERT_TRUE(holds_key(bytes, receive.span()));
  s->~S();
  EXPECT_FALSE(holds_key(bytes, send.span()));
  EXPECT_FALSE(holds_key(bytes, receive.span()));
  EXPECT_FALSE(holds_key(bytes, session.span()));
}

}  // namespace testing_net
