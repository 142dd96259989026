// A file-transfer window on a real instance against the stand-in core: this side's files
// and the peer's shared folder are real temporary folders; time is the instance's virtual
// clock.
#pragma once

#include <QTest>

#include <filesystem>

#include "desktop/pages/file_manager_page.hpp"
#include "desktop/pages/file_manager_tab_page.hpp"
#include "desktop/pages/file_manager_view.hpp"
#include "desktop/screen/desktop_file_transfer_screen.hpp"
#include "main/dialogs/dialog_manager.hpp"
#include "main/tab_controller.hpp"
#include "models/file_model/file_model.hpp"
#include "models/session_model/session_ffi.hpp"
#include "shell_fixture.hpp"
#include "ui_shots.hpp"

namespace korvane::testing {

namespace fs = std::filesystem;

class FileManagerTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    local_ = fs::canonical(home_.path()) / "local";
    remote_ = fs::canonical(home_.path()) / "peer";
    fs::create_directories(local_);
    fs::create_directories(remote_);
  }

  // The scenario of the peer: its platform, version, and what its folder holds.
  void scenario(std::string platform = "Linux", std::string version = "1.4.2", json files = json::object(),
                json calls = json::object()) {
    files["remote_root"] = remote_.string();
    if (!files.contains("chunk")) files["chunk"] = 4096;
    json s = {{"session", {{"displays", json::array()}, {"peer_info", {{"platform", platform}, {"version", version}}}}},
              {"files", files}};
    if (!calls.empty()) s["calls"] = calls;
    standin::scenario(s);
  }

  // Opens the file-transfer window 1 to `peer` and waits until both panes list a folder.
  InstanceContext& openWindow(const std::string& peer = "peer-1") {
    json arg = {{"type", 2}, {"id", peer}};
    InstanceContext& ctx = started({"multi_window", "1", QString::fromStdString(arg.dump())}, 1);
    ctx_ = &ctx;
    EXPECT_TRUE(settle([&] { return page(peer) && ready(peer); }));
    return ctx;
  }
  FileManagerTabPage* tabPage() {
    return hub->isOpen(1) ? hub->window(1)->findChild<FileManagerTabPage*>("FileManagerTabPage") : nullptr;
  }
  FileManagerPage* page(const std::string& peer = "peer-1") {
    auto* t = tabPage();
    return t ? t->page(QString::fromStdString(peer)) : nullptr;
  }
  bool ready(const std::string& peer) {
    FileManagerPage* p = page(peer);
    if (!p) return false;
    auto& m = p->ffi()->fileModel();
    return !m.localController().directory.value().path.empty() && !m.remoteController().directory.value().path.empty();
  }
  file_model::FileController& local() { return page()->ffi()->fileModel().localController(); }
  file_model::FileController& remote() { return page()->ffi()->fileModel().remoteController(); }
  file_model::JobTable& jobs() { return page()->ffi()->fileModel().jobController().jobTable(); }

  // Pumps the loop and moves the virtual clock over short timers until pred holds.
  template <typename Pred>
  bool settle(Pred pred, int64_t horizonMs = 1100, int rounds = 3000) {
    for (int i = 0; i < rounds; ++i) {
      if (pred()) return true;
      pump(3);
      if (pred()) return true;
      if (ctx_ && (i % 4) == 3) {
        VirtualTimerService& c = clockOf(*ctx_);
        int64_t due = c.nextDue();
        if (due >= 0 && due - c.nowMs() <= horizonMs) c.advance(due - c.nowMs());
      }
      QEventLoop loop;
      QTimer::singleShot(1, &loop, &QEventLoop::quit);
      loop.exec();
    }
    return pred();
  }
  bool open(file_model::FileController& pane, const fs::path& p) {
    auto t = pane.openDirectory(p.string());
    bool done = false, ok = false;
    detach([](QCoro::Task<bool> task, bool* d, bool* o) -> QCoro::Task<> {
      *o = co_await task;
      *d = true;
    }(std::move(t), &done, &ok));
    return settle([&] { return done; }) && ok;
  }
  // The row of a listed name in a pane's table.
  int rowOf(FileManagerView* v, const std::string& name) {
    const auto& l = v->tableModel().listed();
    for (std::size_t i = 0; i < l.size(); ++i)
      if (l[i].name == name) return static_cast<int>(i);
    return -1;
  }
  std::vector<std::string> selectedNames(file_model::FileController& pane) {
    std::vector<std::string> out;
    for (auto& e : pane.selectedItems().items()) out.push_back(e.name);
    return out;
  }
  // A click on a row of the pane's list, with modifiers.
  void clickRow(FileManagerView* v, int row, Qt::KeyboardModifiers m = Qt::NoModifier) {
    QTableView* t = v->table();
    t->scrollTo(v->tableModel().index(row, 0));
    QRect r = t->visualRect(v->tableModel().index(row, 0));
    QTest::mouseClick(t->viewport(), Qt::LeftButton, m, r.center());
    pump(2);
  }
  // The open dialog of the page under `tag`, or the newest.
  QWidget* dialog(const QString& tag = {}) {
    OverlayDialogManager& d = page()->dialogs();
    auto tags = d.tags();
    if (tags.empty()) return nullptr;
    return d.viewOf(tag.isEmpty() ? tags.back() : tag);
  }
  template <typename W = QWidget>
  W* inDialog(const char* name) {
    QWidget* d = dialog();
    return d ? d->findChild<W*>(name) : nullptr;
  }

  static std::vector<json> callsOf(const std::string& name) {
    std::vector<json> out;
    for (auto& e : standin::journal())
      if (e["call"] == name) out.push_back(e);
    return out;
  }

  fs::path local_, remote_;
  InstanceContext* ctx_ = nullptr;
};

}  // namespace korvane::testing
