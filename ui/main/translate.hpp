// Translation through the core: the UI holds no tables. Chained errors ("Failed to x:
// cause: cause") are translated piece by piece.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace korvane {

class InstanceContext;
class PlatformFFI;

// A text that begins "Failed to" and contains ": " is translated piece by piece between
// the ": " separators and joined again; any other text is translated whole.
QString translate(PlatformFFI& ffi, const QString& text, const QString& localeName);

// The locales the toolkit is told the application supports, in order.
const QStringList& supportedLocales();

// The instance's translation: the rule above with the platform's locale name, which is
// read when the first text is translated and kept for the instance's life.
class Translator {
 public:
  explicit Translator(InstanceContext& ctx) : ctx_(ctx) {}
  QString translate(const QString& text);
  QString localeName();

 private:
  InstanceContext& ctx_;
  std::optional<QString> locale_;
};

}  // namespace korvane
