// The shell's translation over the core call, piece by piece for failure texts.
#include "bridge_fixture.hpp"
#include "main/translate.hpp"

namespace korvane::testing {
namespace {

TEST_F(BridgeTest, FailureTextsAreTranslatedPieceByPiece) {
  auto& ffi = boundFFI();
  // The sequence answers the calls in turn. The failure text takes three, one for each piece
  // between its colons, and the answers come back joined by ": ".
  standin::scenario({{"calls", {{"translate", {{"sequence", {json({{"value", "A"}}), json({{"value", "B"}}),
                                                            json({{"value", "C"}}), json({{"value", "W"}})}}}}}}});
  EXPECT_EQ(translate(ffi, "Failed to connect: timeout: 5", "de"), "A: B: C");
  // This text holds a colon too but reaches the core whole, so it takes the one answer W and
  // brings the total to 3 + 1 = 4 calls.
  EXPECT_EQ(translate(ffi, "Close: now", "de"), "W");
  std::vector<json> args;
  for (auto& e : standin::journal())
    if (e["call"] == "translate") args.push_back(e["args"]);
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0], json({{"name", "Failed to connect"}, {"locale", "de"}}));
  EXPECT_EQ(args[2]["name"], "5");
  EXPECT_EQ(args[3]["name"], "Close: now");
  expectBalanced();
}

}  // namespace
}  // namespace korvane::testing
