/*
 * Edits the server configuration in an overlay dialog and saves it through setServerConfig.
 * showServerSettings reads the stored options and passes them on as a ServerConfig to
 * showServerSettingsWithValue, which builds the form. The error texts and the progress flag live
 * in a ServerSettingsState owned by the dialog's content, and a bound view carries them to the
 * fields and the progress bar. Saving runs as a spawned task that may outlast the dialog, so it
 * checks that the dialog still exists before it touches it again.
 */
#include "common/widgets/dialog/server_settings_dialog.hpp"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include "common/json_text.hpp"
#include "common/observable.hpp"
#include "common/tasks.hpp"
#include "common/widgets/dialog/dialog_fields.hpp"
#include "common/widgets/dialog/settings_dialog_parts.hpp"
#include "common/widgets/setting_widgets.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/dialogs/dialog_manager.hpp"
#include "main/dialogs/icons.hpp"
#include "main/dialogs/msgbox.hpp"
#include "main/dialogs/toast.hpp"
#include "main/instance_context.hpp"
#include "main/theme.hpp"
#include "main/translate.hpp"
#include "main/view_binding.hpp"

namespace korvane {

DialogTextField* serverSettingsTextFormField(QLineEdit* controller, const QString& errorText, QWidget* parent) {
  // A plain line: no completion, no input method hints that would correct the text.
  controller->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText | Qt::ImhSensitiveData);
  DialogTextFieldOptions o;
  o.keyboardType = KeyboardKind::visiblePassword;
  auto* field = new DialogTextField(controller, std::nullopt, QString(), std::move(o), parent);
  // An empty text means no error and is passed on as nullopt.
  field->setErrorText(errorText.isEmpty() ? std::nullopt : std::optional<QString>(errorText));
  return field;
}

// Unreadable options do not keep the dialog from opening: the failure is logged and the form
// starts from an empty set of options.
QCoro::Task<> showServerSettings(OverlayDialogManager& dialogManager, std::function<void()> refresh) {
  InstanceContext& ctx = dialogManager.context();
  std::map<std::string, std::string> options;
  try {
    auto pending = ctx.bind().mainGetOptions();
    const std::string text = co_await pending;
    auto j = parseOutside<nlohmann::json>(text, "options");
    // Valid JSON of the wrong shape, such as a list, is thrown into the same handler as a parse
    // error.
    if (!j.is_object()) throw std::runtime_error("not a map of options");
    for (auto& [k, v] : j.items()) {
      if (!v.is_string()) throw std::runtime_error("option " + k + " is not a text");
      options[k] = v.get<std::string>();
    }
  } catch (const Cancelled&) {
    // Cancellation has to leave the coroutine. Handled like the errors below, it would be logged
    // as a bad configuration and the dialog would still open.
    throw;
  } catch (const std::exception& e) {
    ctx.log().print(std::string("Invalid server config: ") + e.what());
    // Drops what was stored before the bad entry. With {"a": "x", "b": 1}, "a" is already in the
    // map when "b" throws, and the form must not start from half a configuration.
    options.clear();
  }
  auto show = showServerSettingsWithValue(ServerConfig::fromOptions(options), dialogManager, std::move(refresh));
  co_await show;
}

namespace {

// A QObject, so that the content can own it and the save task can watch it through a QPointer.
struct ServerSettingsState : QObject {
  Rx<bool> inProgress{false};
  Rx<QString> idError, relayError, apiError;
};

}  // namespace

