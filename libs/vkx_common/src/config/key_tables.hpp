// The constant key tables that route the custom client configuration's settings to
// the display, local, general or built-in option maps. Keys are used exactly as
// written here; the order within a table carries no meaning.
#pragma once

#include <array>
#include <string_view>

namespace config {

// Searched first by apply_settings_section; a hit goes to the override or the default display map.
// The lookup built from this table has the hyphen form as its key and the spelling here as its
// value. A section's "view-only" is therefore stored as "view_only", while a section's "view_only"
// matches nothing here and is handled as an unknown key. The array size has to follow the list:
// too small does not compile, too large leaves empty names at the end.
inline constexpr std::array<std::string_view, 29> DISPLAY_OPTION_KEYS{
    "view_only", "show_monitors_toolbar", "collapse_toolbar", "show_remote_cursor",
    "follow_remote_cursor", "follow_remote_window", "zoom-cursor", "show_quality_monitor",
    "disable_audio", "enable-file-copy-paste", "disable_clipboard", "lock_after_session_end",
    "privacy_mode", "touch-mode", "i444", "reverse_mouse_wheel", "swap-left-right-mouse",
    "displays_as_individual_windows", "use_all_my_displays_for_the_remote_session", "view_style",
    "terminal-persistent", "scroll_style", "edge-scroll-edge-thickness", "image_quality",
    "custom_image_quality", "custom-fps", "codec-preference", "sync-init-clipboard",
    "trackpad-speed",
};

// Searched second; a hit goes to the override or the default local map, the layers around
// LocalConfig's stored options. None of these names has an underscore, so each is its own hyphen
// form. "touch-mode" is in the display table too, and as that one is searched first, a section's
// value for it reaches only the display map.
inline constexpr std::array<std::string_view, 49> LOCAL_OPTION_KEYS{
    "theme", "lang", "enable-confirm-closing-tabs", "enable-open-new-connections-in-tabs",
    "use-texture-render", "allow-d3d-render", "sync-ab-with-recent-sessions", "sync-ab-tags",
    "filter-ab-by-intersection", "remote-menubar-drag-left", "remote-menubar-drag-right",
    "hideAbTagsPanel", "remoteMenubarState", "peer-sorting", "peer-tab-index", "peer-tab-order",
    "peer-tab-visible", "peer-card-ui-type", "current-ab-name", "disable-floating-window",
    "floating-window-size", "floating-window-untouchable", "floating-window-transparency",
    "floating-window-svg", "keep-screen-on", "keep-awake-during-outgoing-sessions",
    "disable-group-panel", "disable-discovery-panel", "pre-elevate-service",
    "allow-remote-cm-modification", "allow-sync-clipboard-between-sessions", "enable-check-update",
    "printer-incomming-job-action", "allow-printer-auto-print", "printer-selected-name",
    "allow-auto-record-outgoing", "hide-recording-button", "video-save-directory",
    "enable-tcp-punch", "enable-udp-punch", "enable-ipv6-punch", "enable-port-forward-mux",
    "enable-webrtc", "relay-fallback-delay", "touch-mode", "show-virtual-mouse",
    "show-virtual-joystick", "enable-vantile-http-on-core", "allow-ask-for-note",
};

// Searched third; a hit goes to OVERRIDE_OPTIONS or DEFAULT_OPTIONS, the layers Config::get_option
// puts around the options stored in Config2. An override entry wins over a stored value and makes
// Config::set_option remove the stored one; a default entry counts only while nothing is stored. A
// name left out of the tables is not dropped: its value goes into all four target maps.
inline constexpr std::array<std::string_view, 60> GENERAL_OPTION_KEYS{
    "access-mode", "enable-keyboard", "enable-clipboard", "enable-file-transfer", "enable-camera",
    "enable-terminal", "enable-remote-printer", "enable-audio", "enable-tunnel",
    "enable-remote-restart", "enable-record-session", "enable-block-input", "enable-privacy-mode",
    "allow-scope-violation-close", "allow-scope-violation-alarm",
    "allow-remote-config-modification", "allow-numeric-one-time-password", "enable-lan-discovery",
    "direct-server", "direct-access-port", "whitelist", "id-whitelist", "allow-auto-disconnect",
    "auto-disconnect-timeout", "allow-only-conn-window-open", "allow-auto-record-incoming",
    "windows-service-video-save-directory", "enable-abr", "allow-remove-wallpaper",
    "allow-always-software-render", "enable-hwcodec", "approve-mode", "verification-method",
    "temporary-password-length", "proxy-url", "proxy-username", "proxy-password",
    "custom-rendezvous-server", "api-server", "key", "allow-websocket", "preset-address-book-name",
    "preset-address-book-tag", "preset-address-book-alias", "preset-address-book-password",
    "preset-address-book-note", "preset-device-username", "preset-device-name", "preset-note",
    "enable-directx-capture", "enable-android-software-encoding-half-scale",
    "enable-trusted-devices", "relay-server", "ice-servers", "disable-udp",
    "allow-insecure-tls-fallback", "keep-awake-during-incoming-sessions", "allow-auto-update",
    "allow-kcp-congestion-control", "allow-webrtc-congestion-control",
};

// Searched last. Default and override sections both write to the one BUILTIN_OPTIONS map, so the
// section applied later replaces an earlier value. No stored layer takes part: builtin_is reads
// the map directly, and its callers ask for "register-device", "disable-change-permanent-password"
// and "disable-unlock-pin" in exactly these spellings.
inline constexpr std::array<std::string_view, 36> BUILTIN_OPTION_KEYS{
    "display-name", "avatar", "preset-device-group-name", "preset-user-name",
    "preset-strategy-name", "remove-preset-password-warning", "hide-general-settings",
    "hide-security-settings", "hide-network-settings", "hide-server-settings",
    "hide-proxy-settings", "hide-remote-printer-settings", "hide-websocket-settings",
    "hide-stop-service", "hide-username-on-card", "hide-help-cards", "default-connect-password",
    "hide-tray", "one-way-clipboard-redirection", "allow-logon-screen-password",
    "allow-deep-link-password", "allow-deep-link-server-settings", "one-way-file-transfer",
    "allow-https-21114", "allow-hostname-as-id", "register-device", "hide-powered-by-me",
    "main-window-always-on-top", "file-transfer-max-files", "disable-change-permanent-password",
    "disable-change-id", "disable-unlock-pin", "use-raw-tcp-for-api",
    "enable-perm-change-in-accept-window", "hide-elevate-button-in-accept-window",
    "allow-command-line-settings-when-settings-disabled",
};

}  // namespace config
