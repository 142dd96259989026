// The accessible-devices tab: on the left the device groups and users whose devices the
// signed-in account may reach, under a search field; on the right their devices, narrowed
// by the search text and by the group or user selected on the left. Everything it shows is
// the instance's GroupModel; the pane writes only the model's selection and search text.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <vector>

#include "common/helpers.hpp"

class QLabel;
class QLineEdit;
class QVBoxLayout;

namespace korvane {

class GroupModel;
class InstanceContext;
class PeerTabModel;
class PeersView;

// The search field's text, one per UI instance and shared by every pane, so that the typed
// text survives the pane's rebuilds and its re-creation.
struct MyGroupSearch {
  explicit MyGroupSearch(InstanceContext&) {}
  TextController searchUserController;
};

// One row of the left list.
struct AccessibleItem {
  bool isGroup = false;
  QString name;   // the group's or the user's name: what the selection holds
  QString label;  // what the row shows
  bool me = false;
  bool highlighted = false;
  bool operator==(const AccessibleItem&) const = default;
};

// The rows for the model's lists and search text: the groups whose name contains the text,
// then the users whose name or shown name contains it, each list in model order. A user is
// shown by its display name (its name when that is blank); a display name that more than one
// listed user shows gets the name added, as "Sam (@sam1)". `ownUserName` marks the
// signed-in user.
std::vector<AccessibleItem> accessibleItems(const GroupModel& group, const QString& ownUserName);

// A tap on a row: it selects the item, or clears the selection when it already holds the
// item's name, whichever kind of item holds it.
void tapAccessibleItem(GroupModel& group, bool isGroup, const QString& name);

class MyGroup : public QWidget {
  Q_OBJECT
 public:
  // What the pane shows: the sign-in button, the network error, the first pull's spinner,
  // or the lists with the devices.
  enum class View { login, networkError, loading, body };

  MyGroup(InstanceContext& ctx, PeerTabModel& tabs, QWidget* parent = nullptr);

  View view() const { return view_; }
  // Of the body; null in the other views.
  QLineEdit* searchField() const { return search_; }
  PeersView* peersView() const { return peers_; }
  const std::vector<AccessibleItem>& shownItems() const { return shown_; }
  // The row widgets of the left list, in order (the rows' objectName is "AccessibleItem").
  std::vector<QWidget*> itemRows() const;

 private:
  View currentView() const;
  void follow();
  QWidget* buildLogin();
  QWidget* buildLoading();
  QWidget* buildBody();
  QWidget* buildLeftPanel(QWidget* parent);
  void rebuildList();

  InstanceContext& ctx_;
  PeerTabModel& tabs_;
  GroupModel& group_;
  QVBoxLayout* layout_;
  QPointer<QWidget> content_;
  View view_ = View::login;
  bool built_ = false;
  QLineEdit* search_ = nullptr;
  PeersView* peers_ = nullptr;
  QWidget* listHolder_ = nullptr;
  QVBoxLayout* listLayout_ = nullptr;
  std::vector<AccessibleItem> shown_;
};

// The pane of the peer tab page's accessible-devices tab.
QWidget* makeMyGroupPane(InstanceContext& ctx, PeerTabModel& tabs, QWidget* parent);

}  // namespace korvane
