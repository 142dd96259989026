/*
 * Builds the page that gathers a folder and three options, then hands them to the core to install.
 * The constructor reads the starting options from the core, builds the controls and puts them into
 * a tab bar as its one tab. The option flags, installing_ and enabled_ are observables: clicks
 * change them, and listeners set at build time redraw the boxes, the progress bar and the buttons.
 * Accepting turns enabled_ off, which also blocks the folder picker and the option rows. The page
 * takes over the window's close handler, so the tab bar must exist first.
 */
#include "desktop/pages/install_page.hpp"

#include <QCheckBox>
#include <QDir>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include "common/tasks.hpp"
#include "desktop/pages/desktop_setting_page.hpp"
#include "desktop/widgets/tabbar/tabbar_widget.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/app_shell.hpp"
#include "main/dialogs/icons.hpp"
#include "main/dialogs/msgbox.hpp"
#include "main/instance_context.hpp"
#include "main/options.hpp"
#include "main/style.hpp"
#include "main/tab_controller.hpp"
#include "main/translate.hpp"
#include "main/view_binding.hpp"
#include "main/window_hub.hpp"
#include "models/session_model/session_ffi.hpp"

#ifndef KORVANE_LICENSE_URL
#define KORVANE_LICENSE_URL "https://korvane.example/eula"
#endif

namespace korvane {

using Json = nlohmann::ordered_json;

QString licenseUrl() { return QStringLiteral(KORVANE_LICENSE_URL); }

InstallOptions installOptionsFrom(const QString& text, std::optional<QString>* failure) {
  InstallOptions o;
  // With exceptions off, broken text comes back as a discarded value, which is no object either,
  // so both kinds of bad input take the branch below.
  const Json j = Json::parse(text.toStdString(), nullptr, false);
  if (!j.is_object()) {
    if (failure) *failure = "install options are not a JSON object: " + text.left(200);
    return o;
  }
  // The values are texts ("0", "1"); a number is read as its decimal text.
  auto value = [&j](const char* key) -> std::optional<std::string> {
    if (!j.contains(key)) return std::nullopt;
    const Json& v = j[key];
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_integer()) return v.dump();
    // A boolean, null, fraction, list or object becomes a text equal to neither "0" nor "1", so
    // such a value leaves the option at its default.
    return std::string("?");
  };
  // Shortcuts are off only for "0" and the printer is on only for "1", so missing or odd values
  // fall to the defaults. For example {"STARTMENUSHORTCUTS": 0, "PRINTER": "1"} gives false, true,
  // true.
  o.startMenu = value("STARTMENUSHORTCUTS") != std::optional<std::string>("0");
  o.desktopIcon = value("DESKTOPSHORTCUTS") != std::optional<std::string>("0");
  o.printer = value("PRINTER") == std::optional<std::string>("1");
  return o;
}

QString installOptionsText(bool startMenu, bool desktopIcon, bool printer) {
  QString s;
  // Each word brings its own leading space, so start menu and printer alone give " startmenu
  // printer", and no option at all gives an empty text.
  if (startMenu) s += " startmenu";
  if (desktopIcon) s += " desktopicon";
  if (printer) s += " printer";
  return s;
}

namespace {

constexpr char16_t kFolder = 0xE2C7;
constexpr char16_t kLaunch = 0xE895;
constexpr char16_t kScreenShare = 0xE0E2;
constexpr char16_t kCheck = 0xE5CA;

// A row that flips its option when it or its box is pressed, unless the page's controls
// are off; the box never toggles by itself.
class OptionRow : public QWidget {
 public:
  // The row holds a reference to enabled and reads it at each press, so a change made after
  // construction counts at once.
  OptionRow(Rx<bool>& enabled, std::function<void()> flip, QWidget* parent = nullptr)
      : QWidget(parent), enabled_(enabled), flip_(std::move(flip)) {
    setCursor(Qt::PointingHandCursor);
  }
  void takeOver(QWidget* part) { part->installEventFilter(this); }

