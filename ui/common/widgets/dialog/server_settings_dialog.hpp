// The server settings dialog: the ID, relay and API servers and the key, edited, imported
// or exported as one server configuration text, and saved after the checks of
// setServerConfig.
#pragma once

#include <QLineEdit>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "common/widgets/dialog/dialog_fields.hpp"
#include "main/server_config.hpp"

class QPushButton;

namespace korvane {

class InstanceContext;
class OverlayDialogManager;

// One field of the form: no corrections or suggestions, the error text under it when not
// empty; the first field of the dialog that is shown takes the focus.
DialogTextField* serverSettingsTextFormField(QLineEdit* controller, const QString& errorText,
                                             QWidget* parent = nullptr);

QCoro::Task<> showServerSettings(OverlayDialogManager& dialogManager, std::function<void()> refresh = {});
QCoro::Task<> showServerSettingsWithValue(ServerConfig config, OverlayDialogManager& dialogManager,
                                          std::function<void()> refresh = {});

}  // namespace korvane
