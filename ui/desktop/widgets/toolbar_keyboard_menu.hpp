// The toolbar's keyboard menu of a remote-desktop session: the keyboard mode, the local
// input source, view-only mode and showing the local cursor to the peer, the key and mouse
// toggles, the trackpad speed and an Android peer's hardware keys. Rebuilt on every open.
#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <string>
#include <vector>

#include "common/widgets/toolbar.hpp"

class QWidget;

namespace korvane {

class FFI;
class InstanceContext;
struct SessionHandle;

// The toolkit's own input source: with it only one keyboard mode is offered.
inline constexpr const char* kToolkitInputSource = "Input source 2";

// The keyboard modes offered, in order ("legacy", "map", "translate").
std::vector<QString> offeredKeyboardModes(InstanceContext& ctx, FFI& ffi);
// The input sources offered as (id, label); empty when fewer than two or the list is bad.
std::vector<std::pair<QString, QString>> offeredInputSources(InstanceContext& ctx);

std::vector<toolbar::TToggleMenu> toolbarKeyboardToggles(InstanceContext& ctx, FFI& ffi);

// Every entry of the menu in order; the keyboard mode is read from the core first.
QCoro::Task<std::vector<toolbar::MenuItem>> keyboardMenuItems(InstanceContext& ctx, std::string peerId, FFI& ffi,
                                                              const SessionHandle* handle);

// The bar button; none without the keyboard permission.
QWidget* buildKeyboardMenu(InstanceContext& ctx, const std::string& peerId, FFI& ffi, const SessionHandle* handle,
                           QWidget* parent);

// The ISO layout chooser is not needed on this system.
inline void showKBLayoutTypeChooserIfNeeded(const QString&) {}

}  // namespace korvane
