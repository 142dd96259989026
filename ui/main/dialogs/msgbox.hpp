// Message boxes and the parts every dialog is made of: the frame CustomAlertDialog with its
// Enter/Escape/Tab rules, dialogButton, the count-down button, the message body with its
// icon, colour and links, msgBoxCommon and closeConnection. Everything is drawn through an
// OverlayDialogManager and translated where it is shown.
//
// What a message box shows (buttons, icon, colour, which actions exist) is decided by the
// pure decideMsgBox; msgBox only draws that plan.
#pragma once

#include <QColor>
#include <QMargins>
#include <QPushButton>
#include <QString>
#include <QUrl>
#include <QUuid>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <vector>

#include "common/observable.hpp"
#include "common/timer_service.hpp"
#include "consts/consts.hpp"

class QLabel;

namespace korvane {

class InstanceContext;
class OverlayDialogManager;

// ---- the decision ----

enum class MsgBoxButton { jumpLink, reconnect, close, cancel, ok, continueInsecure, disconnect };
enum class MsgBoxIcon { none, cross, hourglass, check, admin, info };

struct MsgBoxFlags {
  std::optional<bool> hasCancel;  // the rule below decides when absent
  bool reconnect = false;         // a reconnect callback and a time-out were both given
  bool submitTimeout = false;
};

struct MsgBoxPlan {
  bool insecure = false;
  std::vector<MsgBoxButton> buttons;  // left to right
  bool okCountsDown = false;
  bool hasSubmit = false;  // Enter submits (an OK button exists)
  bool hasCancel = false;  // Escape cancels (a Cancel button exists)
  // Submit without onSubmit ends the session.
  bool submitClosesSession = false;
  MsgBoxIcon icon = MsgBoxIcon::none;
  QColor color;
};

MsgBoxPlan decideMsgBox(const QString& type, const QString& title, const QString& link,
                        const MsgBoxFlags& flags, std::optional<DesktopType> desktopType);
MsgBoxIcon msgboxIconKind(const QString& type);
QColor msgboxColor(const QString& type);
// Session id, type, title, text and link joined by "-".
QString msgboxTag(const QUuid& sessionId, const QString& type, const QString& title,
                  const QString& text, const QString& link);

// The message text as shown: "Failed…" chains piece by piece, "x_tip rest" in two parts,
// anything else whole; `tr` translates one piece.
QString translateMessageText(const QString& text, const std::function<QString(const QString&)>& tr);

// The text cut into plain runs and web links; a link opens without the trailing run of
// ".", ",", ";", "!" and "?" that it is shown with.
struct TextSpan {
  QString text;
  bool link = false;
  QString target;
};
std::vector<TextSpan> dialogTextSpans(const QString& text);
// Links from the core and from peers are opened only with the scheme exactly http or https.
bool isWebLink(const QString& link);

// Opens web links with the system's URL handler; tests replace `open`.
class UrlLauncher {
 public:
  explicit UrlLauncher(InstanceContext&);
  std::function<void(const QUrl&)> open;
  // Opens `link` when isWebLink holds; false otherwise.
  bool openWebLink(const QString& link);
};

// ---- views ----

// The frame of every dialog.
class CustomAlertDialog : public QWidget {
  Q_OBJECT
 public:
  struct Fields {
    bool fullScreen = false;
    QWidget* title = nullptr;
    std::optional<QMargins> titlePadding;  // default 24, 24, 24, 0
    QWidget* content = nullptr;
    std::vector<QWidget*> actions;
    std::optional<int> maxContentWidth;
    std::function<void()> onSubmit;
    std::function<void()> onCancel;
  };
  explicit CustomAlertDialog(Fields fields, QWidget* parent = nullptr);
  ~CustomAlertDialog() override;

  void setOnSubmit(std::function<void()> fn) { fields_.onSubmit = std::move(fn); }
  void setOnCancel(std::function<void()> fn) { fields_.onCancel = std::move(fn); }
  bool tabPressed() const { return tabPressed_; }
  QWidget* content() const { return fields_.content; }
  // The width the content asked for; a narrower window gives it less and it wraps.
  int preferredContentWidth() const { return preferredContentWidth_; }
  const std::vector<QWidget*>& actions() const { return fields_.actions; }
  QSize sizeHint() const override;

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;
  bool event(QEvent* e) override;

