// The messages of the rendezvous protocol. Messages this system builds or reads
// have named accessors; the others are carried by the same tables and are
// reached by field number.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rendezvous/pb.hpp"

namespace rendezvous {

#define KV_PB_MESSAGE(Name)                                       \
  class Name : public pb::Message {                               \
   public:                                                        \
    Name() : pb::Message(descriptor()) {}                         \
    static const pb::MessageDesc& descriptor();

KV_PB_MESSAGE(SingleStringMessage)
  const std::string& value() const { return get_text(1); }
  void set_value(std::string v) { set_text(1, std::move(v)); }
};

KV_PB_MESSAGE(SingleInt64Message)
  std::int64_t value() const { return get_int(1); }
  void set_value(std::int64_t v) { set_int(1, v); }
};

KV_PB_MESSAGE(NatProbeRequest)
  std::int32_t serial() const { return static_cast<std::int32_t>(get_int(1)); }
  void set_serial(std::int32_t v) { set_int(1, v); }
};

KV_PB_MESSAGE(ServerListUpdate)
  std::int32_t serial() const { return static_cast<std::int32_t>(get_int(1)); }
  void set_serial(std::int32_t v) { set_int(1, v); }
  const std::vector<std::string>& servers() const { return get_list(2); }
  std::vector<std::string>& mutable_servers() { return mutable_list(2); }
};

KV_PB_MESSAGE(NatProbeResponse)
  std::int32_t port() const { return static_cast<std::int32_t>(get_int(1)); }
  void set_port(std::int32_t v) { set_int(1, v); }
  const ServerListUpdate* server_list() const { return sub_as<ServerListUpdate>(2); }
  ServerListUpdate& mutable_server_list() { return mutable_sub_as<ServerListUpdate>(2); }
};

KV_PB_MESSAGE(KexMessage)
  const std::vector<std::string>& keys() const { return get_list(1); }
  std::vector<std::string>& mutable_keys() { return mutable_list(1); }
  std::uint32_t param() const { return static_cast<std::uint32_t>(get_int(2)); }
  void set_param(std::uint32_t v) { set_int(2, v); }
  const std::string& signed_params() const { return get_text(3); }
  void set_signed_params(std::string v) { set_text(3, std::move(v)); }
};

KV_PB_MESSAGE(TunneledHttpHeader)
  const std::string& name() const { return get_text(1); }
  void set_name(std::string v) { set_text(1, std::move(v)); }
  const std::string& value() const { return get_text(2); }
  void set_value(std::string v) { set_text(2, std::move(v)); }
};

KV_PB_MESSAGE(TunneledHttpRequest)
  const std::string& method() const { return get_text(1); }
  void set_method(std::string v) { set_text(1, std::move(v)); }
  const std::string& url() const { return get_text(2); }
  void set_url(std::string v) { set_text(2, std::move(v)); }
  std::size_t header_count() const { return sub_count(3); }
  const TunneledHttpHeader& header(std::size_t i) const { return static_cast<const TunneledHttpHeader&>(sub_at(3, i)); }
  TunneledHttpHeader& add_header() { return static_cast<TunneledHttpHeader&>(add_sub(3)); }
  const std::string& body() const { return get_text(4); }
  void set_body(std::string v) { set_text(4, std::move(v)); }
};

KV_PB_MESSAGE(TunneledHttpReply)
  std::int32_t status() const { return static_cast<std::int32_t>(get_int(1)); }
  void set_status(std::int32_t v) { set_int(1, v); }
  std::size_t header_count() const { return sub_count(2); }
  const TunneledHttpHeader& header(std::size_t i) const { return static_cast<const TunneledHttpHeader&>(sub_at(2, i)); }
  TunneledHttpHeader& add_header() { return static_cast<TunneledHttpHeader&>(add_sub(2)); }
  const std::string& body() const { return get_text(3); }
  void set_body(std::string v) { set_text(3, std::move(v)); }
  const std::string& error() const { return get_text(4); }
  void set_error(std::string v) { set_text(4, std::move(v)); }
};

// Kinds carried but neither built nor read here: fields by number.
KV_PB_MESSAGE(RendezvousKind06) };
KV_PB_MESSAGE(RendezvousKind07) };
KV_PB_MESSAGE(RendezvousKind08) };
KV_PB_MESSAGE(RendezvousKind09) };
KV_PB_MESSAGE(RendezvousKind10) };
KV_PB_MESSAGE(RendezvousKind11) };
KV_PB_MESSAGE(RendezvousKind12) };
KV_PB_MESSAGE(RendezvousKind13) };
KV_PB_MESSAGE(RendezvousKind15) };
KV_PB_MESSAGE(RendezvousKind16) };
KV_PB_MESSAGE(RendezvousKind18) };
KV_PB_MESSAGE(RendezvousKind19) };
KV_PB_MESSAGE(RendezvousKind22) };
KV_PB_MESSAGE(RendezvousKind23) };
KV_PB_MESSAGE(RendezvousKind24) };
KV_PB_MESSAGE(RendezvousKind29) };

// The message inside the signed key-exchange parameters (after the label).
KV_PB_MESSAGE(SignedKexParamsBody)
  const std::string& public_key() const { return get_text(1); }
  std::uint32_t param() const { return static_cast<std::uint32_t>(get_int(2)); }
};

#undef KV_PB_MESSAGE

}  // namespace rendezvous
