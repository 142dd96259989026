// Option calls answered from the configuration store of this process: general options
// (Config2.options), local options and the UI's local fields (LocalConfig), and the
// defaults for new sessions, layered over the display option maps and kept in a record
// file of the same folder with the store's reader and atomic writer.
#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <config/config.hpp>
#include <config/testing.hpp>
#include <log/log.hpp>
#include <text/utf8.hpp>

#include "dispatch.hpp"

namespace standin {
namespace {

// ---- defaults for new sessions -------------------------------------------------

constexpr std::string_view kUserDefaultSuffix = "_default";

// Two locks with separate jobs: `init` guards `loaded` and the first read of the file, `lock`
// guards `options` once it is loaded. Where both are held, as in options_reset, `init` is taken
// first; keep that order, or two threads could block each other.
struct UserDefaults {
  std::mutex init;
  bool loaded = false;
  std::shared_mutex lock;
  config::StringMap options;
};
UserDefaults g_user_defaults;

UserDefaults& user_defaults() {
  std::lock_guard lock(g_user_defaults.init);
  // The file is read on first use, under `init`, so threads arriving together load it once and the
  // later ones find the map filled.
  if (!g_user_defaults.loaded) {
    // The file holds one table, "options"; the local record's reader reads it by the
    // same lenient rules (a wrong-typed value empties the map, unknown keys are ignored).
    g_user_defaults.options = config::load_record<config::LocalConfig>(kUserDefaultSuffix).options;
    // Set only after the map is assigned. From here on callers take `lock` themselves, because
    // `init` is released on return.
    g_user_defaults.loaded = true;
  }
  return g_user_defaults;
}

// One table of a record as TOML, entries sorted; false when a text is not UTF-8.
template <class Map>
bool table_text(std::string& out, const char* name, const Map& entries) {
  // Sorts pointers rather than copies of the entries. The order makes equal maps give equal text,
  // whatever order the map itself iterates in.
  std::vector<const typename Map::value_type*> sorted;
  for (const auto& e : entries) sorted.push_back(&e);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  out += '[';
  out += name;
  out += "]\n";
  for (const auto* e : sorted) {
    // On false, `out` already holds the header and perhaps some entries, so callers must drop the
    // text instead of storing it.
    if (!text::utf8::valid(e->first) || !text::utf8::valid(e->second)) return false;
    config::write_toml_key(out, e->first);
    out += " = ";
    config::write_toml_string(out, e->second);
    out += '\n';
  }
  return true;
}

// An absent text stands for a failed serialization: nothing is written, the file keeps its former
// content, and the failure is logged like a write error. Callers get no result, so the change in
// memory stays even when the file was not updated.
void store_text(const std::optional<std::string>& text, std::string_view suffix) {
  std::optional<config::ConfigFileError> error =
      text ? config::store_record_text(*text, suffix)
           : config::ConfigFileError(config::ConfigFileError::Kind::SerializeFailed);
  if (error) KLOG_ERROR(config::LOG_TARGET, "Failed to store {} config: {}", suffix, error->text());
}

// Called with the record's write lock held, so two setters never interleave writes.
void store_user_defaults(const config::StringMap& options) {
  std::string text;
  store_text(table_text(text, "options", options) ? std::optional(text) : std::nullopt, kUserDefaultSuffix);
}

std::string user_default_get(const std::string& key) {
  auto& r = user_defaults();
  // A shared lock lets readers run side by side; user_default_set takes the same mutex
  // exclusively.
  std::shared_lock lock(r.lock);
  // The map of stored values sits between the forced and the default ones. A key found in none of
  // them reads as the empty text, so callers cannot tell an unset option from an empty one.
  return config::layered_lookup(config::OVERRIDE_DISPLAY_OPTIONS, r.options,
                                config::DEFAULT_DISPLAY_OPTIONS, key)
      .value_or("");
}

// The rules of the general options' setter over the display maps: a value the build
// forces or equal to the default is not kept, the empty text removes, an unchanged
// value writes nothing.
void user_default_set(const std::string& key, const std::string& value) {
  // Needs nothing from the stored map, so it is settled before the lock is taken.
  bool storable = config::is_option_storable(config::OVERRIDE_DISPLAY_OPTIONS, key,
                                             config::DEFAULT_DISPLAY_OPTIONS, value);
  auto& r = user_defaults();
  std::unique_lock lock(r.lock);
  if (!storable || value.empty()) {
    // erase returns the number of entries removed, so the file is rewritten only if the key was
    // stored. Setting a stored key to "" twice writes once: the first call erases 1 entry, the
    // second 0.
    if (r.options.erase(key)) store_user_defaults(r.options);
    return;
  }
  auto it = r.options.find(key);
  if (it != r.options.end() && it->second == value) return;
  r.options[key] = value;
  store_user_defaults(r.options);
}

// ---- fields of the local record --------------------------------------------------

std::string vantile_get(const std::string& key) {
  // Looks up with find, since the record is const here and a missing key must not be added. The
  // text is returned by value, so no reference into the record leaves the callback.
  return config::LOCAL_CONFIG.read([&](const config::LocalConfig& r) {
    auto it = r.ui_vantile.find(key);
    return it == r.ui_vantile.end() ? std::string() : it->second;
  });
}

void vantile_set(const std::string& key, const std::string& value) {
  // The comparison, the change and the store share one write callback. The two early returns leave
  // only the callback and skip the store: removing an absent key and setting the value already
  // held cost no file write.
  config::LOCAL_CONFIG.write([&](config::LocalConfig& r) {
    auto it = r.ui_vantile.find(key);
    if (value.empty()) {
      if (it == r.ui_vantile.end()) return;
      r.ui_vantile.erase(it);
    } else {
      if (it != r.ui_vantile.end() && it->second == value) return;
      r.ui_vantile[key] = value;
    }
    config::LocalConfig::store(r);
  });
}

// Runs `change` on the local record and stores the record only when it returns true. A callback
// must therefore return true after each modification, or the change stays in memory and is missing
// from the file.
template <class F>
void local_write(F&& change) {
  config::LOCAL_CONFIG.write([&](config::LocalConfig& r) {
    if (change(r)) config::LocalConfig::store(r);
  });
}

// Throws when the argument is missing or is not a string. The result refers into `args` and must
// not outlive it.
const std::string& arg(const json& args, const char* name) {
  return args.at(name).get_ref<const std::string&>();
}

}  // namespace

std::string options_get(const std::string& layer, const std::string& key) {
  if (layer == "options") return config::Config::get_option(key);
  if (layer == "local") return config::LocalConfig::get_option(key);
  if (layer == "user_default") return user_default_get(key);
  if (layer == "vantile") return vantile_get(key);
  // An unknown layer reads like an unset option.
  return "";
}

// An unknown layer falls through all four tests and changes nothing, without an error.
void options_set(const std::string& layer, const std::string& key, const std::string& value) {
  if (layer == "options") return config::Config::set_option(key, value);
  if (layer == "local") return config::LocalConfig::set_option(key, value);
  if (layer == "user_default") return user_default_set(key, value);
  if (layer == "vantile") return vantile_set(key, value);
}

json options_all(const std::string& layer) {
  // Only the "options" layer can be listed; another layer name gives an empty object, not null.
  json out = json::object();
  if (layer == "options") {
    auto all = config::Config::get_options();
    std::map<std::string, std::string> sorted(all.begin(), all.end());
    for (auto& [k, v] : sorted) out[k] = v;
  }
  return out;
}

void options_reset() {
  config::test_support::reset_process_state();
  // Holding both locks keeps a load and a running get or set out while the map is emptied. With
  // `loaded` false, the next access reads the file again.
  std::lock_guard lock(g_user_defaults.init);
  std::unique_lock record(g_user_defaults.lock);
  g_user_defaults.loaded = false;
  g_user_defaults.options.clear();
}

void install_option_behaviours() {
  // The factories capture bare pointers, and the behaviours live on after this function returns,
  // so pass string literals or other static text.
  auto get = [](const char* layer, const char* name) {
    return [layer, name](const json& a, CallContext&) -> std::optional<json> {
      return options_get(layer, arg(a, name));
    };
  };
  auto set = [](const char* layer, const char* key, const char* value) {
    return [layer, key, value](const json& a, CallContext&) -> std::optional<json> {
      options_set(layer, arg(a, key), arg(a, value));
      // A JSON null is still an answer, unlike an empty optional.
      return json(nullptr);
    };
  };
  register_behaviour("main_get_option", get("options", "key"));
  register_behaviour("main_get_option_sync", get("options", "key"));
  register_behaviour("main_set_option", set("options", "key", "value"));
  register_behaviour("main_get_options", [](const json&, CallContext&) -> std::optional<json> {
    // The answer is a string containing JSON, not a JSON object.
    return options_all("options").dump();
  });
  // Fixed = forced by the build in the layer of any option kind.
  register_behaviour("main_is_option_fixed", [](const json& a, CallContext&) -> std::optional<json> {
    const std::string& key = arg(a, "key");
    return config::OVERRIDE_OPTIONS.contains(key) || config::OVERRIDE_LOCAL_OPTIONS.contains(key) ||
           config::OVERRIDE_DISPLAY_OPTIONS.contains(key);
  });
  register_behaviour("main_get_buildin_option", [](const json& a, CallContext&) -> std::optional<json> {
    return config::BUILTIN_OPTIONS.get(arg(a, "key")).value_or("");
  });
  register_behaviour("main_get_local_option", get("local", "key"));
  register_behaviour("main_set_local_option", set("local", "key", "value"));
  register_behaviour("main_get_user_default_option", get("user_default", "key"));
  register_behaviour("main_set_user_default_option", set("user_default", "key", "value"));
  register_behaviour("get_local_vantile_option", get("vantile", "k"));
  register_behaviour("set_local_vantile_option", set("vantile", "k", "v"));
  register_behaviour("main_get_use_texture_render", [](const json&, CallContext&) -> std::optional<json> {
    return use_texture_render();
  });

  register_behaviour("get_local_kb_layout_type", [](const json&, CallContext&) -> std::optional<json> {
    return config::LOCAL_CONFIG.read([](const config::LocalConfig& r) { return r.kb_layout_type; });
  });
  register_behaviour("set_local_kb_layout_type", [](const json& a, CallContext&) -> std::optional<json> {
    const std::string& v = arg(a, "kbLayoutType");
    local_write([&](config::LocalConfig& r) {
      if (r.kb_layout_type == v) return false;
      r.kb_layout_type = v;
      return true;
    });
    return json(nullptr);
  });
  register_behaviour("main_get_fav", [](const json&, CallContext&) -> std::optional<json> {
    return config::LOCAL_CONFIG.read([](const config::LocalConfig& r) { return json(r.fav); });
  });
  register_behaviour("main_store_fav", [](const json& a, CallContext&) -> std::optional<json> {
    // Converted before the record is touched, so a list with a non-string entry throws and leaves
    // the favourites as they were.
    std::vector<std::string> favs = a.at("favs").get<std::vector<std::string>>();
    local_write([&](config::LocalConfig& r) {
      // The whole list is replaced, and order counts: storing ["b","a"] over ["a","b"] is a change
      // and writes the file.
      if (r.fav == favs) return false;
      r.fav = std::move(favs);
      return true;
    });
    return json(nullptr);
  });
  register_behaviour("main_get_last_remote_id", [](const json&, CallContext&) -> std::optional<json> {
    return config::LOCAL_CONFIG.read([](const config::LocalConfig& r) { return r.remote_id; });
  });
}

void load_text_tables(const std::string& suffix, TextMap& options, TextMap& vantile) {
  // The local record's reader: the same lenient rules for its two string tables.
  config::LocalConfig r = config::load_record<config::LocalConfig>(suffix);
  options = TextMap(r.options.begin(), r.options.end());
  vantile = TextMap(r.ui_vantile.begin(), r.ui_vantile.end());
}

void store_text_tables(const std::string& suffix, const TextMap& options, const TextMap& vantile) {
  std::string text;
  bool ok = table_text(text, "options", options);
  text += '\n';
  // After a failed first table the second is skipped and the partial text is dropped. Two empty
  // tables still give both headers, with a blank line between them.
  ok = ok && table_text(text, "ui_vantile", vantile);
  store_text(ok ? std::optional(text) : std::nullopt, suffix);
}

void apply_custom_config(const json& custom) {
  // Anything but an object is ignored. Otherwise the default section is applied first, then the
  // override section, then the presets, which get the whole object; a missing section is skipped.
  if (!custom.is_object()) return;
  if (auto it = custom.find("default-settings"); it != custom.end())
    config::apply_settings_section(*it, false);
  if (auto it = custom.find("override-settings"); it != custom.end())
    config::apply_settings_section(*it, true);
  config::apply_preset_settings(custom);
}

// Only the exact text "Y" turns it on; an unset option or "y" counts as off.
bool use_texture_render() { return config::LocalConfig::get_option("use-texture-render") == "Y"; }

}  // namespace standin
