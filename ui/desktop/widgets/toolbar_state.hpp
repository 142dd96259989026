// The state of a session window's floating toolbar: the per-tab pin, collapse and hide
// (which outlive rebuilds of the toolbar), and the toolbar's docking: the edge and position
// it shows at, their sync with the stored options, and the drag that moves it.
#pragma once

#include <QObject>
#include <QPointF>
#include <QSizeF>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/observable.hpp"
#include "desktop/widgets/toolbar_docking.hpp"

namespace korvane {

class InstanceContext;
struct SessionParent;

// One per tab: made with the tab's page and handed to every toolbar the page builds.
class ToolbarState : public QObject {
  Q_OBJECT
 public:
  // Reads the pin from the UI-local option "remoteMenubarState"; a text that is not
  // {"pin": boolean} leaves it off and prints why.
  explicit ToolbarState(InstanceContext& ctx);

  Rx<bool> pin{false};
  Rx<bool> collapse{false};
  Rx<bool> hide{false};
  Rx<bool> initialized{false};
  bool initializing = false;

  // Reads the session toggles "collapse_toolbar" and "hide-toolbar" once; an error still
  // ends the initialisation and goes on to the caller.
  QCoro::Task<> init(QUuid sessionId);
  // Flips the pin and stores it for all sessions of the user.
  QCoro::Task<> switchPin();
  // Flip the session toggle (not awaited) and the observable.
  QCoro::Task<> switchCollapse(QUuid sessionId);
  QCoro::Task<> switchHide(QUuid sessionId);

 private:
  InstanceContext& ctx_;
};

// The docking of one toolbar; lives as long as the toolbar control's state.
class ToolbarDocking : public QObject {
  Q_OBJECT
 public:
  struct Env {
    // Runs fn after the next frame; unset: on the next turn of the loop.
    std::function<void(std::function<void()>)> afterNextFrame;
    // The window's size in logical pixels.
    std::function<QSizeF()> windowSize;
  };
  ToolbarDocking(InstanceContext& ctx, QUuid sessionId, std::weak_ptr<SessionParent> session, Env env = {});
  ~ToolbarDocking() override;

  Rx<ToolbarEdge> dockEdge{ToolbarEdge::top};
  Rx<double> dockFraction{0.5};
  Rx<bool> dragging{false};
  Rx<std::optional<ToolbarEdge>> previewEdge;
  Rx<std::optional<double>> previewFraction;
  Rx<std::optional<QSizeF>> measuredSize;
  Rx<bool> allowMultiEdge{false};
  Rx<bool> dockingResolved{false};
  bool pendingSync = false;
  int syncEpoch = 0;
  int dragEpoch = 0;

  // The first insertion: applies a usable cache record at once and gives the force flag
  // of the first sync (true without a record or with a stale one).
  bool start();
  // Brings edge and position in line with the stored options.
  QCoro::Task<> syncDockingOptions(bool force);
  void deferDockingOptionsSync();
  void syncDockingOptionsAfterDragIfNeeded();
  void markToolbarDragEpoch() { ++dragEpoch; }
  // The toolbar's state goes: a sync still waiting drops its result.
  void dispose();
  bool disposed() const { return disposed_; }
  // Stores the laid-out size when it differs, never during a drag.
  void setMeasuredSize(QSizeF size);

  // ---- the handle's drag ----
  // The local bounds of positions along the top and bottom; missing or not numbers are
  // written back as "0.0" and "1.0".
  void loadDragBounds();
  double dragLeft = 0, dragRight = 1;
  // Built with multi-edge docking as it was when the handle was built.
  bool handleAllowMultiEdge = false;
  std::optional<QPointF> pointerDownPosition;
  std::optional<QPointF> grabOffset;
  std::optional<double> grabAlongAxis;
  std::optional<QSizeF> dragStartSize;
  void dragStart();
  // The pointer's position in the window.
  void updatePreview(QPointF position);
  void commitPreview();
  void resetDragTracking();
  // The toolbar's top-left and size in the window for the current docking.
  QSizeF toolbarSize() const { return toolbarSizeForEdge(dockEdge(), measuredSize()); }

  static std::string cacheKey(const QUuid& sessionId) { return sessionId.toString(QUuid::WithoutBraces).toStdString(); }

 private:
  void ensureDragGrabOffset(QPointF position);
  QSizeF window() const;
  void print(const std::string& line);
  void writePeerOption(const char* key, const std::string& value);

  InstanceContext& ctx_;
  QUuid sessionId_;
  std::weak_ptr<SessionParent> session_;
  Env env_;
  bool disposed_ = false;
};

}  // namespace korvane
