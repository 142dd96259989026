// Option layers (override, stored, default), the storable rule, the option getters
// and setters of Config and LocalConfig, the built-in switches and the routing of the
// custom client configuration into the option maps.
#include "config/config.hpp"

#include <nlohmann/json.hpp>

#include <array>

namespace config {
namespace {

struct MapSlot {
  std::shared_mutex lock;
  StringMap map;
};

// Created on first use, so the maps also work during the static initialisation of other files. An
// OptionMap finds its slot here by index.
std::array<MapSlot, 8>& map_slots() {
  static std::array<MapSlot, 8> slots;
  return slots;
}

std::string hyphen_form(std::string_view key) {
  std::string out(key);
  for (char& c : out)
    if (c == '_') c = '-';
  return out;
}

std::string underscore_form(std::string_view key) {
  std::string out(key);
  for (char& c : out)
    if (c == '-') c = '_';
  return out;
}

// Maps the hyphen form of each name to its spelling in the table, for example "view_only" gives
// "view-only" -> "view_only".
template <std::size_t N>
StringMap lookup_map(const std::array<std::string_view, N>& table) {
  StringMap out;
  for (std::string_view key : table) out.emplace(hyphen_form(key), std::string(key));
  return out;
}

// An unset key gives false, and so does a value in another case, such as "y" for "Y".
bool builtin_is(const std::string& key, std::string_view exact) {
  auto value = BUILTIN_OPTIONS.get(key);
  return value && *value == exact;
}

// The shared set_option steps over a record's `options`: not storable or empty
// removes (storing only when something was removed), otherwise insert when different.
template <class R>
void set_stored_option(const SharedRecord<R>& shared, const OptionMap& override_map,
                       const OptionMap& default_map, const std::string& key,
                       const std::string& value) {
  // Decided before the record's lock is taken. An overridden key or a value equal to the default
  // removes the entry, so the record follows that layer from then on.
  const bool storable = is_option_storable(override_map, key, default_map, value);
  shared.write([&](R& record) {
    if (!storable || value.empty()) {
      if (record.options.erase(key) > 0) R::store(record);
      return;
    }
    auto it = record.options.find(key);
    // An unchanged value skips the write to disk.
    if (it != record.options.end() && it->second == value) return;
    record.options[key] = value;
    R::store(record);
  });
}

}  // namespace

// ---- maps -----------------------------------------------------------------------

std::optional<std::string> OptionMap::get(const std::string& key) const {
  auto& slot = map_slots()[static_cast<std::size_t>(slot_)];
  std::shared_lock lock(slot.lock);
  auto it = slot.map.find(key);
  if (it == slot.map.end()) return std::nullopt;
  return it->second;
}

bool OptionMap::contains(const std::string& key) const {
  auto& slot = map_slots()[static_cast<std::size_t>(slot_)];
  std::shared_lock lock(slot.lock);
  return slot.map.contains(key);
}

StringMap OptionMap::snapshot() const {
  auto& slot = map_slots()[static_cast<std::size_t>(slot_)];
  std::shared_lock lock(slot.lock);
  return slot.map;
}

void OptionMap::insert(std::string key, std::string value) const {
  auto& slot = map_slots()[static_cast<std::size_t>(slot_)];
  std::unique_lock lock(slot.lock);
  slot.map.insert_or_assign(std::move(key), std::move(value));
}

// For callers that hold the lock over several steps: take it shared to read or exclusive to write,
// then use unlocked(). The other methods lock this same mutex, so a thread that holds it must not
// call them.
std::shared_mutex& OptionMap::mutex() const {
  return map_slots()[static_cast<std::size_t>(slot_)].lock;
}

StringMap& OptionMap::unlocked() const { return map_slots()[static_cast<std::size_t>(slot_)].map; }

namespace detail {
void reset_option_maps() {
  for (auto& slot : map_slots()) {
    std::unique_lock lock(slot.lock);
    slot.map.clear();
  }
}
}  // namespace detail

// ---- layers ---------------------------------------------------------------------

std::optional<std::string> layered_lookup(const OptionMap& override_map, const StringMap& stored,
                                          const OptionMap& default_map, const std::string& key) {
  // Both map locks are held until the return, because the iterators point into the maps; the
  // caller guards `stored`. Presence decides, not content: with default "Y", stored "" and no
  // override, the result is "", not "Y".
  std::shared_lock over_lock(override_map.mutex());
  const StringMap& over = override_map.unlocked();
  auto o = over.find(key);
  auto s = stored.find(key);
  std::shared_lock def_lock(default_map.mutex());
  const StringMap& def = default_map.unlocked();
  auto d = def.find(key);
  if (o != over.end()) return o->second;
  if (s != stored.end()) return s->second;
  if (d != def.end()) return d->second;
  return std::nullopt;
}

// An override blocks every value for its key. Otherwise only the default's own value is refused:
// with default "N", "N" is not storable and "Y" is; without a default, any value is.
bool is_option_storable(const OptionMap& override_map, const std::string& key,
                        const OptionMap& default_map, const std::string& value) {
  if (override_map.contains(key)) return false;
  auto def = default_map.get(key);
  return !(def && *def == value);
}

// ---- general options --------------------------------------------------------------

std::string Config::get_option(const std::string& key) {
  // An unset option and one set to "" look the same to the caller. The record's lock is taken
  // first and the map locks inside it.
  return CONFIG2.read([&](const Config2& c) {
    return layered_lookup(OVERRIDE_OPTIONS, c.options, DEFAULT_OPTIONS, key).value_or("");
  });
}

void Config::set_option(const std::string& key, const std::string& value) {
  set_stored_option(CONFIG2, OVERRIDE_OPTIONS, DEFAULT_OPTIONS, key, value);
}

StringMap Config::get_options() {
  // Built from the weakest layer to the strongest, each replacing entries of the one before. The
  // layers are copied one after the other, so a change made in between may show in only some of
  // them.
  StringMap out = DEFAULT_OPTIONS.snapshot();
  StringMap stored = CONFIG2.read([](const Config2& c) { return c.options; });
  for (auto& [k, v] : stored) out.insert_or_assign(k, std::move(v));
  for (auto& [k, v] : OVERRIDE_OPTIONS.snapshot()) out.insert_or_assign(k, std::move(v));
  return out;
}

// Replaces the whole stored map: a key missing from `options` is removed from the record.
void Config::set_options(StringMap options) {
  // Unlike set_option, an empty value is kept.
  std::erase_if(options, [](const auto& e) {
    return !is_option_storable(OVERRIDE_OPTIONS, e.first, DEFAULT_OPTIONS, e.second);
  });
  CONFIG2.write([&](Config2& c) {
    if (c.options == options) return;
    c.options = std::move(options);
    Config2::store(c);
  });
}

// ---- local options ----------------------------------------------------------------

std::string LocalConfig::get_option(const std::string& key) {
  return LOCAL_CONFIG.read([&](const LocalConfig& c) {
    return layered_lookup(OVERRIDE_LOCAL_OPTIONS, c.options, DEFAULT_LOCAL_OPTIONS, key)
        .value_or("");
  });
}

void LocalConfig::set_option(const std::string& key, const std::string& value) {
  if (key == "lang" && value == "default" &&
      is_option_storable(OVERRIDE_LOCAL_OPTIONS, key, DEFAULT_LOCAL_OPTIONS, value)) {
    // The language "default" is kept as an empty stored value, hiding a default language.
    LOCAL_CONFIG.write([&](LocalConfig& c) {
      // Written directly, because set_stored_option takes an empty value as a removal, which would
      // let the default language show again.
      c.options.insert_or_assign("lang", "");
      LocalConfig::store(c);
    });
    return;
  }
  set_stored_option(LOCAL_CONFIG, OVERRIDE_LOCAL_OPTIONS, DEFAULT_LOCAL_OPTIONS, key, value);
}

// ---- built-in switches -------------------------------------------------------------

bool is_device_registration_off() { return builtin_is("register-device", "N"); }
// Makes set_permanent_password return false before it touches the record.
bool is_permanent_password_locked() { return builtin_is("disable-change-permanent-password", "Y"); }
bool is_unlock_pin_disabled() { return builtin_is("disable-unlock-pin", "Y"); }

// ---- custom configuration ----------------------------------------------------------

void apply_settings_section(const nlohmann::ordered_json& section, bool override_section) {
  if (!section.is_object()) return;
  const StringMap tables[] = {lookup_map(DISPLAY_OPTION_KEYS), lookup_map(LOCAL_OPTION_KEYS),
                              lookup_map(GENERAL_OPTION_KEYS), lookup_map(BUILTIN_OPTION_KEYS)};
  const OptionMap* targets[] = {
      override_section ? &OVERRIDE_DISPLAY_OPTIONS : &DEFAULT_DISPLAY_OPTIONS,
      override_section ? &OVERRIDE_LOCAL_OPTIONS : &DEFAULT_LOCAL_OPTIONS,
      override_section ? &OVERRIDE_OPTIONS : &DEFAULT_OPTIONS,
      &BUILTIN_OPTIONS,
  };
  // All four locks are held for the whole loop, so a reader of one map never sees a section half
  // applied. That is why the loop writes through unlocked(): insert() would lock again.
  std::unique_lock display_lock(targets[0]->mutex());
  std::unique_lock local_lock(targets[1]->mutex());
  std::unique_lock general_lock(targets[2]->mutex());
  std::unique_lock builtin_lock(targets[3]->mutex());
  for (const auto& [key, value] : section.items()) {
    if (!value.is_string()) continue;
    const std::string& text = value.get_ref<const std::string&>();
    bool routed = false;
    for (std::size_t i = 0; i < 4 && !routed; ++i) {
      // The section's key is looked up as written. Only the first table that knows it is used, and
      // the value is stored under the table's own spelling.
      auto hit = tables[i].find(key);
      if (hit == tables[i].end()) continue;
      targets[i]->unlocked().insert_or_assign(hit->second, text);
      routed = true;
    }
    if (routed) continue;
    // An unknown key goes into all four maps in both spellings, so a reader finds it whichever
    // form it asks for: "my_new-key" is stored as "my-new-key" and "my_new_key".
    const std::string hyphen = hyphen_form(key);
    const std::string underscore = underscore_form(hyphen);
    for (const OptionMap* target : targets) {
      target->unlocked().insert_or_assign(hyphen, text);
      target->unlocked().insert_or_assign(underscore, text);
    }
  }
}

// Merges the top-level string values into the preset map under their exact keys, with no table or
// spelling change. Config::get_preset_password later reads "password" and "salt" from it.
void apply_preset_settings(const nlohmann::ordered_json& custom_config) {
  if (!custom_config.is_object()) return;
  std::unique_lock lock(PRESET_SETTINGS.mutex());
  for (const auto& [key, value] : custom_config.items())
    if (value.is_string())
      PRESET_SETTINGS.unlocked().insert_or_assign(key, value.get_ref<const std::string&>());
}

}  // namespace config
