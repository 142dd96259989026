// Support symbols, the dispatcher with its journal, counters and scenario, and the
// test-only control export.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "config_calls.hpp"
#include "dispatch.hpp"

// Carries a bridge call from its trampoline to an answer and moves values between JSON and the C
// records that cross the bridge. The plan step journals the call and picks a scenario override or
// a registered behaviour. The three dispatchers then turn that choice into a posted message, a
// returned object or a stream. State lives in globals behind one mutex, which is released before a
// behaviour runs or a message is posted, because both may count. The control export loads
// scenarios, reads the journal and counters and resets the state between tests.
#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace standin {
namespace {

// Also guards g_sequence_pos and g_held. It is not recursive, and count, counter, scenario_get and
// post lock it themselves, so code that holds it must not call them.
std::mutex g_mutex;  // journal, scenario, counters, behaviours
json g_journal = json::array();
json g_scenario = json::object();
std::map<std::string, int64_t> g_counters;
std::unordered_map<std::string, Behaviour> g_behaviours;
std::unordered_map<std::string, std::size_t> g_sequence_pos;
// Atomic rather than guarded by g_mutex, because post_raw reads it from several threads without
// holding the lock.
std::atomic<kv_post_cobject_fn> g_post{nullptr};
std::once_flag g_init_once;
// Answers the scenario holds back until the control op "release" (call name -> answers).
std::map<std::string, std::vector<std::pair<int64_t, json>>> g_held;

// Runs with g_mutex held, so scenario_error and apply_custom_config must not take it here. With
// the variable unset or empty the scenario stays an empty object.
void load_env_scenario() {
  const char* path = std::getenv("KORVANE_STANDIN_SCENARIO");
  if (!path || !*path) return;
  std::ifstream in(path);
  json s = json::parse(in, nullptr, false);
  // A file that cannot be opened also parses to a discarded value, so it is reported as not JSON.
  // Testing that first keeps scenario_error from being handed a discarded value.
  if (std::string error = s.is_discarded() ? "scenario: not JSON" : scenario_error(s); !error.empty()) {
    std::fprintf(stderr, "standin: %s: %s; not loaded\n", path, error.c_str());
    return;
  }
  g_scenario = s;
  apply_custom_config(s.value("custom_config", json()));
}

void init_once() {
  std::call_once(g_init_once, [] {
    // Must come before the lock below, since register_behaviour takes g_mutex itself.
    install_behaviours();
    json events;
    {
      std::lock_guard lock(g_mutex);
      load_env_scenario();
      events = with_cm_script(g_scenario.value("events", json()), g_scenario);
    }
    timeline_start(events);  // its thread counts under g_mutex
  });
}

// The replace handler swaps invalid UTF-8 for the replacement character. The default handler would
// throw, and decoded arguments can hold arbitrary bytes.
std::string dump(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Matches the type word exactly, so a word not listed here falls through to null.
json default_payload(const std::string& result) {
  if (result == "String") return "";
  if (result == "bool") return false;
  if (result == "i32" || result == "i64" || result == "usize") return 0;
  if (result == "f64") return 0.0;
  if (result == "List<String>") return json::array();
  return nullptr;  // void and every optional type
}

// What the scenario says about one call, taken under the lock.
struct Override {
  // True as soon as the scenario has an object for the call, even one without an answer.
  // dispatch_async and dispatch_sync then skip the behaviour and give the default payload.
  bool present = false;
  json answer;  // {"value"}, {"error"}, {"raw"} resolved to one step
  int delay_ms = 0;
  bool thread = false;
};

// Call with g_mutex held: it reads g_scenario and advances the call's place in its sequence.
Override take_override(const std::string& name) {
  Override o;
  auto calls = g_scenario.find("calls");
  if (calls == g_scenario.end() || !calls->is_object()) return o;
  auto it = calls->find(name);
  if (it == calls->end() || !it->is_object()) return o;
  const json& c = *it;
  o.present = true;
  o.delay_ms = c.value("delay_ms", 0);
  // A delay implies a thread, because sleeping inside the call would block the caller. Both
  // settings come from the call's entry, not from a sequence step.
  o.thread = c.value("thread", false) || o.delay_ms > 0;
  if (c.contains("sequence") && c["sequence"].is_array() && !c["sequence"].empty()) {
    std::size_t& pos = g_sequence_pos[name];
    const json& seq = c["sequence"];
    // The last step repeats once the sequence runs out: with three steps, successive calls get
    // steps 0, 1, 2, 2, 2. An empty sequence does not get here, so size() - 1 cannot wrap.
    o.answer = seq[std::min(pos, seq.size() - 1)];
    ++pos;
  } else {
    o.answer = c;
  }
  return o;
}

// The file named by KORVANE_STANDIN_JOURNAL_FILE, when set, gets every journal entry as
// one line of JSON: a test reads the calls of a host process it started. Call with g_mutex.
void append_journal_file(const json& e) {
  // Initialised on the first journalled call, so the variable is read once and later changes to it
  // have no effect. Append mode keeps what the file already holds.
  static std::FILE* file = [] {
    const char* path = std::getenv("KORVANE_STANDIN_JOURNAL_FILE");
    return path && *path ? std::fopen(path, "a") : nullptr;
  }();
  if (!file) return;
  const std::string line = e.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  std::fwrite(line.data(), 1, line.size(), file);
  // Flushed per entry so that another process can read the line while this one is still running.
  std::fflush(file);
}

// Call with g_mutex held. Returning early on "journal": false also keeps the entry out of the
// journal file.
void journal(const CallInfo& info, const json& args) {
  // A scenario with "journal": false keeps none (benchmarks measure the bridge alone).
  if (!g_scenario.value("journal", true)) return;
  json e = json::object();
  e["call"] = info.name;
  e["args"] = args;
  // A hash of the thread id, good for telling whether two calls came from the same thread; it is
  // not the system's thread number.
  e["thread"] = std::hash<std::thread::id>{}(std::this_thread::get_id());
  append_journal_file(e);
  g_journal.push_back(std::move(e));
}

// The async/stream message for an override step.
json async_message(const json& step, const std::string& result) {
  // When a step carries several of these keys, "raw" wins over "error" and "error" over "value".
  if (step.contains("raw")) return step["raw"];
  if (step.contains("error")) {
    json e = step["error"];
    json m = json::array({1});
    // Pads the error to three fields and drops extras: ["E", "text"] becomes [1, "E", "text",
    // null].
    for (std::size_t i = 0; i < 3; ++i) m.push_back(i < e.size() ? e[i] : json(nullptr));
    return m;
  }
  if (step.contains("value")) return json::array({0, step["value"]});
  return json::array({0, default_payload(result)});
}

// The message is moved into the thread because the detached thread outlives this call and its
// locals.
void answer_later(int64_t port, json message, int delay_ms) {
  count("deferred_answers");
  std::thread([port, message = std::move(message), delay_ms] {
    if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    post(port, message);
  }).detach();
}

// Zeroed memory leaves pointers null and lengths 0, which free_cobject relies on for objects whose
// value is never filled in. It must come from the malloc family, as std::free releases it.
kv_cobject* new_obj(int32_t type) {
  auto* o = static_cast<kv_cobject*>(std::calloc(1, sizeof(kv_cobject)));
  o->type = type;
  return o;
}

// Finalizer of an external list, whose peer is the data buffer itself. It counts, so it must not
// be called with g_mutex held. Comparing "external_released" with "external_made" shows the lists
// still outstanding.
void release_external(void* peer) {
  std::free(peer);
  count("external_released");
}

}  // namespace

void count(const char* name, int64_t delta) {
  std::lock_guard lock(g_mutex);
  g_counters[name] += delta;
}

int64_t counter(const char* name) {
  std::lock_guard lock(g_mutex);
  auto it = g_counters.find(name);
  return it == g_counters.end() ? 0 : it->second;
}

// Returns a copy, so the caller can go on reading it after the lock is gone and the scenario has
// been replaced.
json scenario_get(const std::string& key) {
  std::lock_guard lock(g_mutex);
  auto it = g_scenario.find(key);
  return it == g_scenario.end() ? json(nullptr) : *it;
}

void register_behaviour(const std::string& name, Behaviour b) {
  std::lock_guard lock(g_mutex);
  g_behaviours[name] = std::move(b);
}

Behaviour behaviour_of(const std::string& name) {
  std::lock_guard lock(g_mutex);
  auto it = g_behaviours.find(name);
  return it == g_behaviours.end() ? Behaviour{} : it->second;
}

// Builds a tree of malloc'ed objects that the caller owns and gives back through free_cobject or
// post_raw. Arrays recurse into their elements.
kv_cobject* build_cobject(const json& m) {
  switch (m.type()) {
    case json::value_t::null: return new_obj(kv_Null);
    case json::value_t::boolean: {
      auto* o = new_obj(kv_Bool);
      o->value.as_bool = m.get<bool>();
      return o;
    }
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: {
      int64_t v = m.is_number_unsigned() ? static_cast<int64_t>(m.get<uint64_t>()) : m.get<int64_t>();
      // Picks the narrow kind whenever the value fits: 2147483647 goes out as kv_Int32, 2147483648
      // as kv_Int64. A small number that must travel as 64 bits needs the {"$i64": n} form.
      if (v >= INT32_MIN && v <= INT32_MAX) {
        auto* o = new_obj(kv_Int32);
        o->value.as_int32 = static_cast<int32_t>(v);
        return o;
      }
      auto* o = new_obj(kv_Int64);
      o->value.as_int64 = v;
      return o;
    }
    case json::value_t::number_float: {
      auto* o = new_obj(kv_Double);
      o->value.as_double = m.get<double>();
      return o;
    }
    case json::value_t::string: {
      auto* o = new_obj(kv_String);
      const auto& s = m.get_ref<const std::string&>();
      char* p = static_cast<char*>(std::malloc(s.size() + 1));
      std::memcpy(p, s.c_str(), s.size() + 1);
      o->value.as_string = p;
      return o;
    }
    case json::value_t::array: {
      auto* o = new_obj(kv_Array);
      o->value.as_array.length = static_cast<intptr_t>(m.size());
      // The extra slot keeps the request above zero bytes for an empty array.
      o->value.as_array.values =
          static_cast<kv_cobject**>(std::calloc(m.size() + 1, sizeof(kv_cobject*)));
      for (std::size_t i = 0; i < m.size(); ++i) o->value.as_array.values[i] = build_cobject(m[i]);
      return o;
    }
    case json::value_t::object: {
      // The marker keys are tried in a fixed order and the first one found decides; other keys of
      // the object are then ignored.
      if (m.contains("$i64")) {
        auto* o = new_obj(kv_Int64);
        o->value.as_int64 = m["$i64"].get<int64_t>();
        return o;
      }
      // Only the type is set. The zeroed value keeps free_cobject working even if n is the number
      // of a string, list or array kind.
      if (m.contains("$kind")) return new_obj(m["$kind"].get<int32_t>());
      for (const char* key : {"$u8", "$i32", "$ext_u8"}) {
        if (!m.contains(key)) continue;
        const json& a = m[key];
        bool ints = std::strcmp(key, "$i32") == 0;
        std::size_t width = ints ? 4 : 1;
        // For {"$i32": [1, 2]} this is 2 * 4 + 1 = 9 bytes, of which 8 are data; the spare byte
        // keeps an empty list's request above zero.
        auto* data = static_cast<uint8_t*>(std::malloc(a.size() * width + 1));
        for (std::size_t i = 0; i < a.size(); ++i) {
          if (ints) {
            int32_t v = a[i].get<int32_t>();
            std::memcpy(data + i * 4, &v, 4);
          } else {
            // The cast keeps the low eight bits, so 300 is stored as 44.
            data[i] = static_cast<uint8_t>(a[i].get<int>());
          }
        }
        if (std::strcmp(key, "$ext_u8") == 0) {
          auto* o = new_obj(kv_ExternalTypedData);
          // The buffer is passed twice, as the data and as the peer, so that release_external
          // receives the pointer it has to free.
          o->value.as_external_typed_data = {kv_TypedUint8, static_cast<intptr_t>(a.size()), data,
                                             data, &release_external};
          count("external_made");
          return o;
        }
        auto* o = new_obj(kv_TypedData);
        o->value.as_typed_data = {ints ? kv_TypedInt32 : kv_TypedUint8,
                                  static_cast<intptr_t>(a.size()), data};
        return o;
      }
      // The dumped text is wrapped as a JSON string, so this recursion goes one level deep and
      // ends in the string case: {"a": 1} travels as its own text.
      return build_cobject(json(dump(m)));
    }
    default: return new_obj(kv_Null);
  }
}

void free_cobject(kv_cobject* o) {
  if (!o) return;
  switch (o->type) {
    case kv_String: std::free(const_cast<char*>(o->value.as_string)); break;
    case kv_Array:
      // Children go first, as the pointer array freed next is the only way to reach them. Null
      // slots are skipped by the check at the top.
      for (intptr_t i = 0; i < o->value.as_array.length; ++i) free_cobject(o->value.as_array.values[i]);
      std::free(o->value.as_array.values);
      break;
    case kv_TypedData: std::free(const_cast<uint8_t*>(o->value.as_typed_data.values)); break;
    default: break;  // external data belongs to the UI's copy until it releases it
  }
  std::free(o);
}

// External lists of a message the UI refused are still ours to release.
void release_externals(kv_cobject* o) {
  if (!o) return;
  if (o->type == kv_ExternalTypedData)
    o->value.as_external_typed_data.callback(o->value.as_external_typed_data.peer);
  if (o->type == kv_Array)
    for (intptr_t i = 0; i < o->value.as_array.length; ++i) release_externals(o->value.as_array.values[i]);
}

// Takes ownership of obj on both outcomes. With no post function stored the message counts as
// refused. Do not call it with g_mutex held, since it counts.
bool post_raw(int64_t port, kv_cobject* obj) {
  kv_post_cobject_fn fn = g_post.load();
  bool ok = fn && fn(port, obj);
  // Must precede free_cobject, because the callback and its peer are read out of the object.
  if (!ok) release_externals(obj);
  free_cobject(obj);
  count(ok ? "posts" : "posts_failed");
  return ok;
}

bool post(int64_t port, const json& message) { return post_raw(port, build_cobject(message)); }

// Frees both the bytes and the record, so p is dead afterwards. A null pointer gives JSON null,
// while a list of length 0 gives an empty text. "lists_freed" is the counterpart of the
// allocators' "lists_allocated".
json dec_string(wire_uint_8_list* p) {
  if (!p) return nullptr;
  std::string s(reinterpret_cast<const char*>(p->ptr), static_cast<std::size_t>(p->len));
  std::free(p->ptr);
  std::free(p);
  count("lists_freed");
  return s;
}

json dec_opt_string(wire_uint_8_list* p) { return p ? dec_string(p) : json(nullptr); }

json dec_uuid(wire_uint_8_list* p) {
  if (!p) return nullptr;
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int32_t i = 0; i < p->len; ++i) {
    // Dashes go in before bytes 4, 6, 8 and 10, which turns 16 bytes into the 8-4-4-4-12 form: 12
    // 34 56 78 9a starts as 12345678-9a.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[p->ptr[i] >> 4];
    out += hex[p->ptr[i] & 15];
  }
  std::free(p->ptr);
  std::free(p);
  count("lists_freed");
  return out;
}

