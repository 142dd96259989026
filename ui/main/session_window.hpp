// What a session's event handlers reach of the window that shows it: the window's per-peer
// states, its dialog manager, message boxes and toasts, its translation and UI state, the
// other windows and, in the main window, the personal address book.
#pragma once

namespace korvane {

class InstanceContext;
class OverlayDialogManager;
struct SessionWindow;

// Fills `window` for a session of this instance; `dialogs` is the session's dialog manager
// (null for the instance's global session, which shows no dialog).
void wireSessionWindow(InstanceContext& ctx, OverlayDialogManager* dialogs, SessionWindow& window);

}  // namespace korvane
