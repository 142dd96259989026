// A frame's pixels are decoded as blue, green, red, alpha at the display's size, copied
// out of the core's memory before the acknowledgement; ImageMagick's "bgra:" reader is the
// independent oracle of the decoding.
#include <QPainter>
#include <QTemporaryDir>

#include <support/child_process.hpp>

#include <fstream>
#include <functional>
#include <random>

#include "bridge_fixture.hpp"
#include "models/session_model/session_ffi.hpp"

namespace korvane::testing {
namespace {

// Feeds raw frame bytes to the image model and compares the images it keeps with fixed colours,
// with ImageMagick and with Qt. A test first gives a display its size, then hands over a frame for
// that display and reads the result from the model's map, keyed by display number. The bound core
// is shared by the fixture and the models, and its call journal shows whether a frame was
// acknowledged, also when nothing could be decoded.
class FrameDecodeTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    core = &boundFFI(parseStartArguments({"multi_window", "1", R"({"type":1})"}));
  }
  // Counts over the whole journal, so a test takes a count first and compares the difference
  // afterwards.
  std::size_t acks() {
    std::size_t n = 0;
    for (auto& e : standin::journal()) n += e["call"] == "session_next_rgba";
    return n;
  }
  PlatformFFI* core = nullptr;
};

TEST_F(FrameDecodeTest, BlueGreenRedAlphaPaintsRedGreenBlue) {
  ImageModel images(*core);
  images.setDisplaySize(0, 2, 1);
  const uint8_t frame[] = {0x11, 0x22, 0x33, 0xFF, 0x11, 0x22, 0x33, 0xFF};
  images.onRgba(QUuid::createUuid(), 0, frame, sizeof frame);
  ASSERT_EQ(images.images().count(0), 1u);
  const QImage& image = images.images().at(0);
  EXPECT_EQ(image.size(), QSize(2, 1));
  // The second pixel, bytes 4 to 7: reading it also checks the step from one pixel to the next.
  const QRgb p = image.pixel(1, 0);
  EXPECT_EQ(qRed(p), 0x33);
  EXPECT_EQ(qGreen(p), 0x22);
  EXPECT_EQ(qBlue(p), 0x11);
  EXPECT_EQ(qAlpha(p), 0xFF);
}

TEST_F(FrameDecodeTest, APatternDecodesAsImageMagickReadsIt) {
  const int w = 7, h = 5;
  std::vector<uint8_t> bgra(static_cast<std::size_t>(w * h * 4));
  for (int i = 0; i < w * h; ++i) {
    // Each channel has its own slope, so swapped channels cannot compare equal throughout. The
    // casts keep the low eight bits: at i = 34 red is 379 and becomes 123.
    bgra[static_cast<std::size_t>(i * 4 + 0)] = static_cast<uint8_t>(i * 7);
    bgra[static_cast<std::size_t>(i * 4 + 1)] = static_cast<uint8_t>(255 - i * 3);
    bgra[static_cast<std::size_t>(i * 4 + 2)] = static_cast<uint8_t>(i * 11 + 5);
    bgra[static_cast<std::size_t>(i * 4 + 3)] = 0xFF;
  }
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string in = dir.filePath("frame.bgra").toStdString(), out = dir.filePath("frame.rgba").toStdString();
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before the converter opens it.
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(bgra.data()), static_cast<std::streamsize>(bgra.size()));
  // Raw pixel files have no header, so size and depth must be given on the command line.
  shell("/usr/bin/convert -size " + std::to_string(w) + "x" + std::to_string(h) + " -depth 8 bgra:" + in + " rgba:" + out);
  std::ifstream oracle(out, std::ios::binary);
  std::vector<uint8_t> rgba((std::istreambuf_iterator<char>(oracle)), std::istreambuf_iterator<char>());
  // Without an output file the vector is empty; stopping here keeps the loop below from indexing
  // into it.
  ASSERT_EQ(rgba.size(), bgra.size()) << "ImageMagick's convert (imagemagick) is needed";

  ImageModel images(*core);
  images.setDisplaySize(3, w, h);
  images.onRgba(QUuid::createUuid(), 3, bgra.data(), bgra.size());
  ASSERT_EQ(images.images().count(3), 1u);
  // RGBA8888 is laid out as red, green, blue, alpha bytes in memory, the same layout as the
  // oracle's file, so both can be compared byte by byte.
  const QImage decoded = images.images().at(3).convertToFormat(QImage::Format_RGBA8888);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint8_t* o = &rgba[static_cast<std::size_t>((y * w + x) * 4)];
      const uint8_t* d = decoded.constScanLine(y) + x * 4;
      for (int k = 0; k < 4; ++k) EXPECT_EQ(d[k], o[k]) << x << "," << y << " channel " << k;
    }
}

TEST_F(FrameDecodeTest, AFrameThatFailsToDecodeKeepsTheLastGoodImageAndIsAcknowledged) {
  ImageModel images(*core);
  images.setDisplaySize(0, 2, 1);
  const uint8_t good[] = {1, 2, 3, 255, 4, 5, 6, 255};
  images.onRgba(QUuid::createUuid(), 0, good, sizeof good);
  const QImage before = images.images().at(0);
  const std::size_t acked = acks();
  // Three bytes short of 2 x 1 x 4, and no pixels at all.
  images.onRgba(QUuid::createUuid(), 0, good, sizeof good - 3);
  // The length is right here and the pointer is null, so the length check alone would let it
  // through.
  images.onRgba(QUuid::createUuid(), 0, nullptr, sizeof good);
  ASSERT_EQ(images.images().count(0), 1u);
  EXPECT_EQ(images.images().at(0), before);
  // Each was acknowledged once.
  EXPECT_EQ(acks(), acked + 2);
  // A display the peer information does not know decodes nothing and is acknowledged.
  images.onRgba(QUuid::createUuid(), 9, good, sizeof good);
  EXPECT_EQ(images.images().count(9), 0u);
  EXPECT_EQ(acks(), acked + 3);
}

