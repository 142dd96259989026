// The start every Qt benchmark program shares: an offscreen application whose HOME is a
// fresh temporary folder, since the core's option calls read and write the configuration
// store and must never touch the real one.
#pragma once

#include <QByteArray>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace korvane::bench {

// Makes the application, then lets `run` run the registered benchmarks (with its reporter).
template <typename App, typename Run>
int runQtBenchmarks(int argc, char** argv, Run run) {
  QTemporaryDir home;
  if (!home.isValid()) return 1;
  qputenv("HOME", home.path().toUtf8());
  qputenv("QT_QPA_PLATFORM", "offscreen");
  App app(argc, argv);
  benchmark::Initialize(&argc, argv);
  run();
  benchmark::Shutdown();
  return 0;
}

template <typename App>
int runQtBenchmarks(int argc, char** argv) {
  return runQtBenchmarks<App>(argc, argv, [] { benchmark::RunSpecifiedBenchmarks(); });
}

}  // namespace korvane::bench