 protected:
  // A plain QWidget ignores the press and passes it to its parent, and the release would then go
  // there too; accepting it brings the release to this row.
  void mousePressEvent(QMouseEvent* e) override { e->accept(); }
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) press();
  }
  bool eventFilter(QObject*, QEvent* e) override {
    switch (e->type()) {
      // Swallowing the press keeps the box from toggling itself; its state then comes from the
      // flag alone. The second press of a double click is swallowed as well, yet its release still
      // flips, so a double click flips twice.
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonDblClick: return true;
      case QEvent::MouseButtonRelease:
        if (static_cast<QMouseEvent*>(e)->button() == Qt::LeftButton) press();
        return true;
      default: return false;
    }
  }

 private:
  void press() {
    if (enabled_.value()) flip_();
  }
  Rx<bool>& enabled_;
  std::function<void()> flip_;
};

// Underlined link text that runs its action when clicked.
class LinkLabel : public QLabel {
 public:
  LinkLabel(const QString& text, std::function<void()> action, QWidget* parent)
      : QLabel(text, parent), action_(std::move(action)) {
    // Keeps a translated text from being read as markup, which QLabel would otherwise guess from
    // its content.
    setTextFormat(Qt::PlainText);
    setCursor(Qt::PointingHandCursor);
    QFont f = font();
    f.setUnderline(true);
    setFont(f);
    setStyleSheet("QLabel { color: #2196F3; }");
  }

 protected:
  void mousePressEvent(QMouseEvent* e) override { e->accept(); }
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) action_();
  }

 private:
  std::function<void()> action_;
};

}  // namespace

// The flags are filled before buildBody reads them, and the controller is registered and given its
// tab before the bar is made from it.
InstallPage::InstallPage(InstanceContext& ctx, InstallPageSeams seams, QWidget* parent)
    : QWidget(parent),
      ctx_(ctx),
      seams_(std::move(seams)),
      tabs_(std::make_shared<DesktopTabController>(ctx, DesktopTabType::main)) {
  setObjectName("InstallPage");
  setAutoFillBackground(true);
  if (!seams_.pickFolder) seams_.pickFolder = systemFolderPicker;
  std::optional<QString> failure;
  const InstallOptions o = installOptionsFrom(QString::fromStdString(ctx.bind().installInstallOptions()), &failure);
  if (failure) ctx.log().print("[InstallPage] " + *failure + "; the defaults hold");
  startMenu_.set(o.startMenu);
  desktopIcon_.set(o.desktopIcon);
  printer_.set(o.printer);

  ctx.registry().put<DesktopTabController>(tabs_);
  body_ = buildBody();
  tabs_->add(TabInfo{.key = "install", .label = "install", .canClose = false, .page = body_});

  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  DesktopTabOptions opts;
  opts.showMaximize = false;
  tab_ = new DesktopTab(ctx, *tabs_, std::move(opts), this);
  l->addWidget(tab_);
  // The tab bar set the window's close handler as it was made; the page closes the
  // global session first and then lets the window close the way the bar does.
  AppShell& shell = shellOf(ctx);
  // Kept so that onWindowClose can still run the bar's own closing steps; reading it after the
  // replacement below would give the page's handler and make it call itself.
  tabCloseHandler_ = shell.windowCloseHandler;
  // The shell holds this handler and may outlive the page, so it checks a guarded pointer instead
  // of using this.
  QPointer<InstallPage> self(this);
  shell.windowCloseHandler = [self] {
    if (self) self->onWindowClose();
  };
}

InstallPage::~InstallPage() {
  shellOf(ctx_).windowCloseHandler = nullptr;
  // The bar goes while the controller it observes is still there.
  delete tab_;
  tab_ = nullptr;
  // Removes the registration only if it still points to this page's controller, so one put there
  // by another page stays.
  if (ctx_.registry().tryFind<DesktopTabController>() == tabs_) ctx_.registry().remove<DesktopTabController>();
}

QString InstallPage::path() const { return pathField_ ? pathField_->text() : QString(); }

// The flag holds the state and the box only mirrors it: a click on the row, box or label flips the
// flag, whose listener then sets the box.
QWidget* InstallPage::optionRow(const QString& name, std::function<QString()> label, Rx<bool>& flag) {
  Rx<bool>* f = &flag;
  auto* row = new OptionRow(enabled_, [f] { f->set(!f->value()); });
  row->setObjectName(name);
  auto* l = new QHBoxLayout(row);
  l->setContentsMargins(0, 2, 0, 2);
  auto* box = new QCheckBox(row);
  box->setObjectName(name + "Box");
  box->setFocusPolicy(Qt::NoFocus);
  row->takeOver(box);
  auto apply = [box, f] { box->setChecked(f->value()); };
  apply();
  flag.listen(box, apply);
  l->addWidget(box);
  auto* text = new QLabel(row);
  text->setObjectName(name + "Label");
  text->setTextFormat(Qt::PlainText);
  bindText(text, std::move(label));
  row->takeOver(text);
  l->addWidget(text);
  l->addStretch(1);
  return row;
}

