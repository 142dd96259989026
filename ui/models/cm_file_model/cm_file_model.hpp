// The connection manager's log of what each connected file-transfer client does to this
// machine's files: transfers both ways, deletions, new folders and renames, one log per
// connection. The side page shows the log of the client whose tab is selected.
#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/debug_log.hpp"
#include "common/observable.hpp"
#include "common/timer_service.hpp"
#include "models/file_model/job_controller.hpp"
#include "models/server_model/server_model.hpp"

namespace korvane {

enum class CmFileAction { none, remoteToLocal, localToRemote, remove, createDir, rename };

struct CmFileLog {
  file_model::JobState state = file_model::JobState::none;
  int64_t id = 0;
  double speed = 0;
  int64_t finishedSize = 0;
  int64_t totalSize = 0;
  CmFileAction action = CmFileAction::none;
  std::string fileName;
  std::string error;
  int64_t lastTransferred = 0;

  // translate("Skipped") for a skipped row, else the state's text.
  QString display(const file_model::Translate& tr = {}) const;
};

// One connection's rows; notifies on every change.
class CmFileLogList : public Notifier {
  Q_OBJECT
 public:
  std::vector<CmFileLog> rows;
  void changed() { notifyListeners(); }
};

class CmFileModel : public Notifier {
  Q_OBJECT
 public:
  // The parent gives the global controlled-side and chat models (clients, unread counters,
  // whether the side page shows); the services the clock and the debug console.
  CmFileModel(ModelParent parent, ModelServices services);
  ~CmFileModel() override;

  // The event "cm_file_transfer_log": the first of "transfer", "remove", "create_dir" and
  // "rename" present is handled; a failure is logged and keeps the rows handled before it.
  void onFileTransferLog(const nlohmann::ordered_json& evt);
  // The client whose tab was selected; its log (made empty when it has none) is shown after
  // a zero delay, and its later rows show at once.
  void updateCurrentClientId(int64_t connId);

  // The log the side page shows; notifies (as does the model) when it changes.
  std::shared_ptr<CmFileLogList> shownLog() const { return shownLog_; }
  // The log of a connection; null when its tab was never selected.
  std::shared_ptr<CmFileLogList> logOf(int64_t connId) const;

 private:
  void onTransfer(const std::string& text);
  void onRemove(const std::string& text);
  void onCreateDir(const std::string& text);
  void onRename(const std::string& text);
  void addUnread(int64_t connId);
  bool showsSidePageOf(int64_t connId) const;
  Client* clientOf(int64_t connId) const;

  ModelParent parent_;
  ModelServices services_;
  DebugLog ownLog_;
  DebugLog& log_;
  std::shared_ptr<CmFileLogList> shownLog_ = std::make_shared<CmFileLogList>();
  QMetaObject::Connection shownListener_;
  std::map<int64_t, std::shared_ptr<CmFileLogList>> logsByConn_;
  std::optional<int64_t> clockStartMs_;
  int64_t lastSampleMs_ = 0;
};

}  // namespace korvane
