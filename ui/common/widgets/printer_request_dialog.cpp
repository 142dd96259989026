/*
 * Turns a "printer_request" event into a dialog and sends the core the printer to use.
 * handlePrinterRequest checks the event, loads the stored printer options and hands the dialog
 * manager a builder for the content. The choices live in Rx values: the radio buttons and rows set
 * them and call rebuild, and the bound views read them back to show the state. On OK the core gets
 * its answer and the choice is stored if asked for; on Cancel no answer is sent. Both closures run
 * after the handler has returned, so they hold copies and first check that the manager still
 * exists.
 */
#include "common/widgets/printer_request_dialog.hpp"

#include <QCheckBox>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QRadioButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>

#include "common/observable.hpp"
#include "common/tasks.hpp"
#include "common/widgets/dialog/settings_dialog_parts.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/dialogs/dialog_manager.hpp"
#include "main/dialogs/msgbox.hpp"
#include "main/instance_context.hpp"
#include "main/options.hpp"
#include "main/printer_options.hpp"
#include "main/theme.hpp"
#include "main/translate.hpp"
#include "main/view_binding.hpp"

namespace korvane {

namespace {

constexpr int kRowHeight = 30;
constexpr int kListWidth = 500;
constexpr const char* kSaveOption = "allow-printer-dialog-save";
constexpr const char* kAutoPrintOption = "allow-printer-auto-print";
const QColor kAccentBlue(44, 140, 255);

// One printer of the list: the name on a rounded background, tapped to choose it.
class PrinterRow : public QWidget {
 public:
  PrinterRow(QString name, std::function<void()> onTap, QWidget* parent)
      : QWidget(parent), name_(std::move(name)), onTap_(std::move(onTap)) {
    setObjectName("PrinterRow");
    setFixedHeight(kRowHeight);
    setAccessibleName(name_);
  }
  void setBackground(QColor c) {
    background_ = c;
    update();
  }
  const QString& name() const { return name_; }
  QColor background() const { return background_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(background_);
    p.drawRoundedRect(rect(), 5, 5);
    QFont f = font();
    f.setPixelSize(14);
    p.setFont(f);
    p.setPen(palette().color(QPalette::WindowText));
    p.drawText(rect().adjusted(10, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, name_);
  }
  // The tap counts on release and only inside the row, so dragging off the row before letting go
  // leaves the choice as it was.
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) onTap_();
  }

 private:
  QString name_;
  std::function<void()> onTap_;
  QColor background_;
};

void storeText(InstanceContext& ctx, const char* key, const QString& value) {
  detachAwait(ctx.bind().mainSetLocalOption(key, value.toStdString()), &ctx.log(), std::string("set ") + key);
}

void storeBool(InstanceContext& ctx, const char* key, bool on) {
  detach(ctx.options().mainSetLocalBoolOption(key, on), &ctx.log(), std::string("set ") + key);
}

}  // namespace

// No printers give 3 * 30 = 90, five give 150, and twenty stop at 8 * 30 = 240, the rest being
// reached by scrolling.
int printerListHeight(int printers) { return kRowHeight * std::clamp(printers, 3, 8); }

