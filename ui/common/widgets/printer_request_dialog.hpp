// The dialog of a print job the peer sends during a session: print on the default or on a
// chosen printer, optionally remembered, answered to the core with the printer to use.
#pragma once

#include <QUuid>

#include <nlohmann/json.hpp>

namespace korvane {

class OverlayDialogManager;

// The session event "printer_request" ({"id": integer, "path": text}): shows the dialog
// through the session's dialog manager and returns at once. An event without those fields
// is logged and shows nothing.
void handlePrinterRequest(OverlayDialogManager& dialogManager, const nlohmann::ordered_json& event, QUuid sessionId);

// The list's height for n printers: rows of 30, three to eight rows' worth.
int printerListHeight(int printers);

}  // namespace korvane
