// The shell's translation function over the core's "translate" call.
#pragma once

#include <QString>

namespace korvane {

class PlatformFFI;

// A text that begins "Failed to" and contains ": " is translated piece by piece between
// the ": " separators and joined again; any other text is translated whole.
QString translate(PlatformFFI& ffi, const QString& text, const QString& localeName);

}  // namespace korvane
