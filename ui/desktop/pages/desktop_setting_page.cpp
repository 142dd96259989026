/*
 * Builds the settings page: a column of entries beside a stack of slots, with one slot for each
 * tab this instance offers. A tap or a switch2page call moves the page controller, whose listener
 * updates the selected key and shows the matching slot, making its view on demand. The selected
 * key and the controller sit in the instance's registry, so code without a page pointer can steer
 * the page that is open. Two blocking layers wrap the content, and a one-second timer and the
 * video connection count drive the outer one. SettingTabView is the scrolling, rebuildable frame
 * for one tab's rows.
 */
#include "desktop/pages/desktop_setting_page.hpp"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPointer>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>

#include <exception>
#include <map>

#include "common/bind.hpp"
#include "common/tasks.hpp"
#include "desktop/pages/desktop_tab_page.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/dialogs/icons.hpp"
#include "main/dialogs/shared_views.hpp"
#include "main/instance_context.hpp"
#include "main/session_access.hpp"
#include "main/shared_state/shared_state.hpp"
#include "main/tab_controller.hpp"
#include "main/translate.hpp"
#include "main/view_binding.hpp"
#include "models/state_model.hpp"

namespace korvane {

namespace {

const QColor kAccent = QColor::fromRgba(0xFF0071FF);
constexpr int kColumnWidth = 200;
constexpr int kEntryHeight = 42;

// The name is the fixed identifier used in object names and by settingsTabFromName; the label is
// the text handed to translation. Changing a name therefore changes what switch2page passes on,
// while changing a label affects display alone.
struct SettingTabInfo {
  SettingsTabKey key;
  const char* name;
  const char* label;
  char16_t glyph;  // the icon font has one form: selected and not differ by colour
};

// Rows must stand in the numeric order of SettingsTabKey, since infoOf indexes with the key's
// number instead of searching. A row out of place would give a tab another tab's name, label and
// icon.
const SettingTabInfo kTabs[] = {
    {SettingsTabKey::general, "general", "General", 0xE8B8},    // settings
    {SettingsTabKey::safety, "safety", "Security", 0xE63F},     // enhanced encryption
    {SettingsTabKey::network, "network", "Network", 0xE157},    // link
    {SettingsTabKey::display, "display", "Display", 0xE30C},    // desktop windows
    {SettingsTabKey::account, "account", "Account", 0xE7FD},    // person
    {SettingsTabKey::printer, "printer", "Printer", 0xE8AD},    // print
    {SettingsTabKey::about, "about", "About", 0xE88E},          // info
};

const SettingTabInfo& infoOf(SettingsTabKey key) { return kTabs[static_cast<int>(key)]; }

// The tab keys of one instance, fixed at first use.
struct SettingsTabKeys {
  // The order of the pushes is the order of the entries and slots. With settings disabled and no
  // other restriction, the result is general, display, account, about. About is pushed without a
  // condition, so the list is never empty and index 0 is valid for the page.
  explicit SettingsTabKeys(InstanceContext& ctx) {
    auto& core = ctx.bind();
    auto buildin = [&core](const char* key) { return core.mainGetBuildinOption(key) == "Y"; };
    const bool disableSettings = core.isDisableSettings();
    if (!buildin("hide-general-settings")) keys.push_back(SettingsTabKey::general);
    if (!core.isOutgoingOnly() && !disableSettings && !buildin("hide-security-settings"))
      keys.push_back(SettingsTabKey::safety);
    if (!disableSettings && !buildin("hide-network-settings")) keys.push_back(SettingsTabKey::network);
    if (!core.isIncomingOnly()) keys.push_back(SettingsTabKey::display);
    if (!core.isDisableAccount()) keys.push_back(SettingsTabKey::account);
    // The printer tab is never shown on this system.
    keys.push_back(SettingsTabKey::about);
  }
  std::vector<SettingsTabKey> keys;
};

// Turns a key into the position shared by the page's entries, slots and views; -1 means this
// instance does not offer the tab, so callers check before indexing.
int indexIn(const std::vector<SettingsTabKey>& keys, SettingsTabKey key) {
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key) return static_cast<int>(i);
  return -1;
}

// Names the tabs whose views showPage leaves in place when another tab is shown, so whatever state
// those widgets hold survives switching back and forth.
bool keptForPageLife(SettingsTabKey key) { return key == SettingsTabKey::safety || key == SettingsTabKey::network; }

// Stands in when the builder table has no usable function for a key, so showPage still gets a
// widget to put into the slot.
QWidget* placeholderTab(InstanceContext& ctx, SettingsTabKey key) {
  auto* w = new QWidget;
  auto* l = new QVBoxLayout(w);
  auto* t = new QLabel(w);
  t->setObjectName("title");
  bindText(t, translated(ctx, infoOf(key).label));
  l->addWidget(t);
  l->addStretch(1);
  return w;
}

// One table for the whole process, shared by all instances. Replacing a builder affects views made
// afterwards; a view already in its slot stays as it is.
std::map<SettingsTabKey, SettingTabBuilder>& builders() {
  static std::map<SettingsTabKey, SettingTabBuilder> table = {
      {SettingsTabKey::general, makeGeneralTab},
      {SettingsTabKey::safety, makeSafetyTab},
      {SettingsTabKey::network, makeNetworkTab},
      {SettingsTabKey::display, makeDisplayTab},
      {SettingsTabKey::account, makeAccountTab},
      {SettingsTabKey::about, makeAboutTab},
  };
  return table;
}

std::function<QCoro::Task<std::optional<bool>>(InstanceContext&)>& loginOpener() {
  static std::function<QCoro::Task<std::optional<bool>>(InstanceContext&)> open;
  return open;
}

// One entry of the left column.
class SettingEntry : public QWidget {
 public:
  // The tap callback is passed in, so the entry knows nothing of the page. The final setSelected
  // call is needed because the icon's pixmap is set nowhere else.
  SettingEntry(InstanceContext& ctx, SettingsTabKey key, std::function<void()> onTap, QWidget* parent)
      : QWidget(parent), key_(key), onTap_(std::move(onTap)) {
    setObjectName(QString("entry:") + infoOf(key).name);
    // With no margins or spacing, the 4-pixel bar and 40-pixel icon leave 156 of the 200 pixels
    // for the label.
    setFixedSize(kColumnWidth, kEntryHeight);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    bar_ = new QWidget(this);
    bar_->setObjectName("bar");
    bar_->setFixedWidth(4);
    bar_->setAttribute(Qt::WA_StyledBackground);
    icon_ = new QLabel(this);
    icon_->setObjectName("icon");
    icon_->setFixedWidth(40);
    icon_->setAlignment(Qt::AlignCenter);
    label_ = new QLabel(this);
    label_->setObjectName("label");
    QFont f = label_->font();
    f.setPixelSize(15);
    label_->setFont(f);
    bindText(label_, translated(ctx, infoOf(key).label));
    row->addWidget(bar_);
    row->addWidget(icon_);
    row->addWidget(label_, 1);
    setSelected(false);
  }
  // Draws the icon again in the new colour on every call. The unselected colour is read from the
  // palette at that moment.
  void setSelected(bool on) {
    selected_ = on;
    bar_->setStyleSheet(on ? "background-color: #0071FF;" : "background-color: transparent;");
    const QColor c = on ? kAccent : palette().color(QPalette::WindowText);
    icon_->setPixmap(materialPixmap(infoOf(key_).glyph, 20, c));
    label_->setStyleSheet(on ? "color: #0071FF;" : "");
  }
  bool selected() const { return selected_; }

