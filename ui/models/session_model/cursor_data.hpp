// One cursor's raster for the platform's custom-cursor service: the unscaled pixels, the
// raster at the view's scale and the hotspot scaled alike, and the key under which that
// raster is registered. Scales are cut so rasters stay small and visible.
#pragma once

#include <QByteArray>
#include <QImage>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace korvane {

class DebugLog;

// Longest raster side a scale may give, and the shortest a shrunk raster keeps.
inline constexpr int kMaxCursorRasterSide = 512;
inline constexpr int kMinCursorRasterSide = 12;
// Longest side of a cursor the peer may send; larger ones are refused before decoding.
inline constexpr int64_t kMaxCursorSide = 4096;

class CursorData {
 public:
  // pixels: RGBA8888 (or a palette image); raster: the same at scale 1 (shared, not
  // copied); hotspot at scale 1.
  CursorData(std::string peerId, std::string id, std::optional<QImage> pixels, QImage raster, double hotx,
             double hoty, int width, int height, DebugLog* log = nullptr);

  std::string peerId;
  std::string id;
  std::optional<QImage> pixelImage;
  double scale = 1;
  // scaledWidth x scaledHeight; null where it could not be made (the platform refuses it).
  std::optional<QImage> raster;
  double hotxOrigin, hotyOrigin;
  double hotx, hoty;
  int width, height;
  int scaledWidth, scaledHeight;
  bool scaleRejected = false;

  // Applies the scale and answers the data key of the resulting raster.
  std::string updateGetKey(double scale);
  void releasePixels() {
    pixelImage.reset();
    raster.reset();
  }

  double checkUpdateScale(double requested);
  double limitScale(double requested);
  QImage resizeWithAlpha(int w, int h) const;
  // v x 10^7, rounded half away from zero; 0 where that does not fit.
  static int64_t doubleToInt(double v);

 private:
  DebugLog* log_;
};

// The source raster shrunk or grown to w x h, each target pixel the plain mean of the
// source pixels it covers.
QImage resizeAverage(const QImage& src, int w, int h);

// A built-in cursor from an embedded PNG: the default one shown while no remote cursor
// raster is current ("-1") and the forbidden one shown while control is off ("-2").
class PredefinedCursor {
 public:
  PredefinedCursor(const char* pngBase64, std::string id, std::function<double(int)> hotxRule = {},
                   std::function<double(int)> hotyRule = {});
  // Builds raster, image and record; on a failure the cursor stays empty.
  void init(DebugLog* log = nullptr);

  const std::string id;
  std::optional<QImage> raster;
  std::optional<QImage> image;
  std::shared_ptr<CursorData> data;

 private:
  const char* base64_;
  std::function<double(int)> hotxRule_, hotyRule_;
};

// Process-wide, built on first use.
PredefinedCursor& preDefaultCursor();
PredefinedCursor& preForbiddenCursor();

}  // namespace korvane
