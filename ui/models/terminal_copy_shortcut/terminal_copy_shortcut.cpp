/*
 * Sorts the key events of the terminal view into shortcuts, page handling and input for the remote
 * shell. PlatformKeys settles which Qt modifier means Command and which Control, and both the
 * shortcut test and the key encoding ask it. Nothing here keeps state. sendTerminalKey does not
 * look for shortcuts, so a caller that wants them has to test for them first.
 */
#include "models/terminal_copy_shortcut/terminal_copy_shortcut.hpp"

namespace korvane {

Qt::KeyboardModifier PlatformKeys::command() {
#ifdef Q_OS_MACOS
  return Qt::ControlModifier;
#else
  return Qt::MetaModifier;
#endif
}

Qt::KeyboardModifier PlatformKeys::control() {
#ifdef Q_OS_MACOS
  return Qt::MetaModifier;
#else
  return Qt::ControlModifier;
#endif
}

// The Command modifier has no bit here and is dropped, as is the keypad flag.
unsigned PlatformKeys::terminalMods(Qt::KeyboardModifiers mods) {
  unsigned out = kModNone;
  if (mods.testFlag(Qt::ShiftModifier)) out |= kModShift;
  if (mods.testFlag(Qt::AltModifier)) out |= kModAlt;
  if (mods.testFlag(control())) out |= kModCtrl;
  return out;
}

TerminalShortcut terminalShortcutOf(const QKeyEvent& e) {
  // The keypad flag says where a key sits, so it must not count as an extra modifier in the test
  // below.
  Qt::KeyboardModifiers mods = e.modifiers() & ~Qt::KeypadModifier;
  if (!mods.testFlag(PlatformKeys::command())) return TerminalShortcut::none;
  // Command+Shift+C still copies, but Command+Alt+C is no shortcut.
  if (mods & ~(PlatformKeys::command() | Qt::ShiftModifier)) return TerminalShortcut::none;
  switch (e.key()) {
    case Qt::Key_C: return TerminalShortcut::copy;
    case Qt::Key_V: return TerminalShortcut::paste;
    case Qt::Key_A: return TerminalShortcut::selectAll;
    default: return TerminalShortcut::none;
  }
}

bool terminalCopyHandler(const QKeyEvent& e, const TerminalKeyHandler& pageHandler) {
  // Calling an empty std::function would throw, so a missing handler counts as not handled.
  return pageHandler ? pageHandler(e) : false;
}

bool sendTerminalKey(KorvaneTerminal& terminal, const QKeyEvent& e) {
  const unsigned mods = PlatformKeys::terminalMods(e.modifiers());
  std::optional<TerminalKey> key;
  switch (e.key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter: key = TerminalKey::enter; break;
    case Qt::Key_Tab: key = TerminalKey::tab; break;
    // Qt reports Shift+Tab as its own key. It is sent as Tab, with Shift added below in case the
    // event lacks it.
    case Qt::Key_Backtab: key = TerminalKey::tab; break;
    case Qt::Key_Backspace: key = TerminalKey::backspace; break;
    case Qt::Key_Escape: key = TerminalKey::escape; break;
    case Qt::Key_Up: key = TerminalKey::up; break;
    case Qt::Key_Down: key = TerminalKey::down; break;
    case Qt::Key_Left: key = TerminalKey::left; break;
    case Qt::Key_Right: key = TerminalKey::right; break;
    case Qt::Key_Insert: key = TerminalKey::insert; break;
    case Qt::Key_Delete: key = TerminalKey::del; break;
    case Qt::Key_Home: key = TerminalKey::home; break;
    case Qt::Key_End: key = TerminalKey::end; break;
    case Qt::Key_PageUp: key = TerminalKey::pageUp; break;
    case Qt::Key_PageDown: key = TerminalKey::pageDown; break;
    default:
      // Relies on f1 to f12 being consecutive in TerminalKey: F3 becomes f1 + 2.
      if (e.key() >= Qt::Key_F1 && e.key() <= Qt::Key_F12)
        key = TerminalKey(int(TerminalKey::f1) + (e.key() - Qt::Key_F1));
      break;
  }
  if (key) {
    terminal.keyInput(*key, e.key() == Qt::Key_Backtab ? (mods | kModShift) : mods);
    return true;
  }
  // With Control or Alt the key's own character goes to the emulator, which encodes the
  // combination (Ctrl+C as ^C, Alt+x as ESC x); the event's text is already changed by it.
  if (mods & (kModCtrl | kModAlt)) {
    int k = e.key();
    char32_t cp = 0;
    // With Control the letter is lower case whatever Shift says; with Alt alone Shift picks the
    // case, so Alt+Shift+X sends 'X'.
    if (k >= Qt::Key_A && k <= Qt::Key_Z)
      cp = char32_t((mods & kModShift) && !(mods & kModCtrl) ? 'A' + (k - Qt::Key_A) : 'a' + (k - Qt::Key_A));
    else if (k >= 0x20 && k < 0x7F)
      cp = char32_t(k);
    // Keys outside printable ASCII leave cp at 0 and fall through to the event's own text.
    if (cp) {
      terminal.textInput(QString::fromUcs4(&cp, 1), mods & ~kModShift);
      return true;
    }
  }
  const QString text = e.text();
  // A modifier pressed alone, for one, has no text.
  if (text.isEmpty()) return false;
  // Shift is already in the character.
  terminal.textInput(text, mods & ~kModShift);
  return true;
}

}  // namespace korvane
