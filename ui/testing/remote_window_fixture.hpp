#pragma once
// A main window and a remote-desktop window (id 2) over the stand-in core, with its tab
// page, the pages of its peers and pictures in both themes.
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include <standin/control.hpp>

#include "desktop/pages/remote_page.hpp"
#include "desktop/screen/desktop_remote_screen.hpp"
#include "main/theme.hpp"
#include "models/session_model/session_ffi.hpp"
#include "shell_fixture.hpp"
#include "ui_shots.hpp"

namespace korvane::testing {

inline constexpr const char* kRemotePeer = "123456789";

class RemoteWindowTest : public ShellTest {
 protected:
  using Json = nlohmann::ordered_json;

  // `arg` holds the remote window's start map beside "type"; `before` runs on the main
  // instance before the remote window starts.
  ConnectionTabPage& openRemoteWindow(Json scenario, Json arg, const std::function<void(InstanceContext&)>& before) {
    standin::scenario(scenario.is_null() ? Json::object() : scenario);
    InstanceContext& main = started({});
    if (before) before(main);
    arg["type"] = 1;
    ctx = &started({"multi_window", "2", QString::fromStdString(arg.dump())}, 2);
    window = hub->window(2);
    window->resize(900, 560);
    screen = window->findChild<DesktopRemoteScreen*>();
    EXPECT_NE(screen, nullptr);
    pump();
    return *screen->tabPage();
  }
  ConnectionTabPage& tabs() { return *screen->tabPage(); }
  RemotePage* page(const QString& id = kRemotePeer) { return tabs().page(id); }
  bool connected(const QString& id = kRemotePeer) {
    return pumpUntil([&] {
      RemotePage* p = page(id);
      return p && p->layoutKind() == RemotePageLayout::connected && p->ffi()->framesArrived() > 0;
    }, 5000);
  }
  void shots(QWidget* w, const QString& name) {
    for (bool dark : {false, true}) {
      applyTheme(window, dark);
      pump();
      saveShot(w, name + (dark ? "-dark" : "-light"));
    }
    applyTheme(window, false);
    pump();
  }

  InstanceContext* ctx = nullptr;
  NativeWindow* window = nullptr;
  DesktopRemoteScreen* screen = nullptr;
};

}  // namespace korvane::testing
