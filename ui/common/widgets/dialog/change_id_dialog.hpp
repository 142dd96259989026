// The "Change ID" dialog: the new ID is checked against three rules, shown as chips that
// follow the typed text, handed to the core, and the core's asynchronous status is polled
// until it reports the outcome.
#pragma once

#include <QRegularExpression>
#include <QString>

#include <memory>
#include <vector>

namespace korvane {

class InstanceContext;

// An input rule of the ID and password checks: a name and a test.
class ValidationRule {
 public:
  virtual ~ValidationRule() = default;
  // The name as shown (translated).
  virtual QString name(InstanceContext& ctx) const = 0;
  virtual bool validate(const QString& text) const = 0;
};

// Holds when the text is not empty and the expression finds a match in it.
class RegexValidationRule : public ValidationRule {
 public:
  RegexValidationRule(QString name, const QString& pattern);
  QString name(InstanceContext& ctx) const override;
  bool validate(const QString& text) const override;

 private:
  QString name_;
  QRegularExpression re_;
};

// Holds when the text has from min to max characters.
class LengthRangeValidationRule : public ValidationRule {
 public:
  LengthRangeValidationRule(int min, int max) : min_(min), max_(max) {}
  QString name(InstanceContext& ctx) const override;
  bool validate(const QString& text) const override;

 private:
  int min_, max_;
};

inline constexpr int kIdMaxLength = 16;
inline constexpr int kAsyncStatusPollMs = 100;

// The rules of a new ID, in the order they are shown and reported.
std::vector<std::unique_ptr<ValidationRule>> changeIdRules();
// The message of a submit whose ID breaks rules ("" when none): "Prompt", ":  " and the
// names of the failing rules joined by ", ".
QString changeIdRuleMessage(InstanceContext& ctx, const QString& newId);

void changeIdDialog(InstanceContext& ctx);

}  // namespace korvane
