#include "webrtc/send_gate.hpp"

namespace webrtc {

std::shared_ptr<SendGate> SendGate::make(net::asio::any_io_executor executor) {
  std::shared_ptr<SendGate> gate(new SendGate(std::move(executor)));
  gate->tokens_.try_send(boost::system::error_code{});
  return gate;
}

net::Task<SendGate::Permit> SendGate::acquire() {
  co_await tokens_.async_receive(net::asio::use_awaitable);
  co_return Permit(shared_from_this());
}

SendGate::Permit SendGate::try_acquire() {
  bool got = tokens_.try_receive([](boost::system::error_code) {});
  return got ? Permit(shared_from_this()) : Permit();
}

void SendGate::give_back() { tokens_.try_send(boost::system::error_code{}); }

}  // namespace webrtc
