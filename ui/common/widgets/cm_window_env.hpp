// The window side of the controlled-side and chat models: the connection manager's tab
// controller and the window operations of the shell, bound for one instance.
#pragma once

#include "models/server_model/server_model.hpp"

namespace korvane {

class InstanceContext;
class DesktopTabController;

// The hooks of an instance's window. `tabs` is the connection manager's tab controller
// (null: no tab hooks); a client's tab is not closable and has no page until the window
// puts its card there.
CmWindowEnv cmWindowEnv(InstanceContext& ctx, DesktopTabController* tabs = nullptr);

}  // namespace korvane
