// The process-wide records CONFIG, CONFIG2 and LOCAL_CONFIG and their load, store,
// get and set operations.
#include "config/config.hpp"
#include "config/store_hooks.hpp"
#include "log/log.hpp"

namespace config {
namespace {

// Publishes the first-loaded record once; concurrent first users wait for it.
template <class R, class Load>
detail::SharedCell<R>& loaded(detail::SharedCell<R>& cell, Load load) {
  // Pairs with the release store below: a caller that sees true also sees the finished record,
  // without taking cell.init.
  if (!cell.loaded.load(std::memory_order_acquire)) {
    std::lock_guard init(cell.init);
    // Checked again because another thread may have loaded while this one waited; relaxed is
    // enough under the mutex.
    if (!cell.loaded.load(std::memory_order_relaxed)) {
      // Runs with cell.init held, so `load` must not ask for the same shared record. If it throws,
      // the flag stays false and the next caller tries again.
      R record = load();
      std::unique_lock lock(cell.lock);
      cell.value = std::move(record);
      cell.loaded.store(true, std::memory_order_release);
    }
  }
  return cell;
}

// One cell per record type, handed out without loading it, so that forget can clear a cell without
// first reading its file.
template <class R>
detail::SharedCell<R>& raw_cell() {
  static detail::SharedCell<R> cell;
  return cell;
}

template <class R>
void forget(detail::SharedCell<R>& cell) {
  // Same order as in loaded, init before lock, so the two cannot deadlock.
  std::lock_guard init(cell.init);
  std::unique_lock lock(cell.lock);
  cell.value = R{};
  cell.loaded.store(false, std::memory_order_release);
}

// Shows only whether a value is present; not even its length reaches the log.
std::string masked(std::size_t length) { return length ? "<hidden>" : "<empty>"; }

// Every field named; the password storage, the salt and the key pair masked.
std::string debug_form(const Config& c) {
  std::string confirmed;
  for (const auto& [k, v] : c.keys_confirmed)
    confirmed += fmt::format("{}{:?}: {}", confirmed.empty() ? "" : ", ", k, v);
  return fmt::format(
      "Config {{ id: {:?}, enc_id: {:?}, password: {}, salt: {}, key_pair: ({}, {}), "
      "key_confirmed: {}, keys_confirmed: {{{}}} }}",
      c.id, c.enc_id, masked(c.password.size()), masked(c.salt.size()),
      masked(c.key_pair.first.size()), masked(c.key_pair.second.size()), c.key_confirmed,
      confirmed);
}

template <class R>
void store_logged(const R& record, std::string_view suffix) {
  store_record_logged(record, suffix);
}

}  // namespace

template <>
detail::SharedCell<Config>& detail::shared_cell<Config>() {
  // The repair works on the local record before it is published, so users of CONFIG do not see an
  // ID that is still waiting to be opened. The hook may already write the file through
  // Config::store.
  return loaded(raw_cell<Config>(), [] {
    Config r = Config::load();
    hooks::repair_config_at_first_load(r);
    return r;
  });
}

template <>
detail::SharedCell<Config2>& detail::shared_cell<Config2>() {
  return loaded(raw_cell<Config2>(), [] {
    Config2 r = Config2::load();
    hooks::repair_config2_at_first_load(r);
    return r;
  });
}

template <>
detail::SharedCell<LocalConfig>& detail::shared_cell<LocalConfig>() {
  return loaded(raw_cell<LocalConfig>(), [] { return LocalConfig::load(); });
}

// ---- Config ---------------------------------------------------------------------

Config Config::load() {
  Config r = load_record<Config>("");
  // Checked first so that the text is not built when tracing is off.
  if (klog::enabled(klog::Level::Trace, LOG_TARGET))
    KLOG_TRACE(LOG_TARGET, "{}", debug_form(r));
  return r;
}

void Config::store(const Config& record) {
  // The hook seals a legacy password and clears the plain ID. `record` is often the shared record
  // itself, which must keep both readable.
  Config copy = record;
  hooks::prepare_config_for_store(copy);
  store_logged(copy, "");
}

Config Config::get() { return CONFIG.get(); }

bool Config::set(Config record) {
  // Hands a copy out of the write call so that the follow-up hook, which takes the key pair
  // cache's mutex, runs after the write has ended. An equal record gives nullopt: no file write
  // and no hook.
  std::optional<Config> replaced = CONFIG.write([&](Config& shared) -> std::optional<Config> {
    if (shared == record) return std::nullopt;
    shared = std::move(record);
    Config::store(shared);
    return shared;
  });
  if (!replaced) return false;
  hooks::after_config_replaced(*replaced);
  return true;
}

// ---- Config2 --------------------------------------------------------------------

Config2 Config2::load() { return load_record<Config2>("2"); }

void Config2::store(const Config2& record) {
  // Copied because the hook seals the proxy password and the PIN, which stay plain in memory.
  Config2 copy = record;
  hooks::prepare_config2_for_store(copy);
  store_logged(copy, "2");
}

Config2 Config2::get() { return CONFIG2.get(); }

bool Config2::set(Config2 record) {
  return CONFIG2.write([&](Config2& shared) {
    if (shared == record) return false;
    shared = std::move(record);
    Config2::store(shared);
    return true;
  });
}

// ---- LocalConfig ----------------------------------------------------------------

LocalConfig LocalConfig::load() { return load_record<LocalConfig>("_local"); }

// Written without a copy, as no hook changes this record before it is stored.
void LocalConfig::store(const LocalConfig& record) { store_logged(record, "_local"); }

// ---- tests (config/testing.hpp) --------------------------------------------------

namespace detail {
// Leaves the files alone; the next use of each record loads it again, with its first-load repair
// where it has one.
void forget_shared_records() {
  forget(raw_cell<Config>());
  forget(raw_cell<Config2>());
  forget(raw_cell<LocalConfig>());
}
}  // namespace detail

}  // namespace config
