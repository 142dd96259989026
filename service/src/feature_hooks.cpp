#include "feature_hooks.hpp"

#include "input_service/input_service.hpp"
#include "ipc/hooks/services.hpp"
#include "privacy_mode/privacy_mode.hpp"

#include <memory>

namespace service {

namespace {

class HeldKeyRelease : public ipc::hooks::InputService {
 public:
  void fix_key_down_timeout_at_exit() override { input_service::fix_key_down_timeout_at_exit(); }
};

class PrivacyModeRegistry : public ipc::hooks::PrivacyModeService {
 public:
  // The close handling ends privacy mode as the peer's doing and drops the outcome.
  void turn_off_privacy(std::int32_t conn_id) override {
    (void)privacy_mode::turn_off_privacy(conn_id, ipc::PrivacyModeState::OffByPeer);
  }
  void switch_privacy_impl(const std::string& key) override { privacy_mode::switch_impl(key); }
};

}  // namespace

void install_feature_hooks() {
  ipc::hooks::set_input(std::make_shared<HeldKeyRelease>());
  ipc::hooks::set_privacy_mode(std::make_shared<PrivacyModeRegistry>());
}

}  // namespace service
