/*
 * Hands UI texts to the core for lookup, cutting chained errors into pieces first. The translator
 * object adds the platform's locale name and uses the same free function.
 */
#include "main/translate.hpp"

#include <QLocale>

#include "main/instance_context.hpp"
#include "models/native_model/platform_ffi.hpp"

namespace korvane {

QString translate(PlatformFFI& ffi, const QString& text, const QString& localeName) {
  if (text.startsWith("Failed to") && text.contains(": ")) {
    // "Failed to open: Timeout" is looked up as "Failed to open" and "Timeout", so the core needs
    // no entry for the combination.
    QStringList pieces = text.split(": ");
    for (QString& p : pieces) p = ffi.translate(p, localeName);
    return pieces.join(": ");
  }
  return ffi.translate(text, localeName);
}

const QStringList& supportedLocales() {
  static const QStringList list = {
      "en-US", "zh-CN", "zh-TW", "zh-SG", "fr", "de", "it", "ja", "cs", "pl", "ko",
      "hu",    "pt",    "ru",    "sk",    "id", "da", "eo", "tr", "kz", "es", "nl",
      "nb",    "et",    "eu",    "bg",    "be", "vn", "uk", "fa", "ca", "el", "sv",
      "sq",    "sr",    "th",    "sl",    "ro", "lt", "lv", "ar", "he", "hr"};
  return list;
}

QString Translator::localeName() {
  if (!locale_) {
    // A locale source set in the seams wins over the system's.
    auto& f = ctx_.seams().localeName;
    locale_ = f ? f() : QLocale::system().name();
  }
  return *locale_;
}

QString Translator::translate(const QString& text) {
  QString locale = localeName();
  return korvane::translate(ctx_.platformFFI(), text, locale);
}

}  // namespace korvane
