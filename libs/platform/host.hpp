// What the daemon asks of the operating system about itself: where its executable
// is, the application bundle's identifier, its command line, account names, and the
// application object. The Linux host answers from /proc and the password database;
// tests install a fake with set_host().
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class Host {
 public:
  virtual ~Host() = default;
  // The running executable as the system reports it, or none.
  virtual std::optional<std::filesystem::path> executable_path() const = 0;
  // The main bundle's identifier (raw bytes), or none when the program does not run
  // from an application bundle.
  virtual std::optional<std::string> main_bundle_identifier() const = 0;
  // The process's command line, entry 0 being the program path, as raw bytes.
  virtual std::vector<std::string> command_line() const = 0;
  virtual uid_t effective_uid() const = 0;
  // The password-database account name of `uid` (raw bytes), or none.
  virtual std::optional<std::string> account_name(uid_t uid) const = 0;
  // Sends `terminate:` to the shared application object (created on first use).
  // May throw; callers contain it.
  virtual void terminate_application() = 0;
};

// The Linux host. There is no bundle service here: the identifier is none unless
// set (the run script or a test plays the bundle), and the application object only
// counts the requests it gets.
class LinuxHost : public Host {
 public:
  std::optional<std::filesystem::path> executable_path() const override;
  std::optional<std::string> main_bundle_identifier() const override;
  std::vector<std::string> command_line() const override;
  uid_t effective_uid() const override;
  std::optional<std::string> account_name(uid_t uid) const override;
  void terminate_application() override;

  void set_main_bundle_identifier(std::optional<std::string> id);
  int terminate_requests() const;

 private:
  std::optional<std::string> bundle_identifier_;
  std::atomic<int> terminate_requests_{0};
};

// The running executable as /proc/self/exe names it (raw bytes); on failure none, with
// the errno in `*error` when given. LinuxHost::executable_path() answers from it.
std::optional<std::string> self_executable(int* error = nullptr);

// The stand-in for the platform's hardware UUID: the first line of this file (the
// machine-id file under the root prefix), surrounding white space removed.
std::string hardware_uuid_path();
struct HardwareUuid {
  std::optional<std::string> uuid;
  std::string error;  // why it could not be read
};
HardwareUuid read_hardware_uuid();

// The process host; install another before the threads that use it start.
Host& host();
// Installs `h` as the process host (nullptr: a fresh LinuxHost); returns the previous one.
std::shared_ptr<Host> set_host(std::shared_ptr<Host> h);

}  // namespace platform
