// The service defaults as tests see them: every call is noted as its name (with
// arguments where they matter) in `calls()`, and tests set the public answers.
// Linking this library makes it the default of every service hook.
#pragma once

#include "ipc/hooks/services.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ipc::hooks {

class Recording final : public Defaults {
 public:
  std::vector<std::string> calls() const;
  void clear_calls();
  // Back to the state of a fresh process.
  void reset();

  bool is_server() override;
  bool is_main() override;
  std::uint64_t video_conn_count() override;
  std::optional<bool> control_permissions_remote_modify() override;
  std::vector<std::uint32_t> list_gui_sessions() override;

  // Answers and state.
  std::vector<std::uint32_t> gui_sessions{0};
  std::optional<bool> remote_modify;
  std::uint64_t video_conns = 0;
  using Defaults::audio_flag;
  using Defaults::restart_flags;
  std::optional<bool> first_arg_server, first_arg_main;  // override the command line
  std::function<void(const std::string&)> on_call;       // sees every noted call

 private:
  void note(std::string call) override;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};
Recording& recording();

}  // namespace ipc::hooks
