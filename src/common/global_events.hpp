// The process-wide registry of global event sinks, one per UI channel ("main" for
// the main window). The core library registers a sink for each window that starts
// its event stream; the daemon registers none, so its pushes go nowhere.
#pragma once

#include <functional>
#include <string>

namespace vantile {

// Takes an event text; false when the sink could not take it.
using EventSink = std::function<bool(const std::string& text)>;

// Replaces the sink of `channel`; an empty sink removes it.
void set_event_sink(const std::string& channel, EventSink sink);

// Hands `text` to the sink of `channel`: false when there is none or it refused.
bool push_global_event(const std::string& channel, const std::string& text);

}  // namespace vantile
