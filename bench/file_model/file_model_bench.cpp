// The pane's cost of a large listing and the job table's cost of progress events, each
// set against a baseline measured in the same run.
#include <QCoreApplication>
#include <QObject>

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "models/file_model/file_directory.hpp"
#include "models/file_model/job_controller.hpp"
#include "qt_bench_main.hpp"
#include "ratio_reporter.hpp"

namespace {

using korvane::file_model::FileDirectory;
using korvane::file_model::JobController;
using korvane::file_model::JobProgress;
using korvane::file_model::JobState;
using korvane::file_model::json;
using korvane::file_model::SortBy;

// Generates its JSON from fixed seeds, feeds it to the listing and job models, and reports each
// model's CPU time as a ratio to its baseline. The listing text is built on the first request and
// shared by the raw parse and the full open, so their ratio shows what the model adds to parsing.
// The progress events and the job rows draw on the same id range, and one routine replays them
// with or without a connected row listener. The final report finds its pairs by benchmark name.
constexpr int kEntries = 100000;
constexpr int kRows = 10000;
constexpr int kEvents = 1000;

const std::string& listingText() {
  static const std::string text = [] {
    std::mt19937 rng(7);
    json entries = json::array();
    for (int i = 0; i < kEntries; ++i) {
      bool dir = i % 10 == 0;
      // Mixed case and unpadded numbers keep the name sort from getting ordered input: entry 0 is
      // a folder "file_<n>", entry 1 a file "File_<n>.dat". Numbers may repeat, so names are not
      // unique.
      std::string name = (i % 3 ? "File_" : "file_") + std::to_string(rng() % 1000000) + (dir ? "" : ".dat");
      entries.push_back({{"entry_type", dir ? 0 : 4},
                         {"modified_time", 1700000000 + static_cast<int64_t>(rng() % 1000000)},
                         {"name", name},
                         {"size", dir ? 0 : static_cast<int64_t>(rng() % 100000000)}});
    }
    return json({{"id", 0}, {"path", "/home/me/big"}, {"entries", entries}}).dump();
  }();
  return text;
}

void BM_RawParse(benchmark::State& state) {
  const std::string& text = listingText();
  for (auto _ : state) {
    json j = json::parse(text);
    benchmark::DoNotOptimize(j);
  }
}

// What a pane does with a new listing: parse, paths and sort, keep the selection,
// replace the shown listing with a listener attached.
void BM_OpenListing(benchmark::State& state) {
  const std::string& text = listingText();
  korvane::Rx<FileDirectory> shown;
  korvane::file_model::SelectedItems selected(true);
  int notices = 0;
  QObject ctx;
  shown.listen(&ctx, [&] { ++notices; });
  {
    FileDirectory first = FileDirectory::parse(text);
    first.format(false, SortBy::name, true);
    // Taken after the sort, so the selection is spread evenly over the shown order, one entry in
    // every hundred.
    for (std::size_t i = 0; i < first.entries.size(); i += 100) selected.add(first.entries[i]);
  }
  for (auto _ : state) {
    FileDirectory d = FileDirectory::parse(text);
    d.format(false, SortBy::name, true);
    selected.reconcile(d.entries);
    // Moving avoids copying the entries into the shown value; d is parsed anew in each iteration,
    // so its moved-from state is not read.
    shown.update([&](FileDirectory& v) { v = std::move(d); });
  }
  benchmark::DoNotOptimize(notices);
}

std::vector<json> progressEvents() {
  std::mt19937 rng(3);
  std::vector<json> out;
  for (int i = 0; i < kEvents; ++i) {
    // The + 1 maps 0..9999 to 1..10000, the ids fillRows gives its rows, so each event finds a
    // row. Rows can be hit more than once.
    int id = static_cast<int>(rng() % kRows) + 1;
    out.push_back({{"name", "job_progress"},
                   {"id", std::to_string(id)},
                   {"file_num", "0"},
                   {"speed", "1048576.5"},
                   {"finished_size", std::to_string(i * 1000)}});
  }
  return out;
}

void fillRows(JobController& jobs) {
  for (int i = 1; i <= kRows; ++i) {
    JobProgress r;
    r.id = i;
    r.path = "/src/file_" + std::to_string(i);
    r.state = JobState::inProgress;
    // The largest finished_size sent is 999 * 1000 = 999000, below this total of 1048576, so no
    // row reaches its full size.
    r.totalSize = 1 << 20;
    r.numEntries = 1;
    jobs.jobTable().append(std::move(r));
  }
}

// One second of progress (1000 events) over 10,000 rows, each repainting its row's
// status, against the same events with nobody watching.
void progress(benchmark::State& state, bool view) {
  // The weak pointer is empty, so the controller has no session to reach and the run exercises its
  // table alone.
  JobController jobs{std::weak_ptr<korvane::file_model::FileSession>()};
  fillRows(jobs);
  const auto events = progressEvents();
  // Declared after jobs and so destroyed before it, which ends the connection while the table
  // still exists.
  QObject ctx;
  std::size_t painted = 0;
  if (view)
    QObject::connect(&jobs.jobTable(), &korvane::file_model::JobTable::rowChanged, &ctx, [&](int row) {
      JobProgress r = jobs.jobTable().at(static_cast<std::size_t>(row));
      painted += static_cast<std::size_t>(r.getStatus().size() + r.percentText().size());
    });
  for (auto _ : state)
    for (const auto& e : events) jobs.tryUpdateJobProgress(e);
  benchmark::DoNotOptimize(painted);
}

void BM_ProgressNoView(benchmark::State& state) { progress(state, false); }
void BM_ProgressWithView(benchmark::State& state) { progress(state, true); }

BENCHMARK(BM_RawParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenListing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProgressNoView)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProgressWithView)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return korvane::bench::runQtBenchmarks<QCoreApplication>(argc, argv, [] {
    using korvane::bench::RatioReporter;
    // The names must match the registered benchmarks; the first of each pair is measured against
    // the second.
    RatioReporter report(RatioReporter::Show::Cost,
                         {{"BM_OpenListing", "BM_RawParse"}, {"BM_ProgressWithView", "BM_ProgressNoView"}},
                         RatioReporter::Measure::CpuTime);
    benchmark::RunSpecifiedBenchmarks(&report);
  });
}
