// The program's own popup menu: it opens exactly at the given point (moved only as far as
// needed to stay inside the window), is as wide as its widest item, shows and goes without
// animation, and its items run their action and close it without a result. The menu body
// also serves callers that place it themselves, and menu entries turn into its items.
#pragma once

#include <QAbstractButton>
#include <QFrame>
#include <QMargins>
#include <QPointF>
#include <QPointer>
#include <QSizeF>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "desktop/widgets/popup_menu/menu_entries.hpp"
#include "desktop/widgets/popup_menu/popup_menu_layout.hpp"

class QCheckBox;
class QScrollArea;
class QVBoxLayout;

namespace korvane {

// Size 14, weight 400, in the colour of the theme's large titles (of the view's window).
MenuTextStyle enabledStyle(const QWidget* context);
// Size 14, weight 400, grey.
MenuTextStyle disabledStyle();
void applyTextStyle(QWidget* view, const MenuTextStyle& style);

// A compact text button of a menu: its child aligned to the start in a box at least
// `height` high with `padding` (16 left and right when none is given). Pressing it runs
// the tap action and then closes the menu without a result when the navigator can pop.
class PopupMenuItem : public QAbstractButton {
  Q_OBJECT
 public:
  PopupMenuItem(QWidget* child, std::function<void()> onTap, MenuNavigator navigator,
                std::optional<QMargins> padding = std::nullopt, double height = kPopupMenuItemMinHeight,
                QWidget* parent = nullptr);
  QWidget* child() const { return child_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  QWidget* child_;
  std::function<void()> onTap_;
  MenuNavigator navigator_;
  int height_;
};

// A horizontal line in a box of the given height.
class PopupMenuDivider : public QWidget {
  Q_OBJECT
 public:
  explicit PopupMenuDivider(double height, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  int height_;
};

// The menu body: the items stacked in a vertical scroll view with 8 of padding above and
// below, as wide as the widest item, on a card. Each item's laid-out size is kept.
class PopupMenu : public QFrame {
  Q_OBJECT
 public:
  // Takes ownership of the items. `elevation`: the card's; the theme's (8) when absent.
  explicit PopupMenu(std::vector<QWidget*> items, std::optional<double> elevation = std::nullopt,
                     QWidget* parent = nullptr);
  const std::vector<QWidget*>& items() const { return items_; }
  const std::vector<std::optional<QSizeF>>& itemSizes() const { return itemSizes_; }
  double elevation() const { return elevation_; }
  QScrollArea* scrollArea() const { return scroll_; }
  QSize sizeHint() const override;

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;
  void changeEvent(QEvent* e) override;

 private:
  void applyLook();

  std::vector<QWidget*> items_;
  std::vector<std::optional<QSizeF>> itemSizes_;
  double elevation_;
  QScrollArea* scroll_;
  QWidget* column_;
};

// One open menu: covers its window, places the menu body by the layout rule and closes on
// a click outside the menu or Escape. Deleted once closed.
class PopupMenuRoute : public QWidget {
  Q_OBJECT
 public:
  using ItemsBuilder = std::function<std::vector<QWidget*>(const MenuNavigator&)>;
  PopupMenuRoute(QWidget* window, const ItemsBuilder& items, RelativeRect position,
                 std::optional<double> elevation = std::nullopt);

  PopupMenu* menu() const { return menu_; }
  const RelativeRect& position() const { return position_; }
  // The window's insets and its display features; none on this platform's windows.
  void setPadding(const EdgeInsets& padding);
  void setAvoidBounds(std::vector<QRectF> avoidBounds);
  void pop();
  bool isOpen() const { return open_; }

 Q_SIGNALS:
  void closed();

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  void relayout();

  QPointer<QWidget> window_;
  RelativeRect position_;
  EdgeInsets padding_;
  std::vector<QRectF> avoidBounds_;
  PopupMenu* menu_ = nullptr;
  bool open_ = true;
};

// Opens a menu at the point of `context`'s window and completes, with nothing, when it
// closes. `opened`, when given, receives the route at once.
QCoro::Task<> showMenu(QWidget* context, PopupMenuRoute::ItemsBuilder items, QPointF at,
                       std::optional<double> elevation = std::nullopt,
                       std::function<void(PopupMenuRoute*)> opened = {});

// The popup-menu entries of a menu entry: exactly one item or one divider.
std::vector<QWidget*> buildMenuEntry(const std::shared_ptr<MenuEntryBase>& entry, const QWidget* context,
                                     const MenuConfig& config, const MenuNavigator& navigator);
// All entries' items, flattened in order.
std::vector<QWidget*> buildMenuEntries(const std::vector<std::shared_ptr<MenuEntryBase>>& entries,
                                       const QWidget* context, const MenuConfig& config,
                                       const MenuNavigator& navigator);

}  // namespace korvane
