// Start to the first painted window, as whole processes: the App loaded by a host (the
// library by path, the core in the process image) against a bare Qt Widgets window, and
// against a bare window that lays out its texts before it shows, in the same run. Each
// iteration starts this program again in a child mode that ends the process at its first
// paint; the time is the parent's wall clock, and the children's CPU time is a counter.
// Prints the ratios at the end.
//
// What the App's first paint shows is kept by two modes of its own: "--save-first-paint=F"
// writes a grab of the window as it is at its first paint to F, "--check-first-paint=F"
// grabs it again and fails unless every pixel equals F's (the start's work may move, what
// the first frame shows may not). Both start the App in the folder given as HOME by
// "--home=DIR" (made when missing), so that the ID and the records are the same each time.
#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "main/app_entry.h"
#include "ratio_reporter.hpp"

namespace {

// Ends the process at the first paint of a top-level window's contents. With a shot file
// it first grabs the whole window as that paint finds it, before anything else runs.
class FirstPaint : public QObject {
 public:
  explicit FirstPaint(const char* shot = nullptr) : shot_(shot) {}

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (grabbing_ || e->type() != QEvent::Paint || !o->isWidgetType()) return false;
    QWidget* window = static_cast<QWidget*>(o)->window();
    if (!window->isVisible()) return false;
    int code = 0;
    if (shot_) {
      grabbing_ = true;
      const QImage image = window->grab().toImage().convertToFormat(QImage::Format_ARGB32);
      code = image.save(QString::fromLocal8Bit(shot_), "PNG") ? 0 : 3;
    }
    std::fflush(nullptr);
    ::_exit(code);
  }

 private:
  const char* shot_;
  bool grabbing_ = false;
};

int bareChild(int argc, char** argv) {
  QApplication app(argc, argv);
  FirstPaint first;
  app.installEventFilter(&first);
  QLabel window("Korvane");
  window.resize(800, 600);
  window.show();
  return app.exec();
}

// A bare window whose layout measures its texts before it shows, as any window with
// text does: the font database is loaded before the first paint, as in the App.
int textChild(int argc, char** argv) {
  QApplication app(argc, argv);
  FirstPaint first;
  app.installEventFilter(&first);
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  layout->addWidget(new QLabel("Korvane"));
  layout->addWidget(new QLineEdit("123 456 789"));
  layout->addWidget(new QPushButton("Connect"));
  window.resize(800, 600);
  window.show();
  return app.exec();
}

