// Links and connection options reaching the UI: the launch link, links arriving while the
// program runs and the start arguments all end in one window request of the main window.
#pragma once

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "main/deep_links.hpp"

namespace korvane {

class InstanceContext;

// One of `cmdArgs`, `uri` or `uriString`; true when the input was handled. The window
// request runs on the loop after this returns.
bool handleUriLink(InstanceContext& ctx, const QStringList& cmdArgs = {},
                   const std::optional<ParsedUri>& uri = std::nullopt,
                   const std::optional<QString>& uriString = std::nullopt);

inline constexpr const char* kTerminalAdminEnv = "IS_TERMINAL_ADMIN";

// The terminal request that follows runs as administrator: the flag travels with that
// request to its window (never through the core's process-wide variable, which a later
// terminal would find too).
void setEnvTerminalAdmin(InstanceContext& ctx);
// Runs `add` (the core's session add of a terminal, which reads "IS_TERMINAL_ADMIN") with
// the variable set to "Y" when `admin`, and empties it right after, also on a throw.
void withTerminalAdminEnv(InstanceContext& ctx, bool admin, const std::function<void()>& add);

// The launch link (from `launchLink`, the platform's); true when one was handled.
QCoro::Task<bool> initUniLinks(InstanceContext& ctx, std::optional<QString> launchLink);

// One arriving link: handled here with `handleHere`, else handed to the core, which
// delivers it to the main window. A missing link is logged and ignored.
QCoro::Task<> onArrivingLink(InstanceContext& ctx, std::optional<QString> link, bool handleHere = true);

// The platform's stream of links that arrive while the program runs, one per instance:
// the platform side delivers links (or a missing one) and errors; listeners hold a
// subscription and hear nothing once it is gone.
class UriLinkStream {
 public:
  using Listener = std::function<void(const std::optional<QString>& link)>;
  using ErrorListener = std::function<void(const QString& error)>;

  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&& other) noexcept;
    ~Subscription() { cancel(); }
    void cancel();
    bool active() const;

   private:
    friend class UriLinkStream;
    struct Listeners;
    Subscription(std::weak_ptr<Listeners> to, int id) : to_(std::move(to)), id_(id) {}
    std::weak_ptr<Listeners> to_;
    int id_ = 0;
  };

  explicit UriLinkStream(InstanceContext&);
  Subscription listen(Listener onLink, ErrorListener onError);
  void deliver(const std::optional<QString>& link);
  void fail(const QString& error);

 private:
  std::shared_ptr<Subscription::Listeners> listeners_;
};

// Listens to the instance's link stream: each arriving link goes to onArrivingLink with
// `handleHere`; stream errors are logged with their text.
UriLinkStream::Subscription listenUniLinks(InstanceContext& ctx, bool handleHere = true);

// Brings a window to the front; no id means the main window.
QCoro::Task<> windowOnTop(InstanceContext& ctx, std::optional<int> windowId = std::nullopt);

}  // namespace korvane
