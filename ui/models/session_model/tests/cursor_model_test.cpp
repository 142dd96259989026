// The cursor's image half: rasters and their keys, the bounded caches, fetching released
// pixels again, platform cursors registered once per key, and hostile cursor input.
#include <QBuffer>
#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <array>
#include <cmath>
#include <limits>

#include "bridge_fixture.hpp"
#include "common/debug_log.hpp"
#include "common/timer_service.hpp"
#include "models/native_model/custom_cursor.hpp"
#include "models/session_model/cursor_model.hpp"

namespace korvane::testing {
namespace {

// Width x height RGBA bytes, every pixel (r, g, b, a).
std::vector<uint8_t> solid(int w, int h, uint8_t r = 200, uint8_t g = 10, uint8_t b = 20, uint8_t a = 255) {
  // Appended pixel by pixel in R, G, B, A order; a product of zero or less gives an empty vector.
  std::vector<uint8_t> out;
  for (int i = 0; i < w * h; ++i) out.insert(out.end(), {r, g, b, a});
  return out;
}

// Makes a cursor record without a model around it. The same image is passed for both image
// arguments.
CursorData record(int w, int h, double hx = 0, double hy = 0, DebugLog* log = nullptr, std::string peer = "p",
                  std::string id = "c") {
  auto px = solid(w, h);
  // QImage only wraps the bytes it is given, and px dies when this function returns, so the copy
  // is what gives the record pixels of its own.
  QImage img = QImage(px.data(), w, h, w * 4, QImage::Format_RGBA8888).copy();
  return CursorData(std::move(peer), std::move(id), img, img, hx, hy, w, h, log);
}

// The scale used can differ from the one asked for, and the size, hotspot and raster must all
// follow the one used.
TEST(CursorData, ScalesCutRaisedAndApplied) {
  struct Case {
    int w, h;
    double hx, hy, request;
    double scale;
    int sw, sh;
    double hotx, hoty;
  };
  // A request of 20 for 32 pixels would need 640, so it is cut to 512 / 32 = 16. For 21 x 15 at
  // 0.5 the width would be 10.5, so the scale becomes 12 / 21, and the height 15 * 12 / 21 = 8.57
  // is rounded up to 9. In the second row the height of 6 may stay below the floor that the width
  // meets.
  const Case cases[] = {
      {32, 32, 0, 0, 20, 16, 512, 512, 0, 0},             // cut to 512 / 32
      {64, 32, 0, 0, 0.1, 0.1875, 12, 6, 0, 0},           // raised to 12 / 64
      {64, 48, 10, 7, 0.5, 0.5, 32, 24, 5, 3.5},          // hotspot scaled with the raster
      {21, 15, 0, 0, 0.5, 12.0 / 21, 12, 9, 0, 0},        // the 12-pixel floor
      {32, 32, 16, 16, 1, 1, 32, 32, 16, 16},             // scale 1: no floor, no re-raster
      {8, 4, 2, 2, 2, 2, 16, 8, 4, 4},                    // grown
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + "@" + std::to_string(c.request));
    CursorData d = record(c.w, c.h, c.hx, c.hy);
    // QImage's cache key changes when an image is replaced or written to, so an equal key later
    // shows that the raster was left alone.
    const qint64 raster0 = d.raster->cacheKey();
    EXPECT_DOUBLE_EQ(d.checkUpdateScale(c.request), c.scale);
    EXPECT_EQ(d.scaledWidth, c.sw);
    EXPECT_EQ(d.scaledHeight, c.sh);
    EXPECT_DOUBLE_EQ(d.hotx, c.hotx);
    EXPECT_DOUBLE_EQ(d.hoty, c.hoty);
    ASSERT_TRUE(d.raster);
    // The raster itself must have the new size, not only the fields that describe it.
    EXPECT_EQ(d.raster->size(), QSize(c.sw, c.sh));
    if (c.request == 1) {
      EXPECT_EQ(d.raster->cacheKey(), raster0);
    }
  }
}

TEST(CursorData, RefusedScalesKeepTheCurrentOneAndLogOncePerRun) {
  DebugLog log;
  DebugLog::Capture cap(log);
  CursorData d = record(32, 32, 0, 0, &log);
  // Two refusals in a row form one run and give one log line.
  d.checkUpdateScale(20);
  d.checkUpdateScale(20);
  EXPECT_EQ(cap.matching("Cursor c: rejected scale").size(), 1u);
  EXPECT_TRUE(cap.contains("Cursor c: rejected scale 20.0 for 32x32; using 16.0 (maximum raster side 512)."));
  d.checkUpdateScale(0.5);  // accepted: the next refusal logs again
  // These have no nearest usable value, so the current 0.5 stays. That differs from 20, which was
  // brought down to the maximum of 16.
  for (double bad : {std::nan(""), 0.0, -2.0, double(INFINITY)}) {
    SCOPED_TRACE(bad);
    EXPECT_DOUBLE_EQ(d.checkUpdateScale(bad), 0.5);
    EXPECT_EQ(d.scaledWidth, 16);
  }
  // One line for the two requests of 20 and one for all four bad values, which again form a single
  // run.
  EXPECT_EQ(cap.matching("rejected scale").size(), 2u);
}

TEST(CursorData, KeysJoinPeerIdAndSizes) {
  CursorData d = record(16, 16, 0, 0, nullptr, "123", "7");
  // After peer and id come width and height times 10,000,000, then the whole raster sides: 16
  // becomes 160000000 and 16.
  EXPECT_EQ(d.updateGetKey(1), "123_7_160000000_160000000_16_16");
  // The seventh decimal of the size changes the key, not the raster.
  EXPECT_EQ(d.updateGetKey(1.5), "123_7_240000000_240000000_24_24");
  // 16 * 1.49999999 = 23.99999984, which gives 239999998 in the key but still rounds up to a side
  // of 24.
  EXPECT_EQ(d.updateGetKey(1.49999999), "123_7_239999998_239999998_24_24");
  EXPECT_EQ(d.scaledWidth, 24);
  // The reverse case: the excess over 24 is too small for the seventh decimal, yet the side is
  // rounded up to 25.
  EXPECT_EQ(d.updateGetKey(1.5000000001), "123_7_240000000_240000000_25_25");
}

// The key is worked out from the size alone, so it can be had without pixels. There is nothing to
// make a 16 x 16 raster from, and the old one would not fit the new key, so it goes.
TEST(CursorData, ReleasedPixelsDropTheRasterOnASizeChange) {
  CursorData d = record(32, 32);
  d.releasePixels();
  EXPECT_EQ(d.updateGetKey(0.5), "p_c_160000000_160000000_16_16");
  EXPECT_FALSE(d.raster);
  EXPECT_EQ(d.scaledWidth, 32);  // nothing else changed
}

TEST(CursorData, AlphaWeightedShrink) {
  // Both source pixels merge into one. Colours are weighted by alpha and alpha is a plain mean: in
  // the last case colour is 255 * 85 / (255 + 85) = 63.75, rounded to 64, and alpha is (255 + 85)
  // / 2 = 170.
  struct Case {
    std::vector<uint8_t> src;  // 2 x 1
    std::array<int, 4> want;
  };
  const Case cases[] = {
      {{255, 0, 0, 0, 0, 0, 255, 0}, {0, 0, 0, 0}},           // fully transparent: transparent black
      {{255, 0, 0, 255, 0, 0, 255, 0}, {255, 0, 0, 128}},     // the invisible blue does not tint
      {{100, 0, 0, 100, 200, 0, 0, 100}, {150, 0, 0, 100}},   // equal weights: plain mean
      {{0, 0, 0, 255, 255, 255, 255, 85}, {64, 64, 64, 170}},
  };
  for (const Case& c : cases) {
    QImage img = QImage(c.src.data(), 2, 1, 8, QImage::Format_RGBA8888).copy();
    CursorData d("", "x", img, img, 0, 0, 2, 1);
    QImage out = d.resizeWithAlpha(1, 1);
    // Read as bytes, not through pixel(), so the result must be stored in R, G, B, A byte order
    // with colours not multiplied by alpha.
    const uchar* p = out.constScanLine(0);
    EXPECT_EQ((std::array<int, 4>{p[0], p[1], p[2], p[3]}), c.want);
  }
}

// The cursor a raster made before it was built from the pixels: the raster encoded to
// PNG, decoded and checked against the size it claims, then made a cursor.
QByteArray pngOf(const QImage& image) {
  QByteArray out;
  QBuffer buffer(&out);
  buffer.open(QIODevice::WriteOnly);
  // A null image cannot be saved; the empty bytes returned then fail to load in cursorOfPng, which
  // is how a null raster is refused on this path.
  if (!image.save(&buffer, "PNG")) return {};
  return out;
}

std::optional<QCursor> cursorOfPng(const QByteArray& png, int width, int height, double hotx, double hoty) {
  QImage image;
  // The size must match exactly: a decoded image larger than claimed is refused just like a
  // smaller one.
  if (!image.loadFromData(png, "PNG") || image.width() != width || image.height() != height) return std::nullopt;
  auto inside = [](double v, int side) {
    // The clamp happens on the real number, before the cast, since casting a NaN or a value beyond
    // int is undefined. Fractions are cut off: 7.5 in a width of 40 gives 7. The inner max keeps
    // the upper bound from falling below 0 for an empty side.
    return std::isnan(v) ? 0 : static_cast<int>(std::clamp(v, 0.0, static_cast<double>(std::max(side - 1, 0))));
  };
  return QCursor(QPixmap::fromImage(image), inside(hotx, width), inside(hoty, height));
}

QByteArray rgbaBytes(const QImage& image) {
  // Brings any source format, palettes included, to one byte layout so that equal pictures give
  // equal bytes.
  const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
  QByteArray bytes;
  // Copied row by row with exactly width * 4 bytes, so the image's line stride has no influence.
  for (int y = 0; y < rgba.height(); ++y)
    bytes.append(reinterpret_cast<const char*>(rgba.constScanLine(y)), rgba.width() * 4);
  return bytes;
}

// Pixels of every kind, at every kind of scale, give the same cursor built directly as
// through their PNG form; and Python's own reading of that PNG (a reader written against
// the file format) finds the raster's bytes, so the PNG form never altered a pixel.
TEST(PlatformCursors, BuiltFromPixelsAsFromTheirPngForm) {
  // A QPixmap cannot be made before the GUI application object exists.
  app();
  // The script walks the chunks (length, type, body, checksum), joins and inflates the IDAT data,
  // undoes the row filters and prints width, height and SHA-256 for each file. It accepts only
  // 8-bit RGBA, colour type 6.
  const char* reader = R"PY(
import sys, zlib, struct, hashlib
for path in sys.argv[1:]:
    d = open(path, 'rb').read()
    assert d[:8] == b'\x89PNG\r\n\x1a\n'
    pos, idat = 8, b''
    while pos < len(d):
        n, t = struct.unpack('>I4s', d[pos:pos + 8]); body = d[pos + 8:pos + 8 + n]; pos += 12 + n
        if t == b'IHDR': w, h, depth, ct = struct.unpack('>IIBB', body[:10])
        if t == b'IDAT': idat += body
    assert depth == 8 and ct == 6
    raw, bpp, stride, out, prev = zlib.decompress(idat), 4, w * 4, bytearray(), bytearray(w * 4)
    for y in range(h):
        f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0; b = prev[i]; c = prev[i - bpp] if i >= bpp else 0
            if f == 1: line[i] = (line[i] + a) & 255
            elif f == 2: line[i] = (line[i] + b) & 255
            elif f == 3: line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c; pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        out += line; prev = line
    print(w, h, hashlib.sha256(bytes(out)).hexdigest())
)PY";
  // pixel is called with the running index, row by row from the top-left. The copy detaches the
  // image from px, which is local to the call.
  auto image = [](int w, int h, auto pixel) {
    std::vector<uint8_t> px;
    for (int i = 0; i < w * h; ++i) {
      const std::array<uint8_t, 4> p = pixel(i);
      px.insert(px.end(), p.begin(), p.end());
    }
    return QImage(px.data(), w, h, w * 4, QImage::Format_RGBA8888).copy();
  };
  // A fixed start value makes the noise the same on every run. It is captured by reference, so
  // each noise image continues the sequence instead of repeating the one before.
  uint32_t seed = 12345;
  auto noise = [&seed](int) {
    std::array<uint8_t, 4> p;
    // Takes bits 16 to 23 because the low bits of such a generator repeat after short periods. The
    // unsigned multiplication may wrap.
    for (uint8_t& c : p) c = uint8_t((seed = seed * 1103515245u + 12345u) >> 16);
    return p;
  };
  struct Case {
    const char* name;
    QImage pixels;
    double hx, hy;
  };
  // Some hotspots lie outside their image on purpose, such as 30 in a height of 24 and -2, so that
  // clamping is compared on both paths too. Colour under zero alpha is the kind of data a
  // premultiplied format would lose.
  const Case cases[] = {
      {"noise", image(40, 24, noise), 7.5, 30},
      {"colour under no alpha", image(17, 9, [](int i) { return std::array<uint8_t, 4>{uint8_t(i), 200, 3, 0}; }), -2, 4},
      {"opaque", image(32, 32, [](int i) { return std::array<uint8_t, 4>{uint8_t(i * 7), uint8_t(i), 9, 255}; }), 16, 16},
      {"one pixel", image(1, 1, noise), 0.5, 0.5},
      {"tall", image(3, 130, noise), 1, 129},
      {"forbidden", *preForbiddenCursor().raster, 0, 0},
      {"palette", preForbiddenCursor().raster->convertToFormat(QImage::Format_Indexed8), 3, 3},
  };
  QTemporaryDir dir;
  QStringList files, wants;
  for (const Case& c : cases) {
    for (double scale : {1.0, 0.5, 0.3, 2.0, 3.7}) {
      SCOPED_TRACE(std::string(c.name) + " @" + std::to_string(scale));
      const QImage& px = c.pixels;
      CursorData d("p", "c", px, px, c.hx, c.hy, px.width(), px.height());
      d.checkUpdateScale(scale);
      ASSERT_TRUE(d.raster);
      // A new registry for each pass, so the key "k" is never taken already.
      CustomCursors cursors;
      ASSERT_TRUE(cursors.registerCursor("k", *d.raster, d.scaledWidth, d.scaledHeight, d.hotx, d.hoty));
      const QCursor direct = *cursors.cursor("k");
      const QByteArray png = pngOf(*d.raster);
      auto old = cursorOfPng(png, d.scaledWidth, d.scaledHeight, d.hotx, d.hoty);
      ASSERT_TRUE(old);
      // From here the two cursors are compared in hotspot, size and pixels; the pixels are first
      // brought to one format so that only their values count.
      EXPECT_EQ(direct.hotSpot(), old->hotSpot());
      EXPECT_EQ(direct.pixmap().size(), old->pixmap().size());
      EXPECT_EQ(direct.pixmap().toImage().convertToFormat(QImage::Format_ARGB32),
                old->pixmap().toImage().convertToFormat(QImage::Format_ARGB32));
      // What the cursor of a Linux or Windows peer was resized from: the pixels once more.
      QImage again;
      ASSERT_TRUE(again.loadFromData(pngOf(px), "PNG"));
      EXPECT_EQ(rgbaBytes(again), rgbaBytes(px));
      // Other formats, such as a palette raster, are left out, since the script insists on RGBA
      // and the hash is taken over RGBA bytes.
      if (d.raster->format() == QImage::Format_RGBA8888) {
        const QString path = dir.filePath(QString("%1.png").arg(files.size()));
        // The file object ends with this block and closes the file, so all the bytes are on disk
        // before Python opens it.
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(png);
        files << path;
        // Has the form of the line the script prints, and is added in step with files, so both
        // outputs are in the same order.
        wants << QString("%1 %2 %3").arg(d.scaledWidth).arg(d.scaledHeight).arg(
                     QString(QCryptographicHash::hash(rgbaBytes(*d.raster), QCryptographicHash::Sha256).toHex()));
      }
    }
  }
  QProcess py;
  // One process reads all the files, rather than one start of the interpreter per image.
  py.start("/usr/bin/python3", QStringList{"-c", reader} + files);
  ASSERT_TRUE(py.waitForFinished(120000));
  // The final newline is the one print adds after the last file. On a mismatch the script's error
  // output, such as a failed assert, is shown.
  EXPECT_EQ(QString(py.readAllStandardOutput()), wants.join("\n") + "\n") << py.readAllStandardError().toStdString();
}

