// The stand-in core through its C interface: exported symbols, the C header, the call
// table, record ownership, and options answered from the real configuration store.
#include <gtest/gtest.h>

#include <config/config.hpp>
#include <config/testing.hpp>
#include <nlohmann/json.hpp>
#include <standin/control.hpp>
#include <support/child_process.hpp>
#include <support/temp_home.hpp>

#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "harness.hpp"
#include "korvane_bridge.h"

namespace {

using json = nlohmann::ordered_json;
using korvane::testing::HomeTest;
using korvane::testing::run_python;
using korvane::testing::shell;

// Reads the call table again on each use. json::parse throws on empty input, so a missing table
// file ends the calling test with an exception instead of passing as an empty table.
json calls() {
  std::ifstream in(KORVANE_BRIDGE_CALLS);
  return json::parse(in);
}

// Compares the library's dynamic symbols with the call table in both directions: a listed call
// that is not exported fails, and so does an export that nobody listed.
TEST(StandinSymbols, ExportsEveryCallTheSupportSymbolsAndTheFrameSymbol) {
  std::string out = shell(std::string("nm -D --defined-only ") + KORVANE_STANDIN_LIB);
  std::set<std::string> wire, other;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t end = out.find('\n', pos);
    std::string line = out.substr(pos, end - pos);
    // The last line may lack a newline. The position then jumps to the end of the text, because
    // npos + 1 would wrap to 0 and start the loop over.
    pos = end == std::string::npos ? out.size() : end + 1;
    // An nm line ends with the symbol's name, so the text after the last space is the name; a line
    // without a space is skipped.
    std::size_t sp = line.rfind(' ');
    if (sp == std::string::npos) continue;
    std::string name = line.substr(sp + 1);
    (name.rfind("wire_", 0) == 0 ? wire : other).insert(name);
  }
  std::set<std::string> want;
  json t = calls();
  for (auto& c : t["calls"]) want.insert("wire_" + c["name"].get<std::string>());
  // 292 is the sum of the three kinds counted in the CallTable test: 202 async, 87 sync and 3
  // stream calls. A call added to the table changes both places.
  EXPECT_EQ(want.size(), 292u);
  EXPECT_EQ(wire, want);
  EXPECT_EQ(other, (std::set<std::string>{"free_WireSyncReturn", "new_StringList_0", "new_int_32_list_0",
                                          "new_uint_8_list_0", "session_get_rgba", "standin_control",
                                          "standin_free", "store_ui_post_cobject"}));
}

TEST(CallTable, CountsKindsAndNames) {
  json t = calls();
  // An ordered_json object compares its keys in order too, so the table must list async, sync and
  // stream in this sequence.
  EXPECT_EQ(t["counts"], json({{"async", 202}, {"sync", 87}, {"stream", 3}}));
  // Indexing the map with an absent name yields a null value whose "camel" and "kind" are null, so
  // a missing call shows up as a failed comparison, not a crash.
  std::map<std::string, json> by;
  for (auto& c : t["calls"]) by[c["name"].get<std::string>()] = c;
  // A letter after a digit is capitalised too.
  EXPECT_EQ(by["session_send2fa"]["camel"], "sessionSend2Fa");
  EXPECT_EQ(by["main_generate2fa"]["camel"], "mainGenerate2Fa");
  // A part that begins with a digit has no first letter to raise: "2fa" becomes "2Fa" only through
  // the rule about a letter after a digit.
  EXPECT_EQ(by["main_has_valid_2fa_sync"]["camel"], "mainHasValid2FaSync");
  EXPECT_EQ(by["main_get_option"]["camel"], "mainGetOption");
  // Named "_sync" but async by their kind.
  for (const char* n : {"session_read_local_dir_sync", "session_read_local_empty_dirs_recursive_sync",
                        "session_read_remote_empty_dirs_recursive_sync"})
    EXPECT_EQ(by[n]["kind"], "async") << n;
  for (const char* n : {"start_global_event_stream", "session_start", "session_start_with_displays"})
    EXPECT_EQ(by[n]["kind"], "stream") << n;
  // Camel names are unique and follow the rule (Python as an independent oracle).
  std::string names;
  for (auto& c : t["calls"]) names += c["name"].get<std::string>() + " " + c["camel"].get<std::string>() + "\n";
  // The script reads one "name camel" pair per line, rebuilds the camel name from the snake one
  // and prints each name that differs or whose camel form was already taken. Empty output
  // therefore means that all pairs hold.
  std::string bad = run_python(
      "import re,sys\n"
      "seen=set()\n"
      "for line in sys.stdin.read().split('\\n'):\n"
      "  if not line: continue\n"
      "  n,c=line.split()\n"
      "  p=n.split('_'); w=p[0]+''.join(x[:1].upper()+x[1:] for x in p[1:])\n"
      "  w=re.sub(r'(?<=[0-9])[a-z]',lambda m:m.group(0).upper(),w)\n"
      "  if w!=c or c in seen: print(n)\n"
      "  seen.add(c)\n",
      names);
  EXPECT_EQ(bad, "");
}