 protected:
  // Reacts to the press, not the release, and ignores the other mouse buttons.
  void mousePressEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && onTap_) onTap_();
  }

 private:
  SettingsTabKey key_;
  std::function<void()> onTap_;
  QWidget* bar_ = nullptr;
  QLabel* icon_ = nullptr;
  QLabel* label_ = nullptr;
  bool selected_ = false;
};

}  // namespace

QString settingsTabName(SettingsTabKey key) { return infoOf(key).name; }

std::optional<SettingsTabKey> settingsTabFromName(const QString& name) {
  for (const SettingTabInfo& t : kTabs)
    if (name == t.name) return t.key;
  return std::nullopt;
}

const std::vector<SettingsTabKey>& settingsTabKeys(InstanceContext& ctx) { return ctx.single<SettingsTabKeys>().keys; }

void setSettingTabBuilder(SettingsTabKey key, SettingTabBuilder builder) { builders()[key] = std::move(builder); }

void setSettingsLoginDialog(std::function<QCoro::Task<std::optional<bool>>(InstanceContext&)> open) {
  loginOpener() = std::move(open);
}

// Yields nullopt at once when no opener has been set; otherwise the result is whatever the
// opener's task returns.
QCoro::Task<std::optional<bool>> settingsLoginDialog(InstanceContext& ctx) {
  if (!loginOpener()) co_return std::nullopt;
  auto open = loginOpener()(ctx);
  co_return co_await std::move(open);
}

