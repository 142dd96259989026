// The debug console of one UI instance: every line goes to the process log (target
// "app::debug") and, while a capture of this instance runs, into that capture.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <QString>

namespace korvane {

inline constexpr const char* kDebugLog = "app::debug";

class DebugLog {
 public:
  void print(std::string_view line);
  void print(const QString& line) { print(std::string_view(line.toStdString())); }
  void print(const char* line) { print(std::string_view(line)); }
  void print(const std::string& line) { print(std::string_view(line)); }

  // Collects this instance's lines while it lives (captures may nest).
  class Capture {
   public:
    explicit Capture(DebugLog& log);
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    const std::vector<std::string>& lines() const { return *lines_; }
    // Lines that contain needle.
    std::vector<std::string> matching(std::string_view needle) const;
    bool contains(std::string_view needle) const { return !matching(needle).empty(); }
    void clear() { lines_->clear(); }

   private:
    DebugLog& log_;
    std::shared_ptr<std::vector<std::string>> lines_;
  };

 private:
  std::vector<std::shared_ptr<std::vector<std::string>>> captures_;
};

}  // namespace korvane
