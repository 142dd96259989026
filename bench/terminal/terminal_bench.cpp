// Cost of the terminal's output path against libvterm alone, in the same run: plain
// ASCII, SGR-dense coloured and CJK output, written in 64 KiB chunks to libvterm alone,
// through the front tokenizer into libvterm, and as Base64 "data" events through the
// terminal model. Then `cat` of a 100 MB file of each kind on the stand-in core's pty,
// its "data" events going to a model with a laid-out view, against a plain pty read loop
// of the same command and libvterm alone on the same file's bytes. The history's size
// after 10,000 coloured 200-column lines is reported as a counter. Prints the ratios at
// the end.
#include <malloc.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vterm.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QUuid>

#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>
#include <standin/control.hpp>

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/debug_log.hpp"
#include "common/timer_service.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "generated_bridge/ui_instance.hpp"
#include "models/korvane_terminal/korvane_terminal.hpp"
#include "models/korvane_terminal/terminal_engine.hpp"
#include "models/native_model/platform_ffi.hpp"
#include "models/platform_model/platform_model.hpp"
#include "models/session_model/session_ffi.hpp"
#include "models/terminal_model/terminal_model.hpp"
#include "qt_bench_main.hpp"
#include "ratio_reporter.hpp"

namespace {

using namespace korvane;

constexpr std::size_t kBytes = 4 << 20;
constexpr std::size_t kChunk = 64 << 10;

std::string output(int kind, std::size_t bytes = kBytes) {
  std::string s;
  s.reserve(bytes + 512);
  for (int line = 0; s.size() < bytes; ++line) {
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

// The bytes written to libvterm alone, in the same chunks, on a fresh 200 x 50 screen each time.
void vtermAlone(benchmark::State& state, const std::string& d) {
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

void BM_Vterm(benchmark::State& state) { vtermAlone(state, data(int(state.range(0)))); }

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

// Resident size and heap in use of one terminal whose 10,000 lines of history are full of
// coloured 200-column lines, against the same terminal without history fed the same
// lines (the screen alone), measured in the same run.
struct Memory {
  long rssKb;
  std::size_t heapBytes;
};

Memory memoryNow() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return {resident * (sysconf(_SC_PAGESIZE) / 1024), mallinfo2().uordblks};
}

void BM_ScrollbackMemory(benchmark::State& state) {
  std::string line;
  for (int i = 0; i < 20; ++i) line += "\x1b[3" + std::to_string(i % 8) + "m" + std::string(10, char('a' + i));
  line += "\x1b[0m\r\n";
  auto grow = [&](int history) {
    malloc_trim(0);
    Memory before = memoryNow();
    auto t = std::make_unique<korvane::KorvaneTerminal>(200, 24, history);
    QString text = QString::fromStdString(line);
    for (int i = 0; i < 10'024; ++i) t->write(text);
    Memory after = memoryNow();
    Memory d{after.rssKb - before.rssKb, after.heapBytes - before.heapBytes};
    t.reset();
    return d;
  };
  Memory full{}, screen{};
  for (auto _ : state) {
    screen = grow(0);
    full = grow(korvane::TerminalEngine::kDefaultHistory);
  }
  state.counters["full_rss_kb"] = double(full.rssKb);
  state.counters["screen_rss_kb"] = double(screen.rssKb);
  state.counters["full_heap_kb"] = double(full.heapBytes) / 1024;
  state.counters["screen_heap_kb"] = double(screen.heapBytes) / 1024;
  state.counters["heap_ratio"] = screen.heapBytes ? double(full.heapBytes) / double(screen.heapBytes) : 0;
  // What the same history would take as libvterm's cells.
  state.counters["cells_kb"] = 10'000.0 * 200 * 40 / 1024;
}

// The 100 MB files `cat` prints, and for each a one-line script that runs it: the
// stand-in core's shell and the plain pty loop's command.
constexpr std::size_t kFileBytes = 100 << 20;

struct CatFile {
  std::string data;
  std::string script;
};

const CatFile& catFile(int kind) {
  static QTemporaryDir dir;
  static CatFile files[3];
  CatFile& f = files[kind];
  if (f.script.empty()) {
    if (!dir.isValid()) throw std::runtime_error("no temporary folder");
    f.data = output(kind, kFileBytes);
    const std::string base = dir.path().toStdString() + "/output" + std::to_string(kind);
    std::ofstream(base, std::ios::binary) << f.data;
    f.script = base + ".sh";
    std::ofstream(f.script) << "#!/bin/sh\nexec cat '" << base << "'\n";
    QFile::setPermissions(QString::fromStdString(f.script), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  return f;
}

void BM_VtermFile(benchmark::State& state) { vtermAlone(state, catFile(int(state.range(0))).data); }

// The same command on a pty of the same size, read to its end and thrown away.
void BM_PtyRead(benchmark::State& state) {
  const CatFile& f = catFile(int(state.range(0)));
  std::vector<char> buf(kChunk);
  for (auto _ : state) {
    winsize ws{50, 200, 0, 0};
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0) {
      state.SkipWithError("forkpty failed");
      return;
    }
    if (pid == 0) {
      ::execl(f.script.c_str(), "sh", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::size_t total = 0;
    for (;;) {
      ssize_t n = ::read(master, buf.data(), buf.size());
      if (n > 0) total += std::size_t(n);
      else if (n < 0 && errno == EINTR) continue;
      else break;  // EIO once the command has ended and the pty drained
    }
    ::close(master);
    ::waitpid(pid, nullptr, 0);
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * f.data.size()));
}

// The command as the stand-in core's terminal shell: its output reaches the model as
// Base64 "data" events and ends with "closed".
void BM_PtyModel(benchmark::State& state) {
  const CatFile& f = catFile(int(state.range(0)));
  standin::reset();
  standin::scenario({{"journal", false}, {"session", {{"displays", nlohmann::json::array()}}},
                     {"terminal", {{"shell", f.script}}}});
  {
    PlatformServices services = defaultPlatformServices();
    services.documentsDir = [] { return QString(); };
    StartArguments start = parseStartArguments({"multi_window", "1", R"({"type":5})"});
    UiInstance instance(start, services);
    auto& core = platformFFI(instance);
    QCoro::waitFor(core.init(appTypeOf(start.desktopType)));
    korvane::DebugLog log;
    for (auto _ : state) {
      QUuid id = QUuid::createUuid();
      core.ffiBind().sessionAddSync(id, "bench-peer", false, false, false, false, true, "", false, "", false,
                                    std::nullopt);
      FFI session(core, id, "bench-peer");
      TerminalModel* model = nullptr;
      session.setDispatcher([&model](const nlohmann::ordered_json& e) -> QCoro::Task<> {
        if (model && e.value("name", "") == "terminal_response") model->handleTerminalResponse(e);
        co_return;
      });
      session.start();
      TerminalModelEnv env;
      env.calls = TerminalCalls::of(core.ffiBind());
      env.log = &log;
      TerminalModel m(session, 1, std::move(env));
      model = &m;
      bool closed = false;
      m.onTerminalClosed = [&] { closed = true; };
      m.terminal().resize(200, 50, 8, 16);
      while (!m.isViewReady()) QCoreApplication::processEvents(QEventLoop::AllEvents);
      QCoro::waitFor(m.openTerminal());
      while (!closed) QCoreApplication::processEvents(QEventLoop::AllEvents);
      m.dispose();
      model = nullptr;
      QCoro::waitFor(session.close());
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * f.data.size()));
  standin::reset();
}

BENCHMARK(BM_Vterm)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Engine)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Model)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryOfColouredLines)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ScrollbackMemory)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_VtermFile)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PtyRead)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PtyModel)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  using korvane::bench::RatioReporter;
  std::vector<RatioReporter::Rule> rules;
  for (std::string kind : {"0", "1", "2"}) {
    rules.push_back({"BM_Engine/" + kind, "BM_Vterm/" + kind});
    rules.push_back({"BM_Model/" + kind, "BM_Vterm/" + kind});
    rules.push_back({"BM_PtyModel/" + kind + "/real_time", "BM_PtyRead/" + kind + "/real_time"});
    rules.push_back({"BM_PtyModel/" + kind + "/real_time", "BM_VtermFile/" + kind + "/real_time"});
  }
  return korvane::bench::runQtBenchmarks<QGuiApplication>(argc, argv, [&] {
    RatioReporter reporter(RatioReporter::Show::Cost, rules, RatioReporter::Measure::CpuTime);
    benchmark::RunSpecifiedBenchmarks(&reporter);
  });
}
