/*
 * Keeps an instance's open dialogs by tag and ends them by completing their results. A dialog's
 * record ties its overlay entry to a back handler under the same tag, with the record's address as
 * owner, so that closing an old dialog leaves the handler of a newer one with that tag alone.
 * Closing first takes the record out of the map, then completes it, then removes the back handler,
 * so code run by the completion no longer finds the dialog by its tag. Back actions try the newest
 * handler first, and endWaits cancels callers that still wait for a result.
 */
#include "main/dialogs/dialog_manager.hpp"

#include <QCoreApplication>
#include <QLabel>
#include <QMetaObject>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "main/app_shell.hpp"
#include "main/dialogs/msgbox.hpp"
#include "main/instance_context.hpp"
#include "main/refresh_wrapper.hpp"
#include "main/view_binding.hpp"

namespace korvane {

// ---- BackActionInterceptor ----

void BackActionInterceptor::add(const QString& name, Handler handler, const void* owner) {
  // Adding a known name again moves it to the end, where dispatch looks first.
  remove(name);
  entries_.push_back({name, std::move(handler), owner});
}

void BackActionInterceptor::remove(const QString& name, const void* owner) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.name == name; });
  // A null owner removes the entry whoever added it.
  if (it == entries_.end() || (owner && it->owner != owner)) return;
  // Moved out so that it is destroyed on return, after the list is consistent again.
  auto keep = std::move(it->handler);  // may hold what is being closed
  entries_.erase(it);
}

bool BackActionInterceptor::contains(const QString& name) const { return ownerOf(name) != nullptr; }

const void* BackActionInterceptor::ownerOf(const QString& name) const {
  for (auto& e : entries_)
    if (e.name == name) return e.owner;
  return nullptr;
}

bool BackActionInterceptor::dispatch() {
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    Handler h = it->handler;  // the handler may remove itself
    if (h && h()) return true;
  }
  return false;
}

// ---- results ----

