// The Account tab (sign-in and sign-out, who is signed in) and the About tab (version,
// build date, key fingerprint, ID and the web site).
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "common/tasks.hpp"
#include "desktop/pages/desktop_setting_page.hpp"
#include "desktop/pages/setting_controls.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/account_state.hpp"
#include "main/dialogs/msgbox.hpp"
#include "main/dialogs/shared_views.hpp"
#include "main/instance_context.hpp"
#include "main/options.hpp"
#include "main/theme.hpp"
#include "main/translate.hpp"
#include "main/view_binding.hpp"
#include "models/user_model.hpp"

#ifndef KORVANE_WEBSITE
#define KORVANE_WEBSITE ""
#endif

namespace korvane {

namespace {

// One slot for the whole process, shared by setSettingsLogOutDialog, which fills it, and the
// Logout button, which reads it. It starts empty, and callers test it before calling.
std::function<void(InstanceContext&)>& logOutOpener() {
  static std::function<void(InstanceContext&)> open;
  return open;
}

// Empties the layout from the front until takeAt returns null. takeAt hands the item to the
// caller, hence the delete, while the widget in it is a separate object and goes through
// retireView. Only widgets placed directly in the layout are retired; those inside a nested layout
// are not visited.
void clearLayout(QLayout* l) {
  while (QLayoutItem* item = l->takeAt(0)) {
    if (QWidget* w = item->widget()) retireView(w);
    delete item;
  }
}

// Whether the avatar view shows anything: a text that gives no image comes back as a bare
// widget, which gets no room here.
bool showsAvatar(QWidget* avatar) {
  // The class is compared exactly, so a subclass with its own meta-object counts as a picture even
  // without children, and a plain QWidget counts only when it holds something.
  return avatar->metaObject() != &QWidget::staticMetaObject || !avatar->children().isEmpty();
}

QLabel* elidedLabel(const QString& text, int pixelSize, bool semiBold, QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setTextFormat(Qt::PlainText);
  QFont f = l->font();
  f.setPixelSize(pixelSize);
  if (semiBold) f.setWeight(QFont::DemiBold);
  l->setFont(f);
  // The cut is measured with the font set above and made once, at 400 pixels; a later change of
  // font or width does not redo it. The tooltip keeps the whole text.
  l->setText(QFontMetrics(f).elidedText(text, Qt::ElideRight, 400));
  l->setToolTip(text);
  return l;
}

QWidget* userBox(InstanceContext& ctx, UserModel& user) {
  auto* box = new QFrame;
  box->setObjectName("UserBox");
  box->setAttribute(Qt::WA_StyledBackground);
  bindView(box, [box] {
    // The selector names this one frame, so the radius and background do not spread to the labels
    // inside it.
    box->setStyleSheet("QFrame#UserBox { border-radius: 10px; background-color: " +
                       box->palette().color(QPalette::AlternateBase).name() + "; }");
  });
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(12, 12, 12, 12);
  row->setSpacing(12);
  const QString avatar = QString::fromStdString(ctx.bind().mainResolveAvatarUrl(user.avatar().toStdString()));
  QWidget* picture = buildAvatarWidget(ctx, avatar, 44);
  if (showsAvatar(picture)) {
    auto* slot = new QWidget(box);
    slot->setObjectName("Avatar");
    auto* sl = new QVBoxLayout(slot);
    sl->setContentsMargins(0, 0, 0, 0);
    sl->addWidget(picture);
    row->addWidget(slot);
  } else {
    // The picture has not been put into a layout yet, so it is freed here by hand.
    delete picture;
  }
  auto* names = new QVBoxLayout;
  names->setSpacing(2);
  QLabel* name = elidedLabel(user.displayNameOrUserName().trimmed(), 16, true, box);
  name->setObjectName("DisplayName");
  QLabel* handle = elidedLabel("@" + user.userName(), 13, false, box);
  handle->setObjectName("UserHandle");
  handle->setTextInteractionFlags(Qt::TextSelectableByMouse);
  bindColor(handle, QPalette::WindowText, [handle] {
    QColor small = MyTheme::of(handle).onSurface;
    small.setAlphaF(0.7f);
    return small;
  });
  names->addWidget(name);
  names->addWidget(handle);
  row->addLayout(names, 1);
  return box;
}

// Makes the account card afresh from the user model's present state: one row with the Login button
// when signed out, the Logout button and the user box when signed in. Clearing first lets it run
// repeatedly on the same layout.
void fillAccount(InstanceContext& ctx, QVBoxLayout* l) {
  clearLayout(l);
  UserModel& user = userModelOf(ctx);
  InstanceContext* c = &ctx;
  std::vector<QWidget*> rows;
  QPushButton* action = nullptr;
  if (!user.isLogin()) {
    action = settingButton(ctx, "Login", [c] {
      spawn(
          [c]() -> QCoro::Task<> {
            auto opening = settingsLoginDialog(*c);
            co_await std::move(opening);
          },
          &c->log(), "login");
    });
  } else {
    action = new QPushButton;
    action->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    // The account is copied when the button is made, so another account shows only after the card
    // is filled again; the translated word is asked for each time the text is computed.
    bindText(action, [logout = translated(ctx, "Logout"), account = user.accountLabelWithHandle()] {
      return logout() + " (" + account + ")";
    });
    QObject::connect(action, &QPushButton::clicked, action, [c] {
      // The slot is read at the click, so a dialog registered after the button was made still
      // opens. With none registered the click does nothing.
      if (logOutOpener()) logOutOpener()(*c);
    });
  }
  action->setObjectName("AccountAction");
  rows.push_back(action);
  if (user.isLogin()) rows.push_back(userBox(ctx, user));
  l->addWidget(settingCard(ctx, "Account", rows));
}

struct AboutTexts {
  QString version, buildDate, fingerprint, id;
};

// Asks the core for the four texts one after another, each call starting once the previous answer
// has arrived. The context is held by reference across those suspensions and must outlive the
// task.
QCoro::Task<AboutTexts> readAbout(InstanceContext& ctx) {
  auto& core = ctx.bind();
  AboutTexts t;
  auto version = core.mainGetVersion();
  t.version = QString::fromStdString(co_await std::move(version));
  auto buildDate = core.mainGetBuildDate();
  t.buildDate = QString::fromStdString(co_await std::move(buildDate));
  auto fingerprint = core.mainGetFingerprint();
  t.fingerprint = QString::fromStdString(co_await std::move(fingerprint));
  auto id = core.mainGetMyId();
  t.id = QString::fromStdString(co_await std::move(id));
  co_return t;
}

// A tap on a label.
class TapFilter : public QObject {
 public:
  TapFilter(QObject* parent, std::function<void()> onTap) : QObject(parent), onTap_(std::move(onTap)) {}
  bool eventFilter(QObject* watched, QEvent* e) override {
    // Only the release of the left button counts and is consumed; presses and other buttons go on
    // to the label.
    if (e->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent*>(e)->button() == Qt::LeftButton) {
      onTap_();
      return true;
    }
    return QObject::eventFilter(watched, e);
  }

