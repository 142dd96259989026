// The kinds of session. Two numberings of them reach the outside: the position in ConnType,
// which the core takes as the connection type of a session count, and the audit server's
// conn_type, where a tunnel and an RDP tunnel are one kind. Both come from this one table.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvane {

enum class ConnType : int32_t { defaultConn, fileTransfer, portForward, rdp, viewCamera, terminal };

struct ConnTypeRow {
  ConnType type;
  std::string_view name;
  int32_t coreNumber;   // peer_get_sessions_count
  int32_t auditNumber;  // "conn_type=" of the audit query
};

inline constexpr std::array<ConnTypeRow, 6> kConnTypes{{
    {ConnType::defaultConn, "defaultConn", 0, 0},
    {ConnType::fileTransfer, "fileTransfer", 1, 1},
    {ConnType::portForward, "portForward", 2, 2},
    {ConnType::rdp, "rdp", 3, 2},
    {ConnType::viewCamera, "viewCamera", 4, 3},
    {ConnType::terminal, "terminal", 5, 4},
}};

constexpr const ConnTypeRow& connTypeRow(ConnType t) { return kConnTypes[static_cast<std::size_t>(t)]; }
constexpr int32_t connTypeNumber(ConnType t) { return connTypeRow(t).coreNumber; }
constexpr int32_t auditConnType(ConnType t) { return connTypeRow(t).auditNumber; }
// "ConnType." followed by the member name.
inline std::string connTypeText(ConnType t) { return "ConnType." + std::string(connTypeRow(t).name); }

// The table's rows stand at their own positions, so a row's core number is its position.
static_assert([] {
  for (std::size_t i = 0; i < kConnTypes.size(); ++i)
    if (static_cast<std::size_t>(kConnTypes[i].type) != i || kConnTypes[i].coreNumber != static_cast<int32_t>(i))
      return false;
  return true;
}());

}  // namespace korvane
