// The stack over GStreamer's webrtcbin (1.22). Debian's build needs care, and each
// measure here answers one of its traits: the DTLS certificate is not checked against
// the SDP, so we check it before any channel is handed out; libnice's UPnP discovery
// is on by default and would reach beyond the given addresses, so it is off; a
// pipeline stopped with data queued can hang, so closing drains and closes the
// channels first; webrtcbin never reports "closed" for a stopped pipeline, so the
// close reports it.
#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "log/log.hpp"
#include "net_common/log_targets.hpp"
#include "webrtc_stack/stack.hpp"

namespace webrtc_stack {
namespace {

using net::log_target::kWebrtc;
using namespace std::chrono_literals;
namespace asio = net::asio;

void ensure_gst() {
  // Peers may be created from several threads; call_once makes latecomers wait until the first
  // gst_init has returned.
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for the negative values a plain char can hold.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Keeps letters, digits and "-._~" and turns any other byte into % and two hex digits, so "a:b@c"
// becomes "a%3Ab%40c". Without it a ':' or '@' in a TURN user name or credential would split the
// URI in the wrong place.
std::string percent_encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out.push_back(static_cast<char>(c));
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Settings the stack cannot honour are reported once per process, not per session.
enum OnceNote { kChecksNote, kCongestionNote, kStunNote, kNoteCount };
template <class... Args>
void log_once(OnceNote note, fmt::format_string<Args...> f, Args&&... args) {
  // The template gives each set of argument types its own array, so "once" holds as long as a note
  // is logged with the same types. Here each note has a single call site.
  static std::atomic<bool> said[kNoteCount];
  // The exchange decides between threads: the one that finds false logs, later ones return.
  if (said[note].exchange(true)) return;
  KLOG_INFO(kWebrtc, "{}", fmt::format(f, std::forward<Args>(args)...));
}

// "sha-256 AB:CD:..." of the PEM certificate, in the hash the expected value names.
std::optional<std::string> pem_fingerprint(const char* pem, std::string_view hash_name) {
  // Names are matched in lower case, which is how Trust::check passes them. An unknown hash leaves
  // md null and the result empty, which the caller counts as a mismatch.
  const EVP_MD* md = hash_name == "sha-1" ? EVP_sha1()
                     : hash_name == "sha-224" ? EVP_sha224()
                     : hash_name == "sha-256" ? EVP_sha256()
                     : hash_name == "sha-384" ? EVP_sha384()
                     : hash_name == "sha-512" ? EVP_sha512()
                                              : nullptr;
  if (!md || !pem) return std::nullopt;
  // The length of -1 makes OpenSSL take the text up to its terminating zero. The BIO reads the
  // caller's memory without copying it, so pem must stay valid until the certificate has been
  // parsed.
  BIO* bio = BIO_new_mem_buf(pem, -1);
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  const bool ok = X509_digest(cert, md, digest, &n) == 1;
  X509_free(cert);
  if (!ok) return std::nullopt;
  std::string out(hash_name);
  out.push_back(' ');
  // The separator goes before each byte but the first: digest bytes AB 0C under sha-256 give
  // "sha-256 AB:0C".
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{}{:02X}", i ? ":" : "", digest[i]);
  return out;
}

// Whether the peer's DTLS certificate matches the remote description. Decided once,
// when the transport first has the certificate.
class Trust {
 public:
  // Must come before the remote description reaches the stack, or the certificate could arrive
  // while there is nothing to compare it with. A fingerprint set after the verdict has no effect,
  // as check() returns the stored verdict first.
  void expect(std::string fingerprint) {
    std::lock_guard l(m_);
    expected_ = std::move(fingerprint);
  }
  // False has two meanings: a stored mismatch, which is final, or not decidable yet, because the
  // fingerprint or the certificate is absent. The second is not stored, so a later call looks
  // again. Callers treat both alike and refuse.
  bool check(GstElement* wb) {
    std::lock_guard l(m_);
    if (verdict_) return *verdict_;
    if (!expected_) return false;
    // The certificate is reached through webrtcbin's SCTP transport and the DTLS transport below
    // it. Either may still be null early in the connection. g_object_get hands over a reference
    // each time, released as soon as the next object has been fetched.
    GObject* sctp = nullptr;
    g_object_get(wb, "sctp-transport", &sctp, nullptr);
    GObject* dtls = nullptr;
    if (sctp) {
      g_object_get(sctp, "transport", &dtls, nullptr);
      g_object_unref(sctp);
    }
    gchar* pem = nullptr;
    if (dtls) {
      g_object_get(dtls, "remote-certificate", &pem, nullptr);
      g_object_unref(dtls);
    }
    if (!pem) return false;  // not there yet: undecided
    // Both sides are lowered since hex case may differ between descriptions. For "sha-256 ab:cd"
    // the space is at 7, so the hash name is the first 7 characters. With no space the whole text
    // is taken as the name, no hash matches and the verdict is false.
    const std::string want = lower(*expected_);
    const auto space = want.find(' ');
    auto got = pem_fingerprint(pem, want.substr(0, space));
    g_free(pem);
    // A certificate that cannot be parsed also ends here as a final false, not as undecided.
    verdict_ = got && lower(*got) == want;
    if (!*verdict_)
      KLOG_ERROR(kWebrtc, "WebRTC peer certificate does not match the fingerprint of its session description");
    return *verdict_;
  }

 private:
  std::mutex m_;
  std::optional<std::string> expected_;
  std::optional<bool> verdict_;
};

// Splits a channel in two: this object, owned by the application side, and the shared State, which
// the signal handlers use. Handlers get no pointer to this object, so destroying it needs no wait
// for a running emission.
class GstChannel final : public DataChannel {
 public:
  // Takes references of its own on the channel and the element, so callers release or keep theirs
  // independently. The signals are connected last: one may fire on another thread at once, and
  // opened() needs wb and trust in place.
  GstChannel(GstWebRTCDataChannel* dc, GstElement* wb, std::shared_ptr<Trust> trust)
      : dc_(dc), wb_(GST_ELEMENT(gst_object_ref(wb))), state_(std::make_shared<State>()) {
    g_object_ref(dc_);
    state_->wb = wb_;
    state_->trust = std::move(trust);
    connect("on-open", G_CALLBACK(+[](GstWebRTCDataChannel* channel, gpointer s) { held(s)->opened(channel); }));
    connect("on-message-data",
            G_CALLBACK(+[](GstWebRTCDataChannel*, GBytes* b, gpointer s) { held(s)->message(b); }));
    connect("on-close", G_CALLBACK(+[](GstWebRTCDataChannel*, gpointer s) { held(s)->closed(); }));
  }
  ~GstChannel() override {
    // A handler may be running on a stack thread right now: it keeps the state alive, and
    // calls no handler of ours once they are dropped here.
    for (gulong id : ids_) g_signal_handler_disconnect(dc_, id);
    state_->set_handlers({});
    g_object_unref(dc_);
    gst_object_unref(wb_);
  }

  std::string label() const override {
    // The property read returns an allocated copy that must be freed; a channel without a label
    // gives an empty string.
    gchar* l = nullptr;
    g_object_get(dc_, "label", &l, nullptr);
    std::string out = l ? l : "";
    g_free(l);
    return out;
  }
  bool ordered() const override {
    // g_object_get writes a full gboolean, which is int-sized. Passing the address of a bool would
    // overwrite the bytes beside it.
    gboolean o = FALSE;
    g_object_get(dc_, "ordered", &o, nullptr);
    return o;
  }
  std::optional<unsigned> max_retransmits() const override { return int_property("max-retransmits"); }
  std::optional<unsigned> max_packet_lifetime() const override { return int_property("max-packet-lifetime"); }
  bool is_open() const override {
    GstWebRTCDataChannelState s{};
    g_object_get(dc_, "ready-state", &s, nullptr);
    // Both parts are needed: GStreamer can report the channel open before opened() has checked the
    // certificate, and until then it must not count as open here.
    return s == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN && state_->trusted;
  }
  void set_handlers(Handlers h) override { state_->set_handlers(std::move(h)); }
  net::Status<net::Error> send(std::span<const std::uint8_t> message) override {
    if (!state_->trusted) return net::fail(net::Error("WebRTC data channel is not open"));
    // g_bytes_new copies the message, so the span has to live only for this call.
    GBytes* b = g_bytes_new(message.data(), message.size());
    GError* err = nullptr;
    const gboolean ok = gst_webrtc_data_channel_send_data_full(dc_, b, &err);
    g_bytes_unref(b);
    if (ok) return {};
    // The error may be left unset on failure, hence the fallback text.
    std::string text = err ? err->message : "send failed";
    if (err) g_error_free(err);
    return net::fail(net::Error(std::move(text)));
  }
  std::uint64_t buffered_amount() const override {
    guint64 n = 0;
    g_object_get(dc_, "buffered-amount", &n, nullptr);
    return n;
  }
  // Only starts the close. The end shows later through on-close, which sets close_seen.
  void close() override { gst_webrtc_data_channel_close(dc_); }

  bool close_seen() const { return state_->close_seen; }

 private:
  // What the stack's threads reach through the signals. Each connection holds a reference
  // of its own, released by the stack once no emission runs it any more, so a channel
  // dropped while a handler runs elsewhere does not take the state from under it.
  struct State {
    GstElement* wb = nullptr;  // no reference: the element outlives the emissions of its threads
    std::shared_ptr<Trust> trust;
    std::mutex m;
    Handlers h;
    // Atomic because is_open() and send() read it on application threads without m, while opened()
    // sets it on a stack thread. It goes from false to true once and never back.
    std::atomic<bool> trusted{false};
    std::atomic<bool> close_seen{false};

    // Returns a copy so that handlers run with m released. A handler may then call set_handlers()
    // itself, which would deadlock if the lock were still held.
    Handlers handlers() {
      std::lock_guard l(m);
      return h;
    }
    void set_handlers(Handlers next) {
      Handlers old;  // released outside the lock: it may own what calls back in
      {
        std::lock_guard l(m);
        old = std::exchange(h, std::move(next));
      }
    }
    void opened(GstWebRTCDataChannel* dc) {
      // On a failed check on_open is never called and trusted stays false, so messages are dropped
      // and sends fail even while the close is under way.
      if (!trust->check(wb)) {
        gst_webrtc_data_channel_close(dc);
        return;
      }
      // Set before on_open, so a handler that sends at once is not turned away by send().
      trusted = true;
      if (auto hs = handlers(); hs.on_open) hs.on_open();
    }
    void message(GBytes* b) {
      if (!trusted) return;
      gsize n = 0;
      auto* p = static_cast<const std::uint8_t*>(g_bytes_get_data(b, &n));
      // The GBytes belongs to the emission, so the data is copied into a vector the handler may
      // keep. An empty message has n == 0 and arrives as empty Bytes.
      if (auto hs = handlers(); hs.on_message) hs.on_message(Bytes(p, p + n));
    }
    void closed() {
      // Set even when no handler is installed: GstPeer::close() polls this flag to learn that the
      // channel has ended.
      close_seen = true;
      if (auto hs = handlers(); hs.on_close) hs.on_close();
    }
  };
  using Held = std::shared_ptr<State>;

  // The state, held for the length of one handler's run.
  static Held held(gpointer data) { return *static_cast<Held*>(data); }

  void connect(const char* signal, GCallback handler) {
    ids_.push_back(g_signal_connect_data(
        dc_, signal, handler, new Held(state_), +[](gpointer data, GClosure*) { delete static_cast<Held*>(data); },
        GConnectFlags{}));
  }

  std::optional<unsigned> int_property(const char* name) const {
    // A negative value is how the property says "no limit". 0 is a real limit and is returned as
    // such.
    gint v = -1;
    g_object_get(dc_, name, &v, nullptr);
    return v < 0 ? std::nullopt : std::optional<unsigned>(static_cast<unsigned>(v));
  }

  GstWebRTCDataChannel* dc_;
  GstElement* wb_;
  std::shared_ptr<State> state_;
  std::vector<gulong> ids_;
};

ConnectionState from_gst(GstWebRTCPeerConnectionState s) {
  // No default label, so a compiler that checks enum switches can point out a state added later. A
  // value outside the list falls through to Failed, which ends the session instead of leaving it
  // waiting.
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return ConnectionState::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return ConnectionState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return ConnectionState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return ConnectionState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return ConnectionState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return ConnectionState::Closed;
  }
  return ConnectionState::Failed;
}

GstWebRTCSDPType to_gst(webrtc::SdpType t) {
  switch (t) {
    case webrtc::SdpType::Offer: return GST_WEBRTC_SDP_TYPE_OFFER;
    case webrtc::SdpType::Pranswer: return GST_WEBRTC_SDP_TYPE_PRANSWER;
    case webrtc::SdpType::Answer: return GST_WEBRTC_SDP_TYPE_ANSWER;
    case webrtc::SdpType::Rollback: return GST_WEBRTC_SDP_TYPE_ROLLBACK;
    // GStreamer has no matching type, so an unspecified description is passed on as an offer.
    case webrtc::SdpType::Unspecified: break;
  }
  return GST_WEBRTC_SDP_TYPE_OFFER;
}

// The error of a promise reply, if it carries one.
std::optional<std::string> reply_error(GstPromise* p) {
  // Blocks the calling thread until webrtcbin answers, which makes the callers below synchronous.
  // A promise that was interrupted or expired is an error too.
  if (gst_promise_wait(p) != GST_PROMISE_RESULT_REPLIED) return "the WebRTC stack gave no answer";
  const GstStructure* reply = gst_promise_get_reply(p);
  // No reply structure, or one without an "error" field, counts as success: webrtcbin has nothing
  // to return for a description it accepted.
  if (!reply || !gst_structure_has_field(reply, "error")) return std::nullopt;
  GError* err = nullptr;
  gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
  std::string text = err ? err->message : "unknown error";
  if (err) g_error_free(err);
  return text;
}

// Owns one pipeline with a single webrtcbin in it. m_ guards h_ and channels_, and events copy the
// handlers out before calling them, because a handler may well call back into the peer.
class GstPeer final : public Peer {
 public:
  static net::Result<std::shared_ptr<Peer>, net::Error> create(const Settings& s) {
    ensure_gst();
    static std::atomic<unsigned> serial{0};
    // The constructor is private, which rules out make_shared. From here an early return runs the
    // destructor on a half-built peer, so it tests pipe_ and wb_ for null.
    auto peer = std::shared_ptr<GstPeer>(new GstPeer());
    const std::string name = fmt::format("webrtc-peer-{}", serial++);
    peer->pipe_ = gst_pipeline_new(name.c_str());
    peer->wb_ = gst_element_factory_make("webrtcbin", nullptr);
    if (!peer->pipe_ || !peer->wb_) return net::fail(net::Error("WebRTC stack unavailable: no webrtcbin element"));
    // The new element has a floating reference that gst_bin_add takes over. This extra one is the
    // peer's own and keeps wb_ valid apart from the pipeline; the destructor gives it back.
    gst_object_ref(peer->wb_);
    gst_bin_add(GST_BIN(peer->pipe_), peer->wb_);
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(peer->pipe_));
    // Nothing reads this bus. Dropping messages as they are posted keeps them from piling up for
    // the life of the peer.
    gst_bus_set_sync_handler(bus, +[](GstBus*, GstMessage* m, gpointer) {
      gst_message_unref(m);  // a dropped message is ours to release
      return GST_BUS_DROP;
    }, nullptr, nullptr);
    gst_object_unref(bus);
    if (auto st = peer->configure(s); !st) return net::fail(st.take_error());
    // Connected before the pipeline starts, so no early event goes unheard.
    peer->connect_signals();
    if (gst_element_set_state(peer->pipe_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
      return net::fail(net::Error("WebRTC stack could not start a peer connection"));
    return std::shared_ptr<Peer>(std::move(peer));
  }

  ~GstPeer() override {
    // First of all, so that stopping the pipeline below raises no new callbacks with this pointer.
    // After close() there is nothing left to disconnect.
    if (wb_) g_signal_handlers_disconnect_by_data(wb_, this);
    {
      std::lock_guard l(m_);
      // The channels hold references to the element; these go before the pipeline is taken down.
      channels_.clear();
    }
    if (pipe_) {
      gst_element_set_state(pipe_, GST_STATE_NULL);
      gst_object_unref(pipe_);
    }
    if (wb_) gst_object_unref(wb_);
  }

  void set_handlers(Handlers h) override {
    std::lock_guard l(m_);
    h_ = std::move(h);
  }

  net::Result<std::shared_ptr<DataChannel>, net::Error> create_data_channel(const std::string& label) override {
    GstWebRTCDataChannel* dc = nullptr;
    // No options structure is passed, which leaves the WebRTC defaults: ordered and fully
    // reliable.
    g_signal_emit_by_name(wb_, "create-data-channel", label.c_str(), nullptr, &dc);
    if (!dc) return net::fail(net::Error("WebRTC stack could not create the data channel " + label));
    auto ch = std::make_shared<GstChannel>(dc, wb_, trust_);
    // The signal returned a reference to us and GstChannel took its own, so this one is surplus.
    g_object_unref(dc);
    std::lock_guard l(m_);
    // Kept here so that close() can drain the channel even if the caller has let go of it.
    channels_.push_back(ch);
    return std::shared_ptr<DataChannel>(ch);
  }

  net::Result<webrtc::SessionDescription, net::Error> create_offer() override { return create("offer"); }
  net::Result<webrtc::SessionDescription, net::Error> create_answer() override { return create("answer"); }

  net::Status<net::Error> set_local_description(const webrtc::SessionDescription& d) override {
    return set_description("set-local-description", d);
  }
  net::Status<net::Error> set_remote_description(const webrtc::SessionDescription& d) override {
    auto fp = webrtc::sdp_fingerprint(d.sdp);
    if (!fp) return net::fail(fp.take_error());
    // Before the description is applied, since applying it can start the handshake that produces
    // the certificate. If no fingerprint can be read, the stack never sees the description.
    trust_->expect(std::move(fp.value()));
    return set_description("set-remote-description", d);
  }
  net::Status<net::Error> add_remote_candidate(std::uint32_t mline, const std::string& candidate) override {
    // The signal gives no result, so success here means only that the candidate was passed on.
    g_signal_emit_by_name(wb_, "add-ice-candidate", mline, candidate.c_str());
    return {};
  }

  net::Task<net::Status<net::Error>> close() override {
    // Only the first call does the work. A later one returns success at once, perhaps while the
    // first is still draining. The coroutine uses this object across its waits, so the caller must
    // hold the peer until the task ends.
    if (closed_.exchange(true)) co_return net::Status<net::Error>{};
    std::vector<std::shared_ptr<GstChannel>> channels;
    {
      std::lock_guard l(m_);
      // Copied so that the waits below run without m_, which the stack's threads need for their
      // events.
      channels = channels_;
    }
    // Drain, then close the channels and give the peer a moment to see it: stopping
    // the pipeline with data queued can hang it. Every wait is a timer, so the thread
    // that runs the close goes on with other work meanwhile.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto pause = [&timer](std::chrono::milliseconds d) {
      timer.expires_after(d);
      return timer.async_wait(asio::use_awaitable);
    };
    // At most 200 waits of 10 ms, about 2 s. Only open channels count, since data queued on any
    // other may never leave.
    for (int i = 0; i < 200; ++i) {
      bool queued = false;
      for (auto& c : channels) queued = queued || (c->is_open() && c->buffered_amount() > 0);
      if (!queued) break;
      co_await pause(10ms);
    }
    for (auto& c : channels) c->close();
    // Up to 100 waits of 10 ms, about 1 s, for on-close on all the channels.
    for (int i = 0; i < 100; ++i) {
      bool open = false;
      for (auto& c : channels) open = open || !c->close_seen();
      if (!open) break;
      co_await pause(10ms);
    }
    // With the two loops above, a close takes about 3.3 s at worst; a peer without channels skips
    // all the waiting.
    if (!channels.empty()) co_await pause(300ms);
    // Cut off before the stop, so the stop itself raises no state event and the Closed below is
    // reported once.
    g_signal_handlers_disconnect_by_data(wb_, this);
    gst_element_set_state(pipe_, GST_STATE_NULL);
    report(ConnectionState::Closed);
    co_return net::Status<net::Error>{};
  }

