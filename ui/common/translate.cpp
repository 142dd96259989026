#include "common/translate.hpp"

#include <QLocale>

#include "common/instance_context.hpp"
#include "models/native_model/platform_ffi.hpp"

namespace korvane {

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
    auto& f = ctx_.seams().localeName;
    locale_ = f ? f() : QLocale::system().name();
  }
  return *locale_;
}

QString Translator::translate(const QString& text) {
  if (text.startsWith("Failed to") && text.contains(": ")) {
    QStringList pieces = text.split(": ");
    for (auto& p : pieces) p = translate(p);
    return pieces.join(": ");
  }
  QString locale = localeName();
  return ctx_.platformFFI().translate(text, locale);
}

}  // namespace korvane
