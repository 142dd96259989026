// Translation through the core: the UI holds no tables. Chained errors ("Failed to x:
// cause: cause") are translated piece by piece.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace korvane {

class InstanceContext;

// The locales the toolkit is told the application supports, in order.
const QStringList& supportedLocales();

class Translator {
 public:
  explicit Translator(InstanceContext& ctx) : ctx_(ctx) {}
  QString translate(const QString& text);
  // The platform's locale name, read when the first text is translated.
  QString localeName();

 private:
  InstanceContext& ctx_;
  std::optional<QString> locale_;
};

}  // namespace korvane
