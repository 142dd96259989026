// Pointer, wheel, trackpad and touch events with any positions, deltas, scales and button
// masks, over a canvas of any offset and scale, through the input model of a session on the
// stand-in core in the same process: nothing crashes, no value reaches an unchecked
// float-to-integer conversion, and every coordinate the core receives is a decimal integer.
#include <QGuiApplication>
#include <QEventLoop>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <standin/control.hpp>

#include "generated_bridge/ui_instance.hpp"
#include "models/native_model/platform_ffi.hpp"
#include "models/platform_model/platform_model.hpp"
#include "models/session_model/session_ffi.hpp"

namespace {

using json = nlohmann::ordered_json;

// Turns the fuzzer's bytes into values. Once the input is used up byte() keeps returning 0, so
// every reader still gives a defined value and a short input can drive a whole event.
struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  // Mostly ordinary values, sometimes any double (NaN, infinities, huge ones).
  double real() {
    // Kinds below 200 give a small value from one more byte, between about -332 and 329: bytes 3
    // and 228 give (228 - 128) * 4 * 0.37 = 148. An exhausted input therefore reads as -47.36, not
    // 0.
    uint8_t kind = byte();
    if (kind < 200) return (static_cast<int>(byte()) - 128) * (kind % 7 + 1) * 0.37;
    // The other kinds take eight bytes, the first as the highest, as the raw bits of a double.
    // This is how NaN and the infinities get in.
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = (bits << 8) | byte();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
  // Single buttons, combinations, all bits set (-1) and a bit above the 32-bit range.
  int64_t mask() {
    static const int64_t kMasks[] = {0, 1, 2, 3, 4, 8, 16, 31, -1, 1LL << 40};
    return kMasks[byte() % std::size(kMasks)];
  }
};

// QGuiApplication keeps references to argc and argv, so both are static and outlive this call. The
// platform variable must be set before the constructor reads it; offscreen needs no display. The
// one object serves every input of the process.
QGuiApplication& app() {
  static int argc = 1;
  static char name[] = "fuzz_pointer_input";
  static char* argv[] = {name, nullptr};
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static auto* a = new QGuiApplication(argc, argv);
  return *a;
}

// Each round handles pending Qt events for at most about a millisecond, so queued work can run
// without a real event loop.
void pump(int rounds) {
  for (int i = 0; i < rounds; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
}

// An optional minus and then digits, at most 20 characters, which is the length of the lowest
// 64-bit integer. "-5" passes; "", "-", "1.5" and "nan" fail.
bool decimal(const json& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  if (s.empty() || s.size() > 20) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (!(std::isdigit(static_cast<unsigned char>(s[i])) || (i == 0 && s[i] == '-' && s.size() > 1))) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvane;
  app();
  // The instance is built on the first input and shared by all later ones, so the core is reset
  // only once. Inputs are kept apart by the fresh session id each of them creates below.
  static std::unique_ptr<UiInstance> instance = [] {
    standin::reset();
    auto out = std::make_unique<UiInstance>(parseStartArguments({"multi_window", "1", R"({"type":1})"}));
    QCoro::waitFor(platformFFI(*out).init("remote,1"));
    return out;
  }();
  SessionEnv env;
  env.renderTextures = false;
  auto f = std::make_unique<FFI>(platformFFI(*instance), QUuid::createUuid(), "fuzz-peer", std::move(env));
  const std::string sid = f->sessionId().toString(QUuid::WithoutBraces).toStdString();
  platformFFI(*instance).ffiBind().sessionAddSync(f->sessionId(), "fuzz-peer", false, false, false, false, false, "",
                                                 false, "", false, std::nullopt);
  Reader r{data, size};
  static const char* kPlatforms[] = {"Mac OS", "Linux", "Windows", "Android"};
  PeerInfo& pi = f->ffiModel().pi;
  pi.platform = kPlatforms[r.byte() % 4];
  korvane::Display d;
  d.x = r.real();
  d.y = r.real();
  // The sizes stay between 1 and 2041, never zero, while the position and scale may be any double.
  d.width = 1 + r.byte() * 8;
  d.height = 1 + r.byte() * 8;
  d.scale = r.real();
  pi.displays = {d};
  pi.currentDisplay = r.byte() % 2 ? -1 : 0;
  CanvasModel& canvas = f->canvasModel();
  canvas.x = r.real();
  canvas.y = r.real();
  canvas.scale = r.real();
  canvas.scrollStyle = static_cast<ScrollStyle>(r.byte() % 3);
  InputModel& input = f->inputModel();
  // One byte value in eight takes an arbitrary speed factor; the rest keep 1, so that most runs
  // exercise the ordinary path.
  input.trackpadSpeedFactor = r.byte() % 8 ? 1 : r.real();
  // At most 24 events, fewer when the bytes run out. No order is imposed: an up, an update or an
  // end may come without its start, and the model has to cope.
  for (int round = 0; round < 24 && r.n; ++round) {
    PointerEvent e;
    e.position = QPointF(r.real(), r.real());
    e.localPosition = QPointF(r.real(), r.real());
    e.buttons = r.mask();
    e.kind = r.byte() % 4 ? "mouse" : "touch";
    switch (r.byte() % 10) {
      case 0: input.onPointDownImage(e); break;
      case 1: input.onPointUpImage(e); break;
      case 2: input.onPointMoveImage(e); break;
      case 3: input.onPointHoverImage(e); break;
      case 4: input.onPointerSignalImage(QPointF(r.real(), r.real()), round); break;
      case 5: input.onPointerPanZoomStart(e.position); break;
      case 6: input.onPointerPanZoomUpdate(QPointF(r.real(), r.real()), r.real()); break;
      case 7: input.onPointerPanZoomEnd(e.position); break;
      case 8:
        input.handlePointerEvent(r.byte() % 2 ? TouchRecord::Type::pan_update : TouchRecord::Type::pan_start,
                                 e.position);
        break;
      default: input.sendMobileRelativeMouseMove(r.real(), r.real()); break;
    }
  }
  // A fling may still be sending moves, so it is waited for and the events are pumped before the
  // recorded calls are read.
  input.waitLastFlingDone();
  pump(4);
  for (const json& call : standin::input(sid)) {
    const json& args = call["args"];
    if (!args.contains("msg")) continue;
    // The message may be recorded as JSON text or as an object. Parsing with exceptions off gives
    // a discarded value for broken text, which the next line turns into an abort.
    json msg = args["msg"].is_string() ? json::parse(args["msg"].get<std::string>(), nullptr, false) : args["msg"];
    if (msg.is_discarded()) std::abort();
    for (const char* k : {"x", "y"})
      if (msg.contains(k) && !decimal(msg[k])) std::abort();
  }
  // The session is closed and destroyed before the last pump, so that work it left queued runs now
  // and not during the next input.
  QCoro::waitFor(f->close(false));
  f.reset();
  pump(4);
  return 0;
}
