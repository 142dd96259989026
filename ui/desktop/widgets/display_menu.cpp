/*
 * Builds the display settings menu anew each time fill() runs. Sections whose data is at hand are
 * added directly; the others leave a hidden marker action and start a task, and when its value
 * arrives whenReady() and insertBefore() put the entries in front of that marker. So the order of
 * the menu depends on the order of the calls in fill(), not on which answer comes first. Callbacks
 * check that the menu, the marker and this object still exist, because a rebuild or the end of the
 * session can come in between.
 */
#include "desktop/widgets/display_menu.hpp"

#include <QMenu>
#include <QWidgetAction>

#include "common/tasks.hpp"
#include "common/widgets/custom_scale_base.hpp"
#include "desktop/widgets/cross_fade_switcher.hpp"
#include "desktop/widgets/edge_thickness_control.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/instance_context.hpp"
#include "main/shared_state/shared_state.hpp"
#include "main/translate.hpp"
#include "models/session_model/session_ffi.hpp"

namespace korvane {

using namespace toolbar;

namespace {

// The actions added to `menu` by `add` move before `at`, so a section keeps its place
// whenever it arrives.
template <typename F>
void insertBefore(QMenu* menu, const QPointer<QAction>& at, F add) {
  // The menu was filled again meanwhile: this section's place is gone.
  if (!at) return;
  // The section appends its actions at the end as usual, and whatever was not there before is then
  // moved. Each goes directly before the marker, so A and then B end up as A, B, marker.
  const QList<QAction*> before = menu->actions();
  add();
  for (QAction* a : menu->actions())
    if (!before.contains(a)) {
      menu->removeAction(a);
      menu->insertAction(at, a);
    }
}

// Runs `build` when the task's value is in, while the menu and the display menu still live.
template <typename T, typename F>
void whenReady(InstanceContext& ctx, QMenu* menu, std::weak_ptr<bool> alive, QCoro::Task<T> task, F build) {
  // Becomes null if the menu is deleted while the task is still waiting.
  QPointer<QMenu> m = menu;
  // The lambda captures nothing and takes all it needs as parameters, because a coroutine keeps
  // its parameters in its own frame while captures would vanish with the temporary lambda.
  detach(
      [](QCoro::Task<T> t, QPointer<QMenu> target, std::weak_ptr<bool> live, F f) -> QCoro::Task<> {
        T value = co_await std::move(t);
        // Checked after the wait, as either may have gone meanwhile. The builders capture the
        // display menu's this, so they must not run once live has expired.
        if (!target || live.expired()) co_return;
        f(std::move(value));
      }(std::move(task), m, std::move(alive), std::move(build)),
      &ctx.log(), "[Toolbar] display menu");
}

// A permission that is not listed counts as granted; only an explicit false withholds it.
bool keyboardGranted(const FfiModel& m) {
  auto it = m.permissions.find("keyboard");
  return it == m.permissions.end() || it->second;
}

}  // namespace

DisplayMenu::DisplayMenu(InstanceContext& ctx, std::string id, FFI& ffi, std::function<void(bool)> setFullscreen,
                         DisplayMenuSources sources, ScreenAdjustorServices screen)
    : ctx_(ctx),
      id_(std::move(id)),
      ffi_(ffi),
      session_(ffi.parent()),
      setFullscreen_(std::move(setFullscreen)),
      sources_(std::move(sources)) {
  auto exit = [f = setFullscreen_] {
    if (f) f(false);
  };
  // The adjustor has to come first, since the resolutions menu is handed a reference to it.
  adjustor_ = std::make_unique<ScreenAdjustor>(ctx_, ffi_, exit, std::move(screen));
  resolutions_ = std::make_unique<ResolutionsMenu>(ctx_, id_, ffi_, *adjustor_);
  resolutions_->findLocalResolution();
}

// Callbacks hold alive_ weakly and ask expired(), which turns true when the member itself is
// destroyed after this body.
DisplayMenu::~DisplayMenu() { *alive_ = false; }

IconSubmenuButton* DisplayMenu::makeButton(QWidget* parent) {
  // The translation callback holds the context and not this, so it works without the display menu;
  // the context must outlive the button.
  InstanceContext* ctx = &ctx_;
  auto* button = new IconSubmenuButton(
      [ctx](const QString& t) { return ctx->translator().translate(t); },
      {.assetName = "assets/display.svg", .tooltip = "Display Settings"}, session_,
      [this, alive = std::weak_ptr<bool>(alive_)](IconSubmenuButton& b, QMenu* m) {
        if (!alive.expired()) fill(b, m);
      },
      parent);
  button->setObjectName("DisplayMenu");
  // The next opening starts afresh: no fade of the custom-scale controls.
  QObject::connect(button->buttonMenu(), &QMenu::aboutToHide, button, [this, alive = std::weak_ptr<bool>(alive_)] {
    if (!alive.expired()) customShownIn_ = nullptr;
  });
  return button;
}

// The marker is an invisible action owned by the menu. When the menu is cleared the action is
// deleted and the returned pointer turns null, which tells a late section that its place is gone.
QPointer<QAction> DisplayMenu::slot(QMenu* menu, const char* name) {
  auto* a = new QAction(menu);
  a->setObjectName(QString("DisplaySection:") + name);
  a->setVisible(false);
  menu->addAction(a);
  return a;
}

void DisplayMenu::fill(IconSubmenuButton& button, QMenu* menu) {
  QPointer<IconSubmenuButton> b = &button;
  // Resolutions, virtual displays, cursor options and privacy mode are offered only for this
  // connection type; the other sections are offered for all.
  const bool rd = ffi_.connType() == ConnType::defaultConn;
  std::weak_ptr<bool> alive = alive_;
  InstanceContext& ctx = ctx_;
  auto tr = [&ctx](const char* t) { return ctx.translator().translate(t); };

  // 1. Window adjustment.
  QPointer<QAction> adjust = slot(menu, "adjust");
  whenReady(ctx_, menu, alive, adjustor_->isWindowCanBeAdjusted(), [this, menu, adjust, tr](bool can) {
    if (!can) return;
    // The divider belongs to the section, so none is left behind when the window can't be
    // adjusted.
    insertBefore(menu, adjust, [&] {
      addMenuButton(menu, tr("Adjust Window"),
                    [this, alive = std::weak_ptr<bool>(alive_)] {
                      // The click comes later than the check in whenReady(), so the display menu's
                      // life is checked again.
                      if (!alive.expired()) detach(adjustor_->doAdjustWindow(), &ctx_.log(), "[Toolbar] adjust");
                    },
                    session_)
          ->setObjectName("AdjustWindow");
      menu->addSeparator();
    });
  });
  // 2. View style.
  viewStyle(menu, slot(menu, "viewStyle"), b);
  // 3. Scroll style.
  scrollStyle(menu, slot(menu, "scrollStyle"), b);
  // 4. Image quality.
  QPointer<QAction> quality = slot(menu, "imageQuality");
  whenReady(ctx_, menu, alive, toolbarImageQuality(ctx_, id_, ffi_, sources_),
            [this, menu, quality, tr](std::vector<TRadioMenu> entries) {
              insertBefore(menu, quality, [&] {
                // The submenu's builder captures entries by reference, so it has to run before
                // this callback returns. The same holds for the codec and privacy submenus.
                QMenu* sub = addSubmenuButton(
                    menu, tr("Image Quality"),
                    [&](QMenu* s) {
                      for (const auto& e : entries)
                        addRdoMenuButton(s, e.child, e.value, e.groupValue, e.onChanged, session_);
                    },
                    session_, menu);
                sub->menuAction()->setObjectName("ImageQualityMenu");
              });
            });
  // 5. Codec.
  QPointer<QAction> codec = slot(menu, "codec");
  whenReady(ctx_, menu, alive, toolbarCodec(ctx_, ffi_, sources_),
            [this, menu, codec, tr](std::vector<TRadioMenu> entries) {
              // No codec to choose means no submenu at all, rather than an empty one.
              if (entries.empty()) return;
              insertBefore(menu, codec, [&] {
                QMenu* sub = addSubmenuButton(
                    menu, tr("Codec"),
                    [&](QMenu* s) {
                      for (const auto& e : entries)
                        addRdoMenuButton(s, e.child, e.value, e.groupValue, e.onChanged, session_);
                    },
                    session_, menu);
                sub->menuAction()->setObjectName("CodecMenu");
              });
            });
  if (rd) {
    // 6. Resolutions.
    resolutions_->addTo(menu, session_, menu);
    // 7. Virtual displays.
    if (showVirtualDisplayMenu(ffi_)) {
      QMenu* sub = addSubmenuButton(
          menu, tr("Virtual display"), [this](QMenu* s) { addVirtualDisplayMenuChildren(s, ctx_, ffi_, id_); },
          session_, menu);
      sub->menuAction()->setObjectName("VirtualDisplayMenu");
    }
    // 8. Cursor.
    QPointer<QAction> cursor = slot(menu, "cursor");
    whenReady(ctx_, menu, alive, toolbarCursor(ctx_, id_, ffi_), [this, menu, cursor](std::vector<TToggleMenu> entries) {
      if (entries.empty()) return;
      insertBefore(menu, cursor, [&] {
        // Added together with the entries, so an empty cursor section leaves no stray divider.
        menu->addSeparator();
        for (const auto& e : entries) addCkbMenuButton(menu, e.child, e.value, e.onChanged, session_);
      });
    });
  }
  // 9. A divider.
  menu->addSeparator();
  // 10. Display toggles.
  QPointer<QAction> toggles = slot(menu, "toggles");
  // These toggles usually arrive after the privacy entries below have been added, yet the marker
  // keeps them above.
  whenReady(ctx_, menu, alive, toolbarDisplayToggle(ctx_, id_, ffi_, sources_),
            [this, menu, toggles](std::vector<TToggleMenu> entries) {
              insertBefore(menu, toggles, [&] {
                for (const auto& e : entries) addCkbMenuButton(menu, e.child, e.value, e.onChanged, session_);
              });
            });
  // 11. Privacy mode: kept while it is on, even without the permission or support.
  const QString privacy = privacyModeKey(ctx_, id_);
  const FfiModel& m = ffi_.ffiModel();
  // With an empty key both the feature and the keyboard permission are needed; a key that is set
  // makes both brackets true by itself.
  if (rd && (m.pi.features.privacyMode || !privacy.isEmpty()) && (keyboardGranted(m) || !privacy.isEmpty())) {
    auto entries = toolbarPrivacyMode(ctx_, privacy, id_, ffi_);
    // A single entry becomes a checkbox in the menu itself, several go into a submenu behind a
    // divider, and none adds nothing.
    if (entries.size() == 1) {
      addCkbMenuButton(menu, entries[0].child, entries[0].value, entries[0].onChanged, session_)
          ->setObjectName("PrivacyMode");
    } else if (entries.size() > 1) {
      menu->addSeparator();
      QMenu* sub = addSubmenuButton(
          menu, tr("Privacy mode"),
          [&](QMenu* s) {
            for (const auto& e : entries) addCkbMenuButton(s, e.child, e.value, e.onChanged, session_);
          },
          session_, menu);
      sub->menuAction()->setObjectName("PrivacyModeMenu");
    }
  }
}

// Adds the view style choices and, for the custom style, the scale controls below them. It runs
// again on each rebuild of the open menu, and comparing with the previous run decides whether the
// controls fade.
void DisplayMenu::viewStyle(QMenu* menu, QPointer<QAction> at, QPointer<IconSubmenuButton> button) {
  whenReady(ctx_, menu, alive_, toolbarViewStyle(ctx_, ffi_), [this, menu, at, button](std::vector<TRadioMenu> entries) {
    // The group value is the style currently chosen, so any entry will do to read it; no entries
    // means not custom.
    const bool customSelected = !entries.empty() && entries[0].groupValue == "custom";
    insertBefore(menu, at, [&] {
      for (const auto& e : entries) {
        // True only for the custom entry while another style is active. Choosing it again when it
        // is already active needs no rebuild.
        const bool switchesToCustom = e.value == "custom" && e.groupValue != "custom";
        auto handler = e.onChanged;
        std::function<void(const QString&)> onChanged = handler;
        // The rebuild is queued, so it runs from the event loop and not inside the click's own
        // callback. The button is checked again there, as it may be gone by then.
        if (switchesToCustom)
          onChanged = [handler, button](const QString& v) {
            if (handler) handler(v);
            // The controls of the custom scale appear while the menu stays open.
            if (button) QMetaObject::invokeMethod(button, [button] { if (button) button->rebuild(); }, Qt::QueuedConnection);
          };
        addRdoMenuButton(menu, e.child, e.value, e.groupValue, onChanged, session_, !switchesToCustom)
            ->setObjectName("ViewStyle:" + e.value);
      }
      // With the custom style the scale controls close the section in place of the divider.
      if (!customSelected) menu->addSeparator();
    });
    // Within one opening of the menu a change of view style fades the controls in or out;
    // a menu that opens shows them as they are.
    const bool wasCustom = customShownIn_ == menu ? lastCustom_ : customSelected;
    // Stored only after wasCustom was worked out from the old values. Say the menu opens with
    // another style, which stores false; choosing custom refills the same menu, wasCustom is false
    // and customSelected true, so the controls fade in. Closing the menu clears customShownIn_,
    // and the next opening compares the style with itself.
    customShownIn_ = menu;
    lastCustom_ = customSelected;
    // Leaves when there is nothing to show or fade out, or when a refill has removed the marker.
    if ((!customSelected && !wasCustom) || !at) return;
    // Still custom: shown as they are; newly custom: faded in; no longer: faded out to an
    // empty box.
    auto* controls = new CustomScaleControls(ctx_, session_, {});
    // The switcher owns the controls in every case: they come in through the constructor when the
    // style was custom before, and through setChild() when it has just become so.
    auto* switcher = new CrossFadeSwitcher(ctx_.timers(), wasCustom ? controls : nullptr, menu);
    switcher->setObjectName("CustomScaleSwitcher");
    if (customSelected != wasCustom) switcher->setChild(customSelected ? controls : nullptr);
    auto* action = new QWidgetAction(menu);
    action->setObjectName("CustomScaleControls");
    // The action takes ownership of the switcher, and the menu owns the action, so clearing the
    // menu removes them together.
    action->setDefaultWidget(switcher);
    menu->insertAction(at, action);
  });
}

// Reads the view style, scroll style and edge thickness first and adds the section in one go, so
// it never shows with half of its values.
void DisplayMenu::scrollStyle(QMenu* menu, QPointer<QAction> at, QPointer<IconSubmenuButton> button) {
  struct Scroll {
    bool visible;
    QString style;
    int thickness;
  };
  const QUuid sid = ffi_.sessionId();
  // Like the coroutine in whenReady(), this one takes its data as parameters and captures nothing.
  // The context is only a reference and has to outlive the reads.
  auto read = [](InstanceContext& ctx, QUuid s) -> QCoro::Task<Scroll> {
    auto viewCall = ctx.bind().sessionGetViewStyle(s);
    // No answer becomes an empty text, which is neither original nor custom, so the section stays
    // away.
    const std::string view = (co_await std::move(viewCall)).value_or("");
    auto scrollCall = ctx.bind().sessionGetScrollStyle(s);
    const std::string scroll = (co_await std::move(scrollCall)).value_or("");
    auto thicknessCall = ctx.bind().sessionGetEdgeScrollEdgeThickness(s);
    const int thickness = (co_await std::move(thicknessCall)).value_or(100);
    co_return Scroll{view == "original" || view == "custom", QString::fromStdString(scroll), thickness};
  };
  whenReady(ctx_, menu, alive_, read(ctx_, sid), [this, menu, at, button, sid](Scroll s) {
    if (!s.visible) return;
    InstanceContext* c = &ctx_;
    // The handlers hold the session weakly, so an entry in the menu doesn't keep a closed session
    // alive.
    std::weak_ptr<SessionParent> weak = session_;
    auto rebuild = [button] {
      if (button) button->rebuild();
    };
    auto onStyle = [c, sid, weak, rebuild](const QString& v) {
      if (v.isEmpty()) return;
      spawn(
          [c, sid, weak, rebuild, v]() -> QCoro::Task<> {
            // The order matters: the new style is stored first, then the canvas takes it up, and
            // only then is the menu rebuilt. The rebuild reads the style from the core again and
            // would show the old one if it ran earlier.
            auto set = c->bind().sessionSetScrollStyle(sid, v.toStdString());
            co_await std::move(set);
            if (auto p = weak.lock(); p && p->canvasModel) {
              auto update = p->canvasModel->updateScrollStyle();
              co_await std::move(update);
            }
            rebuild();
          },
          &c->log(), "session_set_scroll_style");
    };
    // Read when the section arrives. While the image fits the view the entries get an empty
    // handler, so choosing one changes no scroll style; a later change shows at the next fill.
    const bool overflow = ffi_.canvasModel().imageOverflow.value();
    std::function<void(const QString&)> handler;
    if (overflow) handler = onStyle;
    // The last argument of the entries is false where the menu should stay open. That is so for
    // choosing the edge style and for leaving it, as the thickness control then appears or
    // disappears in the open menu. Going from scrollauto to scrollbar passes true.
    const bool edge = s.style == "scrolledge";
    insertBefore(menu, at, [&] {
      addRdoMenuButton(menu, ctx_.translator().translate("ScrollAuto"), "scrollauto", s.style, handler, session_, !edge)
          ->setObjectName("ScrollStyle:scrollauto");
      addRdoMenuButton(menu, ctx_.translator().translate("Scrollbar"), "scrollbar", s.style, handler, session_, !edge)
          ->setObjectName("ScrollStyle:scrollbar");
      addRdoMenuButton(menu, ctx_.translator().translate("ScrollEdge"), "scrolledge", s.style, handler, session_, false)
          ->setObjectName("ScrollStyle:scrolledge");
      if (edge) {
        auto* action = new QWidgetAction(menu);
        action->setObjectName("EdgeThickness");
        action->setDefaultWidget(new EdgeThicknessControl(
            s.thickness,
            [c, sid, weak, rebuild](double v) {
              // The control reports a double but the core takes whole numbers, so 99.6 is stored
              // as 100.
              const int value = static_cast<int>(std::lround(v));
              spawn(
                  [c, sid, weak, rebuild, value]() -> QCoro::Task<> {
                    auto set = c->bind().sessionSetEdgeScrollEdgeThickness(sid, value);
                    co_await std::move(set);
                    // The canvas gets the same rounded value that was stored, and is skipped if
                    // the session ended while the store was under way.
                    if (auto p = weak.lock(); p && p->canvasModel) p->canvasModel->updateEdgeScrollEdgeThickness(value);
                    rebuild();
                  },
                  &c->log(), "session_set_edge_scroll_edge_thickness");
            },
            menu));
        // Appended at the end here; insertBefore() then moves it up with the rest of the section,
        // between the three entries and the divider.
        menu->addAction(action);
      }
      menu->addSeparator();
    });
  });
}

}  // namespace korvane
