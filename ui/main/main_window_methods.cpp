/*
 * Dispatches calls from other windows on their method name and answers with JSON. Arguments arrive
 * either as JSON text or as a ready JSON value, so the small helpers bring both forms to one shape
 * and check types before anything is opened. Most of the window work is handed to the multi-window
 * manager, whose active set the "show" and "hide" calls change. Malformed JSON arguments throw
 * back to the caller, while the two plain-text methods give a null answer for text they cannot
 * read.
 */
#include "main/main_window_methods.hpp"

#include <QGuiApplication>
#include <QScreen>

#include "generated_bridge/korvane_impl.hpp"
#include "common/tasks.hpp"
#include "main/account_state.hpp"
#include "main/app_shell.hpp"
#include "main/instance_context.hpp"
#include "main/multi_window_manager.hpp"
#include "main/session_access.hpp"
#include "main/theme.hpp"

namespace korvane {

using Json = nlohmann::ordered_json;

namespace {

// The order of the tests matters: indexing a const object with a missing key is undefined, so
// contains() must come first. A number written as 3.0 is a float to the JSON library and gives
// nullopt, as does the text "3".
std::optional<int> intMember(const Json& o, const char* key) {
  if (!o.is_object() || !o.contains(key) || !o[key].is_number_integer()) return std::nullopt;
  return o[key].get<int>();
}

// Parsing runs with exceptions off, so malformed text gives a discarded value. That value is not
// an object, so the member checks that follow reject it and the caller ends in badArguments.
Json parseText(const Json& arg) {
  if (arg.is_string()) return Json::parse(arg.get<std::string>(), nullptr, false);
  return arg;
}

// A call whose arguments do not have the types of the method table fails back to the
// calling window; nothing is opened.
[[noreturn]] void badArguments(const QString& method, const Json& arg) {
  // The exception text travels to another window, so the arguments are redacted before they are
  // put in it.
  throw std::invalid_argument("bad arguments of " + method.toStdString() + ": " + redactSecrets(arg).dump());
}

// Takes both the raw argument and the parsed object: the value is read from the parsed one, the
// error message shows what was sent.
int requiredInt(const QString& method, const Json& arg, const Json& o, const char* key) {
  auto v = intMember(o, key);
  if (!v) badArguments(method, arg);
  return *v;
}

// Lets plain-text methods accept a bare value too: the number 5 and the string "5" both become
// "5".
QString argText(const Json& arg) {
  if (arg.is_string()) return QString::fromStdString(arg.get<std::string>());
  return QString::fromStdString(arg.dump());
}

}  // namespace

// Method and arguments are taken by value so that they live in the coroutine frame across every
// await; the context is only referenced and must outlive the call.
QCoro::Task<Json> handleMainWindowMethod(InstanceContext& ctx, QString method, Json arg, int from) {
  if (method != "bump_mouse")
    ctx.log().print("[Main] call " + method + " with args " +
                    QString::fromStdString(redactSecrets(arg).is_string()
                                               ? redactSecrets(arg).get<std::string>()
                                               : redactSecrets(arg).dump()) +
                    " from window " + QString::number(from));
  KorvaneMultiWindowManager& wm = korvaneWinManager(ctx);
  AppShell& shell = shellOf(ctx);
  if (method == "show") {
    int id = requiredInt(method, arg, parseText(arg), "id");
    // The answer goes out only after the active-window listeners have finished, because
    // registering awaits them.
    co_await wm.registerActiveWindow(id);
    co_return Json();
  }
  if (method == "hide") {
    int id = requiredInt(method, arg, parseText(arg), "id");
    co_await wm.unregisterActiveWindow(id);
    co_return Json();
  }
  if (method == "bump_mouse") {
    Json a = parseText(arg);
    int dx = requiredInt(method, arg, a, "dx");
    int dy = requiredInt(method, arg, a, "dy");
    bool moved = co_await shell.windowUtil().bumpMouse(dx, dy);
    co_return Json(moved);
  }
  if (method == "refresh_current_user") {
    // Detached, so the calling window gets its answer without waiting for the refresh; the log is
    // passed along for the detached task.
    detach(userModelOf(ctx).refreshCurrentUser(), &ctx.log(), "refreshCurrentUser");
    co_return Json();
  }
  if (method == "rebuild") {
    reloadCurrentWindow(ctx);
    co_return Json();
  }
  if (method == "main_window_on_top") {
    NativeWindow* w = shell.window();
    // A minimized window is restored first, then shown and focused. Registering id 0 afterwards
    // puts the main window back into the active set.
    if (w->isMinimized()) w->showNormal();
    shell.hub().show(0);
    shell.hub().focus(0);
    co_await wm.registerActiveWindow(0);
    co_return Json();
  }
  if (method == "move_tab_to_new_window") {
    const QString text = argText(arg);
    // The text is "windowId,peerId,sessionId,windowType". Splitting an empty text still yields one
    // empty field, so f[0] exists and simply fails the integer test. Unreadable input is logged
    // and answered with null instead of an exception.
    QStringList f = text.split(',');
    bool ok = false;
    int windowId = f[0].toInt(&ok);
    if (!ok) {
      ctx.log().print("Failed to parse window id '" + text + "': '" + f[0] + "' is not an integer");
      co_return Json();
    }
    auto type = f.size() > 3 ? windowTypeFromName(f[3]) : std::nullopt;
    if (!type) {
      ctx.log().print("Failed to parse window type '" + text + "': " +
                      (f.size() > 3 ? "'" + f[3] + "' is not a window type" : QString("no field 3")));
      co_return Json();
    }
    co_await wm.moveTabToNewWindow(windowId, f.value(1), f.value(2), *type);
    co_return Json();
  }
  if (method == "open_monitor_session") {
    Json a = parseText(arg);
    auto windowId = intMember(a, "window_id"), display = intMember(a, "display"),
         count = intMember(a, "display_count"), type = intMember(a, "window_type");
    // The integer checks come first: once they pass, the value is known to be an object, so
    // looking up peer_id is valid.
    if (!windowId || !display || !count || !type || !a.contains("peer_id") || !a["peer_id"].is_string())
      badArguments(method, arg);
    std::optional<QRectF> rect;
    if (a.contains("screen_rect") && a["screen_rect"].is_object()) {
      const Json& r = a["screen_rect"];
      auto num = [&r](const char* k) { return r.contains(k) && r[k].is_number() ? r[k].get<double>() : 0.0; };
      // Built from two corners, not from a size: l=100, t=50, r=1380, b=770 gives a width of 1280
      // and a height of 720. An edge that is absent or not a number counts as 0.
      rect = QRectF(QPointF(num("l"), num("t")), QPointF(num("r"), num("b")));
    }
    co_await wm.openMonitorSession(*windowId, QString::fromStdString(a["peer_id"].get<std::string>()),
                                   *display, *count, rect, *type);
    co_return Json();
  }
  if (method == "remote_window_coords") {
    bool ok = false;
    int asking = argText(arg).toInt(&ok);
    if (!ok) co_return Json();
    std::vector<Json> coords = co_await wm.getOtherRemoteWindowCoords(asking);
    Json list = Json::array();
    // Every entry is kept as JSON text inside the list, which is itself sent as text.
    // getOtherRemoteWindowCoordsFromMain undoes both layers, so the two must change together.
    for (const Json& c : coords) list.push_back(c.is_string() ? c : Json(c.dump()));
    co_return Json(list.dump());
  }
  if (method == "get_screen_list") {
    Json list = Json::array();
    for (QScreen* s : QGuiApplication::screens()) {
      QRect g = s->geometry();
      Json frame = Json::object();
      frame["l"] = static_cast<double>(g.x());
      frame["t"] = static_cast<double>(g.y());
      // Edges are computed as origin plus size because QRect::right() is one less: a screen at
      // x=1920 that is 1920 wide gives r=3840, not 3839.
      frame["r"] = static_cast<double>(g.x() + g.width());
      frame["b"] = static_cast<double>(g.y() + g.height());
      QRect v = s->availableGeometry();
      Json visible = Json::object();
      visible["l"] = static_cast<double>(v.x());
      visible["t"] = static_cast<double>(v.y());
      visible["r"] = static_cast<double>(v.x() + v.width());
      visible["b"] = static_cast<double>(v.y() + v.height());
      Json screen = Json::object();
      screen["frame"] = frame;
      screen["visibleFrame"] = visible;
      screen["scaleFactor"] = s->devicePixelRatio();
      list.push_back(screen);
    }
    co_return Json(list.dump());
  }
  if (method == "connect") {
    Json a = parseText(arg);
    if (!a.is_object() || !a.contains("id") || !a["id"].is_string()) badArguments(method, arg);
    // The five kind flags are mandatory booleans, whereas password, connToken and forceRelay below
    // may be absent or null.
    for (const char* k : {"isFileTransfer", "isViewCamera", "isTerminal", "isTcpTunneling", "isRDP"})
      if (!a.contains(k) || !a[k].is_boolean()) badArguments(method, arg);
    auto nullOr = [&](const char* k, bool (Json::*is)() const noexcept) {
      return !a.contains(k) || a[k].is_null() || (a[k].*is)();
    };
    if (!nullOr("password", &Json::is_string) || !nullOr("connToken", &Json::is_string) ||
        !nullOr("forceRelay", &Json::is_boolean))
      badArguments(method, arg);
    // An absent or null forceRelay becomes false here, and text() turns an absent or null string
    // into nullopt.
    auto flag = [&](const char* k) { return a.contains(k) && a[k].is_boolean() && a[k].get<bool>(); };
    auto text = [&](const char* k) -> std::optional<QString> {
      if (!a.contains(k) || !a[k].is_string()) return std::nullopt;
      return QString::fromStdString(a[k].get<std::string>());
    };
    ConnectKinds kinds{flag("isFileTransfer"), flag("isViewCamera"), flag("isTerminal"),
                       flag("isTcpTunneling"), flag("isRDP")};
    ConnectExtras extras{text("password"), std::nullopt, text("connToken")};
    // Left out of the type checks above: a value that is not a boolean is ignored and the field
    // stays unset.
    if (a.contains("isSharedPassword") && a["isSharedPassword"].is_boolean())
      extras.isSharedPassword = a["isSharedPassword"].get<bool>();
    co_await connectMainDesktop(ctx, QString::fromStdString(a["id"].get<std::string>()),
                                flag("forceRelay"), kinds, extras);
    co_return Json();
  }
  co_return Json();
}

void installMainWindowMethodHandler(InstanceContext& ctx) {
  // The handler keeps a raw pointer to the context, so the context has to outlive the handler's
  // registration.
  InstanceContext* c = &ctx;
  korvaneWinManager(ctx).setMethodHandler([c](QString m, Json a, int from) -> QCoro::Task<Json> {
    co_return co_await handleMainWindowMethod(*c, std::move(m), std::move(a), from);
  });
}

}  // namespace korvane
