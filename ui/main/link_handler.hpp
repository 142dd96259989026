// Links and connection options reaching the UI: the launch link, links arriving while the
// program runs and the start arguments all end in one window request of the main window.
#pragma once

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>

#include "main/deep_links.hpp"

namespace korvane {

class InstanceContext;

// One of `cmdArgs`, `uri` or `uriString`; true when the input was handled. The window
// request runs on the loop after this returns.
bool handleUriLink(InstanceContext& ctx, const QStringList& cmdArgs = {},
                   const std::optional<ParsedUri>& uri = std::nullopt,
                   const std::optional<QString>& uriString = std::nullopt);

// Sets "IS_TERMINAL_ADMIN" to "Y" in the core's process.
void setEnvTerminalAdmin(InstanceContext& ctx);

// The launch link (from `launchLink`, the platform's); true when one was handled.
QCoro::Task<bool> initUniLinks(InstanceContext& ctx, std::optional<QString> launchLink);

// One arriving link: handled here with `handleHere`, else handed to the core, which
// delivers it to the main window. A missing link is logged and ignored.
QCoro::Task<> onArrivingLink(InstanceContext& ctx, std::optional<QString> link, bool handleHere = true);

// Brings a window to the front; no id means the main window.
QCoro::Task<> windowOnTop(InstanceContext& ctx, std::optional<int> windowId = std::nullopt);

}  // namespace korvane
