// Stand-in for the host executable `korvane`: creates the Qt application, loads the App
// library by path, answers the host channel and starts one UI instance per window.
//
//   korvane                  the main window
//   korvane --cm             the connection-manager window
//   korvane --install        the install page
//   korvane multi_window ID JSON   one session window
//   korvane --server         accepted; does nothing yet
// Arguments that open no window (e.g. "multi_window abc") are logged and end the program
// with exit code 2.
//
// KORVANE_APP_LIB overrides the library path; KORVANE_HOST_GRAB_DIR makes the host save a
// PNG of every shown window there and exit (smoke tests); KORVANE_HOST_DRIVE drives the
// windows through a list of steps (end-to-end tests, drive.hpp).
#include <QApplication>
#include <QByteArray>
#include <QTimer>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "drive.hpp"
#include "host.hpp"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (QByteArray(argv[i]) == "--server") {
      std::fprintf(stderr, "korvane: --server has nothing to run yet\n");
      return 0;
    }
  }
  QApplication app(argc, argv);

  QByteArray lib = qgetenv("KORVANE_APP_LIB");
  if (lib.isEmpty()) lib = KORVANE_APP_LIBRARY;
  void* handle = dlopen(lib.constData(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "korvane: cannot load %s: %s\n", lib.constData(), dlerror());
    return 2;
  }
  auto attach = reinterpret_cast<void (*)(const KorvaneHost*)>(dlsym(handle, "korvane_app_attach"));
  auto start = reinterpret_cast<korvane::host::Host::StartFn>(
      dlsym(handle, "korvane_app_start_instance"));
  if (!attach || !start) {
    std::fprintf(stderr, "korvane: %s lacks the App entry points\n", lib.constData());
    return 2;
  }

  korvane::host::Host host(start);
  // Older libraries have no way back to the UI: the host then refuses the pointer lock.
  host.setUiCall(reinterpret_cast<korvane::host::Host::UiCallFn>(dlsym(handle, "korvane_app_host_call")));
  attach(host.api());
  QByteArray grabDir = qgetenv("KORVANE_HOST_GRAB_DIR");
  QByteArray drive = qgetenv("KORVANE_HOST_DRIVE");
  if (!drive.isEmpty())
    korvane::host::driveWindows(QString::fromLocal8Bit(drive), QString::fromLocal8Bit(grabDir));
  else if (!grabDir.isEmpty())
    korvane::host::grabWindowsAndQuit(QString::fromLocal8Bit(grabDir), 500, 5000, 20000);

  std::vector<const char*> args(argv + 1, argv + argc);
  if (start(static_cast<int>(args.size()), args.data()) != 0) {
    std::fprintf(stderr, "korvane: these arguments open no window; exiting\n");
    // Through the loop, so that the library ends its instances as at any other exit.
    QTimer::singleShot(0, &app, [] { QCoreApplication::exit(2); });
    app.exec();
    return 2;
  }
  int rc = app.exec();
  // The App library stays loaded: its objects may still be torn down by Qt at exit.
  return rc != 0 ? rc : korvane::host::driveResult();
}
