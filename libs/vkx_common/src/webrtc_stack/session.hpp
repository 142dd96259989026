// WebRTC streams: the set-up of a session (offering when the endpoint text carries
// no description, answering when it carries the peer's offer), the session cache
// that hands the same session to a second caller with the same offer, the event
// handlers that drive a session, and the data-channel stream whose copies share it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bytes_codec/framed.hpp"
#include "net_common/asio.hpp"
#include "net_common/error.hpp"
#include "stream/transport_stream.hpp"
#include "webrtc/framing.hpp"
#include "webrtc/notifier.hpp"
#include "webrtc/send_gate.hpp"
#include "webrtc_stack/stack.hpp"

namespace webrtc {

using bytes_codec::RecvResult;

struct ConnState {
  enum class Kind { Pending, Open, Closed } kind = Kind::Pending;
  std::string reason;  // of Closed
};

// The connection-state cell: written by the session's handlers through writer
// sides, read by the stream's operations and the set-up.
class StateCell {
 public:
  ConnState read();
  std::uint64_t version();
  // Pending with no writer side left: nobody will ever open the session.
  bool abandoned();
  Notifier& changes() { return changes_; }

 private:
  friend class StateWriter;
  void write(ConnState v);
  void writer_gone();
  std::mutex m_;
  ConnState value_;
  std::uint64_t version_ = 0;
  int writers_ = 0;
  Notifier changes_;
};

class StateWriter {
 public:
  explicit StateWriter(std::shared_ptr<StateCell> cell);
  ~StateWriter();
  StateWriter(const StateWriter&) = delete;
  StateWriter& operator=(const StateWriter&) = delete;
  void write(ConnState v) { cell_->write(std::move(v)); }

 private:
  std::shared_ptr<StateCell> cell_;
};

// The local-candidate queue: unbounded, first in first out; it ends once every
// sending end is gone.
class CandidateQueue {
 public:
  // None once the queue has ended and is empty.
  net::Task<std::optional<std::string>> next();
  std::optional<std::string> try_next();
  bool ended();

 private:
  friend class CandidateSender;
  std::mutex m_;
  std::deque<std::string> items_;
  int senders_ = 0;
  Notifier changes_;
};

class CandidateSender {
 public:
  explicit CandidateSender(std::shared_ptr<CandidateQueue> q);
  ~CandidateSender();
  CandidateSender(const CandidateSender&) = delete;
  CandidateSender& operator=(const CandidateSender&) = delete;
  void send(std::string text);

 private:
  std::shared_ptr<CandidateQueue> q_;
};

// Bytes of received messages that may wait for a receive. The stack cannot stop
// reading from its data channel (it takes every message the peer sends), so a peer
// that sends more than this while nobody receives ends its stream.
inline constexpr std::size_t kReceiveQueueLimit = 8u << 20;

// Whole messages of one data channel, as the stack delivers them; an empty one
// stands for the channel's end. Bounded by bytes: the message that would take it
// over its limit drops everything it holds, and from then on it only reports that.
class Mailbox {
 public:
  explicit Mailbox(std::size_t limit = kReceiveQueueLimit) : limit_(limit) {}
  // True for the one message that took the queue over its limit.
  bool push(net::Bytes message);
  // Cancel-safe: a message is taken only by a wait that is still wanted. Nothing
  // once the queue went over its limit.
  net::Task<std::optional<net::Bytes>> pop();

  std::size_t limit() const { return limit_; }
  std::size_t queued_bytes();
  std::size_t peak_bytes();  // the most it ever held
  bool overflowed();

