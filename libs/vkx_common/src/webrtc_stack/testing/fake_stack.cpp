#include "webrtc_stack/testing/fake_stack.hpp"

#include <fmt/format.h>

namespace webrtc_stack::testing {

void FakeChannel::set_handlers(Handlers h) {
  std::lock_guard l(m_);
  h_ = std::move(h);
}
DataChannel::Handlers FakeChannel::handlers() {
  std::lock_guard l(m_);
  return h_;
}

net::Status<net::Error> FakeChannel::send(std::span<const std::uint8_t> message) {
  if (!open_) return net::fail(net::Error("data channel is not open"));
  {
    std::lock_guard l(m_);
    if (fail_sends_after >= 0 && static_cast<int>(sent_.size()) >= fail_sends_after)
      return net::fail(net::Error("fake send failure"));
    sent_.emplace_back(message.begin(), message.end());
  }
  if (auto far = far_.lock()) far->deliver(Bytes(message.begin(), message.end()));
  return {};
}

void FakeChannel::close() {
  if (closed_.exchange(true)) return;
  open_ = false;
  if (auto h = handlers(); h.on_close) h.on_close();
  if (auto far = far_.lock()) far->close();
}

void FakeChannel::open() {
  if (open_.exchange(true) || closed_) return;
  if (auto h = handlers(); h.on_open) h.on_open();
  if (auto far = far_.lock()) far->open();
}

void FakeChannel::deliver(Bytes message) {
  if (auto h = handlers(); h.on_message) h.on_message(std::move(message));
}

std::vector<Bytes> FakeChannel::sent() {
  std::lock_guard l(m_);
  return sent_;
}

void FakePeer::set_handlers(Handlers h) {
  std::lock_guard l(m_);
  h_ = std::move(h);
}
Peer::Handlers FakePeer::handlers() {
  std::lock_guard l(m_);
  return h_;
}

net::Result<std::shared_ptr<DataChannel>, net::Error> FakePeer::create_data_channel(const std::string& label) {
  auto ch = std::make_shared<FakeChannel>(label, true, std::nullopt, std::nullopt);
  std::lock_guard l(m_);
  channels_.push_back(ch);
  return std::shared_ptr<DataChannel>(ch);
}

std::string FakePeer::sdp(const char* setup) const {
  return fmt::format(
      "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "c=IN IP4 0.0.0.0\r\na=mid:0\r\na=setup:{}\r\na=fingerprint:{}\r\na=candidate:1 1 UDP 1 127.0.0.1 9 typ host\r\n{}",
      setup, fingerprint, extra_);
}

net::Result<webrtc::SessionDescription, net::Error> FakePeer::create_offer() {
  if (auto e = std::exchange(fail_next, std::nullopt)) return net::fail(*e);
  return webrtc::SessionDescription{webrtc::SdpType::Offer, sdp("actpass")};
}

net::Result<webrtc::SessionDescription, net::Error> FakePeer::create_answer() {
  if (auto e = std::exchange(fail_next, std::nullopt)) return net::fail(*e);
  if (!remote_description()) return net::fail(net::Error("no remote offer to answer"));
  return webrtc::SessionDescription{webrtc::SdpType::Answer, sdp("active")};
}

net::Status<net::Error> FakePeer::set_local_description(const webrtc::SessionDescription& d) {
  if (auto e = std::exchange(fail_next, std::nullopt)) return net::fail(*e);
  std::lock_guard l(m_);
  local_ = d;
  return {};
}

net::Status<net::Error> FakePeer::set_remote_description(const webrtc::SessionDescription& d) {
  if (auto e = std::exchange(fail_next, std::nullopt)) return net::fail(*e);
  if (auto fp = webrtc::sdp_fingerprint(d.sdp); !fp) return net::fail(fp.take_error());
  std::lock_guard l(m_);
  remote_ = d;
  return {};
}

net::Status<net::Error> FakePeer::add_remote_candidate(std::uint32_t mline, const std::string& candidate) {
  std::lock_guard l(m_);
  candidates_.emplace_back(mline, candidate);
  return {};
}

net::Task<net::Status<net::Error>> FakePeer::close() {
  ++closes;
  for (auto& c : channels()) c->close();
  emit_state(ConnectionState::Closed);
  co_return net::Status<net::Error>{};
}

void FakePeer::emit_candidate(std::uint32_t mline, const std::string& candidate) {
  if (auto h = handlers(); h.on_local_candidate) h.on_local_candidate(mline, candidate);
}
void FakePeer::emit_gathering_done() {
  if (auto h = handlers(); h.on_gathering_done) h.on_gathering_done();
}
void FakePeer::emit_state(ConnectionState s) {
  if (auto h = handlers(); h.on_state) h.on_state(s);
}

std::shared_ptr<FakeChannel> FakePeer::emit_remote_channel(const std::string& label, bool ordered,
                                                           std::optional<unsigned> retransmits,
                                                           std::optional<unsigned> lifetime) {
  auto ch = std::make_shared<FakeChannel>(label, ordered, retransmits, lifetime);
  {
    std::lock_guard l(m_);
    channels_.push_back(ch);
  }
  if (auto h = handlers(); h.on_data_channel) h.on_data_channel(ch);
  return ch;
}

std::vector<std::pair<std::uint32_t, std::string>> FakePeer::remote_candidates() {
  std::lock_guard l(m_);
  return candidates_;
}
std::optional<webrtc::SessionDescription> FakePeer::local_description() {
  std::lock_guard l(m_);
  return local_;
}
std::optional<webrtc::SessionDescription> FakePeer::remote_description() {
  std::lock_guard l(m_);
  return remote_;
}
std::vector<std::shared_ptr<FakeChannel>> FakePeer::channels() {
  std::lock_guard l(m_);
  return channels_;
}

net::Result<std::shared_ptr<Peer>, net::Error> FakeStack::create_peer(const Settings& settings) {
  if (on_create_peer) on_create_peer();
  if (fail_create) return net::fail(*fail_create);
  std::lock_guard l(m_);
  auto peer = std::make_shared<FakePeer>(settings, fmt::format("sha-256 FA:KE:{:02X}", peers_.size()), sdp_extra);
  peers_.push_back(peer);
  return std::shared_ptr<Peer>(peer);
}

std::vector<std::shared_ptr<FakePeer>> FakeStack::peers() {
  std::lock_guard l(m_);
  return peers_;
}

void FakeStack::connect(FakePeer& offerer, FakePeer& answerer) {
  offerer.emit_state(ConnectionState::Connecting);
  answerer.emit_state(ConnectionState::Connecting);
  for (auto& local : offerer.channels()) {
    auto remote = answerer.emit_remote_channel(local->label(), local->ordered(), local->max_retransmits(),
                                               local->max_packet_lifetime());
    local->far_ = remote;
    remote->far_ = local;
    local->open();
  }
  offerer.emit_state(ConnectionState::Connected);
  answerer.emit_state(ConnectionState::Connected);
}

}  // namespace webrtc_stack::testing
