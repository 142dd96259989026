/*
 * Gives each waiting task its own one-slot channel in a mutex-guarded list, and notify_all sends
 * to every channel there.
 */
#include "webrtc/notifier.hpp"

namespace webrtc {

net::Task<void> Notifier::wait(const std::function<bool()>& ready) {
  namespace asio = net::asio;
  auto ex = co_await asio::this_coro::executor;
  auto cs = co_await asio::this_coro::cancellation_state;
  for (;;) {
    auto ch = std::make_shared<Chan>(ex, 1);
    {
      std::lock_guard l(m_);
      waiters_.push_back(ch);
    }
    struct Unsubscribe {
      Notifier* n;
      std::shared_ptr<Chan> ch;
      ~Unsubscribe() {
        std::lock_guard l(n->m_);
        n->waiters_.remove(ch);
      }
    } unsubscribe{this, ch};
    // Checked only after registering, so a notification between the check and the receive stays in
    // the channel instead of being lost.
    if (ready()) co_return;
    co_await ch->async_receive(asio::use_awaitable);
    // A wake-up that arrives after the caller gave up must not take anything.
    if (cs.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
  }
}

void Notifier::notify_all() {
  std::lock_guard l(m_);
  // A full slot makes try_send fail harmlessly, since one wake-up is already pending.
  for (auto& ch : waiters_) ch->try_send(boost::system::error_code{});
}

}  // namespace webrtc
