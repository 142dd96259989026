/*
 * Turns a cursor's unscaled pixels into a raster at a requested scale and names that raster with a
 * key. A key request first cuts the scale into its limits, resizes only when the rounded-up sides
 * change, moves the hotspot along and builds the key from the scale really used. Resizing starts
 * from the unscaled pixels, so a run of scale changes adds up no loss; once those pixels are
 * released, a new size leaves no raster. Two built-in cursors, decoded from embedded PNGs, are
 * wrapped in the same kind of record.
 */
#include "models/session_model/cursor_data.hpp"

#include <QBuffer>
#include <QImageReader>

#include <fmt/format.h>
#include <log/log.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/debug_log.hpp"
#include "models/session_model/session_utils.hpp"

namespace korvane {

namespace {

// ceil(v) as a raster side; the scale limits keep it small, 0 guards what they do not.
int ceilSide(double v) {
  auto r = truncToInt(std::ceil(v));
  return r ? *r : 0;
}

// A blue dot in the middle of the image.
constexpr const char* kDefaultCursorPng =
    "iVBORw0KGgoAAAANSUhEUgAAACAAAAAgCAYAAABzenr0AAAAV0lEQVR42mNgGAWjYBSMgiEJov7/x4oH1HK6OAJmScX/KKyYpo4gZDlNHUGs5TRzBC4HEBKnqQPQE9/Ic8CAR8GgzQkDWhbQtTQclPXBKBgFo2AUDEUAAJUyRZy3hdDQAAAAAElFTkSuQmCC";
// A red prohibition sign behind a white arrow pointer (palette image).
constexpr const char* kForbiddenCursorPng =
    "iVBORw0KGgoAAAANSUhEUgAAACAAAAAgCAMAAABEpIrGAAAADFBMVEUAAADcHh7///8AAABpryuAAAAABHRSTlMA////sy1AiAAAAH9JREFUeNql0kkOwCAIBVCR+9+5jaJl+mJSViDPWofGrYga8G/QuQKFuAFncQWMoBEObEEqMkAUxQRTqOEvVcCuvSoBr4j9US/Q2febgB0ajNzMsKXkVqhqpQjovWYgkei7KUj+FW7N9dXZYJBeBhqJfXDdySruSUGBXvG5G+MBrpEBs1baYEwAAAAASUVORK5CYII=";

}  // namespace

QImage resizeAverage(const QImage& srcIn, int w, int h) {
  QImage src = srcIn.convertToFormat(QImage::Format_RGBA8888);
  QImage out(w, h, QImage::Format_RGBA8888);
  if (out.isNull() || src.isNull()) return {};
  const int sw = src.width(), sh = src.height();
  for (int py = 0; py < h; ++py) {
    // Multiplying in 64 bits before dividing makes neighbouring bands meet without gaps: 32 source
    // rows into 12 give 0-1, 2-4, 5-7 and so on. When enlarging, a band could be empty, so y0 + 1
    // forces at least one row, which also keeps n below from being zero.
    int y0 = static_cast<int>(static_cast<int64_t>(py) * sh / h);
    int y1 = std::max(y0 + 1, static_cast<int>((static_cast<int64_t>(py) + 1) * sh / h));
    uchar* dst = out.scanLine(py);
    for (int px = 0; px < w; ++px) {
      int x0 = static_cast<int>(static_cast<int64_t>(px) * sw / w);
      int x1 = std::max(x0 + 1, static_cast<int>((static_cast<int64_t>(px) + 1) * sw / w));
      uint64_t sum[4] = {0, 0, 0, 0};
      for (int y = y0; y < y1; ++y) {
        const uchar* row = src.constScanLine(y);
        for (int x = x0; x < x1; ++x)
          for (int c = 0; c < 4; ++c) sum[c] += row[x * 4 + c];
      }
      uint64_t n = static_cast<uint64_t>(y1 - y0) * static_cast<uint64_t>(x1 - x0);
      // Half of n is added so the division rounds to nearest: a sum of 7 over 2 samples gives 4,
      // not 3.
      for (int c = 0; c < 4; ++c) dst[px * 4 + c] = static_cast<uchar>((sum[c] + n / 2) / n);
    }
  }
  return out;
}

// The scaled sides and hotspot start equal to the unscaled ones, matching a raster at scale 1, so
// a first request at scale 1 resizes nothing.
CursorData::CursorData(std::string peer, std::string cursorId, std::optional<QImage> pixels, QImage scaled,
                       double hx, double hy, int w, int h, DebugLog* log)
    : peerId(std::move(peer)),
      id(std::move(cursorId)),
      pixelImage(std::move(pixels)),
      raster(std::move(scaled)),
      hotxOrigin(hx),
      hotyOrigin(hy),
      hotx(hx),
      hoty(hy),
      width(w),
      height(h),
      scaledWidth(w),
      scaledHeight(h),
      log_(log) {}

int64_t CursorData::doubleToInt(double v) {
  auto r = roundToInt64(v * 10'000'000);
  return r ? *r : 0;
}

std::string CursorData::updateGetKey(double requested) {
  double s = checkUpdateScale(requested);
  // Built from the scale that checkUpdateScale settled on, so requests cut to the same limit share
  // one key. Both the fixed-point and the rounded-up sides go in: a width of 33 at 0.5 adds
  // 165000000 and 17.
  return fmt::format("{}_{}_{}_{}_{}_{}", peerId, id, doubleToInt(width * s), doubleToInt(height * s),
                     ceilSide(width * s), ceilSide(height * s));
}

double CursorData::limitScale(double requested) {
  const bool valid = std::isfinite(requested) && requested > 0;
  // A zero, negative or non-finite request falls back to the scale applied last.
  double result = scale;
  if (valid) {
    int side = std::max(width, height);
    result = side > 0 ? std::min(requested, double(kMaxCursorRasterSide) / side) : requested;
  }
  const bool rejected = !valid || result != requested;
  // Logged only at the first of a run of rejected requests; an accepted scale clears the flag and
  // arms the message again.
  if (rejected && !scaleRejected)
    printTo(log_, "Cursor " + id + ": rejected scale " + realText(requested) + " for " + std::to_string(width) + "x" +
                    std::to_string(height) + "; using " + realText(result) + " (maximum raster side " +
                    std::to_string(kMaxCursorRasterSide) + ").");
  scaleRejected = rejected;
  return result;
}

double CursorData::checkUpdateScale(double requested) {
  double s = limitScale(requested);
  int side = std::max(width, height);
  // A 32 x 32 cursor at 0.25 would shrink to 8, so the scale is raised to 12 / 32 = 0.375. Scale 1
  // is exempt, which lets a cursor smaller than 12 keep its own size there.
  if (s != 1 && side > 0) s = std::max(s, double(kMinCursorRasterSide) / side);
  const int w = ceilSide(width * s), h = ceilSide(height * s);
  if (w != scaledWidth || h != scaledHeight) {
    // Returns before scale, hotspot and scaled sides change, so these still describe the last
    // raster made, while the returned scale lets the caller build the key of the wanted one.
    if (!pixelImage) {  // released: the cache fetches the pixels again
      raster.reset();
      return s;
    }
    const bool palette = pixelImage->format() == QImage::Format_Indexed8;
    // Only shrinking a non-palette image weights colours by alpha; enlarging and palette images
    // take the plain mean.
    raster = s >= 1 || palette ? resizeAverage(*pixelImage, w, h) : resizeWithAlpha(w, h);
    scaledWidth = w;
    scaledHeight = h;
  }
  scale = s;
  // Uses the raster's real ratio rather than s, because rounding up makes them differ: 32 wide at
  // 0.4 gives 13, so a hotspot at 16 lands on 16 * 13 / 32 = 6.5, not 6.4.
  if (width > 0) hotx = hotxOrigin * scaledWidth / width;
  if (height > 0) hoty = hotyOrigin * scaledHeight / height;
  return s;
}

QImage CursorData::resizeWithAlpha(int w, int h) const {
  if (!pixelImage || w <= 0 || h <= 0) return {};
  QImage src = pixelImage->convertToFormat(QImage::Format_RGBA8888);
  QImage out(w, h, QImage::Format_RGBA8888);
  if (out.isNull()) return {};
  const int sw = src.width(), sh = src.height();
  const double fx = double(sw) / w, fy = double(sh) / h;
  for (int py = 0; py < h; ++py) {
    const int y0 = std::clamp(static_cast<int>(fy * py), 0, sh);
    const int y1 = std::clamp(static_cast<int>(fy * (py + 1)), 0, sh);
    uchar* dst = out.scanLine(py);
    for (int px = 0; px < w; ++px) {
      const int x0 = std::clamp(static_cast<int>(fx * px), 0, sw);
      const int x1 = std::clamp(static_cast<int>(fx * (px + 1)), 0, sw);
      uint64_t r = 0, g = 0, b = 0, a = 0, n = 0;
      for (int y = y0; y < y1; ++y) {
        const uchar* row = src.constScanLine(y);
        for (int x = x0; x < x1; ++x, ++n) {
          const uchar* p = row + x * 4;
          // Weighting by alpha keeps the hidden colour of transparent pixels out of the edges. One
          // opaque red and one transparent black pixel average to red 255 with alpha 128; a plain
          // mean would darken the red to 128.
          r += uint64_t(p[0]) * p[3];
          g += uint64_t(p[1]) * p[3];
          b += uint64_t(p[2]) * p[3];
          a += p[3];
        }
      }
      uchar* q = dst + px * 4;
      if (a == 0) {  // nothing visible underneath: transparent, not dark
        q[0] = q[1] = q[2] = q[3] = 0;
        continue;
      }
      q[0] = static_cast<uchar>((r + a / 2) / a);
      q[1] = static_cast<uchar>((g + a / 2) / a);
      q[2] = static_cast<uchar>((b + a / 2) / a);
      // An empty band has n at 0, but then a is 0 as well and the branch above has already moved
      // on, so this division has a non-zero n.
      q[3] = static_cast<uchar>((a + n / 2) / n);
    }
  }
  return out;
}

PredefinedCursor::PredefinedCursor(const char* pngBase64, std::string cursorId, std::function<double(int)> hotxRule,
                                   std::function<double(int)> hotyRule)
    : id(std::move(cursorId)), base64_(pngBase64), hotxRule_(std::move(hotxRule)), hotyRule_(std::move(hotyRule)) {}

void PredefinedCursor::init(DebugLog* log) {
  // Read as PNG only: a reader that also asks every image plugin whether it knows the
  // bytes loads them all, which costs the App's start more than the decoding.
  QByteArray png = QByteArray::fromBase64(QByteArray(base64_));
  QBuffer buffer(&png);
  QImageReader reader(&buffer, "PNG");
  reader.setAutoDetectImageFormat(false);
  QImage decoded = reader.read();
  if (decoded.isNull()) return;
  // Palette and every other layout become four 8-bit channels in R, G, B, A order.
  raster = decoded.convertToFormat(QImage::Format_RGBA8888);
  image.reset();
  const QImage& r = *raster;
  QImage painted(r.width(), r.height(), QImage::Format_RGBA8888);
  if (painted.isNull()) {
    printTo(log, "decodeImageFromPixels failed, pre-defined cursor " + id);
    return;
  }
  for (int y = 0; y < r.height(); ++y) std::memcpy(painted.scanLine(y), r.constScanLine(y), size_t(r.width()) * 4);
  image = painted;
  // The record gets its own deep copy as the unscaled pixels and shares the decoded image as its
  // raster. A missing hotspot rule means 0 on that axis.
  data = std::make_shared<CursorData>("", id, r.copy(), r, hotxRule_ ? hotxRule_(r.width()) : 0,
                                      hotyRule_ ? hotyRule_(r.height()) : 0, r.width(), r.height(), log);
}

// The hotspot rules halve the decoded sides, so the hotspot follows the embedded image if that is
// replaced by one of another size.
PredefinedCursor& preDefaultCursor() {
  static PredefinedCursor c = [] {
    PredefinedCursor p(kDefaultCursorPng, "-1", [](int w) { return w / 2.0; }, [](int h) { return h / 2.0; });
    p.init();
    return p;
  }();
  return c;
}

// Passes no hotspot rules, so the hotspot is the top-left corner. CursorModel::shown tests for the
// id "-2", so the two must change together.
PredefinedCursor& preForbiddenCursor() {
  static PredefinedCursor c = [] {
    PredefinedCursor p(kForbiddenCursorPng, "-2");
    p.init();
    return p;
  }();
  return c;
}

}  // namespace korvane
