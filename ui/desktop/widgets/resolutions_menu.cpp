/*
 * Offers sizes for the peer's current display, sends the chosen one and then tries to fit the
 * local window to it. findLocalResolution() has to store the local size before the fit-local entry
 * can show; addTo() hangs up the submenu and fill() builds its entries from the model's state at
 * that moment. A listed or custom pick passes through onChanged(), which stores and checks it
 * before changeResolution() sends it, while the original and fit-local entries call
 * changeResolution() directly. The lambdas that send a change, and the waits after sending, check
 * a weak pointer to alive_, because they can outlast this object.
 */
#include "desktop/widgets/resolutions_menu.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QWidgetAction>

#include <nlohmann/json.hpp>

#include <cmath>

#include "common/tasks.hpp"
#include "desktop/widgets/screen_adjustor.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/instance_context.hpp"
#include "main/translate.hpp"
#include "models/session_model/session_ffi.hpp"
#include "models/state_model.hpp"

namespace korvane {
namespace {

QString resolutionText(int w, int h) { return QString::number(w) + "x" + QString::number(h); }

// Surrounding blanks are accepted, but empty text, other characters or a number too large for int
// give none, so a caller can tell a missing number from a typed 0.
std::optional<int> integer(const QString& text) {
  bool ok = false;
  const int v = text.trimmed().toInt(&ok);
  if (!ok) return std::nullopt;
  return v;
}

}  // namespace

// A missing "w" or "h" ends without a log line, unlike the other failures on non-empty text. For
// example {"w":1920,"h":1080} gives 1920x1080, {"w":1920} gives none silently, and
// {"w":0,"h":1080} gives none and is logged.
std::optional<Resolution> parseMainDisplay(const std::string& text, DebugLog& log) {
  if (text.empty()) return std::nullopt;
  // The last argument turns exceptions off: malformed text comes back as a discarded value, which
  // the next check catches.
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  std::string error;
  if (j.is_discarded()) error = "not a JSON text";
  else if (!j.is_object()) error = "not an object";
  if (error.empty()) {
    if (!j.contains("w") || !j.contains("h")) return std::nullopt;
    const auto& w = j["w"];
    const auto& h = j["h"];
    // The values are compared as 64-bit numbers first; the upper bound of 100000 keeps the casts
    // to int below from overflowing.
    if (w.is_number_integer() && h.is_number_integer() && w.get<int64_t>() > 0 && h.get<int64_t>() > 0 &&
        w.get<int64_t>() <= 100000 && h.get<int64_t>() <= 100000)
      return Resolution{static_cast<int>(w.get<int64_t>()), static_cast<int>(h.get<int64_t>())};
    error = "\"w\" and \"h\" are not positive integers";
  }
  log.print("Failed to decode " + text + ", " + error);
  return std::nullopt;
}

QLineEdit* resolutionInput(QWidget* parent, const QString& text) {
  auto* e = new QLineEdit(text, parent);
  e->setFixedWidth(42);
  e->setFrame(false);
  // The menu's style would pad it again and hide the digits.
  e->setStyleSheet("QLineEdit { border: none; padding: 0px; }");
  e->setTextMargins(3, 3, 3, 3);
  e->setMaxLength(4);
  e->setInputMethodHints(Qt::ImhDigitsOnly);
  // The pattern also accepts empty text, so a field can be cleared while typing; integer() then
  // yields none and onChanged() sends nothing.
  e->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]{0,4}"), e));
  return e;
}

ResolutionsMenu::ResolutionsMenu(InstanceContext& ctx, std::string id, FFI& ffi, ScreenAdjustor& adjustor)
    : ctx_(ctx), id_(std::move(id)), ffi_(ffi), adjustor_(adjustor) {}

ResolutionsMenu::~ResolutionsMenu() { *alive_ = false; }

void ResolutionsMenu::findLocalResolution() {
  local_ = parseMainDisplay(ctx_.bind().mainGetMainDisplay(), ctx_.log());
}

