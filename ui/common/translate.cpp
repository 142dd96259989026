/*
 * Translates a text through the platform layer, so "Failed to open: denied" becomes two lookups,
 * "Failed to open" and "denied", joined again afterwards.
 */
#include "common/translate.hpp"

#include <QStringList>

#include "models/native_model/platform_ffi.hpp"

namespace korvane {

QString translate(PlatformFFI& ffi, const QString& text, const QString& localeName) {
  if (text.startsWith("Failed to") && text.contains(": ")) {
    QStringList pieces = text.split(": ");
    for (QString& p : pieces) p = ffi.translate(p, localeName);
    return pieces.join(": ");
  }
  return ffi.translate(text, localeName);
}

}  // namespace korvane
