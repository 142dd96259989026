// Native message objects to UI values, and the answer envelope of async and stream calls.
#pragma once

#include <nlohmann/json.hpp>

#include "generated_bridge/bridge_types.hpp"
#include "korvane_bridge.h"

namespace korvane::bridge {

// Deep-copies a native message object (the core keeps its object). Kinds the UI cannot
// read, and negative lengths, become InvalidKind, which fails when read.
Value copyMessage(const kv_cobject* obj);

// Decodes an async or stream message: [0, payload], [1, code, message, details], [2].
// Gives the payload; throws CoreCallError / StreamClosedError / TypeError.
const Value& decodeAnswer(const Value& message);

// A global event item: one JSON object with text keys; throws otherwise.
nlohmann::ordered_json decodeGlobalEvent(const std::string& text);

}  // namespace korvane::bridge
