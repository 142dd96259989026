// Payload readers of the value kinds that the generic payload rules do not
// settle: the proxy setting (Socks, SocksWs) with its lenient form, and the
// SwitchSidesUuid tuple with its action. One reader per path: straight from the
// text (the "c" value at the reader's position) and from a buffered "c". Both
// throw Refusal for a payload they refuse.
#pragma once

#include "ipc/data.hpp"
#include "ipc/de/buffered_value.hpp"
#include "ipc/de/json.hpp"

namespace ipc::de {

data::Socks::payload_type socks_payload(Reader& r);
data::SocksWs::payload_type socks_ws_payload(Reader& r);
data::SwitchSidesUuid::payload_type switch_sides_uuid_payload(Reader& r);

data::Socks::payload_type socks_payload(BufferedValue&& v);
data::SocksWs::payload_type socks_ws_payload(BufferedValue&& v);
data::SwitchSidesUuid::payload_type switch_sides_uuid_payload(BufferedValue&& v);

}  // namespace ipc::de