json dec_string_list(wire_StringList* p) {
  if (!p) return nullptr;
  json a = json::array();
  // dec_string frees and counts each element, so a list of three texts adds four to "lists_freed".
  // A null slot becomes a JSON null.
  for (int32_t i = 0; i < p->len; ++i) a.push_back(dec_string(p->ptr[i]));
  std::free(p->ptr);
  std::free(p);
  count("lists_freed");
  return a;
}

json dec_int32_list(wire_int_32_list* p) {
  if (!p) return nullptr;
  json a = json::array();
  for (int32_t i = 0; i < p->len; ++i) a.push_back(p->ptr[i]);
  std::free(p->ptr);
  std::free(p);
  count("lists_freed");
  return a;
}

namespace {

// The form of behaviour_of for callers that already hold g_mutex; calling that one from plan would
// deadlock.
Behaviour find_behaviour(const std::string& name) {
  auto it = g_behaviours.find(name);
  return it == g_behaviours.end() ? Behaviour{} : it->second;
}

// Journals a call and picks its answer: the scenario's override, else (or also, for
// streams) the registered behaviour.
struct Plan {
  // Refers to the entry in call_table(), which therefore has to outlive the plan.
  const CallInfo& info;
  Override o;
  Behaviour b;
};
// Journalling and taking the override share one lock, so concurrent calls use up sequence steps in
// the order the journal shows. The behaviour is copied out so that it can run after the lock is
// released. An index outside the table throws from at().
Plan plan(int index, const json& args, bool behaviour_too) {
  // Before the lock, because the first call here takes g_mutex to load the scenario.
  init_once();
  const CallInfo& info = call_table().at(static_cast<std::size_t>(index));
  std::lock_guard lock(g_mutex);
  journal(info, args);
  Override o = take_override(info.name);
  Behaviour b = !o.present || behaviour_too ? find_behaviour(info.name) : Behaviour{};
  return {info, std::move(o), std::move(b)};
}

}  // namespace

