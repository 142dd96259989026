// The stand-in core's dispatcher: journal, counters, scenario overrides, default answers
// and the behaviours behind them.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "korvane_bridge.h"

namespace standin {

using json = nlohmann::ordered_json;

enum class CallKind { Async, Sync, Stream };

struct CallInfo {
  const char* name;
  CallKind kind;
  const char* result;  // type word
  std::vector<const char*> args;
};
const std::vector<CallInfo>& call_table();

// Argument decoders of the trampolines: they give the journal form and free the record.
json dec_string(wire_uint_8_list* p);
json dec_opt_string(wire_uint_8_list* p);
json dec_uuid(wire_uint_8_list* p);
json dec_string_list(wire_StringList* p);
json dec_int32_list(wire_int_32_list* p);
inline json dec_bool(bool b) { return b; }
template <typename T>
json dec_int(T v) {
  return v;
}

void dispatch_async(int index, int64_t port, json args);
WireSyncReturn dispatch_sync(int index, json args);
void dispatch_stream(int index, int64_t port, json args);

// Posting to the UI. A message in JSON form: {"$u8": [...]} and {"$i32": [...]} are typed
// lists, {"$i64": n} a 64-bit integer, {"$ext_u8": [...]} an external list, {"$kind": n}
// an object of that (unknown) kind; other objects travel as their JSON text.
kv_cobject* build_cobject(const json& message);
void free_cobject(kv_cobject* obj);
bool post(int64_t port, const json& message);
bool post_raw(int64_t port, kv_cobject* obj);  // posts and frees

// Behaviours: answer a call instead of its default. Async behaviours return the payload
// to post as [0, payload] or throw CallFailure; returning std::nullopt means the
// behaviour answers by itself later.
struct CallFailure {
  std::string code, message;
  json details;
};
struct CallContext {
  int64_t port = 0;  // async and stream calls
  const CallInfo* info = nullptr;
};
using Behaviour = std::function<std::optional<json>(const json& args, CallContext& ctx)>;
void register_behaviour(const std::string& name, Behaviour b);
Behaviour behaviour_of(const std::string& name);  // empty when none is registered
void install_behaviours();  // all of them, once

// Counters (see control "counters").
void count(const char* name, int64_t delta = 1);
int64_t counter(const char* name);

// Scenario value by key ("session" etc.); null when absent.
json scenario_get(const std::string& key);

// Options from the configuration store (store_options.cpp). Layers: "options" (general),
// "local", "user_default" (defaults for new sessions), "vantile" (the UI's local texts).
std::string options_get(const std::string& layer, const std::string& key);
void options_set(const std::string& layer, const std::string& key, const std::string& value);
json options_all(const std::string& layer);
void options_reset();
void install_option_behaviours();
// A record file of the store's folder (the product name + `suffix` + ".toml") with two
// tables of texts, "options" and "ui_vantile", read by the local record's rules (missing
// or unreadable: empty) and written atomically.
using TextMap = std::map<std::string, std::string>;
void load_text_tables(const std::string& suffix, TextMap& options, TextMap& vantile);
void store_text_tables(const std::string& suffix, const TextMap& options, const TextMap& vantile);
// A custom client configuration into the option maps, as the start-up would route it.
void apply_custom_config(const json& custom);
// The local option "use-texture-render" is exactly "Y".
bool use_texture_render();

// Sessions (session.cpp).
void sessions_reset();
// Why a scenario cannot be loaded: a value of the wrong type, named by its key
// ("scenario: \"session.fps\" must be a number"); empty when it can.
std::string scenario_error(const json& scenario);
void install_session_behaviours();
const uint8_t* session_frame(const std::string& session, int32_t display);
int64_t session_port(const std::string& session);  // 0 when unknown
bool session_exists(const std::string& session);   // added or started, not closed
json session_input(const std::string& session);    // its input journal; null when unknown
// {"inputs": [[seq, ns]], "frames": [[display, frame, input_seq, ns]]} since the last call
// (steady clock, nanoseconds); null when unknown.
json session_frame_log(const std::string& session);
// Starts the scenario's global events on the session clock (stopping earlier ones).
void timeline_start(const json& events);
// Adds global events due at their "at_ms" offsets from now to the running ones.
void timeline_add(json events);
// The scenario's global events with the connection manager's script merged in (entries
// carrying "cm_step"); cm_step_event applies one step to the clients as it goes out and
// gives the event's text, empty for a step the UI is not told of.
json with_cm_script(json events, const json& scenario);
json cm_script_events(const json& script);
std::string cm_step_event(const json& step);
// The sessions' clock: manual (moved only by clock_advance) or real time.
void clock_set_manual(bool manual);
// Moves the manual clock and returns, in ms, once every session saw the new time.
int64_t clock_advance(int64_t ms);

// The local machine (system.cpp).
void system_reset();
void install_system_behaviours();

// Global streams (behaviours.cpp).
int push_global(const json& appType, const std::string& text);
int close_global(const json& appType);
json global_streams();
void globals_reset();

// Files, terminals, tunnels, chat, audit, the connection manager, install and the rest
// (features.hpp): their behaviours, and the reset that ends their jobs and shells.
void install_feature_behaviours();
void features_reset();

}  // namespace standin