QWidget* InstallPage::buildBody() {
  InstanceContext& ctx = ctx_;
  Translator& tr = ctx.translator();
  auto* body = new QWidget;
  body->setObjectName("install");
  body->setAutoFillBackground(true);
  auto* col = new QVBoxLayout(body);
  col->setContentsMargins(30, 20, 30, 20);
  col->setSpacing(12);

  auto* title = new QLabel(tr.translate("Installation"), body);
  title->setObjectName("InstallTitle");
  setTextStyle(title, TextStyle::titleLarge);
  QFont tf = title->font();
  tf.setPixelSize(22);
  title->setFont(tf);
  col->addWidget(title);

  auto* pathRow = new QHBoxLayout;
  auto* pathLabel = new QLabel(tr.translate("Installation Path") + ":", body);
  pathRow->addWidget(pathLabel);
  pathField_ = new QLineEdit(QString::fromStdString(ctx.bind().installInstallPath()), body);
  pathField_->setObjectName("InstallPath");
  pathField_->setReadOnly(true);
  pathField_->setFocusPolicy(Qt::NoFocus);
  pathRow->addWidget(pathField_, 1);
  const QColor iconColor = palette().color(QPalette::ButtonText);
  auto* change = new QPushButton(materialIcon(kFolder, 16, QColor(Qt::white)), tr.translate("Change Path"), body);
  change->setObjectName("ChangePath");
  connect(change, &QPushButton::clicked, this, [this] { changePath(); });
  pathRow->addWidget(change);
  col->addLayout(pathRow);

  InstanceContext* c = &ctx;
  col->addWidget(optionRow("StartMenu", translated(ctx, "Create start menu shortcuts"), startMenu_));
  col->addWidget(optionRow("DesktopIcon", translated(ctx, "Create desktop icon"), desktopIcon_));
  col->addWidget(optionRow("Printer", [c] { return c->translator().translate("Install {" + c->options().appName() + "} Printer"); },
                           printer_));

  auto* notice = new QFrame(body);
  notice->setObjectName("AgreementNotice");
  notice->setFrameShape(QFrame::StyledPanel);
  // The name in the selector matters: QLabel derives from QFrame, so a bare QFrame rule would draw
  // the border around the labels inside as well.
  notice->setStyleSheet("QFrame#AgreementNotice { border: 1px solid palette(mid); border-radius: 8px; }");
  auto* nl = new QHBoxLayout(notice);
  nl->setContentsMargins(12, 10, 12, 10);
  auto* info = new QLabel(notice);
  info->setPixmap(materialPixmap(MaterialIcon::info, 20, QColor(0x21, 0x96, 0xF3)));
  nl->addWidget(info, 0, Qt::AlignTop);
  auto* ncol = new QVBoxLayout;
  auto* tip = new QLabel(tr.translate("agreement_tip"), notice);
  tip->setObjectName("AgreementTip");
  tip->setTextFormat(Qt::PlainText);
  tip->setWordWrap(true);
  ncol->addWidget(tip);
  auto* linkRow = new QHBoxLayout;
  auto* link = new LinkLabel(tr.translate("End-user license agreement"), [c] {
    c->single<UrlLauncher>().openWebLink(licenseUrl());
  }, notice);
  link->setObjectName("LicenseLink");
  link->setToolTip(licenseUrl());
  linkRow->addWidget(link);
  auto* launch = new QLabel(notice);
  launch->setPixmap(materialPixmap(kLaunch, 16, QColor(0x21, 0x96, 0xF3)));
  linkRow->addWidget(launch);
  linkRow->addStretch(1);
  ncol->addLayout(linkRow);
  nl->addLayout(ncol, 1);
  col->addWidget(notice);
  col->addStretch(1);

  auto* buttons = new QHBoxLayout;
  auto* progress = new QProgressBar(body);
  progress->setObjectName("InstallProgress");
  progress->setRange(0, 0);  // the core reports no share
  progress->setTextVisible(false);
  progress->setFixedHeight(6);
  buttons->addWidget(progress, 1);
  // Takes the same stretch as the progress bar and shows just when the bar is hidden, so the
  // buttons don't shift as an installation starts.
  auto* spacer = new QWidget(body);
  spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  buttons->addWidget(spacer, 1);
  auto apply = [progress, spacer, this] {
    progress->setVisible(installing_.value());
    spacer->setVisible(!installing_.value());
  };
  apply();
  installing_.listen(progress, apply);

  std::vector<QPushButton*> all;
  auto* cancel = new QPushButton(materialIcon(MaterialIcon::close, 16, iconColor), tr.translate("Cancel"), body);
  cancel->setObjectName("InstallCancel");
  setButtonStyle(cancel, ButtonStyle::outlined);
  connect(cancel, &QPushButton::clicked, this, [c] {
    AppShell& shell = shellOf(*c);
    if (shell.hub().isOpen(shell.windowId())) shell.hub().window(shell.windowId())->close();
  });
  all.push_back(cancel);
  auto* accept = new QPushButton(materialIcon(kCheck, 16, QColor(Qt::white)), tr.translate("Accept and Install"), body);
  accept->setObjectName("AcceptAndInstall");
  setButtonStyle(accept, ButtonStyle::filled);
  connect(accept, &QPushButton::clicked, this, [this] { acceptAndInstall(); });
  all.push_back(accept);
  if (!ctx.bind().installShowRunWithoutInstall()) {
    auto* run = new QPushButton(materialIcon(kScreenShare, 16, iconColor), tr.translate("Run without install"), body);
    run->setObjectName("RunWithoutInstall");
    setButtonStyle(run, ButtonStyle::outlined);
    connect(run, &QPushButton::clicked, this,
            [c] { detachAwait(c->bind().installRunWithoutInstall(), &c->log(), "install_run_without_install"); });
    all.push_back(run);
  }
  for (QPushButton* b : all) buttons->addWidget(b);
  col->addLayout(buttons);

  // Copies the vector of pointers, since the local one ends with this function. Cancel is in it
  // too, so an accepted installation disables that button along with the others.
  auto enable = [this, all, change] {
    for (QPushButton* b : all) b->setEnabled(enabled_.value());
    change->setEnabled(enabled_.value());
  };
  enable();
  enabled_.listen(body, enable);
  return body;
}

