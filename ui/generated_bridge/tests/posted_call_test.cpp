// The posted form of a fire-and-forget call: the bytes reach the core as they are, its
// answers come to the caller's one port in order and are checked as the Pending form checks
// them, and the port closes with its owner.
#include "bridge_fixture.hpp"
#include "generated_bridge/korvane_impl.hpp"

namespace korvane::testing {
namespace {

TEST_F(BridgeTest, PostedCallsAnswerToOnePortInOrder) {
  auto& bind = boundFFI().ffiBind();
  standin::scenario({{"calls",
                      {{"session_send_mouse",
                        {{"sequence",
                          {{{"value", nullptr}},
                           {{"error", {"E1", "first", nullptr}}},
                           {{"raw", {7}}},
                           {{"thread", true}, {"value", nullptr}},
                           {{"error", {"E2", "last", nullptr}}}}}}}}}});
  std::vector<std::string> errors;
  bridge::AnswerPort answers = bind.sessionSendMouseAnswers([&errors](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      errors.push_back(ex.what());
    }
  });
  ASSERT_TRUE(answers);
  QUuid id = QUuid::createUuid();
  // Texts as the input model writes them, one with bytes a map would re-encode.
  const std::string texts[] = {R"({"buttons":"","type":"","x":"100","y":"200"})",
                               R"({"buttons":"left","type":"down","x":"0","y":"0","ctrl":"true"})", "", "{}",
                               "caf\xc3\xa9 \"quoted\""};
  for (const auto& t : texts) bind.sessionSendMousePosted(answers, id, t);
  ASSERT_TRUE(pumpUntil([&] { return errors.size() >= 3; }));
  pump();
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_NE(errors[0].find("CoreCallError(E1, first"), std::string::npos) << errors[0];
  EXPECT_NE(errors[1].find("Unsupported message, action=7"), std::string::npos) << errors[1];
  EXPECT_NE(errors[2].find("CoreCallError(E2, last"), std::string::npos) << errors[2];
  std::vector<json> sent;
  for (auto& e : standin::journal())
    if (e["call"] == "session_send_mouse") sent.push_back(e["args"]);
  ASSERT_EQ(sent.size(), std::size(texts));
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i]["sessionId"], id.toString(QUuid::WithoutBraces).toStdString());
    EXPECT_EQ(sent[i]["msg"], texts[i]);
  }
  expectBalanced();
  // The port lives as long as its owner; moved, it stays one port.
  auto* ports = bind.platform().ports();
  int64_t port = answers.port();
  EXPECT_TRUE(ports->isOpen(port));
  bridge::AnswerPort moved = std::move(answers);
  EXPECT_FALSE(answers);
  EXPECT_EQ(moved.port(), port);
  EXPECT_TRUE(ports->isOpen(port));
  moved = bridge::AnswerPort();
  EXPECT_FALSE(ports->isOpen(port));
}

TEST_F(BridgeTest, PostedCallAfterShutdownFreesItsRecords) {
  auto& bind = boundFFI().ffiBind();
  int failures = 0;
  bridge::AnswerPort answers = bind.sessionSendMouseAnswers([&failures](std::exception_ptr) { ++failures; });
  bind.platform().ports()->shutdown();
  // The core takes the records and its answer has nowhere to go; the owner outlives the host.
  bind.sessionSendMousePosted(answers, QUuid::createUuid(), R"({"x":"1","y":"1"})");
  pump();
  EXPECT_EQ(failures, 0);
  expectBalanced();
  instances_.clear();
}

}  // namespace
}  // namespace korvane::testing
