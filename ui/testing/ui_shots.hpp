// Pictures of the windows and pages the UI tests drive, written to the build folder's
// ui-shots/ so that they can be looked at.
#pragma once

#include <QDir>
#include <QFileInfo>
#include <QString>
#include <QWidget>

#include <gtest/gtest.h>

namespace korvane::testing {

// The folder of the running test program (the build folder's ui/).
inline QString testProgramDir() {
  return QFileInfo(QFileInfo("/proc/self/exe").symLinkTarget()).absolutePath();
}

inline QString uiShotsDir() {
#ifdef KORVANE_UI_SHOTS_DIR
  return QStringLiteral(KORVANE_UI_SHOTS_DIR);
#else
  return QDir(testProgramDir()).absoluteFilePath("../ui-shots");
#endif
}

// Saves w->grab() as ui-shots/<name>.png and returns the path.
inline QString saveShot(QWidget* w, const QString& name) {
  const QString dir = uiShotsDir();
  QDir().mkpath(dir);
  const QString path = dir + "/" + name + ".png";
  EXPECT_TRUE(w->grab().save(path, "PNG")) << path.toStdString();
  return path;
}

}  // namespace korvane::testing