void deliverDialogResultLater(std::function<void()> fn) {
  // Queued even on the same thread, so fn runs from the event loop after the current call stack
  // has unwound.
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

// With no waiter, an outcome already present is left alone; with neither, the error is stored for
// a later await. A waiter gets the error even if a value has arrived.
void DialogWait::end() {
  dropObservers();
  // A value already given but not yet delivered is not acted on any more either.
  if (!waiter && (error || hasValue())) return;
  error = std::make_exception_ptr(Cancelled("the window closed while a dialog was open"));
  // The waiter is cleared before it resumes, so a nested end() cannot resume it twice.
  if (waiter) std::exchange(waiter, nullptr).resume();
}

void rebuildView(QWidget* root) {
  if (!root) return;
  // Collected up front as guarded pointers: a rebuild may delete views further down the list,
  // which then read as null. Views created during the pass are not visited.
  std::vector<QPointer<QWidget>> views{root};
  for (QWidget* v : root->findChildren<QWidget*>()) views.emplace_back(v);
  for (const QPointer<QWidget>& v : views) {
    if (!v) continue;
    RebuildEvent ev;
    QCoreApplication::sendEvent(v, &ev);
  }
}

// ---- OverlayDialogManager ----

// The interceptor is made first, so that as an instance-wide object it outlives this one.
OverlayDialogManager::OverlayDialogManager(InstanceContext& ctx)
    : ctx_(ctx), back_(ctx.single<BackActionInterceptor>()) {}

OverlayDialogManager::~OverlayDialogManager() {
  // Expires the weak copies held by cancel callbacks, which then return without touching this
  // object.
  alive_.reset();
  for (auto& [tag, r] : dialogs_) back_.remove(tag, r.get());
}

void OverlayDialogManager::setOverlayState(OverlayLayer* layer) {
  overlay_ = layer;
  // Kept apart from the pointer so that a null layer set on purpose means no overlay instead of
  // falling back to the navigator's.
  overlaySet_ = true;
}

OverlayLayer* OverlayDialogManager::overlay() const {
  if (overlaySet_) return overlay_;
  // Checked first so that asking for the overlay does not create the shell.
  if (!ctx_.hasSingle<AppShell>()) return nullptr;
  QWidget* nav = ctx_.single<AppShell>().navigator;
  return nav ? OverlayLayer::of(nav) : nullptr;
}

QString OverlayDialogManager::nextTag() { return QString::number(tagCounter_++); }

OverlayDialogManager::Record* OverlayDialogManager::find(const QString& tag) const {
  for (auto& [t, r] : dialogs_)
    if (t == tag) return r.get();
  return nullptr;
}

// Replaces in place, so a tag occurs at most once and keeps its position in tags().
void OverlayDialogManager::registerRecord(const QString& tag, std::shared_ptr<Record> record) {
  for (auto& [t, r] : dialogs_)
    if (t == tag) {
      // The replaced dialog stays on screen but can no longer be reached by its tag.
      r = std::move(record);
      return;
    }
  dialogs_.emplace_back(tag, std::move(record));
}

std::vector<QString> OverlayDialogManager::tags() const {
  std::vector<QString> out;
  for (auto& [t, r] : dialogs_) out.push_back(t);
  return out;
}

QWidget* OverlayDialogManager::viewOf(const QString& tag) const {
  Record* r = find(tag);
  return r && r->entry ? r->entry->view() : nullptr;
}

void OverlayDialogManager::Record::removeEntry() {
  entryRemoved = true;
  if (entry) entry->remove();
}

// The caller must have made sure that overlay() is not null.
OverlayEntry* OverlayDialogManager::insert(const std::shared_ptr<Record>& record, QWidget* view,
                                           const DialogOptions& o, std::function<void()> close) {
  OverlayEntry* entry = overlay()->insertDialog(view);
  record->entry = entry;
  // The overlay reports a release on the tint only; one on the dialog never dismisses it.
  if (o.clickMaskDismiss) QObject::connect(entry, &OverlayEntry::releasedOutside, entry, close);
  const bool backDismiss = o.backDismiss;
  back_.add(
      record->tag,
      [close, backDismiss] {
        if (backDismiss) close();
        // Reported as handled even when the dialog stays open, so the back action does not reach a
        // dialog or handler beneath it.
        return true;
      },
      record.get());
  return entry;
}

void OverlayDialogManager::printError(const std::exception& e) {
  ctx_.log().print(std::string("Dialog complete catch error: ") + e.what());
}

void OverlayDialogManager::closeRecord(const std::shared_ptr<Record>& record,
                                       const std::function<void()>& complete) {
  // Only this dialog's own map entry and back handler: a newer dialog of the same tag
  // stays reachable.
  auto it = std::find_if(dialogs_.begin(), dialogs_.end(),
                         [&](auto& p) { return p.second == record; });
  // A dialog replaced under its tag is no longer in the map, but it is still completed below.
  if (it != dialogs_.end()) dialogs_.erase(it);
  try {
    complete();
  } catch (const std::exception& e) {
    // Caught here so that the back handler is removed even when completing throws.
    printError(e);
  }
  back_.remove(record->tag, record.get());
}

void OverlayDialogManager::dismissByTag(const QString& tag) {
  auto it = std::find_if(dialogs_.begin(), dialogs_.end(), [&](auto& p) { return p.first == tag; });
  if (it == dialogs_.end()) return;
  // Keeps the record alive past the erase; completeNone and the owner check below still need it.
  std::shared_ptr<Record> r = it->second;
  dialogs_.erase(it);
  try {
    r->completeNone();
  } catch (const std::exception& e) {
    printError(e);
  }
  back_.remove(tag, r.get());
}

void OverlayDialogManager::dismissAll() {
  // Moved out so that dialogs opened while these complete go into the fresh map, survive, and do
  // not disturb the loop.
  auto all = std::move(dialogs_);
  dialogs_.clear();
  for (auto& [tag, r] : all) {
    try {
      r->completeNone();
    } catch (const std::exception& e) {
      printError(e);
    }
    back_.remove(tag, r.get());
  }
}

void OverlayDialogManager::endWaits() {
  waitsEnded_ = true;
  // The list is emptied before the loop, since a resumed caller may change it; the lock keeps each
  // wait alive during its end().
  for (const std::weak_ptr<DialogWait>& w : std::exchange(waits_, {}))
    if (std::shared_ptr<DialogWait> wait = w.lock()) wait->end();
}

QString OverlayDialogManager::showLoading(const QString& text, std::function<void()> onCancel) {
  const QString tag = nextTag();
  // Cancelling closes all open dialogs, not just this one, and calls onCancel afterwards.
  auto cancel = [this, alive = std::weak_ptr<bool>(alive_), onCancel] {
    if (alive.expired()) return;
    dismissAll();
    if (onCancel) onCancel();
  };
  auto r = show<bool>(
      [&](DialogRebuild, DialogClose<bool>, QWidget*) -> QWidget* {
        auto* column = new QWidget;
        column->setMaximumWidth(240);
        auto* l = new QVBoxLayout(column);
        l->setContentsMargins(0, 0, 0, 0);
        l->setSpacing(0);
        l->addSpacing(30);
        auto* spinner = new Spinner(ctx_.timers(), column);
        l->addWidget(spinner, 0, Qt::AlignHCenter);
        l->addSpacing(20);
        auto* label = new QLabel(column);
        label->setObjectName("LoadingText");
        label->setAlignment(Qt::AlignCenter);
        label->setWordWrap(true);
        QFont f = label->font();
        f.setPixelSize(15);
        label->setFont(f);
        bindText(label, translated(ctx_, text));
        l->addWidget(label);
        l->addSpacing(20);
        auto* button = dialogButton(ctx_, "Cancel", cancel);
        l->addWidget(button, 0, Qt::AlignHCenter);
        CustomAlertDialog::Fields fields;
        fields.content = column;
        fields.maxContentWidth = 500;
        fields.onCancel = cancel;
        return new CustomAlertDialog(std::move(fields));
      },
      {.tag = tag});
  // A failure is only logged and the tag is still returned; dismissByTag ignores a tag it does not
  // find.
  if (r.failed()) ctx_.log().print(r.errorText());
  return tag;
}

OverlayDialogManager& dialogManagerOf(InstanceContext& ctx) { return ctx.single<OverlayDialogManager>(); }

}  // namespace korvane
