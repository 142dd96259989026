// Sessions the core holds to a peer, counted by the kind numbers the UI passes (the
// positions of its connection types), whatever the kind's other flags.
#include "harness.hpp"

namespace standin_test {
namespace {

class StandinSessionCount : public StandinCore {
 protected:
  void add(uint8_t seed, const char* peer, bool ft, bool vc, bool pf, bool rdp, bool term) {
    sync(wire_session_add_sync(uuid(seed), text(peer), ft, vc, pf, rdp, term, text(""), false, text(""), false,
                               nullptr));
  }
  uint64_t count(const char* peer, int32_t type) {
    return sync(wire_peer_get_sessions_count(text(peer), type))[0].get<uint64_t>();
  }
};

TEST_F(StandinSessionCount, EachKindIsCountedUnderItsOwnNumber) {
  add(1, "a", false, false, false, false, false);  // remote desktop
  add(2, "a", false, false, false, false, false);
  add(3, "a", true, false, false, false, false);   // file transfer
  add(4, "a", false, false, true, true, false);    // an RDP tunnel is a port forward
  add(5, "a", false, true, false, false, false);   // view camera
  add(6, "a", false, false, false, false, true);   // terminal
  add(7, "b", false, false, false, false, false);
  // 0 remote desktop, 1 file transfer, 2 port forward, 3 RDP, 4 view camera, 5 terminal.
  const uint64_t expected[] = {2, 1, 1, 0, 1, 1};
  for (int32_t type = 0; type < 6; ++type) EXPECT_EQ(count("a", type), expected[type]) << type;
  EXPECT_EQ(count("b", 0), 1u);
  EXPECT_EQ(count("c", 0), 0u);
  EXPECT_EQ(count("a", 9), 0u);
  wire_session_close(1, uuid(1));
  EXPECT_EQ(count("a", 0), 1u);
}

}  // namespace
}  // namespace standin_test
