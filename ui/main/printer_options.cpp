/*
 * Loads the stored print-job choice together with the local printers, and falls back to the
 * default printer when the chosen one no longer exists. The repaired values are returned at once
 * while their writes run detached.
 */
#include "main/printer_options.hpp"

#include "common/tasks.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/instance_context.hpp"
#include "main/shell_helpers.hpp"

namespace korvane {

namespace {

void store(InstanceContext& ctx, const char* key, const QString& value) {
  detachAwait(ctx.bind().mainSetLocalOption(key, value.toStdString()), &ctx.log(), std::string("set ") + key);
}

}  // namespace

PrinterOptions PrinterOptions::load(InstanceContext& ctx) {
  PrinterOptions o;
  o.action = QString::fromStdString(ctx.bind().mainGetLocalOption(kPrinterJobActionOption));
  // Any other stored text counts as the default printer.
  if (o.action != kPrinterActionDismiss && o.action != kPrinterActionSelected) o.action.clear();
  o.printerNames = getPrinterNames(ctx);
  o.printerName = QString::fromStdString(ctx.bind().mainGetLocalOption(kPrinterSelectedNameOption));
  // With "selected" and "A" stored but only B and C installed, the result is action "" and name
  // "B"; with no printers the name is empty. A stale name under another action is left alone.
  if (o.action == kPrinterActionSelected && !o.printerNames.contains(o.printerName)) {
    // The chosen printer is gone: print on the default one, and remember the first left.
    store(ctx, kPrinterJobActionOption, QString());
    o.printerName = o.printerNames.isEmpty() ? QString() : o.printerNames.first();
    store(ctx, kPrinterSelectedNameOption, o.printerName);
    o.action.clear();
  }
  return o;
}

}  // namespace korvane
