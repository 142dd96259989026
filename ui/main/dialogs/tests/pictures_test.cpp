// The application's pictures on a real window: the logo of each brightness, the platform
// icons and the drive picture.
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>

#include <set>

#include "dialog_fixture.hpp"
#include "main/dialogs/pictures.hpp"
#include "main/theme.hpp"

namespace korvane::testing {
namespace {

class PicturesTest : public DialogTest {
 protected:
  // Reparenting a widget hides it, so show() has to come after setParent(), and raise() puts it
  // above what the shell already has there. From then on the window owns the widget, so the tests
  // don't delete it.
  template <typename W>
  W* place(W* w) {
    w->setParent(shellOf(*ctx).navigator);
    w->move(0, 0);
    w->show();
    w->raise();
    pump();
    return w;
  }
  // Any alpha above zero counts, so the half-clear pixels of smooth edges are included.
  static int opaquePixels(const QImage& image) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) n += qAlpha(image.pixel(x, y)) > 0;
    return n;
  }
};

TEST(LogoAssetTest, TheFirstCandidateTheAssetsHold) {
  // There is no light variant: the light brightness takes the plain logo.
  EXPECT_EQ(logoAssetPath(Brightness::light), std::optional<QString>("assets/logo.png"));
  EXPECT_EQ(logoAssetPath(Brightness::dark), std::optional<QString>("assets/logo_dark.png"));
}

TEST_F(PicturesTest, TheLogoFollowsTheWindowsBrightness) {
  struct Row {
    const char* label;
    ThemeMode mode;
    const char* asset;
    QRgb bar;  // the colour of the logo's first bar
  };
  const Row rows[] = {{"light", ThemeMode::light, "assets/logo.png", 0xFF707070},
                      {"dark", ThemeMode::dark, "assets/logo_dark.png", 0xFFE0E0E0}};
  // One view serves both rows, so the second row proves that it follows a change of theme and
  // doesn't just read the theme when built.
  auto* logo = place(new LogoView);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    run(MyTheme::changeDarkMode(*ctx, r.mode));
    pump();
    EXPECT_EQ(logo->shownAsset(), std::optional<QString>(r.asset));
    ASSERT_TRUE(logo->image()->isVisible());
    const QPixmap pm = logo->image()->pixmap();
    EXPECT_EQ(pm.deviceIndependentSize().toSize(), QSize(240, 60));  // fits 300 by 60 as it is
    EXPECT_EQ(logo->layout()->contentsMargins(), QMargins(12, 12, 12, 0));
    const QImage image = pm.toImage();
    // The first bar differs between the two assets, so its colour tells which picture was really
    // drawn; the asset's name alone would not. The blue square is the same in both.
    EXPECT_EQ(image.pixel(100, 19), r.bar);
    EXPECT_EQ(image.pixel(30, 5), 0xFF0071FFu);  // the blue square
    logo->adjustSize();
    saveShot(window, QString("logo-") + r.label);
  }
}

TEST_F(PicturesTest, EveryPlatformHasItsIcon) {
  struct Row {
    const char* platform;
    const char* name;
    int size;
  };
  // iOS has no icon of its own and takes the Windows one. An empty platform gets a placeholder
  // without a word after the name.
  const Row rows[] = {{"Mac OS", "PlatformImage:mac", 50},      {"Linux", "PlatformImage:linux", 50},
                      {"Android", "PlatformImage:android", 50}, {"Windows", "PlatformImage:win", 50},
                      {"iOS", "PlatformImage:win", 32},         {"", "PlatformImage", 40}};
  auto* row = new QWidget;
  auto* l = new QHBoxLayout(row);
  std::map<QString, QImage> images;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.platform);
    QWidget* w = getPlatformImage(r.platform, r.size);
    l->addWidget(w);
    EXPECT_EQ(w->objectName(), r.name);
    EXPECT_EQ(w->size(), QSize(r.size, r.size));
    // The cast gives null for the empty platform, whose placeholder is no QLabel, and that tells
    // it from a picture.
    auto* label = qobject_cast<QLabel*>(w);
    if (QString(r.platform).isEmpty()) {
      EXPECT_EQ(label, nullptr);
      continue;
    }
    ASSERT_NE(label, nullptr);
    const QImage image = label->pixmap().toImage();
    EXPECT_EQ(label->pixmap().deviceIndependentSize().toSize(), QSize(r.size, r.size));
    // A quarter of the area is the least accepted: 625 pixels at size 50, 256 at size 32.
    EXPECT_GT(opaquePixels(image), r.size * r.size / 4);  // drawn, not an empty picture
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
    // The iOS row has the same name as the Windows row, so without the size check its smaller
    // picture would replace the Windows one in the map.
    if (r.size == 50) images[r.name] = image;
  }
  // Four different pictures.
  ASSERT_EQ(images.size(), 4u);
  // Starting `b` one past `a` compares each pair once, six pairs for four pictures.
  for (auto a = images.begin(); a != images.end(); ++a)
    for (auto b = std::next(a); b != images.end(); ++b) EXPECT_NE(a->second, b->second) << a->first.toStdString();
  place(row);
  row->adjustSize();
  saveShot(window, "platform-icons");
}

TEST_F(PicturesTest, TheDrivePictureIsDecodedOnce) {
  const QImage& drive = iconHardDrive();
  // Equal addresses mean that both calls hand out the same stored image.
  EXPECT_EQ(&drive, &iconHardDrive());
  ASSERT_FALSE(drive.isNull());
  EXPECT_EQ(drive.size(), QSize(200, 200));
  EXPECT_TRUE(drive.hasAlphaChannel());
  EXPECT_EQ(qAlpha(drive.pixel(2, 2)), 0);
  // QColor built from a QRgb drops the alpha. The bounds ask for a greenish pixel without fixing
  // its exact shade.
  const QColor light(drive.pixel(160, 129));
  EXPECT_GT(light.green(), 150);
  EXPECT_LT(light.red(), 100);
  auto* view = new QLabel;
  view->setPixmap(QPixmap::fromImage(drive));
  place(view);
  view->adjustSize();
  saveShot(window, "hard-drive");
}

}  // namespace
}  // namespace korvane::testing
