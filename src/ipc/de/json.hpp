// The strict JSON pull reader of the text layer, under the names the decoder uses.
#pragma once

#include "text/json_read.hpp"

namespace ipc::de {

using text::json::fail;
using text::json::Refusal;
using text::json::Fault;
using text::json::is_json_text;
using text::json::kNestingBudget;
using text::json::Number;
using text::json::Reader;

}  // namespace ipc::de
