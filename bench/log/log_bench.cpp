// Cost of the daemon's log statements, each against a baseline measured in the
// same run: a disabled statement against an opaque empty call, and a written line
// against a raw write(2) of an equally long line to a file of the same folder.
// Prints the ratios at the end.
#include "log/file_logger.hpp"
#include "ratio_reporter.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

fs::path bench_dir() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "korvane-bench-log-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    return fs::path(tmpl);
  }();
  return dir;
}

std::shared_ptr<klog::FileLogger> install_logger() {
  klog::FileLoggerOptions o;
  o.folder = bench_dir() / "logs";
  o.stem = "service";
  auto logger = klog::FileLogger::start(std::move(o));
  if (!logger) std::abort();
  klog::set_sink(logger);
  return logger;
}

[[gnu::noinline]] void opaque_call(int i) { benchmark::DoNotOptimize(i); }

void BM_Baseline_EmptyCall(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) opaque_call(++i);
}

// Trace is above the default filter's most verbose level: rejected by the facade.
void BM_DisabledTrace(benchmark::State& state) {
  auto logger = install_logger();
  int i = 0;
  for (auto _ : state) KLOG_TRACE("vkx_common::config", "value {}", ++i);
  klog::set_sink(nullptr);
}

// Info of the HTTP library: passes the level check, dropped by the directive walk.
void BM_DisabledByDirective(benchmark::State& state) {
  auto logger = install_logger();
  int i = 0;
  for (auto _ : state) KLOG_INFO("curl::conncache", "value {}", ++i);
  klog::set_sink(nullptr);
}

constexpr const char* kMessage = "Update rendezvous_server in config to rs-ny.example.com:21116";

void BM_Baseline_RawWrite(benchmark::State& state) {
  std::string line = klog::format_line(
      klog::Record{klog::Level::Info, "vkx_common::config", "libs/vkx_common/src/config/x.cpp",
                   123, kMessage},
      std::chrono::system_clock::now());
  fs::create_directories(bench_dir());
  int fd = ::open((bench_dir() / "raw.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  for (auto _ : state)
    if (::write(fd, line.data(), line.size()) < 0) state.SkipWithError("write failed");
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}

// With several threads, thread 0 installs the logger before the loops start (the
// loop start and end are barriers) and removes it after.
void BM_LoggedLine(benchmark::State& state) {
  static std::shared_ptr<klog::FileLogger> logger;
  if (state.thread_index() == 0) logger = install_logger();
  for (auto _ : state) KLOG_INFO("vkx_common::config", "{}", kMessage);
  if (state.thread_index() == 0) {
    klog::set_sink(nullptr);
    logger.reset();
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Baseline_EmptyCall);
BENCHMARK(BM_DisabledTrace);
BENCHMARK(BM_DisabledByDirective);
BENCHMARK(BM_Baseline_RawWrite);
BENCHMARK(BM_LoggedLine);
BENCHMARK(BM_LoggedLine)->Threads(4);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  using korvane::bench::RatioReporter;
  RatioReporter reporter(RatioReporter::Show::Cost,
                         {{"BM_DisabledTrace", "BM_Baseline_EmptyCall"},
                          {"BM_DisabledByDirective", "BM_Baseline_EmptyCall"},
                          {"BM_LoggedLine", "BM_Baseline_RawWrite"},
                          {"BM_LoggedLine/threads:4", "BM_Baseline_RawWrite"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
}