bool ResolutionsMenu::present() const {
  const FfiModel& m = ffi_.ffiModel();
  auto it = m.permissions.find("keyboard");
  // Only an explicit refusal hides the submenu; a permission that is not in the map counts as
  // granted.
  if (it != m.permissions.end() && !it->second) return false;
  if (m.pi.currentDisplay == -1) return false;
  // A list with a single resolution offers no choice, but a virtual display needs no list because
  // a size can be typed.
  return m.isVirtualDisplayResolution() || m.pi.resolutions.size() >= 2;
}

std::optional<RemoteRect> ResolutionsMenu::scaledRect() const {
  const FfiModel& m = ffi_.ffiModel();
  if (!m.lastDisplaysRect) return std::nullopt;
  const double s = m.pi.scaleOfDisplay(m.pi.currentDisplay);
  const RemoteRect& r = *m.lastDisplaysRect;
  // Only the size is divided; the left and top edges stay as they are. With a scale of 1.5, a
  // rectangle 2880 wide and 1620 high becomes 1920 by 1080.
  return RemoteRect{r.left, r.top, r.left + r.width() / s, r.top + r.height() / s};
}

namespace {
// The scaled rectangle's size as the peer counts it.
std::pair<int, int> counted(const std::optional<RemoteRect>& r) {
  // An unknown rectangle counts as 0x0, a size parseMainDisplay() and onChanged() both refuse.
  // Fractions are cut off rather than rounded, so 1919.33 counts as 1919.
  if (!r) return {0, 0};
  return {static_cast<int>(std::trunc(r->width())), static_cast<int>(std::trunc(r->height()))};
}
}  // namespace

// Apart from "custom", the stored choice is not used: the size comes from the display's rectangle,
// so the marked radio follows what the peer really shows, even if it did not take the last pick.
QString ResolutionsMenu::groupValue() const {
  const int display = ffi_.ffiModel().pi.currentDisplay;
  if (display == -1) return {};
  if (ctx_.stateGlobal().getLastResolutionGroupValue(QString::fromStdString(id_), display) == "custom")
    return "custom";
  const auto [w, h] = counted(scaledRect());
  return resolutionText(w, h);
}

bool ResolutionsMenu::showOriginal() const {
  const FfiModel& m = ffi_.ffiModel();
  return m.isOriginalResolutionSet() && !m.isOriginalResolution();
}

std::optional<Resolution> ResolutionsMenu::bestFit() const {
  if (!local_) return std::nullopt;
  const FfiModel& m = ffi_.ffiModel();
  // A virtual display is offered the local size as it is; another display must have exactly that
  // size in its list, as no nearest match is looked for.
  if (m.isVirtualDisplayResolution()) return local_;
  for (const Resolution& r : m.pi.resolutions)
    if (r == *local_) return r;
  return std::nullopt;
}

bool ResolutionsMenu::showFitLocal() const {
  const auto fit = bestFit();
  if (!fit) return false;
  // A display that already has the fitting size needs no entry for it.
  return std::pair(fit->width, fit->height) != counted(scaledRect());
}

// Takes a radio value such as "1920x1080", or "custom" for the typed fields. The choice is stored
// before its numbers are checked, so "custom" stays selected even when the typed size is
// incomplete or refused. No value is passed on to the store as such and nothing is sent.
QCoro::Task<> ResolutionsMenu::onChanged(std::optional<QString> value) {
  const int display = ffi_.ffiModel().pi.currentDisplay;
  if (display == -1) co_return;
  ctx_.stateGlobal().setLastResolutionGroupValue(QString::fromStdString(id_), display, value);
  if (!value) co_return;
  std::optional<int> w, h;
  if (*value == "custom") {
    w = integer(typedWidth_);
    h = integer(typedHeight_);
  } else {
    // "1920x1080" splits into "1920" and "1080"; a text without exactly two parts leaves both
    // numbers unset and ends below.
    const QStringList parts = value->split('x');
    if (parts.size() == 2) {
      w = integer(parts[0]);
      h = integer(parts[1]);
    }
  }
  if (!w || !h) co_return;
  // A size the remote display cannot take is not asked for.
  if (*w <= 0 || *h <= 0) {
    ctx_.log().print("Refused resolution " + resolutionText(*w, *h).toStdString());
    co_return;
  }
  // Picking the size the display already has would only cause a needless request and a later
  // re-fit of the window.
  if (std::pair(*w, *h) == counted(scaledRect())) co_return;
  auto change = changeResolution(*w, *h);
  co_await std::move(change);
}