 private:
  GstPeer() : trust_(std::make_shared<Trust>()) {}

  net::Status<net::Error> configure(const Settings& s) {
    GObject* ice = nullptr;
    g_object_get(wb_, "ice-agent", &ice, nullptr);
    if (!ice) return net::fail(net::Error("WebRTC stack has no ICE agent"));
    // An empty list means the caller has no preference, so the machine's own interfaces are used.
    // Both kinds go through the same filter.
    std::vector<std::string> addresses = s.local_addresses;
    if (addresses.empty()) addresses = interface_addresses();
    for (const auto& a : addresses) {
      if (!usable_local_address(a)) continue;
      gboolean ok = FALSE;
      // The result is ignored: an address the agent refuses is left out and the others still
      // serve.
      g_signal_emit_by_name(ice, "add-local-ip-address", a.c_str(), &ok);
    }
    // Leaves UDP as the only transport for candidates.
    g_object_set(ice, "ice-tcp", FALSE, nullptr);
    // The ICE object wraps the libnice agent, and the UPnP switch is on the inner one.
    GObject* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    if (agent) {
      g_object_set(agent, "upnp", FALSE, nullptr);
      g_object_unref(agent);
    }
    g_object_unref(ice);
    // libnice has no count of checks per candidate pair: its retransmission setting
    // also paces server discovery and grows its timer with every try, so raising it
    // would stall gathering. Its own timing stays.
    if (s.max_connectivity_checks)
      log_once(kChecksNote, "WebRTC stack has no limit of connectivity checks per candidate pair ({} asked); "
                            "its own timing stays", *s.max_connectivity_checks);
    // usrsctp inside webrtcbin always runs with congestion control, which is the
    // safe side of the switch.
    if (!s.congestion_control)
      log_once(kCongestionNote, "WebRTC stack cannot run data channels without congestion control; they keep it");

    const GstIceServers servers = gst_ice_servers(s.ice_servers);
    g_object_set(wb_, "stun-server", servers.stun.c_str(), nullptr);
    // TURN servers are added one by one through a signal, while STUN is a single property; that is
    // why gst_ice_servers() puts surplus STUN URLs in unused.
    for (const auto& t : servers.turn) {
      gboolean ok = FALSE;
      g_signal_emit_by_name(wb_, "add-turn-server", t.c_str(), &ok);
    }
    if (!servers.unused.empty()) {
      std::string list;
      for (const auto& u : servers.unused) list += (list.empty() ? "" : ", ") + u;
      log_once(kStunNote, "WebRTC stack takes one plain STUN server per peer connection ({}); not used: {}",
               servers.stun, list);
    }
    g_object_set(wb_, "ice-transport-policy",
                 s.relay_only ? GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY : GST_WEBRTC_ICE_TRANSPORT_POLICY_ALL, nullptr);
    return {};
  }

