// The daemon's modules behind the IPC handler's hooks: the input service's held-key
// release, privacy mode, the voice-call audio device and the connection state.
#pragma once

namespace service {

void install_feature_hooks();

}  // namespace service