 private:
  bool handleKey(QKeyEvent* k);
  Fields fields_;
  bool tabPressed_ = false;
  int preferredContentWidth_ = 0;
  QLayout* actionRow_ = nullptr;
};

// A dialog button: the label translated; filled, or outlined with isOutline; disabled
// without onPressed.
struct DialogButtonStyle {
  std::optional<QIcon> icon;
  bool isOutline = false;
};
QPushButton* dialogButton(InstanceContext& ctx, const QString& label, std::function<void()> onPressed,
                          DialogButtonStyle style = {});

// The common form of a settings-side dialog: Cancel (outlined) and OK, content at most 500
// wide; Enter submits and Escape cancels unless `keys` is false.
CustomAlertDialog* cancelOkDialog(InstanceContext& ctx, QWidget* title, QWidget* content, std::function<void()> submit,
                                  std::function<void()> cancel, bool keys = true);

// The outlined button "label (Ns)" counting down once a second; with submitOnTimeout it
// presses itself on the tick after the count reached 0.
class DialogCountDownButton : public QPushButton {
  Q_OBJECT
 public:
  DialogCountDownButton(InstanceContext& ctx, QString label, std::function<void()> onPressed,
                        int seconds, bool submitOnTimeout, QWidget* parent = nullptr);
  int remaining() const { return remaining_; }
  void setOnPressed(std::function<void()> fn);

 private:
  void tick();
  void applyText();
  InstanceContext& ctx_;
  QString label_;
  std::function<void()> onPressed_;
  int remaining_;
  bool submitOnTimeout_;
  Timer timer_;
};

// The circular progress spinner of loading boxes.
class Spinner : public QWidget {
  Q_OBJECT
 public:
  explicit Spinner(TimerService& timers, QWidget* parent = nullptr);
  QSize sizeHint() const override { return {36, 36}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  TimerService& timers_;
  Timer timer_;
  int angle_ = 0;
};

// The icon of a type (50 units, its colour), or nullptr when the type has none.
QWidget* msgboxIcon(const QString& type);
// The body of a message box: icon, translated title and translated text with links.
QWidget* msgboxContent(InstanceContext& ctx, const QString& type, const QString& title, const QString& text);
// The text with a line-break chance (U+200B) in every run of more than 24 characters
// without a space, so that a wrapped label can fit it to any width.
QString wrappableText(const QString& text);
// Selectable text of font size 15 whose web links open on a click.
QLabel* createDialogContent(InstanceContext& ctx, const QString& text);

struct MsgBoxOptions {
  std::optional<bool> hasCancel;
  std::function<void(OverlayDialogManager&, const QUuid&, bool forceRelay)> reconnect;
  std::optional<int> reconnectTimeout;
  std::function<void()> onSubmit;
  std::optional<int> submitTimeout;
};

// Dismisses the manager's dialogs and shows the box under msgboxTag(...).
void msgBox(const QUuid& sessionId, const QString& type, const QString& title, const QString& text,
            const QString& link, OverlayDialogManager& dialogManager, MsgBoxOptions options = {});
// A titled box with the given content and buttons; Escape closes it.
void msgBoxCommon(OverlayDialogManager& dialogManager, const QString& title, QWidget* content,
                  std::vector<QWidget*> buttons);

// ---- ending the session ----

// Ends the session through the window's DesktopTabController (from the instance's
// container): a terminal window with its close action closes itself, any other window
// closes the tab of `id`, or the selected tab without one.
void closeConnection(InstanceContext& ctx, std::optional<QString> id = std::nullopt);
// The cancel of a dialog that stands before a session: `closeDialog` closes the dialog,
// then closeConnection ends the session; nothing once the manager is gone.
std::function<void()> closeThenCloseConnection(OverlayDialogManager& dialogManager, std::function<void()> closeDialog);

}  // namespace korvane
