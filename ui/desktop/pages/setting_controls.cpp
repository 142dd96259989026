/*
 * Builds the rows, cards and lock bar that settings tabs are laid out from. The check box, radio
 * and check-row controls undo the toggle Qt makes on a click and pass the wish on, so what they
 * show follows the stored value or the caller. OptionCheckBox runs the whole cycle itself: write,
 * read back, show, notify. The free functions return parentless widgets for the caller's layout to
 * adopt. For a protected tab the lock button runs unlockSettings, whose callback clears a shared
 * flag and queues a rebuild.
 */
#include "desktop/pages/setting_controls.hpp"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPointer>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

#include "common/tasks.hpp"
#include "common/widgets/dialog/unlock_pin_dialogs.hpp"
#include "desktop/pages/desktop_setting_page.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/dialogs/icons.hpp"
#include "main/dialogs/shared_views.hpp"
#include "main/instance_context.hpp"
#include "main/options.hpp"
#include "main/session_access.hpp"
#include "main/style.hpp"
#include "main/theme.hpp"
#include "main/translate.hpp"
#include "main/view_binding.hpp"

namespace korvane {

namespace {

constexpr int kRowFontPx = 15;
constexpr int kCardWidth = 540;
constexpr char16_t kSecurityGlyph = 0xE32A;  // "security"

void setPixelSize(QWidget* w, int px) {
  QFont f = w->font();
  f.setPixelSize(px);
  w->setFont(f);
}

// Plain text format keeps markup characters in a translation literal, and word wrap lets a long
// label grow downwards instead of widening the card.
QLabel* rowLabel(InstanceContext& ctx, const QString& text, QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setObjectName("label");
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(true);
  setPixelSize(l, kRowFontPx);
  bindText(l, translated(ctx, text));
  return l;
}

}  // namespace

QColor settingDisabledTextColor(const QWidget* view) {
  // The theme's own colour wins; the palette's window text with its alpha set to 0.6 is only the
  // fallback when the theme gives none.
  if (auto c = disabledTextColor(view, false)) return *c;
  QColor c = view->palette().color(QPalette::WindowText);
  c.setAlphaF(0.6f);
  return c;
}

void setSettingLabelEnabled(QLabel* label, bool enabled) {
  label->setProperty("settingEnabled", enabled);
  if (enabled) return;
  // The colour is worked out inside the binding so that it is taken afresh when the view is
  // rebuilt. HexArgb keeps the alpha in the style sheet: black at 0.6 becomes #99000000.
  bindView(label, [label] {
    label->setStyleSheet("color: " + settingDisabledTextColor(label).name(QColor::HexArgb) + ";");
  });
}

// ---- option check box ----

OptionCheckBox::OptionCheckBox(InstanceContext& ctx, const QString& label, const QString& key,
                               OptionCheckBoxOptions o, QWidget* parent)
    : QWidget(parent), ctx_(ctx), key_(key), o_(std::move(o)) {
  setObjectName(key);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  box_ = new QCheckBox(this);
  box_->setObjectName("box");
  label_ = rowLabel(ctx, label, this);
  row->addWidget(box_);
  row->addWidget(label_, 1);

  bool value = read();
  const bool fixed = ctx.options().isOptionFixed(key);
  // A fake value also disables the row, so a tap can never write over the real option behind it.
  if (o_.fakeValue) {
    value = *o_.fakeValue;
    o_.enabled = false;
  }
  // With reverse, a stored false shows as checked. A fake value is already what the user should
  // see, so the next line puts it back without negation.
  shown_ = o_.reverse ? !value : value;
  if (o_.fakeValue) shown_ = *o_.fakeValue;
  box_->setChecked(shown_);
  // A fixed option stops taps but leaves the label undimmed, because the label below follows
  // o_.enabled alone.
  active_ = o_.enabled && !fixed;
  box_->setEnabled(active_);
  setSettingLabelEnabled(label_, o_.enabled);
  // The box shows what was read until a write has been read back.
  connect(box_, &QCheckBox::clicked, this, [this](bool) {
    {
      QSignalBlocker b(box_);
      box_->setChecked(shown_);
    }
    tap();
  });
}

bool OptionCheckBox::read() {
  if (o_.optGetter) return o_.optGetter();
  return o_.isServer ? ctx_.options().mainGetBoolOptionSync(key_) : ctx_.options().mainGetLocalBoolOptionSync(key_);
}

void OptionCheckBox::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) tap();
  QWidget::mousePressEvent(e);
}

