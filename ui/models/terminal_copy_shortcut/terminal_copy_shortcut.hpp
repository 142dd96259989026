// Keys of the terminal view: which modifier stands for Command (Super on Linux, so that
// Ctrl+C still interrupts the remote shell), the view's Command+C/V/A shortcuts, and the
// encoding of every other key for the emulator.
#pragma once

#include <QKeyEvent>

#include <functional>

#include "models/korvane_terminal/korvane_terminal.hpp"

namespace korvane {

class PlatformKeys {
 public:
  // The modifier of the system's shortcuts: Command on macOS (Qt reports it as Control),
  // Super on Linux.
  static Qt::KeyboardModifier command();
  // The physical Control key (Qt's Meta on macOS, Control elsewhere).
  static Qt::KeyboardModifier control();
  static bool isCommand(Qt::KeyboardModifiers mods) { return mods.testFlag(command()); }
  // Shift, Alt (Option) and physical Control as the emulator's modifier bits.
  static unsigned terminalMods(Qt::KeyboardModifiers mods);
};

enum class TerminalShortcut { none, copy, paste, selectAll };
// Command+C, Command+V and Command+A, with no other modifier but Shift.
TerminalShortcut terminalShortcutOf(const QKeyEvent& e);

// The key hook the view consults before its shortcuts: it knows no copy shortcut of its
// own and hands the event to the page's handler when there is one; true when handled.
using TerminalKeyHandler = std::function<bool(const QKeyEvent&)>;
bool terminalCopyHandler(const QKeyEvent& e, const TerminalKeyHandler& pageHandler);

// Sends a key press to the remote shell through the emulator's key encoding; false when
// the key produces no input.
bool sendTerminalKey(KorvaneTerminal& terminal, const QKeyEvent& e);

}  // namespace korvane
