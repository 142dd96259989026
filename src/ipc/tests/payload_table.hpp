// Tables of payload cases run through every envelope order: "t" first, "c"
// first and the array form, each with the payload's nested envelopes as written
// and rewritten into both orders.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ipc/data.hpp"
#include "ipc/de/decode.hpp"
#include "ipc/testing/rewrite.hpp"

namespace ipc::testing {

// Both: the same outcome on every path. Buffered: accepted only when the
// message's "c" comes before its "t" (the payload is then read from a buffered
// value); refused with "t" first and in the array form.
enum class Path { Both, Buffered };

struct PayloadRow {
  std::string kind;
  std::string payload;
  std::optional<Data> want;
  Path path = Path::Both;
};

inline void run_payload_rows(const std::vector<PayloadRow>& rows) {
  for (const auto& row : rows) {
    const std::string k = "\"" + row.kind + "\"";
    const std::string reference =
        de::decode_data_reason("{\"t\":" + k + ",\"c\":" + row.payload + "}").message;
    std::vector<std::string> payloads{row.payload};
    if (row.path == Path::Both) {
      if (auto p = t_first(row.payload, true)) payloads.push_back(*p);
      if (auto p = c_first(row.payload, true)) payloads.push_back(*p);
    }
    for (const auto& p : payloads) {
      const struct {
        std::string frame;
        bool buffered;
      } forms[] = {{"{\"t\":" + k + ",\"c\":" + p + "}", false},
                   {"{\"c\":" + p + ",\"t\":" + k + "}", true},
                   {"[" + k + "," + p + "]", false}};
      for (const auto& f : forms) {
        const auto got = de::decode_data_reason(f.frame);
        const bool accept = row.want && (row.path == Path::Both || f.buffered);
        if (accept) {
          ASSERT_TRUE(got.data) << f.frame << " refused: " << got.message;
          EXPECT_EQ(*got.data, *row.want) << f.frame;
        } else {
          EXPECT_FALSE(got.data) << f.frame << " accepted";
          if (row.path == Path::Both) {
            EXPECT_PRED2(ipc::testing::same_refusal, reference, got.message) << f.frame;
          }
        }
      }
    }
  }
}

}  // namespace ipc::testing