void OptionCheckBox::setInactive() {
  active_ = false;
  box_->setEnabled(false);
}

void OptionCheckBox::tap() {
  // The guard is needed here as well as on the box, since a press on the row arrives without
  // passing through the box. Until a write is read back shown_ stays as it was, so a second quick
  // tap asks for the same value again.
  if (!active_) return;
  detach(change(!shown_), &ctx_.log(), "OptionCheckBox " + key_.toStdString());
}

QCoro::Task<> OptionCheckBox::change(bool shown) {
  // Everything needed for the write is copied into the coroutine frame first, because the row may
  // be destroyed while the write is pending. The copy of the setter also keeps its captures alive
  // while its own task runs.
  std::weak_ptr<bool> alive = alive_;
  InstanceContext& ctx = ctx_;
  const QString key = key_;
  // Turns the shown state into the stored one: with reverse, a tap that should check the box
  // writes false, and the false read back shows as checked.
  const bool v = o_.reverse ? !shown : shown;
  auto setter = o_.optSetter;
  const bool isServer = o_.isServer;
  if (setter) {
    co_await setter(key, v);
  } else if (isServer) {
    co_await ctx.options().mainSetBoolOption(key, v);
  } else {
    co_await ctx.options().mainSetLocalBoolOption(key, v);
  }
  // Past this point members are touched again, so a row destroyed during the wait has to leave
  // here.
  if (alive.expired()) co_return;
  const bool read = this->read();
  shown_ = o_.reverse ? !read : read;
  {
    QSignalBlocker b(box_);
    box_->setChecked(shown_);
  }
  // This comes last because the handler may rebuild the tab and destroy this row; nothing after it
  // uses a member.
  if (o_.update) o_.update(read);
}

// ---- radio ----

SettingRadio::SettingRadio(InstanceContext& ctx, const QString& value, const QString& groupValue,
                           const QString& label, std::function<void(const QString&)> onChanged, QWidget* parent)
    : QWidget(parent), value_(value), onChanged_(std::move(onChanged)) {
  setObjectName("radio:" + value);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  radio_ = new QRadioButton(this);
  radio_->setObjectName("radio");
  // Each radio is alone in its row widget, so Qt's exclusivity among siblings has nothing to work
  // on. With it off, a click simply flips the state, which the click handler relies on to undo it.
  radio_->setAutoExclusive(false);
  radio_->setChecked(value == groupValue);
  radio_->setEnabled(static_cast<bool>(onChanged_));
  label_ = rowLabel(ctx, label, this);
  row->addWidget(radio_);
  row->addWidget(label_, 1);
  setSettingLabelEnabled(label_, static_cast<bool>(onChanged_));
  connect(radio_, &QRadioButton::clicked, this, [this] {
    {
      QSignalBlocker b(radio_);
      // Flipping once more restores the state before the click: a checked radio that Qt has just
      // cleared becomes checked again. The mark moves only when the caller builds the rows anew
      // with another groupValue.
      radio_->setChecked(!radio_->isChecked());
    }
    tap();
  });
}

void SettingRadio::tap() {
  // The row itself stays enabled without a handler, so a press can still get here with nothing to
  // call. Tapping the radio that is already checked reports its value again.
  if (onChanged_) onChanged_(value_);
}

void SettingRadio::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) tap();
  QWidget::mousePressEvent(e);
}

// ---- card, button, sub-row ----

QFrame* settingCard(InstanceContext& ctx, const QString& title, const std::vector<QWidget*>& rows) {
  // The card has no parent yet, and the rows become its children once their indent layout joins
  // the column. Null rows are skipped, so a caller can pass an optional row without testing it.
  auto* card = new QFrame;
  card->setObjectName("card:" + title);
  card->setFrameShape(QFrame::StyledPanel);
  card->setMaximumWidth(kCardWidth);
  card->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
  auto* col = new QVBoxLayout(card);
  col->setContentsMargins(12, 10, 12, 10);
  auto* t = new QLabel(card);
  t->setObjectName("title");
  t->setTextFormat(Qt::PlainText);
  setPixelSize(t, 20);
  bindText(t, translated(ctx, title));
  col->addWidget(t);
  for (QWidget* r : rows) {
    if (!r) continue;
    auto* indent = new QHBoxLayout;
    indent->setContentsMargins(14, 0, 0, 0);
    // A button keeps its size at the start of the row; other rows take the width.
    const auto policy = r->sizePolicy().horizontalPolicy();
    if (policy == QSizePolicy::Maximum || policy == QSizePolicy::Fixed) indent->addWidget(r, 0, Qt::AlignLeft);
    else indent->addWidget(r);
    col->addLayout(indent);
  }
  return card;
}

