// decode(write(v)) == v for random messages of every kind and every nested
// variant, in the writer's form and in its rewritings: "c" first (outer and
// nested), "t" first again, and the array form.

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "ipc/data.hpp"
#include "ipc/de/decode.hpp"
#include "ipc/testing/rewrite.hpp"

namespace {

using namespace ipc;
namespace d = ipc::data;

// Which nested variants a message holds, as "Type:index".
void note_variants(const Data& msg, std::set<std::string>& seen) {
  // Records the alternative and, for a named key, the enumerator's number too. The final check
  // asks for the three Key alternatives but not for each KeyName, since random input need not
  // reach them all; EveryKeyAndButton walks through those.
  auto key = [&](const Key& k) {
    seen.insert("Key:" + std::to_string(k.index()));
    if (auto* n = std::get_if<KeyName>(&k)) seen.insert("KeyName:" + std::to_string(int(*n)));
  };
  // The branches are if constexpr because the kinds differ in their members: m.result or
  // m.c.index() would not compile for a kind that lacks it. Kinds without a nested variant match
  // no branch and add nothing.
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, d::FS>) {
          seen.insert("FS:" + std::to_string(m.c.index()));
        } else if constexpr (std::is_same_v<M, d::Mouse>) {
          seen.insert("Mouse:" + std::to_string(m.c.index()));
          if (auto* b = std::get_if<mouse::Down>(&m.c)) seen.insert("Button:" + std::to_string(int(b->c)));
        } else if constexpr (std::is_same_v<M, d::Keyboard>) {
          seen.insert("Keyboard:" + std::to_string(m.c.index()));
          // One keyboard variant, Sequence, holds a string in place of a key. It is skipped at
          // compile time, as key() could not be called with it.
          std::visit([&](const auto& k) {
            if constexpr (!std::is_same_v<std::decay_t<decltype(k.c)>, std::string>) key(k.c);
          }, m.c);
        } else if constexpr (std::is_same_v<M, d::KeyboardResponse>) {
          seen.insert("KeyboardResponse:0");
        } else if constexpr (std::is_same_v<M, d::Control>) {
          seen.insert("Control:0");
        } else if constexpr (std::is_same_v<M, d::DataPortableService>) {
          seen.insert("Portable:" + std::to_string(m.c.index()));
        } else if constexpr (std::is_same_v<M, d::PrivacyModeState>) {
          seen.insert("Privacy:" + std::to_string(int(std::get<1>(m.c))));
        } else if constexpr (std::is_same_v<M, d::Whiteboard>) {
          seen.insert("CustomEvent:" + std::to_string(m.c.second.index()));
        } else if constexpr (std::is_same_v<M, d::ReadJobInitResult> ||
                             std::is_same_v<M, d::AllFilesResult>) {
          seen.insert("Result:" + std::to_string(m.result.index()));
        }
      },
      msg);
}

