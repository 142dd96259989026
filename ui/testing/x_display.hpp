#pragma once
// Runs an X client against a test's own X server.
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace korvane::testing {

// `program`'s standard output, run on `display`; empty when it did not start or end
// within its bounds (a hang, not a measurement).
inline QString runOnDisplay(const QString& display, const QString& program, const QStringList& args) {
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("DISPLAY", display);
  p.setProcessEnvironment(env);
  p.start(program, args);
  if (!p.waitForStarted(10000) || !p.waitForFinished(30000)) {
    p.kill();
    p.waitForFinished(5000);
    return {};
  }
  return QString::fromUtf8(p.readAllStandardOutput());
}

}  // namespace korvane::testing