TEST(CHeader, CompilesAsC11WithTheRecordLayouts) {
  korvane::testing::TempHome tmp;
  auto src = tmp.path() / "abi.c";
  // The assertions pin the offsets and sizes that callers in other languages rely on, and the
  // three function pointers pin the prototypes: with -Werror an incompatible assignment stops the
  // compilation.
  korvane::testing::write_file(src, std::string("#include \"") + KORVANE_BRIDGE_HEADER + "\"\n" + R"(
#include <stddef.h>
_Static_assert(offsetof(wire_uint_8_list, ptr) == 0, "ptr");
_Static_assert(offsetof(wire_uint_8_list, len) == 8, "len");
_Static_assert(sizeof(((wire_uint_8_list*)0)->len) == 4, "len is int32");
_Static_assert(offsetof(wire_int_32_list, len) == 8, "len");
_Static_assert(offsetof(wire_StringList, len) == 8, "len");
_Static_assert(sizeof(bool) == 1, "bool");
_Static_assert(sizeof(uintptr_t) == 8, "usize");
int main(void) {
  void (*get)(int64_t, wire_uint_8_list*) = wire_main_get_option;
  WireSyncReturn (*sync)(void) = wire_is_incoming_only;
  const uint8_t* (*rgba)(const char*, int32_t) = session_get_rgba;
  return get && sync && rgba ? 0 : 1;
}
)");
  // Only the syntax is checked, so nothing has to be linked. The echoed status ends up in the same
  // text as the diagnostics, which the failure message then prints.
  std::string out = shell("gcc -std=c11 -Wall -Wextra -Werror -fsyntax-only " + src.string() + " 2>&1; echo rc=$?");
  EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
}

// ---- direct calls through the C interface ----

using namespace standin_test;

// An async call takes a port number first and its answer is read back by that number, as [0,
// value] on success. A sync call returns [value, true] directly.
TEST_F(StandinCore, OptionsLiveInTheConfigurationStore) {
  wire_main_set_option(11, text("custom-rendezvous-server"), text("rs.example.test"));
  EXPECT_EQ(answer(11), json({0, nullptr}));
  wire_main_get_option(12, text("custom-rendezvous-server"));
  EXPECT_EQ(answer(12), json({0, "rs.example.test"}));
  EXPECT_EQ(sync(wire_main_get_option_sync(text("custom-rendezvous-server"))), json({"rs.example.test", true}));
  // The answer on port 13 is not awaited; the sync read that follows expects the write to be in
  // effect once this call has returned.
  wire_main_set_local_option(13, text("lang"), text("de"));
  EXPECT_EQ(sync(wire_main_get_local_option(text("lang"))), json({"de", true}));
  wire_main_get_options(14);
  // The options travel as one JSON text inside the answer, hence the second parse.
  EXPECT_EQ(json::parse(answer(14)[1].get<std::string>())["custom-rendezvous-server"], "rs.example.test");
  EXPECT_EQ(sync(wire_main_is_option_fixed(text("lang"))), json({false, true}));

  // The record files hold the values (Python's TOML reader as the oracle).
  auto file2 = config::config_file_path("2");
  auto local = config::config_file_path("_local");
  // The two paths go in through standard input, one per line, so they need no quoting inside the
  // script.
  std::string out = run_python(
      "import tomllib,sys\n"
      "a,b=sys.stdin.read().split('\\n')[:2]\n"
      "print(tomllib.load(open(a,'rb'))['options']['custom-rendezvous-server'])\n"
      "print(tomllib.load(open(b,'rb'))['options']['lang'])\n",
      file2.string() + "\n" + local.string() + "\n");
  EXPECT_EQ(out, "rs.example.test\nde\n");
}

