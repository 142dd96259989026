// The HTTP service's view of a UI instance.
#pragma once

#include "main/instance_context.hpp"
#include "models/http_service.hpp"

namespace korvane {

inline http::HttpEnv httpEnv(InstanceContext& ctx) { return {ctx.bind(), ctx.timers(), ctx.log(), &ctx}; }

}  // namespace korvane
