// Real numbers as option texts: every text is what python3's repr(float) writes, reads back
// as the same double, and the reader takes decimal numbers only.
#include <QProcess>
#include <QStringList>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "common/decimal_text.hpp"

namespace korvane {
namespace {

TEST(DecimalText, EveryTextIsPythonsReprAndReadsBack) {
  // Picked around the edges of repr: Python switches to exponents at 1e16 and below 1e-4, 5e-324
  // is the smallest subnormal, and 9007199254740993.0 is 2^53 + 1, which a double rounds to
  // 9007199254740992.
  std::vector<double> values{0.5, 1.0, 0.0, -0.0, 0.25, 0.1, 1.0 / 3, 2.0 / 3, 0.2, 0.8, 100, 1e15, 1e16,
                             123456789012345680.0, 1e-4, 1e-5, 0.00012345, 5e-324, 1.7976931348623157e308,
                             -2.5, 0.30000000000000004, 9007199254740993.0, 1e22, 64.7};
  // The fixed seed gives the same random sequence on every run, so a failing value can be
  // reproduced.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit(0, 1);
  for (int i = 0; i < 300; ++i) values.push_back(unit(rng));
  for (int i = 0; i < 300; ++i) {
    // Any bit pattern that is a finite double.
    double v = std::bit_cast<double>(rng());
    if (std::isfinite(v)) values.push_back(v);
  }
  QStringList script{"-c",
                     "import sys, struct\n"
                     "for h in sys.stdin.read().split():\n"
                     "  print(repr(struct.unpack('<d', bytes.fromhex(h))[0]))\n"};
  QStringList hex;
  for (double v : values) {
    uint64_t bits = std::bit_cast<uint64_t>(v);
    // Takes the eight bytes in memory order, which is what the script's '<d' unpacks on a
    // little-endian host.
    QByteArray le(reinterpret_cast<const char*>(&bits), 8);
    hex << QString::fromLatin1(le.toHex());
  }
  QProcess py;
  py.start(KORVANE_SYSTEM_PYTHON, script);
  ASSERT_TRUE(py.waitForStarted(30000));
  py.write(hex.join(' ').toLatin1());
  // The script's stdin.read() returns only at end of input; with the channel left open, python
  // would wait and waitForFinished would time out.
  py.closeWriteChannel();
  ASSERT_TRUE(py.waitForFinished(60000));
  const QStringList reprs = QString::fromLatin1(py.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
  // Must stop the test on a mismatch, because the loop indexes reprs by the position in values.
  ASSERT_EQ(reprs.size(), qsizetype(values.size()));
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::string text = decimalText(values[i]);
    EXPECT_EQ(text, reprs[qsizetype(i)].toStdString());
    auto back = parseDecimal(text);
    ASSERT_TRUE(back) << text;
    // Compares bits because 0.0 == -0.0 is true and would hide a lost sign.
    EXPECT_EQ(std::bit_cast<uint64_t>(*back), std::bit_cast<uint64_t>(values[i])) << text;
  }
  EXPECT_EQ(decimalText(std::numeric_limits<double>::quiet_NaN()), "nan");
  EXPECT_EQ(decimalText(-std::numeric_limits<double>::infinity()), "-inf");
}

TEST(DecimalText, ReadingTakesDecimalNumbersOnly) {
  struct Case {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"0.5", 0.5},     {"1", 1.0},          {" 0.25\n", 0.25},  {"+.5", 0.5},     {"5.", 5.0},
      {"-3e-2", -0.03}, {"1E+2", 100.0},     {"1e-400", 0.0},    {"0.0", 0.0},     {"", std::nullopt},
      {" ", std::nullopt}, {"abc", std::nullopt}, {"0x1p3", std::nullopt}, {"1e400", std::nullopt},
      {"inf", std::nullopt}, {"NaN", std::nullopt}, {"Infinity", std::nullopt}, {".", std::nullopt},
      {"1e", std::nullopt}, {"--1", std::nullopt}, {"1,5", std::nullopt}, {"0.5 0.5", std::nullopt},
      {"1 e3", std::nullopt}, {"+-1", std::nullopt},
  };
  // Surrounding whitespace is accepted, inner whitespace is not. Underflow reads as a value
  // (1e-400 gives 0.0), while overflow (1e400) gives none.
  for (const auto& c : cases) EXPECT_EQ(parseDecimal(c.text), c.value) << '"' << c.text << '"';
}

}  // namespace
}  // namespace korvane
