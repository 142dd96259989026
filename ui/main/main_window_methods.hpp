// The main window's answers to the methods other windows send it (window 0).
#pragma once

#include <QString>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

namespace korvane {

class InstanceContext;

// Prints "[Main] call ..." for every method but the chatty "bump_mouse"; unknown methods
// answer null.
QCoro::Task<nlohmann::ordered_json> handleMainWindowMethod(InstanceContext& ctx, QString method,
                                                           nlohmann::ordered_json arg, int fromWindowId);
void installMainWindowMethodHandler(InstanceContext& ctx);

}  // namespace korvane
