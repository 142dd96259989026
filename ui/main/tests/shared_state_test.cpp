// Shared per-peer states in the instance's container: tags, initial values, re-init
// rules, removal, the connection record and its text.
#include "instance_context_fixture.hpp"
#include "main/shared_state/shared_state.hpp"
#include "main/translate.hpp"

namespace korvane::testing {
namespace {

// Gives each test one instance context and reaches that context's container through reg(). The
// states live in the container rather than in globals, so a test that needs a second window just
// asks boundContext() for another context.
class SharedStateTest : public ContextTest {
 protected:
  void SetUp() override {
    ContextTest::SetUp();
    // Kept as a plain pointer to the context the base fixture hands out by reference; this class
    // neither creates nor frees it, and reg() may be used only after this line has run.
    ctx_ = &boundContext();
  }
  Registry& reg() { return ctx_->registry(); }
  InstanceContext* ctx_ = nullptr;
};

// One init call makes ten observables for a peer: nine plain states and the zoom-cursor option.
// Keyboard input is the one flag that starts true; the other flags start false, numbers start at 0
// and texts start empty.
TEST_F(SharedStateTest, InitRegistersEveryStateUnderItsExactTag) {
  initSharedStates(reg(), "123");
  EXPECT_EQ(reg().size(), 10u);
  EXPECT_EQ(PrivacyModeState.find(reg(), "123")->value(), "");
  EXPECT_EQ(BlockInputState.find(reg(), "123")->value(), false);
  EXPECT_EQ(CurrentDisplayState.find(reg(), "123")->value(), 0);
  EXPECT_EQ(KeyboardEnabledState.find(reg(), "123")->value(), true);
  EXPECT_EQ(ShowRemoteCursorState.find(reg(), "123")->value(), false);
  EXPECT_EQ(ShowRemoteCursorLockState.find(reg(), "123")->value(), false);
  EXPECT_EQ(RemoteCursorMovedState.find(reg(), "123")->value(), false);
  EXPECT_EQ(FingerprintState.find(reg(), "123")->value(), "");
  EXPECT_EQ(PeerBoolOption::find(reg(), "123", "zoom-cursor")->value(), false);
  EXPECT_EQ(UnreadChatCountState.find(reg(), "123")->value(), 0);

  // The tags as any view spells them.
  const std::pair<const char*, bool> tags[] = {
      {"block_input_123", true},          {"keyboard_enabled_123", true},
      {"show_remote_cursor_123", true},   {"show_remote_cursor_lock_123", true},
      {"remote_cursor_moved_123", true},  {"peer_{zoom-cursor}_123", true},
      {"peer_zoom-cursor_123", false},    {"block_input_ 123", false}};
  // The lookup takes type and tag together. The two false rows pin the spelling: the option's
  // braces belong to its tag, and no space may stand before the peer id.
  for (auto [tag, present] : tags) EXPECT_EQ(reg().isRegistered<Rx<bool>>(tag), present) << tag;
  EXPECT_TRUE(reg().isRegistered<Rx<QString>>("privacy_mode_123"));
  EXPECT_TRUE(reg().isRegistered<Rx<QString>>("fingerprint_123"));
  EXPECT_TRUE(reg().isRegistered<Rx<int>>("current_display_123"));
  EXPECT_TRUE(reg().isRegistered<Rx<int>>("unread_chat_count_123"));
  EXPECT_EQ(PeerBoolOption::tag("123", "zoom-cursor"), "peer_{zoom-cursor}_123");
}

// Changes seven of the ten states, then runs init again. Privacy mode must keep its value, while
// the others return to their initial values inside the observables that views already hold.
TEST_F(SharedStateTest, ASecondInitKeepsPrivacyModeAndResetsTheRest) {
  initSharedStates(reg(), "123");
  auto privacy = PrivacyModeState.find(reg(), "123");
  privacy->set("privacy_mode_impl_mag");
  BlockInputState.find(reg(), "123")->set(true);
  CurrentDisplayState.find(reg(), "123")->set(2);
  KeyboardEnabledState.find(reg(), "123")->set(false);
  FingerprintState.find(reg(), "123")->set("ab:cd");
  PeerBoolOption::find(reg(), "123", "zoom-cursor")->set(true);
  UnreadChatCountState.find(reg(), "123")->set(7);
  auto block = BlockInputState.find(reg(), "123");
  int blockNotified = 0;
  // Added after the state was set to true, so the counter sees nothing but the second init.
  block->addListener([&] { ++blockNotified; });

  initSharedStates(reg(), "123");
  EXPECT_EQ(PrivacyModeState.find(reg(), "123"), privacy);
  EXPECT_EQ(privacy->value(), "privacy_mode_impl_mag");
  EXPECT_EQ(BlockInputState.find(reg(), "123"), block);  // the same observable, reset
  EXPECT_FALSE(block->value());
  // The reset from true to false reaches existing listeners as a single notification.
  EXPECT_EQ(blockNotified, 1);
  EXPECT_EQ(CurrentDisplayState.find(reg(), "123")->value(), 0);
  EXPECT_TRUE(KeyboardEnabledState.find(reg(), "123")->value());
  EXPECT_EQ(FingerprintState.find(reg(), "123")->value(), "");
  EXPECT_FALSE(PeerBoolOption::find(reg(), "123", "zoom-cursor")->value());
  EXPECT_EQ(UnreadChatCountState.find(reg(), "123")->value(), 0);
  EXPECT_EQ(reg().size(), 10u);
}

TEST_F(SharedStateTest, RemovalTakesOnlyThatPeersStates) {
  EXPECT_THROW(BlockInputState.find(reg(), "123"), NotRegistered);
  initSharedStates(reg(), "123");
  initSharedStates(reg(), "456");
  ConnectionTypeState::init(reg(), "123");
  RemoteCountState::init(reg());
  std::size_t before = reg().size();
  // Two peers with ten states each, one connection record and one remote count: 10 + 10 + 1 + 1 =
  // 22.
  EXPECT_EQ(before, 22u);

  removeSharedStates(reg(), "789");  // never initialised
  EXPECT_EQ(reg().size(), before);

  removeSharedStates(reg(), "123");
  // Drops from 22 to 12: the other peer's ten states, the connection record and the remote count
  // remain.
  EXPECT_EQ(reg().size(), before - 10);
  EXPECT_THROW(PrivacyModeState.find(reg(), "123"), NotRegistered);
  EXPECT_THROW(PeerBoolOption::find(reg(), "123", "zoom-cursor"), NotRegistered);
  EXPECT_NO_THROW(BlockInputState.find(reg(), "456"));
  EXPECT_NO_THROW(ConnectionTypeState::find(reg(), "123"));  // deleted on its own
  ConnectionTypeState::remove(reg(), "123");
  EXPECT_THROW(ConnectionTypeState::find(reg(), "123"), NotRegistered);
  // Removing a record that is already gone must be harmless; an exception here would fail the
  // test.
  ConnectionTypeState::remove(reg(), "123");
}

// Until its setter has run, each field reads "InvalidValueStr", and the record counts as valid
// only once all three have been replaced.
TEST_F(SharedStateTest, TheConnectionRecordIsValidAfterAllThreeSetters) {
  ConnectionTypeState::init(reg(), "123");
  auto ct = ConnectionTypeState::find(reg(), "123");
  EXPECT_TRUE(reg().isRegistered<ConnectionType>("connection_type_123"));
  EXPECT_EQ(ct->secure(), "InvalidValueStr");
  EXPECT_EQ(ct->direct(), "InvalidValueStr");
  EXPECT_EQ(ct->streamType(), "InvalidValueStr");
  ct->setSecure(true);
  EXPECT_FALSE(ct->isValid());
  ct->setDirect(false);
  EXPECT_FALSE(ct->isValid());
  ct->setStreamType("Relay");
  EXPECT_TRUE(ct->isValid());
  // The two texts are made to be joined: "secure" or "insecure", followed by "_relay" for a
  // relayed connection or by nothing for a direct one.
  EXPECT_EQ(ct->secure() + ct->direct(), "secure_relay");
  ct->setSecure(false);
  ct->setDirect(true);
  EXPECT_EQ(ct->secure() + ct->direct(), "insecure");

  ConnectionTypeState::init(reg(), "123");  // kept as it is
  EXPECT_EQ(ConnectionTypeState::find(reg(), "123"), ct);
  EXPECT_TRUE(ct->isValid());
}

// This state belongs to the window, not to a peer, so its tag ends with the underscore and no id.
// A repeated init keeps the observable but puts its value back from 3 to 1.
TEST_F(SharedStateTest, TheRemoteCountStartsAtOneAndResets) {
  EXPECT_THROW(RemoteCountState::find(reg()), NotRegistered);
  RemoteCountState::init(reg());
  EXPECT_TRUE(reg().isRegistered<Rx<int>>("remote_count_"));
  auto count = RemoteCountState::find(reg());
  EXPECT_EQ(count->value(), 1);
  count->set(3);
  RemoteCountState::init(reg());
  EXPECT_EQ(RemoteCountState::find(reg()), count);
  EXPECT_EQ(count->value(), 1);
}

TEST_F(SharedStateTest, StatesOfOneWindowAreNotSeenInAnother) {
  auto& other = boundContext();
  initSharedStates(reg(), "123");
  EXPECT_THROW(PrivacyModeState.find(other.registry(), "123"), NotRegistered);
  // Removing the same peer id through the other window's container must leave all ten states here.
  removeSharedStates(other.registry(), "123");
  EXPECT_EQ(reg().size(), 10u);
}

// The flags pick the sentence to translate, and the stream type only adds a suffix. An empty type
// adds none, "Relay" is shown as " (TCP)", and other texts appear as given, so lower-case "relay"
// stays " (relay)".
TEST_F(SharedStateTest, ConnectionTexts) {
  struct Case {
    bool secure, direct;
    const char* stream;
    const char* asked;
    const char* suffix;
  };
  const Case cases[] = {
      {true, true, "", "Direct and encrypted connection", ""},
      {true, false, "Relay", "Relayed and encrypted connection", " (TCP)"},
      {false, true, "UDP", "Direct and unencrypted connection", " (UDP)"},
      {false, false, "relay", "Relayed and unencrypted connection", " (relay)"},
  };
  for (const auto& c : cases) {
    // Every translation answers "T", which separates the two checks: the result shows the suffix,
    // and the recorded call shows which sentence was asked for.
    standin::scenario({{"calls", {{"translate", {{"value", "T"}}}}}});
    QString text = getConnectionText(ctx_->translator(), c.secure, c.direct, c.stream);
    EXPECT_EQ(text, QString("T") + c.suffix);
    EXPECT_EQ(calls("translate").back()["name"], c.asked);
  }
}

// The two scripted answers are used up in call order. A real fingerprint goes to the clipboard and
// is repeated in the toast above the translated word; an empty one leaves the clipboard alone and
// only shows a toast.
TEST_F(SharedStateTest, CopyingAFingerprint) {
  standin::scenario({{"calls", {{"translate", {{"sequence", json::array({{{"value", "Kopiert"}}, {{"value", "keine"}}})}}}}}});
  std::vector<QString> clip, toasts;
  auto setClip = [&](const QString& t) { clip.push_back(t); };
  auto toast = [&](const QString& t) { toasts.push_back(t); };
  onCopyFingerprint(ctx_->translator(), "ab:cd", setClip, toast);
  onCopyFingerprint(ctx_->translator(), "", setClip, toast);
  EXPECT_EQ(clip, (std::vector<QString>{"ab:cd"}));
  EXPECT_EQ(toasts, (std::vector<QString>{"ab:cd\nKopiert", "keine"}));
  auto asked = calls("translate");
  EXPECT_EQ(asked.at(0)["name"], "Copied");
  EXPECT_EQ(asked.at(1)["name"], "no fingerprints");
}

}  // namespace
}  // namespace korvane::testing
