// The "Change ID" dialog: the new ID is checked against three rules, shown as chips that
// follow the typed text, handed to the core, and the core's asynchronous status is polled
// until it reports the outcome.
#pragma once

#include <QString>

#include "common/widgets/custom_password.hpp"

namespace korvane {

class InstanceContext;

inline constexpr int kIdMaxLength = 16;
inline constexpr int kAsyncStatusPollMs = 100;

// The message of a submit whose ID breaks rules ("" when none): "Prompt", ":  " and the
// names of the failing rules joined by ", ".
QString changeIdRuleMessage(InstanceContext& ctx, const QString& newId);

void changeIdDialog(InstanceContext& ctx);

}  // namespace korvane
