#include "webrtc/send_gate.hpp"

namespace webrtc {

std::shared_ptr<SendGate> SendGate::make(net::asio::any_io_executor) {
  return std::shared_ptr<SendGate>(new SendGate());
}

bool SendGate::take() {
  std::lock_guard l(m_);
  return std::exchange(free_, false);
}

net::Task<SendGate::Permit> SendGate::acquire() {
  const std::function<bool()> taken = [this] { return take(); };
  co_await changes_.wait(taken);
  co_return Permit(shared_from_this());
}

SendGate::Permit SendGate::try_acquire() { return take() ? Permit(shared_from_this()) : Permit(); }

void SendGate::give_back() {
  {
    std::lock_guard l(m_);
    free_ = true;
  }
  changes_.notify_all();
}

}  // namespace webrtc