TEST_F(StandinCore, JournalDecodesArgumentsAndRecordsAreFreedOnce) {
  // The list and the texts in it are handed over with the call: the test allocates them and does
  // not release them, nor the other records below.
  auto* list = new_StringList_0(2);
  list->ptr[0] = text("1");
  list->ptr[1] = text("");
  wire_query_onlines(5, list);
  auto* ints = new_int_32_list_0(2);
  ints->ptr[0] = 3;
  ints->ptr[1] = -1;
  uint8_t id[16];
  // Multiples of 17 give the bytes 00, 11, 22 up to ff (15 * 17 = 255), so a byte out of place is
  // visible in the decoded session id.
  for (int i = 0; i < 16; ++i) id[i] = static_cast<uint8_t>(i * 17);
  auto* uuid = new_uint_8_list_0(16);
  std::memcpy(uuid->ptr, id, 16);
  wire_session_switch_display(6, true, uuid, ints);
  // A loopback port nobody listens on: the request fails at once, and no name is looked up.
  wire_main_http_request(7, text("http://127.0.0.1:1/u"), text("get"), nullptr, text("{}"));
  json j = standin::journal();
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j[0]["args"], json({{"ids", {"1", ""}}}));
  EXPECT_EQ(j[1]["args"], json({{"isDesktop", true}, {"sessionId", "00112233-4455-6677-8899-aabbccddeeff"},
                                {"value", {3, -1}}}));
  // A null pointer is journaled as JSON null and stays distinct from an empty text, which the
  // first call's second id shows as "".
  EXPECT_TRUE(j[2]["args"]["body"].is_null());
}

TEST_F(StandinCore, ScenarioSequencesAndErrors) {
  // Each call to main_get_error takes the next step of the sequence: first the value "a", then an
  // error made of a code and a message.
  standin::scenario({{"calls", {{"main_get_error", {{"sequence", {json({{"value", "a"}}), json({{"error", {"C", "M"}}})}}}},
                                {"is_custom_client", {{"error", {"x", "not today"}}}}}}});
  wire_main_get_error(1);
  wire_main_get_error(2);
  wire_main_get_error(3);  // the last step repeats
  EXPECT_EQ(answer(1), json({0, "a"}));
  EXPECT_EQ(answer(2), json({1, "C", "M", nullptr}));
  EXPECT_EQ(answer(3), json({1, "C", "M", nullptr}));
  // A sync error carries only the message, with false as its flag; the code "x" is not passed on.
  EXPECT_EQ(sync(wire_is_custom_client()), json({"not today", false}));

  // A scenario without a journal (benchmarks) records no calls and still answers.
  std::size_t before = standin::journal().size();
  // The new scenario replaces the old one, so main_get_error is back to its plain empty answer
  // instead of the scripted error.
  standin::scenario({{"journal", false}});
  wire_main_get_error(4);
  EXPECT_EQ(answer(4), json({0, ""}));
  // Equal sizes also show that switching scenarios leaves the entries recorded earlier in place.
  EXPECT_EQ(standin::journal().size(), before);
}

}  // namespace

namespace {

// A fresh process (Python with ctypes) loads the library with a scenario file named by
// the environment variable, and a sync call answers from it.
TEST(StandinScenarioFile, IsReadFromTheEnvironment) {
  // A sanitized library cannot be loaded into the uninstrumented interpreter.
  if (KORVANE_SANITIZED) GTEST_SKIP() << "sanitized build";
  korvane::testing::TempHome tmp;
  auto file = tmp.path() / "scenario.json";
  korvane::testing::write_file(file, R"({"calls":{"main_get_app_name_sync":{"value":"Scripted"}}})");
  // The variable is set before the library is loaded. Obj mirrors the returned record: for an
  // array, "a" holds the length and "b" the pointer to the elements; for a text, "a" is the
  // character pointer. A bool fills one byte, so the mask drops the rest of the word. The record
  // is freed only after the values have been printed.
  std::string out = run_python(
      "import ctypes,os,sys\n"
      "lib_path,scenario=sys.stdin.read().split('\\n')[:2]\n"
      "os.environ['KORVANE_STANDIN_SCENARIO']=scenario\n"
      "lib=ctypes.CDLL(lib_path)\n"
      "class Obj(ctypes.Structure):\n"
      "  _fields_=[('type',ctypes.c_int32),('pad',ctypes.c_int32),('a',ctypes.c_void_p),('b',ctypes.c_void_p)]\n"
      "lib.wire_main_get_app_name_sync.restype=ctypes.POINTER(Obj)\n"
      "r=lib.wire_main_get_app_name_sync()\n"
      "vals=ctypes.cast(r.contents.b,ctypes.POINTER(ctypes.POINTER(Obj)))\n"
      "print(r.contents.type, r.contents.a, ctypes.string_at(vals[0].contents.a).decode(), vals[1].contents.a & 0xff)\n"
      "lib.free_WireSyncReturn(r)\n",
      std::string(KORVANE_STANDIN_LIB) + "\n" + file.string() + "\n");
  EXPECT_EQ(out, "6 2 Scripted 1\n");  // an array of 2: ["Scripted", true]
}

}  // namespace
