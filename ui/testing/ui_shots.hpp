// Pictures of the windows and pages the UI tests drive, for review: the build folder's
// ui-shots/.
#pragma once

#include <QDir>
#include <QFileInfo>
#include <QString>
#include <QWidget>

namespace korvane::testing {

// The folder of the running test program (the build folder's ui/).
inline QString testProgramDir() {
  return QFileInfo(QFileInfo("/proc/self/exe").symLinkTarget()).absolutePath();
}

inline QString uiShotsDir() { return QDir(testProgramDir()).absoluteFilePath("../ui-shots"); }

// Saves a grab of `w` as ui-shots/<name>.png; false when it could not be written.
inline bool saveUiShot(QWidget* w, const QString& name) {
  QDir().mkpath(uiShotsDir());
  return w->grab().save(QDir(uiShotsDir()).filePath(name + ".png"), "PNG");
}

}  // namespace korvane::testing
