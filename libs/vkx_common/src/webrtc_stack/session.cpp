/*
 * Sets up WebRTC sessions and carries framed messages over their data channel. connect() runs the
 * set-up on the I/O runtime, where setup_stream() makes an offer or answers one, wires the peer's
 * events to shared cells and queues, and caches the stream under the offerer's fingerprint. Copies
 * of a stream share one peer and its state, so equal requests can reuse a session. A hand-off
 * counts each pending claim until it is taken or disposed of, and the last unclaimed one closes
 * the peer. Stack threads only write to cells and mailboxes; receivers and senders wait on those,
 * each side behind its own gate.
 */
#include "webrtc_stack/session.hpp"

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "config/config.hpp"
#include "log/log.hpp"
#include "net_common/deadline.hpp"
#include "net_common/log_targets.hpp"
#include "webrtc/endpoint.hpp"
#include "webrtc/ice_servers.hpp"
#include "webrtc/io_runtime.hpp"
#include "webrtc/session_events.hpp"

namespace webrtc {

using net::log_target::kWebrtc;
namespace asio = net::asio;

// Written by each set-up from the configuration. Relaxed order is enough, since no other data is
// published through it.
std::atomic<bool> sctp_congestion_control{false};

namespace {

// Going over it only logs a warning; the endpoint is still returned.
constexpr std::size_t kEndpointBudget = 1024;
constexpr unsigned kAnsweringChecks = 74;
// Bytes the stack may hold queued before a send waits for it to drain.
constexpr std::uint64_t kHighWater = 4u << 20;

struct StackChoice {
  std::mutex m;
  std::shared_ptr<webrtc_stack::Stack> stack;
  std::vector<std::string> local_addresses;
};
StackChoice& stack_choice() {
  static StackChoice c;
  return c;
}
// Returns copies taken under the lock, so a set-up keeps one consistent pair even if a test
// changes the choice meanwhile. The GStreamer stack is created only when no other has been set.
std::pair<std::shared_ptr<webrtc_stack::Stack>, std::vector<std::string>> chosen_stack() {
  auto& c = stack_choice();
  std::lock_guard l(c.m);
  if (!c.stack) c.stack = webrtc_stack::gstreamer_stack();
  return {c.stack, c.local_addresses};
}

// Turns a cancellation request into the exception Asio uses for aborted operations, which unwinds
// the coroutine.
void throw_if_cancelled(const asio::cancellation_state& cs) {
  if (cs.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

// Called with a state writer that acts once: written, it is let go.
struct OnceWriter {
  std::mutex m;
  std::unique_ptr<StateWriter> w;
  // The writer is moved out under the lock and used outside it. When taken goes out of scope the
  // cell counts one writer less, so a second call finds nothing and does nothing.
  void write_and_drop(ConnState v) {
    std::unique_ptr<StateWriter> taken;
    {
      std::lock_guard l(m);
      taken = std::move(w);
    }
    if (taken) taken->write(std::move(v));
  }
};

// The candidate handler's sending end, emptied at the end of gathering or when the
// session closes.
struct CandidateFeed {
  std::mutex m;
  std::shared_ptr<CandidateSender> sender;
  void end() {
    // Declared before the lock so that it is destroyed after it: dropping the last sender wakes
    // the queue's readers, and that should not happen with m held.
    std::shared_ptr<CandidateSender> gone;
    std::lock_guard l(m);
    gone = std::move(sender);
  }
};

// Messages go to the mailbox and the end of the channel as an empty message; the
// open report goes to `on_open`.
void attach(const ChannelHandle& h, std::function<void()> on_open, std::weak_ptr<webrtc_stack::Peer> weak_peer) {
  // Weak pointers, since the channel keeps these handlers. A strong peer would close a circle, as
  // the peer keeps the channel, and neither would ever be freed.
  std::weak_ptr<Mailbox> box = h.mailbox;
  h.channel->set_handlers({
      std::move(on_open),
      [box, weak_peer](net::Bytes m) {
        auto b = box.lock();
        // push() returns true only for the message that breaks the limit and false once the
        // mailbox has overflowed, so a flood does not ask for the close again with every message.
        if (!b || !b->push(std::move(m))) return;
        // Nobody receives and the peer keeps sending: the session ends here, since
        // the stack offers no way to make the peer wait.
        KLOG_WARN(kWebrtc, "WebRTC receive queue over its limit of {} bytes; closing the session", b->limit());
        if (auto p = weak_peer.lock()) close_peer_in_background(std::move(p));
      },
      [box] {
        if (auto b = box.lock()) b->push({});
      },
  });
}

void remote_channel(const std::shared_ptr<OnceWriter>& writer, const std::shared_ptr<ChannelSlot>& slot,
                    const std::shared_ptr<std::atomic<bool>>& taken, const std::weak_ptr<webrtc_stack::Peer>& weak_peer,
                    std::shared_ptr<webrtc_stack::DataChannel> d) {
  const std::string label = d->label();
  // The flag is passed by reference and set by the choice itself, so two channels cannot both be
  // taken.
  auto choice = choose_remote_channel(*taken, label, d->ordered(), d->max_retransmits(), d->max_packet_lifetime());
  if (choice == ChannelChoice::Take) {
    ChannelHandle h{d, std::make_shared<Mailbox>()};
    {
      std::lock_guard l(slot->m);
      slot->current = h;
    }
    // In the slot before Open can be written, so a woken receive finds it there.
    attach(h, [writer] { writer->write_and_drop({ConnState::Kind::Open, {}}); }, weak_peer);
    return;
  }
  // Weak, as the handler is stored in the channel it would close. A channel not taken is closed
  // when it opens, and its messages go nowhere.
  std::weak_ptr<webrtc_stack::DataChannel> weak = d;
  d->set_handlers({[weak] {
                     if (auto c = weak.lock()) c->close();
                   },
                   nullptr, nullptr});
}

void state_changed(const std::shared_ptr<ChannelSlot>& slot, const std::shared_ptr<StateWriter>& writer,
                   const std::weak_ptr<webrtc_stack::Peer>& weak_peer,
                   const std::shared_ptr<std::atomic<bool>>& disconnected, const std::shared_ptr<CandidateFeed>& feed,
                   webrtc_stack::ConnectionState s) {
  using webrtc_stack::ConnectionState;
  const auto name = webrtc_stack::state_name(s);
  KLOG_DEBUG(kWebrtc, "WebRTC session peer connection state: {}", name);
  // Disconnected can still recover, so it ends nothing; it only stops the cache from handing the
  // session out until Connected clears it.
  if (s == ConnectionState::Connected) disconnected->store(false);
  if (s == ConnectionState::Disconnected) disconnected->store(true);
  if (s != ConnectionState::Failed && s != ConnectionState::Closed) return;
  // Wakes everyone in wait_open() before the slower clean-up below.
  writer->write({ConnState::Kind::Closed, std::string(name)});
  KLOG_DEBUG(kWebrtc, "WebRTC session closing due to {}", name);
  std::shared_ptr<webrtc_stack::DataChannel> current;
  {
    std::lock_guard l(slot->m);
    // Copied out so that close() runs without the slot's lock, which its callbacks might need.
    current = slot->current.channel;
  }
  if (current) current->close();
  KLOG_DEBUG(kWebrtc, "WebRTC session stream closed");
  auto peer = weak_peer.lock();
  if (!peer) return;
  // Lets a reader of candidates finish, since gathering may never report its end on a failed
  // connection.
  feed->end();
  std::vector<DataChannelStream> removed;
  {
    auto& cache = session_cache();
    std::lock_guard l(cache.m);
    std::vector<std::string> keys;
    // Found by peer, not by key: the same key may already hold a newer session, which must stay.
    // Keys are collected first because erasing inside the range loop would invalidate its
    // iterator.
    for (auto& [k, v] : cache.entries)
      if (v.peer == peer) keys.push_back(k);
    for (auto& k : keys) {
      // Moved out so that the streams are not destroyed under the cache lock.
      removed.push_back(std::move(cache.entries.at(k)));
      cache.entries.erase(k);
    }
    for (auto& k : keys) KLOG_DEBUG(kWebrtc, "WebRTC session removed key: {}", k);
  }
  // The last reference may be ours; the peer must not end on its own stack thread.
  if (IoRuntime* rt = io_runtime())
    asio::post(rt->executor(), [p = std::move(peer), r = std::move(removed)] {});
}

net::Task<void> abandoned_close(DataChannelStream s) {
  {
    auto& cache = session_cache();
    std::lock_guard l(cache.m);
    // Checked again because this runs some time after the last hand-off was dropped, and a set-up
    // may have claimed the cached stream since. Set-ups raise pending under the same lock, so
    // either they are seen here or they see closed.
    if (s.handoff->pending.load() != 0 || s.handoff->handed_off.load()) co_return;
    s.handoff->closed.store(true);
  }
  // Outside the lock, which must not be held across a suspension.
  auto closed = co_await s.peer->close();
  if (!closed.ok()) KLOG_DEBUG(kWebrtc, "WebRTC close of an abandoned peer failed: {}", closed.error().text());
}

net::Result<SessionDescription, net::Error> parse_description(const std::string& json) {
  try {
    auto j = nlohmann::json::parse(json);
    SessionDescription d;
    // at() and get() throw on a missing field or a wrong type, and the handler below turns that
    // into an ordinary error. The text "Unspecified" is accepted and leaves the default type.
    const auto type = j.at("type").get<std::string>();
    if (type == "offer") d.type = SdpType::Offer;
    else if (type == "pranswer") d.type = SdpType::Pranswer;
    else if (type == "answer") d.type = SdpType::Answer;
    else if (type == "rollback") d.type = SdpType::Rollback;
    else if (type != "Unspecified") return net::fail(net::Error("unknown session description type " + type));
    d.sdp = j.at("sdp").get<std::string>();
    return d;
  } catch (const nlohmann::json::exception& e) {
    return net::fail(net::Error(e.what()));
  }
}

// Closes the peer connection of a set-up that failed part-way (its result ignored).
net::Task<void> close_quietly(std::shared_ptr<webrtc_stack::Peer> peer) { (void)co_await peer->close(); }

}  // namespace

// --- Notifier, cells and queues ---

ConnState StateCell::read() {
  std::lock_guard l(m_);
  return value_;
}
std::uint64_t StateCell::version() {
  std::lock_guard l(m_);
  return version_;
}
bool StateCell::abandoned() {
  std::lock_guard l(m_);
  // Pending with no writer left means no result can ever come. wait_open() uses this to stop
  // waiting.
  return writers_ == 0 && value_.kind == ConnState::Kind::Pending;
}
void StateCell::write(ConnState v) {
  {
    std::lock_guard l(m_);
    value_ = std::move(v);
    ++version_;
  }
  // Notified after unlocking, because the waiters' conditions take m_ themselves.
  changes_.notify_all();
}
void StateCell::writer_gone() {
  {
    std::lock_guard l(m_);
    --writers_;
  }
  changes_.notify_all();
}

StateWriter::StateWriter(std::shared_ptr<StateCell> cell) : cell_(std::move(cell)) {
  // Counted in here and out in the destructor, so a writer dropped without writing is noticed as
  // well.
  std::lock_guard l(cell_->m_);
  ++cell_->writers_;
}
StateWriter::~StateWriter() { cell_->writer_gone(); }

net::Task<std::optional<std::string>> CandidateQueue::next() {
  const std::function<bool()> ready = [this] {
    std::lock_guard l(m_);
    // Also ready when no sender is left, so a reader gets the remaining texts first and then
    // nullopt.
    return !items_.empty() || senders_ == 0;
  };
  co_await changes_.wait(ready);
  co_return try_next();
}
std::optional<std::string> CandidateQueue::try_next() {
  std::lock_guard l(m_);
  if (items_.empty()) return std::nullopt;
  auto out = std::move(items_.front());
  items_.pop_front();
  return out;
}
bool CandidateQueue::ended() {
  std::lock_guard l(m_);
  // Tells the end from a queue that is empty for now; try_next() returns nullopt for both.
  return senders_ == 0 && items_.empty();
}

CandidateSender::CandidateSender(std::shared_ptr<CandidateQueue> q) : q_(std::move(q)) {
  std::lock_guard l(q_->m_);
  ++q_->senders_;
}
CandidateSender::~CandidateSender() {
  {
    // The notification after this block matters for the last sender: without it a reader of an
    // empty queue would wait forever.
    std::lock_guard l(q_->m_);
    --q_->senders_;
  }
  q_->changes_.notify_all();
}
void CandidateSender::send(std::string text) {
  {
    std::lock_guard l(q_->m_);
    q_->items_.push_back(std::move(text));
  }
  q_->changes_.notify_all();
}

bool Mailbox::push(net::Bytes message) {
  {
    std::lock_guard l(m_);
    if (overflowed_) return false;
    // With a limit of 100 and 80 queued, 20 more bytes fit exactly, while 30 make 110 and
    // overflow. The whole queue is then dropped, since a stream with a gap is of no use. The empty
    // end message adds 0 and always fits.
    if (queued_ + message.size() > limit_) {
      overflowed_ = true;
      items_.clear();
      queued_ = 0;
    } else {
      // Counted before the move below empties the message.
      queued_ += message.size();
      peak_ = std::max(peak_, queued_);
      items_.push_back(std::move(message));
    }
  }
  // Needed after an overflow too, so that a waiting pop() learns of it.
  changes_.notify_all();
  std::lock_guard l(m_);
  return overflowed_;
}

// nullopt means overflow, while an empty message means the channel ended. It expects one reader at
// a time, which recv() ensures through the lock in its receive buffers.
net::Task<std::optional<net::Bytes>> Mailbox::pop() {
  auto cs = co_await asio::this_coro::cancellation_state;
  const std::function<bool()> ready = [this] {
    std::lock_guard l(m_);
    return !items_.empty() || overflowed_;
  };
  co_await changes_.wait(ready);
  // A wake-up that arrives after the caller gave up leaves the message here.
  throw_if_cancelled(cs);
  std::lock_guard l(m_);
  // Comes before the queue is touched: an overflow has emptied it, so front() would be invalid.
  if (overflowed_) co_return std::nullopt;
  auto out = std::move(items_.front());
  items_.pop_front();
  queued_ -= out.size();
  co_return out;
}

std::size_t Mailbox::queued_bytes() {
  std::lock_guard l(m_);
  return queued_;
}
std::size_t Mailbox::peak_bytes() {
  std::lock_guard l(m_);
  return peak_;
}
bool Mailbox::overflowed() {
  std::lock_guard l(m_);
  return overflowed_;
}

// --- The stream ---

bool DataChannelStream::reusable(bool relay) {
  // The relay setting must be equal, not merely sufficient: a relayed session does not serve a
  // caller who wants a direct one, nor the reverse. A session still connecting qualifies. Set-ups
  // call this under the cache lock, which abandoned_close() also holds when it sets closed.
  return relay_only == relay && !handoff->closed.load() && !disconnected->load() &&
         state->read().kind != ConnState::Kind::Closed;
}

net::Task<net::Status<net::Error>> DataChannelStream::wait_open() {
  // The coroutine and its condition hold the cell themselves, independent of this object's member.
  auto cell = state;
  const std::function<bool()> ready = [cell] {
    return cell->read().kind != ConnState::Kind::Pending || cell->abandoned();
  };
  co_await cell->changes().wait(ready);
  auto v = cell->read();
  switch (v.kind) {
    case ConnState::Kind::Open: co_return net::Status<net::Error>{};
    case ConnState::Kind::Closed: co_return net::fail(net::Error("WebRTC connection closed: " + v.reason));
    case ConnState::Kind::Pending: break;
  }
  // Reached when every writer went away without leaving a result.
  co_return net::fail(net::Error("channel closed"));
}

net::Result<ChannelHandle, net::Error> DataChannelStream::data_channel() {
  {
    std::lock_guard l(detached_channel->m);
    // The first open handle is pinned, so sends and receives stay on one channel and one mailbox
    // for the rest of the session.
    if (detached_channel->handle) return *detached_channel->handle;
  }
  ChannelHandle h;
  {
    std::lock_guard l(channel->m);
    h = channel->current;
  }
  // Nothing is pinned on failure, so a later call can still succeed.
  if (!h.channel || !h.channel->is_open()) return net::fail(net::Error("WebRTC data channel is not open"));
  std::lock_guard l(detached_channel->m);
  // Tested again, as another caller may have pinned a handle while the lock was free. The first
  // one wins and both return it.
  if (!detached_channel->handle) detached_channel->handle = h;
  return *detached_channel->handle;
}

namespace {

net::IoError queue_overflow(const Mailbox& box) {
  return {net::IoKind::InvalidData, fmt::format("WebRTC receive queue exceeded its limit of {} bytes", box.limit())};
}

}  // namespace

net::Task<RecvResult> DataChannelStream::recv() {
  auto opened = co_await wait_open();
  if (!opened.ok()) {
    close_peer_in_background(peer);
    // A session ended by its own receive queue says so, not only that it closed.
    std::shared_ptr<Mailbox> box;
    {
      std::lock_guard l(channel->m);
      box = channel->current.mailbox;
    }
    if (box && box->overflowed()) co_return net::fail(queue_overflow(*box));
    co_return net::fail(net::IoError{net::IoKind::Other, opened.error().text()});
  }
  auto dc = data_channel();
  if (!dc) {
    close_peer_in_background(peer);
    co_return net::fail(net::IoError{net::IoKind::Other, dc.error().text()});
  }
  auto buffers = receive_buffers;
  // Held until a whole frame is out. Two receivers taking fragments in turn would each get parts
  // of the other's message.
  auto permit = co_await buffers->lock->acquire();
  for (;;) {
    // A caller cancelled here loses nothing: the message stays in the mailbox, and fragments
    // already gathered stay in the shared reassembly for the next recv().
    std::optional<net::Bytes> next = co_await dc->mailbox->pop();
    if (!next) {
      // The fragments so far belong to a frame that can no longer be completed.
      buffers->reassembly.reset();
      close_peer_in_background(peer);
      co_return net::fail(queue_overflow(*dc->mailbox));
    }
    net::Bytes m = std::move(*next);
    // Noted before the move; an empty message is the mark left by attach() when the channel
    // closes.
    const bool ended = m.empty();
    if (!ended) received_bytes->fetch_add(m.size());
    auto r = buffers->reassembly.push(std::move(m), max_frame_size->load());
    // No result yet: the frame needs more fragments.
    if (!r) continue;
    if (ended) KLOG_DEBUG(kWebrtc, "WebRTC data channel ended (reset or empty message)");
    // A broken frame and the end of the stream both finish the session, so the peer is closed
    // before the result is returned.
    if (!r->ok() || !r->value()) close_peer_in_background(peer);
    co_return std::move(*r);
  }
}

namespace {

// Writes the fragments once the stack has room for them; the wait is where a send
// time limit can abandon it.
net::Task<FragmentsWritten> write_when_room(ChannelHandle h, const net::Bytes& payload) {
  // Refused before any waiting, as such a frame could never be sent.
  if (payload.size() > kMaxDataChannelFrame)
    co_return FragmentsWritten{net::fail(net::Error(net::IoError{net::IoKind::InvalidInput, "Overflow"})), false};
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Polls every 2 ms while more than 4 MiB are queued. The limit is tested once per frame, so the
  // queue can pass it by up to one frame.
  while (h.channel->buffered_amount() > kHighWater) {
    timer.expires_after(std::chrono::milliseconds(2));
    co_await timer.async_wait(asio::use_awaitable);
  }
  // No suspension happens once writing starts, so a time limit cannot cut a frame in half.
  co_return write_fragments(payload, [&](net::Bytes m) { return h.channel->send(m); });
}

}  // namespace

net::Task<net::Status<net::Error>> DataChannelStream::send_bytes(net::Bytes payload) {
  const std::uint64_t t = timeout_ms;
  // The permit covers the whole frame, as fragments of two senders must not mix on the channel. It
  // is released on return unless it is moved into a close.
  SendGate::Permit permit;
  FragmentsWritten w;
  // 0 means no time limit at any stage.
  if (t == 0) {
    permit = co_await send_gate->acquire();
    if (payload.size() > kMaxDataChannelFrame)
      co_return net::fail(net::Error(net::IoError{net::IoKind::InvalidInput, "Overflow"}));
    if (auto st = co_await wait_open(); !st.ok()) co_return st;
    auto dc = data_channel();
    if (!dc) co_return net::fail(dc.take_error());
    w = co_await write_when_room(*dc, payload);
  } else {
    // Opening, the gate and the write each get the full limit, so with t = 1000 a send may take
    // about 3 s in all. Opening is awaited before the gate, so a slow connect is not reported as a
    // gate timeout.
    auto opened = co_await net::time_limited(net::deadline_after(t), wait_open());
    if (!opened) co_return net::fail(net::Error(net::IoError{net::IoKind::TimedOut, "WebRTC connect timeout"}));
    if (!opened->ok()) co_return std::move(*opened);
    auto got = co_await net::time_limited(net::deadline_after(t), send_gate->acquire());
    if (!got) co_return net::fail(net::Error(net::IoError{net::IoKind::TimedOut, "WebRTC send gate timeout"}));
    permit = std::move(*got);
    if (payload.size() > kMaxDataChannelFrame)
      co_return net::fail(net::Error(net::IoError{net::IoKind::InvalidInput, "Overflow"}));
    // Does not block: this file writes only Open or Closed to the cell, never Pending again. It
    // catches a session that closed while this send waited at the gate.
    if (auto st = co_await wait_open(); !st.ok()) co_return st;
    auto dc = data_channel();
    if (!dc) co_return net::fail(dc.take_error());
    auto written = co_await net::time_limited(net::deadline_after(t), write_when_room(*dc, payload));
    if (!written) {
      // The permit goes along with the close, so no waiting sender can slip a frame in before the
      // peer is closed.
      close_peer_holding_gate(peer, std::move(permit));
      co_return net::fail(net::Error(net::IoError{net::IoKind::TimedOut, "WebRTC send timeout"}));
    }
    w = std::move(*written);
  }
  // The writer asks for this when the channel cannot be used further; the status still goes to the
  // caller.
  if (w.needs_close) close_peer_holding_gate(peer, std::move(permit));
  co_return std::move(w.status);
}

// --- Hand-off records ---

Handoff& Handoff::operator=(Handoff&& o) noexcept {
  if (this != &o) {
    // Settles the claim held so far; overwriting it would leave its pending count raised for good.
    dispose();
    // A moved-from optional still counts as filled, and the source would later settle the same
    // claim again. The exchange empties it.
    stream_ = std::exchange(o.stream_, std::nullopt);
  }
  return *this;
}

DataChannelStream Handoff::take() {
  // The record must be filled; an empty one, already taken or disposed of, must not be passed
  // here.
  DataChannelStream s = std::move(*stream_);
  stream_.reset();
  // Set before pending drops: between the two steps a clean-up could otherwise see 0 pending and
  // nobody served, and close a stream that is being handed over.
  s.handoff->handed_off.store(true);
  s.handoff->pending.fetch_sub(1);
  return s;
}

void Handoff::dispose() {
  if (!stream_) return;
  DataChannelStream s = std::move(*stream_);
  stream_.reset();
  // fetch_sub returns the count before: 2 means another claim is still open and nothing happens, 1
  // means this was the last. The peer is closed only if no earlier claim was ever taken.
  const auto before = s.handoff->pending.fetch_sub(1);
  if (before == 1 && !s.handoff->handed_off.load()) {
    if (IoRuntime* rt = io_runtime()) asio::co_spawn(rt->executor(), abandoned_close(std::move(s)), asio::detached);
  }
}

SessionCache& session_cache() {
  // Left alive on purpose at exit, when stack threads may still reach it after static objects are
  // destroyed.
  static SessionCache* const cache = new SessionCache();  // never dropped
  return *cache;
}

// --- Set-up ---

net::Task<net::Result<Handoff, net::Error>> setup_stream(std::string endpoint, std::uint64_t timeout_ms,
                                                         bool relay_only) {
  using Out = net::Result<Handoff, net::Error>;
  // Failures up to create_peer() simply return. After it, every error path closes the peer first
  // and keeps the original error, since the result of that close is ignored.
  KLOG_DEBUG(kWebrtc, "New webrtc stream (remote endpoint: {} bytes)", endpoint.size());
  std::string remote_json;
  std::string remote_key;
  SessionDescription remote;
  if (!endpoint.empty()) {
    auto decoded = decode_endpoint(endpoint);
    if (!decoded) co_return net::fail(net::Error(decoded.error()));
    remote_json = std::move(decoded.value());
  }
  // An empty endpoint means this side makes the offer.
  const bool answering = !remote_json.empty();
  if (answering) {
    auto d = parse_description(remote_json);
    if (!d) co_return net::fail(d.take_error());
    // Read before a peer exists, so a bad offer costs little. It is also the key of the cache
    // lookup.
    auto fp = sdp_fingerprint(d->sdp);
    if (!fp) co_return net::fail(fp.take_error());
    remote_key = std::move(fp.value());
  }
  auto bool_text = [](bool b) { return b ? "true" : "false"; };

  if (answering && !remote_key.empty()) {
    auto& cache = session_cache();
    std::lock_guard l(cache.m);
    auto it = cache.entries.find("answer:" + remote_key);
    if (it != cache.entries.end()) {
      if (it->second.reusable(relay_only)) {
        DataChannelStream copy = it->second;
        // Raised while the cache lock is held, which is what abandoned_close() relies on. The
        // Handoff made next takes this count over.
        copy.handoff->pending.fetch_add(1);
        KLOG_DEBUG(kWebrtc, "Start webrtc with cached peer");
        co_return Out(Handoff(std::move(copy)));
      }
      KLOG_DEBUG(kWebrtc, "Ignoring cached webrtc peer (relay_only {}, wanted {})", bool_text(it->second.relay_only),
                 bool_text(relay_only));
    }
  }

  auto [stack, local_addresses] = chosen_stack();
  webrtc_stack::Settings settings;
  if (answering) settings.max_connectivity_checks = kAnsweringChecks;
  settings.local_addresses = std::move(local_addresses);
  sctp_congestion_control.store(config::Config::get_option("allow-webrtc-congestion-control") == "Y",
                                std::memory_order_relaxed);
  settings.congestion_control = sctp_congestion_control.load(std::memory_order_relaxed);
  settings.ice_servers = parse_ice_servers(config::Config::get_option("ice-servers"));
  settings.relay_only = relay_only;
  auto cell = std::make_shared<StateCell>();
  auto queue = std::make_shared<CandidateQueue>();

  auto created = stack->create_peer(settings);
  if (!created) co_return net::fail(created.take_error());
  std::shared_ptr<webrtc_stack::Peer> peer = created.value();

  auto feed = std::make_shared<CandidateFeed>();
  feed->sender = std::make_shared<CandidateSender>(queue);
  auto slot = std::make_shared<ChannelSlot>();
  auto disconnected = std::make_shared<std::atomic<bool>>(false);
  // The cell has two writers: this one for state changes and a once-only one for Open. Only when
  // both are gone without a result is the cell abandoned.
  auto writer = std::make_shared<StateWriter>(cell);
  webrtc_stack::Peer::Handlers handlers;
  handlers.on_local_candidate = [feed](std::uint32_t, std::string c) {
    std::shared_ptr<CandidateSender> sender;
    {
      std::lock_guard l(feed->m);
      // Copied out so that sending happens without the lock. After end() it is null, and late
      // candidates are dropped.
      sender = feed->sender;
    }
    if (sender) sender->send(local_candidate_text(c));
  };
  handlers.on_gathering_done = [feed] { feed->end(); };
  // The peer keeps these handlers, so a strong pointer to it would keep it alive forever.
  std::weak_ptr<webrtc_stack::Peer> weak_peer = peer;
  handlers.on_state = [slot, writer, weak_peer, disconnected, feed](webrtc_stack::ConnectionState s) {
    state_changed(slot, writer, weak_peer, disconnected, feed, s);
  };
  if (answering) {
    auto once = std::make_shared<OnceWriter>();
    once->w = std::make_unique<StateWriter>(cell);
    auto taken = std::make_shared<std::atomic<bool>>(false);
    handlers.on_data_channel = [once, slot, taken, weak_peer](std::shared_ptr<webrtc_stack::DataChannel> d) {
      remote_channel(once, slot, taken, weak_peer, std::move(d));
    };
  }
  // Installed before any channel or description exists, as those are what set events going.
  peer->set_handlers(std::move(handlers));

  if (!answering) {
    auto ch = peer->create_data_channel("bootstrap");
    if (!ch) {
      net::Error failure = ch.take_error();
      co_await close_quietly(peer);
      co_return net::fail(std::move(failure));
    }
    auto once = std::make_shared<OnceWriter>();
    once->w = std::make_unique<StateWriter>(cell);
    ChannelHandle h{ch.value(), std::make_shared<Mailbox>()};
    attach(h, [once] {
      KLOG_DEBUG(kWebrtc, "Local data channel bootstrap open.");
      once->write_and_drop({ConnState::Kind::Open, {}});
    }, weak_peer);
    // In place before the offer is made, thus before the channel can open and wake a reader.
    slot->current = h;
  }

  std::string local_endpoint;
  std::string session_key;
  if (!answering) {
    auto offer = peer->create_offer();
    if (!offer) {
      net::Error failure = offer.take_error();
      co_await close_quietly(peer);
      co_return net::fail(std::move(failure));
    }
    // Encoded before the local description is set, which is what starts gathering. The endpoint
    // therefore holds no candidates; they reach the caller through the queue.
    auto text = encode_endpoint(*offer, relay_only);
    if (!text) {
      net::Error failure = text.take_error();
      co_await close_quietly(peer);
      co_return net::fail(std::move(failure));
    }
    local_endpoint = std::move(text.value());
    if (auto st = peer->set_local_description(*offer); !st.ok())
      {
      net::Error failure = st.take_error();
      co_await close_quietly(peer);
      co_return net::fail(std::move(failure));
    }
    KLOG_DEBUG(kWebrtc, "local offer SDP built ({} bytes, endpoint {} bytes)", offer->sdp.size(), local_endpoint.size());
    // The offering side uses its own fingerprint and the answering side that of the offer it
    // received, so both ends arrive at the same key.
    auto fp = sdp_fingerprint(offer->sdp);
    if (!fp) {
      net::Error failure = fp.take_error();
      co_await close_quietly(peer);
      co_return net::fail(std::move(failure));
    }
    session_key = std::move(fp.value());
    KLOG_DEBUG(kWebrtc, "Start webrtc with local key: {}", session_key);
  } else {
    auto d = parse_description(remote_json);
    if (!d) {
      net::Error failure = d.take_error();
      co_await close_quietly(peer);
      co_return net::fail(std::move(failure));
    }
    if (auto st = peer->set_remote_description(*d); !st.ok())
      {
      net::Error failure = st.take_error();
      co_await close_quietly(peer);
      co_return net::fail(std::move(failure));
    }
    auto answer = peer->create_answer();
    if (!answer) {
      net::Error failure = answer.take_error();
      co_await close_quietly(peer);
      co_return net::fail(std::move(failure));
    }
    auto text = encode_endpoint(*answer, relay_only);
    if (!text) {
      net::Error failure = text.take_error();
      co_await close_quietly(peer);
      co_return net::fail(std::move(failure));
    }
    local_endpoint = std::move(text.value());
    if (auto st = peer->set_local_description(*answer); !st.ok())
      {
      net::Error failure = st.take_error();
      co_await close_quietly(peer);
      co_return net::fail(std::move(failure));
    }
    KLOG_DEBUG(kWebrtc, "remote offer SDP received ({} bytes), local answer endpoint {} bytes", d->sdp.size(),
               local_endpoint.size());
    auto fp = sdp_fingerprint(d->sdp);
    if (!fp) {
      net::Error failure = fp.take_error();
      co_await close_quietly(peer);
      co_return net::fail(std::move(failure));
    }
    session_key = std::move(fp.value());
    KLOG_DEBUG(kWebrtc, "Start webrtc with remote key: {}", session_key);
  }
  if (local_endpoint.size() > kEndpointBudget)
    KLOG_WARN(kWebrtc, "WebRTC endpoint is {} bytes, over the {} byte UDP budget; a peer reached over UDP may never receive it",
              local_endpoint.size(), kEndpointBudget);

  auto ex = co_await asio::this_coro::executor;
  DataChannelStream s;
  s.key = session_key;
  s.peer = peer;
  s.channel = slot;
  s.state = cell;
  s.candidates = queue;
  s.detached_channel = std::make_shared<DetachedSlot>();
  s.send_gate = SendGate::make(ex);
  s.receive_buffers = std::make_shared<ReceiveBuffers>();
  s.receive_buffers->lock = SendGate::make(ex);
  s.key_installed = std::make_shared<std::atomic<bool>>(false);
  s.handoff = std::make_shared<HandoffGuard>();
  s.local_endpoint = std::make_shared<const std::string>(std::move(local_endpoint));
  s.received_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  s.disconnected = disconnected;
  s.max_frame_size = std::make_shared<std::atomic<std::size_t>>(kMaxDataChannelFrame);
  s.timeout_ms = timeout_ms;
  s.relay_only = relay_only;
  // The prefix keeps the two roles apart when one process holds both ends of a session, as their
  // fingerprint key is the same.
  const std::string cache_key = std::string(answering ? "answer" : "offer") + ":" + session_key;

  auto& cache = session_cache();
  std::unique_lock l(cache.m);
  auto it = cache.entries.find(cache_key);
  // A second look: another set-up with the same key may have finished while this one worked. Its
  // session is then shared and the peer made here is closed.
  if (it != cache.entries.end() && it->second.reusable(relay_only)) {
    DataChannelStream copy = it->second;
    copy.handoff->pending.fetch_add(1);
    l.unlock();
    close_peer_in_background(peer);
    co_return Out(Handoff(std::move(copy)));
  }
  // Takes the old entry out so that it is destroyed after the unlock below, not under the cache
  // lock.
  std::optional<DataChannelStream> replaced;
  if (it != cache.entries.end()) replaced = std::move(it->second);
  cache.entries.insert_or_assign(cache_key, s);
  // The cached copy shares the same guard, so the count must be up before the lock is released and
  // others can find the entry.
  s.handoff->pending.fetch_add(1);
  l.unlock();
  co_return Out(Handoff(std::move(s)));
}

namespace {

// Where the set-up leaves its result for the caller. Dropped with a stream still in
// it (the caller went away), the stream is disposed of as an unclaimed hand-off.
struct SetupOutcome {
  std::mutex m;
  bool done = false;
  std::optional<net::Error> error;
  // Its claim is still counted as pending. Wrapping it in a Handoff again, as the destructor and
  // connect() do, settles it.
  std::optional<DataChannelStream> stream;
  Notifier finished;
  ~SetupOutcome() {
    if (stream) Handoff unclaimed(std::move(*stream));
  }
  void set(net::Result<Handoff, net::Error> r) {
    {
      std::lock_guard l(m);
      done = true;
      if (!r) error = r.take_error();
      else stream = r->release();
    }
    // After unlocking, because the waiter's condition takes m.
    finished.notify_all();
  }
};

net::Task<void> run_setup(std::shared_ptr<SetupOutcome> outcome, std::string endpoint, std::uint64_t timeout_ms,
                          bool relay_only) {
  auto r = co_await setup_stream(std::move(endpoint), timeout_ms, relay_only);
  outcome->set(std::move(r));
}

}  // namespace

net::Task<net::Result<DataChannelStream, net::Error>> connect(std::string endpoint, std::uint64_t timeout_ms,
                                                              bool relay_only) {
  using Out = net::Result<DataChannelStream, net::Error>;
  std::string copy = endpoint;
  auto rt = require_io_runtime();
  if (!rt) co_return net::fail(rt.take_error());

  // The set-up runs to its end even when this caller stops waiting; its result is
  // then dropped unclaimed with the outcome.
  auto outcome = std::make_shared<SetupOutcome>();
  // Runs apart from the caller and shares only the outcome. If the caller is cancelled, the
  // outcome dies with this task and its destructor disposes of the stream.
  asio::co_spawn(rt.value()->executor(), run_setup(outcome, std::move(copy), timeout_ms, relay_only),
                 [outcome](std::exception_ptr e) {
                   // Without an exception run_setup() has already stored the result. With one
                   // nobody has, and the caller would wait forever unless the error were stored
                   // here.
                   if (!e) return;
                   std::string why = "unknown exception";
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& x) {
                     why = x.what();
                   } catch (...) {
                   }
                   outcome->set(net::fail(net::Error("WebRTC setup task failed: " + why)));
                 });
  const std::function<bool()> ready = [outcome] {
    std::lock_guard l(outcome->m);
    return outcome->done;
  };
  co_await outcome->finished.wait(ready);
  std::optional<DataChannelStream> taken;
  {
    std::lock_guard l(outcome->m);
    if (outcome->error) co_return net::fail(std::move(*outcome->error));
    // Emptied under the lock, so the outcome's destructor does not dispose of the stream as well.
    taken = std::exchange(outcome->stream, std::nullopt);
  }
  if (!taken) co_return net::fail(net::Error("WebRTC setup handoff was empty"));
  // Taking it marks the session as handed off, so dropping another claim no longer closes it.
  co_return Out(Handoff(std::move(*taken)).take());
}

// --- The carrier ---

namespace {

class Carrier final : public stream::Carrier {
 public:
  explicit Carrier(DataChannelStream s) : s_(std::move(s)) {}
  // Ends the session for every copy of the stream, the cached one included.
  ~Carrier() override { close_peer_in_background(s_.peer); }

