// Events named from the session's table with fields of any kind and shape, through the
// table of a remote-desktop session on the stand-in core: nothing crashes, and afterwards
// the display in view is all displays (-1) or one the display list has (0 while the list
// is empty), and the list stays within its limit.
#include <QGuiApplication>
#include <QTimer>
#include <QEventLoop>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <standin/control.hpp>

#include "common/tasks.hpp"
#include "generated_bridge/ui_instance.hpp"
#include "models/native_model/platform_ffi.hpp"
#include "models/platform_model/platform_model.hpp"
#include "models/session_model/session_events.hpp"
#include "models/session_model/session_ffi.hpp"

namespace {

using json = nlohmann::ordered_json;

// Builds event fields from the fuzzer's bytes. After the last byte, byte() returns 0, so the
// builders below still finish, with the first choice of each table.
struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  // The length is cut to the bytes that remain, so p never passes the end of the input: with max
  // 24 and 5 bytes left, at most 5 are taken.
  std::string text(size_t max) {
    size_t len = std::min<size_t>(byte() % (max + 1), n);
    std::string s(reinterpret_cast<const char*>(p), len);
    p += len;
    n -= len;
    return s;
  }
  // Mostly values next to a boundary: below and at zero, around 16, around 16384, and the largest
  // 32-bit int.
  int number() {
    static const int kNumbers[] = {-2, -1, 0, 1, 2, 3, 15, 16, 17, 1080, 16384, 16385, 2147483647};
    return kNumbers[byte() % std::size(kNumbers)];
  }
  json display() {
    json d = json::object();
    static const char* kKeys[] = {"x", "y", "width", "height", "cursor_embedded", "original_width",
                                  "original_height", "scaled_width"};
    for (const char* k : kKeys) {
      // Each key is left out, or is an integer, a decimal string, a fraction or null, so one
      // display can mix well-formed and ill-typed fields. A 15 in the fraction case becomes 7.5.
      switch (byte() % 5) {
        case 0: break;
        case 1: d[k] = number(); break;
        case 2: d[k] = std::to_string(number()); break;
        case 3: d[k] = number() * 0.5; break;
        default: d[k] = nullptr;
      }
    }
    return d;
  }
  // Picks one of eight shapes. Lists and resolutions are returned as JSON text inside a string,
  // which makes the receiver parse them a second time; other cases give plain strings, numbers,
  // booleans or an empty object.
  json value() {
    switch (byte() % 8) {
      case 0: return std::to_string(number());
      case 1: return byte() % 2 ? "true" : "false";
      case 2: return number();
      case 3: {
        json list = json::array();
        // Up to 19 displays, so that the list can be empty or long.
        int count = byte() % 20;
        for (int i = 0; i < count; ++i) list.push_back(display());
        return list.dump();
      }
      case 4: return json({{"resolutions", {{{"width", number()}, {"height", number()}}}}}).dump();
      case 5: return text(24);
      case 6: return byte() % 2 == 1;
      default: return json::object();
    }
  }
};

struct Session {
  std::unique_ptr<korvane::UiInstance> instance;
  std::unique_ptr<korvane::FFI> ffi;
};

// The static argc and argv stay valid for as long as the application object, which refers to them.
// The offscreen platform has to be chosen before it is constructed.
QGuiApplication& app() {
  static int argc = 1;
  static char name[] = "fuzz_session_events";
  static char* argv[] = {name, nullptr};
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static auto* a = new QGuiApplication(argc, argv);
  return *a;
}

void pump(int rounds) {
  for (int i = 0; i < rounds; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvane;
  app();
  // Built once and shared by all inputs, while the FFI session and the dispatcher below are new
  // for each one, so display state does not carry over from one input to the next.
  static Session s = [] {
    Session out;
    standin::reset();  // the stand-in core answers every call of this process
    out.instance = std::make_unique<UiInstance>(parseStartArguments({"multi_window", "1", R"({"type":1})"}));
    QCoro::waitFor(platformFFI(*out.instance).init("remote,1"));
    return out;
  }();
  SessionEnv env;
  env.renderTextures = false;
  env.window.kind = SessionWindow::Kind::remoteDesktop;
  // An empty handler keeps clipboard events from touching the real clipboard.
  env.window.setClipboardText = [](const QString&) {};
  auto f = std::make_unique<FFI>(platformFFI(*s.instance), QUuid::createUuid(), "fuzz-peer", std::move(env));
  SessionEventDispatcher table;
  bindSessionEvents(table, f->parent(), f->sessionId(), "fuzz-peer");
  static const char* kFields[] = {"current_display", "displays", "display", "display_idx", "x", "y", "width",
                                  "height", "cursor_embedded", "original_width", "original_height", "resolutions",
                                  "platform_additions", "features", "version", "platform", "k", "v", "keyboard",
                                  "input_state", "id", "text", "running", "content"};
  Reader r{data, size};
  // Up to six events go to the same session, so a later one meets the display state that earlier
  // ones left behind.
  for (int round = 0; round < 6 && r.n; ++round) {
    json e = json::object();
    // Names come only from the session's own table, so the bytes are spent on the fields and not
    // on guessing a name.
    e["name"] = std::string(kSessionEventNames[r.byte() % kSessionEventNames.size()]);
    int fields = r.byte() % 8;
    // Zero to seven fields. A key drawn twice keeps its last value, and "name" is not among the
    // keys, so it cannot be overwritten.
    for (int i = 0; i < fields; ++i) e[kFields[r.byte() % std::size(kFields)]] = r.value();
    // The dispatch is not awaited; pumping the event loop gives its queued work a chance to run
    // before the state is checked.
    detach(table.dispatch(std::move(e)));
    pump(4);
    const PeerInfo& pi = f->ffiModel().pi;
    // Checked after every event, not just at the end, so an abort points at the event that broke
    // the rule. With two displays, -1, 0 and 1 are in view and 2 is not; with none, -1 and 0 are.
    bool inView = pi.currentDisplay == -1 || pi.validIndex(pi.currentDisplay) ||
                  (pi.displays.empty() && pi.currentDisplay == 0);
    if (!inView || pi.displays.size() > kMaxDisplays) std::abort();
  }
  // The session is destroyed while the dispatcher still exists, and the pump then runs what it
  // left queued before the next input starts.
  f.reset();
  pump(4);
  return 0;
}
