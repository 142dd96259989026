// Pictures of the windows the UI tests drive, written to ui-shots/ in the build folder so
// that they can be looked at.
#pragma once

#include <QDir>
#include <QString>
#include <QWidget>

#include <gtest/gtest.h>

namespace korvane::testing {

inline QString uiShotsDir() {
#ifdef KORVANE_UI_SHOTS_DIR
  return QStringLiteral(KORVANE_UI_SHOTS_DIR);
#else
  return QDir::tempPath() + "/korvane-ui-shots";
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
