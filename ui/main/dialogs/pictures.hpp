// The application's pictures: the logo, the platform icons and the drive picture. The logo
// and the platform icons are files of the application's resource "assets/"; the drive
// picture is kept in the code.
#pragma once

#include <QImage>
#include <QLabel>
#include <QString>
#include <QWidget>

#include <map>
#include <optional>

#include "common/helpers.hpp"

namespace korvane {

// The logo asset of a brightness: the first of its candidates the assets hold.
std::optional<QString> logoAssetPath(Brightness b);

// The logo of the window's brightness, scaled to fit 300 by 60, 12 from the left, right and
// top. Empty while there is no asset for the brightness or it does not decode. Each
// brightness is resolved once per view.
class LogoView : public QWidget {
  Q_OBJECT
 public:
  explicit LogoView(QWidget* parent = nullptr);
  // The asset shown, none while empty.
  std::optional<QString> shownAsset() const { return shown_; }
  QLabel* image() const { return image_; }

 protected:
  bool event(QEvent* e) override;

 private:
  void refresh();
  std::map<Brightness, std::optional<QString>> paths_;
  std::optional<QString> shown_;
  QLabel* image_;
};

// The platform's icon "assets/<word>.svg" drawn size by size; an empty box of that size for
// an empty platform name.
QWidget* getPlatformImage(const QString& platform, int size = 50);

// The drive picture of the file manager, 200 by 200, decoded once.
const QImage& iconHardDrive();

}  // namespace korvane
