#include "config/store_hooks.hpp"

namespace config::hooks {

// Records are written and published as they are until secret sealing and the
// first-load repairs of the device ID are added here.
void prepare_config_for_store(Config&) {}
void prepare_config2_for_store(Config2&) {}
void repair_config_at_first_load(Config&) {}
void repair_config2_at_first_load(Config2&) {}
void after_config_replaced(const Config&) {}

}  // namespace config::hooks
