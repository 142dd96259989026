/*
 * Turns the window, role, link and theme enums into text, and turns window numbers and names back
 * into WindowType. The memberName overloads hold the spellings: textForm puts a prefix before them
 * and windowTypeFromName searches through them, so changing one string changes both directions.
 * Each switch is followed by a fallback return for values outside the enum.
 */
#include "consts/consts.hpp"

namespace korvane {

QString memberName(WindowType t) {
  switch (t) {
    case WindowType::Main: return "Main";
    case WindowType::RemoteDesktop: return "RemoteDesktop";
    case WindowType::FileTransfer: return "FileTransfer";
    case WindowType::ViewCamera: return "ViewCamera";
    case WindowType::PortForward: return "PortForward";
    case WindowType::Terminal: return "Terminal";
    case WindowType::Unknown: return "Unknown";
  }
  return "Unknown";
}

QString memberName(DesktopType t) {
  switch (t) {
    case DesktopType::main: return "main";
    case DesktopType::remote: return "remote";
    case DesktopType::fileTransfer: return "fileTransfer";
    case DesktopType::viewCamera: return "viewCamera";
    case DesktopType::portForward: return "portForward";
    case DesktopType::terminal: return "terminal";
    case DesktopType::cm: return "cm";
  }
  return "main";
}

QString memberName(UriLinkType t) {
  switch (t) {
    case UriLinkType::remoteDesktop: return "remoteDesktop";
    case UriLinkType::fileTransfer: return "fileTransfer";
    case UriLinkType::viewCamera: return "viewCamera";
    case UriLinkType::portForward: return "portForward";
    case UriLinkType::rdp: return "rdp";
    case UriLinkType::terminal: return "terminal";
  }
  return "remoteDesktop";
}

QString textForm(WindowType t) { return "WindowType." + memberName(t); }
QString textForm(DesktopType t) { return "DesktopType." + memberName(t); }
QString textForm(UriLinkType t) { return "UriLinkType." + memberName(t); }

WindowType windowTypeFromIndex(long long index) {
  // The range test runs on the full long long before the cast, so a huge number cannot wrap into a
  // valid kind. 5 is Terminal; 6, the index of Unknown itself, is caught here too.
  if (index < 0 || index > 5) return WindowType::Unknown;
  return static_cast<WindowType>(index);
}

std::optional<WindowType> windowTypeFromName(const QString& name) {
  // Relies on Unknown being the last enumerator and on the values running from 0 without gaps. The
  // text "Unknown" gives WindowType::Unknown, while a text that matches nothing gives nullopt.
  for (int i = 0; i <= static_cast<int>(WindowType::Unknown); ++i) {
    auto t = static_cast<WindowType>(i);
    if (memberName(t) == name) return t;
  }
  return std::nullopt;
}

QString toShortString(ThemeMode mode) {
  switch (mode) {
    case ThemeMode::light: return "light";
    case ThemeMode::dark: return "dark";
    case ThemeMode::system: return "system";
  }
  return "system";
}

QString nonBreaking(const QString& text) {
  QString out = text;
  out.replace(QChar(' '), QChar(0x00A0));
  return out;
}

}  // namespace korvane
