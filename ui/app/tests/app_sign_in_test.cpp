// The App library as the host loads it, in this process with the stand-in core: the main
// window's home page offers a guest the sign-in entry, and a click on it opens the sign-in
// dialog through the opener that the App's entry sets.
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <dlfcn.h>

#include <gtest/gtest.h>

#include "bridge_fixture.hpp"
#include "main/app_entry.h"
#include "ui_shots.hpp"

namespace korvane::testing {
namespace {

using StartFn = int (*)(int, const char* const*);

// The host's half of the channel: the window theme and the end of the process are
// accepted, nothing else is offered; new windows start from the loop.
struct TestHost {
  KorvaneHost api{};
  StartFn start = nullptr;

  TestHost() {
    api.ctx = this;
    api.invoke = [](void*, const char*, const char* method, const char*, korvane_reply_fn reply, void* replyCtx) {
      const QByteArray m(method);
      if (m == "setWindowTheme" || m == "terminate") reply(replyCtx, 1, "null");
      else reply(replyCtx, 0, ("notImplemented: " + m).constData());
      // The App asks the host to end the process once its windows are gone.
      if (m == "terminate") QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
    };
    api.open_window = [](void* ctx, int argc, const char* const* argv) {
      auto* host = static_cast<TestHost*>(ctx);
      QStringList args;
      for (int i = 0; i < argc; ++i) args << QString::fromUtf8(argv[i]);
      QTimer::singleShot(0, qApp, [host, args] {
        std::vector<QByteArray> bytes;
        for (const QString& a : args) bytes.push_back(a.toUtf8());
        std::vector<const char*> ptrs;
        for (const QByteArray& b : bytes) ptrs.push_back(b.constData());
        host->start(int(ptrs.size()), ptrs.data());
      });
    };
  }
};

QString appLibrary() { return QDir(testProgramDir()).absoluteFilePath("libkorvane_app.so"); }

// The first visible widget of that name in any window.
template <typename W = QWidget>
W* visibleNamed(const QString& name) {
  for (QWidget* w : QApplication::allWidgets())
    if (w->objectName() == name && w->isVisible())
      if (auto* found = qobject_cast<W*>(w)) return found;
  return nullptr;
}

class AppSignInTest : public BridgeTest {};

TEST_F(AppSignInTest, TheHomePagesSignInEntryOpensTheSignInDialog) {
  ASSERT_TRUE(QFileInfo(appLibrary()).isReadable()) << appLibrary().toStdString();
  // Its own copy of the UI libraries, as in the host; the core is this process's.
  void* lib = dlopen(appLibrary().toLocal8Bit().constData(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto attach = reinterpret_cast<void (*)(const KorvaneHost*)>(dlsym(lib, "korvane_app_attach"));
  auto start = reinterpret_cast<StartFn>(dlsym(lib, "korvane_app_start_instance"));
  ASSERT_TRUE(attach && start);

  static TestHost host;  // the library keeps the pointer for the process
  host.start = start;
  attach(&host.api);
  ASSERT_EQ(start(0, nullptr), 0);

  QPushButton* link = nullptr;
  ASSERT_TRUE(pumpUntil([&] { return (link = visibleNamed<QPushButton>("AccountLink")) != nullptr; }, 10000));
  EXPECT_TRUE(link->text().endsWith("Login")) << link->text().toStdString();
  EXPECT_EQ(visibleNamed("LoginDialog"), nullptr);
  QTest::mouseClick(link, Qt::LeftButton);
  QWidget* dialog = nullptr;
  EXPECT_TRUE(pumpUntil([&] { return (dialog = visibleNamed("LoginDialog")) != nullptr; }, 10000));
  if (dialog) saveShot(dialog->window(), "app-sign-in-dialog");

  // The App ends its windows and instances as at the host's exit.
  QTimer::singleShot(0, qApp, [] { QCoreApplication::quit(); });
  qApp->exec();
}

}  // namespace
}  // namespace korvane::testing
