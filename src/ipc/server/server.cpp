/*
 * Accepts clients on the IPC socket chosen by a postfix and passes their messages to the handler.
 * start blocks its thread on an io_context that runs accept_loop, which spawns one detached
 * handle_connection coroutine for each accepted client. All of them share that one thread, so a
 * blocking call in any of them holds up the rest. accept_loop returns a Failure only when the
 * listener cannot be opened; later accept errors are retried.
 */
#include "ipc/server/server.hpp"

#include "ipc/auth/peer_check.hpp"
#include "ipc/endpoint.hpp"
#include "ipc/fs/ipc_fs.hpp"
#include "log/log.hpp"
#include "platform/unique_fd.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace ipc {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "zidizezaro::ipc";
// Short enough to go unnoticed by a client, long enough not to spin on a full table.
constexpr std::chrono::milliseconds kAcceptRetryPause{10};

class ConnectionReplier final : public Replier {
 public:
  // Keeps only a reference; handle below holds both objects until the awaited work is done.
  explicit ConnectionReplier(Connection& c) : c_(c) {}
  asio::awaitable<Outcome<void>> send(const Data& data) override { co_return co_await c_.send(data); }

 private:
  Connection& c_;
};

// One accepted stream, close-on-exec from the start, or the errno.
asio::awaitable<std::pair<platform::UniqueFd, int>> accept_one(Listener& listener) {
  for (;;) {
    // The flags apply to the accepted socket only. The listener itself must be non-blocking too,
    // or this call would stall the thread instead of giving EAGAIN.
    platform::UniqueFd fd(
        ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (fd) co_return std::pair(std::move(fd), 0);
    const int err = errno;
    if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) co_return std::pair(platform::UniqueFd(), err);
    // as_tuple delivers a failed wait as a value, so it returns as an error number like a failed
    // accept and not as an exception.
    auto [ec] = co_await listener.async_wait(Listener::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::pair(platform::UniqueFd(), ec.value());
  }
}

}  // namespace

asio::awaitable<void> handle(Data message, Connection& connection) {
  ConnectionReplier out(connection);
  co_await handle(std::move(message), out);
}

// Owns the connection for as long as the client stays. Messages are awaited one by one, so those
// of one client are handled in order while other clients can run during the waits.
asio::awaitable<void> handle_connection(Connection connection, std::string postfix) {
  const bool service = postfix == "_service";
  for (;;) {
    auto next = co_await connection.next();
    if (!next) {
      KLOG_TRACE(kTarget, "ipc '{}' connection closed: {}", postfix, next.error());
      co_return;
    }
    // A successful read may still hold no message. The "_service" channel ends there; the others
    // go on to the next read.
    if (!next.value()) {
      if (service) co_return;
      continue;
    }
    Data message = std::move(*next.value());
    // Checked before the handler is called, so Close or a Config write sent on this channel has no
    // effect. The peer ids are read only for the log line.
    if (service && !std::holds_alternative<data::SyncConfig>(message)) {
      const auto ids = auth::read_peer_ids(connection.native_handle());
      KLOG_WARN(kTarget,
                "Rejected non-sync data on protected _service IPC channel: postfix={}, data_kind=Discriminant({}), "
                "peer_uid={}",
                postfix, message.index(), auth::optional_id(ids.uid));
      co_return;
    }
    co_await handle(std::move(message), connection);
  }
}

asio::awaitable<Failure> accept_loop(std::string postfix) {
  auto listener = co_await new_listener(postfix);
  if (!listener) co_return listener.failure();
  auto executor = co_await asio::this_coro::executor;
  const bool protect = sockets::is_protected_postfix(postfix);
  auth::RejectionLimiter accept_errors;
  asio::steady_timer retry(executor);
  for (;;) {
    auto [fd, err] = co_await accept_one(listener.value());
    if (!fd) {
      // Out of descriptors (or any other accept error) the listener stays readable:
      // give the connection tasks a turn, so they can end and free descriptors,
      // before the next try.
      if (auto count = accept_errors.note_rejection()) {
        if (*count == 1)
          KLOG_ERROR(kTarget, "Couldn't get client: {}", sockets::os_error_debug(err));
        else
          KLOG_ERROR(kTarget, "Couldn't get client: {} (x{})", sockets::os_error_debug(err), *count);
      }
      retry.expires_after(kAcceptRetryPause);
      co_await retry.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // Rejected peers are closed before anything is read or sent.
    if (protect && !auth::authorize_peer(postfix, fd.get())) continue;
    // release hands the descriptor over to the stream, so that UniqueFd does not close it as well
    // at the end of this pass.
    Connection connection(UnixStream(executor, asio::local::stream_protocol(), fd.release()));
    asio::co_spawn(executor, handle_connection(std::move(connection), postfix), asio::detached);
  }
}

Failure start(std::string postfix) {
  // Held in an optional so that it can be built inside the try block and still be used after it.
  std::optional<asio::io_context> runtime;
  try {
    runtime.emplace(1);
  } catch (...) {
    std::fputs("Failed building the Runtime\n", stderr);
    std::abort();
  }
  Failure result{"ipc server ended"};
  // Capturing by reference works because run is called before this function returns. An exception
  // from accept_loop is rethrown here and leaves start through run.
  asio::co_spawn(*runtime, accept_loop(std::move(postfix)), [&](std::exception_ptr e, Failure f) {
    if (e) std::rethrow_exception(e);
    result = std::move(f);
  });
  runtime->run();
  return result;
}

}  // namespace ipc
