// The English texts of the App's text keys: `translate` answers them for every locale the
// scenario gives no text for. English phrases are passed as themselves and need none.
#include <map>
#include <string>
#include <string_view>

namespace standin {

// Builds one read-only table from text key to English text and hands out a reference to it. The
// table is a local static, so it is built on the first call, and C++ makes that step happen once
// even when several threads make the first call together. After that a call does no more than
// return the reference, and readers need no lock because nothing changes the map. Keys and texts
// are views of string literals, which live as long as the program, so no text is copied and none
// has to be freed.
const std::map<std::string_view, std::string_view>& english_texts() {
  // Keys are matched byte for byte, so "_" and "-" are different characters and braces belong to
  // the key: "{Korvane}-to-update-tip" is found only under that whole spelling, and nothing is
  // filled in here. If a key is entered twice, the map keeps the first entry and drops the later
  // one without an error, so search for a key before adding it. Neighbouring literals are joined
  // with nothing between them; the space at the end of "must be " is what separates it from "a-z"
  // on the next line. New entries must be literals too, since a view of a temporary string would
  // dangle.
  static const std::map<std::string_view, std::string_view> texts = {
      {"ab_web_console_tip", "More on the web console"},
      {"remember-wayland-keyboard-choice-tip", "Remember my choice for this device"},
      {"screenshot-merged-screen-not-supported-tip", "A screenshot of all displays at once is not supported. Switch to a single display first."},
      {"wayland-keyboard-input-consent-tip", "Typing the clipboard sends keystrokes through the remote desktop portal. Allow keyboard input to this Wayland session?"},
      {"wayland-keyboard-input-disabled-tip", "Keyboard input to a Wayland session needs your consent"},
      {"wayland-keyboard-input-reset-choice-tip", "Reset the Wayland keyboard choice"},
      {"agreement_tip", "By starting the installation, you accept the license agreement."},
      {"download-new-version-failed-tip", "The download of the new version failed. Download it from the website, or try again."},
      {"{Korvane}-to-update-tip", "Korvane will close now and install the new version."},
      {"accept_and_elevate_btn_tooltip", "Accept the connection and elevate its permissions."},
      {"auto_disconnect_option_tip", "Automatically close incoming sessions on user inactivity"},
      {"connecting_status", "Connecting to the network..."},
      {"default_proxy_tip", "Default protocol and port are Socks5 and 1080"},
      {"desk_tip", "Your desktop can be reached with this ID and password."},
      {"elevation_username_tip", "Enter the user name, or domain\\user name"},
      {"empty_address_book_tip", "There are no peers in this address book yet."},
      {"id_whitelist_tip", "Only an ID in the whitelist can access me."},
      {"no_audio_input_device_tip", "No audio input device found."},
      {"empty_favorite_tip", "No favorite peers yet? Find someone to connect to and add them to your favorites."},
      {"empty_lan_tip", "No peers were found on the local network yet."},
      {"empty_recent_tip", "No recent sessions yet. Time to make a connection!"},
      {"exceed_max_devices", "You have reached the largest number of managed devices."},
      {"id_change_tip", "Only a-z, A-Z, 0-9, - (dash) and _ (underscore) are allowed. The first letter must be "
                        "a-z or A-Z. Length between 6 and 16."},
      {"id_input_tip", "You can enter an ID, a direct IP address, or a domain with a port (<domain>:<port>).\n"
                       "To reach a device on another server, add the server's address (<id>@<server address>?key=<key>)."},
      {"id_whitelist_caveat_tip", "Connections by IP address are not checked against the ID whitelist."},
      {"id_whitelist_wildcard_tip", "* stands for any characters, ? for one character."},
      {"identical_file_tip", "This file is identical with the peer's."},
      {"install_daemon_tip", "To start with the system, install the system service."},
      {"invalid_http", "must start with http:// or https://"},
      {"logout_tip", "Are you sure you want to log out?"},
      {"network_error_tip", "Please check your network connection, then click retry."},
      {"not_close_tcp_tip", "Don't close this window while you use the tunnel"},
      {"not_ready_status", "Not ready. Please check your connection"},
      {"outgoing_only_desk_tip", "This is a customized edition.\nYou can connect to other devices, but other devices "
                                 "cannot connect to yours."},
      {"preset_password_warning", "This customized edition comes with a preset password. Anyone who knows it can take "
                                  "full control of your device. Change it if you did not expect this."},
      {"pull_ab_failed_tip", "Failed to refresh the address book"},
      {"pull_group_failed_tip", "Failed to refresh the group"},
      {"push_ab_failed_tip", "Failed to sync the address book to the server"},
      {"relay_hint_tip", "A direct connection may not be possible here; connecting through the relay server may help."},
      {"request_elevation_tip", "You can also ask for elevation if someone is on the remote side."},
      {"resolution_custom_tip", "Custom resolution"},
      {"resolution_fit_local_tip", "Fit local"},
      {"resolution_original_tip", "Original resolution"},
      {"screenshot-action-tip", "Save the screenshot to a file, copy it to the clipboard, or discard it."},
      {"share_warning_tip", "The fields above are shared and visible to others."},
      {"show_monitors_tip", "Show monitors in the toolbar"},
      {"show_monitors_toolbar", "Show monitors in the toolbar"},
      {"still_click_uac_tip", "The remote user still has to click OK on the UAC window of the running program."},
      {"synced_peer_readded_tip", "Devices in recent sessions will be synced back to the address book."},
      {"terminal-clipboard-write-tip", "A program in the remote terminal wants to put text on your clipboard."},
      {"texture_render_tip", "Draws the remote screen through the graphics card; turn it off if the picture "
                             "flickers or stays black."},
      {"upgrade_korvane_server_pro_to_{1.1.10}_tip", "Please upgrade the server to version 1.1.10 or newer."},
      {"verification_tip", "A verification code has been sent to your registered email address. Enter it to "
                           "continue logging in."},
      {"verify_korvane_password_tip", "Verify your account password"},
      {"wait_accept_uac_tip", "Please wait for the remote user to accept the UAC dialog."},
      {"websocket_tip", "When using WebSocket, only relay connections are supported."},
      {"whitelist_cidr_tip", "CIDR ranges such as 192.168.0.0/24 are allowed."},
      {"whitelist_sep", "Separated by comma, semicolon, space or new line"},
      {"whitelist_tip", "Only an IP address in the whitelist can access me."},
      {"allow-insecure-tls-fallback-tip", "When a server's certificate cannot be checked, connect anyway without checking it."},
      {"allow-only-conn-window-open-tip", "Only accept connections while the Korvane window is open."},
      {"cancel-2fa-confirm-tip", "Are you sure you want to turn off two-factor authentication?"},
      {"cancel-bot-confirm-tip", "Are you sure you want to turn off the Telegram bot?"},
      {"disable-udp-tip", "Connect over TCP only, without UDP."},
      {"dont-show-again-tip", "Don't show this again"},
      {"enable-2fa-desc", "Set up your authenticator now. Scan the QR code with an authenticator app on your "
                          "phone, then enter the code it shows to turn on two-factor authentication."},
      {"enable-bot-desc", "Create a bot in Telegram, enter its token here and send it a message, so that it "
                          "can send you the verification codes."},
      {"enable-bot-tip", "With the Telegram bot on, the verification codes of incoming connections are sent to you "
                         "by the bot."},
      {"enable-trusted-devices-tip", "Trusted devices skip the two-factor verification when they connect."},
      {"note-at-conn-end-tip", "Ask for a note at the end of the connection"},
      {"one-way-file-transfer-tip", "File transfer is allowed in one direction only on the controlled side."},
      {"password-hidden-tip", "A permanent password is set (hidden)."},
      {"port-forward-mux-tip", "Port forwards to the same device share one connection."},
      {"preset-password-in-use-tip", "The preset password is in use."},
      {"print-incoming-job-confirm-tip", "A print job has come from the remote device. Print it here?"},
      {"rel-mouse-exit-{Cmd+G}-tip", "Press Cmd+G to leave relative mouse mode."},
      {"rel-mouse-lock-failed-tip", "The mouse could not be locked; relative mouse mode is off."},
      {"rel-mouse-not-ready-tip", "Relative mouse mode is not ready yet; wait for the remote picture."},
      {"rel-mouse-not-supported-peer-tip", "The remote device does not support relative mouse mode."},
      {"rel-mouse-permission-lost-tip", "Keyboard permission was taken back; relative mouse mode is off."},
      {"relay-fallback-delay-tip", "How long a WebRTC connection is tried before the relay is used."},
      {"save-settings-tip", "Remember these settings"},
      {"server-oss-not-support-tip", "Not supported by the free server."},
      {"sync-clipboard-between-sessions-tip", "The clipboard is shared by every session you have open."},
      {"terminal-admin-login-tip", "Enter the user name and password of an administrator of the remote device."},
      {"use-the-default-printer-tip", "Use the default printer"},
      {"use-the-selected-printer-tip", "Use the selected printer"},
      {"wrong-2fa-code", "The code is wrong or has expired."},
  };
  // The reference stays valid for later calls, so a caller may keep it, or a view taken from it,
  // instead of copying. Look keys up with find and compare with end(): operator[] does not compile
  // on a const map, and at() throws std::out_of_range for a key with no entry. The order of the
  // entries above has no effect, because the map sorts by key.
  return texts;
}

}  // namespace standin
