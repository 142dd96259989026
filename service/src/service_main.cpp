#include "service_main.hpp"

#include "common/custom_client_config.hpp"
#include "platform/macos/launch_definitions.hpp"
#include "platform/macos/service_entry.hpp"
#include "platform/macos/update_recovery.hpp"
#include "feature_hooks.hpp"
#include "pixtrell/common/hwcodec/check.hpp"
#include "pixtrell/common/hwcodec/probe.hpp"
#include "text/utf8.hpp"
#include "steps.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace service {

void prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      ::close(opened);
    }
  }
  signal(SIGPIPE, SIG_IGN);
}

int main(const std::vector<std::string>& command_line) {
  for (std::size_t i = 0; i < command_line.size(); ++i) {
    if (!text::utf8::valid(command_line[i])) {
      std::fprintf(stderr, "service: argument %zu is not valid UTF-8\n", i);
      return 2;
    }
  }
  // Tool mode of the update script: the atomic swap of the new bundle with the installed one.
  if (command_line.size() == 4 && command_line[1] == "--exchange-bundles") {
    auto error = platform::macos::exchange_paths(command_line[2], command_line[3]);
    if (!error) return 0;
    std::fprintf(stderr, "Failed to exchange bundles: %s\n", error->c_str());
    return 1;
  }
  if (command_line.size() >= 2 && command_line[1] == "--write-plists") {
    auto error = platform::macos::write_plists();
    if (!error) return 0;
    std::fprintf(stderr, "Failed to write plists: %s\n", error->c_str());
    return 1;
  }

  common::read_custom_client_config();
  // The hardware-codec probe's child: reports the codecs on the main channel and ends.
  if (command_line.size() >= 2 && command_line[1] == hwcodec::kProbeArgument) return hwcodec::check_hwcodec_config();
  steps::start_log();
  // An update interrupted part way is repaired before anything else runs; a restored
  // bundle takes over this process.
  if (platform::macos::recover_interrupted_update().outcome == platform::macos::Recovery::Restored)
    steps::restart_from_installed_bundle(command_line);
  install_feature_hooks();
  // A second start leaves the records to the daemon that serves them.
  if (!steps::daemon_answers()) steps::load_records();
  platform::macos::start_os_service({.update_scheduler = steps::run_update_scheduler,
                                     .ipc_server = steps::serve_protected_ipc});
  return 0;
}

}  // namespace service
