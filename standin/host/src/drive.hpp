// The host's drive mode for end-to-end tests: works through a list of steps on the shown
// windows as a user would (clicks, typing, keys, the platform's dark palette) and saves
// pictures of them. KORVANE_HOST_DRIVE names the steps file (a JSON array), pictures go
// to KORVANE_HOST_GRAB_DIR.
//
// Steps (each waits, polling, until it can be done; a step not done in 90 s fails):
//   {"step": "wait_widget", "name": N}            a visible widget of objectName N
//   {"step": "wait_text", "text": T}              a visible label or button whose text holds T
//   {"step": "wait_size", "width": W, "height": H}  the first window has this size
//   {"step": "wait_windows", "count": C}          C windows are shown
//   {"step": "click", "name": N [, "text": T] [, "at": [x, y]]}  press and release the mouse
//                                                 on N (the one whose text holds T) at x, y
//   {"step": "locate", "name": N [, "text": T]}  prints "host: located N at X,Y WxH in its
//                                                 window" once N shows in an exposed window
//   {"step": "type", "name": N, "text": T | "text_file": F [, "replace": true]}
//                                                 key presses into N (the text of file F)
//   {"step": "key", "name": N, "key": "Return" | "Escape"}
//   {"step": "palette", "dark": true|false}       the platform's palette turns dark or light
//   {"step": "grab", "file": F [, "window": "first" | "last"]}
//                                                 a picture of the window; its texts must
//                                                 hold no snake_case word
//   {"step": "close" [, "window": "first" | "last"]}  the window manager's close request
//   {"step": "wait_closed", "count": C}           at most C windows are still shown
// When every step is done the App is left to end itself; a failed step ends the host with
// exit code 4, a snake_case text on a picture with 5.
#pragma once

#include <QString>

namespace korvane::host {

void driveWindows(const QString& stepsFile, const QString& grabDir);
// 0, or the exit code of the drive's failure (the App may end the loop with 0 after it).
int driveResult();

}  // namespace korvane::host
