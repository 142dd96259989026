// A frame's pixels are decoded as blue, green, red, alpha at the display's size, copied
// out of the core's memory before the acknowledgement; ImageMagick's "bgra:" reader is the
// independent oracle of the decoding.
#include <QTemporaryDir>

#include <support/child_process.hpp>

#include <fstream>

#include "bridge_fixture.hpp"
#include "models/session_model/session_ffi.hpp"

namespace korvane::testing {
namespace {

class FrameDecodeTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    core = &boundFFI(parseStartArguments({"multi_window", "1", R"({"type":1})"}));
  }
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
    bgra[static_cast<std::size_t>(i * 4 + 0)] = static_cast<uint8_t>(i * 7);
    bgra[static_cast<std::size_t>(i * 4 + 1)] = static_cast<uint8_t>(255 - i * 3);
    bgra[static_cast<std::size_t>(i * 4 + 2)] = static_cast<uint8_t>(i * 11 + 5);
    bgra[static_cast<std::size_t>(i * 4 + 3)] = 0xFF;
  }
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string in = dir.filePath("frame.bgra").toStdString(), out = dir.filePath("frame.rgba").toStdString();
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(bgra.data()), static_cast<std::streamsize>(bgra.size()));
  shell("/usr/bin/convert -size " + std::to_string(w) + "x" + std::to_string(h) + " -depth 8 bgra:" + in + " rgba:" + out);
  std::ifstream oracle(out, std::ios::binary);
  std::vector<uint8_t> rgba((std::istreambuf_iterator<char>(oracle)), std::istreambuf_iterator<char>());
  ASSERT_EQ(rgba.size(), bgra.size()) << "ImageMagick's convert (imagemagick) is needed";

  ImageModel images(*core);
  images.setDisplaySize(3, w, h);
  images.onRgba(QUuid::createUuid(), 3, bgra.data(), bgra.size());
  ASSERT_EQ(images.images().count(3), 1u);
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

}  // namespace
}  // namespace korvane::testing
