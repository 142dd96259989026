// What the local side does with a print job a peer sends: the stored action and printer,
// with the local printers, a vanished chosen printer repaired on load.
#pragma once

#include <QString>
#include <QStringList>

namespace korvane {

class InstanceContext;

inline constexpr const char* kPrinterJobActionOption = "printer-incomming-job-action";
inline constexpr const char* kPrinterSelectedNameOption = "printer-selected-name";
inline constexpr const char* kPrinterActionDismiss = "dismiss";
inline constexpr const char* kPrinterActionSelected = "selected";

struct PrinterOptions {
  // "dismiss", "" (the default printer) or "selected" (the chosen printer).
  QString action;
  QStringList printerNames;
  QString printerName;

  // Reads both options and the printers; the repairing writes it starts are not awaited.
  static PrinterOptions load(InstanceContext& ctx);
};

}  // namespace korvane
