// Device IDs are shown in groups of three digits ("123 456 789") and used without spaces.
// A trailing relay marker ("/r" or "\r") stays attached to the last group.
#pragma once

#include <QString>

#include "common/helpers.hpp"

namespace korvane {

// True when the text, white space around it aside, is an optional sign followed by decimal
// digits or by "0x" and hexadecimal digits, and the value fits a signed 64-bit integer.
bool readsAsWholeNumber(const QString& text);

// The display form of an ID; a text that is not a whole number (marker aside) comes back as
// it was, spaces included.
QString formatID(const QString& id);
// The text without its U+0020 spaces; other white space stays.
QString trimID(const QString& id);

// A field model whose text is an ID in display form.
class IDTextEditingController : public TextController {
 public:
  QString id() const { return trimID(text); }
  void setId(const QString& value) {
    text = formatID(value);
    notifyListeners();
  }
};

// One state of an edited field: text, selection (base and extent) and composing range.
struct TextEditingValue {
  QString text;
  int selectionBase = -1;
  int selectionExtent = -1;
  int composingStart = -1;
  int composingEnd = -1;
  bool operator==(const TextEditingValue&) const = default;
};

// Regroups an ID field while the user types; the cursor keeps its distance from the end.
class IDTextInputFormatter {
 public:
  // The returned cursor may fall below 0 when formatting removes more characters behind the
  // cursor than there are before it; the field clamps it.
  static TextEditingValue formatEditUpdate(const TextEditingValue& oldValue, const TextEditingValue& newValue);
};

}  // namespace korvane