// Rasters the platform cannot take are refused on both paths alike.
TEST(PlatformCursors, RefusedAlikeBuiltFromPixelsOrThePngForm) {
  app();
  auto px = solid(16, 8);
  const QImage img = QImage(px.data(), 16, 8, 16 * 4, QImage::Format_RGBA8888).copy();
  struct Case {
    const char* name;
    QImage raster;
    int w, h;
  };
  // The swapped case has the same number of pixels as the image, so a check of the byte count
  // alone would let it pass.
  const Case cases[] = {
      {"null", QImage(), 16, 8},         {"null, no size", QImage(), 0, 0}, {"narrower", img, 17, 8},
      {"shorter", img, 16, 9},           {"swapped", img, 8, 16},           {"fits", img, 16, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CustomCursors cursors;
    const bool direct = cursors.registerCursor("k", c.raster, c.w, c.h, 0, 0);
    EXPECT_EQ(direct, cursorOfPng(pngOf(c.raster), c.w, c.h, 0, 0).has_value());
    // A refused raster must leave no entry behind, or a later lookup would find a cursor that was
    // never made.
    EXPECT_EQ(cursors.has("k"), direct);
    // Agreement alone would also hold if both paths refused everything; this fixes which case must
    // succeed.
    EXPECT_EQ(direct, std::string(c.name) == "fits");
  }
}

TEST(PredefinedCursors, BuiltFromTheirEmbeddedImages) {
  auto& dot = preDefaultCursor();
  ASSERT_TRUE(dot.data);
  // The built-in cursors have the fixed ids "-1" and "-2".
  EXPECT_EQ(dot.data->id, "-1");
  EXPECT_EQ(dot.raster->size(), QSize(32, 32));
  // The hotspot is the middle of the 32 x 32 image, where the dot must be opaque while the corner
  // stays transparent.
  EXPECT_DOUBLE_EQ(dot.data->hotx, 16);
  EXPECT_DOUBLE_EQ(dot.data->hoty, 16);
  EXPECT_EQ(qAlpha(dot.raster->pixel(16, 16)), 255);
  EXPECT_EQ(qAlpha(dot.raster->pixel(0, 0)), 0);
  EXPECT_GT(qBlue(dot.raster->pixel(16, 16)), qRed(dot.raster->pixel(16, 16)));
  auto& forbidden = preForbiddenCursor();
  ASSERT_TRUE(forbidden.data);
  EXPECT_EQ(forbidden.data->id, "-2");
  EXPECT_EQ(forbidden.raster->format(), QImage::Format_RGBA8888);
  EXPECT_DOUBLE_EQ(forbidden.data->hotx, 0);
  EXPECT_EQ(qRed(forbidden.raster->pixel(28, 20)), 220);  // the ring, right of the arrow
}

// A model without a session, with the show-remote-cursor state and the core's kept cursors
// as the test sets them.
class CursorCacheTest : public BridgeTest {
 protected:
  void SetUp() override {
    // The base fixture is set up first; the session parent and the model are built on top of it.
    BridgeTest::SetUp();
    parent = std::make_shared<SessionParent>();
    CursorEnv env;
    env.log = &log;
    // Read at each call through this, so a test can switch showRemote after the model exists. Only
    // peer "123" ever shows its cursor.
    env.showsRemoteCursor = [this](const std::string& peer) { return peer == "123" && showRemote; };
    env.fetchShape = [this](const std::string& id) -> QCoro::Task<std::optional<bridge::CursorShape>> {
      // Counted before the wait, so a test sees that a fetch has started without advancing the
      // clock.
      ++fetches;
      // The answer takes 10 ms of virtual time. It arrives only when a test advances the timers,
      // which leaves room to act while the fetch is under way.
      co_await sleepFor(timers, 10);
      // Thrown after the wait, so the error reaches the model through the awaited task and not
      // from the call itself.
      if (id == "broken") throw std::runtime_error("gone");
      auto it = kept.find(id);
      if (it == kept.end()) co_return std::nullopt;
      co_return it->second;
    };
    model = std::make_unique<CursorModel>(parent, timers, std::function<QSizeF()>{}, env);
    // Must be the peer that showsRemoteCursor accepts; it also becomes part of the cursor keys.
    model->peerId = "123";
  }
  void arrive(const std::string& id, int w = 4, int h = 4, uint8_t r = 9) {
    // A failed ASSERT in a helper leaves only the helper; the test goes on but is marked as
    // failed. The hotspot is (1, 1) throughout.
    ASSERT_TRUE(model->updateCursorData(id, 1, 1, w, h, solid(w, h, r)));
  }
  // Selecting takes both calls: setId names the cursor, and updateCursorId then shows it or starts
  // a fetch if nothing is cached.
  void current(const std::string& id) {
    model->setId(id);
    model->updateCursorId();
  }
  // Keeps the model's own order, which the tests rely on to see the oldest image first.
  std::vector<std::string> imageIds() const {
    std::vector<std::string> out;
    for (auto& c : model->images()) out.push_back(c.id);
    return out;
  }

  DebugLog log;
  // Declared after log, so the capture ends before the log it listens to is destroyed.
  DebugLog::Capture cap{log};
  VirtualTimerService timers;
  std::shared_ptr<SessionParent> parent;
  // Declared after timers and parent, so it is destroyed before them.
  std::unique_ptr<CursorModel> model;
  bool showRemote = false;
  int fetches = 0;
  std::map<std::string, bridge::CursorShape> kept;
};

TEST_F(CursorCacheTest, PositionEventsOfThePeer) {
  std::vector<std::pair<double, double>> moves;
  parent->moveMouse = [&](double x, double y) -> QCoro::Task<> {
    moves.push_back({x, y});
    co_return;
  };
  struct Case {
    // An absolute virtual time; the loop advances the timers by the difference, so the rows must
    // be in rising order.
    int64_t atMs;
    json event;
    bool control;
    double x, y;
  };
  // The first event starts the count; the peer's pointer takes control from 2 whole seconds.
  const Case cases[] = {
      {0, {{"x", "10"}, {"y", "20"}}, true, 10, 20},
      {1999, {{"x", "11.5"}, {"y", "-3"}}, true, 11.5, -3},
      {2000, {{"x", "abc"}, {"y", "1"}}, false, 11.5, -3},  // malformed: no move
      {2500, {{"x", 5}, {"y", 6}}, false, 11.5, -3},        // numbers, not texts
      {2600, {{"x", "7"}, {"y", "8"}}, false, 7, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.atMs);
    timers.advance(c.atMs - timers.nowMs());
    model->updateCursorPosition(c.event, "123");
    // The row at 2000 ms loses control although its x cannot be read, so the time is judged apart
    // from the coordinates.
    EXPECT_EQ(model->gotMouseControl, c.control);
    EXPECT_DOUBLE_EQ(model->x, c.x);
    EXPECT_DOUBLE_EQ(model->y, c.y);
  }
  EXPECT_EQ(model->lastPeerMouseMs, 2600);
  // Places the cursor one pixel inside the new origin, at (101, 51), and sends a mouse move to the
  // origin itself.
  model->updateDisplayOrigin(100, 50);
  EXPECT_DOUBLE_EQ(model->displayOriginX, 100);
  EXPECT_DOUBLE_EQ(model->x, 101);
  EXPECT_DOUBLE_EQ(model->y, 51);
  // With false the origin changes alone: the cursor stays at 101 and no move is sent.
  model->updateDisplayOrigin(7, 8, false);
  EXPECT_DOUBLE_EQ(model->displayOriginY, 8);
  EXPECT_DOUBLE_EQ(model->x, 101);
  model->updateDisplayOriginWithCursor(1, 2, 3, 4);
  EXPECT_DOUBLE_EQ(model->displayOriginX, 1);
  EXPECT_DOUBLE_EQ(model->y, 4);
  // Two moves for three calls, and both go to the origin: the last call put the cursor at (3, 4)
  // but sent (1, 2).
  EXPECT_EQ(moves, (std::vector<std::pair<double, double>>{{100, 50}, {1, 2}}));
  // A new connection counts again from its first event.
  model->clear();
  model->updateCursorPosition({{"x", "1"}, {"y", "1"}}, "123");
  EXPECT_TRUE(model->gotMouseControl);
}

// showRemote is false by default, so the image of "a" is dropped once "b" is current and has
// arrived.
TEST_F(CursorCacheTest, HiddenRemoteCursorKeepsOnlyTheCurrentImage) {
  model->setId("a");
  arrive("a");
  model->setId("b");
  arrive("b");
  EXPECT_EQ(imageIds(), std::vector<std::string>{"b"});
  EXPECT_FALSE(model->currentImage().isNull());
}

TEST_F(CursorCacheTest, ShownRemoteCursorKeeps64ImagesOldestNonCurrentFirst) {
  showRemote = true;
  model->setId("0");
  arrive("0");
  // Together with "0" this makes 65 images, one above the limit, so the oldest must go.
  for (int i = 1; i < 65; ++i) {
    model->setId(std::to_string(i));
    arrive(std::to_string(i));
  }
  auto ids = imageIds();
  ASSERT_EQ(ids.size(), 64u);
  EXPECT_EQ(ids.front(), "1");
  EXPECT_EQ(ids.back(), "64");
  // The current one is never the one disposed, however old.
  model->setId("1");
  model->updateCursorId();
  // Arrives without being selected, so "1" is still current. It is now the oldest as well, and "2"
  // is dropped in its place.
  arrive("65");
  ids = imageIds();
  EXPECT_EQ(ids.size(), 64u);
  EXPECT_NE(std::find(ids.begin(), ids.end(), "1"), ids.end());
  EXPECT_EQ(std::find(ids.begin(), ids.end(), "2"), ids.end());
}

TEST_F(CursorCacheTest, SwitchedAwayPixelsAndRecordsStayBounded) {
  // "x" never arrives; it only makes sure that none of the 66 cursors below is the current one.
  model->setId("x");
  for (int i = 0; i < 66; ++i) arrive("s" + std::to_string(i));
  EXPECT_LE(model->switchedAwayIds().size(), 64u);
  EXPECT_LE(model->dataById().size(), 64u);
  auto oldest = model->dataById().find("s0");
  // Either outcome is allowed for the oldest: its record is gone, or it remains without its
  // pixels.
  EXPECT_TRUE(oldest == model->dataById().end() || !oldest->second->pixelImage);
  ASSERT_TRUE(model->dataById().count("s65"));
  EXPECT_TRUE(model->dataById().at("s65")->pixelImage);
}

TEST_F(CursorCacheTest, RestorePixelsOnlyForTheCurrentIdOnceAtATime) {
  kept["c"] = {2, 3, 4, 4, solid(4, 4, 77)};
  current("c");  // nothing cached: one fetch starts
  EXPECT_EQ(fetches, 1);
  // Neither call may start a fetch: "c" already has one under way, and "other" is not the current
  // id.
  detach(model->restorePixels("c"));
  detach(model->restorePixels("other"));
  EXPECT_EQ(fetches, 1);
  EXPECT_EQ(model->pendingFetches(), 1u);
  timers.advance(10);
  EXPECT_EQ(model->pendingFetches(), 0u);
  EXPECT_EQ(qRed(model->currentImage().pixel(0, 0)), 77);
  EXPECT_DOUBLE_EQ(model->hotx, 2);
  EXPECT_DOUBLE_EQ(model->hoty, 3);
}

TEST_F(CursorCacheTest, FetchesThatFailOrAnswerLateChangeNothingOrMarkUnavailable) {
  struct Case {
    std::string id;
    bool clearFirst;
    std::optional<std::string> unavailable;
    const char* logLine;
  };
  kept["late"] = {0, 0, 1, 1, solid(1, 1)};
  // Three bytes for a 2 x 2 image, which needs 2 * 2 * 4 = 16: the core answers, but the shape is
  // refused.
  kept["bad"] = {0, 0, 2, 2, {1, 2, 3}};
  const Case cases[] = {
      {"late", true, std::nullopt, nullptr},
      {"missing", false, "missing", "Cursor missing is not kept by the core"},
      {"broken", false, "broken", "Failed to fetch cursor broken: gone"},
      {"bad", false, "bad", "Failed to fetch cursor bad: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    current(c.id);
    // Clears while the fetch is still waiting. Its answer then belongs to a past state and must
    // neither fill the cache nor mark the id unavailable.
    if (c.clearFirst) model->clear();
    timers.advance(10);
    EXPECT_EQ(model->unavailableId(), c.unavailable);
    EXPECT_EQ(model->dataById().count(c.id), 0u);
    EXPECT_TRUE(model->currentImage().isNull());
    if (c.logLine) {
      EXPECT_TRUE(cap.contains(c.logLine));
    }
    // Unavailable: asking again starts no fetch.
    int before = fetches;
    detach(model->restorePixels(c.id));
    // After a clear the id can be asked for again, so one new fetch starts; an id marked
    // unavailable starts none.
    EXPECT_EQ(fetches, before + (c.unavailable ? 0 : 1));
    // Lets a fetch started just above finish, so that the next case begins with none pending.
    timers.advance(10);
  }
}

TEST_F(CursorCacheTest, HostileCursorsAreRefusedWithoutReading) {
  struct Case {
    int64_t w, h;
    std::size_t bytes;
  };
  // 4 x 4 needs exactly 64 bytes, so 63 and 65 both fail. Two negative sides also multiply to 64
  // bytes, and 5000 x 1 matches its 20000, so the sides must be checked on their own. The huge
  // sides have products beyond 64 bits.
  const Case cases[] = {{4, 4, 63}, {4, 4, 65}, {0, 4, 0}, {4, 0, 0}, {-4, -4, 64}, {5000, 1, 20000},
                        {1LL << 32, 1LL << 32, 16}, {INT64_MAX, 2, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    model->setId("h");
    std::vector<uint8_t> bytes(c.bytes, 1);
    EXPECT_FALSE(model->updateCursorData("h", 0, 0, c.w, c.h, bytes));
    // Marked unavailable, so the model does not go on asking for the same cursor.
    EXPECT_EQ(model->unavailableId(), "h");
    EXPECT_EQ(model->dataById().count("h"), 0u);
  }
}

TEST_F(CursorCacheTest, WindowsPeersResizeFromTheirPixels) {
  parent->ffiModel.pi.platform = "Windows";
  model->setId("w");
  arrive("w", 8, 8, 123);
  auto d = model->currentData();
  ASSERT_TRUE(d && d->pixelImage);
  EXPECT_EQ(qRed(d->pixelImage->pixel(3, 3)), 123);
  // Half of 8 would be 4 pixels, so the scale is raised to 12 / 8 = 1.5 and the raster grows
  // instead.
  d->checkUpdateScale(0.5);
  ASSERT_TRUE(d->raster);
  EXPECT_EQ(d->raster->size(), QSize(12, 12));  // 12-pixel floor
  EXPECT_EQ(qRed(d->raster->pixel(5, 5)), 123);
}

// The key decides whether a platform cursor is made: the same record at the same size finds the
// one already registered.
TEST_F(CursorCacheTest, PlatformCursorsRegisterOncePerKey) {
  model->setId("k");
  arrive("k", 16, 16);
  auto d = model->currentData();
  auto first = buildCursorOfCache(*model, d.get(), 1, &log);
  ASSERT_TRUE(first);
  buildCursorOfCache(*model, d.get(), 1, &log);
  EXPECT_EQ(cap.matching("Register custom cursor with key ").size(), 1u);
  // The model's generation comes before the record's own key, which holds peer, id and sizes.
  const std::string key1 = std::to_string(model->generation) + "_123_k_160000000_160000000_16_16";
  EXPECT_TRUE(cap.contains("Register custom cursor with key " + key1 + " (1.0,1.0)"));
  EXPECT_EQ(model->shownKey(), key1);
  EXPECT_EQ(first->pixmap().size(), QSize(16, 16));
  EXPECT_EQ(first->hotSpot(), QPoint(1, 1));
  // A second scale: a second key and registration.
  auto second = buildCursorOfCache(*model, d.get(), 2, &log);
  EXPECT_EQ(cap.matching("Register custom cursor with key ").size(), 2u);
  EXPECT_EQ(second->pixmap().size(), QSize(32, 32));
  EXPECT_EQ(model->platformCursors().size(), 2u);
  // No cursor: the one shown last.
  EXPECT_EQ(buildCursorOfCache(*model, nullptr, 1)->pixmap().size(), QSize(32, 32));
  // The forbidden cursor is shown but never becomes the one shown last.
  auto forbidden = preForbiddenCursor().data;
  ASSERT_TRUE(buildCursorOfCache(*model, forbidden.get(), 1, &log));
  // Still the 32-pixel cursor: a later call without a cursor must not bring back the forbidden
  // sign.
  EXPECT_EQ(model->shownKey(), std::to_string(model->generation) + "_123_k_320000000_320000000_32_32");
}

TEST_F(CursorCacheTest, ClearDeletesThePlatformCursorsInTheOrderTheyWereMade) {
  showRemote = true;
  // Registered "z" first: the order of the keys themselves would put "a" first.
  for (const char* id : {"z", "a", "m"}) {
    model->setId(id);
    arrive(id, 8, 8);
    auto d = model->currentData();
    ASSERT_TRUE(buildCursorOfCache(*model, d.get(), 1, &log));
  }
  // Empties the capture so that only what clear writes is looked at.
  cap.clear();
  model->clear();
  std::vector<std::string> deleted;
  for (const std::string& line : cap.matching("deleting cursor with key "))
    deleted.push_back(line.substr(line.find("_123_") + 5, 1));
  // The single letter after "_123_" in each key is the cursor id, and the letters must come in the
  // order of registration.
  EXPECT_EQ(deleted, (std::vector<std::string>{"z", "a", "m"}));
  EXPECT_EQ(model->platformCursors().size(), 0u);
  EXPECT_FALSE(model->shownKey());
  // Nothing is deleted twice.
  cap.clear();
  model->clear();
  EXPECT_TRUE(cap.matching("deleting cursor with key ").empty());
}

// The hotspot the peer sends is brought inside the raster before it becomes a whole pixel:
// far-out and non-finite values land on the nearest edge (0 for not a number).
TEST(PlatformCursors, HotspotsAreClampedIntoTheRasterAsReals) {
  app();  // the cursors are made of pixmaps
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double hx, hy;
    QPoint want;
  };
  // 7.9 becomes 7, since fractions are cut and not rounded. 1e10 does not fit an int, so it has to
  // be brought down to 15 before the conversion.
  const Case cases[] = {{7.9, 3.2, {7, 3}},     {15, 15, {15, 15}},  {16, 40, {15, 15}},  {-0.5, -3, {0, 0}},
                        {1e10, 3e9, {15, 15}},  {-1e10, -3e9, {0, 0}}, {1e300, -1e300, {15, 0}},
                        {inf, -inf, {15, 0}},   {std::nan(""), 5, {0, 5}}};
  auto px = solid(16, 16);
  QImage img = QImage(px.data(), 16, 16, 16 * 4, QImage::Format_RGBA8888).copy();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.hx) + "," + std::to_string(c.hy));
    CustomCursors cursors;
    ASSERT_TRUE(cursors.registerCursor("k", img, 16, 16, c.hx, c.hy));
    EXPECT_EQ(cursors.cursor("k")->hotSpot(), c.want);
  }
}