QCoro::Task<> showServerSettingsWithValue(ServerConfig config, OverlayDialogManager& dialogManager,
                                          std::function<void()> refresh) {
  InstanceContext& ctx = dialogManager.context();
  auto result = dialogManager.show<bool>([&](DialogRebuild rebuild, DialogClose<bool> close, QWidget*) -> QWidget* {
    auto* content = new QWidget;
    content->setObjectName("ServerSettingsDialog");
    content->setMinimumWidth(500);
    auto* state = new ServerSettingsState;
    state->setParent(content);
    ServerConfigControllers controllers;
    // The order ID, relay, API, key is shared by every array in this function, down to the values
    // given to ServerConfig::make; changing one means changing all.
    const QString initial[4] = {config.idServer, config.relayServer, config.apiServer, config.key};
    const char* names[4] = {"IdServer", "RelayServer", "ApiServer", "Key"};
    for (std::size_t i = 0; i < 4; ++i) {
      controllers[i] = new QLineEdit;
      controllers[i]->setObjectName(names[i]);
      controllers[i]->setText(initial[i]);
    }
    // Points into `state`, in field order. The key has no error value, hence three entries for
    // four fields.
    ServerConfigErrors errors = {&state->idError, &state->relayError, &state->apiError};

    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(0, 0, 0, 0);
    const char* labels[4] = {"ID Server", "Relay Server", "API Server", "Key"};
    std::vector<DialogTextField*> errorLines;
    for (std::size_t i = 0; i < 4; ++i) {
      auto* row = new QWidget(content);
      auto* rl = new QHBoxLayout(row);
      rl->setContentsMargins(0, 0, 0, 0);
      rl->setSpacing(8);
      auto* label = new QLabel(row);
      label->setFixedWidth(120);
      // "Key" is shown as it is.
      if (i == 3)
        label->setText(labels[i]);
      else
        bindText(label, translated(ctx, labels[i]));
      rl->addWidget(label, 0, Qt::AlignTop);
      // The first field shown takes the focus: the ID server's.
      auto* field = serverSettingsTextFormField(controllers[i], QString(), row);
      rl->addWidget(field, 1);
      // Leaves out the key, so that an index into errorLines matches the same index in the view's
      // error array.
      if (i < 3) errorLines.push_back(field);
      col->addWidget(row);
    }
    auto* progress = linearProgress(content);
    col->addWidget(progress);
    bindView(content, [state, errorLines, progress] {
      const Rx<QString>* e[3] = {&state->idError, &state->relayError, &state->apiError};
      for (std::size_t i = 0; i < 3; ++i) {
        const QString& text = e[i]->value();
        errorLines[i]->setErrorText(text.isEmpty() ? std::nullopt : std::optional<QString>(text));
      }
      progress->setVisible(state->inProgress.value());
    });
    // Each change of an error text asks for a rebuild, whoever made it: the save or the import and
    // export buttons, which get the same pointers.
    for (Rx<QString>* e : {&state->idError, &state->relayError, &state->apiError})
      e->listen(content, [rebuild] { rebuild(); });

    InstanceContext* c = &ctx;
    QPointer<QWidget> alive = content;
    // Takes the texts before the task starts, so edits made while the save is running are not part
    // of it.
    auto submit = [c, state, controllers, errors, rebuild, close, refresh, alive] {
      state->inProgress.set(true);
      rebuild();
      QString v[4];
      for (std::size_t i = 0; i < 4; ++i) v[i] = controllers[i] ? controllers[i]->text() : QString();
      ServerConfig record = ServerConfig::make(v[0], v[1], v[2], v[3]);
      spawn(
          [c, state = QPointer<ServerSettingsState>(state), errors, rebuild, close, refresh, alive,
           record]() -> QCoro::Task<> {
            auto save = setServerConfig(*c, std::nullopt, errors, record);
            const bool ok = co_await save;
            // The dialog may have been closed during the save. In that case nothing more happens
            // here: no toast and no refresh, even if the save succeeded.
            if (!alive || !state) co_return;
            state->inProgress.set(false);
            rebuild();
            Translator& tr = c->translator();
            if (ok) {
              // Success closes the dialog before the toast and the refresh. A failure leaves it
              // open, with the entries still there to correct.
              close(true);
              showToast(*c, tr.translate("Successful"));
              if (refresh) refresh();
            } else {
              showToast(*c, tr.translate("Failed"));
            }
          },
          &c->log(), "showServerSettings");
    };
    auto cancel = [close] { close(std::nullopt); };

    QWidget* title = dialogTitleRow(ctx, "ID/Relay Server");
    // The buttons join the title row and work on the form's own line edits and error values. The
    // row must already have a layout at this point.
    for (QPushButton* b : ServerConfigImportExportWidgets(ctx, controllers, errors)) title->layout()->addWidget(b);

    // Enter and Escape do nothing in this dialog.
    return cancelOkDialog(ctx, title, content, submit, cancel, /*keys=*/false);
  });
  if (result.failed()) ctx.log().print(result.errorText());
  co_return;
}

}  // namespace korvane
