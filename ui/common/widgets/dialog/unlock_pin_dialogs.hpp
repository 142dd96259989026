// Setting the unlock PIN of the settings page's locked tabs, and asking for it.
#pragma once

#include <QString>

#include <functional>

namespace korvane {

class InstanceContext;

// Sets or changes the PIN (the empty text removes it); both fields start with currentPin.
void changeUnlockPinDialog(InstanceContext& ctx, const QString& currentPin, std::function<void()> update);
// Asks for the PIN; onUnlocked runs once it was entered (blanks around it are ignored).
void checkUnlockPinDialog(InstanceContext& ctx, const QString& expectedPin, std::function<void()> onUnlocked);

// The comparison of the check: the trimmed input against the PIN, in time that does not
// depend on where the two first differ.
bool unlockPinMatches(const QString& input, const QString& expectedPin);

}  // namespace korvane