TEST_F(CursorCacheTest, ReleasedRasterWithoutKeyShowsTheLastCursorAndFetchesAgain) {
  EXPECT_FALSE(buildCursorOfCache(*model, nullptr, 1));  // nothing shown yet: the view decides
  // The core keeps the cursor with another red value than arrive uses, and in the same 16 x 16
  // size.
  kept["r"] = {0, 0, 16, 16, solid(16, 16, 5)};
  model->setId("r");
  arrive("r", 16, 16);
  auto d = model->currentData();
  // Registers the 16-pixel cursor, which becomes the one shown last and serves as the fallback
  // below.
  buildCursorOfCache(*model, d.get(), 1);
  d->releasePixels();
  // The new size drops the old raster and there are no pixels to make another. No cursor has the
  // new key either, so the last one is returned and a fetch begins.
  auto shown = buildCursorOfCache(*model, d.get(), 0.5);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->pixmap().size(), QSize(16, 16));
  EXPECT_EQ(fetches, 1);
  timers.advance(10);
  // Asked for again after the fetch, instead of relying on the record held from before.
  d = model->currentData();
  ASSERT_TRUE(d->raster);
  // Half of 16 is 8, which the floor raises to 12.
  EXPECT_EQ(buildCursorOfCache(*model, d.get(), 0.5)->pixmap().size(), QSize(12, 12));
}

