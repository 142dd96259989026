// Rules a password or an ID must meet, each with the name shown beside the input, and the
// three-bar meter of a password's strength.
#pragma once

#include <QRegularExpression>
#include <QString>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

#include "common/observable.hpp"

class QLabel;

namespace korvane {

class InstanceContext;

// Characters of the length rules are UTF-16 code units, the unit the input fields limit
// and count in: an emoji outside the basic plane counts as two.
int characterCount(const QString& value);

// A named rule that a text must meet.
class ValidationRule {
 public:
  virtual ~ValidationRule() = default;
  // The name as shown (translated).
  virtual QString name(InstanceContext& ctx) const = 0;
  virtual bool validate(const QString& value) const = 0;
};

// Holds when the value has at least n characters.
class MinCharactersValidationRule : public ValidationRule {
 public:
  explicit MinCharactersValidationRule(int n) : n_(n) {}
  QString name(InstanceContext& ctx) const override;
  bool validate(const QString& value) const override;

 private:
  int n_;
};

// Holds when the value contains an ASCII digit.
class DigitValidationRule : public ValidationRule {
 public:
  QString name(InstanceContext& ctx) const override;
  bool validate(const QString& value) const override;
};

// Holds when some code point of the value is its own upper-case form and differs from its
// lower-case form (full case mapping: "ß" upper-cases to "SS", so it is not upper case).
class UppercaseValidationRule : public ValidationRule {
 public:
  QString name(InstanceContext& ctx) const override;
  bool validate(const QString& value) const override;
};

// Holds when some code point of the value is its own lower-case form and differs from its
// upper-case form.
class LowercaseValidationRule : public ValidationRule {
 public:
  QString name(InstanceContext& ctx) const override;
  bool validate(const QString& value) const override;
};

// Holds when min <= number of characters <= max.
class LengthRangeValidationRule : public ValidationRule {
 public:
  LengthRangeValidationRule(int min, int max) : min_(min), max_(max) {}
  QString name(InstanceContext& ctx) const override;
  bool validate(const QString& value) const override;

 private:
  int min_, max_;
};

// Holds when the value is not empty and the expression finds a match in it. The
// expression runs without Unicode properties, so \w and \d are ASCII only.
class RegexValidationRule : public ValidationRule {
 public:
  RegexValidationRule(QString name, const QString& pattern);
  QString name(InstanceContext& ctx) const override;
  bool validate(const QString& value) const override;

 private:
  QString name_;
  QRegularExpression re_;
};

using ValidationRules = std::vector<std::unique_ptr<ValidationRule>>;

// A new permanent password: digit, uppercase, lowercase and at least 8 characters, in
// this order (checked on the input trimmed at both ends).
ValidationRules passwordRules();
// A new ID: starts with a letter, 6 to 16 characters, allowed characters, in this order.
ValidationRules changeIdRules();

// Maps a text to a strength from 0 (weakest) to 1 (strongest).
class PasswordStrengthEstimator {
 public:
  virtual ~PasswordStrengthEstimator() = default;
  virtual double strength(const QString& password) const = 0;
};

// The usual 0-4 score of an entropy estimate: guesses 2^bits against 10^3, 10^6, 10^8
// and 10^10 (each plus 5).
int zxcvbnScore(double entropyBits);

// The production estimator: libzxcvbn's entropy, turned into the 0-4 score, over 4.
class ZxcvbnStrengthEstimator : public PasswordStrengthEstimator {
 public:
  double strength(const QString& password) const override;
  // libzxcvbn's entropy of the text in bits.
  static double entropyBits(const QString& password);
};

const PasswordStrengthEstimator& defaultStrengthEstimator();

enum class StrengthLevel { None, Weak, Medium, Strong };
// None for an empty password (nothing is estimated); otherwise the level of s against
// the two thresholds.
StrengthLevel strengthLevel(const QString& password, const PasswordStrengthEstimator& estimator,
                            double weakMedium = 0.33, double mediumStrong = 0.67);

// Three bars of equal width, 8 high, and the level's label 8 points to their right; redrawn
// whenever the password text changes.
class PasswordStrengthIndicator : public QWidget {
  Q_OBJECT
 public:
  PasswordStrengthIndicator(InstanceContext& ctx, Rx<QString>& password, double weakMedium = 0.33,
                            double mediumStrong = 0.67,
                            const PasswordStrengthEstimator* estimator = nullptr, QWidget* parent = nullptr);
  StrengthLevel level() const { return level_; }
  // The three bars' colours, left to right.
  std::vector<QColor> barColors() const;
  QString labelText() const;

 private:
  void update_();
  InstanceContext& ctx_;
  QPointer<Rx<QString>> password_;
  double weakMedium_, mediumStrong_;
  const PasswordStrengthEstimator* estimator_;
  StrengthLevel level_ = StrengthLevel::None;
  QWidget* bars_ = nullptr;
  QLabel* label_ = nullptr;
};

}  // namespace korvane
