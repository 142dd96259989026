// The option tables of the configuration files under the test's HOME, read by Python's
// tomllib: what the store actually wrote, independent of the code that wrote it.
#pragma once

#include <nlohmann/json.hpp>
#include <support/temp_home.hpp>

#include <string>

namespace korvane::testing {

// The "options" table of the record file whose name ends in `suffix` + ".toml" ("2" for the
// main options, "_local", "_default" for session defaults); {} when there is none.
inline nlohmann::ordered_json tomlOptions(const std::string& suffix) {
  const std::string out = run_python(
      "import glob,json,os,sys,tomllib\n"
      "suffix=sys.stdin.read()\n"
      "found=[p for p in glob.glob(os.environ['HOME']+'/**/*'+suffix+'.toml',recursive=True)\n"
      "       if os.path.basename(p)[:-len(suffix+'.toml')].isalpha()]\n"
      "t=tomllib.load(open(found[0],'rb')) if found else {}\n"
      "print(json.dumps(t.get('options',{})))\n",
      suffix);
  return nlohmann::ordered_json::parse(out);
}

// The stored text of one option, or null when the file does not hold it.
inline nlohmann::ordered_json tomlOption(const std::string& suffix, const std::string& key) {
  auto t = tomlOptions(suffix);
  return t.contains(key) ? t[key] : nlohmann::ordered_json();
}

}  // namespace korvane::testing