// The kind follows the loop counter, so all kinds take turns evenly, and the random bytes decide
// just the contents. The seed is fixed, so a failure comes back on the next run with the same
// messages.
TEST(IpcRoundTrip, EveryKindAndVariantInEveryForm) {
  std::mt19937 rng(20261219);
  std::set<std::string> seen;
  std::set<std::size_t> kinds;
  for (int n = 0; n < 24000; ++n) {
    const std::size_t kind = static_cast<std::size_t>(n) % kDataKinds;
    std::vector<std::uint8_t> bytes(64);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    ipc::testing::ByteSource src(bytes.data(), bytes.size());
    const Data v = ipc::testing::gen_data(src, kind);
    note_variants(v, seen);
    // Takes the index from the generated value and not from the requested kind, so a generator
    // that returns some other kind shows up in the count below.
    kinds.insert(v.index());
    const std::string text = encode_data(v);
    std::vector<std::string> forms{text};
    for (bool nested : {false, true}) {
      if (auto f = ipc::testing::c_first(text, nested)) forms.push_back(*f);
      // Starts from the text with "c" first at every level, so t_first has real work to do; with
      // nested false it turns back the outer envelope alone. This needs c_first to succeed on
      // whatever the writer produces.
      if (auto f = ipc::testing::t_first(*ipc::testing::c_first(text, true), nested))
        forms.push_back(*f);
    }
    if (auto f = ipc::testing::array_form(text)) forms.push_back(*f);
    // With every rewriting present there are six forms: the text, two from c_first, two from
    // t_first and the array. At most one may be absent.
    ASSERT_GE(forms.size(), 5u) << text;
    for (const auto& f : forms) {
      const auto got = de::decode_data_reason(f);
      ASSERT_TRUE(got.data) << f << " (written " << text << "): " << got.message;
      ASSERT_EQ(*got.data, v) << f;
    }
  }
  EXPECT_EQ(kinds.size(), kDataKinds);
  // Each count stands for the indexes 0 to count - 1, so FS asks for FS:0 up to FS:17. The numbers
  // are kept by hand: a new alternative is not demanded here until its count is raised.
  const std::pair<const char*, int> want[] = {
      {"FS", 18},  {"Mouse", 8},    {"Keyboard", 5},    {"KeyboardResponse", 1},
      {"Key", 3},  {"Control", 1},
      {"Portable", 11}, {"Privacy", 3}, {"CustomEvent", 3}, {"Result", 2}};
  for (const auto& [type, count] : want)
    for (int i = 0; i < count; ++i)
      EXPECT_TRUE(seen.count(std::string(type) + ":" + std::to_string(i))) << type << " " << i;
}

// Every key and button by itself, in every form.
TEST(IpcRoundTrip, EveryKeyAndButton) {
  std::vector<Data> all;
  for (int i = 0; i < 80; ++i) all.push_back(d::Keyboard{keyboard::KeyDown{static_cast<KeyName>(i)}});
  // The characters cover UTF-8 lengths of one to four bytes (a, U+00E9, U+20AC, U+1F600) and those
  // JSON has to escape: the quote, the backslash and the control character 1.
  for (char32_t c : {U'a', U'\"', U'\\', U'\x01', U'\x7f', U'\u00e9', U'\u20ac', U'\U0001F600'})
    all.push_back(d::Keyboard{keyboard::KeyUp{KeyLayout{c}}});
  for (std::uint16_t c : {0, 1, 65535}) all.push_back(d::Keyboard{keyboard::KeyClick{KeyRaw{c}}});
  for (int i = 0; i < 9; ++i) {
    all.push_back(d::Mouse{mouse::Down{static_cast<MouseButton>(i)}});
    all.push_back(d::Mouse{mouse::Click{static_cast<MouseButton>(i)}});
  }
  for (const auto& v : all) {
    const std::string text = encode_data(v);
    for (const auto& f : {text, *ipc::testing::c_first(text, true), *ipc::testing::array_form(text)}) {
      auto got = de::decode_data(f);
      ASSERT_TRUE(got) << f;
      EXPECT_EQ(*got, v) << f;
    }
  }
}

// The writer's own output is what the decoder reads back, byte for byte.
TEST(IpcRoundTrip, RewritingKeepsTheText) {
  const Data v = d::FS{fs::NewWrite{"/p", 1, 2, {{"a", 3}}, true, 4, 5}};
  const std::string text = encode_data(v);
  EXPECT_EQ(ipc::testing::t_first(text, true), text);
  // Both envelopes are turned round, but the members of the NewWrite payload keep their order.
  EXPECT_EQ(*ipc::testing::c_first(text, true),
            R"({"c":{"c":{"path":"/p","id":1,"file_num":2,"files":[["a",3]],"overwrite_detection":true,"total_size":4,"conn_id":5},"t":"NewWrite"},"t":"FS"})");
  // Just the outer envelope becomes an array; the nested one stays an object with "t" first.
  EXPECT_EQ(*ipc::testing::array_form(text),
            R"(["FS",{"t":"NewWrite","c":{"path":"/p","id":1,"file_num":2,"files":[["a",3]],"overwrite_detection":true,"total_size":4,"conn_id":5}}])");
}

}  // namespace