// Builds a [0, payload] or [1, code, message, details] message, then holds it, hands it to a
// thread or posts it. An override replaces the behaviour entirely, so that call has none of the
// behaviour's side effects.
void dispatch_async(int index, int64_t port, json args) {
  auto [info, o, b] = plan(index, args, false);
  json message;
  if (o.present) {
    message = async_message(o.answer, info.result);
  } else if (b) {
    CallContext ctx{port, &info};
    try {
      auto payload = b(args, ctx);
      if (!payload) return;  // answers by itself
      message = json::array({0, *payload});
    } catch (const CallFailure& f) {
      message = json::array({1, f.code, f.message, f.details});
    } catch (const std::exception& e) {  // arguments the behaviour cannot take (a null text)
      count("calls_refused");
      message = json::array({1, "standin", e.what(), nullptr});
    }
  } else {
    message = json::array({0, default_payload(info.result)});
  }
  // "hold" is read from the chosen step, so one sequence can mix held and immediate answers. It is
  // tested before the thread setting, so a held answer ignores its delay and waits for "release".
  if (o.present && o.answer.value("hold", false)) {
    std::lock_guard lock(g_mutex);
    g_held[info.name].emplace_back(port, std::move(message));
  } else if (o.thread) {
    answer_later(port, std::move(message), o.delay_ms);
  } else {
    post(port, message);  // from inside the call
  }
}