QPushButton* settingButton(InstanceContext& ctx, const QString& label, std::function<void()> onPressed,
                           SettingButtonOptions o) {
  auto* b = new QPushButton;
  b->setObjectName("button:" + label);
  bindText(b, translated(ctx, label));
  b->setEnabled(o.enabled);
  if (!o.tip.isEmpty()) bindToolTip(b, translated(ctx, o.tip));
  if (!o.style.isEmpty()) b->setStyleSheet(o.style);
  b->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  // The button is the connection's context, so the handler goes away with it. An empty handler is
  // never connected, as calling it would throw.
  if (o.enabled && onPressed) QObject::connect(b, &QPushButton::clicked, b, [onPressed] { onPressed(); });
  return b;
}

// Here enabled only dims the label; the caller has to disable the child itself. The child is
// reparented to the new row, which then owns it.
QWidget* subLabeledWidget(InstanceContext& ctx, const QString& label, QWidget* child, bool enabled) {
  auto* w = new QWidget;
  w->setObjectName("sub:" + label);
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(22, 0, 0, 0);
  auto* l = new QLabel(w);
  l->setObjectName("label");
  l->setTextFormat(Qt::PlainText);
  setPixelSize(l, kRowFontPx);
  bindText(l, [t = translated(ctx, label)] { return t() + ": "; });
  setSettingLabelEnabled(l, enabled);
  row->addWidget(l);
  child->setParent(w);
  row->addWidget(child);
  row->addStretch(1);
  return w;
}

// ---- drop-down ----

ComboBox::ComboBox(QStringList keys, QStringList values, const QString& initialKey,
                   std::function<void(const QString&)> onChanged, bool enabled, QWidget* parent)
    : QComboBox(parent), keys_(std::move(keys)), values_(std::move(values)), onChanged_(std::move(onChanged)) {
  setObjectName("ComboBox");
  QFont f = font();
  f.setPixelSize(kRowFontPx);
  setFont(f);
  setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  setMinimumContentsLength(12);
  // Keys and values pair up by index, so only the shorter length is listed: three values with two
  // keys give two entries.
  const int n = static_cast<int>(std::min(keys_.size(), values_.size()));
  for (int i = 0; i < n; ++i) addItem(values_[i]);
  const int at = static_cast<int>(keys_.indexOf(initialKey));
  // An unknown initial key falls back to the first entry without reporting it; with no entries at
  // all shown_ stays empty.
  const int shownIndex = at >= 0 && at < n ? at : 0;
  if (n > 0) {
    shown_ = values_[shownIndex];
    setCurrentIndex(shownIndex);
  }
  setEnabled(enabled);
  if (!enabled) {
    setStyleSheet("QComboBox { border: 1px solid #CCCCCC; color: " +
                  settingDisabledTextColor(this).name(QColor::HexArgb) + "; }");
  }
  // The activated signal comes from user choices only, so the setCurrentIndex calls in choose() do
  // not lead back into it.
  connect(this, &QComboBox::activated, this, [this](int i) { choose(i); });
}

// Entries are compared by text, not index. With values A, B, A and B shown, choosing index 2
// selects index 0 and reports the first key; with A already shown, it only moves the selection
// back to index 0.
void ComboBox::choose(int index) {
  if (!isEnabled() || index < 0 || index >= values_.size()) return;
  const QString text = values_[index];
  if (text == shown_) {
    setCurrentIndex(static_cast<int>(values_.indexOf(shown_)));
    return;
  }
  shown_ = text;
  const int first = static_cast<int>(values_.indexOf(text));
  setCurrentIndex(first);
  // The bound on keys_ matters when there are more values than keys, since such a text has no key
  // to report.
  if (onChanged_ && first < keys_.size()) onChanged_(keys_[first]);
}

// ---- check row ----

