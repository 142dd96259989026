// The password and ID rules, the case rules against Node's full case mapping, the
// strength estimate over libzxcvbn and the three-bar meter.
#include <QLabel>
#include <QProcess>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "common/widgets/custom_password.hpp"
#include "instance_context_fixture.hpp"
#include "main/theme.hpp"
#include "ui_shots.hpp"

namespace korvane::testing {
namespace {

// Shared base for the rule and meter tests. It binds a context in SetUp because rule names and the
// meter need one, while validate() works on the text alone.
class PasswordRulesTest : public ContextTest {
 protected:
  void SetUp() override {
    ContextTest::SetUp();
    ctx = &boundContext();
  }
  // Keeps the order of the rule set, so a comparison checks the order as well as the names.
  std::vector<QString> names(const ValidationRules& rules) {
    std::vector<QString> out;
    for (auto& r : rules) out.push_back(r->name(*ctx));
    return out;
  }
  InstanceContext* ctx = nullptr;
};

QString u(const char* utf8) { return QString::fromUtf8(utf8); }

TEST_F(PasswordRulesTest, RuleSetsInTheirOrderWithTheirNames) {
  EXPECT_EQ(names(passwordRules()), (std::vector<QString>{"digit", "uppercase", "lowercase", "length>=8"}));
  EXPECT_EQ(names(changeIdRules()),
            (std::vector<QString>{"starts with a letter", "length 6 to 16", "allowed characters"}));
  // The limit given to the constructor becomes part of the name, so it is tried with numbers that
  // the standard sets do not use.
  EXPECT_EQ(MinCharactersValidationRule(12).name(*ctx), "length>=12");
  EXPECT_EQ(LengthRangeValidationRule(3, 40).name(*ctx), "length 3 to 40");
}

// One row of the edge table. The rule is held as a factory, so several rows can share one lambda
// and each check still gets a fresh rule.
struct RuleCase {
  const char* label;
  std::function<std::unique_ptr<ValidationRule>()> rule;
  const char* value;  // UTF-8
  bool holds;
};

TEST_F(PasswordRulesTest, EachRuleOnItsEdges) {
  auto min8 = [] { return std::make_unique<MinCharactersValidationRule>(8); };
  auto range = [] { return std::make_unique<LengthRangeValidationRule>(6, 16); };
  auto digit = [] { return std::make_unique<DigitValidationRule>(); };
  auto upper = [] { return std::make_unique<UppercaseValidationRule>(); };
  auto lower = [] { return std::make_unique<LowercaseValidationRule>(); };
  // The star lets this pattern match an empty text, so the empty row can fail only because the
  // rule itself refuses empty values.
  auto allowed = [] { return std::make_unique<RegexValidationRule>("allowed characters", R"(^[\w-]*$)"); };
  auto letter = [] { return std::make_unique<RegexValidationRule>("starts with a letter", "^[a-zA-Z]"); };
  // Lengths count UTF-16 units. An emoji outside the basic plane takes two, so four of them make 8
  // and pass the minimum, while three and a letter make 7 and fail.
  const RuleCase cases[] = {
      {"8 holds", min8, "abcdefgh", true},
      {"7 fails", min8, "abcdefg", false},
      {"4 emoji are 8 units", min8, "\U0001F600\U0001F600\U0001F600\U0001F600", true},
      {"3 emoji and a letter are 7 units", min8, "\U0001F600\U0001F600\U0001F600a", false},
      {"6 holds", range, "abcdef", true},
      {"16 holds", range, "abcdefghijklmnop", true},
      {"5 fails", range, "abcde", false},
      {"17 fails", range, "abcdefghijklmnopq", false},
      {"3 emoji are 6 units", range, "\U0001F600\U0001F600\U0001F600", true},
      {"empty fails the range", range, "", false},
      {"digit", digit, "abc7", true},
      {"no digit", digit, "abcdef", false},
      {"Arabic-Indic digit is not [0-9]", digit, "\u0663", false},
      {"digits are not upper case", upper, "123456", false},
      {"digits are not lower case", lower, "123456", false},
      {"A is upper", upper, "1A", true},
      {"a is lower", lower, "1a", true},
      {"sharp s is lower", lower, "\u00DF", true},
      {"sharp s is not upper", upper, "\u00DF", false},
      {"title-case DZ is not upper", upper, "\u01C5", false},
      {"title-case DZ is not lower", lower, "\u01C5", false},
      {"CJK has no case (upper)", upper, "\u4E2D\u6587", false},
      {"CJK has no case (lower)", lower, "\u4E2D\u6587", false},
      {"Deseret capital outside the basic plane", upper, "\U00010400", true},
      {"Deseret small outside the basic plane", lower, "\U00010428", true},
      {"allowed fails on empty though it matches", allowed, "", false},
      {"allowed underscore and dash", allowed, "a_b-c9", true},
      {"allowed is ASCII only", allowed, "abc\u00E9", false},
      {"allowed refuses a blank", allowed, "ab c", false},
      {"starts with a letter", letter, "a1", true},
      {"starts with a digit", letter, "1a", false},
      {"starts with a non-ASCII letter", letter, "\u00E9a", false},
  };
  for (const RuleCase& c : cases) EXPECT_EQ(c.rule()->validate(u(c.value)), c.holds) << c.label;
}

TEST_F(PasswordRulesTest, PasswordSetOnTypicalValues) {
  // Lists the broken rules in the order of the set. "abcdefgh" has its 8 characters and a small
  // letter, so only "digit" and "uppercase" remain.
  auto failing = [&](const QString& v) {
    std::vector<QString> out;
    for (auto& r : passwordRules())
      if (!r->validate(v)) out.push_back(r->name(*ctx));
    return out;
  };
  EXPECT_EQ(failing("Abcdefg1"), std::vector<QString>{});
  EXPECT_EQ(failing("abcdefgh"), (std::vector<QString>{"digit", "uppercase"}));
  EXPECT_EQ(failing(u("\u00C4bcdefg1")), std::vector<QString>{});  // a non-ASCII capital counts
  EXPECT_EQ(failing(""), (std::vector<QString>{"digit", "uppercase", "lowercase", "length>=8"}));
}

// Odd texts: NUL, lone surrogates and a megabyte; each is judged without a crash.
TEST_F(PasswordRulesTest, OddTextsAreJudgedWhole) {
  // Two letters, the NUL and six more characters give 9. The capitals and digits stand only after
  // the NUL, so a rule that stopped there would fail.
  QString withNul = QString("ab") + QChar(0) + "CD1234";
  EXPECT_EQ(characterCount(withNul), 9);
  for (auto& r : passwordRules()) EXPECT_TRUE(r->validate(withNul)) << r->name(*ctx).toStdString();

  // The x keeps the two surrogates apart, so they cannot join into one character. It is also the
  // only character with case, which decides both rules below.
  QString lone = QString(QChar(0xD800)) + "x" + QChar(0xDC00);
  EXPECT_FALSE(UppercaseValidationRule().validate(lone));
  EXPECT_TRUE(LowercaseValidationRule().validate(lone));
  EXPECT_EQ(characterCount(lone), 3);

  // The one capital stands in the very last place, so the upper-case rule has to look through the
  // whole text to find it.
  QString big(1 << 20, QChar('a'));
  big[(1 << 20) - 1] = QChar('Z');
  EXPECT_TRUE(UppercaseValidationRule().validate(big));
  EXPECT_FALSE(DigitValidationRule().validate(big));
  EXPECT_TRUE(MinCharactersValidationRule(8).validate(big));
  EXPECT_FALSE(LengthRangeValidationRule(6, 16).validate(big));
}

// Runs a Node script that reads one JSON value on stdin and prints one JSON value.
json node(const char* script, const json& input) {
  QProcess p;
  p.start("node", {"-e", script});
  EXPECT_TRUE(p.waitForStarted(60000));
  p.write(QByteArray::fromStdString(input.dump()));
  // Closing the channel ends the script's input. Without it the script's "end" handler would not
  // run, and the wait below would last until its timeout.
  p.closeWriteChannel();
  EXPECT_TRUE(p.waitForFinished(120000));
  EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
  // Output that is not JSON makes parse throw, so a broken script cannot pass for an empty answer.
  return json::parse(p.readAllStandardOutput().toStdString());
}

// Every code point of blocks whose case mapping has long been stable, with the special
// cases (ß, ǅ, ŉ, İ, the ligatures, Greek with iota) among them.
TEST_F(PasswordRulesTest, CaseRulesFollowNodesFullCaseMapping) {
  const std::pair<char32_t, char32_t> ranges[] = {
      {0x20, 0x24F},   {0x370, 0x52F},   {0x660, 0x669},   {0x1E00, 0x1FFF},   {0x2160, 0x2188},
      {0x24B6, 0x24E9}, {0x3040, 0x30FF}, {0x4E00, 0x4E80}, {0xFB00, 0xFB17},   {0xFF10, 0xFF5A},
      {0x10400, 0x1044F}, {0x1D400, 0x1D433}, {0x1F600, 0x1F60F},
  };
  // U+019B gained an upper-case form in a Unicode version newer than the toolkit's tables.
  const std::set<char32_t> newer = {0x19B};
  // Code points travel as plain numbers and Node builds the characters itself, so no text encoding
  // can blur the comparison.
  json points = json::array();
  // Both ends of a range are included.
  for (auto [a, b] : ranges)
    for (char32_t c = a; c <= b; ++c)
      if (!newer.count(c)) points.push_back(uint32_t(c));
  // For each point the answer is a pair, upper then lower. A text is upper when toUpperCase leaves
  // it alone and toLowerCase changes it, and lower the other way round. A digit is changed by
  // neither and the title-case DZ by both, so each gives false twice.
  const json want = node(
      "let s='';process.stdin.on('data',d=>s+=d).on('end',()=>{const v=JSON.parse(s);"
      "console.log(JSON.stringify(v.map(p=>{const c=String.fromCodePoint(p);"
      "return [c===c.toUpperCase()&&c!==c.toLowerCase(), c===c.toLowerCase()&&c!==c.toUpperCase()];})));});",
      points);
  // The loop reads want by the index of points, so a length that differs must stop the test here.
  ASSERT_EQ(want.size(), points.size());
  UppercaseValidationRule upper;
  LowercaseValidationRule lower;
  int differ = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const char32_t cp = points[i].get<uint32_t>();
    // A point above U+FFFF becomes two QChars, so the rules have to read the pair as one
    // character.
    const QString one = QString::fromUcs4(&cp, 1);
    const bool up = upper.validate(one), low = lower.validate(one);
    if (up != want[i][0].get<bool>() || low != want[i][1].get<bool>()) {
      ADD_FAILURE() << std::hex << "U+" << uint32_t(cp) << " upper " << up << " lower " << low;
      // Stops at the 21st difference, which keeps the log readable if a whole block disagrees.
      if (++differ > 20) break;
    }
  }
  // The named cases are in the table.
  EXPECT_TRUE(lower.validate(u("\u00DF")));
  EXPECT_FALSE(upper.validate(u("\u01C5")) || lower.validate(u("\u01C5")));
}

// ---- strength ----

TEST(StrengthScore, EntropyBitsToTheUsualScore) {
  // Thresholds log2(10^k + 5): 9.973, 19.932, 26.575, 33.219 bits.
  const std::pair<double, int> table[] = {
      {0, 0},     {9.97, 0},  {9.98, 1},  {19.93, 1}, {19.94, 2}, {26.57, 2},
      {26.58, 3}, {33.21, 3}, {33.22, 4}, {80, 4},    {-1, 0},
  };
  // The rows stand close on both sides of each threshold: 9.97 bits still score 0 and 9.98 score
  // 1. A negative entropy falls into the lowest score.
  for (auto [bits, score] : table) EXPECT_EQ(zxcvbnScore(bits), score) << bits;
}

TEST(StrengthScore, LibzxcvbnOnKnownTexts) {
  const ZxcvbnStrengthEstimator z;
  EXPECT_EQ(z.strength("password"), 0.0);
  EXPECT_EQ(z.strength("123456"), 0.0);
  EXPECT_EQ(z.strength("correct horse battery staple 9!Qz"), 1.0);
  EXPECT_EQ(z.strength("k7#Pq2!vX9"), 1.0);
  // Only bounded on both sides, so the test does not depend on which of the middle scores the
  // library gives.
  const double mid = z.strength("Tr0ub4dor");
  EXPECT_GT(mid, 0.0);
  EXPECT_LT(mid, 1.0);
  // A NUL does not hide what follows it.
  const QString tail = "x9#Lm2Q!vR";
  // The library takes a C string, which ends at the first NUL. If the text were handed over as it
  // is, both sides would have the entropy of "a" alone.
  EXPECT_GT(ZxcvbnStrengthEstimator::entropyBits(QString("a") + QChar(0) + tail),
            ZxcvbnStrengthEstimator::entropyBits("a"));
  // Lone surrogates and a megabyte are estimated.
  EXPECT_GE(z.strength(QString(QChar(0xD800)) + "abc" + QChar(0xDFFF)), 0.0);
  // The same long text is estimated twice, so this asks for an end to the work and a repeatable
  // result, not for a certain score.
  EXPECT_EQ(z.strength(QString(1 << 20, QChar('q')) + "Z7!"), z.strength(QString(1 << 20, QChar('q')) + "Z7!"));
}

// Stands in for the real estimator, so that a test sets the strength directly. The counter is
// mutable because strength() is const, and it shows whether an estimate was asked for at all.
class FixedEstimator : public PasswordStrengthEstimator {
 public:
  double value = 0;
  mutable int asked = 0;
  double strength(const QString&) const override {
    ++asked;
    return value;
  }
};

class StrengthMeterTest : public PasswordRulesTest {};

TEST_F(StrengthMeterTest, LevelsAtTheThresholds) {
  FixedEstimator est;
  // A threshold belongs to the level above it: 0.3299 is still Weak, while 0.33 is Medium and 0.67
  // is Strong.
  const std::pair<double, StrengthLevel> table[] = {
      {0.0, StrengthLevel::Weak},    {0.3299, StrengthLevel::Weak},   {0.33, StrengthLevel::Medium},
      {0.5, StrengthLevel::Medium},  {0.6699, StrengthLevel::Medium}, {0.67, StrengthLevel::Strong},
      {1.0, StrengthLevel::Strong},
  };
  for (auto [s, level] : table) {
    est.value = s;
    EXPECT_EQ(strengthLevel("x", est), level) << s;
  }
  // The loop above has raised the count, so it starts again from zero before the empty text is
  // tried.
  est.asked = 0;
  EXPECT_EQ(strengthLevel("", est), StrengthLevel::None);
  EXPECT_EQ(est.asked, 0);  // nothing is estimated for an empty text
}

// One state of the meter: the password and the strength the fixed estimator reports for it, then
// the level, label and number of coloured bars expected.
struct MeterCase {
  const char* label;
  const char* password;
  double strength;
  StrengthLevel level;
  const char* text;
  int colored;  // bars not grey
};

TEST_F(StrengthMeterTest, BarsAndLabelFollowTheTextInBothThemes) {
  // The empty row must stay first, because the grey of the unlit bars is learned from it. Its
  // strength of 0.9 would mean Strong, which shows that an empty text wins over any estimate.
  const MeterCase cases[] = {
      {"empty", "", 0.9, StrengthLevel::None, "", 0},
      {"weak", "abc", 0.1, StrengthLevel::Weak, "Weak", 1},
      {"medium", "abcd1234", 0.33, StrengthLevel::Medium, "Medium", 2},
      {"strong", "Abcd1234!xyz", 0.67, StrengthLevel::Strong, "Strong", 3},
  };
  for (bool dark : {false, true}) {
    QWidget host;
    host.resize(320, 40);
    auto* col = new QVBoxLayout(&host);
    Rx<QString> password;
    FixedEstimator est;
    auto* meter = new PasswordStrengthIndicator(*ctx, password, 0.33, 0.67, &est, &host);
    // Declared inside the theme loop, so each theme learns its own grey.
    QColor grey;
    col->addWidget(meter);
    applyTheme(&host, dark);
    host.show();
    for (const MeterCase& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (dark ? " dark" : " light"));
      // Set before the password, so that an update caused by the new text already finds this row's
      // strength.
      est.value = c.strength;
      password.set(u(c.password));
      // The password starts out empty, so setting an empty text changes nothing; refresh() asks
      // for the update all the same.
      if (!*c.password) password.refresh();
      pump();
      EXPECT_EQ(meter->level(), c.level);
      EXPECT_EQ(meter->labelText(), c.text);
      auto* label = meter->findChild<QLabel*>("StrengthLabel");
      EXPECT_EQ(label->isVisible(), *c.text != 0);
      const std::vector<QColor> colors = meter->barColors();
      ASSERT_EQ(colors.size(), 3u);
      if (c.level == StrengthLevel::None) grey = colors[0];
      int colored = 0;
      // Each comparison adds 0 or 1, so the sum is the number of lit bars.
      for (const QColor& k : colors) colored += k != grey;
      EXPECT_EQ(colored, c.colored);
      // Lit bars share one colour and fill from the left. With two lit, the second must equal the
      // first, which fails if a grey bar comes before a coloured one.
      for (int i = 1; i < colored; ++i) EXPECT_EQ(colors[std::size_t(i)], colors[0]);
      // The bars are painted in their colours: sample the middle of each.
      auto* bars = meter->findChild<QWidget*>("StrengthBars");
      const QImage img = bars->grab().toImage();
      // Two gaps of 4 pixels lie between three equal bars. A row 320 wide gives (320 - 8) / 3 =
      // 104 for each, with the middles at 52, 160 and 268.
      const double w = (bars->width() - 8) / 3.0;
      for (int i = 0; i < 3; ++i) {
        // The x position is in widget pixels and must be scaled to the image's device pixels. The
        // image height is already in those.
        const QColor px = img.pixelColor(int(i * (w + 4) + w / 2) * img.devicePixelRatio(), img.height() / 2);
        EXPECT_EQ(px.rgb(), colors[std::size_t(i)].rgb()) << i;
      }
      // Without a label the bars fill the whole row.
      if (!*c.text) {
        EXPECT_EQ(bars->width(), meter->width());
      }
      // The label and the theme are both in the name, so the pictures of the two passes do not
      // overwrite each other.
      saveShot(&host, QString("strength-meter-%1-%2").arg(c.label, dark ? "dark" : "light"));
    }
  }
}

}  // namespace
}  // namespace korvane::testing