// The answer is a pair, [value, true] or [message, false], built into an object that the caller
// must return through free_WireSyncReturn.
WireSyncReturn dispatch_sync(int index, json args) {
  auto [info, o, b] = plan(index, args, false);
  json ret;
  if (o.present) {
    if (o.answer.contains("raw")) {
      // Used as it stands, so the scenario has to supply the success flag itself.
      ret = o.answer["raw"];
    } else if (o.answer.contains("error")) {
      const json& e = o.answer["error"];
      // The pair has room for the message only: ["E", "text", null] becomes ["text", false]. An
      // error that is not an array of at least two is passed whole.
      ret = json::array({e.is_array() && e.size() > 1 ? e[1] : e, false});
    } else if (o.answer.contains("value")) {
      ret = json::array({o.answer["value"], true});
    } else {
      ret = json::array({default_payload(info.result), true});
    }
  } else if (b) {
    CallContext ctx{0, &info};
    try {
      // A behaviour that returns nothing yields [null, true], since a synchronous call cannot be
      // answered later.
      ret = json::array({b(args, ctx).value_or(nullptr), true});
    } catch (const CallFailure& f) {
      ret = json::array({f.message, false});
    } catch (const std::exception& e) {
      count("calls_refused");
      ret = json::array({e.what(), false});
    }
  } else {
    ret = json::array({default_payload(info.result), true});
  }
  // Paired with "sync_returns_freed", so a difference between the two shows results not yet given
  // back.
  count("sync_returns_made");
  return build_cobject(ret);
}

