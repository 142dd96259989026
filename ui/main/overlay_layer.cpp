/*
 * Keeps dialogs, toasts, draggables and hints stacked above the other children of a host widget,
 * and steers focus and keys while a dialog is open. Each insert function wraps a view in an entry,
 * appends it to entries_, then places, shows and raises it; the order of entries_ is the stacking
 * order, last on top. A resize of the host places the entries again, and a new child of the host
 * restacks them. Opening a dialog moves the focus into it and starts an application-wide key
 * filter; removing the top one hands the focus back, and the filter goes with the last dialog.
 */
#include "main/overlay_layer.hpp"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

#include "main/theme.hpp"

namespace korvane {

namespace {

// Black at 12 % on light, 45 % on dark.
QColor barrierTint(const QWidget* host) {
  return QColor(0, 0, 0, windowIsDark(host->window()) ? 115 : 31);
}

bool isSubmitOrCancel(int key) {
  return key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape;
}

// The first control inside `view` that takes the focus from the keyboard, in focus order.
QWidget* firstFocusable(QWidget* view) {
  // The focus chain is a ring through the whole window, so widgets outside the view are skipped
  // and coming back to the view ends the search.
  for (QWidget* w = view->nextInFocusChain(); w && w != view; w = w->nextInFocusChain()) {
    if (view->isAncestorOf(w) && (w->focusPolicy() & Qt::TabFocus) && w->isEnabled() &&
        w->isVisibleTo(view))
      return w;
  }
  return nullptr;
}

void focusInto(QWidget* view) {
  if (QWidget* w = firstFocusable(view)) {
    w->setFocus(Qt::OtherFocusReason);
    return;
  }
  // With no control to take the focus, the view takes it itself, so that keys still arrive inside
  // the dialog.
  if (view->focusPolicy() == Qt::NoFocus) view->setFocusPolicy(Qt::StrongFocus);
  view->setFocus(Qt::OtherFocusReason);
}


// The inner max() keeps the upper bound from going below 0, which std::clamp does not allow. Width
// 100 at x 350 in 400 moves to 300; width 300 in 200 starts at 0.
QPoint clampInto(QPoint p, QSize size, QSize bounds) {
  return {std::clamp(p.x(), 0, std::max(0, bounds.width() - size.width())),
          std::clamp(p.y(), 0, std::max(0, bounds.height() - size.height()))};
}

}  // namespace

// ---- OverlayEntry ----

OverlayEntry::OverlayEntry(OverlayLayer* layer, Kind kind, QWidget* view, QWidget* host)
    : QWidget(host), layer_(layer), kind_(kind), view_(view) {
  setObjectName(kind == Kind::dialog ? "OverlayDialog"
                : kind == Kind::toast ? "OverlayToast"
                : kind == Kind::draggable ? "OverlayDraggable"
                                          : "OverlayHint");
  // A view that was given a size keeps it; others take their size hint.
  if (view->testAttribute(Qt::WA_Resized)) ownSize_ = view->size();
  // The view now belongs to the entry and is deleted with it. Its own size had to be read before
  // place() lays it out, as setGeometry() sets the same attribute.
  view_->setParent(this);
  view_->installEventFilter(this);
  if (kind == Kind::toast) setAttribute(Qt::WA_TransparentForMouseEvents);
}

// A dialog entry covers the whole host and centres its view; the other kinds are just as large as
// their view. No view gets larger than the host.
void OverlayEntry::place() {
  QWidget* host = parentWidget();
  if (!host) return;
  const QSize bounds = host->size();
  QSize size = preferredSize().boundedTo(bounds);
  switch (kind_) {
    case Kind::dialog: {
      setGeometry(host->rect());
      QRect r(QPoint(), size);
      r.moveCenter(rect().center());
      view_->setGeometry(r);
      return;
    }
    case Kind::toast: {
      // Alignment runs from -1 (left or top) over 0 (centre) to 1 (right or bottom). A toast 200
      // wide in a host of 1000 with x 0.5 lands at 800 * 1.5 / 2 = 600.
      int x = static_cast<int>((bounds.width() - size.width()) * (alignment_.x() + 1) / 2);
      int y = static_cast<int>((bounds.height() - size.height()) * (alignment_.y() + 1) / 2);
      setGeometry(QRect(clampInto({x, y}, size, bounds), size));
      break;
    }
    case Kind::draggable:
    case Kind::hint:
      // Only the geometry is clamped here, not position_, so an entry pushed in by a shrinking
      // host returns when the host grows again.
      setGeometry(QRect(clampInto(position_, size, bounds), size));
      break;
  }
  view_->setGeometry(rect());
}

QSize OverlayEntry::preferredSize() const {
  if (ownSize_) return *ownSize_;
  return view_->sizeHint().expandedTo(view_->minimumSize()).boundedTo(view_->maximumSize());
}

void OverlayEntry::moveTo(QPoint topLeft) {
  QWidget* host = parentWidget();
  // The clamped point is stored, so a drag beyond the edge does not leave position_ outside the
  // host.
  position_ = host ? clampInto(topLeft, size(), host->size()) : topLeft;
  place();
}

void OverlayEntry::remove() {
  // layer_ is null once the layer has let go of the entry, which makes a second call harmless.
  if (layer_) layer_->remove(this);
}

bool OverlayEntry::eventFilter(QObject* watched, QEvent* e) {
  // The view asks for another size when its content changed.
  if (watched == view_ && e->type() == QEvent::LayoutRequest) place();
  return QWidget::eventFilter(watched, e);
}

void OverlayEntry::paintEvent(QPaintEvent*) {
  if (kind_ != Kind::dialog) return;
  QPainter p(this);
  p.fillRect(rect(), barrierTint(this));
}

void OverlayEntry::mousePressEvent(QMouseEvent* e) {
  if (kind_ == Kind::draggable && e->button() == Qt::LeftButton) dragOrigin_ = e->position().toPoint();
  // A dialog's barrier keeps the pointer from what lies below.
  if (kind_ == Kind::dialog || kind_ == Kind::draggable) {
    e->accept();
    return;
  }
  QWidget::mousePressEvent(e);
}

void OverlayEntry::mouseMoveEvent(QMouseEvent* e) {
  if (kind_ == Kind::draggable && dragOrigin_ && (e->buttons() & Qt::LeftButton)) {
    // The grabbed point stays under the pointer: entry at (100, 50), grabbed at (10, 5), pointer
    // now at (30, 25) inside it gives (130, 75) in the host and a new corner at (120, 70).
    moveTo(mapToParent(e->position().toPoint()) - *dragOrigin_);
    e->accept();
    return;
  }
  if (kind_ == Kind::dialog) {
    e->accept();
    return;
  }
  QWidget::mouseMoveEvent(e);
}

void OverlayEntry::mouseReleaseEvent(QMouseEvent* e) {
  if (kind_ == Kind::draggable) {
    dragOrigin_.reset();
    e->accept();
    return;
  }
  if (kind_ == Kind::dialog) {
    // The signal only reports a release on the barrier; the entry does not remove itself.
    if (!view_->geometry().contains(e->position().toPoint())) Q_EMIT releasedOutside();
    e->accept();
    return;
  }
  QWidget::mouseReleaseEvent(e);
}

// ---- OverlayLayer ----

OverlayLayer::OverlayLayer(QWidget* host) : QObject(host), host_(host) {
  setObjectName("OverlayLayer");
  host_->installEventFilter(this);
}

OverlayLayer* OverlayLayer::install(QWidget* host) {
  // One layer serves a host however often this is called. Only direct children count, so the layer
  // of a nested widget is not taken for this one.
  if (OverlayLayer* l = host->findChild<OverlayLayer*>(QString(), Qt::FindDirectChildrenOnly)) return l;
  return new OverlayLayer(host);
}

OverlayLayer* OverlayLayer::of(const QWidget* w) {
  for (const QWidget* p = w; p; p = p->parentWidget())
    if (auto* l = p->findChild<OverlayLayer*>(QString(), Qt::FindDirectChildrenOnly)) return l;
  return nullptr;
}

OverlayEntry* OverlayLayer::insertDialog(QWidget* view) {
  auto* e = new OverlayEntry(this, OverlayEntry::Kind::dialog, view, host_);
  QWidget* window = host_->window();
  // Must be read before focusInto() moves the focus; remove() returns the focus to this widget.
  e->focusBefore_ = window->focusWidget();
  insert(e);
  focusInto(view);
  watchKeys();
  return e;
}

OverlayEntry* OverlayLayer::insertToast(QWidget* view, QPointF alignment) {
  auto* e = new OverlayEntry(this, OverlayEntry::Kind::toast, view, host_);
  // Set before insert(), which places the entry at once.
  e->alignment_ = alignment;
  return insert(e);
}

OverlayEntry* OverlayLayer::insertDraggable(QWidget* view, QPoint topLeft) {
  auto* e = new OverlayEntry(this, OverlayEntry::Kind::draggable, view, host_);
  e->position_ = topLeft;
  return insert(e);
}

OverlayEntry* OverlayLayer::insertHint(QWidget* view, QPoint topLeft) {
  auto* e = new OverlayEntry(this, OverlayEntry::Kind::hint, view, host_);
  e->position_ = topLeft;
  return insert(e);
}

OverlayEntry* OverlayLayer::insert(OverlayEntry* entry) {
  entries_.emplace_back(entry);
  entry->place();
  entry->show();
  restack();
  return entry;
}

void OverlayLayer::remove(OverlayEntry* entry) {
  auto it = std::find(entries_.begin(), entries_.end(), entry);
  if (it == entries_.end()) return;
  // Must be settled before the entry leaves the list, since topDialog() searches that list.
  const bool wasTop = entry == topDialog();
  if (entry->kind() == OverlayEntry::Kind::dialog && !wasTop) {
    // A dialog above that took the focus from this one gives it back to where this one
    // took it from.
    for (auto above = it + 1; above != entries_.end(); ++above) {
      OverlayEntry* a = *above;
      if (a && a->kind() == OverlayEntry::Kind::dialog && a->focusBefore_ &&
          entry->isAncestorOf(a->focusBefore_)) {
        // Example: A took the focus from field F, and B took it from a button in A. If A goes
        // first, B will hand the focus to F instead of the vanished button.
        a->focusBefore_ = entry->focusBefore_;
        break;
      }
    }
  }
  // Erasing first lets the ownership check below treat this entry as gone and lets topDialog()
  // find the next dialog.
  entries_.erase(it);
  entry->layer_ = nullptr;
  // Hiding can itself move the focus, so the focus is restored afterwards. Deletion is deferred
  // because the call may come from one of the entry's own event handlers.
  entry->hide();
  entry->deleteLater();
  if (wasTop) {
    QWidget* target = entry->focusBefore_;
    // Not into an overlay that is already gone.
    if (target) {
      for (QWidget* p = target; p && p != host_; p = p->parentWidget()) {
        // An entry that is no longer in the list is only waiting for its deletion, so nothing
        // inside it may receive the focus.
        auto* owner = qobject_cast<OverlayEntry*>(p);
        if (owner && std::find(entries_.begin(), entries_.end(), owner) == entries_.end()) {
          target = nullptr;
          break;
        }
      }
    }
    if (target) {
      target->setFocus(Qt::OtherFocusReason);
    } else if (OverlayEntry* next = topDialog()) {
      focusInto(next->view());
    }
  }
  // The application filter sees the events of every widget, so it stays installed only while a
  // dialog is open.
  if (!topDialog() && watchingKeys_) {
    qApp->removeEventFilter(this);
    watchingKeys_ = false;
  }
}

OverlayEntry* OverlayLayer::topDialog() const {
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
    if (*it && (*it)->kind() == OverlayEntry::Kind::dialog) return *it;
  return nullptr;
}

void OverlayLayer::restack() {
  // Raising in list order leaves the last entry on top; the flag turns a nested call during this
  // loop into a no-op.
  if (restacking_) return;
  restacking_ = true;
  for (auto& e : entries_)
    if (e) e->raise();
  restacking_ = false;
}

void OverlayLayer::watchKeys() {
  if (watchingKeys_) return;
  qApp->installEventFilter(this);
  watchingKeys_ = true;
}

// True swallows the key, false lets it go on. With the focus in a field below the dialog, a letter
// is dropped, while Escape is passed to the dialog's view.
bool OverlayLayer::routeKey(QWidget* receiver, QEvent* e) {
  OverlayEntry* top = topDialog();
  if (!top) return false;
  if (receiver != host_->window() && receiver != host_ && !host_->isAncestorOf(receiver)) return false;
  // The copy sent below passes through this same filter. With the focus still outside the dialog
  // it would be forwarded again without end.
  if (forwarding_) return false;
  auto* k = static_cast<QKeyEvent*>(e);
  // Keys go to the focus first and then to its parents. Keys of the top dialog, and of the
  // overlays above it, go their normal way, also when nobody there takes them and they
  // pass on to the host.
  QWidget* origin = QApplication::focusWidget();
  // With no focus in this window, the receiver of the event stands in for it.
  if (!origin || origin->window() != host_->window()) origin = receiver;
  auto topIt = std::find(entries_.begin(), entries_.end(), top);
  for (auto it = topIt; it != entries_.end(); ++it)
    if (*it && ((*it) == origin || (*it)->isAncestorOf(origin))) return false;
  if (isSubmitOrCancel(k->key())) {
    QKeyEvent copy(k->type(), k->key(), k->modifiers(), k->nativeScanCode(), k->nativeVirtualKey(),
                   k->nativeModifiers(), k->text(), k->isAutoRepeat(), k->count());
    copy.setTimestamp(k->timestamp());
    forwarding_ = true;
    QCoreApplication::sendEvent(top->view(), &copy);
    forwarding_ = false;
  }
  return true;
}

bool OverlayLayer::eventFilter(QObject* watched, QEvent* e) {
  if (watched == host_) {
    switch (e->type()) {
      case QEvent::Resize:
        for (auto& entry : entries_)
          if (entry) entry->place();
        break;
      case QEvent::ChildAdded:
        // Whatever the host gains later lies below its overlays.
        restack();
        break;
      default:
        break;
    }
    return false;
  }
  if (e->type() == QEvent::KeyPress || e->type() == QEvent::KeyRelease) {
    // Qt hands a key to the window object before a widget; that step passes, and the key is judged
    // when it reaches the widget.
    if (auto* w = qobject_cast<QWidget*>(watched)) return routeKey(w, e);
  }
  return false;
}

}  // namespace korvane
