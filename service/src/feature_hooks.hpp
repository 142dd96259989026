// The daemon's modules behind the IPC handler's hooks: the input service's held-key
// release and privacy mode.
#pragma once

namespace service {

void install_feature_hooks();

}  // namespace service