// ---- the page ----

DesktopSettingPage::DesktopSettingPage(InstanceContext& ctx, SettingsTabKey initialPage, QWidget* parent)
    : QWidget(parent), ctx_(ctx), keys_(settingsTabKeys(ctx)) {
  setObjectName("DesktopSettingPage");
  // A tab that is not offered gives -1, which max turns into 0, so the page opens on its first
  // entry instead of indexing outside the list.
  const int initial = std::max(0, indexIn(keys_, initialPage));
  selectedTab_ = std::make_shared<Rx<SettingsTabKey>>(keys_[initial]);
  controller_ = std::make_shared<SettingPageController>(initial);
  // Published under tags for switch2page to find. A later page puts its own pair under the same
  // tags, which is why the destructor compares before removing.
  ctx.registry().put<Rx<SettingsTabKey>>(selectedTab_, kSettingPageTabKeyTag);
  ctx.registry().put<SettingPageController>(controller_, kSettingPageControllerTag);

  auto* content = new QWidget;
  content->setObjectName("SettingPageContent");
  auto* row = new QHBoxLayout(content);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  auto* column = new QWidget(content);
  column->setObjectName("SettingColumn");
  column->setFixedWidth(kColumnWidth);
  auto* col = new QVBoxLayout(column);
  col->setContentsMargins(0, 0, 0, 0);
  auto* header = new QLabel(column);
  header->setObjectName("SettingsHeader");
  QFont hf = header->font();
  hf.setPixelSize(20);
  header->setFont(hf);
  header->setStyleSheet("color: #0071FF; padding: 10px;");
  bindText(header, translated(ctx, "Settings"));
  col->addWidget(header);
  auto* list = new QScrollArea(column);
  list->setObjectName("SettingEntries");
  list->setFrameShape(QFrame::NoFrame);
  list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* listBody = new QWidget;
  auto* listCol = new QVBoxLayout(listBody);
  listCol->setContentsMargins(0, 0, 0, 0);
  listCol->setSpacing(0);
  for (SettingsTabKey k : keys_) {
    auto* e = new SettingEntry(ctx, k, [this, k] { tapEntry(k); }, listBody);
    entries_.push_back(e);
    listCol->addWidget(e);
  }
  listCol->addStretch(1);
  list->setWidget(listBody);
  list->setWidgetResizable(true);
  col->addWidget(list, 1);
  row->addWidget(column);
  auto* divider = new QFrame(content);
  divider->setObjectName("SettingDivider");
  divider->setFixedWidth(1);
  divider->setFrameShape(QFrame::VLine);
  row->addWidget(divider);
  stack_ = new QStackedWidget(content);
  stack_->setObjectName("SettingPages");
  // Slots are created empty and stay in the stack for the page's life, so a stack index is also an
  // index into keys_, entries_ and views_. Only the view inside a slot comes and goes.
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    auto* slot = new QWidget;
    slot->setObjectName(QString("slot:") + infoOf(keys_[i]).name);
    auto* l = new QVBoxLayout(slot);
    l->setContentsMargins(0, 0, 0, 0);
    slots_.push_back(slot);
    views_.push_back(nullptr);
    stack_->addWidget(slot);
  }
  row->addWidget(stack_, 1);

  // Inside: inert while the pointer follows remote input; outside: dimmed and inert while a
  // video connection may control the machine.
  InstanceContext* c = &ctx;
  // The callback holds the flag through this shared pointer and not through the page, so it does
  // not depend on the page being alive.
  std::shared_ptr<Rx<bool>> block = block_;
  // The callback runs the test on its own copy of the flag and returns the outcome, leaving the
  // write to the shared flag to others.
  QWidget* inner = buildRemoteBlock(ctx, *block_, content, false, [c, block]() -> QCoro::Task<bool> {
    auto flag = std::make_shared<Rx<bool>>(block->value());
    co_await shouldBeBlocked(*c, flag, [c] { return canBeBlocked(*c); });
    co_return flag->value();
  });
  outer_ = new QWidget(this);
  outer_->setObjectName("SettingPageBlock");
  auto* stackAll = new QStackedLayout(outer_);
  // StackAll keeps both layers visible at once; the default mode would show just the current one
  // and the dimming would hide the content.
  stackAll->setStackingMode(QStackedLayout::StackAll);
  outerBlocker_ = preventMouseKeyBuilder(false, inner);
  stackAll->addWidget(outerBlocker_);
  dim_ = new QWidget(outer_);
  dim_->setObjectName("SettingPageDim");
  // The dimming layer is purely visual and lets the mouse through; outerBlocker_ beneath it is
  // what stops input.
  dim_->setAttribute(Qt::WA_TransparentForMouseEvents);
  dim_->setAttribute(Qt::WA_StyledBackground);
  dim_->setStyleSheet("background-color: rgba(0, 0, 0, 128);");
  stackAll->addWidget(dim_);
  dim_->raise();
  dim_->hide();
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  l->addWidget(outer_);

  controller_->listen(this, [this] {
    const int p = controller_->page();
    if (p >= 0 && p < static_cast<int>(keys_.size())) {
      selectedTab_->set(keys_[p]);
      showPage(p);
    }
  });
  bind(*selectedTab_, this, [this](SettingsTabKey) { refreshEntries(); });
  canBeBlocked_.listen(this, [this] { refreshDim(); });
  ctx.stateGlobal().videoConnCount.listen(this, [this] { refreshDim(); });
  // The main window keeps a closed tab's page: this page goes with its tab.
  if (auto tabs = ctx.registry().tryFind<DesktopTabController>()) {
    // The listener is stored in the controller's own state, so holding a strong pointer here would
    // make the controller keep itself alive.
    std::weak_ptr<DesktopTabController> weak = tabs;
    tabs->state.listen(this, [this, weak] {
      auto t = weak.lock();
      if (!t) return;
      // The page exists before it is listed as a tab. Retiring it needs an earlier sighting in the
      // list, or a state change arriving in between would remove a page that was just made.
      const bool listed = t->indexOf("Settings") >= 0 && t->widget("Settings") == this;
      if (listed) listedAsTab_ = true;
      else if (listedAsTab_) retireView(this);
    });
  }
  refreshDim();
  refreshCanBeBlocked();
  refresh_ = periodic(ctx.timers(), 1000, [this] { refreshCanBeBlocked(); });
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) {
    if (s == Qt::ApplicationActive) detach(testBlock(), &ctx_.log(), "settings block test");
  });
  showPage(initial);
}

