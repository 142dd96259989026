/*
 * Supplies a logo that follows the window's brightness, platform icons of a fixed size and a drive
 * picture decoded from bytes held in the code. The logo view looks up an asset path for the
 * current brightness, remembers the answer and redraws when it is shown, gets another parent or is
 * told to by its binding. Logo and platform pictures are drawn at the device pixel ratio to stay
 * sharp.
 */
#include "main/dialogs/pictures.hpp"

#include <QEvent>
#include <QFile>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>
#include <QVBoxLayout>

#include "main/dialogs/toast.hpp"
#include "main/theme.hpp"
#include "main/view_binding.hpp"

namespace korvane {

namespace {

// Application assets are named "assets/..."; they live in the resource under that name.
QString resourcePath(const QString& asset) { return ":/" + asset; }

// A drive: a grey body with a divide, vents and a green light; drawn by us, 200 by 200 PNG.
constexpr const char* kHardDrivePng =
    "iVBORw0KGgoAAAANSUhEUgAAAMgAAADICAYAAACtWK6eAAADHElEQVR42u3csUocURiG4bmiXMPUXkIuwMZCSGUR5BRbCFaC"
    "hZUgpE2XMjBN7mv0yK6EdcYdcWbPf2afBz4IEYNm9+XMuGrTAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
    "AAAAAAAAvLn48TNt15vNsNfnU+1RtKKwI8XS1nhiePDsqKHUcmp0HiwrtC7sabKNY/SDv7q+6Te39/3dw1P/+Ou32aeXnzv5"
    "OZSfSwdCaauJI38yorAlYjkQShspkMHLKmHYMUIZu9wKfUMuDgsQSQp5aSUOCxRJG+r0EIcFiySVDOTdDbkHykpu6Mbd6WEW"
    "7RTZD8TpYYFPkVT88iq/gOPBsQjLz8Xil1kur6ymy6zigXhgLNIEYiYQM4GYCcRMIGYCEYgJRCAmEIGYQARiAhGImUDMBGIm"
    "EDOBmAlEICYQgZhABGICEYgJRCAmEIGYCcRMIGYCMROImUAEYgIRiAlEICYQgZhABGImEDOBmAnETCBmAhGICUQgJhCBmEAE"
    "YgIRiAlEIGYCMROImUDMTjSQq+ubdx+UWYkNPReLB2IWeQIxixyISyxzieUm3dykC8QEIhATiEBMIAIxE4iZQMwEMry7h6fR"
    "r2vnt53q+61x5382/dnfy/7bv++vy3/OfyeQT3xCU//9tb/f2vZ/GPvLbxOIQE42kI/imDsSgQikusuqQ3HsNsfllkAEsrrT"
    "Y85TRCACqWpT49hNIAIRiEAEIhCXWLN8LV8gbtLnukkfes2peCCb23uBCCTEl3nzczFCIGn/p7gEIpAILxQO/ERhKh7IVy+z"
    "fKuJbzWZ498e+X8+fiBjP5fuG+Ws5EL8PPpSp4jZak6PbSCtSwYLHEde25Q0dIqIxILEkZoIXj6QTiQWLI6uiWLsUmt34y4U"
    "WyKMA7+ssG0i+SiSXSj5BRyx2FeiyM+hCb/FM1Yce5F0fv2lFVoXNo4pN+5mCy41NdmeJkKxxcOo4tSYcKKIxeaMIjUAAAAA"
    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAABvngGuF3V655jo+QAAAABJRU5ErkJggg==";

}  // namespace

// The order of the candidates is their preference: the first one present in the resources wins.
std::optional<QString> logoAssetPath(Brightness b) {
  for (const QString& candidate : logoAssetCandidatesForBrightness(b))
    if (QFile::exists(resourcePath(candidate))) return candidate;
  return std::nullopt;
}

LogoView::LogoView(QWidget* parent) : QWidget(parent) {
  setObjectName("Logo");
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  image_ = new QLabel(this);
  image_->setObjectName("image");
  image_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  l->addWidget(image_);
  bindView(this, [this] { refresh(); });
}

bool LogoView::event(QEvent* e) {
  // A new window may have another brightness.
  if (e->type() == QEvent::ParentChange || e->type() == QEvent::Show) refresh();
  return QWidget::event(e);
}

void LogoView::refresh() {
  const Brightness b = windowIsDark(window()) ? Brightness::dark : Brightness::light;
  auto it = paths_.find(b);
  // A failed lookup is stored too, as an empty optional, so the resources are searched once per
  // brightness.
  if (it == paths_.end()) it = paths_.emplace(b, logoAssetPath(b)).first;
  QPixmap picture;
  if (it->second) picture.load(resourcePath(*it->second));
  // True both without a path and when the file can't be loaded; hiding the label and zeroing the
  // margins lets the view collapse.
  if (picture.isNull()) {
    shown_.reset();
    image_->clear();
    image_->hide();
    layout()->setContentsMargins(0, 0, 0, 0);
    return;
  }
  shown_ = it->second;
  const qreal dpr = devicePixelRatioF();
  // At ratio 2 the limit is 600 by 120 pixels, so a 400 by 100 picture becomes 480 by 120 and
  // shows as 240 by 60. Smaller pictures are enlarged.
  QPixmap scaled = picture.scaled(QSize(300, 60) * dpr, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  scaled.setDevicePixelRatio(dpr);
  image_->setPixmap(scaled);
  image_->show();
  // Set on each success because the empty case above zeroes them.
  layout()->setContentsMargins(12, 12, 12, 0);
}

// A platform without a word gets an empty box of the same size, which keeps layouts aligned. The
// result has no parent, so the caller must place or delete it.
QWidget* getPlatformImage(const QString& platform, int size) {
  const QString word = platformImageWord(platform);
  if (word.isEmpty()) {
    auto* box = new QWidget;
    box->setObjectName("PlatformImage");
    box->setFixedSize(size, size);
    return box;
  }
  auto* label = new QLabel;
  label->setObjectName("PlatformImage:" + word);
  label->setFixedSize(size, size);
  const qreal dpr = label->devicePixelRatioF();
  QPixmap pm(QSize(size, size) * dpr);
  // A new pixmap's pixels are undefined, and the drawing may not cover them all.
  pm.fill(Qt::transparent);
  QSvgRenderer svg(resourcePath("assets/" + word + ".svg"));
  QPainter p(&pm);
  svg.render(&p);
  p.end();
  // Set after painting, so that the painter worked in plain pixels and the SVG filled the whole
  // pixmap.
  pm.setDevicePixelRatio(dpr);
  label->setPixmap(pm);
  return label;
}

// Decoded on the first call; later calls return the same image.
const QImage& iconHardDrive() {
  static const QImage image = QImage::fromData(QByteArray::fromBase64(kHardDrivePng), "PNG");
  return image;
}

}  // namespace korvane
