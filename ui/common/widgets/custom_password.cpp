/*
 * Checks texts against lists of named rules and rates a password for a small strength meter. Each
 * rule gives a translated name and a verdict of its own. For the meter, an estimator turns the
 * password into a number from 0 to 1, strengthLevel sorts it by two thresholds, and the indicator
 * keeps the resulting level, from which both the bar colours and the label follow. The indicator
 * works this out again on each change of the observed text.
 */
#include "common/widgets/custom_password.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QStringView>

#include <cmath>

#include <zxcvbn.h>

#include "main/instance_context.hpp"
#include "main/theme.hpp"
#include "main/translate.hpp"

namespace korvane {

int characterCount(const QString& value) { return int(value.size()); }

namespace {

// Calls fn with each code point of the value as a text of its own; a lone surrogate is a
// code point without case.
template <typename F>
bool anyCodePoint(const QString& value, F&& fn) {
  const qsizetype n = value.size();
  for (qsizetype i = 0; i < n; ++i) {
    const QChar c = value[i];
    qsizetype len = 1;
    // A valid surrogate pair is handed on as one text of two units; split in half, its letter
    // would have no case mapping.
    if (c.isHighSurrogate() && i + 1 < n && value[i + 1].isLowSurrogate()) len = 2;
    if (fn(value.mid(i, len))) return true;
    // The loop itself adds 1, so only the rest of a pair is skipped here.
    i += len - 1;
  }
  return false;
}

// Both mappings are compared so that characters without case count as neither: "7" maps to itself
// both ways and fails, while "a" stays "a" in lower case but becomes "A" in upper case, so it is
// lower case only.
bool hasCase(const QString& one, bool upper) {
  if (one.size() == 1 && one[0].isSurrogate()) return false;
  const QString up = one.toUpper(), low = one.toLower();
  return upper ? (up == one && low != one) : (low == one && up != one);
}

}  // namespace

QString MinCharactersValidationRule::name(InstanceContext& ctx) const {
  // The number is part of the translation key: a minimum of 8 looks up "length>=8".
  return ctx.translator().translate("length>=" + QString::number(n_));
}

bool MinCharactersValidationRule::validate(const QString& value) const { return characterCount(value) >= n_; }

QString DigitValidationRule::name(InstanceContext& ctx) const { return ctx.translator().translate("digit"); }

// The range is compared directly because QChar::isDigit would also accept the digits of other
// scripts.
bool DigitValidationRule::validate(const QString& value) const {
  for (QChar c : value)
    if (c >= u'0' && c <= u'9') return true;
  return false;
}

QString UppercaseValidationRule::name(InstanceContext& ctx) const { return ctx.translator().translate("uppercase"); }

bool UppercaseValidationRule::validate(const QString& value) const {
  return anyCodePoint(value, [](const QString& one) { return hasCase(one, true); });
}

QString LowercaseValidationRule::name(InstanceContext& ctx) const { return ctx.translator().translate("lowercase"); }

bool LowercaseValidationRule::validate(const QString& value) const {
  return anyCodePoint(value, [](const QString& one) { return hasCase(one, false); });
}

QString LengthRangeValidationRule::name(InstanceContext& ctx) const {
  // The numbers go in after the translation, so one key serves all ranges and a translation may
  // place them where its grammar wants them.
  return ctx.translator()
      .translate("length %min% to %max%")
      .replace("%min%", QString::number(min_))
      .replace("%max%", QString::number(max_));
}

bool LengthRangeValidationRule::validate(const QString& value) const {
  const int n = characterCount(value);
  return n >= min_ && n <= max_;
}

RegexValidationRule::RegexValidationRule(QString name, const QString& pattern)
    : name_(std::move(name)), re_(pattern) {}

QString RegexValidationRule::name(InstanceContext& ctx) const { return ctx.translator().translate(name_); }

bool RegexValidationRule::validate(const QString& value) const {
  // The empty check matters for patterns that match nothing at all, such as one ending in "*". A
  // match anywhere in the text is enough, so a pattern tied to the start needs its own anchor.
  return !value.isEmpty() && re_.match(value).hasMatch();
}

ValidationRules passwordRules() {
  ValidationRules rules;
  rules.push_back(std::make_unique<DigitValidationRule>());
  rules.push_back(std::make_unique<UppercaseValidationRule>());
  rules.push_back(std::make_unique<LowercaseValidationRule>());
  rules.push_back(std::make_unique<MinCharactersValidationRule>(8));
  return rules;
}

ValidationRules changeIdRules() {
  ValidationRules rules;
  rules.push_back(std::make_unique<RegexValidationRule>("starts with a letter", "^[a-zA-Z]"));
  rules.push_back(std::make_unique<LengthRangeValidationRule>(6, 16));
  rules.push_back(std::make_unique<RegexValidationRule>("allowed characters", R"(^[\w-]*$)"));
  return rules;
}

// ---- strength ----

int zxcvbnScore(double entropyBits) {
  // log2(10^k + 5), the guess thresholds in bits.
  static const double limits[] = {std::log2(1e3 + 5), std::log2(1e6 + 5), std::log2(1e8 + 5), std::log2(1e10 + 5)};
  // The score is the number of thresholds reached. They lie near 9.97, 19.93, 26.58 and 33.22
  // bits, so 20 bits reach two of them and score 2.
  int score = 0;
  for (double limit : limits)
    if (entropyBits >= limit) ++score;
  return score;
}

double ZxcvbnStrengthEstimator::entropyBits(const QString& password) {
  // The library reads a NUL-terminated text: a NUL inside would hide the rest, so it
  // counts as an unknown character instead. Lone surrogates become U+FFFD in UTF-8.
  QString text = password;
  text.replace(QChar(0), QChar(0xFFFD));
  const QByteArray utf8 = text.toUtf8();
  // The two null arguments mean no extra dictionary and no list of the matched parts.
  return ZxcvbnMatch(utf8.constData(), nullptr, nullptr);
}

double ZxcvbnStrengthEstimator::strength(const QString& password) const {
  return zxcvbnScore(entropyBits(password)) / 4.0;
}

const PasswordStrengthEstimator& defaultStrengthEstimator() {
  // Built on the first call and kept until the program ends, so an indicator may hold on to its
  // address.
  static const ZxcvbnStrengthEstimator estimator;
  return estimator;
}

// A value equal to a threshold belongs to the higher level. The default estimator yields only 0,
// 0.25, 0.5, 0.75 and 1, so with thresholds 0.33 and 0.67 the scores 0 and 1 are Weak, 2 is
// Medium, 3 and 4 are Strong.
StrengthLevel strengthLevel(const QString& password, const PasswordStrengthEstimator& estimator, double weakMedium,
                            double mediumStrong) {
  if (password.isEmpty()) return StrengthLevel::None;
  const double s = estimator.strength(password);
  if (s < weakMedium) return StrengthLevel::Weak;
  if (s < mediumStrong) return StrengthLevel::Medium;
  return StrengthLevel::Strong;
}

namespace {

const QColor kYellow(0xFF, 0xC1, 0x07);
const QColor kBlue(0x21, 0x96, 0xF3);
const QColor kGreen(0x4C, 0xAF, 0x50);

QColor greyFor(const QWidget* w) { return windowIsDark(w->window()) ? QColor(0x4A, 0x4A, 0x4A) : QColor(0xE0, 0xE0, 0xE0); }

// Draws the bars and keeps no level of its own: the colours are fetched from the owner at each
// paint. The owner is also the parent widget, so the plain pointer stays valid while the bars
// exist.
class StrengthBars : public QWidget {
 public:
  explicit StrengthBars(PasswordStrengthIndicator* owner) : QWidget(owner), owner_(owner) {
    setFixedHeight(8);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setMinimumWidth(60);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const std::vector<QColor> colors = owner_->barColors();
    constexpr double gap = 4;
    // Two gaps separate three bars: a width of 98 leaves (98 - 8) / 3 = 30 for each, starting at
    // 0, 34 and 68.
    const double w = (width() - 2 * gap) / 3.0;
    for (int i = 0; i < 3; ++i) {
      p.setBrush(colors[std::size_t(i)]);
      p.drawRoundedRect(QRectF(i * (w + gap), 0, w, height()), 2, 2);
    }
  }