// Unlike the other dispatchers, it asks plan for the behaviour even when an override is present,
// so a script can run ahead of it.
void dispatch_stream(int index, int64_t port, json args) {
  auto [info, o, b] = plan(index, args, true);
  if (o.present) {
    // A scripted stream: "items" are posted in order, then "end" ([2]) when asked.
    const json& step = o.answer;
    if (step.contains("items"))
      for (const auto& m : step["items"]) post(port, m);
    // Without this test a step holding only "items" would also post async_message's default
    // success.
    if (step.contains("error") || step.contains("raw") || step.contains("value"))
      post(port, async_message(step, info.result));
    if (step.value("end", false)) post(port, json::array({2}));
    // "behaviour": true lets the registered behaviour carry on after the scripted messages;
    // otherwise the script replaces it.
    if (!step.value("behaviour", false)) return;
  }
  if (b) {
    CallContext ctx{port, &info};
    try {
      // The returned payload is dropped, so a stream behaviour has to post through ctx.port.
      b(args, ctx);
    } catch (const std::exception& e) {
      count("calls_refused");
      post(port, json::array({1, "standin", e.what(), nullptr}));
    }
  }
}

}  // namespace standin

using namespace standin;

namespace {
// The caller fills the record and passes it to a call, whose decoder frees it. A zero or negative
// len still gets one byte, while the record keeps len as given.
wire_uint_8_list* alloc_u8(int32_t len) {
  auto* l = static_cast<wire_uint_8_list*>(std::malloc(sizeof(wire_uint_8_list)));
  l->ptr = static_cast<uint8_t*>(std::malloc(static_cast<std::size_t>(len > 0 ? len : 0) + 1));
  l->len = len;
  count("lists_allocated");
  return l;
}
}  // namespace

