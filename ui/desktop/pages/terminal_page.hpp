// The page of one terminal tab: it takes the peer's shared session from the connection
// manager, makes the tab's terminal model and registers it in that session, and shows the
// terminal view with rows centred by the page's padding. The page stays alive while its
// tab is not shown, so the terminal keeps its buffers.
#pragma once

#include <QMarginsF>
#include <QMetaObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/widgets/dialog/session_handle.hpp"

namespace korvane {

class DesktopTabController;
class FFI;
class InstanceContext;
class OverlayDialogManager;
class TerminalModel;
class TerminalView;

struct TerminalPageArgs {
  // The connection parameters, passed on unchanged to the connection manager.
  QString peerId;
  std::string password;
  bool isSharedPassword = false;
  bool forceRelay = false;
  std::optional<std::string> connToken;
  // Only the request that asked for an administrator shell: the flag counts when the
  // peer's session is made for this page.
  bool admin = false;
  int32_t terminalId = 0;
  QString tabKey;
  std::shared_ptr<DesktopTabController> tabController;
  // A remote program's clipboard write that needs the user (unset: such writes are
  // refused), and one that reached the clipboard.
  std::function<void(const QString& text)> onClipboardWriteBlocked;
  std::function<void(const QString& text)> onClipboardWritten;
  // The dialogs of the peer's session; the window keeps them longer than its pages.
  OverlayDialogManager* dialogs = nullptr;
};

// Left and right 5, top and bottom half of what is left of the height below the whole
// rows; 5 and 2 while the cell height is not known or the rest is not usable.
QMarginsF terminalPagePadding(double availableHeight, std::optional<double> cellHeight);

class TerminalPage : public QWidget, public SessionPage {
  Q_OBJECT
 public:
  static constexpr int kFontSize = 13;

  TerminalPage(InstanceContext& ctx, TerminalPageArgs args, QWidget* parent = nullptr);
  ~TerminalPage() override;

  const TerminalPageArgs& args() const { return args_; }
  // The shared session the page is bound to.
  std::shared_ptr<FFI> ffi() const { return ffi_; }
  TerminalModel* model() const { return model_.get(); }
  TerminalView* view() const { return view_; }
  // The last cell height the view reported; none before its first resize.
  std::optional<int> cellHeight() const { return cellHeight_; }
  // Whether the view may take the focus (once the grid has a size).
  bool canTakeFocus() const;
  FFI* sessionFfi() const override { return ffi_.get(); }

 protected:
  void resizeEvent(QResizeEvent* e) override;
  // The tab bar shows a selected page a little after the selection.
  void showEvent(QShowEvent* e) override;

 private:
  void afterFirstFrame();
  void onResized(int cols, int rows, int cellWidth, int cellHeight);
  void onTerminalClosed();
  void requestFocusIfSelected();
  bool isSelectedTab() const;
  void applyPadding();
  void secondaryTap();

  InstanceContext& ctx_;
  TerminalPageArgs args_;
  std::shared_ptr<FFI> ffi_;
  std::shared_ptr<TerminalModel> model_;
  TerminalView* view_ = nullptr;
  std::optional<int> cellHeight_;
  QMetaObject::Connection subscription_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace korvane