SettingCheckRow::SettingCheckRow(InstanceContext& ctx, const QString& name, const QString& label, bool checked,
                                 std::function<void(bool)> onTap, SettingCheckRowOptions o, QWidget* parent)
    : QWidget(parent), onTap_(std::move(onTap)), o_(std::move(o)), checked_(checked) {
  setObjectName(name);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  box_ = new QCheckBox(this);
  box_->setObjectName("box");
  box_->setChecked(checked_);
  box_->setEnabled(o_.boxEnabled);
  label_ = rowLabel(ctx, label, this);
  row->addWidget(box_);
  row->addWidget(label_, 1);
  setSettingLabelEnabled(label_, o_.labelEnabled);
  if (!o_.tip.isEmpty()) bindToolTip(this, translated(ctx, o_.tip));
  connect(box_, &QCheckBox::clicked, this, [this](bool) {
    {
      QSignalBlocker b(box_);
      box_->setChecked(checked_);
    }
    // The box obeys boxEnabled and the rest of the row rowEnabled, so either can be closed alone.
    // onTap_ is looked up at click time, which lets setTapHandler replace it later.
    if (o_.boxEnabled && onTap_) onTap_(!checked_);
  });
}

void SettingCheckRow::setChecked(bool on) {
  checked_ = on;
  // Signals are blocked so that showing a re-read value does not look like a change to listeners
  // of the box.
  QSignalBlocker b(box_);
  box_->setChecked(on);
}

void SettingCheckRow::tap() {
  if (o_.rowEnabled && onTap_) onTap_(!checked_);
}

void SettingCheckRow::insertBeforeLabel(QWidget* w) {
  // The cast holds because the constructor installs a QHBoxLayout. Several widgets end up in call
  // order, each placed directly before the label.
  auto* row = static_cast<QHBoxLayout*>(layout());
  w->setParent(this);
  row->insertWidget(row->indexOf(label_), w);
}

void SettingCheckRow::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) tap();
  QWidget::mousePressEvent(e);
}

// ---- lock bar ----

QCoro::Task<> unlockSettings(InstanceContext& ctx, std::function<void()> onUnlock) {
  const QString pin = QString::fromStdString(ctx.bind().mainGetUnlockPin());
  if (!pin.isEmpty() && !ctx.options().isUnlockPinDisabled()) {
    // The dialog takes over the callback and this task ends without waiting for the answer. An
    // empty or disabled PIN leads to the administrator check below instead.
    checkUnlockPinDialog(ctx, pin, onUnlock);
    co_return;
  }
  const bool granted = co_await callMainCheckSuperUserPermission(ctx);
  if (granted && onUnlock) onUnlock();
}

QWidget* settingLockBar(InstanceContext& ctx, bool locked, const QString& label, std::function<void()> onUnlock) {
  if (!locked) return nullptr;
  auto* card = new QFrame;
  card->setObjectName("LockBar");
  card->setMaximumWidth(kCardWidth);
  auto* row = new QHBoxLayout(card);
  auto* b = new QPushButton(card);
  b->setObjectName("Unlock");
  b->setIcon(materialIcon(kSecurityGlyph, 20, QColor(Qt::white)));
  bindText(b, translated(ctx, label));
  setButtonStyle(b, ButtonStyle::filled);
  row->addWidget(b, 1);
  InstanceContext* c = &ctx;
  QObject::connect(b, &QPushButton::clicked, b, [c, onUnlock] {
    detach(unlockSettings(*c, onUnlock), &c->log(), "unlock settings");
  });
  return card;
}

void addLockedTabBody(InstanceContext& ctx, QVBoxLayout* column, bool locked, const QString& lockLabel,
                      std::function<void()> onUnlock, QWidget* body) {
  if (QWidget* bar = settingLockBar(ctx, locked, lockLabel, std::move(onUnlock))) column->addWidget(bar);
  // The body is wrapped whether locked or not, so the column has the same structure in both states
  // and only the flag differs.
  InputBlocker* blocker = preventMouseKeyBuilder(locked, body);
  blocker->setObjectName("LockedBody");
  column->addWidget(blocker);
}

void addUnlockableTabBody(InstanceContext& ctx, SettingTabView* tab, QVBoxLayout* column,
                          std::shared_ptr<bool> locked, const QString& lockLabel, QWidget* body) {
  auto rebuild = queuedTabRebuild(tab);
  // The flag must be cleared before the rebuild, which reads it again to decide on the bar. The
  // rebuild is queued because the callback can run from the lock button that the rebuild removes.
  addLockedTabBody(ctx, column, *locked, lockLabel,
                   [locked, rebuild] {
                     *locked = false;
                     rebuild();
                   },
                   body);
}

std::function<void()> queuedTabRebuild(SettingTabView* tab) {
  // The tab may be destroyed before the request or before the timer fires, so it is held weakly
  // and tested once more inside. Requests are not merged: two calls queue two rebuilds.
  QPointer<SettingTabView> t(tab);
  return [t] {
    QTimer::singleShot(0, t, [t] {
      if (t) t->rebuild();
    });
  };
}

}  // namespace korvane
