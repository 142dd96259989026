/*
 * Turns JSON reports of clients' file activity into rows kept per connection, and switches which
 * connection's rows are shown. A report enters at onFileTransferLog and goes to one handler, which
 * parses it, looks up the connection's log, changes the rows, adjusts the client's unread counter
 * and then notifies. A log comes into being in updateCurrentClientId, so a report for a connection
 * not yet passed there adds no row and prints kNoTable. The small readers at the top throw on a
 * wrong type, and onFileTransferLog catches and prints that.
 */
#include "models/cm_file_model/cm_file_model.hpp"

#include <QPointer>

#include <charconv>
#include <stdexcept>

#include "common/json_text.hpp"
#include "models/chat_model/chat_model.hpp"

namespace korvane {

using json = nlohmann::ordered_json;
using file_model::JobState;

namespace {

constexpr const char* kNoTable = "jobTable should not be null";

struct WrongType : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The pointer leads into o and is good only while o lives. A key holding JSON null counts as
// present, so the typed readers below refuse it instead of falling back to their default.
const json* present(const json& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

int64_t intOr0(const json& o, const char* key) {
  const json* v = present(o, key);
  if (!v) return 0;
  // The library calls unsigned values integers too, so one above INT64_MAX, such as
  // 9223372036854775808, must be refused here or it would come out negative.
  if (!v->is_number_integer() || (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)))
    throw WrongType(std::string("\"") + key + "\" is not an integer");
  return v->get<int64_t>();
}

bool boolOr(const json& o, const char* key) {
  const json* v = present(o, key);
  if (!v) return false;
  if (!v->is_boolean()) throw WrongType(std::string("\"") + key + "\" is not a bool");
  return v->get<bool>();
}

std::string textOr(const json& o, const char* key) {
  const json* v = present(o, key);
  if (!v) return {};
  if (!v->is_string()) throw WrongType(std::string("\"") + key + "\" is not a text");
  return v->get<std::string>();
}

// A job id given as a number or as decimal text; 0 when it is neither.
int64_t jobIdOf(const json& o) {
  const json* v = present(o, "id");
  if (!v) return 0;
  std::string text;
  if (v->is_string()) text = v->get<std::string>();
  else if (v->is_number()) text = v->dump();
  else throw WrongType("\"id\" is not a number or text");
  int64_t n = 0;
  // from_chars stops quietly at the first character it can't use, so the end is checked as well:
  // "42" gives 42, while "42x", a number dumped as 1.5 and a value too large for 64 bits give 0.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 0;
  return n;
}

json objectOf(const std::string& text, const char* what) {
  json j = parseOutside(text, what);
  if (!j.is_object()) throw WrongType(std::string(what) + " is not an object");
  return j;
}

// Inside the deleted folder: the folder's path, then "/" or "\", then more.
bool inside(const std::string& path, const std::string& folder) {
  // The length test comes first so that the character after the prefix exists. For folder "/d",
  // the path "/d/a" passes, "/dX/c" fails on the 'X' and "/d" itself is too short.
  if (path.size() <= folder.size() || path.compare(0, folder.size(), folder) != 0) return false;
  const char next = path[folder.size()];
  return next == '/' || next == '\\';
}

}  // namespace

// A skipped row is stored as done with the error "skipped", so it has to be told apart before the
// state's text is looked up. Without a translator the text is returned as it is.
QString CmFileLog::display(const file_model::Translate& tr) const {
  auto t = [&](const char* s) { return tr ? tr(QString::fromUtf8(s)) : QString::fromUtf8(s); };
  if (state == JobState::done && error == "skipped") return t("Skipped");
  const std::string s = file_model::jobStateText(state);
  return s.empty() ? QString() : t(s.c_str());
}

// log_ can refer to ownLog_ because ownLog_ is declared before it. The first shown log is an empty
// one, listened to from the start so that there is always a connection to drop later.
CmFileModel::CmFileModel(ModelParent parent, ModelServices services)
    : parent_(std::move(parent)), services_(services), log_(services.log ? *services.log : ownLog_) {
  shownListener_ = shownLog_->addListener([this] { notifyListeners(); });
}

// Callers may hold a log through its shared pointer after the model is gone, and the listener
// captures this, so it must be cut off here.
CmFileModel::~CmFileModel() { QObject::disconnect(shownListener_); }

std::shared_ptr<CmFileLogList> CmFileModel::logOf(int64_t connId) const {
  auto it = logsByConn_.find(connId);
  return it == logsByConn_.end() ? nullptr : it->second;
}

Client* CmFileModel::clientOf(int64_t connId) const {
  ServerModel* server = parent_.serverModel ? parent_.serverModel() : nullptr;
  return server ? server->clientById(connId) : nullptr;
}

// True only if the side page is open and the selected tab's key is this connection's id in
// decimal. A missing model or no selected tab gives false, so the row then counts as unread.
bool CmFileModel::showsSidePageOf(int64_t connId) const {
  ChatModel* chat = parent_.chatModel ? parent_.chatModel() : nullptr;
  ServerModel* server = parent_.serverModel ? parent_.serverModel() : nullptr;
  if (!chat || !server || !chat->isShowCMSidePage()) return false;
  const auto& selected = server->windowEnv().selectedTabKey;
  std::optional<QString> key = selected ? selected() : std::nullopt;
  return key && *key == QString::number(connId);
}

void CmFileModel::addUnread(int64_t connId) {
  if (showsSidePageOf(connId)) return;
  if (Client* c = clientOf(connId)) c->unreadChatMessageCount->set(c->unreadChatMessageCount->value() + 1);
}

void CmFileModel::onFileTransferLog(const json& evt) {
  if (!evt.is_object()) return;
  auto handle = [&](const char* key, void (CmFileModel::*fn)(const std::string&)) {
    const json* v = present(evt, key);
    if (!v) return false;
    try {
      if (!v->is_string()) throw WrongType(std::string("\"") + key + "\" is not a text");
      (this->*fn)(v->get<std::string>());
    } catch (const std::exception& e) {
      // Failures of "transfer" alone get the prefix; the other three keys print the bare message.
      log_.print(std::string(fn == &CmFileModel::onTransfer ? "onFileTransferLog: " : "") + e.what());
    }
    // A key that was present counts as handled even if it failed, which keeps a broken "transfer"
    // from falling through to "rename".
    return true;
  };
  if (handle("transfer", &CmFileModel::onTransfer)) return;
  if (handle("remove", &CmFileModel::onRemove)) return;
  if (handle("create_dir", &CmFileModel::onCreateDir)) return;
  handle("rename", &CmFileModel::onRename);
}

void CmFileModel::onTransfer(const std::string& text) {
  json payload = parseOutside(text, "transfer log");
  const int64_t now = services_.timers ? services_.timers->nowMs() : 0;
  // The first report sets the zero point, so its reading is 0 and takes no sample. Readings of 999
  // and 1000 give no sample and a sample; after one at 1300 the next comes at 2300 or later. The
  // clock is shared by all connections, and one decision covers every object in the report.
  if (!clockStartMs_) clockStartMs_ = now;
  const int64_t reading = now - *clockStartMs_;
  bool sample = false;
  if (reading >= lastSampleMs_ + 1000) {
    lastSampleMs_ = reading;
    sample = true;
  }
  auto one = [&](const json& o) {
    if (!o.is_object()) throw WrongType("a transfer is not an object");
    const int64_t connId = intOr0(o, "connId");
    auto log = logOf(connId);
    // In a list this skips one object and the rest are still handled.
    if (!log) {
      log_.print(kNoTable);
      return;
    }
    // Each field is read before a row is looked up or added, so a wrong type throws without
    // leaving a half-filled row.
    const int64_t id = jobIdOf(o);
    const bool isRemote = boolOr(o, "isRemote");
    std::string dataSource = textOr(o, "dataSource");
    const int64_t total = intOr0(o, "totalSize");
    const int64_t finished = intOr0(o, "finishedSize");
    const int64_t transferred = intOr0(o, "transferred");
    const bool done = boolOr(o, "done");
    const bool cancel = boolOr(o, "cancel");
    std::string error = textOr(o, "error");
    // The search runs to the end, so the last row with this id is taken. The pointer leads into
    // the vector and must be set again after push_back, which may move the rows.
    CmFileLog* row = nullptr;
    for (auto& r : log->rows)
      if (r.id == id) row = &r;
    if (!row) {
      log->rows.push_back(CmFileLog{});
      row = &log->rows.back();
      addUnread(connId);
    }
    row->id = id;
    row->action = isRemote ? CmFileAction::remoteToLocal : CmFileAction::localToRemote;
    row->fileName = std::move(dataSource);
    row->totalSize = total;
    // Finished is capped at the total, so 15 of 10 becomes 10 and counts as done. A finished size
    // of 0 leaves the state as it was, which is none for a new row.
    row->finishedSize = finished > total ? total : finished;
    if (row->finishedSize > 0) row->state = row->finishedSize < row->totalSize ? JobState::inProgress : JobState::done;
    // These flags override the state drawn from the sizes, in this order: done beats cancel, and
    // cancel beats an error text.
    if (done) {
      row->state = JobState::done;
    } else if (cancel || error == "skipped") {
      row->state = JobState::done;
      row->error = "skipped";
    } else if (!error.empty()) {
      row->state = JobState::error;
      row->error = error;
    }
    // The speed is what was gained since this row's last sample, counted from 0 the first time:
    // samples of 700 and then 1000 give 700 and 300.
    if (sample) {
      row->speed = static_cast<double>(transferred - row->lastTransferred);
      row->lastTransferred = transferred;
    }
    log->changed();
  };
  if (payload.is_array()) {
    for (const json& o : payload) one(o);
  } else {
    one(payload);
  }
  shownLog_->changed();
}

void CmFileModel::onRemove(const std::string& text) {
  json o = objectOf(text, "remove log");
  const int64_t connId = intOr0(o, "connId");
  const int64_t id = intOr0(o, "id");
  std::string path = textOr(o, "path");
  const bool dir = boolOr(o, "dir");
  Client* client = clientOf(connId);
  auto log = logOf(connId);
  if (!log) {
    log_.print(kNoTable);
    return;
  }
  int removed = 0;
  if (dir) {
    auto& rows = log->rows;
    for (auto it = rows.begin(); it != rows.end();) {
      // A deleted folder absorbs the deletion rows beneath it; rows of other actions stay. erase
      // returns the next row, so the iterator moves on by itself only when a row is kept.
      if (it->action == CmFileAction::remove && inside(it->fileName, path)) {
        it = rows.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
  }
  CmFileLog row;
  row.id = id;
  // The path may be moved away only now, since the loop above compares against it.
  row.fileName = std::move(path);
  row.action = CmFileAction::remove;
  row.state = JobState::done;
  log->rows.push_back(std::move(row));
  if (!showsSidePageOf(connId) && client) {
    auto& unread = *client->unreadChatMessageCount;
    // Absorbed rows are taken off the counter before the new one is added: 4 unread with 2
    // absorbed gives 3. Rows that came while the side page showed were not counted, so the counter
    // can be lower than removed; it is then left alone rather than going negative.
    if (unread.value() >= removed) unread.set(unread.value() - removed);
    unread.set(unread.value() + 1);
  }
  log->changed();
}

// The "dir" value is read just for its type check, so a value that is not a bool rejects the whole
// report before a row is added.
void CmFileModel::onCreateDir(const std::string& text) {
  json o = objectOf(text, "create_dir log");
  const int64_t connId = intOr0(o, "connId");
  const int64_t id = intOr0(o, "id");
  std::string path = textOr(o, "path");
  (void)boolOr(o, "dir");
  auto log = logOf(connId);
  if (!log) {
    log_.print(kNoTable);
    return;
  }
  CmFileLog row;
  row.id = id;
  row.fileName = std::move(path);
  row.action = CmFileAction::createDir;
  row.state = JobState::done;
  log->rows.push_back(std::move(row));
  addUnread(connId);
  log->changed();
}

// No id is read from a rename, so its row keeps id 0.
void CmFileModel::onRename(const std::string& text) {
  json o = objectOf(text, "rename log");
  const int64_t connId = intOr0(o, "connId");
  std::string path = textOr(o, "path");
  std::string newName = textOr(o, "newName");
  auto log = logOf(connId);
  if (!log) {
    log_.print(kNoTable);
    return;
  }
  CmFileLog row;
  row.fileName = path + " -> " + newName;
  row.action = CmFileAction::rename;
  row.state = JobState::done;
  log->rows.push_back(std::move(row));
  addUnread(connId);
  log->changed();
}

void CmFileModel::updateCurrentClientId(int64_t connId) {
  // The log is made now, not after the delay, so reports that arrive in between already find it.
  auto& log = logsByConn_[connId];
  if (!log) log = std::make_shared<CmFileLogList>();
  std::shared_ptr<CmFileLogList> next = log;
  auto show = [this, next] {
    if (shownLog_ == next) return;
    // The old listener must go before its handle is overwritten, or the earlier log would keep
    // notifying through this model.
    QObject::disconnect(shownListener_);
    shownLog_ = next;
    shownListener_ = shownLog_->addListener([this] { notifyListeners(); });
    notifyListeners();
  };
  if (!services_.timers) {
    show();
    return;
  }
  // The delayed call may run after the model is destroyed. The pointer is null by then, and it
  // must be tested first because show uses a plain this.
  QPointer<CmFileModel> self(this);
  services_.timers->start(0, [self, show] {
    if (self) show();
  });
}

}  // namespace korvane