 private:
  std::function<void()> onTap_;
};

QWidget* aboutCard(InstanceContext& ctx, const AboutTexts& t) {
  std::vector<QWidget*> rows;
  const std::pair<const char*, QString> lines[] = {
      {"Version", t.version}, {"Build Date", t.buildDate}, {"Fingerprint", t.fingerprint}, {"ID", t.id}};
  for (const auto& [label, value] : lines) {
    auto* l = new QLabel;
    // Named by the untranslated label, for example "about:Build Date", so the name is the same in
    // every language.
    l->setObjectName(QString("about:") + label);
    l->setTextFormat(Qt::PlainText);
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    l->setWordWrap(true);
    // The value is copied because the array ends with this function while the binding lives on. A
    // version of 1.2 reads "Version: 1.2" in English.
    bindText(l, [tr = translated(ctx, label), value] { return tr() + ": " + value; });
    rows.push_back(l);
  }
  auto* website = new QLabel;
  website->setObjectName("Website");
  website->setTextFormat(Qt::PlainText);
  QFont f = website->font();
  f.setUnderline(true);
  website->setFont(f);
  website->setCursor(Qt::PointingHandCursor);
  bindText(website, translated(ctx, "Website"));
  bindColor(website, QPalette::WindowText, [website] { return MyTheme::of(website).primary; });
  InstanceContext* c = &ctx;
  // The label is the filter's parent, so the filter is deleted along with it.
  website->installEventFilter(new TapFilter(website, [c] {
    const QUrl url = settingsWebsite();
    UrlLauncher& launcher = c->single<UrlLauncher>();
    // A launcher set on the instance takes precedence over the desktop's own URL handler.
    if (launcher.open) launcher.open(url);
    else QDesktopServices::openUrl(url);
  }));
  rows.push_back(website);
  return settingCard(ctx, "About " + ctx.options().appName(), rows);
}

}  // namespace

QUrl settingsWebsite() { return QUrl(QStringLiteral(KORVANE_WEBSITE)); }

void setSettingsLogOutDialog(std::function<void(InstanceContext&)> open) { logOutOpener() = std::move(open); }

QWidget* makeAccountTab(InstanceContext& ctx) {
  InstanceContext* c = &ctx;
  return new SettingTabView(ctx, "_Account", [c](SettingTabView*, QVBoxLayout* col) {
    auto* holder = new QWidget;
    holder->setObjectName("AccountHolder");
    auto* l = new QVBoxLayout(holder);
    l->setContentsMargins(0, 0, 0, 0);
    UserModel& user = userModelOf(*c);
    // One sign-in changes several of the user's values: the card is made once for them.
    auto pending = std::make_shared<bool>(false);
    // The holder is the timer's context object: if it is destroyed before the timer fires, the
    // refill is dropped and the layout, which the holder owns, is not touched.
    QPointer<QWidget> guard(holder);
    auto refill = [c, l, pending, guard] {
      if (*pending) return;
      *pending = true;
      // Waits for the next turn of the event loop. If a sign-in changes all three values, the
      // first notice starts the timer, the other two return early, and one fill sees them all. The
      // flag, shared by all copies of the handler, is cleared before filling, so a change during
      // the fill schedules another.
      QTimer::singleShot(0, guard, [c, l, pending] {
        *pending = false;
        fillAccount(*c, l);
      });
    };
    // These values trigger a refill; anything else the card comes to show needs its notifier here
    // too.
    for (Notifier* n : std::initializer_list<Notifier*>{&user.userName, &user.displayName, &user.avatar})
      n->listen(holder, refill);
    // The first fill is direct, so the tab has its card without waiting for a notice.
    fillAccount(*c, l);
    col->addWidget(holder);
  });
}

QWidget* makeAboutTab(InstanceContext& ctx) {
  InstanceContext* c = &ctx;
  return new SettingTabView(ctx, "_About", [c](SettingTabView*, QVBoxLayout* col) {
    // The texts are read again each time the tab is built, and the card is made from the complete
    // set.
    QWidget* about = futureBuilder<AboutTexts>(*c, readAbout(*c),
                                               [c](const AboutTexts& t) { return aboutCard(*c, t); });
    about->setObjectName("AboutHolder");
    col->addWidget(about);
  });
}

}  // namespace korvane