TEST_F(CursorCacheTest, AFloodOfCursorIdsStaysBounded) {
  showRemote = true;
  for (int i = 0; i < 10000; ++i) {
    std::string id = "f" + std::to_string(i);
    // Each id becomes current before its pixels arrive, so every bound is tested against a current
    // cursor that keeps changing. The three scales 1, 1.5 and 2 vary the sizes as well.
    model->setId(id);
    model->updateCursorData(id, 0, 0, 8, 8, solid(8, 8, uint8_t(i)));
    auto d = model->currentData();
    ASSERT_TRUE(buildCursorOfCache(*model, d.get(), 1 + (i % 3) * 0.5));
  }
  EXPECT_LE(model->images().size(), 64u);
  EXPECT_LE(model->dataById().size(), 64u);
  EXPECT_LE(model->registeredKeys().size(), 64u);
  EXPECT_LE(model->platformCursors().size(), 64u);
  EXPECT_LE(model->switchedAwayIds().size(), 64u);
  // The current cursor survives every bound.
  EXPECT_TRUE(model->platformCursors().has(*model->shownKey()));
  model->clear();
  EXPECT_EQ(model->platformCursors().size(), 0u);
  // One line for each cursor still held, so the registry was exactly full when it was cleared.
  EXPECT_EQ(cap.matching("deleting cursor with key ").size(), 64u);
}

}  // namespace
}  // namespace korvane::testing
