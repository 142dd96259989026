// The audio service's voice-call input device and its restart request.
#pragma once

#include <optional>
#include <string>

namespace audio_service {

// Stores a new device (only when none is stored, unless `replace_if_set`) and, when
// the stored value changed, asks the audio service to restart.
void restart(std::optional<std::string> device, bool replace_if_set);
std::optional<std::string> voice_call_input_device();

// The restart request: set here and by an "audio-input" change; the audio service
// itself clears it.
void request_restart();
bool restart_requested();
void clear_restart_request();

}  // namespace audio_service