 private:
  const std::size_t limit_;
  std::mutex m_;
  std::deque<net::Bytes> items_;
  std::size_t queued_ = 0, peak_ = 0;
  bool overflowed_ = false;
  Notifier changes_;
};

// A data channel with the mailbox its messages go to.
struct ChannelHandle {
  std::shared_ptr<webrtc_stack::DataChannel> channel;
  std::shared_ptr<Mailbox> mailbox;
};

struct ChannelSlot {
  std::mutex m;
  ChannelHandle current;  // the answering side's placeholder is empty and never opens
};

struct DetachedSlot {
  std::mutex m;
  std::optional<ChannelHandle> handle;
};

struct HandoffGuard {
  std::atomic<std::size_t> pending{0};
  std::atomic<bool> handed_off{false};
  std::atomic<bool> closed{false};
};

struct ReceiveBuffers {
  std::shared_ptr<SendGate> lock;  // one receive at a time, across copies
  Reassembler reassembly;
};

// One data channel of a peer connection. Copies share every part of the session.
struct DataChannelStream {
  std::string key;
  std::shared_ptr<webrtc_stack::Peer> peer;
  std::shared_ptr<ChannelSlot> channel;
  std::shared_ptr<StateCell> state;
  std::shared_ptr<CandidateQueue> candidates;
  std::shared_ptr<DetachedSlot> detached_channel;
  std::shared_ptr<SendGate> send_gate;
  std::shared_ptr<ReceiveBuffers> receive_buffers;
  std::shared_ptr<std::atomic<bool>> key_installed;
  std::shared_ptr<HandoffGuard> handoff;
  std::shared_ptr<const std::string> local_endpoint;
  std::shared_ptr<std::atomic<std::uint64_t>> received_bytes;
  std::shared_ptr<std::atomic<bool>> disconnected;
  std::shared_ptr<std::atomic<std::size_t>> max_frame_size;
  std::uint64_t timeout_ms = 0;
  bool relay_only = false;

  // A frame, nothing when the channel has ended, or an I/O error.
  net::Task<RecvResult> recv();
  net::Task<net::Status<net::Error>> send_bytes(net::Bytes payload);
  // Until the session is no longer Pending.
  net::Task<net::Status<net::Error>> wait_open();
  net::Result<ChannelHandle, net::Error> data_channel();
  // Not Closed, not closed by its guard, not disconnected, and of the same relay choice.
  bool reusable(bool relay) ;
};

// The output of a set-up: a stream on its way to a caller. Dropped unclaimed, it
// closes the session's peer connection unless a stream of the session was handed
// out before.
class Handoff {
 public:
  Handoff() = default;
  explicit Handoff(DataChannelStream s) : stream_(std::move(s)) {}
  Handoff(Handoff&& o) noexcept : stream_(std::exchange(o.stream_, std::nullopt)) {}
  Handoff& operator=(Handoff&& o) noexcept;
  ~Handoff() { dispose(); }

  bool empty() const { return !stream_; }
  // The caller takes the stream over.
  DataChannelStream take();
  // The stream as it is, for a record moved elsewhere; nothing is counted.
  std::optional<DataChannelStream> release() { return std::exchange(stream_, std::nullopt); }

 private:
  void dispose();
  std::optional<DataChannelStream> stream_;
};

// Cache key ("offer:" or "answer:" and the session key) to stream.
struct SessionCache {
  std::mutex m;
  std::map<std::string, DataChannelStream> entries;
};
SessionCache& session_cache();

net::Task<net::Result<Handoff, net::Error>> setup_stream(std::string endpoint, std::uint64_t timeout_ms,
                                                         bool relay_only);
// Runs the set-up on the WebRTC I/O runtime and takes its stream over.
net::Task<net::Result<DataChannelStream, net::Error>> connect(std::string endpoint, std::uint64_t timeout_ms,
                                                              bool relay_only);

// The stream as the WebRTC carrier of a TransportStream; dropping it closes the
// session's peer connection in the background.
std::unique_ptr<stream::Carrier> into_carrier(DataChannelStream s);
// The data-channel stream of a WebRTC TransportStream (its local endpoint text and
// candidates go to the peer); null for other carriers.
DataChannelStream* data_channel_stream(stream::TransportStream& s);

// Congestion control of the data channels' transport, read by the stack as it
// creates an association (webrtcbin offers no switch; see the stack).
extern std::atomic<bool> sctp_congestion_control;

namespace testing {
// The stack that set-ups use (default: GStreamer's), and the addresses its local
// candidates may use (default: every usable interface address).
void set_session_stack(std::shared_ptr<webrtc_stack::Stack> stack, std::vector<std::string> local_addresses = {});
}  // namespace testing

}  // namespace webrtc
