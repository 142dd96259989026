// Cost of the terminal's output path against libvterm alone, in the same run: plain
// ASCII, SGR-dense coloured and CJK output, written in 64 KiB chunks to libvterm alone,
// through the front tokenizer into libvterm, and as Base64 "data" events through the
// terminal model. The history's size after 10,000 coloured 200-column lines is reported
// as a counter. Prints the ratios at the end.
#include <vterm.h>

#include <QByteArray>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/debug_log.hpp"
#include "common/timer_service.hpp"
#include "models/korvane_terminal/terminal_engine.hpp"
#include "models/terminal_model/terminal_model.hpp"
#include "ratio_reporter.hpp"

namespace {

constexpr std::size_t kBytes = 4 << 20;
constexpr std::size_t kChunk = 64 << 10;

std::string output(int kind) {
  std::string s;
  for (int line = 0; s.size() < kBytes; ++line) {
    if (kind == 0) {
      s += "plain output line " + std::to_string(line) + " " + std::string(150, 'x') + "\r\n";
    } else if (kind == 1) {
      for (int i = 0; i < 25; ++i) s += "\x1b[38;5;" + std::to_string((line + i) % 256) + "mword" + std::to_string(i) + " ";
      s += "\x1b[0m\r\n";
    } else {
      for (int i = 0; i < 60; ++i) s += "\xe6\x97\xa5\xe6\x9c\xac";
      s += "\r\n";
    }
  }
  return s;
}

const std::string& data(int kind) {
  static const std::string d[3] = {output(0), output(1), output(2)};
  return d[kind];
}

void BM_Vterm(benchmark::State& state) {
  const std::string& d = data(int(state.range(0)));
  for (auto _ : state) {
    VTerm* vt = vterm_new(50, 200);
    vterm_set_utf8(vt, 1);
    VTermScreen* screen = vterm_obtain_screen(vt);
    vterm_screen_enable_altscreen(screen, 1);
    vterm_screen_reset(screen, 1);
    for (std::size_t at = 0; at < d.size(); at += kChunk)
      vterm_input_write(vt, d.data() + at, std::min(kChunk, d.size() - at));
    vterm_free(vt);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * d.size()));
}

void BM_Engine(benchmark::State& state) {
  const std::string& d = data(int(state.range(0)));
  for (auto _ : state) {
    korvane::TerminalEngine e(200, 50);
    for (std::size_t at = 0; at < d.size(); at += kChunk) e.write(std::string_view(d).substr(at, kChunk));
  }
  state.SetBytesProcessed(int64_t(state.iterations() * d.size()));
}

void BM_Model(benchmark::State& state) {
  const std::string& d = data(int(state.range(0)));
  std::vector<nlohmann::ordered_json> events;
  for (std::size_t at = 0; at < d.size(); at += kChunk)
    events.push_back({{"type", "data"}, {"terminal_id", 1},
                      {"data", QByteArray::fromStdString(d.substr(at, kChunk)).toBase64().toStdString()}});
  for (auto _ : state) {
    korvane::VirtualTimerService timers;
    korvane::DebugLog log;
    korvane::TerminalModelEnv env;
    env.timers = &timers;
    env.log = &log;
    korvane::TerminalModel m("peer", QUuid(), 1, env);
    m.terminal().resize(200, 50, 8, 16);
    timers.runDue();
    for (const auto& e : events) m.handleTerminalResponse(e);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * d.size()));
}

void BM_HistoryOfColouredLines(benchmark::State& state) {
  std::string line;
  for (int i = 0; i < 20; ++i) line += "\x1b[3" + std::to_string(i % 8) + "m" + std::string(10, char('a' + i));
  line += "\x1b[0m\r\n";
  std::size_t bytes = 0;
  for (auto _ : state) {
    korvane::TerminalEngine e(200, 24);
    for (int i = 0; i < 10'024; ++i) e.write(line);
    bytes = e.historyBytes();
  }
  state.counters["history_bytes"] = double(bytes);
}

BENCHMARK(BM_Vterm)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Engine)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Model)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryOfColouredLines)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  using korvane::bench::RatioReporter;
  std::vector<RatioReporter::Rule> rules;
  for (const char* kind : {"0", "1", "2"}) {
    rules.push_back({std::string("BM_Engine/") + kind, std::string("BM_Vterm/") + kind});
    rules.push_back({std::string("BM_Model/") + kind, std::string("BM_Vterm/") + kind});
  }
  RatioReporter reporter(RatioReporter::Show::Cost, rules, RatioReporter::Measure::CpuTime);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
