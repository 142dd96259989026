/*
 * Reads three payload kinds with one template each, written against a source type, so the same
 * rules serve message text and buffered values. The public overloads wrap their argument in
 * TextSrc or BufSrc and call the template; the proxy reader also serves as the first element of
 * the SocksWs pair.
 */
#include "ipc/de/value_kinds.hpp"

#include "ipc/de/nested.hpp"

namespace ipc::de {

namespace {

using SwitchUuidActionT = UnitEnum<SwitchUuidAction, kSwitchUuidActionNames>;

template <class S>
data::Socks::payload_type socks(S& s) {
  return option(s, [](S& v) { return socks5_server(v); });
}

template <class S>
data::SocksWs::payload_type socks_ws(S& s) {
  return option(s, [](S& v) {
    std::pair<std::optional<Socks5Server>, std::string> out;
    // The callback gets the element's index and has to consume exactly that element from v.
    fixed_array(v, 2, "a tuple of size 2", "a tuple of size 2", [&](std::size_t i) {
      if (i == 0)
        out.first = socks(v);
      else
        out.second = text(v);
    });
    return out;
  });
}

template <class S>
data::SwitchSidesUuid::payload_type switch_sides_uuid(S& s) {
  data::SwitchSidesUuid::payload_type out;
  fixed_array(s, 4, "a tuple of size 4", "a tuple of size 4", [&](std::size_t k) {
    switch (k) {
      case 0: std::get<0>(out) = text(s); break;
      case 1: std::get<1>(out) = text(s); break;
      case 2: std::get<2>(out) = by_name<SwitchUuidActionT>(s); break;
      default: std::get<3>(out) = option(s, [](S& v) { return boolean(v); });
    }
  });
  return out;
}

}  // namespace

data::Socks::payload_type socks_payload(Reader& r) {
  TextSrc s(r);
  return socks(s);
}
data::SocksWs::payload_type socks_ws_payload(Reader& r) {
  TextSrc s(r);
  return socks_ws(s);
}
data::SwitchSidesUuid::payload_type switch_sides_uuid_payload(Reader& r) {
  TextSrc s(r);
  return switch_sides_uuid(s);
}

data::Socks::payload_type socks_payload(BufferedValue&& v) {
  // The local is declared before the source that reads it, so it is destroyed after it.
  BufferedValue own = std::move(v);
  BufSrc s(own);
  return socks(s);
}
data::SocksWs::payload_type socks_ws_payload(BufferedValue&& v) {
  BufferedValue own = std::move(v);
  BufSrc s(own);
  return socks_ws(s);
}
data::SwitchSidesUuid::payload_type switch_sides_uuid_payload(BufferedValue&& v) {
  BufferedValue own = std::move(v);
  BufSrc s(own);
  return switch_sides_uuid(s);
}

}  // namespace ipc::de