// Resetting alive_ makes a canBeBlocked answer still under way return without touching the page.
// The registry entries go only if they are still this page's, so a newer page keeps its own.
DesktopSettingPage::~DesktopSettingPage() {
  refresh_.cancel();
  alive_.reset();
  Registry& r = ctx_.registry();
  if (r.tryFind<Rx<SettingsTabKey>>(kSettingPageTabKeyTag) == selectedTab_)
    r.remove<Rx<SettingsTabKey>>(kSettingPageTabKeyTag);
  if (r.tryFind<SettingPageController>(kSettingPageControllerTag) == controller_)
    r.remove<SettingPageController>(kSettingPageControllerTag);
}

// Null has two meanings here: the tab is not offered, or its view is not built at the moment.
QWidget* DesktopSettingPage::tabView(SettingsTabKey key) const {
  const int i = indexIn(keys_, key);
  return i < 0 ? nullptr : views_[i];
}

QWidget* DesktopSettingPage::entry(SettingsTabKey key) const {
  const int i = indexIn(keys_, key);
  return i < 0 ? nullptr : entries_[i];
}

// The controller's listener does the page change; an unoffered key returns before selectedTab_
// could take it.
void DesktopSettingPage::tapEntry(SettingsTabKey key) {
  if (key != selectedTab_->value()) {
    const int i = indexIn(keys_, key);
    if (i < 0) return;
    controller_->jumpToPage(i);
  }
  selectedTab_->set(key);
}

// The index alone is not enough for the early return: a stacked widget makes its first page
// current, so opening on tab 0 finds index 0 already set while views_[0] is still null. Going from
// display to network retires the display view, whereas going back from network keeps the network
// view.
void DesktopSettingPage::showPage(int index) {
  if (stack_->currentIndex() == index && views_[index]) return;
  // Views that are made anew go when another page is shown.
  for (std::size_t i = 0; i < views_.size(); ++i) {
    if (static_cast<int>(i) == index || !views_[i] || keptForPageLife(keys_[i])) continue;
    retireView(views_[i]);
    views_[i] = nullptr;
  }
  if (!views_[index]) {
    const SettingsTabKey key = keys_[index];
    auto it = builders().find(key);
    QWidget* v = it != builders().end() && it->second ? it->second(ctx_) : placeholderTab(ctx_, key);
    // A name the builder gave its view is kept; an unnamed one becomes, for example,
    // "tab:general".
    v->setObjectName(v->objectName().isEmpty() ? QString("tab:") + infoOf(key).name : v->objectName());
    slots_[index]->layout()->addWidget(v);
    views_[index] = v;
  }
  stack_->setCurrentIndex(index);
}

