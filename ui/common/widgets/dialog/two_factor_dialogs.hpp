// Turning the two-factor check and the bot on (set-up dialogs) and off (no dialog).
#pragma once

#include <QImage>
#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace korvane {

class InstanceContext;

// The characters after the first "secret=" up to the next "&" or the end; none without.
std::optional<QString> twoFactorSecret(const QString& setupText);
// The QR code of `text`, black modules on white with a quiet zone, `size` by `size`
// pixels; a null image when the text cannot be encoded.
QImage qrCodeImage(const QString& text, int size);

// With the check on: clears "2fa" and the trusted devices. Otherwise opens the set-up.
QCoro::Task<> change2fa(InstanceContext& ctx, std::function<void()> update);
// With a bot set up: clears "bot". Otherwise opens the token dialog.
QCoro::Task<> changeBot(InstanceContext& ctx, std::function<void()> update);

}  // namespace korvane
