// A pane's Send of real files into the stand-in peer's shared folder, timed until the
// last job has ended, with the job list shown and repainted as the rows change; against
// `cp -r` of the same files in the same run. KORVANE_BENCH_BIG_MB sets the large file's
// size (1024 by default), KORVANE_BENCH_SMALL_FILES the tree's file count (10000).
#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QListView>
#include <QProcess>
#include <QTimer>
#include <QUuid>

#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>
#include <standin/control.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "common/tasks.hpp"
#include "common/timer_service.hpp"
#include "desktop/pages/file_manager_page.hpp"
#include "generated_bridge/ui_instance.hpp"
#include "models/file_model/file_model.hpp"
#include "models/native_model/platform_ffi.hpp"
#include "models/platform_model/platform_model.hpp"
#include "qt_bench_main.hpp"
#include "ratio_reporter.hpp"

namespace {

namespace fs = std::filesystem;
using namespace korvane;
using file_model::json;
using Clock = std::chrono::steady_clock;

// Builds source files once per workload, then copies them both through the file manager's models
// and with cp, and reports the ratio of wall times. Each send iteration empties the targets and
// creates a fresh Session, opens both panes, selects the local entries and starts the send. From
// there the Qt event loop drives everything: stream events pass through route into the model, and
// ended jobs are counted until the selection is covered. The workload sizes are read here from the
// environment, with the fallback used when a variable is unset or empty.
int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// Counts the paints of the job list's viewport.
class PaintCounter : public QObject {
 public:
  // Set back to 0 just before a send, so that paints from showing the list and opening the panes
  // are left out.
  int paints = 0;

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) ++paints;
    // Returning false lets the viewport still handle the event; true would swallow the paint being
    // counted.
    return false;
  }
};

