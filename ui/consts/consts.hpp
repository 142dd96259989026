// Window kinds, instance roles and the fixed facts of this build that every window reads.
#pragma once

#include <QString>

#include <optional>

namespace korvane {

// Index = the "type" number of window arguments.
enum class WindowType { Main = 0, RemoteDesktop, FileTransfer, ViewCamera, PortForward, Terminal, Unknown };

// The role of a UI instance.
enum class DesktopType { main, remote, fileTransfer, viewCamera, portForward, terminal, cm };

enum class UriLinkType { remoteDesktop, fileTransfer, viewCamera, portForward, rdp, terminal };

enum class ThemeMode { light, dark, system };

// Member names ("RemoteDesktop") and text forms ("WindowType.RemoteDesktop").
QString memberName(WindowType t);
QString memberName(DesktopType t);
QString memberName(UriLinkType t);
QString textForm(WindowType t);
QString textForm(DesktopType t);
QString textForm(UriLinkType t);
// 0..5 give their kind, every other number Unknown.
WindowType windowTypeFromIndex(long long index);
// The kind with that member name; none for any other text (case-sensitive).
std::optional<WindowType> windowTypeFromName(const QString& name);
inline int indexOf(WindowType t) { return static_cast<int>(t); }

// "light", "dark" or "system".
QString toShortString(ThemeMode mode);

// The product name shown in titles and texts.
inline constexpr const char* kProductName = "Korvane";

// Platform flags of this build (the desktop build of the macOS client).
inline constexpr bool isDesktop = true;
inline constexpr bool isMacOS = true;
inline constexpr bool isWindows = false;
inline constexpr bool isLinux = false;
inline constexpr bool isMobile = false;
inline constexpr bool isAndroid = false;
inline constexpr bool isIOS = false;
inline constexpr bool isWeb = false;
inline constexpr bool isWebDesktop = false;
inline constexpr bool isWebOnLinux = false;
inline constexpr bool isWebOnWindows = false;

// Window geometry.
inline constexpr double kWindowBorderWidth = 1.0;
inline constexpr double kDragToResizeAreaPadding = 0.0;
inline constexpr double kNewWindowOffset = 30.0;
inline constexpr double kResizeEdgeSize = 5.0;
inline constexpr double kTabBarHeight = 28.0;

// The text with every space replaced by U+00A0, so that labels do not wrap.
QString nonBreaking(const QString& text);

}  // namespace korvane
