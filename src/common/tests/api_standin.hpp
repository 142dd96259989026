// The Python stand-in for the rendezvous server (tunnelled HTTP) and the API
// server, with the events it saw.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_home.hpp"

namespace api_standin {

struct Options {
  std::string kex = "plain";  // how the key exchange is offered (see the script)
  unsigned param = 0;
  std::string reply = "ok";  // how a tunnelled request is answered
  std::string grant_replies = R"(["{\"accepted\":true}"])";
  std::string device_public_key_hex = "00";
  std::string code = "-";
};

class Standin {
 public:
  explicit Standin(const Options& o = {})
      : dir_(make_dir()),
        events_(dir_ / "events"),
        child_({KORVANE_SYSTEM_PYTHON, std::string(KORVANE_SOURCE_DIR) + "/src/common/tests/api_standin.py",
                events_.string(), o.kex, std::to_string(o.param), o.reply, o.grant_replies,
                o.device_public_key_hex, o.code},
               {}) {
    for (auto* out : {&key, &rendezvous, &api}) {
      auto l = child_.line();
      if (!l) throw std::runtime_error("the stand-in did not start");
      *out = l->substr(l->find(' ') + 1);
    }
    rendezvous = "127.0.0.1:" + rendezvous;
    api = "http://127.0.0.1:" + api;
  }
  // Event lines so far.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    if (!std::filesystem::exists(events_)) return out;
    std::istringstream in(korvane::testing::read_file(events_));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  void clear_events() {
    std::error_code ec;
    std::filesystem::remove(events_, ec);
  }
  // Waits (bounded) until `n` events are written.
  std::vector<std::string> events_once(std::size_t n) const {
    for (int i = 0; i < 2000 && events().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return events();
  }

  ~Standin() {
    child_.kill();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string key, rendezvous, api;

 private:
  static std::filesystem::path make_dir() {
    std::string t = (std::filesystem::temp_directory_path() / "api-standin-XXXXXX").string();
    if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
    return t;
  }
  std::filesystem::path dir_;
  std::filesystem::path events_;
  korvane::testing::ChildProcess child_;
};

}  // namespace api_standin