void InstallPage::changePath() {
  // Two guards: no change once accepted, and no second picker while one is open.
  if (!enabled_.value() || pickingFolder_) return;
  pickingFolder_ = true;
  // The page can be destroyed during either wait below, so self is checked after each one before a
  // member is touched; the context is reached through its own pointer.
  QPointer<InstallPage> self(this);
  InstanceContext* c = &ctx_;
  spawn(
      [self, c]() -> QCoro::Task<> {
        auto picking = self->seams_.pickFolder(self->path());
        std::optional<QString> picked = co_await std::move(picking);
        if (!self) co_return;
        if (!picked) {
          self->pickingFolder_ = false;
          co_return;
        }
        auto name = c->bind().mainGetAppName();
        const std::string appName = co_await name;
        if (!self) co_return;
        self->pickingFolder_ = false;
        // Accept may have come while the picker was open: then the folder stays.
        if (!self->enabled_.value()) co_return;
        // The app's name is added as a subfolder: picking /opt with the name Demo gives /opt/Demo.
        self->pathField_->setText(QDir(*picked).filePath(QString::fromStdString(appName)));
      },
      &ctx_.log(), "[InstallPage] Change Path");
}

void InstallPage::acceptAndInstall() {
  if (!enabled_.value()) return;
  // Turning enabled_ off before anything else makes a second click fall out at the check above and
  // freezes the path and options that are read below.
  enabled_.set(false);
  installing_.set(true);
  const QString options = installOptionsText(startMenu_.value(), desktopIcon_.value(), printer_.value());
  detachAwait(ctx_.bind().installInstallMe(options.toStdString(), path().toStdString()), &ctx_.log(),
              "install_install_me");
}

// The session, if there is one, is closed without waiting for it. The hub's hold on closing is
// lifted before the bar's handler runs, because that handler carries on the close.
void InstallPage::onWindowClose() {
  if (std::shared_ptr<FFI> ffi = ctx_.globalFFI()) detach(ffi->close(), &ctx_.log(), "FFI.close");
  AppShell& shell = shellOf(ctx_);
  shell.hub().setPreventClose(shell.windowId(), false);
  if (tabCloseHandler_) tabCloseHandler_();
}

}  // namespace korvane