  static std::vector<std::string> interface_addresses() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    // On failure the list is empty and the peer goes on without explicit addresses.
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      // Entries may have no address at all, so that is tested before the family is read.
      if (!i->ifa_addr || (i->ifa_flags & IFF_LOOPBACK) || !(i->ifa_flags & IFF_UP)) continue;
      const int family = i->ifa_addr->sa_family;
      if (family != AF_INET && family != AF_INET6) continue;
      char host[NI_MAXHOST];
      // getnameinfo wants the exact size of the address structure for its family.
      const socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
      if (getnameinfo(i->ifa_addr, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0) {
        std::string h = host;
        // Cuts the interface scope from link-local IPv6 text: "fe80::1%eth0" becomes "fe80::1".
        if (auto pct = h.find('%'); pct != std::string::npos) h.resize(pct);
        out.push_back(h);
      }
    }
    freeifaddrs(list);
    return out;
  }

  void connect_signals() {
    // These handlers run on GStreamer's threads. The last argument, this, reaches them as self and
    // is also the key by which close() and the destructor disconnect them.
    g_signal_connect(wb_, "on-ice-candidate", G_CALLBACK(+[](GstElement*, guint mline, gchar* c, gpointer self) {
                       auto* p = static_cast<GstPeer*>(self);
                       if (auto h = p->handlers(); h.on_local_candidate) h.on_local_candidate(mline, c ? c : "");
                     }), this);
    g_signal_connect(wb_, "notify::ice-gathering-state", G_CALLBACK(+[](GObject* o, GParamSpec*, gpointer self) {
                       GstWebRTCICEGatheringState s{};
                       g_object_get(o, "ice-gathering-state", &s, nullptr);
                       auto* p = static_cast<GstPeer*>(self);
                       // The property also changes when gathering starts; only the end is passed
                       // on.
                       if (s != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
                       if (auto h = p->handlers(); h.on_gathering_done) h.on_gathering_done();
                     }), this);
    g_signal_connect(wb_, "notify::connection-state", G_CALLBACK(+[](GObject* o, GParamSpec*, gpointer self) {
                       GstWebRTCPeerConnectionState s{};
                       g_object_get(o, "connection-state", &s, nullptr);
                       static_cast<GstPeer*>(self)->state_changed(from_gst(s));
                     }), this);
    g_signal_connect(wb_, "on-data-channel", G_CALLBACK(+[](GstElement*, GstWebRTCDataChannel* dc, gpointer self) {
                       static_cast<GstPeer*>(self)->remote_channel(dc);
                     }), this);
  }

  Handlers handlers() {
    std::lock_guard l(m_);
    return h_;
  }
  void report(ConnectionState s) {
    if (auto h = handlers(); h.on_state) h.on_state(s);
  }
  void state_changed(ConnectionState s) {
    // Once closing has begun, late states are dropped, so a Connected or Disconnected cannot
    // follow the decision to close.
    if (closed_ && s != ConnectionState::Closed) return;
    // A connection whose certificate does not match, or cannot be judged yet, is reported as
    // Failed, and the session above ends on that.
    if (s == ConnectionState::Connected && !trust_->check(wb_)) s = ConnectionState::Failed;
    report(s);
  }
  void remote_channel(GstWebRTCDataChannel* dc) {
    // Checked before the channel is wrapped, so an unverified peer's channel is never seen by the
    // handlers.
    if (!trust_->check(wb_)) {
      gst_webrtc_data_channel_close(dc);
      return;
    }
    auto ch = std::make_shared<GstChannel>(dc, wb_, trust_);
    {
      std::lock_guard l(m_);
      // Stored before the handler runs, so a close started from there includes this channel. The
      // lock ends first, since handlers() takes it again.
      channels_.push_back(ch);
    }
    if (auto h = handlers(); h.on_data_channel) h.on_data_channel(ch);
  }

  net::Result<webrtc::SessionDescription, net::Error> create(const char* what) {
    GstPromise* p = gst_promise_new();
    // what is both the choice of signal and, below, the name of the reply field that carries the
    // description.
    g_signal_emit_by_name(wb_, what == std::string_view("offer") ? "create-offer" : "create-answer", nullptr, p);
    if (auto err = reply_error(p)) {
      gst_promise_unref(p);
      return net::fail(net::Error(*err));
    }
    GstWebRTCSessionDescription* desc = nullptr;
    // The description comes out as a copy of ours, so the promise can be released before it is
    // used.
    gst_structure_get(gst_promise_get_reply(p), what, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
    gst_promise_unref(p);
    if (!desc) return net::fail(net::Error(fmt::format("WebRTC stack made no {}", what)));
    gchar* text = gst_sdp_message_as_text(desc->sdp);
    webrtc::SessionDescription out{what == std::string_view("offer") ? webrtc::SdpType::Offer : webrtc::SdpType::Answer,
                                   text ? text : ""};
    g_free(text);
    gst_webrtc_session_description_free(desc);
    return out;
  }

  net::Status<net::Error> set_description(const char* signal, const webrtc::SessionDescription& d) {
    GstSDPMessage* msg = nullptr;
    if (gst_sdp_message_new_from_text(d.sdp.c_str(), &msg) != GST_SDP_OK)
      return net::fail(net::Error("WebRTC stack could not read the SDP"));
    // The new description takes over msg, so freeing desc further down frees both.
    GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(to_gst(d.type), msg);
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(wb_, signal, desc, p);
    auto err = reply_error(p);
    gst_promise_unref(p);
    gst_webrtc_session_description_free(desc);
    if (err) return net::fail(net::Error(*err));
    return {};
  }

  GstElement* pipe_ = nullptr;
  GstElement* wb_ = nullptr;
  // Shared with the channels, so a channel that outlives the peer object still has its check.
  std::shared_ptr<Trust> trust_;
  std::mutex m_;
  Handlers h_;
  std::vector<std::shared_ptr<GstChannel>> channels_;
  std::atomic<bool> closed_{false};
};

class GstStack final : public Stack {
 public:
  net::Result<std::shared_ptr<Peer>, net::Error> create_peer(const Settings& settings) override {
    return GstPeer::create(settings);
  }
};

}  // namespace

GstIceServers gst_ice_servers(const std::vector<webrtc::IceServer>& servers) {
  GstIceServers out;
  for (const auto& server : servers) {
    for (const auto& u : server.urls) {
      const auto colon = u.find(':');
      const std::string scheme = u.substr(0, colon), rest = u.substr(colon + 1);
      if (scheme == "stun" && out.stun.empty()) {
        out.stun = "stun://" + rest;
      } else if (scheme == "turn" || scheme == "turns") {
        out.turn.push_back(scheme + "://" + percent_encode(server.username) + ":" +
                           percent_encode(server.credential) + "@" + rest);
      } else {
        out.unused.push_back(u);
      }
    }
  }
  // With no usable STUN URL the first built-in server steps in, its scheme cut off at the colon,
  // so stun is not left empty.
  if (out.stun.empty()) {
    const std::string_view builtin = webrtc::DEFAULT_STUN_SERVERS.front();
    out.stun = "stun://" + std::string(builtin.substr(builtin.find(':') + 1));
  }
  return out;
}

std::shared_ptr<Stack> gstreamer_stack() {
  // One stack for the whole process. Creating it does not start GStreamer; the first peer does.
  static auto stack = std::make_shared<GstStack>();
  return stack;
}

}  // namespace webrtc_stack