// Sends the size, waits kRefitDelayMs and re-fits the window only if the display has taken exactly
// that size by then. After each wait the object may be gone and the state may have changed, so the
// conditions are checked again.
QCoro::Task<> ResolutionsMenu::changeResolution(int width, int height) {
  const int display = ffi_.ffiModel().pi.currentDisplay;
  if (display == -1) co_return;
  // The menu may go while this waits: only the context is used until it is seen alive.
  std::weak_ptr<bool> alive = alive_;
  InstanceContext& ctx = ctx_;
  auto call = ctx.bind().sessionChangeResolution(ffi_.sessionId(), display, width, height);
  co_await std::move(call);
  auto wait = sleepFor(ctx.timers(), kRefitDelayMs);
  co_await wait;
  if (alive.expired()) co_return;
  const auto& rect = ffi_.ffiModel().lastDisplaysRect;
  // The peer may have refused the size or another change may have come in between; the window is
  // then left alone.
  if (!rect || static_cast<int>(std::trunc(rect->width())) != width ||
      static_cast<int>(std::trunc(rect->height())) != height)
    co_return;
  auto can = adjustor_.isWindowCanBeAdjusted();
  const bool adjustable = co_await std::move(can);
  if (alive.expired() || !adjustable || ctx.stateGlobal().fullscreen.value()) co_return;
  // An unknown state compares unequal to false as well, so the window is adjusted only when it is
  // known not to be maximized.
  if (adjustor_.isWindowMaximized() != std::optional<bool>(false)) co_return;
  auto adjust = adjustor_.doAdjustWindow();
  co_await std::move(adjust);
}

QMenu* ResolutionsMenu::addTo(QMenu* menu, const toolbar::SessionRef& session, QWidget* reference) {
  if (!present()) return nullptr;
  QMenu* sub = toolbar::addSubmenuButton(
      menu, ctx_.translator().translate("Resolution"), [this, session](QMenu* m) { fill(m, session); }, session,
      reference);
  sub->setObjectName("ResolutionsMenu");
  return sub;
}

