// Switch-sides grants by age and use, the override states, and whether anything is
// connected.
#include <gtest/gtest.h>

#include "connection/connection.hpp"
#include "ipc/hooks/services.hpp"

namespace {

using connection::Clock;
using ipc::SwitchUuidAction;
using namespace std::chrono_literals;

const std::string kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kOther = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// The UUID goes in as an already parsed one, so an error result is itself a test failure. It then
// returns false, so the result is not read when it holds no value.
bool check(const std::string& uuid, SwitchUuidAction action, const std::string& peer) {
  auto r = connection::check_switch_sides_uuid(connection::ParsedUuid(uuid), action, peer);
  EXPECT_TRUE(r);
  return r && *r;
}

// The grants are process-wide and outlive a row. The 9.9 s row only checks, so its grant is still
// unused when the 10 s row starts; false is right there only if the new grant takes the old one's
// place.
TEST(SwitchSides, GrantsByAgeUseAndPeer) {
  struct Row {
    const char* name;
    Clock::duration age;
    std::string peer, uuid;
    std::vector<std::pair<SwitchUuidAction, bool>> calls;
  };
  const std::vector<Row> rows = {
      {"9 s: Check leaves it, Consume takes it once", 9s, "p1", kUuid,
       {{SwitchUuidAction::Check, true},
        {SwitchUuidAction::Check, true},
        {SwitchUuidAction::Consume, true},
        {SwitchUuidAction::Consume, false},
        {SwitchUuidAction::Check, false}}},
      {"9.9 s is 9 whole seconds", 9900ms, "p1", kUuid, {{SwitchUuidAction::Check, true}}},
      {"10 s is removed first", 10s, "p1", kUuid, {{SwitchUuidAction::Check, false}}},
      {"ahead of now stays", -30s, "p1", kUuid, {{SwitchUuidAction::Consume, true}}},
      {"another UUID", 1s, "p1", kOther, {{SwitchUuidAction::Check, false}}},
      {"another peer", 1s, "p2", kUuid, {{SwitchUuidAction::Consume, false}}},
  };
  for (const auto& r : rows) {
    // What is granted is the same in each row; the row's own peer and UUID are only what is asked
    // for, so the last two rows ask for something not granted. Backdating replaces waiting, and an
    // age of -30 s puts the grant 30 s ahead of now.
    connection::add_switch_sides_grant("p1", kUuid, Clock::now() - r.age);
    for (std::size_t i = 0; i < r.calls.size(); ++i)
      EXPECT_EQ(check(r.uuid, r.calls[i].first, r.peer), r.calls[i].second) << r.name << ", call " << i;
  }
}

TEST(SwitchSides, ParseErrorsPassAndRequestsAreNoGrants) {
  // A failed parse goes in where the UUID would be; its text must come back word for word, not as
  // a plain false.
  auto r = connection::check_switch_sides_uuid(connection::ParsedUuid(net::fail(std::string("invalid length"))),
                                               SwitchUuidAction::Check, "p9");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid length");

  connection::remember_switch_sides_uuid("p9", kUuid);
  EXPECT_EQ(connection::remembered_switch_sides_uuid("p9"), kUuid);
  EXPECT_FALSE(check(kUuid, SwitchUuidAction::Check, "p9")) << "a remembered request is not a grant";
  connection::remember_switch_sides_uuid("p9", kOther);
  EXPECT_EQ(connection::remembered_switch_sides_uuid("p9"), kOther) << "replaced per peer";
}

TEST(Connections, RemoteModifyOverrides) {
  using M = connection::RemoteModify;
  struct Row {
    std::vector<M> list;
    std::optional<bool> expect;
  };
  const std::vector<Row> rows = {
      {{}, std::nullopt},
      {{M::None, M::None}, std::nullopt},
      {{M::On}, true},
      {{M::None, M::On}, true},
      {{M::Off}, false},
      {{M::On, M::Off}, false},
      {{M::Off, M::On, M::None}, false},
  };
  // One override that is off outweighs those that are on, wherever it stands in the list: {On,
  // Off} and {Off, On, None} both give false.
  for (const auto& r : rows) {
    std::vector<connection::PermissionOverrides> list;
    for (auto m : r.list) list.push_back({m});
    connection::set_control_permission_overrides(list);
    EXPECT_EQ(connection::control_permissions_remote_modify(), r.expect) << r.list.size();
  }
  // The overrides are process-wide, so the table is emptied for whatever runs next.
  connection::set_control_permission_overrides({});
}

TEST(Connections, NoActiveConnsFollowsIdsAndControllingCount) {
  struct Row {
    std::vector<std::int32_t> ids;
    std::uint64_t count;
    bool expect;
  };
  // Either source alone makes the machine busy: no ids with count 1 is false, and so is id 7 with
  // count 0. The last row puts both back to idle.
  const std::vector<Row> rows = {
      {{}, 0, true}, {{}, 1, false}, {{}, 0, true}, {{7}, 0, false}, {{7}, 3, false}, {{-1, 2}, 0, false}, {{}, 0, true},
  };
  for (const auto& r : rows) {
    connection::set_authorized_conn_ids(r.ids);
    ipc::hooks::controlling_session_count().exchange(r.count);
    EXPECT_EQ(connection::no_active_conns(), r.expect) << r.ids.size() << " ids, count " << r.count;
    EXPECT_EQ(connection::authorized_conn_ids(), r.ids);
  }
}

}  // namespace
