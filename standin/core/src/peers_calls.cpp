// Peer and account calls: the stored, favourite and discovered peers (the scenario's
// "peers" and "lan_peers"; favourites in the local record), the address-book and group
// caches (sealed record files beside the others), sign-in through an identity provider
// (the scenario's "account_auth") and the device description.
#include <algorithm>
#include <limits>
#include <mutex>
#include <set>

#include <config/config.hpp>
#include <config/identity.hpp>
#include <config/machine_seal.hpp>
#include <log/log.hpp>
#include <text/utf8.hpp>

#include "config_calls.hpp"
#include "session.hpp"

namespace standin {
namespace {

namespace ps = password_security;

// Throws when the argument is missing or is not a string, so handlers need no check of their own.
// The reference points into args and lives only as long as they do.
const std::string& arg(const json& args, const char* name) {
  return args.at(name).get_ref<const std::string&>();
}

// ---- stored and discovered peers ---------------------------------------------------

struct Peers {
  // Guards all the fields below. The handlers wrapped by with_peers hold it for their whole run,
  // and peers_calls_reset takes it to empty the lists.
  std::mutex m;
  // Kept exactly as read, while the lists below are edited by calls. Comparing the scenario with
  // the edited lists instead would undo each removal on the next call.
  json seed;                  // the scenario's peers the lists were made from
  std::vector<json> stored;   // records in stored order
  std::vector<json> lan;      // peers found on the local network
  std::set<std::string> fresh;  // IDs stored since main_get_new_stored_peers last asked
};
Peers g_peers;

// The lists as the current scenario describes them; called with the lock held.
void sync_with_scenario() {
  // Edits made by calls, such as a removed peer or a forgotten password, last as long as the
  // scenario's two lists stay equal to the seed. A change in either one rebuilds both lists and
  // the fresh IDs, so a new "lan_peers" also brings back a removed stored peer.
  json seed = {{"peers", scenario_get("peers")}, {"lan_peers", scenario_get("lan_peers")}};
  if (seed == g_peers.seed) return;
  g_peers.seed = seed;
  g_peers.stored.clear();
  g_peers.lan.clear();
  g_peers.fresh.clear();
  // Copies only objects with a string "id" and skips the rest. The code below relies on this when
  // it reads p["id"] as a string without a check. A list that is absent or not an array leaves its
  // peers empty.
  auto take = [](const json& list, std::vector<json>& into) {
    if (!list.is_array()) return;
    for (auto& p : list)
      if (p.is_object() && p.contains("id") && p["id"].is_string()) into.push_back(p);
  };
  take(seed["peers"], g_peers.stored);
  take(seed["lan_peers"], g_peers.lan);
  for (auto& p : g_peers.stored)
    if (p.value("new", false)) g_peers.fresh.insert(p["id"].get<std::string>());
}

// Gives the first match, or list.end() for an unknown ID, which callers must test before
// dereferencing. The iterator is good only while the lock is held and the list is unchanged.
std::vector<json>::iterator find_peer(std::vector<json>& list, const std::string& id) {
  return std::find_if(list.begin(), list.end(), [&](const json& p) { return p["id"] == id; });
}

// A field of another type counts as missing: a port written as the number 3389 comes out as "",
// written as "3389" it is kept.
std::string text_field(const json& record, const char* name) {
  auto it = record.find(name);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The peer object the UI reads. A remembered password never leaves the core: "password"
// is always "".
json peer_object(const json& record) {
  std::string id = record["id"];
  json p = json::object();
  p["id"] = id;
  p["hash"] = text_field(record, "hash");
  p["password"] = "";
  for (const char* k : {"username", "hostname", "platform"}) p[k] = text_field(record, k);
  // An alias set through main_set_peer_alias is held in the peer's options, not in the record, so
  // the option is asked first and the record's alias is only the fallback.
  p["alias"] = peer_option(id, "alias").value_or(text_field(record, "alias"));
  for (const char* k : {"rdpPort", "rdpUsername", "loginName", "device_group_name", "note"})
    p[k] = text_field(record, k);
  p["tags"] = record.contains("tags") && record["tags"].is_array() ? record["tags"] : json::array();
  // The answer is the text "true" or "false", not a JSON boolean. Only an option of exactly "Y"
  // gives "true".
  p["forceAlwaysRelay"] = peer_option(id, "force-always-relay").value_or("") == "Y" ? "true" : "false";
  // Null tells that the record does not say, which differs from false.
  p["same_server"] = record.contains("same_server") ? record["same_server"] : json(nullptr);
  return p;
}

// Sends the list as an event to "main" rather than as the call's answer. "peers" is JSON text
// inside the JSON event, so the receiver has to parse twice; "ids" holds the same peers in the
// same order, for instance "11,22".
void post_peers(const char* name, const std::vector<json>& records) {
  json peers = json::array();
  std::string ids;
  for (auto& r : records) {
    peers.push_back(peer_object(r));
    if (!ids.empty()) ids += ',';
    ids += r["id"].get<std::string>();
  }
  push_global(json("main"), json({{"name", name}, {"peers", peers.dump()}, {"ids", ids}}).dump());
}

// ---- the caches ---------------------------------------------------------------------

// Sealed, since the caches hold the sign-in token. The text is kept in the "options"
// table of a record file of its own, read by the local record's reader.
struct Cache {
  const char* suffix;
  std::mutex m;
  // False until the first load or store. While it is true, cache_load answers from memory and does
  // not read the file.
  bool loaded = false;
  std::string text;
};
Cache g_ab{"_ab"};
Cache g_group{"_group"};

std::string cache_load(Cache& c) {
  std::lock_guard lock(c.m);
  if (!c.loaded) {
    auto stored = config::load_record<config::LocalConfig>(c.suffix).options;
    ps::Opened o = ps::decrypt_text(stored["cache"]);
    // Text that cannot be decrypted is treated as an empty cache instead of being handed on in its
    // sealed form.
    c.text = o.decrypted ? o.text : std::string();
    c.loaded = true;
  }
  return c.text;
}

void cache_store(Cache& c, const std::string& value) {
  std::lock_guard lock(c.m);
  c.loaded = true;
  if (c.text == value) return;
  c.text = value;
  std::string out = "[options]\n";
  if (!value.empty()) {
    out += "cache = ";
    config::write_toml_string(out, ps::encrypt_text(value, std::numeric_limits<std::size_t>::max()));
    out += '\n';
  }
  // A failed write is only logged. The new text stays in memory and later loads return it, but the
  // caller is not told.
  if (auto error = config::store_record_text(out, c.suffix))
    KLOG_ERROR(config::LOG_TARGET, "Failed to store {} config: {}", c.suffix, error->text());
}

// Drops only the copy in memory. The file stays, and the next cache_load reads it again.
void cache_forget(Cache& c) {
  std::lock_guard lock(c.m);
  c.loaded = false;
  c.text.clear();
}

// ---- sign-in through an identity provider -------------------------------------------

struct Auth {
  std::mutex m;
  // While false, polls answer "" whatever the other fields hold.
  bool running = false;
  json provider;  // the scenario's entry
  // Polls answered since main_account_auth that reached the provider's count; compared with the
  // entry's "polls".
  int polls = 0;
  json state;
};
Auth g_auth;

// Only a web address is ever handed to the browser.
bool web_url(const std::string& url) {
  std::string lower = url.substr(0, 8);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.starts_with("http://") || lower.starts_with("https://");
}

// Both address fields start as null; auth_poll fills them in once the provider's address has been
// accepted.
json auth_state(std::string state_msg, std::string failed_msg = "") {
  return {{"state_msg", std::move(state_msg)}, {"failed_msg", std::move(failed_msg)},
          {"url", nullptr}, {"url_launched", nullptr}};
}

// One poll: the address first, then the sign-in's end after the provider's "polls".
json auth_poll() {
  std::lock_guard lock(g_auth.m);
  if (!g_auth.running) return "";
  json& s = g_auth.state;
  // A failure message or an "auth_body" marks the end. From then on each poll repeats the same
  // state, until a cancel, a reset or a new main_account_auth replaces it.
  if (!s["failed_msg"].get<std::string>().empty() || s.contains("auth_body")) return s.dump();
  const json& p = g_auth.provider;
  std::string url = p.value("url", "");
  if (!web_url(url)) {
    s = auth_state("Requesting account auth", "Invalid identity provider URL");
    return s.dump();
  }
  s["url"] = url;
  s["url_launched"] = false;
  // The count is compared before it is raised. With "polls" at 1 the first poll tests 0 >= 1 and
  // gives just the address, and the second tests 1 >= 1 and ends the sign-in. With 0 the first
  // poll already ends it.
  if (g_auth.polls++ >= p.value("polls", 1)) {
    if (p.contains("failed_msg")) {
      s["failed_msg"] = p["failed_msg"];
    } else {
      s["state_msg"] = "Login account auth";
      // Set even when the scenario gives no body, because the presence of this key is what marks
      // the sign-in as finished.
      s["auth_body"] = p.value("auth_body", json::object());
    }
  }
  return s.dump();
}

}  // namespace

void peers_calls_reset() {
  {
    // The inner block releases this lock before the cache and sign-in locks are taken, so no two
    // of them are held together.
    std::lock_guard lock(g_peers.m);
    // A null seed never equals the object sync_with_scenario builds, so the next peer call makes
    // the lists anew even if the scenario is unchanged.
    g_peers.seed = json();
    g_peers.stored.clear();
    g_peers.lan.clear();
    g_peers.fresh.clear();
  }
  cache_forget(g_ab);
  cache_forget(g_group);
  std::lock_guard lock(g_auth.m);
  g_auth.running = false;
  g_auth.state = json();
}

void install_peer_calls() {
  // A JSON null as the answer of calls that return nothing; the optional still holds a value.
  json done = nullptr;
  // Wraps a handler so that it runs with the lock held and the lists up to date. The mutex is not
  // recursive, so a handler must not call another wrapped behaviour or lock g_peers.m itself.
  auto with_peers = [](auto f) {
    return [f](const json& a, CallContext&) -> std::optional<json> {
      std::lock_guard lock(g_peers.m);
      sync_with_scenario();
      return f(a);
    };
  };

  register_behaviour("main_load_recent_peers", with_peers([done](const json&) -> json {
    post_peers("load_recent_peers", g_peers.stored);
    return done;
  }));
  register_behaviour("main_load_fav_peers", with_peers([done](const json&) -> json {
    std::vector<json> favs;
    for (auto& id : config::LOCAL_CONFIG.read([](const config::LocalConfig& r) { return r.fav; })) {
      auto it = find_peer(g_peers.stored, id);
      // A favourite that is not among the stored peers is still listed, in its place in the
      // favourites. Its record has just the ID, and peer_object fills the other fields with blanks
      // or the peer's options.
      favs.push_back(it != g_peers.stored.end() ? *it : json({{"id", id}}));
    }
    post_peers("load_fav_peers", favs);
    return done;
  }));
  register_behaviour("main_load_lan_peers", with_peers([done](const json&) -> json {
    post_peers("load_lan_peers", g_peers.lan);
    return done;
  }));
  register_behaviour("main_discover", with_peers([done](const json&) -> json {
    // Only counts the request; the discovered list comes from the scenario alone.
    count("discoveries");
    return done;
  }));
  register_behaviour("main_remove_discovered", with_peers([done](const json& a) -> json {
    auto it = find_peer(g_peers.lan, arg(a, "id"));
    if (it != g_peers.lan.end()) g_peers.lan.erase(it);
    return done;
  }));
  register_behaviour("main_peer_exists", with_peers([](const json& a) -> json {
    return find_peer(g_peers.stored, arg(a, "id")) != g_peers.stored.end();
  }));
  register_behaviour("main_peer_has_password", with_peers([](const json& a) -> json {
    auto it = find_peer(g_peers.stored, arg(a, "id"));
    // Tells whether a password is remembered without giving it out, since peer_object leaves it
    // blank.
    return it != g_peers.stored.end() && !text_field(*it, "password").empty();
  }));
  register_behaviour("main_forget_password", with_peers([done](const json& a) -> json {
    auto it = find_peer(g_peers.stored, arg(a, "id"));
    if (it != g_peers.stored.end()) (*it)["password"] = "";
    return done;
  }));
  register_behaviour("main_remove_peer", with_peers([done](const json& a) -> json {
    auto it = find_peer(g_peers.stored, arg(a, "id"));
    if (it != g_peers.stored.end()) g_peers.stored.erase(it);
    // Also forgets the ID as newly stored. The argument is read again from the call, not from the
    // record erased above.
    g_peers.fresh.erase(arg(a, "id"));
    return done;
  }));
  register_behaviour("main_set_peer_alias", with_peers([done](const json& a) -> json {
    set_peer_option(arg(a, "id"), "alias", arg(a, "alias"));
    return done;
  }));
  register_behaviour("main_get_peer_sync", with_peers([](const json& a) -> json {
    auto it = find_peer(g_peers.stored, arg(a, "id"));
    // An unknown ID is no error: the empty record gives blank info fields and an empty list of
    // forwards.
    json record = it != g_peers.stored.end() ? *it : json::object();
    json info = {{"username", text_field(record, "username")},
                 {"hostname", text_field(record, "hostname")},
                 {"platform", text_field(record, "platform")}};
    json forwards = record.contains("port_forwards") && record["port_forwards"].is_array()
                        ? record["port_forwards"] : json::array();
    return json({{"info", info}, {"port_forwards", forwards}}).dump();
  }));
  register_behaviour("main_handle_relay_id", with_peers([](const json& a) -> json {
    // "ID/r" asks for the relay: the ID to connect to is the part before.
    std::string id = arg(a, "id");
    // Both endings are two characters long, the second being a backslash and an r, so "123/r" and
    // its backslash form both become "123". Other IDs come back unchanged.
    if (id.ends_with("/r") || id.ends_with("\\r")) id.resize(id.size() - 2);
    return id;
  }));
  register_behaviour("main_wol", with_peers([done](const json& a) -> json {
    if (find_peer(g_peers.stored, arg(a, "id")) != g_peers.stored.end()) count("wol_requests");
    return done;
  }));
  register_behaviour("main_get_new_stored_peers", with_peers([](const json&) -> json {
    json ids = json::array();
    // Walks the stored list rather than the set, so the IDs come in stored order and not sorted.
    for (auto& p : g_peers.stored)
      if (g_peers.fresh.count(p["id"].get<std::string>())) ids.push_back(p["id"]);
    // Each new peer is reported once: a second call right after answers "[]".
    g_peers.fresh.clear();
    return ids.dump();
  }));
  register_behaviour("main_load_recent_peers_for_ab", with_peers([](const json& a) -> json {
    // "[]" asks for every stored peer; anything that is not an array of IDs for none.
    json filter = json::parse(arg(a, "filter"), nullptr, false);
    if (!filter.is_array()) return "";
    std::set<std::string> wanted;
    // Entries that are not strings are ignored, yet the filter still counts as non-empty: [5]
    // selects no peer, while [] selects all of them.
    for (auto& id : filter)
      if (id.is_string()) wanted.insert(id.get<std::string>());
    json out = json::array();
    for (auto& p : g_peers.stored)
      if (filter.empty() || wanted.count(p["id"].get<std::string>())) out.push_back(peer_object(p));
    // No match answers "" and not "[]".
    return out.empty() ? "" : out.dump();
  }));

  // The caches.
  auto cache_calls = [done](const char* name, Cache& c) {
    register_behaviour(std::string("main_save_") + name, [&c, done](const json& a, CallContext&) -> std::optional<json> {
      cache_store(c, arg(a, "json"));
      return done;
    });
    register_behaviour(std::string("main_load_") + name, [&c](const json&, CallContext&) -> std::optional<json> {
      return cache_load(c);
    });
    register_behaviour(std::string("main_clear_") + name, [&c, done](const json&, CallContext&) -> std::optional<json> {
      cache_store(c, "");
      return done;
    });
  };
  cache_calls("ab", g_ab);
  cache_calls("group", g_group);

  // Sign-in through an identity provider.
  register_behaviour("main_account_auth", [done](const json& a, CallContext&) -> std::optional<json> {
    json providers = scenario_get("account_auth");
    const std::string& op = arg(a, "op");
    std::lock_guard lock(g_auth.m);
    // A new request replaces one under way: the count, the provider and the state all start again.
    g_auth.running = true;
    g_auth.polls = 0;
    bool known = providers.is_object() && providers.contains(op) && providers[op].is_object();
    g_auth.provider = known ? providers[op] : json::object();
    // An unknown provider does not fail this call. The failure is put in the state, and the polls
    // report it.
    g_auth.state = auth_state("Requesting account auth", known ? "" : "No such identity provider");
    return done;
  });
  register_behaviour("main_account_auth_cancel", [done](const json&, CallContext&) -> std::optional<json> {
    std::lock_guard lock(g_auth.m);
    g_auth.running = false;
    // Together with the flag this discards the result, so a later poll answers "" even if the
    // sign-in had finished.
    g_auth.state = json();
    return done;
  });
  register_behaviour("main_account_auth_result", [](const json&, CallContext&) -> std::optional<json> {
    return auth_poll();
  });
  register_behaviour("main_get_login_device_info", [](const json&, CallContext&) -> std::optional<json> {
    return json({{"os", "linux"}, {"type", "client"}, {"name", config::host_name().name.value_or("")}}).dump();
  });
  register_behaviour("main_resolve_avatar_url", [](const json& a, CallContext&) -> std::optional<json> {
    // A web address as it is, a path on the account server under its address, else none.
    const std::string& avatar = arg(a, "avatar");
    if (web_url(avatar)) return avatar;
    std::string api = api_server();
    // The two parts are joined as they are: the path brings the slash between them. With no server
    // address set, a path gives "".
    if (avatar.starts_with("/") && !api.empty()) return api + avatar;
    return "";
  });
}

}  // namespace standin
