// The address-book tab: a side panel with the book selector, the current book's tags as
// chips and the user's rights on the book, and the book's peers filtered by the chosen
// tags. Every datum and edit goes through the instance's AbModel; the pane keeps only its
// menu anchor and the state of its open dialogs.
#pragma once

#include <QLineEdit>
#include <QListWidget>
#include <QMargins>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/observable.hpp"
#include "desktop/widgets/popup_menu/menu_entries.hpp"

class QPushButton;

namespace korvane {

class AbModel;
class InstanceContext;
class PeerTabModel;

// The reserved tag that stands for the peers without tags.
inline const QString kUntaggedTag = QStringLiteral("Untagged");

// The selector's items: the personal book first, a divider (nullopt) after it when there
// are other books, then the others by their lower-cased names.
std::vector<std::optional<QString>> abSelectorItems(const AbModel& ab);
// "Untagged", then the current book's tags, sorted by code unit while sortTags is on.
std::vector<QString> abChipNames(AbModel& ab);
// The add-tag text's parts: trimmed, split at runs of white space, commas and semicolons.
std::vector<QString> splitAbTagText(const QString& text);
// The rename validator of a tag of the current book.
std::optional<QString> abTagRenameError(InstanceContext& ctx, const QString& oldName, const QString& newName);

// A button entry of the pane's menus: the title in the entry's style; closes, then acts.
std::shared_ptr<MenuEntryButton> getEntry(const QString& title, std::function<void()> action);
std::shared_ptr<MenuEntryBase> sortMenuItem(InstanceContext& ctx);
std::shared_ptr<MenuEntryBase> syncMenuItem(InstanceContext& ctx);
std::shared_ptr<MenuEntryBase> filterMenuItem(InstanceContext& ctx);
// The pane menu's entries for the current book, built afresh at each opening.
std::vector<std::shared_ptr<MenuEntryBase>> abPaneMenuEntries(InstanceContext& ctx);
// The tag chip's menu: Rename, Change Color, Delete.
std::vector<std::shared_ptr<MenuEntryBase>> abTagMenuEntries(InstanceContext& ctx, const QString& name,
                                                             QWidget* context);
// A label of an entry of those menus (the button's title or the switch's text).
QString menuEntryTitle(const std::shared_ptr<MenuEntryBase>& entry);

// The add-ID dialog (no dialog when the current book is full) and the add-tag dialog.
void addIdToCurrentAb(InstanceContext& ctx);
void abAddTag(InstanceContext& ctx);
// The colour picker of a tag; a chosen colour other than the starting one is stored.
void changeAbTagColorDialog(InstanceContext& ctx, const QString& name, QWidget* parent);

// One tag as a chip: colour dot and name, filled with the tag's colour while `selected`
// holds the name. A tap runs `onTap`; with the menu offered, a secondary click or a long
// press opens the tag menu ("Untagged" never has one).
class AddressBookTag : public QWidget {
  Q_OBJECT
 public:
  AddressBookTag(InstanceContext& ctx, QString name, RxList<QString>& selected, std::function<void()> onTap,
                 bool showActionMenu, QWidget* parent = nullptr);
  const QString& tagName() const { return name_; }
  bool selectedTag() const;
  QColor tagColor() const;
  bool offersMenu() const { return showActionMenu_ && name_ != kUntaggedTag; }
  // Opens the tag menu at the last recorded press (tests drive it directly too).
  void openMenu();
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  QString shownText() const;

  InstanceContext& ctx_;
  QString name_;
  RxList<QString>& selected_;
  std::function<void()> onTap_;
  bool showActionMenu_;
  QPoint pressAt_;  // in the window
  QTimer longPress_;
  bool longPressed_ = false;
};

// The closed selector shows the current book; the open list has a search field.
class AbBookSelector : public QWidget {
  Q_OBJECT
 public:
  AbBookSelector(InstanceContext& ctx, QWidget* parent = nullptr);
  QPushButton* button() const { return button_; }
  // The open list, or null.
  QWidget* popup() const { return popup_; }
  QLineEdit* searchField() const { return search_; }
  QListWidget* list() const { return list_; }
  void openList();
  void choose(const QString& name);

 private:
  void fillList(const QString& filter);
  InstanceContext& ctx_;
  QPushButton* button_;
  QPointer<QWidget> popup_;
  QPointer<QLineEdit> search_;
  QPointer<QListWidget> list_;
};

class AddressBook : public QWidget {
  Q_OBJECT
 public:
  // `menuPadding` comes from the peer tab page and is not used.
  AddressBook(InstanceContext& ctx, PeerTabModel& tabs, QWidget* parent = nullptr,
              std::optional<QMargins> menuPadding = std::nullopt);
  ~AddressBook() override;
  // Zero-size at the last press on the more button (window coordinates); the whole
  // window before the first press.
  QRect menuAnchor() const;
  void setMenuAnchor(QPoint inWindow) { anchor_ = QRect(inWindow, QSize(0, 0)); }
  void openPaneMenu();
  QWidget* sidePanel() const { return side_; }

 private:
  void scheduleState();
  void rebuildState();
  void scheduleSide();
  void rebuildSide();
  void watchCurrentBook();
  void refreshFlags();
  QWidget* buildBody();
  QWidget* buildTagHeader(QWidget* parent);
  QWidget* buildPermissionRow(QWidget* parent);

  InstanceContext& ctx_;
  PeerTabModel& tabs_;
  std::optional<QRect> anchor_;
  QPointer<QWidget> stateView_;
  QPointer<QWidget> side_;
  QPointer<QWidget> sideContent_;
  QPointer<QObject> bookWatch_;
  QPointer<QWidget> loadingBar_;
  // The pane's view of the current book's flags, for the banners.
  Rx<QString> pullError_;
  Rx<QString> pushError_;
  Rx<bool> loading_{false};
  int stateKind_ = -1;
  bool statePending_ = false;
  bool sidePending_ = false;
};

// The address-book tab's content, for the peer tab page.
QWidget* makeAddressBookPane(InstanceContext& ctx, PeerTabModel& tabs, QWidget* parent);

}  // namespace korvane
