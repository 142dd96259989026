/*
 * Reads the payloads of several data kinds, each by two overloads: one consumes JSON text straight
 * from a Reader, the other takes apart a value that is already buffered. The direct overloads must
 * read elements in text order, because the Reader only moves forward. The buffered ones check the
 * element count first, then move the elements out, so the value passed in is used up.
 */
#include "ipc/de/value_kinds.hpp"

#include "ipc/de/buffered_values.hpp"
#include "ipc/de/values.hpp"

namespace ipc::de {

namespace {

// Consumes the null when there is one and otherwise leaves the position alone, so the caller can
// go on to read the real value. One character decides, as no other JSON value starts with n.
bool at_null(Reader& r) {
  if (r.peek() != 'n') return false;
  r.read_literal("null");
  return true;
}

// Unlike at_null this only looks; the value can still be moved from afterwards.
bool is_null(const BufferedValue& v) { return v.as<Null>() != nullptr; }

// Reads a fixed-length array: `read` takes each element in turn (after
// next_element); fewer elements fail with a length error, more at the end check.
template <class F>
void fixed_array(Reader& r, std::size_t n, F read) {
  open_array(r);
  Seq seq;
  for (std::size_t k = 0; k < n; ++k) {
    if (!next_element(r, seq)) fail(Fault::Length);
    read(k);
  }
  close_array(r);
}

}  // namespace

// ---- Direct path ----

std::optional<Socks5Server> socks_payload(Reader& r) {
  if (at_null(r)) return std::nullopt;
  return socks5_server(r);
}

data::SocksWs::payload_type socks_ws_payload(Reader& r) {
  if (at_null(r)) return std::nullopt;
  std::pair<std::optional<Socks5Server>, std::string> out;
  open_array(r);
  Seq seq;
  auto proxy = option_socks5_server(r, seq);
  // Two levels of optional are at work: an empty outer one means the array ended early, an empty
  // inner one is a null proxy, which is allowed.
  if (!proxy) fail(Fault::Length);
  out.first = std::move(*proxy);
  auto text = next_text_element(r, seq);
  if (!text) fail(Fault::Length);
  out.second = std::move(*text);
  close_array(r);
  return out;
}

data::SwitchSidesUuid::payload_type switch_sides_uuid_payload(Reader& r) {
  data::SwitchSidesUuid::payload_type out;
  fixed_array(r, 4, [&](std::size_t k) {
    switch (k) {
      case 0: std::get<0>(out) = text_value(r); break;
      case 1: std::get<1>(out) = text_value(r); break;
      case 2: std::get<2>(out) = switch_uuid_action(r); break;
      default:
        // A null is consumed by at_null and leaves the fourth member as it was initialised.
        if (!at_null(r)) std::get<3>(out) = bool_value(r);
    }
  });
  return out;
}

// ---- Buffered path ----

std::optional<Socks5Server> socks_payload(BufferedValue&& v) {
  return option_from_buffer<Socks5Server>(std::move(v), socks5_server_from_buffer);
}

data::SocksWs::payload_type socks_ws_payload(BufferedValue&& v) {
  if (is_null(v)) return std::nullopt;
  // From here the array must have two elements; a null for the whole payload has already been
  // handled above.
  List& e = tuple_from_buffer(v, 2);
  auto proxy = socks_payload(std::move(e[0]));
  return std::pair{std::move(proxy), text_from_buffer(std::move(e[1]))};
}

data::SwitchSidesUuid::payload_type switch_sides_uuid_payload(BufferedValue&& v) {
  List& e = tuple_from_buffer(v, 4);
  data::SwitchSidesUuid::payload_type out;
  std::get<0>(out) = text_from_buffer(std::move(e[0]));
  std::get<1>(out) = text_from_buffer(std::move(e[1]));
  std::get<2>(out) = switch_uuid_action_from_buffer(std::move(e[2]));
  std::get<3>(out) = option_from_buffer<bool>(std::move(e[3]), bool_from_buffer);
  return out;
}

}  // namespace ipc::de