void DesktopSettingPage::refreshEntries() {
  // The cast holds because the constructor fills entries_ with SettingEntry objects alone, in the
  // order of keys_.
  for (std::size_t i = 0; i < entries_.size(); ++i)
    static_cast<SettingEntry*>(entries_[i])->setSelected(keys_[i] == selectedTab_->value());
}

bool DesktopSettingPage::dimmed() const { return outerBlocker_->blocked(); }

// Both conditions must hold: with blocking possible and 0 video connections the page stays usable,
// and the first connection dims it. Runs whenever either value changes.
void DesktopSettingPage::refreshDim() {
  const bool on = canBeBlocked_.value() && ctx_.stateGlobal().videoConnCount.value() > 0;
  outerBlocker_->setBlocked(on);
  dim_->setVisible(on);
  if (on) dim_->raise();
}

// The answer may arrive after the page is gone, so the task carries a weak token and a guarded
// pointer and checks both before writing. Setting the value is what leads to refreshDim.
void DesktopSettingPage::refreshCanBeBlocked() {
  std::weak_ptr<bool> alive = alive_;
  QPointer<DesktopSettingPage> self(this);
  InstanceContext* c = &ctx_;
  spawn(
      [c, alive, self]() -> QCoro::Task<> {
        auto asking = canBeBlocked(*c);
        const bool v = co_await std::move(asking);
        if (alive.expired() || !self) co_return;
        self->canBeBlocked_.set(v);
      },
      &ctx_.log(), "canBeBlocked");
}

// Copies what it needs before the first suspension and does not use the page afterwards, so it can
// finish even if the page is destroyed meanwhile.
QCoro::Task<> DesktopSettingPage::testBlock() {
  InstanceContext* c = &ctx_;
  std::shared_ptr<Rx<bool>> block = block_;
  co_await shouldBeBlocked(*c, block, [c] { return canBeBlocked(*c); });
}

// An unoffered key returns before any tab is opened. The controller and key are looked up before
// onAddSetting, so the explicit jump applies to a page that already existed. Standard exceptions
// are logged and do not reach the caller.
void DesktopSettingPage::switch2page(InstanceContext& ctx, SettingsTabKey key) {
  try {
    const std::vector<SettingsTabKey>& keys = settingsTabKeys(ctx);
    const int index = indexIn(keys, key);
    if (index < 0) return;
    auto controller = ctx.registry().tryFind<SettingPageController>(kSettingPageControllerTag);
    auto tab = ctx.registry().tryFind<Rx<SettingsTabKey>>(kSettingPageTabKeyTag);
    DesktopTabPage::onAddSetting(ctx, settingsTabName(key));
    if (controller && tab) {
      tab->set(key);
      controller->jumpToPage(index);
    }
  } catch (const std::exception& e) {
    ctx.log().print(std::string("switch2page: ") + e.what());
  }
}

// ---- a tab's view ----

SettingTabView::SettingTabView(InstanceContext& ctx, QString name, Build build, QWidget* parent)
    : QWidget(parent), ctx_(ctx), build_(std::move(build)) {
  setObjectName(name);
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea(this);
  scroll_->setObjectName("SettingScroll");
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  l->addWidget(scroll_);
  rebuild();
}

// Replaces the whole content, so pointers a builder kept to earlier rows must not be used after
// this. On the first call there is no old widget to retire.
void SettingTabView::rebuild() {
  if (QWidget* old = scroll_->takeWidget()) retireView(old);
  content_ = new QWidget;
  content_->setObjectName("SettingTabContent");
  auto* col = new QVBoxLayout(content_);
  col->setContentsMargins(16, 8, 16, 16);
  col->setSpacing(12);
  if (build_) build_(this, col);
  // The stretch takes the spare height, keeping the rows at the top. The content goes into the
  // scroll area last because Qt wants a widget's layout in place before setWidget.
  col->addStretch(1);
  scroll_->setWidget(content_);
}

}  // namespace korvane