// A uniquely named temporary folder per workload. The source stays unchanged between iterations,
// while peer receives the sends and copy receives what cp writes.
struct Work {
  fs::path root, source, peer, copy;
  Work() {
    root = fs::temp_directory_path() / ("korvane-bench-ft-" + QUuid::createUuid().toString(QUuid::Id128).toStdString());
    source = root / "source";
    peer = root / "peer";
    copy = root / "copy";
    fs::create_directories(source);
  }
  ~Work() {
    // The error_code overload reports a failed removal without a filesystem_error, which must not
    // escape a destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Both targets start empty, so no iteration meets files left by the one before. Callers pause
  // the timer around this. A target that does not exist yet is no error for remove_all.
  void resetTargets() {
    std::error_code ec;
    fs::remove_all(peer, ec);
    fs::remove_all(copy, ec);
    fs::create_directories(peer);
    fs::create_directories(copy);
  }
};

void makeBig(const fs::path& p, int mb) {
  std::ofstream out(p, std::ios::binary);
  std::string block(1 << 20, '\0');
  // Gives a pattern that repeats every 251 bytes (0, 131, 11, ...) rather than a run of equal
  // bytes. The same 1 MiB block is then written mb times.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131) % 251);
  for (int i = 0; i < mb; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
}

void makeTree(const fs::path& dir, int files) {
  for (int i = 0; i < files; ++i) {
    fs::path sub = dir / ("d" + std::to_string(i / 100));
    // An ofstream does not create folders, so each one is made on its first file: files 0 to 99 go
    // to d0, and file 100 creates d1. The first call also creates dir itself.
    if (i % 100 == 0) fs::create_directories(sub);
    std::ofstream(sub / ("f" + std::to_string(i) + ".txt")) << "small file " << i << "\n";
  }
}

// One session of the stand-in with its file model, its stream routed as the session's
// dispatcher routes the file events, and the job list on screen.
struct Session {
  std::optional<UiInstance> instance;
  QtTimerService timers;
  std::shared_ptr<file_model::FileSession> files;
  std::unique_ptr<file_model::FileModel> model;
  std::optional<bridge::Stream<bridge::EventToUI>> stream;
  std::unique_ptr<QListView> list;
  JobListModel* rows = nullptr;
  PaintCounter counter;
  // Raised by both job_done and job_error, so a failed job also ends the wait in sendThroughPane.
  int jobsEnded = 0;

  explicit Session(const fs::path& peer) {
    // The scenario is set before the core starts and the session is added, so that both run under
    // it. Its remote_root makes this iteration's peer folder the remote side.
    standin::reset();
    standin::scenario({{"journal", false},
                       {"session", {{"displays", json::array()}, {"peer_info", {{"platform", "Linux"}}}}},
                       {"files", {{"remote_root", peer.string()}}}});
    PlatformServices services = defaultPlatformServices();
    services.documentsDir = [] { return QString(); };
    instance.emplace(parseStartArguments({"multi_window", "1", R"({"type":2})"}), services);
    PlatformFFI& core = platformFFI(*instance);
    // Runs the event loop until the core is initialised; the session calls below come after that.
    QCoro::waitFor(core.init("file transfer"));
    const QUuid sid = QUuid::createUuid();
    core.ffiBind().sessionAddSync(sid, "bench", true, false, false, false, false, "", false, "", false, std::nullopt);
    files = std::make_shared<file_model::FileSession>();
    files->core = &core;
    files->sessionId = sid;
    files->timers = &timers;
    files->peerVersion = [] { return std::string("1.4.2"); };
    // Must exist before the stream is listened to, since route drops events while there is no
    // model.
    model = std::make_unique<file_model::FileModel>(files);
    stream.emplace(core.ffiBind().sessionStart(sid, "bench"));
    // The listener holds this, so a Session has to stay at its address while the stream is open.
    stream->listen([this](bridge::EventToUI item) { route(item); });
    list = std::make_unique<QListView>();
    rows = new JobListModel(model->jobController().jobTable(), list.get());
    list->setModel(rows);
    list->resize(300, 600);
    // A QListView paints its rows on its viewport, so a filter on the list itself would miss those
    // paints.
    list->viewport()->installEventFilter(&counter);
    list->show();
  }
  ~Session() {
    // The list goes first because its model reads the job table inside model. Resetting model
    // before cancelling the stream is covered by route's null check, and the core's instance
    // outlives the objects that point to it.
    list.reset();
    model.reset();
    if (stream) stream->cancel();
    stream.reset();
    files.reset();
    instance.reset();
    standin::reset();
  }
  void route(const bridge::EventToUI& item) {
    auto* e = std::get_if<bridge::EventToUI_Event>(&item);
    if (!e || !model) return;
    // With exceptions turned off, malformed text gives a discarded value, which the is_object
    // check below then drops.
    json ev = json::parse(e->field0, nullptr, false);
    if (!ev.is_object()) return;
    const std::string name = ev.value("name", "");
    if (name == "file_dir") model->receiveFileDir(ev);
    else if (name == "empty_dirs") model->receiveEmptyDirs(ev);
    else if (name == "job_progress") model->jobController().tryUpdateJobProgress(ev);
    else if (name == "job_error") {
      model->handleJobError(ev);
      ++jobsEnded;
    } else if (name == "job_done") {
      // Counted when the event arrives, without waiting for the jobDone coroutine started below.
      ++jobsEnded;
      // The lambda captures nothing and takes its values as parameters: these are kept in the
      // coroutine's frame, whereas captures would die with the temporary lambda at the first
      // suspension.
      detach([](file_model::FileModel* m, json evt) -> QCoro::Task<> {
        auto done = m->jobController().jobDone(std::move(evt));
        co_await done;
      }(model.get(), ev));
    }
  }
  template <typename Pred>
  void waitFor(Pred pred) {
    // Checks the condition between event loop runs of about 1 ms, in which stream events,
    // coroutines and paints proceed. The result can therefore be noticed about a millisecond late;
    // a condition that already holds returns at once.
    while (!pred()) {
      QEventLoop loop;
      QTimer::singleShot(1, &loop, &QEventLoop::quit);
      loop.exec();
    }
  }
  bool open(file_model::FileController& pane, const fs::path& p) {
    bool done = false, ok = false;
    // The coroutine writes through pointers to this function's locals, which stay valid because
    // waitFor does not return until done is set.
    detach([](file_model::FileController* c, std::string path, bool* d, bool* o) -> QCoro::Task<> {
      auto t = c->openDirectory(std::move(path));
      *o = co_await t;
      *d = true;
    }(&pane, p.string(), &done, &ok));
    waitFor([&] { return done; });
    return ok;
  }
};

// Sends everything in `work.source` from the local pane; the time until the last job ended.
void sendThroughPane(benchmark::State& state, Work& work) {
  for (auto _ : state) {
    state.PauseTiming();
    work.resetTargets();
    Session s(work.peer);
    file_model::FileController& local = s.model->localController();
    file_model::FileController& remote = s.model->remoteController();
    // Both listings are needed before the send: the local one supplies the entries to select, the
    // remote one the destination passed to sendFiles.
    if (!s.open(local, work.source) || !s.open(remote, work.peer)) {
      state.SkipWithError("the panes did not open");
      return;
    }
    local.selectedItems().selectAll(local.directory.value().entries);
    // Counts top-level entries, not files: the tree is a single selected folder, so its 10000
    // files count as one job. The number is fixed before the send begins.
    const int jobs = static_cast<int>(local.selectedItems().items().size());
    s.counter.paints = 0;
    state.ResumeTiming();
    // A separate clock, used only for the repaint rate; the benchmark's own timer gives the
    // reported time.
    const auto t0 = Clock::now();
    detach(local.sendFiles(local.selectedItems(), remote.directoryData()));
    s.waitFor([&] { return s.jobsEnded >= jobs; });
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    state.PauseTiming();
    // Assigned rather than summed, so the report shows the last iteration's rate.
    state.counters["repaints_per_s"] = s.counter.paints / seconds;
    state.ResumeTiming();
  }
}

// `cp -r` of the same entries into a folder of its own.
void copyWithCp(benchmark::State& state, Work& work) {
  for (auto _ : state) {
    state.PauseTiming();
    work.resetTargets();
    QStringList args{"-r"};
    // Passing the entries one by one puts them directly into the copy folder, as the send does in
    // peer; naming the source folder would add a "source" level.
    for (const auto& e : fs::directory_iterator(work.source)) args << QString::fromStdString(e.path().string());
    args << QString::fromStdString(work.copy.string());
    state.ResumeTiming();
    // Blocks until cp exits, so starting the process is part of the measured time. A failed start
    // or a crash also gives a non-zero result.
    if (QProcess::execute("/bin/cp", args) != 0) state.SkipWithError("cp failed");
  }
}

// The source is made on the first call, before any timed loop, and both the cp and the send
// benchmark read it.
Work& bigWork() {
  static Work w = [] {
    Work x;
    makeBig(x.source / "big.bin", envInt("KORVANE_BENCH_BIG_MB", 1024));
    return x;
  }();
  return w;
}

Work& treeWork() {
  static Work w = [] {
    Work x;
    makeTree(x.source / "tree", envInt("KORVANE_BENCH_SMALL_FILES", 10000));
    return x;
  }();
  return w;
}

void BM_SendBigFile(benchmark::State& state) { sendThroughPane(state, bigWork()); }
void BM_CpBigFile(benchmark::State& state) { copyWithCp(state, bigWork()); }
void BM_SendTree(benchmark::State& state) { sendThroughPane(state, treeWork()); }
void BM_CpTree(benchmark::State& state) { copyWithCp(state, treeWork()); }

// Real time is needed because cp works in a child process, whose CPU time this process's timer
// would not show. The iteration count and the time kind become part of the benchmark's name.
BENCHMARK(BM_CpBigFile)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_SendBigFile)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_CpTree)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_SendTree)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return korvane::bench::runQtBenchmarks<QApplication>(argc, argv, [] {
    // The suffixes repeat the Iterations(2) and UseRealTime() settings above; changing either
    // there means changing these names too, or the pairs no longer match.
    korvane::bench::RatioReporter reporter(
        korvane::bench::RatioReporter::Show::Cost,
        {{"BM_SendBigFile/iterations:2/real_time", "BM_CpBigFile/iterations:2/real_time"},
         {"BM_SendTree/iterations:2/real_time", "BM_CpTree/iterations:2/real_time"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
  });
}
