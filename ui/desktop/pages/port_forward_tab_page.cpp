/*
 * Runs the tabbed port-forward window: it turns request JSON into connection parameters, makes a
 * page for a peer and hands that page to the tab controller. The first tab comes from the
 * constructor's arguments, later ones from handle() when another window sends "new_port_forward";
 * both go through addTab(). The controller's state decides which pages live: a state change runs
 * endUnusedPages(), which ends the pages that no tab refers to any more. When the last tab is
 * removed, the controller's callback closes the window through the hub.
 */
#include "desktop/pages/port_forward_tab_page.hpp"

#include <QVBoxLayout>

#include "desktop/widgets/tabbar/tabbar_widget.hpp"
#include "main/app_shell.hpp"
#include "main/instance_context.hpp"
#include "main/link_handler.hpp"
#include "main/shell_helpers.hpp"
#include "main/tab_controller.hpp"
#include "main/theme.hpp"
#include "main/window_hub.hpp"

namespace korvane {

using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kPrefix = "[Port Forward] ";
// The forward arrow; the icon font has no outlined form of it.
const QString kForwardIcon = QString(QChar(0xE154));

// A missing key and a value of another type both give an empty string, so a caller cannot tell
// them from a stored empty text.
std::string textOf(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flagOf(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// The connection parameters of a request; "isRDP" is required and counts as false, logged,
// when it is not a bool.
PortForwardPageArgs argsOf(InstanceContext& ctx, const Json& j) {
  PortForwardPageArgs a;
  a.id = QString::fromStdString(textOf(j, "id"));
  auto rdp = j.find("isRDP");
  if (rdp == j.end() || !rdp->is_boolean())
    ctx.log().print(std::string(kPrefix) + "\"isRDP\" is missing or not a bool for " + a.id.toStdString() +
                    ": a tunnel tab");
  else
    a.isRDP = rdp->get<bool>();
  a.password = textOf(j, "password");
  a.isSharedPassword = flagOf(j, "isSharedPassword");
  a.forceRelay = flagOf(j, "forceRelay");
  // Unlike the password, the token stays unset when it is absent or not a string, so an empty
  // token remains distinct from none.
  if (auto t = j.find("connToken"); t != j.end() && t->is_string()) a.connToken = t->get<std::string>();
  return a;
}

}  // namespace

PortForwardTabPage::PortForwardTabPage(InstanceContext& ctx, const Json& params, QWidget* parent)
    : QWidget(parent), ctx_(ctx) {
  setObjectName("PortForwardTabPage");
  // Arguments that are not an object become an empty one, which leads to the "no peer id" log line
  // below instead of a first tab.
  const Json args = params.is_object() ? params : Json::object();
  PortForwardPageArgs first = argsOf(ctx, args);
  isRDP_ = first.isRDP;
  tabController_ = std::make_shared<DesktopTabController>(ctx, DesktopTabType::portForward);
  ctx.registry().put<DesktopTabController>(tabController_);
  InstanceContext* c = &ctx;
  tabController_->onTabSelected = [c](const QString& peerId) {
    AppShell& shell = shellOf(*c);
    if (shell.hub().isOpen(shell.windowId())) shell.hub().setTitle(shell.windowId(), getWindowNameWithId(*c, peerId));
  };
  DesktopTabController* tabs = tabController_.get();
  tabController_->onTabRemoved = [c, tabs](int, const QString&) {
    // Runs for a removed tab, but with tabs left the window stays. Going from two tabs to one
    // returns here; going from one to none closes it.
    if (tabs->length() > 0) return;
    AppShell& shell = shellOf(*c);
    if (shell.hub().isOpen(shell.windowId())) shell.hub().close(shell.windowId());
  };

  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  DesktopTabOptions o;
  o.labelGetter = true;
  o.selectedBorderColor = QColor::fromRgba(0xFF0071FF);
  // The window's close button asks nothing: every tab goes and the window hides.
  o.onWindowCloseButton = [tabs]() -> QCoro::Task<bool> {
    tabs->clear();
    co_return true;
  };
  o.tail = makeAddButton(ctx);
  tab_ = new DesktopTab(ctx, *tabController_, std::move(o), this);
  l->addWidget(tab_);
  // Listening starts before the first addTab(), so that tab's own state change already passes
  // through endUnusedPages().
  tabController_->state.listen(this, [this] { endUnusedPages(); });
  if (!first.id.isEmpty())
    addTab(std::move(first));
  else
    ctx.log().print(std::string(kPrefix) + "no peer id in the window arguments");
}

PortForwardTabPage::~PortForwardTabPage() {
  // The bar goes while the controller it observes is still there; then the pages end.
  delete tab_;
  // The pages are children of this widget, yet they are deleted here, while this object's members
  // still exist; QWidget's destructor would reach them after those are gone. A page already
  // deleted reads as null.
  for (auto& p : pages_)
    if (p) delete p.data();
}

QStringList PortForwardTabPage::peers() const {
  QStringList out;
  for (const TabInfo& t : tabController_->value().tabs) out << t.key;
  return out;
}

PortForwardPage* PortForwardTabPage::page(const QString& peerId) const {
  return qobject_cast<PortForwardPage*>(tabController_->widget(peerId));
}

void PortForwardTabPage::addTab(PortForwardPageArgs args) {
  // Copied first, because args is moved into the page before the tab's key and label are set.
  const QString id = args.id;
  auto* page = new PortForwardPage(ctx_, tabController_, std::move(args), this);
  page->hide();
  pages_.push_back(page);
  TabInfo t;
  t.key = id;
  t.label = id;
  t.activeIcon = kForwardIcon;
  t.inactiveIcon = kForwardIcon;
  t.page = page;
  tabController_->add(std::move(t));
}

// Compares pages_ with the tabs by page pointer, not by peer id. With pages A and B and a tab for
// B alone, A is ended and pages_ becomes {B}.
void PortForwardTabPage::endUnusedPages() {
  std::vector<QPointer<PortForwardPage>> kept;
  for (auto& p : pages_) {
    if (!p) continue;
    bool used = false;
    for (const TabInfo& t : tabController_->value().tabs) used = used || t.page == p;
    if (used) {
      kept.push_back(p);
    } else {
      p->end();
      p->deleteLater();  // the page view may still list it until its own rebuild
    }
  }
  pages_ = std::move(kept);
}

QCoro::Task<Json> PortForwardTabPage::handle(QString method, Json arg, int fromWindowId) {
  ctx_.log().print(std::string(kPrefix) + "call " + method.toStdString() + " from window " +
                   std::to_string(fromWindowId));
  if (method == "new_port_forward") {
    // Parsing without exceptions turns bad JSON into a discarded value, which fails the object
    // test below just as a non-string argument does.
    Json args = arg.is_string() ? Json::parse(arg.get<std::string>(), nullptr, false) : Json();
    if (!args.is_object() || textOf(args, "id").empty()) {
      ctx_.log().print(std::string(kPrefix) + "new_port_forward without a peer id");
      co_return Json();
    }
    // Raising the window suspends this call, and the page can be destroyed meanwhile, so no member
    // is touched until self is checked.
    QPointer<PortForwardTabPage> self(this);
    AppShell& shell = shellOf(ctx_);
    co_await windowOnTop(ctx_, shell.windowId());
    if (!self) co_return Json();
    PortForwardPageArgs a = argsOf(ctx_, args);
    // Looked up after the wait, so a tab added in the meantime counts. Nothing suspends between
    // this test and addTab(), so two requests for one peer cannot both pass it.
    if (tabController_->indexOf(a.id) >= 0) {
      ctx_.log().print("port forward " + a.id.toStdString() + " exists");
      co_return Json();
    }
    addTab(std::move(a));
    co_return Json();
  }
  if (method == "onDestroy") {
    tabController_->clear();
    co_return Json();
  }
  if (method == "rebuild") {
    reloadCurrentWindow(ctx_);
    co_return Json();
  }
  co_return Json();
}

}  // namespace korvane
