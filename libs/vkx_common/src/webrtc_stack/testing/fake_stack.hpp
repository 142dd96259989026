// An in-memory WebRTC stack behind the stack interface, for logic tests: peers of one
// FakeStack connect to each other through their descriptions, handlers run on the
// thread of the test's call, and the test drives candidates, states and faults.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "webrtc_stack/stack.hpp"

namespace webrtc_stack::testing {

class FakePeer;

class FakeChannel final : public DataChannel {
 public:
  FakeChannel(std::string label, bool ordered, std::optional<unsigned> retransmits, std::optional<unsigned> lifetime)
      : label_(std::move(label)), ordered_(ordered), retransmits_(retransmits), lifetime_(lifetime) {}

  std::string label() const override { return label_; }
  bool ordered() const override { return ordered_; }
  std::optional<unsigned> max_retransmits() const override { return retransmits_; }
  std::optional<unsigned> max_packet_lifetime() const override { return lifetime_; }
  bool is_open() const override { return open_; }
  void set_handlers(Handlers h) override;
  net::Status<net::Error> send(std::span<const std::uint8_t> message) override;
  std::uint64_t buffered_amount() const override { return buffered; }
  void close() override;

  // Test controls.
  void open();                    // both ends open, on_open on each
  void deliver(Bytes message);    // as if the far end had sent it
  std::vector<Bytes> sent();      // what send() accepted, in order
  std::atomic<int> fail_sends_after{-1};  // sends after this many fail (-1: never)
  std::atomic<std::uint64_t> buffered{0};

 private:
  friend class FakePeer;
  friend class FakeStack;
  Handlers handlers();
  std::string label_;
  bool ordered_;
  std::optional<unsigned> retransmits_, lifetime_;
  std::mutex m_;
  Handlers h_;
  std::vector<Bytes> sent_;
  std::weak_ptr<FakeChannel> far_;
  std::atomic<bool> open_{false}, closed_{false};
};

class FakePeer final : public Peer {
 public:
  FakePeer(Settings given, std::string certificate_fingerprint, std::string sdp_extra = {})
      : settings(std::move(given)), fingerprint(std::move(certificate_fingerprint)), extra_(std::move(sdp_extra)) {}

  void set_handlers(Handlers h) override;
  net::Result<std::shared_ptr<DataChannel>, net::Error> create_data_channel(const std::string& label) override;
  net::Result<webrtc::SessionDescription, net::Error> create_offer() override;
  net::Result<webrtc::SessionDescription, net::Error> create_answer() override;
  net::Status<net::Error> set_local_description(const webrtc::SessionDescription& d) override;
  net::Status<net::Error> set_remote_description(const webrtc::SessionDescription& d) override;
  net::Status<net::Error> add_remote_candidate(std::uint32_t mline, const std::string& candidate) override;
  net::Task<net::Status<net::Error>> close() override;

  // Test controls: the handlers as the stack would call them.
  void emit_candidate(std::uint32_t mline, const std::string& candidate);
  void emit_gathering_done();
  void emit_state(ConnectionState s);
  // A channel that the far end opened (reported through on_data_channel).
  std::shared_ptr<FakeChannel> emit_remote_channel(const std::string& label, bool ordered = true,
                                                   std::optional<unsigned> retransmits = std::nullopt,
                                                   std::optional<unsigned> lifetime = std::nullopt);

  const Settings settings;
  const std::string fingerprint;  // "sha-256 ..." of this peer's certificate
  std::atomic<int> closes{0};
  std::optional<net::Error> fail_next;  // the next description call fails with it
  std::vector<std::pair<std::uint32_t, std::string>> remote_candidates();
  std::optional<webrtc::SessionDescription> local_description();
  std::optional<webrtc::SessionDescription> remote_description();
  std::vector<std::shared_ptr<FakeChannel>> channels();

 private:
  Handlers handlers();
  std::string sdp(const char* setup) const;
  const std::string extra_;
  std::mutex m_;
  Handlers h_;
  std::vector<std::shared_ptr<FakeChannel>> channels_;
  std::vector<std::pair<std::uint32_t, std::string>> candidates_;
  std::optional<webrtc::SessionDescription> local_, remote_;
};

class FakeStack final : public Stack {
 public:
  net::Result<std::shared_ptr<Peer>, net::Error> create_peer(const Settings& settings) override;

  // Peers created so far, in order.
  std::vector<std::shared_ptr<FakePeer>> peers();
  std::optional<net::Error> fail_create;  // create_peer fails with it
  // Appended to the descriptions of peers created from now on, to size them.
  std::string sdp_extra;
  // Runs at the start of create_peer, on the set-up's thread (it may block to hold
  // a set-up between its two cache look-ups).
  std::function<void()> on_create_peer;

  // Opens a data path between an offering and an answering peer whose descriptions
  // are in place: each local channel of `offerer` appears on `answerer` through
  // on_data_channel, both ends open and both peers report connected.
  static void connect(FakePeer& offerer, FakePeer& answerer);

 private:
  std::mutex m_;
  std::vector<std::shared_ptr<FakePeer>> peers_;
};

}  // namespace webrtc_stack::testing
