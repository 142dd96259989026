// Small dialogs that change one setting of a running session or confirm one action on
// it: image quality and frame rate, trackpad speed, the remote account's stored password,
// restarting the remote device, switching sides, and choosing among the remote machine's
// operating-system sessions. Every change goes to the core for the session.
#pragma once

#include <QComboBox>
#include <QLineEdit>
#include <QSlider>
#include <QString>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/timer_service.hpp"

class QCheckBox;

namespace korvane {

class FFI;
class OverlayDialogManager;
struct PeerInfo;

inline constexpr int kQualityMin = 10, kQualityMax = 100, kQualityMaxExtended = 2000, kQualityDefault = 50;
inline constexpr int kFpsMin = 5, kFpsMax = 120, kFpsDefault = 30;
inline constexpr int kTrackpadSpeedMin = 10, kTrackpadSpeedMax = 1000;
inline constexpr int kSliderReportDelayMs = 1000;

// ---- the views the dialogs are made of ----

// A drop-down of labels whose change callback receives the chosen key.
QComboBox* keyedComboBox(const std::vector<QString>& keys, const std::vector<QString>& labels,
                         const QString& initialKey, std::function<void(const QString&)> onChanged, bool enabled);

// ---- the dialogs ----

QCoro::Task<> customImageQualityDialog(QUuid sessionId, QString peerId, FFI& ffi);
// Starts from the input model's speed and reloads it there after a change.
QCoro::Task<> trackpadSpeedDialog(QUuid sessionId, FFI& ffi);
// `login`: also type a non-empty password on the remote machine.
QCoro::Task<> showSetOSPassword(QUuid sessionId, bool login, OverlayDialogManager& dialogManager,
                                std::optional<QString> password = {}, std::function<void()> closeCallback = {});
QCoro::Task<> showRestartRemoteDevice(PeerInfo pi, QString peerId, QUuid sessionId,
                                      OverlayDialogManager& dialogManager);
void showConfirmSwitchSidesDialog(QUuid sessionId, QString peerId, OverlayDialogManager& dialogManager);
void showWindowsSessionsDialog(const QString& title, const QString& text, OverlayDialogManager& dialogManager,
                               QUuid sessionId, const QString& sessionsJson);

// An integer percent from 10 to 1000, or none.
std::optional<int> validTrackpadSpeed(const QString& text);

}  // namespace korvane