int appChild(int argc, char** argv) {
  QApplication app(argc, argv);
  FirstPaint first(std::getenv("KORVANE_BENCH_FIRST_PAINT_SHOT"));
  app.installEventFilter(&first);
  void* lib = dlopen(KORVANE_APP_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (!lib) return 2;
  auto attach = reinterpret_cast<void (*)(const KorvaneHost*)>(dlsym(lib, "korvane_app_attach"));
  auto start = reinterpret_cast<int (*)(int, const char* const*)>(dlsym(lib, "korvane_app_start_instance"));
  if (!attach || !start) return 2;
  static KorvaneHost host{};
  host.invoke = [](void*, const char*, const char* method, const char*, korvane_reply_fn reply, void* ctx) {
    if (std::strcmp(method, "setWindowTheme") == 0) reply(ctx, 1, "null");
    else reply(ctx, 0, "notImplemented");
  };
  host.open_window = [](void*, int, const char* const*) {};
  attach(&host);
  if (start(0, nullptr) != 0) return 2;
  return app.exec();
}

std::string self;
std::string home;

// One child run to its first paint; false when it ended otherwise.
bool runChild(const char* mode, double& cpuSeconds) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::execl(self.c_str(), self.c_str(), mode, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage use{};
  if (::wait4(pid, &status, 0, &use) != pid) return false;
  cpuSeconds += double(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
                double(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void StartToFirstPaint(benchmark::State& state, const char* mode) {
  double cpu = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!runChild(mode, cpu)) {
      state.SkipWithError("the child did not reach its first paint");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["cpu_ms"] = benchmark::Counter(cpu * 1000, benchmark::Counter::kAvgIterations);
}

// The App's first painted window, grabbed in a child started as the benchmark starts it.
bool grabFirstPaint(const std::string& file) {
  ::setenv("KORVANE_BENCH_FIRST_PAINT_SHOT", file.c_str(), 1);
  double cpu = 0;
  const bool ok = runChild("--child=app", cpu);
  ::unsetenv("KORVANE_BENCH_FIRST_PAINT_SHOT");
  return ok;
}

int firstPaintMode(const std::string& option, const std::string& file) {
  if (option == "--save-first-paint") {
    if (!grabFirstPaint(file)) return 1;
    std::printf("first paint saved: %s\n", file.c_str());
    return 0;
  }
  const std::string fresh = file + ".new.png";
  if (!grabFirstPaint(fresh)) return 1;
  const QImage want(QString::fromStdString(file));
  const QImage got(QString::fromStdString(fresh));
  if (want.isNull() || got.isNull()) {
    std::fprintf(stderr, "cannot read %s or %s\n", file.c_str(), fresh.c_str());
    return 1;
  }
  if (want.size() != got.size()) {
    std::fprintf(stderr, "first paint differs: %dx%d, was %dx%d (%s)\n", got.width(), got.height(), want.width(),
                 want.height(), fresh.c_str());
    return 1;
  }
  const QImage a = want.convertToFormat(QImage::Format_ARGB32);
  const QImage b = got.convertToFormat(QImage::Format_ARGB32);
  long differing = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) differing += a.pixel(x, y) != b.pixel(x, y);
  if (differing) {
    std::fprintf(stderr, "first paint differs in %ld pixels (%s)\n", differing, fresh.c_str());
    return 1;
  }
  QFile::remove(QString::fromStdString(fresh));
  std::printf("first paint unchanged: %dx%d\n", a.width(), a.height());
  return 0;
}

}  // namespace

BENCHMARK_CAPTURE(StartToFirstPaint, App, "--child=app")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_CAPTURE(StartToFirstPaint, BareWindow, "--child=bare")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_CAPTURE(StartToFirstPaint, BareWindowWithText, "--child=text")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--child=bare") == 0) return bareChild(argc, argv);
  if (argc == 2 && std::strcmp(argv[1], "--child=text") == 0) return textChild(argc, argv);
  if (argc == 2 && std::strcmp(argv[1], "--child=app") == 0) return appChild(argc, argv);
  self = "/proc/self/exe";
  {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n > 0) self.assign(path, static_cast<std::size_t>(n));
  }
  std::string shotOption, shotFile;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto eq = a.find('=');
    const std::string key = a.substr(0, eq);
    if (eq == std::string::npos) continue;
    if (key == "--home") home = a.substr(eq + 1);
    if (key == "--save-first-paint" || key == "--check-first-paint") {
      shotOption = key;
      shotFile = a.substr(eq + 1);
    }
  }
  if (!shotOption.empty()) {
    if (home.empty() || !QDir().mkpath(QString::fromStdString(home))) {
      std::fprintf(stderr, "%s needs --home=DIR, the App's configuration for the grab\n", shotOption.c_str());
      return 1;
    }
    return firstPaintMode(shotOption, shotFile);
  }
  QTemporaryDir dir;  // the App's configuration and logs; never the real ones
  if (!dir.isValid()) return 1;
  home = dir.path().toStdString();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  using korvane::bench::RatioReporter;
  RatioReporter reporter(RatioReporter::Show::Cost,
                         {{"StartToFirstPaint/App/iterations:10/manual_time",
                           "StartToFirstPaint/BareWindow/iterations:10/manual_time"},
                          {"StartToFirstPaint/App/iterations:10/manual_time",
                           "StartToFirstPaint/BareWindowWithText/iterations:10/manual_time"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
