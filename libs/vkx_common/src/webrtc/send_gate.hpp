// The send gate of a WebRTC session: one permit, taken by a send for the whole of a
// frame so that fragments of two frames never interleave. A permit can move to
// another thread (a background close holds it until the close ends).
#pragma once

#include <memory>
#include <mutex>

#include "net_common/asio.hpp"
#include "webrtc/notifier.hpp"

namespace webrtc {

class SendGate : public std::enable_shared_from_this<SendGate> {
 public:
  class Permit {
   public:
    Permit() = default;
    explicit Permit(std::shared_ptr<SendGate> gate) : gate_(std::move(gate)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& o) noexcept {
      release();
      gate_ = std::move(o.gate_);
      return *this;
    }
    ~Permit() { release(); }
    void release() {
      if (auto g = std::move(gate_)) g->give_back();
    }
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    std::shared_ptr<SendGate> gate_;
  };

  // Waiters may be on any executor; an abandoned wait never takes the permit.
  static std::shared_ptr<SendGate> make(net::asio::any_io_executor executor);

  net::Task<Permit> acquire();
  // A permit when one is free now.
  Permit try_acquire();

 private:
  SendGate() = default;
  bool take();
  void give_back();

  std::mutex m_;
  bool free_ = true;
  Notifier changes_;
};

}  // namespace webrtc
