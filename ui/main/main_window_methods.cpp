#include "main/main_window_methods.hpp"

#include <QGuiApplication>
#include <QScreen>

#include "generated_bridge/korvane_impl.hpp"
#include "main/app_shell.hpp"
#include "main/instance_context.hpp"
#include "main/multi_window_manager.hpp"
#include "main/session_access.hpp"
#include "main/theme.hpp"

namespace korvane {

using Json = nlohmann::ordered_json;

namespace {

std::optional<int> intMember(const Json& o, const char* key) {
  if (!o.is_object() || !o.contains(key) || !o[key].is_number_integer()) return std::nullopt;
  return o[key].get<int>();
}

Json parseText(const Json& arg) {
  if (arg.is_string()) return Json::parse(arg.get<std::string>(), nullptr, false);
  return arg;
}

QString argText(const Json& arg) {
  if (arg.is_string()) return QString::fromStdString(arg.get<std::string>());
  return QString::fromStdString(arg.dump());
}

}  // namespace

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
    if (auto id = intMember(parseText(arg), "id")) co_await wm.registerActiveWindow(*id);
    co_return Json();
  }
  if (method == "hide") {
    if (auto id = intMember(parseText(arg), "id")) co_await wm.unregisterActiveWindow(*id);
    co_return Json();
  }
  if (method == "bump_mouse") {
    Json a = parseText(arg);
    auto dx = intMember(a, "dx"), dy = intMember(a, "dy");
    if (!dx || !dy) co_return Json(false);
    co_return Json(co_await shell.windowUtil().bumpMouse(*dx, *dy));
  }
  if (method == "rebuild") {
    reloadCurrentWindow(ctx);
    co_return Json();
  }
  if (method == "main_window_on_top") {
    NativeWindow* w = shell.window();
    if (w->isMinimized()) w->showNormal();
    shell.hub().show(0);
    shell.hub().focus(0);
    co_await wm.registerActiveWindow(0);
    co_return Json();
  }
  if (method == "move_tab_to_new_window") {
    QStringList f = argText(arg).split(',');
    if (f.size() != 4) co_return Json();
    bool ok = false;
    int windowId = f[0].toInt(&ok);
    auto type = windowTypeFromName(f[3]);
    if (ok && type) co_await wm.moveTabToNewWindow(windowId, f[1], f[2], *type);
    co_return Json();
  }
  if (method == "open_monitor_session") {
    Json a = parseText(arg);
    auto windowId = intMember(a, "window_id"), display = intMember(a, "display"),
         count = intMember(a, "display_count"), type = intMember(a, "window_type");
    if (!windowId || !display || !count || !type || !a["peer_id"].is_string()) co_return Json();
    std::optional<QRectF> rect;
    if (a.contains("screen_rect") && a["screen_rect"].is_object()) {
      const Json& r = a["screen_rect"];
      auto num = [&r](const char* k) { return r.contains(k) && r[k].is_number() ? r[k].get<double>() : 0.0; };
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
      frame["r"] = static_cast<double>(g.x() + g.width());
      frame["b"] = static_cast<double>(g.y() + g.height());
      Json screen = Json::object();
      screen["frame"] = frame;
      list.push_back(screen);
    }
    co_return Json(list.dump());
  }
  if (method == "connect") {
    Json a = parseText(arg);
    if (!a.is_object() || !a.contains("id") || !a["id"].is_string()) co_return Json();
    auto flag = [&](const char* k) { return a.contains(k) && a[k].is_boolean() && a[k].get<bool>(); };
    auto text = [&](const char* k) -> std::optional<QString> {
      if (!a.contains(k) || !a[k].is_string()) return std::nullopt;
      return QString::fromStdString(a[k].get<std::string>());
    };
    ConnectKinds kinds{flag("isFileTransfer"), flag("isViewCamera"), flag("isTerminal"),
                       flag("isTcpTunneling"), flag("isRDP")};
    ConnectExtras extras{text("password"), std::nullopt, text("connToken")};
    if (a.contains("isSharedPassword") && a["isSharedPassword"].is_boolean())
      extras.isSharedPassword = a["isSharedPassword"].get<bool>();
    co_await connectMainDesktop(ctx, QString::fromStdString(a["id"].get<std::string>()),
                                flag("forceRelay"), kinds, extras);
    co_return Json();
  }
  co_return Json();
}

void installMainWindowMethodHandler(InstanceContext& ctx) {
  InstanceContext* c = &ctx;
  korvaneWinManager(ctx).setMethodHandler([c](QString m, Json a, int from) -> QCoro::Task<Json> {
    co_return co_await handleMainWindowMethod(*c, std::move(m), std::move(a), from);
  });
}

}  // namespace korvane