void ResolutionsMenu::fill(QMenu* sub, const toolbar::SessionRef& session) {
  using namespace toolbar;
  // The typed size starts from the display's size the first time only. Later openings build new
  // input widgets but fill them from typedWidth_ and typedHeight_, which keeps what the user
  // typed.
  if (!inputsMade_) {
    inputsMade_ = true;
    if (auto r = scaledRect()) {
      const auto [w, h] = counted(r);
      typedWidth_ = QString::number(w);
      typedHeight_ = QString::number(h);
    }
  }
  const FfiModel& m = ffi_.ffiModel();
  const bool virtualDisplay = m.isVirtualDisplayResolution();
  const bool original = showOriginal(), fitLocal = showFitLocal();
  const QString group = groupValue();
  std::weak_ptr<bool> alive = alive_;
  // The entries belong to the menu and can be clicked after this object has gone, hence the check
  // before `this` is used.
  auto changed = [this, alive](const QString& v) {
    if (alive.expired()) return;
    detach(onChanged(v), &ctx_.log(), "resolution");
  };

  if (auto d = m.pi.tryGetDisplayIfNotAllDisplay()) {
    const int ow = d->originalWidth, oh = d->originalHeight;
    bool listed = false;
    for (const Resolution& r : m.pi.resolutions) listed = listed || (r.width == ow && r.height == oh);
    // The original size gets an entry only if the peer lists it. Whether that entry is visible is
    // a separate matter, decided by showOriginal().
    if (listed) {
      QAction* a = addMenuButton(
          sub, ctx_.translator().translate("resolution_original_tip") + " " + resolutionText(ow, oh),
          [this, alive, ow, oh] {
            if (!alive.expired()) detach(changeResolution(ow, oh), &ctx_.log(), "resolution");
          },
          session);
      a->setObjectName("OriginalResolution");
      a->setVisible(original);
    }
  }
  // Without a local size the label is made from a default Resolution, but it is not seen:
  // showFitLocal() is false then and the entry is hidden.
  const Resolution local = local_.value_or(Resolution{});
  QAction* fit = addMenuButton(
      sub, ctx_.translator().translate("resolution_fit_local_tip") + " " + resolutionText(local.width, local.height),
      [this, alive] {
        if (alive.expired()) return;
        // The fit is worked out again at the click, since the display or its list may have changed
        // after the menu was built.
        if (auto best = bestFit()) detach(changeResolution(best->width, best->height), &ctx_.log(), "resolution");
      },
      session);
  fit->setObjectName("FitLocalResolution");
  fit->setVisible(fitLocal);

  if (virtualDisplay) {
    auto* action = new QWidgetAction(sub);
    action->setObjectName("CustomResolution");
    auto* row = new QWidget(sub);
    auto* l = new QHBoxLayout(row);
    l->setContentsMargins(12, 4, 12, 4);
    auto* radio = new QRadioButton(ctx_.translator().translate("resolution_custom_tip") + " ", row);
    radio->setChecked(group == "custom");
    customWidth_ = resolutionInput(row, typedWidth_);
    customWidth_->setObjectName("CustomWidth");
    customHeight_ = resolutionInput(row, typedHeight_);
    customHeight_->setObjectName("CustomHeight");
    // onChanged() reads the typed strings and not the widgets, so each edit has to be copied
    // there.
    QObject::connect(customWidth_, &QLineEdit::textChanged, row, [this](const QString& t) { typedWidth_ = t; });
    QObject::connect(customHeight_, &QLineEdit::textChanged, row, [this](const QString& t) { typedHeight_ = t; });
    l->addWidget(radio);
    l->addWidget(customWidth_);
    l->addWidget(new QLabel(" x ", row));
    l->addWidget(customHeight_);
    l->addStretch(1);
    action->setDefaultWidget(row);
    action->setCheckable(true);
    action->setChecked(group == "custom");
    sub->addAction(action);
    QPointer<QMenu> menu = sub;
    QObject::connect(radio, &QRadioButton::clicked, row, [session, changed, menu] {
      menuDismissCallback(session);
      changed("custom");
      // Closes the whole menu, as a chosen entry does.
      for (QWidget* w = menu; w;) {
        auto* open = qobject_cast<QMenu*>(w);
        if (!open) break;
        // The parent is read before closing, so the walk does not depend on the menu afterwards.
        // It climbs from this submenu through its parent menus and stops at the first widget that
        // is not a menu.
        QWidget* parent = open->parentWidget();
        open->close();
        w = parent;
      }
    });
  }
  if (original || fitLocal || virtualDisplay) sub->addSeparator();
  for (const Resolution& r : m.pi.resolutions) {
    // The same text is the label, the value given to onChanged() and what is compared with the
    // group, so it must keep the "WxH" form that groupValue() produces and onChanged() splits.
    const QString text = resolutionText(r.width, r.height);
    QAction* a = addRdoMenuButton(sub, text, text, group, changed, session, true);
    a->setObjectName("Resolution:" + text);
  }
}

}  // namespace korvane
