/*
 * Takes a new ID from the user, checks it and asks the core to change it. One state object owned
 * by the dialog's content holds the message, the busy flag and the trimmed text, and the field,
 * counter, chips and progress bar are bound to it. Submit stops at the first check that fails;
 * otherwise it starts the change and then a polling task, which closes the dialog on success or
 * puts the core's error into the message. That task can outlive the dialog, so it holds guarded
 * pointers to the widgets and state.
 */
#include "common/widgets/dialog/change_id_dialog.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QVBoxLayout>

#include "common/observable.hpp"
#include "common/tasks.hpp"
#include "common/widgets/dialog/dialog_fields.hpp"
#include "common/widgets/dialog/settings_dialog_parts.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/dialogs/dialog_manager.hpp"
#include "main/dialogs/msgbox.hpp"
#include "main/instance_context.hpp"
#include "main/translate.hpp"
#include "main/view_binding.hpp"

namespace korvane {

// Runs the whole rule set instead of stopping at the first failure, so two broken rules A and B
// give the translated "Prompt" followed by ":  A, B". An empty result is what submit takes as
// permission to go on.
QString changeIdRuleMessage(InstanceContext& ctx, const QString& newId) {
  QStringList failing;
  for (auto& rule : changeIdRules())
    if (!rule->validate(newId)) failing << rule->name(ctx);
  if (failing.isEmpty()) return {};
  return ctx.translator().translate("Prompt") + ":  " + failing.join(", ");
}

namespace {

struct ChangeIdState : QObject {
  Rx<QString> message;
  Rx<bool> inProgress{false};
  // The trimmed text, which the counter and chips read; the line edit itself keeps the spaces as
  // typed.
  Rx<QString> current;
};

}  // namespace

void changeIdDialog(InstanceContext& ctx) {
  OverlayDialogManager& m = dialogManagerOf(ctx);
  auto result = m.show<bool>([&ctx](DialogRebuild rebuild, DialogClose<bool> close, QWidget*) -> QWidget* {
    auto* content = new QWidget;
    content->setObjectName("ChangeIdDialog");
    auto* state = new ChangeIdState;
    // Ties the state to the content, so the bindings' raw `state` pointers share the lifetime of
    // the widgets they update.
    state->setParent(content);
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(0, 0, 0, 0);
    col->addWidget(selectableText(ctx, "id_change_tip", content));

    QPointer<QLineEdit> controller = new QLineEdit;
    controller->setObjectName("NewId");
    DialogTextFieldOptions options;
    // The limit counts the text as typed, before trimming: a leading space uses up one of the 16
    // places, while the counter leaves it out.
    options.maxLength = kIdMaxLength;
    auto* field = new DialogTextField(controller, std::nullopt, QString(), std::move(options), content);
    auto* counter = new QLabel;
    counter->setObjectName("IdCounter");
    counter->setStyleSheet("QLabel { color: grey; font-size: 12pt; }");
    // The counter sits inside the field's box, after the text.
    auto* counterBox = new QHBoxLayout(controller);
    counterBox->setContentsMargins(0, 0, 8, 0);
    counterBox->addStretch(1);
    counterBox->addWidget(counter);
    bindView(field, [field, state, &ctx] {
      field->setTitle(ctx.translator().translate("Your new ID"));
      const QString msg = state->message.value();
      field->setErrorText(msg.isEmpty() ? std::nullopt : std::optional<QString>(ctx.translator().translate(msg)));
    });
    bindView(counter, [counter, state] { counter->setText(QString::number(state->current.value().size()) + "/16"); });
    col->addWidget(field);

    auto* chips = new FlowRow(4, 8, content);
    chips->setObjectName("RuleChips");
    // Shared because the binding's lambda needs the rules after this builder returns, and a vector
    // of unique_ptr captured by value would make the lambda impossible to copy.
    auto rules = std::make_shared<std::vector<std::unique_ptr<ValidationRule>>>(changeIdRules());
    std::vector<QLabel*> chipViews;
    for (std::size_t i = 0; i < rules->size(); ++i) chipViews.push_back(ruleChip(chips));
    for (QLabel* c : chipViews) chips->addItem(c);
    bindView(chips, [chips, chipViews, rules, state, &ctx] {
      for (std::size_t i = 0; i < chipViews.size(); ++i) {
        chipViews[i]->setText((*rules)[i]->name(ctx));
        paintRuleChip(chipViews[i], (*rules)[i]->validate(state->current.value()));
      }
      // The rule names change width with the language, so the row has to be flowed again after the
      // texts are set.
      chips->relayout();
    });
    col->addWidget(chips);

    auto* progress = linearProgress(content);
    bindView(progress, [progress, state] { progress->setVisible(state->inProgress.value()); });
    col->addWidget(progress);

    QObject::connect(controller, &QLineEdit::textChanged, content, [state, rebuild](const QString& t) {
      state->current.set(t.trimmed());
      // An error describes the ID that was submitted, so the first edit after it removes it.
      state->message.set(QString());
      rebuild();
    });

    QPointer<QWidget> alive = content;
    auto submit = [&ctx, state, controller, close, rebuild, alive] {
      ctx.log().print("onSubmit");
      if (!controller) return;
      const QString newId = controller->text().trimmed();
      const QString ruleMessage = changeIdRuleMessage(ctx, newId);
      if (!ruleMessage.isEmpty()) {
        state->message.set(ruleMessage);
        rebuild();
        return;
      }
      state->message.set(QString());
      state->inProgress.set(true);
      rebuild();
      // Only starts the change; its result is not awaited here. The outcome comes from the status
      // polled below, so this call has to come before the first status read.
      detachAwait(ctx.bind().mainChangeId(newId.toStdString()), &ctx.log(), "main_change_id");
      InstanceContext* c = &ctx;
      spawn(
          [c, state = QPointer<ChangeIdState>(state), close, rebuild, alive]() -> QCoro::Task<> {
            auto first = c->bind().mainGetAsyncStatus();
            std::string status = co_await first;
            // The status is read until the core is done, even after the dialog has gone;
            // the outcome then has nobody to go to.
            while (status == " ") {
              // A single space means the core is still working, an empty status means success, and
              // other text is an error. Waiting between reads lets the event loop run, so the
              // dialog stays responsive.
              co_await sleepFor(c->timers(), kAsyncStatusPollMs);
              auto next = c->bind().mainGetAsyncStatus();
              status = co_await next;
            }
            if (!alive || !state) co_return;
            if (status.empty()) {
              close(true);
              co_return;
            }
            Translator& tr = c->translator();
            state->inProgress.set(false);
            state->message.set(tr.translate("Prompt") + ": " + tr.translate(QString::fromStdString(status)));
            rebuild();
          },
          &ctx.log(), "changeIdDialog");
    };
    // Closes without a value, unlike the `true` of a successful change. It does not withdraw a
    // change already handed to the core.
    auto cancel = [close] { close(std::nullopt); };
    return cancelOkDialog(ctx, dialogTitle(ctx, "Change ID"), content, submit, cancel);
  });
  if (result.failed()) ctx.log().print(result.errorText());
}

}  // namespace korvane