  net::Task<RecvResult> recv() override { return s_.recv(); }
  net::Task<std::optional<RecvResult>> recv_until(net::Deadline deadline) override {
    // An empty result means the deadline passed. The fragments received so far are kept, so the
    // next call carries on with the same frame.
    return net::time_limited(deadline, s_.recv());
  }
  net::Task<net::Status<net::Error>> send_bytes(net::Bytes payload) override {
    return s_.send_bytes(std::move(payload));
  }
  // The channel is sealed by the stack's DTLS: the key only marks the stream.
  net::Status<net::Error> install_key(tcp::SecretKey session, bool, const tcp::KexTranscript&) override {
    session.wipe();
    s_.key_installed->store(true);
    return {};
  }
  // A data channel has no single socket address to give, so this is the unspecified address with
  // port 0.
  stream::Endpoint local_addr() const override { return stream::Endpoint(asio::ip::address_v4::any(), 0); }

  DataChannelStream& stream() { return s_; }

 private:
  DataChannelStream s_;
};

}  // namespace

std::unique_ptr<stream::Carrier> into_carrier(DataChannelStream s) { return std::make_unique<Carrier>(std::move(s)); }

DataChannelStream* data_channel_stream(stream::TransportStream& s) {
  // Null for a stream over another kind of carrier. The pointer leads into the carrier and is
  // valid only as long as that lives.
  auto* c = dynamic_cast<Carrier*>(s.carrier());
  return c ? &c->stream() : nullptr;
}

namespace testing {
void set_session_stack(std::shared_ptr<webrtc_stack::Stack> stack, std::vector<std::string> local_addresses) {
  auto& c = stack_choice();
  std::lock_guard l(c.m);
  // Affects later set-ups only. A null stack brings the GStreamer one back at the next set-up.
  c.stack = std::move(stack);
  c.local_addresses = std::move(local_addresses);
}
}  // namespace testing

}  // namespace webrtc
