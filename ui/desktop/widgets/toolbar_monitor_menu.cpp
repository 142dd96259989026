/*
 * Builds the controls for choosing which of a peer's displays is shown: a list of monitor buttons,
 * a menu button with a small picture of the layout, and two buttons that step through the
 * displays. Presses end in switchTo or, when displays have their own windows, in a new tab or
 * window. The current display is looked up when needed, from shared state first and the peer info
 * otherwise. The builders that go on a toolbar return null when there are fewer than two displays
 * or privacy mode forbids switching.
 */
#include "desktop/widgets/toolbar_monitor_menu.hpp"

#include <QTransform>

#include <QBoxLayout>
#include <QFont>
#include <QPainter>
#include <QToolButton>

#include <cmath>
#include <memory>

#include "common/tasks.hpp"
#include "common/widgets/toolbar.hpp"
#include "desktop/widgets/toolbar_display_menu.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/instance_context.hpp"
#include "main/options.hpp"
#include "main/screens.hpp"
#include "main/shared_state/shared_state.hpp"
#include "main/shell_helpers.hpp"
#include "main/translate.hpp"
#include "models/session_model/session_ffi.hpp"

namespace korvane {

using namespace toolbar;

namespace {
constexpr double kLayoutHeight = 32;

std::shared_ptr<Rx<int>> currentDisplayState(InstanceContext& ctx, const std::string& peerId) {
  return ctx.registry().tryFind<Rx<int>>(CurrentDisplayState.tag(QString::fromStdString(peerId)));
}

int currentOf(InstanceContext& ctx, const std::string& peerId, const FFI& ffi) {
  if (auto s = currentDisplayState(ctx, peerId)) return s->value();
  // The peer info is the fallback while no shared state is registered for this peer. The cast is
  // needed only to reach the accessor; the model is just read.
  return const_cast<FFI&>(ffi).ffiModel().pi.currentDisplay;
}

bool individualWindows(InstanceContext& ctx, FFI& ffi) {
  // An unset option compares unequal to "Y" and so means no.
  return ctx.bind().sessionGetDisplaysAsIndividualWindows(ffi.sessionId()) == std::optional<std::string>("Y");
}

void switchTo(InstanceContext& ctx, const std::string& peerId, FFI& ffi, int index, bool updateCursorPos) {
  const PeerInfo& pi = ffi.ffiModel().pi;
  // Both the peer's support and the user's choice are needed for separate windows; otherwise the
  // switch happens in the current tab.
  if (pi.isSupportMultiUiSession && individualWindows(ctx, ffi)) {
    openMonitorInNewTabOrWindow(ctx, index, QString::fromStdString(peerId), pi);
    return;
  }
  auto session = std::make_shared<MonitorSession>();
  session->sessionId = ffi.sessionId();
  session->peerId = QString::fromStdString(peerId);
  session->ffiModel = &ffi.ffiModel();
  std::weak_ptr<SessionParent> parent = ffi.parent();
  InstanceContext* c = &ctx;
  // The callback may run after the session has closed, so it locks the weak pointer and does
  // nothing when that fails.
  session->switchToNewDisplay = [c, parent, peerId](int display, bool updateCursor) {
    auto p = parent.lock();
    if (!p) return;
    detach(p->ffiModel.switchToNewDisplay(display, p->sessionId, peerId, updateCursor), &c->log(),
           "[Monitor] switch display");
  };
  // The coroutine can run on after this function returns, and the peer info in the model may
  // change meanwhile, so it works from its own copy.
  const PeerInfo copy = pi;
  spawn(
      [c, session, index, copy, updateCursorPos]() -> QCoro::Task<> {
        co_await openMonitorInTheSameTab(*c, index, *session, copy, true, updateCursorPos);
      },
      &ctx.log(), "[Monitor] open monitor");
}

QPixmap turned(const QPixmap& pm, int quarterTurns) {
  // Whole turns return the picture untouched. Otherwise the angle is 90 degrees clockwise a step,
  // so 3 gives 270, the same as one quarter to the left.
  if (quarterTurns % 4 == 0 || pm.isNull()) return pm;
  return pm.transformed(QTransform().rotate(90.0 * quarterTurns));
}

// The picture of the screen with its number over it.
QPixmap screenIcon(int number, QColor color) {
  QPixmap pm = whiteIcon("assets/screen.svg", 32);
  // A missing picture is replaced by a transparent one, so that the number can still be painted.
  if (pm.isNull()) {
    pm = QPixmap(32, 32);
    pm.fill(Qt::transparent);
  }
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  QFont f = p.font();
  f.setBold(true);
  f.setPixelSize(12);
  p.setFont(f);
  p.setPen(color);
  p.drawText(QRect(0, 0, 32, 32), Qt::AlignCenter, QString::number(number));
  return pm;
}
}  // namespace

// ---- the cycle ----

int MonitorCycle::total() const { return static_cast<int>(ffi_.ffiModel().pi.displays.size()); }
int MonitorCycle::current() const { return currentOf(ctx_, peerId_, ffi_); }
// An index outside the list, such as the -1 that the monitor list uses for all monitors, is not in
// range, and the label is then "*" instead of a number.
bool MonitorCycle::inRange() const { return current() >= 0 && current() < total(); }
QString MonitorCycle::label() const { return inRange() ? QString::number(current() + 1) : QString("*"); }
QString MonitorCycle::tooltip() const {
  return ctx_.translator().translate("Switch display") + " (" + label() + "/" + QString::number(total()) + ")";
}
void MonitorCycle::next() {
  const int n = total();
  // Besides having nothing to step to, this keeps the remainder below from dividing by zero when
  // the peer has no displays.
  if (n <= 1) return;
  // With three displays, index 2 goes to 3 % 3 = 0, and an index out of range also starts at 0.
  const int to = (inRange() ? current() + 1 : 0) % n;
  const PeerInfo& pi = ffi_.ffiModel().pi;
  if (pi.isSupportMultiUiSession && individualWindows(ctx_, ffi_)) {
    openMonitorInNewTabOrWindow(ctx_, to, QString::fromStdString(peerId_), pi);
    return;
  }
  switchTo(ctx_, peerId_, ffi_, to, false);
}

// ---- the layout picture ----

DisplayLayout displayLayout(const FFI& ffi) {
  DisplayLayout out;
  const FfiModel& m = const_cast<FFI&>(ffi).ffiModel();
  auto rect = m.globalDisplaysRect();
  // Without a usable height the scale below cannot be computed, so the layout stays empty and the
  // picture comes out null.
  if (!rect || rect->height() <= 0) return out;
  // The displays fill three quarters of the height and the rest becomes the margin. For a total
  // height of 1080 the scale is 24 / 1080, the margin is 4, and a display 1920 wide is drawn about
  // 42.7 wide.
  const double k = kLayoutHeight / rect->height() * 0.75;
  const double margin = (kLayoutHeight - rect->height() * k) / 2;
  for (const Display& d : m.pi.displays) {
    // Sizes are divided by the display's scale, so 3840 at scale 2 counts as 1920. A scale of 1 or
    // less, zero included, leaves the size unchanged.
    const double s = d.scale > 1 ? d.scale : 1;
    const double w = k * std::trunc(d.width / s), h = k * std::trunc(d.height / s);
    out.rects.emplace_back((d.x - rect->left) * k + margin, (d.y - rect->top) * k + margin, w, h);
  }
  out.size = QSizeF(rect->width() * k + 2 * margin, rect->height() * k + 2 * margin);
  return out;
}

QPixmap displayLayoutPicture(const FFI& ffi, int current, QColor highlight) {
  const DisplayLayout layout = displayLayout(ffi);
  if (layout.rects.empty()) return {};
  // Rounding up keeps the last fraction of a pixel inside the picture, and the minimum of 1 avoids
  // a null pixmap.
  QPixmap pm(std::max(1, int(std::ceil(layout.size.width()))), std::max(1, int(std::ceil(layout.size.height()))));
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  for (std::size_t i = 0; i < layout.rects.size(); ++i) {
    const QRectF& r = layout.rects[i];
    const bool isCurrent = static_cast<int>(i) == current;
    // The pen has to be set again for the outline in each round, because the number is drawn with
    // a different colour further down.
    p.setPen(QPen(Qt::gray, 1));
    p.setBrush(isCurrent ? highlight : QColor(Qt::white));
    p.drawRect(r);
    QFont f = p.font();
    f.setBold(true);
    // The number takes 65 percent of the shorter side, so a box 24 high gets 15 pixels. The
    // minimum is there because Qt rejects a pixel size of zero.
    f.setPixelSize(std::max(1, int(0.65 * std::min(r.width(), r.height()))));
    p.setFont(f);
    p.setPen(isCurrent ? QColor(Qt::white) : ToolbarTheme::inactiveColor());
    p.drawText(r, Qt::AlignCenter, QString::number(i + 1));
  }
  return pm;
}

// ---- choosing a display ----

void onMonitorPressed(InstanceContext& ctx, const std::string& peerId, FFI& ffi, int index, bool onToolbar) {
  // The popup is dismissed before the comparison, so pressing the display already shown still
  // closes it.
  if (!onToolbar) menuDismissCallback(ffi.parent());
  if (index == currentOf(ctx, peerId, ffi)) return;
  // Only a choice from the popup asks for the cursor position to be updated; a press on the
  // toolbar passes false.
  switchTo(ctx, peerId, ffi, index, !onToolbar);
}

bool monitorSwitchAllowed(InstanceContext& ctx, const std::string& peerId, FFI& ffi) {
  auto state = ctx.registry().tryFind<Rx<QString>>(PrivacyModeState.tag(QString::fromStdString(peerId)));
  // With no privacy state registered, or an empty one, privacy mode is off and switching is
  // allowed. Otherwise the answer depends on the peer and the active implementation.
  if (!state || state->value().isEmpty()) return true;
  return allowDisplaySwitchInPrivacyMode(ctx, ffi.ffiModel().pi, state->value());
}

int monitorMenuQuarterTurns(ToolbarEdge edge) {
  switch (edge) {
    case ToolbarEdge::right: return 3;
    case ToolbarEdge::left: return 1;
    case ToolbarEdge::top:
    case ToolbarEdge::bottom: return 0;
  }
  return 0;
}

QWidget* buildMonitorList(InstanceContext& ctx, const std::string& peerId, FFI& ffi, bool onToolbar,
                          QWidget* parent, int quarterTurns) {
  auto* row = new QWidget(parent);
  row->setObjectName("MonitorList");
  // Turned clockwise: one quarter runs the row downwards, three run it upwards.
  const QBoxLayout::Direction direction = quarterTurns % 4 == 1   ? QBoxLayout::TopToBottom
                                          : quarterTurns % 4 == 3 ? QBoxLayout::BottomToTop
                                          : quarterTurns % 4 == 2 ? QBoxLayout::RightToLeft
                                                                  : QBoxLayout::LeftToRight;
  auto* box = new QBoxLayout(direction, row);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(0);
  const PeerInfo& pi = ffi.ffiModel().pi;
  const int total = static_cast<int>(pi.displays.size());
  const int current = currentOf(ctx, peerId, ffi);
  InstanceContext* c = &ctx;
  FFI* f = &ffi;
  auto tr = [c](const QString& t) { return c->translator().translate(t); };
  std::vector<int> indices;
  for (int i = 0; i < total; ++i) indices.push_back(i);
  // The index -1 stands for all monitors together. It is offered only when the peer supports
  // several UI sessions, and it is marked as current when the current display is itself -1.
  if (pi.isSupportMultiUiSession && total > 1) indices.push_back(-1);
  for (int i : indices) {
    const bool isCurrent = i == current;
    IconButtonOptions o;
    if (i == -1)
      o.icon = QIcon(turned(displayLayoutPicture(ffi, current, ToolbarTheme::activeColor()), quarterTurns));
    else
      o.icon = QIcon(turned(screenIcon(i + 1, isCurrent ? ToolbarTheme::activeColor() : ToolbarTheme::inactiveColor()),
                            quarterTurns));
    if (!onToolbar) o.tooltip = i == -1 ? QString("All monitors") : QString("#{%1} monitor").arg(i + 1);
    o.color = isCurrent ? ToolbarTheme::activeColor() : ToolbarTheme::inactiveColor();
    o.hoverColor = isCurrent ? ToolbarTheme::hoverActiveColor() : ToolbarTheme::hoverInactiveColor();
    o.topLevel = onToolbar;
    auto* b = new IconMenuButton(
        tr, o, [c, f, peerId, i, onToolbar] { onMonitorPressed(*c, peerId, *f, i, onToolbar); }, row);
    b->setObjectName(QString("Monitor%1").arg(i));
    box->addWidget(b);
  }
  return row;
}

QWidget* buildMonitorMenu(InstanceContext& ctx, const std::string& peerId, FFI& ffi, ToolbarEdge edge,
                          QWidget* parent) {
  if (ffi.ffiModel().pi.displays.size() < 2 || !monitorSwitchAllowed(ctx, peerId, ffi)) return nullptr;
  // At a side edge the part on the toolbar is turned to run along it; the popup stays upright.
  const int turns = monitorMenuQuarterTurns(edge);
  // With this default set, the monitor buttons stand directly on the toolbar and no popup is made.
  if (ctx.bind().mainGetUserDefaultOption("show_monitors_toolbar") == "Y")
    return buildMonitorList(ctx, peerId, ffi, true, parent, turns);
  InstanceContext* c = &ctx;
  FFI* f = &ffi;
  const QPixmap picture =
      turned(displayLayoutPicture(ffi, currentOf(ctx, peerId, ffi), QColor(0, 0, 0, 0x80)), turns);
  // A turned picture is taller than wide; the button's box stays 32 high and fits it in.
  const int width = turns % 2 ? 32 : std::max(32, picture.width());
  auto* button = new IconSubmenuButton(
      [c](const QString& t) { return c->translator().translate(t); },
      {.icon = QIcon(picture), .tooltip = "Select Monitor", .width = width}, ffi.parent(),
      [c, f, peerId](IconSubmenuButton&, QMenu* menu) {
        auto* action = new QWidgetAction(menu);
        // The list is made when the menu is filled, so it marks the display that is current then.
        // The action takes ownership of the widget.
        action->setDefaultWidget(buildMonitorList(*c, peerId, *f, false, menu));
        menu->addAction(action);
        if (f->ffiModel().pi.isSupportMultiUiSession) {
          menu->addSeparator();
          const bool on = individualWindows(*c, *f);
          const QUuid sid = f->sessionId();
          addCkbMenuButton(
              menu, c->translator().translate("Show displays as individual windows"), on,
              [c, sid](bool v) {
                detachAwait(c->bind().sessionSetDisplaysAsIndividualWindows(sid, v ? "Y" : "N"), &c->log(),
                            "session_set_displays_as_individual_windows");
              },
              f->parent());
        }
      },
      parent);
  button->setObjectName("MonitorMenu");
  return button;
}

QWidget* buildMainMonitorSwitchButton(InstanceContext& ctx, const std::string& peerId, FFI& ffi, QWidget* parent) {
  if (ffi.ffiModel().pi.displays.size() < 2 || !monitorSwitchAllowed(ctx, peerId, ffi)) return nullptr;
  if (!ctx.options().mainGetLocalBoolOptionSync("allow-monitor-switch-main-toolbar")) return nullptr;
  // The click handler shares ownership of the cycle, which therefore lives as long as the button
  // needs it. The next display is worked out at the click, while the label and tooltip are fixed
  // when the button is built.
  auto cycle = std::make_shared<MonitorCycle>(ctx, peerId, ffi);
  QPixmap pm = whiteIcon("assets/display_switcher.svg", 32);
  if (pm.isNull()) {
    pm = QPixmap(32, 32);
    pm.fill(Qt::transparent);
  }
  {
    // The painter has a block of its own so that it has finished with the pixmap before the icon
    // is made from it.
    QPainter p(&pm);
    QFont f = p.font();
    f.setBold(true);
    f.setPixelSize(11);
    p.setFont(f);
    p.setPen(Qt::black);
    p.drawText(QRect(0, -2, 32, 32), Qt::AlignCenter, cycle->label());
  }
  InstanceContext* c = &ctx;
  auto* b = new IconMenuButton(
      [c](const QString& t) { return t; },
      {.icon = QIcon(pm), .tooltip = cycle->tooltip(), .color = ToolbarTheme::activeColor(),
       .hoverColor = ToolbarTheme::hoverActiveColor()},
      [cycle] { cycle->next(); }, parent);
  b->setObjectName("MainMonitorSwitch");
  return b;
}

QWidget* buildMinimizedMonitorSwitchButton(InstanceContext& ctx, const std::string& peerId, FFI& ffi,
                                           QWidget* parent) {
  auto& options = ctx.options();
  // The option for the minimized toolbar counts only together with the one for the main toolbar;
  // either being off leaves the button out.
  if (!options.mainGetLocalBoolOptionSync("allow-monitor-switch-main-toolbar") ||
      !options.mainGetLocalBoolOptionSync("allow-monitor-switch-min-toolbar"))
    return nullptr;
  if (ffi.ffiModel().pi.displays.size() < 2 || !monitorSwitchAllowed(ctx, peerId, ffi)) return nullptr;
  auto cycle = std::make_shared<MonitorCycle>(ctx, peerId, ffi);
  auto* b = new QToolButton(parent);
  b->setObjectName("MinimizedMonitorSwitch");
  b->setAutoRaise(true);
  b->setText(cycle->label());
  b->setToolTip(cycle->tooltip());
  QFont f = b->font();
  f.setBold(true);
  f.setPixelSize(9);
  b->setFont(f);
  QColor hover = ToolbarTheme::activeColor();
  hover.setAlphaF(0.15);
  // The colour is written in the form with alpha, since the plain form would drop the 15 percent
  // opacity and the hover background would be solid.
  b->setStyleSheet(QString("QToolButton { border: none; color: white; background: transparent; }"
                           "QToolButton:hover { background: %1; }")
                       .arg(hover.name(QColor::HexArgb)));
  QObject::connect(b, &QToolButton::clicked, b, [cycle] { cycle->next(); });
  return b;
}

}  // namespace korvane