STANDIN_EXPORT wire_uint_8_list* new_uint_8_list_0(int32_t len) { return alloc_u8(len); }

STANDIN_EXPORT wire_int_32_list* new_int_32_list_0(int32_t len) {
  auto* l = static_cast<wire_int_32_list*>(std::malloc(sizeof(wire_int_32_list)));
  l->ptr = static_cast<int32_t*>(std::malloc(sizeof(int32_t) * static_cast<std::size_t>(len > 0 ? len : 0) + 4));
  l->len = len;
  count("lists_allocated");
  return l;
}

STANDIN_EXPORT wire_StringList* new_StringList_0(int32_t len) {
  auto* l = static_cast<wire_StringList*>(std::malloc(sizeof(wire_StringList)));
  // Zeroed slots mean that an element the caller leaves unset is decoded as null instead of being
  // read as a stray pointer.
  l->ptr = static_cast<wire_uint_8_list**>(
      std::calloc(static_cast<std::size_t>(len > 0 ? len : 0) + 1, sizeof(wire_uint_8_list*)));
  l->len = len;
  count("lists_allocated");
  return l;
}

STANDIN_EXPORT void free_WireSyncReturn(WireSyncReturn ptr) {
  count("sync_returns_freed");
  free_cobject(ptr);
}

STANDIN_EXPORT void store_ui_post_cobject(kv_post_cobject_fn ptr) {
  init_once();
  g_post.store(ptr);
  count("store_ui_post_cobject");
}

STANDIN_EXPORT const uint8_t* session_get_rgba(const char* session_id, int32_t display) {
  count("frame_reads");
  // A null id is mapped to the empty text because building a std::string from a null pointer is
  // undefined.
  return session_frame(session_id ? session_id : "", display);
}