// Qt's own reading of the bytes as 32-bit ARGB, as the frames were decoded before: the
// decoded frame must paint as that image does.
QImage qtReading(const std::vector<uint8_t>& bgra, int w, int h) {
  // The constructor with a buffer only refers to the caller's bytes; the copy gives the image its
  // own, so it may outlive the vector.
  return QImage(bgra.data(), w, h, w * 4, QImage::Format_ARGB32).copy();
}

QImage paintedOver(const QImage& image, QRgb under) {
  QImage canvas(image.size(), QImage::Format_ARGB32_Premultiplied);
  // This fill stores the number as a raw pixel, so the colour must already be premultiplied: in
  // 0x80203040 no channel exceeds the alpha of 0x80.
  canvas.fill(under);
  QPainter p(&canvas);
  p.drawImage(0, 0, image);
  p.end();
  return canvas;
}

TEST_F(FrameDecodeTest, FramesPaintAsQtsReadingOfTheirBytesPaints) {
  // 2,747 pixels: the bytes of two whole blocks of the opacity scan and a rest.
  const int w = 67, h = 41;
  std::mt19937 random(7);
  // Opaque but for one pixel at 254, the smallest step away from 255; a scan that skips that pixel
  // would pick the opaque format.
  auto only = [](int at) { return [at](int pixel) { return uint8_t(pixel == at ? 254 : 255); }; };
  struct Case {
    const char* name;
    std::function<uint8_t(int pixel)> alpha;
    QImage::Format format;
  };
  const Case cases[] = {
      {"opaque", [](int) { return uint8_t(255); }, QImage::Format_RGB32},
      {"any alpha", [&](int) { return uint8_t(random()); }, QImage::Format_ARGB32_Premultiplied},
      {"clear or opaque", [&](int) { return uint8_t(random() % 2 ? 255 : 0); }, QImage::Format_ARGB32_Premultiplied},
      {"first pixel not opaque", only(0), QImage::Format_ARGB32_Premultiplied},
      {"one in the second block", only(1500), QImage::Format_ARGB32_Premultiplied},
      {"one in the rest", only(2100), QImage::Format_ARGB32_Premultiplied},
      {"last pixel not opaque", only(w * h - 1), QImage::Format_ARGB32_Premultiplied},
  };
  ImageModel images(*core);
  images.setDisplaySize(0, w, h);
  // The second round's opaque case follows a premultiplied frame, so the format has to change back
  // too.
  for (int round = 0; round < 2; ++round)  // the second time into the storage of the first
    for (const Case& c : cases) {
      std::vector<uint8_t> bgra(std::size_t(w * h * 4));
      // Every fourth byte is alpha and gets the pixel's index: byte 7 asks for pixel 1.
      for (std::size_t i = 0; i < bgra.size(); ++i) bgra[i] = i % 4 == 3 ? c.alpha(int(i / 4)) : uint8_t(random());
      images.onRgba(QUuid::createUuid(), 0, bgra.data(), bgra.size());
      ASSERT_EQ(images.images().count(0), 1u) << c.name;
      const QImage& decoded = images.images().at(0);
      EXPECT_EQ(decoded.format(), c.format) << c.name;
      const QImage expected = qtReading(bgra, w, h);
      // Both sides are premultiplied first, since the decoded format varies and the colour under
      // alpha 0 has no meaning: it becomes 0 on both sides.
      EXPECT_EQ(decoded.convertToFormat(QImage::Format_ARGB32_Premultiplied),
                expected.convertToFormat(QImage::Format_ARGB32_Premultiplied))
          << c.name;
      for (QRgb under : {0xFF000000u, 0xFFFFFFFFu, 0x80203040u, 0x00000000u})
        EXPECT_EQ(paintedOver(decoded, under), paintedOver(expected, under)) << c.name << " over " << under;
    }
}

TEST_F(FrameDecodeTest, AFrameHeldByAPainterIsNotOverwrittenByTheNext) {
  ImageModel images(*core);
  images.setDisplaySize(0, 2, 1);
  const uint8_t first[] = {1, 2, 3, 255, 4, 5, 6, 255};
  const uint8_t second[] = {9, 9, 9, 128, 8, 8, 8, 255};
  images.onRgba(QUuid::createUuid(), 0, first, sizeof first);
  // The copy shares its pixels with the model's image, as a painter's would, so the next frame
  // must not be written into that storage.
  const QImage held = images.images().at(0);
  images.onRgba(QUuid::createUuid(), 0, second, sizeof second);
  EXPECT_EQ(held.pixel(0, 0), qRgba(3, 2, 1, 255));
  EXPECT_EQ(held.format(), QImage::Format_RGB32);
  // The second pixel is opaque, so premultiplying leaves its 8s exact; the first, with alpha 128,
  // makes the whole frame non-opaque.
  EXPECT_EQ(images.images().at(0).pixel(1, 0), qRgba(8, 8, 8, 255));
  EXPECT_EQ(images.images().at(0).format(), QImage::Format_ARGB32_Premultiplied);
}

}  // namespace
}  // namespace korvane::testing
