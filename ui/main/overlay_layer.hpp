// The layer above a window's content that dialogs, toasts, draggable overlays and hints are
// shown in. Every window has one on its root view (the RefreshWrapper), so overlays are
// rebuilt with the window; a page may install its own to keep its overlays inside it.
//
// Entries lie above the host's content in insertion order and follow the host's size.
// A dialog lies on a barrier that covers the host, takes the pointer and tints what is
// below; while one is open, keys aimed below the top dialog are not delivered there:
// Enter and Escape go to the top dialog, other keys are dropped. A dialog takes the
// focus when it opens and gives it back to where it was when it closes.
#pragma once

#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QWidget>

#include <optional>
#include <vector>

namespace korvane {

class OverlayLayer;

class OverlayEntry : public QWidget {
  Q_OBJECT
 public:
  enum class Kind { dialog, toast, draggable, hint };

  Kind kind() const { return kind_; }
  QWidget* view() const { return view_; }
  OverlayLayer* layer() const { return layer_; }
  // Draggable and hint entries: their top-left corner in the host, kept inside it.
  void moveTo(QPoint topLeft);
  // Takes the entry off the layer; it is deleted on the event loop.
  void remove();

 Q_SIGNALS:
  // A dialog's barrier: a pointer was released on it, outside the dialog.
  void releasedOutside();

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  friend class OverlayLayer;
  OverlayEntry(OverlayLayer* layer, Kind kind, QWidget* view, QWidget* host);
  void place();
  QSize preferredSize() const;

  QPointer<OverlayLayer> layer_;  // gone first when the host goes
  Kind kind_;
  QWidget* view_;
  QPointF alignment_;                 // toasts
  QPoint position_;                   // draggables and hints
  std::optional<QSize> ownSize_;      // the size the view had before it was inserted
  QPointer<QWidget> focusBefore_;     // dialogs: where the focus was when they opened
  std::optional<QPoint> dragOrigin_;  // draggables: pointer offset while dragged
};

class OverlayLayer : public QObject {
  Q_OBJECT
 public:
  // The layer of `host`, made on first use.
  static OverlayLayer* install(QWidget* host);
  // The layer of the nearest host at or above `w`; nullptr when there is none.
  static OverlayLayer* of(const QWidget* w);

  QWidget* host() const { return host_; }

  // Each takes ownership of `view` and puts it on top.
  // A dialog, centred and no larger than the host.
  OverlayEntry* insertDialog(QWidget* view);
  // A toast at `alignment` (-1 left/top .. 1 right/bottom); the pointer passes through it.
  OverlayEntry* insertToast(QWidget* view, QPointF alignment = {0, 0.8});
  // A draggable overlay with its top-left corner at `topLeft`.
  OverlayEntry* insertDraggable(QWidget* view, QPoint topLeft);
  // A hint with its top-left corner at `topLeft`.
  OverlayEntry* insertHint(QWidget* view, QPoint topLeft);
  void remove(OverlayEntry* entry);

  // Bottom to top.
  const std::vector<QPointer<OverlayEntry>>& entries() const { return entries_; }
  OverlayEntry* topDialog() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  explicit OverlayLayer(QWidget* host);
  OverlayEntry* insert(OverlayEntry* entry);
  void restack();
  void watchKeys();
  bool routeKey(QWidget* receiver, QEvent* e);

  QWidget* host_;
  std::vector<QPointer<OverlayEntry>> entries_;
  bool restacking_ = false;
  bool watchingKeys_ = false;
  bool forwarding_ = false;
};

}  // namespace korvane
