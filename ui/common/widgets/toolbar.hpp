// The vocabulary of the remote toolbar's menus: the item records that menu builders
// return, the menu entries they turn into (in a QMenu), the two kinds of bar button (one
// that acts at once, one that opens a menu filled each time it opens), and the toolbar's
// colours.
#pragma once

#include <QColor>
#include <QIcon>
#include <QMenu>
#include <QPointer>
#include <QString>
#include <QToolButton>
#include <QWidgetAction>

#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

class QButtonGroup;
class QRadioButton;

namespace korvane {

struct SessionParent;

namespace toolbar {

// The session a menu acts on, held weakly: an entry chosen after the session went does
// only its own action.
using SessionRef = std::weak_ptr<SessionParent>;

// A menu entry was chosen: the input model sends the pointer position again, so that the
// remote side learns where the pointer is once the menu is gone.
void menuDismissCallback(const SessionRef& session);
// The property that marks the widget whose coordinates the session's pointer positions are
// in (the remote page, or the toolbar that covers it).
inline constexpr const char* kPointerAreaProperty = "korvanePointerArea";
// Every hover over an entry of `menu` stores the pointer's position, in the coordinates of
// the pointer area at or above `reference` (its window when there is none), as the input model's last pointer position (the one a refresh sends).
void trackPointer(QMenu* menu, const SessionRef& session, QWidget* reference);

// ---- colours ----
struct ToolbarTheme {
  static QColor activeColor() { return QColor(0x00, 0x96, 0xFF); }
  static QColor hoverActiveColor() { return QColor(0x00, 0x71, 0xC2); }
  static QColor inactiveColor() { return QColor(0x75, 0x75, 0x75); }
  static QColor hoverInactiveColor() { return QColor(0x61, 0x61, 0x61); }
  static QColor redColor() { return QColor(0xF4, 0x43, 0x36); }
  static QColor hoverRedColor() { return QColor(0xD3, 0x2F, 0x2F); }
  static QColor borderColor(const QWidget* view);
  static QColor dividerColor(const QWidget* view);
  // The look of an opened menu panel: a rounded rectangle bordered in borderColor.
  static void applyMenuStyle(QMenu* menu, const QWidget* view);
};

// ---- item records ----
struct TTextMenu {
  QString child;
  std::function<void()> onPressed;  // none: disabled
  QIcon trailingIcon;
  bool divider = false;  // a divider line; child and onPressed are then ignored
};
struct TToggleMenu {
  QString child;
  bool value = false;
  std::function<void(bool)> onChanged;  // none: disabled
};
struct TRadioMenu {
  QString child;
  QString value;
  QString groupValue;
  std::function<void(const QString&)> onChanged;  // none: disabled
};
using MenuItem = std::variant<TTextMenu, TToggleMenu, TRadioMenu>;

// ---- entries of an opened menu ----
// A plain entry: a press first refreshes the remote pointer, then acts.
QAction* addMenuButton(QMenu* menu, const QString& child, std::function<void()> onPressed, const SessionRef& session,
                       const QIcon& trailingIcon = {});
// A check-box entry.
QAction* addCkbMenuButton(QMenu* menu, const QString& child, bool value, std::function<void(bool)> onChanged,
                          const SessionRef& session);

// A radio entry that keeps the menu open: choosing it neither closes the menu nor
// refreshes the remote pointer; the radios of one group in one menu stay exclusive.
class RdoMenuEntry : public QWidgetAction {
  Q_OBJECT
 public:
  RdoMenuEntry(QMenu* menu, const QString& child, QString value, bool selected,
               std::function<void(const QString&)> onChanged);
  QRadioButton* radio() const { return radio_; }
  // Chooses the entry as a click on it does.
  void choose();

 private:
  QString value_;
  std::function<void(const QString&)> onChanged_;
  QRadioButton* radio_ = nullptr;
};
// A radio entry. With closeOnActivate it is a checkable action that closes the menu and
// refreshes the remote pointer first; without, an RdoMenuEntry.
QAction* addRdoMenuButton(QMenu* menu, const QString& child, const QString& value, const QString& groupValue,
                          std::function<void(const QString&)> onChanged, const SessionRef& session,
                          bool closeOnActivate = true);
// A nested menu in the toolbar's menu style; its entries are tracked for the pointer.
QMenu* addSubmenuButton(QMenu* menu, const QString& child, const std::function<void(QMenu*)>& fill,
                        const SessionRef& session, QWidget* reference);
// The records in order: a divider record becomes a separator, a text record a plain entry,
// a toggle a check box, a radio a radio entry closing the menu unless told otherwise.
void addMenuItems(QMenu* menu, const std::vector<MenuItem>& items, const SessionRef& session,
                  bool radioCloseOnActivate = true);

// ---- bar buttons ----
// A vector image of the application drawn at `size` with every painted pixel white.
QPixmap whiteIcon(const QString& assetName, int size, qreal devicePixelRatio = 1);

struct IconButtonOptions {
  QString assetName;  // used when icon is null
  QIcon icon;
  QString tooltip;  // English; translated when shown
  QColor color, hoverColor;
  int hMargin = 2, vMargin = 6;
  bool topLevel = true;
  int width = 32;
};

// The common part: a rounded box (radius 8) filled with one colour, another while hovered,
// holding the white image; 32 high with the margins around it.
class IconBarButton : public QToolButton {
  Q_OBJECT
 public:
  IconBarButton(std::function<QString(const QString&)> translate, IconButtonOptions options,
                QWidget* parent = nullptr);
  bool hovering() const { return hovering_; }
  QColor fill() const { return hovering_ ? o_.hoverColor : o_.color; }
  const IconButtonOptions& options() const { return o_; }
  // A new image, tooltip or colours (a state the button shows changed).
  void setOptions(IconButtonOptions options);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  IconButtonOptions o_;

 private:
  std::function<QString(const QString&)> translate_;
  bool hovering_ = false;
};

// Acts at once when pressed.
class IconMenuButton : public IconBarButton {
  Q_OBJECT
 public:
  IconMenuButton(std::function<QString(const QString&)> translate, IconButtonOptions options,
                 std::function<void()> onPressed, QWidget* parent = nullptr);
};

// Opens its menu, filled by `fill` every time it opens; always in the active colours.
class IconSubmenuButton : public IconBarButton {
  Q_OBJECT
 public:
  using Fill = std::function<void(IconSubmenuButton& button, QMenu* menu)>;
  IconSubmenuButton(std::function<QString(const QString&)> translate, IconButtonOptions options,
                    SessionRef session, Fill fill, QWidget* parent = nullptr);
  QMenu* buttonMenu() const { return menu_; }
  // Fills the open menu again (a builder that changed what it shows).
  void rebuild();
  // Opens the menu below the button without blocking (as a press does).
  void openMenu();

 private:
  void fillMenu();
  SessionRef session_;
  Fill fill_;
  QMenu* menu_;
};

}  // namespace toolbar
}  // namespace korvane
