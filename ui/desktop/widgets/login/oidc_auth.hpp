// Sign-in through an identity provider: the core runs the protocol (main_account_auth,
// main_account_auth_result, main_account_auth_cancel); the UI serialises those calls
// through one controller per sign-in dialog, shows one button per provider, polls the
// core's state once a second while an attempt runs and hands the final reply body to the
// dialog.
#pragma once

#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <coroutine>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/observable.hpp"
#include "common/timer_service.hpp"
#include "desktop/widgets/login/oidc_state.hpp"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace korvane {

class InstanceContext;

// The text of currentOp while the user-name-and-password sign-in runs.
inline constexpr const char* kPasswordSignInOp = "korvane";
// Larger provider icons from the server are not rendered (the default icon instead).
inline constexpr qsizetype kMaxProviderIconBytes = 64 * 1024;

struct OidcBranding {
  QString label;
  QString iconKey;
  bool operator==(const OidcBranding&) const = default;
};
OidcBranding oidcProviderBranding(const QString& name);
// The key of the asset "assets/auth-<key>.svg": the icon key when an asset exists for it,
// else "default".
QString oidcIconAssetKey(const QString& iconKey);
// The provider's icon, 20 units wide: its own SVG when given, small enough and readable;
// the asset of its key otherwise. `usedOwn` tells which.
QPixmap oidcProviderIcon(const ConfigOP& op, bool* usedOwn = nullptr);

// The authorisation address opens in the browser only over https, or over http when the
// account server itself is plain http; anything else is only shown.
bool mayLaunchAuthUrl(const QString& url, const QString& apiServer);

// Runs the core steps of start and cancel strictly one after another.
class OpChain {
 public:
  struct Lock {
    OpChain& chain;
    bool await_ready() {
      if (chain.busy_) return false;
      chain.busy_ = true;
      return true;
    }
    void await_suspend(std::coroutine_handle<> h) { chain.waiters_.push_back(h); }
    void await_resume() const noexcept {}
  };
  Lock lock() { return Lock{*this}; }
  // Hands the chain to the next waiter (resumed on the event loop) or frees it.
  void unlock();
  bool busy() const { return busy_; }

 private:
  bool busy_ = false;
  std::deque<std::coroutine_handle<>> waiters_;
};

class OidcAuthController : public std::enable_shared_from_this<OidcAuthController> {
 public:
  OidcAuthController(InstanceContext& ctx, std::shared_ptr<Rx<QString>> currentOp);

  Rx<QString>& currentOp() { return *currentOp_; }
  std::shared_ptr<Rx<QString>> currentOpPtr() const { return currentOp_; }
  Rx<bool> cancelling{false};
  bool canStart() const { return !closed_ && !cancelling(); }
  bool closed() const { return closed_; }
  int generation() const { return generation_; }

  // True when the core's sign-in of `name` was started and is still the current one.
  QCoro::Task<bool> start(QString name);
  // True when the running sign-in of `name` was cancelled and that cancel is current.
  QCoro::Task<bool> cancelCurrent(QString name);
  // Once, when the dialog closes: nothing starts any more; a provider sign-in is cancelled
  // before and after the pending steps end.
  QCoro::Task<> close();

 private:
  bool isCurrent(int generation, const QString& name) const {
    return !closed_ && generation == generation_ && currentOp_->value() == name;
  }
  QCoro::Task<> cancelBackend();

  InstanceContext& ctx_;
  std::shared_ptr<Rx<QString>> currentOp_;
  OpChain chain_;
  int generation_ = 0;
  bool closed_ = false;
};

// The fallback under the progress text: the hint and the address, collapsed as one
// underlined link line (pressing it expands the box, then copies), expanded as selectable
// text.
class OidcAuthFallback : public QWidget {
  Q_OBJECT
 public:
  OidcAuthFallback(InstanceContext& ctx, QWidget* parent = nullptr);
  void set(const QString& hint, const QString& url, const QString& copyTooltip, std::function<void()> copy);
  bool expanded() const { return expanded_; }
  QPushButton* link() const { return link_; }
  QLabel* fullText() const { return full_; }

