#include "desktop/pages/shell_pages.hpp"

#include <QPointer>
#include <QVBoxLayout>

#include "common/helpers.hpp"
#include "desktop/pages/desktop_tab_page.hpp"
#include "main/instance_context.hpp"
#include "main/refresh_wrapper.hpp"
#include "main/shell_helpers.hpp"
#include "main/style.hpp"
#include "main/theme.hpp"
#include "main/view_binding.hpp"

namespace korvane {

using Json = nlohmann::ordered_json;

namespace {

// The heading is the product name (never translated); the body follows the language.
QWidget* page(InstanceContext& ctx, const QString& name, const QString& heading, const QString& text) {
  auto* w = new QWidget;
  w->setObjectName(name);
  auto* l = new QVBoxLayout(w);
  auto* h = new QLabel(heading, w);
  h->setObjectName("heading");
  setTextStyle(h, TextStyle::titleLarge);
  l->addWidget(h);
  auto* t = new QLabel(w);
  t->setObjectName("body");
  bindText(t, translated(ctx, text));
  t->setWordWrap(true);
  l->addWidget(t);
  l->addStretch(1);
  w->setAutoFillBackground(true);
  return w;
}

}  // namespace

RootViews shellPages() {
  RootViews v;
  v.desktopTabPage = makeDesktopTabPage;
  v.desktopServerPage = makeDesktopServerPage;
  v.installPage = makeInstallPage;
  v.sessionScreen = [](InstanceContext& ctx, WindowType kind, const Json& argument) {
    auto* screen = new SessionScreen(ctx, kind, argument);
    SessionView s;
    s.view = screen;
    s.handle = [screen = QPointer<SessionScreen>(screen)](QString m, Json a, int from) -> QCoro::Task<Json> {
      if (!screen) co_return Json();
      co_return co_await screen->handle(m, std::move(a), from);
    };
    return s;
  };
  return v;
}

QWidget* makeDesktopTabPage(InstanceContext& ctx) {
  DesktopTabPageParts parts;
  InstanceContext* c = &ctx;
  parts.homePage = [c] { return page(*c, "DesktopHomePage", kProductName, "Home"); };
  parts.settingsPage = [c](const QString&) { return page(*c, "DesktopSettingPage", kProductName, "Settings"); };
  return new DesktopTabPage(ctx, std::move(parts));
}

QWidget* makeDesktopServerPage(InstanceContext& ctx) {
  return page(ctx, "DesktopServerPage", kProductName, "Connection manager");
}

QWidget* makeInstallPage(InstanceContext& ctx) {
  return page(ctx, "InstallPage", kProductName, "Install");
}

SessionScreen::SessionScreen(InstanceContext& ctx, WindowType kind, const Json& argument)
    : ctx_(ctx), kind_(kind) {
  setObjectName("SessionScreen");
  setAutoFillBackground(true);
  auto* l = new QVBoxLayout(this);
  title_ = new QLabel(getWindowName(kind), this);
  tabs_ = new QLabel(this);
  tabs_->setObjectName("tabs");
  l->addWidget(title_);
  l->addWidget(tabs_);
  l->addStretch(1);
  if (argument.is_object() && argument.contains("id") && argument["id"].is_string())
    addPeer(QString::fromStdString(argument["id"].get<std::string>()));
  refresh();
}

void SessionScreen::addPeer(const QString& id) {
  if (!peers_.contains(id)) peers_ << id;
  refresh();
}

void SessionScreen::refresh() { tabs_->setText(peers_.join(", ")); }

bool SessionScreen::event(QEvent* e) {
  if (e->type() == RebuildEvent::eventType()) {
    title_->setText(getWindowName(kind_));
    refresh();
  }
  return QWidget::event(e);
}

QCoro::Task<Json> SessionScreen::handle(QString method, Json arg, int) {
  if (method == "new_remote_desktop" || method == "new_file_transfer" ||
      method == "new_view_camera" || method == "new_port_forward") {
    if (arg.is_string()) {
      Json msg = Json::parse(arg.get<std::string>(), nullptr, false);
      if (msg.is_object() && msg.contains("id") && msg["id"].is_string())
        addPeer(QString::fromStdString(msg["id"].get<std::string>()));
    }
    co_return Json();
  }
  if (method == "active_session") {
    co_return Json(arg.is_string() && peers_.contains(QString::fromStdString(arg.get<std::string>())));
  }
  if (method == "get_remote_list") co_return Json(peers_.join(",").toStdString());
  if (method == "rebuild") {
    reloadCurrentWindow(ctx_);
    co_return Json();
  }
  co_return Json();
}

}  // namespace korvane
