// Wakes every task that waits on it, whatever executor each one runs on. A wait
// abandoned by its caller loses nothing: the condition is checked again next time,
// and only by a wait that is still wanted.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "net_common/asio.hpp"

namespace webrtc {

class Notifier {
 public:
  // Returns once `ready` holds; `ready` is checked after each wake-up (and may take
  // what it finds). It must live until the wait ends: callers keep it in a named
  // value, since GCC 12 mishandles temporaries of a co_await expression that own
  // resources.
  net::Task<void> wait(const std::function<bool()>& ready);
  void notify_all();

 private:
  using Chan = net::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  std::mutex m_;
  std::list<std::shared_ptr<Chan>> waiters_;
};

}  // namespace webrtc