// Test-only control: one JSON command in, a JSON answer out (free with standin_free).
STANDIN_EXPORT char* standin_control(const char* command) {
  init_once();
  // A null command or broken JSON does not throw here; op stays empty and the answer is "unknown
  // op".
  json cmd = json::parse(command ? command : "", nullptr, false);
  json out = json::object();
  std::string op = cmd.is_object() ? cmd.value("op", "") : "";
  if (op == "reset") {
    features_reset();
    sessions_reset();
    config_calls_reset();  // its threads finish before the store is reset
    peers_calls_reset();
    globals_reset();
    options_reset();
    system_reset();
    // Taken only after the resets above, whose work may count and would block on it. Clearing the
    // counters last also drops what those resets counted. Held answers are discarded unposted,
    // while the registered behaviours and the post function stay.
    std::lock_guard lock(g_mutex);
    g_journal = json::array();
    g_scenario = json::object();
    g_counters.clear();
    g_sequence_pos.clear();
    g_held.clear();
  } else if (op == "scenario") {
    json s = cmd.value("scenario", json::object());
    if (std::string error = scenario_error(s); !error.empty()) {
      out["error"] = error;  // refused: the scenario in force stays
    } else {
      // The custom configuration fills the option maps once, as at start-up.
      apply_custom_config(s.value("custom_config", json()));
      json events = with_cm_script(s.value("events", json()), s);
      {
        std::lock_guard lock(g_mutex);
        g_scenario = std::move(s);
        // Makes the new scenario's sequences start at their first step. The journal, the counters
        // and the answers already held carry over.
        g_sequence_pos.clear();
      }
      // Outside the lock, because the timeline's thread counts under g_mutex.
      timeline_start(events);
    }
  } else if (op == "journal") {
    std::lock_guard lock(g_mutex);
    out["journal"] = g_journal;
  } else if (op == "counters") {
    std::lock_guard lock(g_mutex);
    for (auto& [k, v] : g_counters) out[k] = v;
    // A counter not yet used reads as 0 here: 10 frames posted and 7 acknowledged give 3.
    out["frames_unacked"] = g_counters["frames_posted"] - g_counters["frames_acked"];
  } else if (op == "push_global") {
    out["delivered"] = push_global(cmd.value("app_type", json(nullptr)), cmd.value("text", ""));
  } else if (op == "close_global") {
    out["closed"] = close_global(cmd.value("app_type", json(nullptr)));
  } else if (op == "streams") {
    out["streams"] = global_streams();
  } else if (op == "release") {
    std::vector<std::pair<int64_t, json>> held;
    {
      std::lock_guard lock(g_mutex);
      // Swapped out under the lock and posted after it, because post counts and would deadlock.
      // The answers go out in the order they were held, and a call with none gives "released": 0.
      held.swap(g_held[cmd.value("call", "")]);
    }
    for (auto& [port, message] : held) post(port, message);
    out["released"] = held.size();
  } else if (op == "push_session") {
    int64_t port = session_port(cmd.value("session", ""));
    // Port 0 stands for an unknown session and is answered with false without posting.
    out["ok"] = port && post(port, cmd.value("message", json(nullptr)));
  } else if (op == "input") {
    out["input"] = session_input(cmd.value("session", ""));
  } else if (op == "frame_log") {
    out["frame_log"] = session_frame_log(cmd.value("session", ""));
  } else if (op == "stop_sessions") {
    // Same order as in "reset", but the journal, scenario, counters and held answers are left
    // alone.
    features_reset();
    sessions_reset();
  } else if (op == "clock") {
    clock_set_manual(cmd.value("manual", false));
  } else if (op == "advance_clock") {
    out["now_ms"] = clock_advance(cmd.value("ms", int64_t{0}));
  } else if (op == "post") {
    out["ok"] = post(cmd.value("port", int64_t{0}), cmd.value("message", json(nullptr)));
  } else {
    out["error"] = "unknown op";
  }
  std::string s = dump(out);
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

STANDIN_EXPORT void standin_free(char* p) { std::free(p); }