 private:
  void apply();
  QLabel* hint_;
  QWidget* box_;
  QPushButton* link_;
  QLabel* full_;
  QString url_;
  std::function<void()> copy_;
  bool expanded_ = false;
};

// The progress text (selectable) and, with an address, the fallback link.
class OidcAuthStatus : public QWidget {
  Q_OBJECT
 public:
  OidcAuthStatus(InstanceContext& ctx, QWidget* parent = nullptr);
  void set(const QString& stateText, const QString& hint, const QString& url, const QString& copyTooltip,
           std::function<void()> copy);
  QLabel* stateLabel() const { return state_; }
  OidcAuthFallback* fallback() const { return fallback_; }

 private:
  QLabel* state_;
  OidcAuthFallback* fallback_;
};

// What a provider button uses of the controller and the dialog.
struct OidcHooks {
  std::shared_ptr<Rx<QString>> currentOp;
  std::function<QCoro::Task<bool>(QString)> onStart;
  std::function<QCoro::Task<bool>(QString)> onCancel;
  std::function<bool()> canStart;
  // The reported reply body of a finished sign-in.
  std::function<void(const nlohmann::ordered_json&)> onAuthBody;
  // Notifies when canStart may have changed (the controller's cancelling flag).
  Rx<bool>* cancelling = nullptr;
};

// One provider: its button and, below it, the status area.
class WidgetOP : public QWidget {
  Q_OBJECT
 public:
  WidgetOP(InstanceContext& ctx, ConfigOP op, OidcHooks hooks, QWidget* parent = nullptr);
  ~WidgetOP() override;

  const ConfigOP& op() const { return op_; }
  QPushButton* button() const { return button_; }
  QWidget* statusArea() const { return statusArea_; }
  OidcAuthStatus* status() const { return status_; }
  QLabel* errorText() const { return error_; }
  const QString& stateText() const { return stateText_; }
  const QString& failedText() const { return failedText_; }
  const QString& authUrl() const { return authUrl_; }
  int attempt() const { return attempt_; }
  bool polling() const { return pollTimer_.isActive(); }
  // The copy action of the fallback link as built for the attempt running now.
  std::function<void()> copyActionNow();
  // The button's click.
  void onClick();

 private:
  bool isCurrentAttempt(int attempt) const;
  void invalidateAttempt();
  void stopPolling() { pollTimer_.cancel(); }
  void beginQueryState(int attempt);
  QCoro::Task<> runQuery(int attempt);
  void updateState(int attempt, const QString& text);
  QCoro::Task<> handleFailure(int attempt, QString error, QString action);
  void launchAuthUrl(const QString& url);
  void copyAuthUrl(const QString& url);
  void apply();

  InstanceContext& ctx_;
  ConfigOP op_;
  OidcHooks hooks_;
  QPushButton* button_;
  QWidget* statusArea_;
  OidcAuthStatus* status_;
  QWidget* errorBox_;
  QLabel* error_;
  Timer pollTimer_;
  bool queryInFlight_ = false;
  int attempt_ = 0;
  QString stateText_;
  QString failedText_;
  QString authUrl_;
  QString lastOp_;
  std::vector<QMetaObject::Connection> listeners_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The provider list: one WidgetOP per provider in order, dividers between them, in a
// 200-unit column that scrolls when too long.
class LoginWidgetOP : public QWidget {
  Q_OBJECT
 public:
  LoginWidgetOP(InstanceContext& ctx, const std::vector<ConfigOP>& ops, OidcHooks hooks, QWidget* parent = nullptr);
  const std::vector<WidgetOP*>& providers() const { return widgets_; }

 private:
  std::vector<WidgetOP*> widgets_;
};

}  // namespace korvane
