// The window server's displays: the online list, display UUIDs, gamma (transfer)
// tables, the ColorSync restore and the reconfiguration callback.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::desktop {

using DisplayId = std::uint32_t;

// Change flags of a display reconfiguration.
inline constexpr std::uint32_t kDisplayBeginConfiguration = 0x1;
inline constexpr std::uint32_t kDisplaySetMode = 0x8;
inline constexpr std::uint32_t kDisplayAdd = 0x10;
inline constexpr std::uint32_t kDisplayRemove = 0x20;

class Displays {
 public:
  using ReconfigurationCallback = std::function<void(DisplayId display, std::uint32_t flags)>;
  virtual ~Displays() = default;
  virtual std::vector<DisplayId> online() = 0;
  // The display's UUID as text, or none when the system has none for it.
  virtual std::optional<std::string> uuid(DisplayId display) = 0;
  virtual std::uint32_t gamma_capacity(DisplayId display) = 0;
  // Reads up to `capacity` samples of each channel; 0 on success, else an error code.
  virtual int get_transfer(DisplayId display, std::uint32_t capacity, float* red, float* green,
                           float* blue, std::uint32_t* samples) = 0;
  // Loads `samples` entries of each channel; 0 on success, else an error code.
  virtual int set_transfer(DisplayId display, std::uint32_t samples, const float* red,
                           const float* green, const float* blue) = 0;
  virtual void restore_colorsync() = 0;
  // One callback at a time, as the module that uses it registers one function.
  virtual void register_reconfiguration(ReconfigurationCallback callback) = 0;
  virtual void remove_reconfiguration() = 0;
};

// The Linux stand-in: displays held in memory. Each has an identity ramp until a table
// is loaded; tests plug, unplug and re-mode displays, make calls fail, and read the
// tables back. Callbacks run on the calling thread, outside the displays' own lock.
class SimDisplays : public Displays {
 public:
  struct Display {
    DisplayId id = 0;
    std::optional<std::string> uuid;
    std::uint32_t capacity = 256;
    int get_error = 0;  // returned by get_transfer when non-zero
    int set_error = 0;  // returned by set_transfer when non-zero
    std::vector<float> red, green, blue;  // the loaded tables; empty: the identity ramp
  };

  std::vector<DisplayId> online() override;
  std::optional<std::string> uuid(DisplayId display) override;
  std::uint32_t gamma_capacity(DisplayId display) override;
  int get_transfer(DisplayId display, std::uint32_t capacity, float* red, float* green, float* blue,
                   std::uint32_t* samples) override;
  int set_transfer(DisplayId display, std::uint32_t samples, const float* red, const float* green,
                   const float* blue) override;
  void restore_colorsync() override;
  void register_reconfiguration(ReconfigurationCallback callback) override;
  void remove_reconfiguration() override;

  // Adds a display without telling anyone (the state before a test starts).
  void add(Display display);
  // Adds, removes or re-modes a display as the system does: a begin call, then the
  // completion call with the add, remove or set-mode flag.
  void plug(Display display);
  void unplug(DisplayId display);
  void mode_change(DisplayId display);
  // The system puts the display's identity ramp back.
  void system_restores_gamma(DisplayId display);
  void set_errors(DisplayId display, int get_error, int set_error);

  // True when some entry of the display's current tables is above 0.01.
  bool lit(DisplayId display);
  std::optional<Display> display(DisplayId display);
  bool has_reconfiguration() const;
  int colorsync_restores() const;
  int set_transfers() const;  // calls of set_transfer() so far

 private:
  void notify(DisplayId display, std::uint32_t flags);
  Display* find(DisplayId display);

  mutable std::mutex m_;
  std::vector<Display> displays_;
  ReconfigurationCallback callback_;
  int colorsync_restores_ = 0;
  int set_transfers_ = 0;
};

}  // namespace platform::desktop