void handlePrinterRequest(OverlayDialogManager& dialogManager, const nlohmann::ordered_json& event, QUuid sessionId) {
  InstanceContext& ctx = dialogManager.context();
  auto id = event.find("id");
  auto path = event.find("path");
  // The order matters: each iterator is compared with end() before its type is read, as end() must
  // not be dereferenced.
  if (id == event.end() || !id->is_number_integer() || path == event.end() || !path->is_string()) {
    ctx.log().print("printer_request: the event has no integer \"id\" and text \"path\"; ignored");
    return;
  }
  // Copied out of the event, which is only borrowed for this call, while the answer is sent on a
  // later click.
  const int jobId = id->get<int>();
  const std::string jobPath = path->get<std::string>();
  const PrinterOptions loaded = PrinterOptions::load(ctx);
  // The button closures keep a plain pointer to the manager; this token tells them whether it
  // still exists.
  std::weak_ptr<bool> alive = dialogManager.aliveToken();
  OverlayDialogManager* m = &dialogManager;

  auto result = dialogManager.show<bool>([&](DialogRebuild rebuild, DialogClose<bool> close, QWidget*) -> QWidget* {
    auto* content = new QWidget;
    content->setObjectName("PrinterRequestDialog");
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(0, 0, 0, 0);
    // The dialog's state lives with its content.
    auto* action = new Rx<QString>(loaded.action == kPrinterActionDismiss ? QString() : loaded.action);
    // An empty action stands for the default printer. A stored dismiss action also starts as
    // empty, since neither radio button represents it.
    action->setParent(content);
    auto* selected = new Rx<QString>(loaded.printerName);
    selected->setParent(content);
    auto* save = new Rx<bool>(ctx.options().mainGetLocalBoolOptionSync(kSaveOption));
    save->setParent(content);
    auto* dontShow = new Rx<bool>(false);
    dontShow->setParent(content);

    auto* tip = new QLabel(content);
    tip->setObjectName("PrintTip");
    tip->setWordWrap(true);
    bindText(tip, translated(ctx, "print-incoming-job-confirm-tip"));
    col->addWidget(tip);

    auto* useDefault = new QRadioButton(content);
    useDefault->setObjectName("UseDefaultPrinter");
    bindText(useDefault, translated(ctx, "use-the-default-printer-tip"));
    auto* useSelected = new QRadioButton(content);
    useSelected->setObjectName("UseSelectedPrinter");
    bindText(useSelected, translated(ctx, "use-the-selected-printer-tip"));
    col->addWidget(useDefault);
    col->addWidget(useSelected);
    // clicked is not emitted by setChecked, so the view below can set the buttons without writing
    // the action again and starting another rebuild.
    QObject::connect(useDefault, &QRadioButton::clicked, content, [action, rebuild] {
      action->set(QString());
      rebuild();
    });
    QObject::connect(useSelected, &QRadioButton::clicked, content, [action, rebuild] {
      action->set(kPrinterActionSelected);
      rebuild();
    });
    // One binding drives both buttons. Qt ignores setChecked(false) on the checked button of an
    // auto-exclusive group, so when the choice moves to the selected printer it is the second
    // call, checking useSelected, that clears useDefault.
    bindView(useDefault, [useDefault, useSelected, action] {
      const bool chosen = action->value() == kPrinterActionSelected;
      useDefault->setChecked(!chosen);
      useSelected->setChecked(chosen);
    });

    auto* scroll = new QScrollArea(content);
    scroll->setObjectName("PrinterList");
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setFixedSize(kListWidth, printerListHeight(static_cast<int>(loaded.printerNames.size())));
    auto* rows = new QWidget;
    auto* rowsLayout = new QVBoxLayout(rows);
    rowsLayout->setContentsMargins(0, 0, 0, 0);
    rowsLayout->setSpacing(0);
    for (const QString& name : loaded.printerNames) {
      auto* row = new PrinterRow(
          name,
          [action, selected, name, rebuild] {
            // A row chooses its printer only while printing on the chosen printer.
            if (action->value() != kPrinterActionSelected) return;
            selected->set(name);
            rebuild();
          },
          rows);
      bindView(row, [row, action, selected] {
        const bool isSelected = selected->value() == row->name();
        QColor blue = kAccentBlue;
        // While the default printer is in use, the remembered row stays marked at half opacity,
        // matching the tap handler, which ignores taps then.
        if (action->value() != kPrinterActionSelected) blue.setAlphaF(0.5);
        row->setBackground(isSelected ? blue : MyTheme::of(row).cardColor);
      });
      rowsLayout->addWidget(row);
    }
    // With one or two printers the list is still 90 high; the stretch takes up the spare height,
    // so the rows stay together at the top.
    rowsLayout->addStretch(1);
    scroll->setWidget(rows);
    col->addWidget(scroll);

    auto* saveBox = new QCheckBox(content);
    saveBox->setObjectName("SaveSettings");
    bindText(saveBox, translated(ctx, "save-settings-tip"));
    saveBox->setChecked(save->value());
    // Connected after setChecked, so showing the stored state writes nothing. A later toggle is
    // stored at once and stays stored even if the dialog is then cancelled.
    QObject::connect(saveBox, &QCheckBox::toggled, content, [save, &ctx](bool on) {
      save->set(on);
      storeBool(ctx, kSaveOption, on);
    });
    col->addWidget(saveBox);
    auto* dontShowBox = new QCheckBox(content);
    dontShowBox->setObjectName("DontShowAgain");
    bindText(dontShowBox, translated(ctx, "dont-show-again-tip"));
    QObject::connect(dontShowBox, &QCheckBox::toggled, content, [dontShow](bool on) { dontShow->set(on); });
    col->addWidget(dontShowBox);

    auto submit = [m, alive, close, sessionId, jobId, jobPath, action, selected, save, dontShow] {
      // Must come before any use of m, which dangles once the token has expired.
      if (alive.expired()) return;
      InstanceContext& c = m->context();
      const QString chosenAction = action->value();
      // An empty action sends an empty printer name even when a row is still marked, so a dimmed
      // choice is never sent.
      const QString printer = chosenAction.isEmpty() ? QString() : selected->value();
      detachAwait(c.bind().sessionPrinterResponse(sessionId, jobId, jobPath, printer.toStdString()), &c.log(),
                  "session_printer_response");
      // Either tick remembers the answer. For the default printer both texts are stored empty,
      // which replaces a printer name remembered earlier.
      if (save->value() || dontShow->value()) {
        storeText(c, kPrinterSelectedNameOption, printer);
        storeText(c, kPrinterJobActionOption, chosenAction);
      }
      if (dontShow->value()) storeBool(c, kAutoPrintOption, true);
      close(std::nullopt);
    };
    // Cancelling with "don't show again" ticked stores the dismiss action and leaves the stored
    // printer name and the auto-print option alone. Without the tick it stores nothing.
    auto cancel = [m, alive, close, dontShow] {
      if (alive.expired()) return;
      if (dontShow->value()) storeText(m->context(), kPrinterJobActionOption, kPrinterActionDismiss);
      close(std::nullopt);
    };

    QLabel* title = dialogTitle(ctx, "Incoming Print Job");
    CustomAlertDialog::Fields f;
    f.title = title;
    f.content = content;
    f.maxContentWidth = kListWidth;
    // The buttons and the dialog's own submit and cancel hooks share the same closures, so both
    // ways out store and answer alike.
    f.actions = {dialogButton(ctx, "OK", submit), dialogButton(ctx, "Cancel", cancel, {.isOutline = true})};
    f.onSubmit = submit;
    f.onCancel = cancel;
    return new CustomAlertDialog(std::move(f));
  });
  if (result.failed()) ctx.log().print(result.errorText());
}

}  // namespace korvane
