// The steps the two main records take with their secrets and ID when a copy is
// prepared for writing, when their process-wide instance is first loaded, and after
// Config::set replaced the shared record. They run under the record's write lock
// (store, first load) and must not use CONFIG/CONFIG2 themselves, except
// after_config_replaced, which runs with no record lock held.
#pragma once

#include "config/records.hpp"

namespace config::hooks {

// On the copy that Config::store / Config2::store is about to write.
void prepare_config_for_store(Config& copy);
void prepare_config2_for_store(Config2& copy);

// On the record just read at the first use of CONFIG / CONFIG2, before it is
// published; may store it with Config::store / Config2::store.
void repair_config_at_first_load(Config& record);
void repair_config2_at_first_load(Config2& record);

// After Config::set replaced (and stored) the shared record.
void after_config_replaced(const Config& now);

}  // namespace config::hooks