 private:
  PasswordStrengthIndicator* owner_;
};

}  // namespace

// A null estimator selects the shared default. One that is passed in is not owned and must outlive
// the indicator.
PasswordStrengthIndicator::PasswordStrengthIndicator(InstanceContext& ctx, Rx<QString>& password, double weakMedium,
                                                     double mediumStrong, const PasswordStrengthEstimator* estimator,
                                                     QWidget* parent)
    : QWidget(parent),
      ctx_(ctx),
      password_(&password),
      weakMedium_(weakMedium),
      mediumStrong_(mediumStrong),
      estimator_(estimator ? estimator : &defaultStrengthEstimator()) {
  setObjectName("PasswordStrengthIndicator");
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  bars_ = new StrengthBars(this);
  bars_->setObjectName("StrengthBars");
  row->addWidget(bars_, 1, Qt::AlignVCenter);
  label_ = new QLabel(this);
  label_->setObjectName("StrengthLabel");
  label_->setTextFormat(Qt::PlainText);
  row->addWidget(label_, 0, Qt::AlignVCenter);
  password.listen(this, [this] { update_(); });
  // The text may already be filled in, so the level is worked out once without waiting for a
  // change.
  update_();
}

// Returns exactly three colours in every case, because the bars index 0 to 2 without checking.
std::vector<QColor> PasswordStrengthIndicator::barColors() const {
  const QColor grey = greyFor(this);
  switch (level_) {
    case StrengthLevel::None: return {grey, grey, grey};
    case StrengthLevel::Weak: return {kYellow, grey, grey};
    case StrengthLevel::Medium: return {kBlue, kBlue, grey};
    case StrengthLevel::Strong: return {kGreen, kGreen, kGreen};
  }
  return {grey, grey, grey};
}

QString PasswordStrengthIndicator::labelText() const { return label_->text(); }

void PasswordStrengthIndicator::update_() {
  // The pointer turns null once the observed text is destroyed, which then counts as an empty
  // password. The level must be set before the bars repaint, since they read it back through
  // barColors.
  level_ = password_ ? strengthLevel(password_->value(), *estimator_, weakMedium_, mediumStrong_) : StrengthLevel::None;
  Translator& tr = ctx_.translator();
  QString text;
  QColor color;
  switch (level_) {
    case StrengthLevel::None: break;
    case StrengthLevel::Weak: text = tr.translate("Weak"), color = kYellow; break;
    case StrengthLevel::Medium: text = tr.translate("Medium"), color = kBlue; break;
    case StrengthLevel::Strong: text = tr.translate("Strong"), color = kGreen; break;
  }
  label_->setText(text);
  // No label, no gap after the bars.
  label_->setVisible(!text.isEmpty());
  // At level None the colour is invalid and the old style stays, which does not show because the
  // label is hidden.
  if (color.isValid()) label_->setStyleSheet(QString("QLabel { color: %1; }").arg(color.name()));
  bars_->update();
  update();
}

}  // namespace korvane
