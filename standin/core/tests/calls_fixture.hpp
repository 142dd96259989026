// Shared helpers of the tests of the configuration, peer and HTTP calls: calls on fresh
// ports, record files read by Python's TOML reader, and a restart of the process state.
#pragma once

#include <config/config.hpp>
#include <config/testing.hpp>

#include <filesystem>
#include <functional>

#include "harness.hpp"

namespace standin_test {

class CallsTest : public StandinCore {
 protected:
  // Calls `f` with a port of its own and gives the answer message.
  json call(const std::function<void(int64_t)>& f) {
    int64_t port = next_port_++;
    f(port);
    auto got = wait_messages(port, 1);
    EXPECT_EQ(got.size(), 1u) << "port " << port;
    return got.empty() ? json() : got.back();
  }
  // The value of a successful answer.
  json value(const std::function<void(int64_t)>& f) {
    json m = call(f);
    EXPECT_TRUE(m.is_array() && m.size() == 2 && m[0] == 0) << m.dump();
    return m.is_array() && m.size() == 2 ? m[1] : json();
  }
  void set(const std::string& call_name, const std::string& key, const std::string& v) {
    json m = call([&](int64_t p) {
      if (call_name == "main_set_option") wire_main_set_option(p, text(key), text(v));
      else if (call_name == "main_set_local_option") wire_main_set_local_option(p, text(key), text(v));
    });
    EXPECT_EQ(m, json({0, nullptr})) << call_name << " " << key;
  }
  std::string get_async(const std::string& call_name, const std::string& key) {
    json v = value([&](int64_t p) {
      if (call_name == "main_get_option") wire_main_get_option(p, text(key));
    });
    return v.is_string() ? v.get<std::string>() : "<not a text>";
  }
  std::string common(const std::string& key) {
    json v = value([&](int64_t p) { wire_main_get_common(p, text(key)); });
    return v.is_string() ? v.get<std::string>() : "<not a text>";
  }
  // The TOML file of a record suffix, read by Python's tomllib, as JSON; null when absent.
  json toml_file(const std::string& suffix) {
    auto path = config::config_file_path(suffix);
    if (!std::filesystem::exists(path)) return nullptr;
    return json::parse(korvane::testing::run_python(
        "import tomllib,json,sys\nprint(json.dumps(tomllib.load(open(sys.stdin.read(),'rb'))))\n",
        path.string()));
  }
  // A fresh process: records, option maps and the core's own state are loaded again.
  void restart(const json& scenario = json::object()) {
    config::testing::wait_for_key_pair_stores();
    standin::reset();
    store_ui_post_cobject(&collect);
    standin::scenario(scenario);
  }

  int64_t next_port_ = 1000;
};

}  // namespace standin_test
