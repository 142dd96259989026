/*
 * Mirrors the core's incoming connections as a list of clients and a matching list of tabs, and
 * keeps the own ID and password texts for display. Changes arrive in two ways: events such as
 * addConnection and onClientRemove edit the lists directly, while a 500 ms poll reads the status
 * and password options and, when env_.isCm is set, compares the client count with the core's and
 * reloads the list on a mismatch. clients_ and tabs_ are addressed by the same index, so they have
 * to change together. Coroutines recheck a QPointer to the model after waiting, before they use
 * its members.
 */
#include "models/server_model/server_model.hpp"

#include <QPointer>

#include <charconv>
#include <stdexcept>

#include "common/json_text.hpp"
#include "common/tasks.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "models/chat_model/chat_model.hpp"

namespace korvane {

using json = nlohmann::ordered_json;

namespace {

const char* kGenerating = "Generating ...";

// Thrown by the readers below and caught by Client::fromJson, which turns it into an empty result
// with an error text; an exception of another type passes through.
struct Rejected : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Null counts as absent, so a required key holding null is reported as missing. The pointer refers
// into j and is usable only while j is unchanged.
const json* field(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

bool requiredBool(const json& j, const char* key) {
  const json* v = field(j, key);
  if (!v) throw Rejected(std::string("missing key \"") + key + "\"");
  if (!v->is_boolean()) throw Rejected(std::string("\"") + key + "\" is not a bool");
  return v->get<bool>();
}

// Absent and null give false, but a value of the wrong type still rejects the whole client.
bool optionalBool(const json& j, const char* key) {
  const json* v = field(j, key);
  if (!v) return false;
  if (!v->is_boolean()) throw Rejected(std::string("\"") + key + "\" is not a bool");
  return v->get<bool>();
}

std::string requiredText(const json& j, const char* key) {
  const json* v = field(j, key);
  if (!v) throw Rejected(std::string("missing key \"") + key + "\"");
  if (!v->is_string()) throw Rejected(std::string("\"") + key + "\" is not a text");
  return v->get<std::string>();
}

std::string optionalText(const json& j, const char* key) {
  const json* v = field(j, key);
  if (!v) return {};
  if (!v->is_string()) throw Rejected(std::string("\"") + key + "\" is not a text");
  return v->get<std::string>();
}

// A connection id as decimal text (or a JSON integer) within the core's 32-bit range.
int32_t connIdOf(const json& v) {
  int64_t n = 0;
  if (v.is_number_integer()) {
    // Checked while still unsigned: 18446744073709551615 read as int64_t would turn into -1 and
    // pass the range test below.
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT32_MAX))
      throw std::invalid_argument("id out of range");
    n = v.get<int64_t>();
  } else if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // from_chars stops at the first character that does not fit, so "7x" parses as 7 and is caught
    // by the end test; a leading space or plus sign is refused as well.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size())
      throw std::invalid_argument("id \"" + s + "\" is not a number");
  } else {
    throw std::invalid_argument("id is missing");
  }
  if (n < INT32_MIN || n > INT32_MAX) throw std::invalid_argument("id out of range");
  return static_cast<int32_t>(n);
}

// The event carries the client as JSON text inside a JSON field, so that text is parsed
// separately. Failures leave as exceptions, which addConnection and updateVoiceCallState catch and
// log.
Client clientOf(const json& evt) {
  auto it = evt.find("client");
  if (it == evt.end() || !it->is_string()) throw std::invalid_argument("no client text");
  json j = parseOutside(it->get_ref<const std::string&>(), "client");
  std::string error;
  auto c = Client::fromJson(j, &error);
  if (!c) throw std::invalid_argument(error);
  return std::move(*c);
}

// Only a session that can chat moves a thread to its connection.
bool chats(const Client& c) {
  ClientType t = c.type();
  return t == ClientType::remote || t == ClientType::camera;
}

}  // namespace

// ---- Client ----

std::optional<Client> Client::fromJson(const json& j, std::string* error) {
  try {
    if (!j.is_object()) throw Rejected("not an object");
    Client c;
    const json* id = field(j, "id");
    if (!id) throw Rejected("missing key \"id\"");
    if (!id->is_number_integer()) throw Rejected("\"id\" is not an integer");
    if (id->is_number_unsigned() ? id->get<uint64_t>() > static_cast<uint64_t>(INT32_MAX)
                                 : (id->get<int64_t>() < INT32_MIN || id->get<int64_t>() > INT32_MAX))
      throw Rejected("\"id\" is out of range");
    c.id = static_cast<int32_t>(id->get<int64_t>());
    c.authorized = requiredBool(j, "authorized");
    c.isFileTransfer = requiredBool(j, "is_file_transfer");
    c.isViewCamera = requiredBool(j, "is_view_camera");
    // is_terminal, avatar and privacy_mode may be left out and then give false or an empty text;
    // the other keys must be present.
    c.isTerminal = optionalBool(j, "is_terminal");
    c.portForward = requiredText(j, "port_forward");
    c.name = requiredText(j, "name");
    c.avatar = optionalText(j, "avatar");
    c.peerId = requiredText(j, "peer_id");
    c.keyboard = requiredBool(j, "keyboard");
    c.clipboard = requiredBool(j, "clipboard");
    c.audio = requiredBool(j, "audio");
    c.file = requiredBool(j, "file");
    c.restart = requiredBool(j, "restart");
    c.recording = requiredBool(j, "recording");
    c.blockInput = requiredBool(j, "block_input");
    c.privacyMode = optionalBool(j, "privacy_mode");
    c.disconnected = requiredBool(j, "disconnected");
    c.fromSwitch = requiredBool(j, "from_switch");
    c.inVoiceCall = requiredBool(j, "in_voice_call");
    c.incomingVoiceCall = requiredBool(j, "incoming_voice_call");
    return c;
  } catch (const Rejected& e) {
    if (error) *error = e.what();
    return std::nullopt;
  }
}

// Writes the same keys that fromJson reads, so a client survives the round trip; a new field has
// to be added in both places. ordered_json keeps the order written here.
json Client::toJson() const {
  json j = json::object();
  j["id"] = id;
  j["authorized"] = authorized;
  j["is_file_transfer"] = isFileTransfer;
  j["is_view_camera"] = isViewCamera;
  j["is_terminal"] = isTerminal;
  j["port_forward"] = portForward;
  j["name"] = name;
  j["avatar"] = avatar;
  j["peer_id"] = peerId;
  j["keyboard"] = keyboard;
  j["clipboard"] = clipboard;
  j["audio"] = audio;
  j["file"] = file;
  j["restart"] = restart;
  j["recording"] = recording;
  j["block_input"] = blockInput;
  j["privacy_mode"] = privacyMode;
  j["disconnected"] = disconnected;
  j["from_switch"] = fromSwitch;
  j["in_voice_call"] = inVoiceCall;
  j["incoming_voice_call"] = incomingVoiceCall;
  return j;
}

// The order of the tests decides when several marks are set: a client with both isTerminal and a
// port forward is a terminal. With none set it is a remote session.
ClientType Client::type() const {
  if (isFileTransfer) return ClientType::file;
  if (isViewCamera) return ClientType::camera;
  if (isTerminal) return ClientType::terminal;
  if (!portForward.empty()) return ClientType::portForward;
  return ClientType::remote;
}

// Connection 7 gives "LOGIN7". addConnection and onClientRemove dismiss by this tag, so the dialog
// has to be opened under the same one.
QString getLoginDialogTag(int64_t connId) { return QStringLiteral("LOGIN") + QString::number(connId); }

// ---- ServerModel ----

ServerModel::ServerModel(ModelParent parent, ModelServices services, CmWindowEnv env)
    : parent_(std::move(parent)),
      services_(services),
      env_(std::move(env)),
      log_(services.log ? *services.log : ownLog_) {
  serverIdText_ = tr(kGenerating);
  serverPasswd_ = tr(kGenerating);
  if (!services_.timers || !services_.core) return;
  QPointer<ServerModel> self(this);
  DebugLog* log = &log_;
  // Runs a tick once the core reports its options synced, without waiting for the poll. The
  // callbacks hold a QPointer, which becomes null when the model is destroyed.
  firstTick_ = singleShot(*services_.timers, 0, [self, log] {
    if (!self) return;
    spawn([self]() -> QCoro::Task<> {
      bool synced = co_await self->services_.core->optionSynced();
      if (self && synced) co_await self->statusTick();
    }, log, "option_synced");
  });
  poll_ = periodic(*services_.timers, 500, [self] {
    if (self) detach(self->statusTick(), &self->log_, "status tick");
  });
}

ServerModel::~ServerModel() = default;

void ServerModel::setWindowEnv(CmWindowEnv env) {
  env_ = std::move(env);
  // Only a text still equal to the untranslated placeholder is translated; a real ID or an already
  // translated text stays.
  if (serverIdText_ == kGenerating) serverIdText_ = tr(kGenerating);
  if (serverPasswd_ == kGenerating) serverPasswd_ = tr(kGenerating);
}

void ServerModel::close() {
  poll_.cancel();
  firstTick_.cancel();
}

QString ServerModel::tr(const QString& text) const { return env_.translate ? env_.translate(text) : text; }

QString ServerModel::verificationMethod() const {
  // The member keeps the option's text unchanged, and an unknown or empty value is mapped only
  // here. updatePasswordModel can therefore compare raw text with raw text, and an unknown value
  // does not count as a change on each tick.
  if (verificationMethod_ == "use-temporary-password" || verificationMethod_ == "use-permanent-password" ||
      verificationMethod_ == "use-both-passwords")
    return verificationMethod_;
  return "use-both-passwords";
}

QString ServerModel::temporaryPasswordLength() const {
  if (temporaryPasswordLength_ == "6" || temporaryPasswordLength_ == "8" || temporaryPasswordLength_ == "10")
    return temporaryPasswordLength_;
  return "6";
}

QString ServerModel::serverId() const { return QString(serverIdText_).remove(' '); }

// The pointer is good only until clients_ next grows or shrinks, so callers use it at once and
// never across a co_await.
Client* ServerModel::clientById(int64_t connId) {
  for (auto& c : clients_)
    if (c.id == connId) return &c;
  return nullptr;
}

int ServerModel::indexOf(int64_t connId) const {
  for (std::size_t i = 0; i < clients_.size(); ++i)
    if (clients_[i].id == connId) return static_cast<int>(i);
  return -1;
}

QCoro::Task<bool> ServerModel::boolOption(QString key) {
  if (env_.getBoolOption) co_return co_await env_.getBoolOption(key);
  std::string v = co_await services_.core->mainGetOption(key.toStdString());
  // Only the exact text "Y" is true; an empty or unknown value is false.
  co_return v == "Y";
}

void ServerModel::showCm() {
  if (env_.showCmWindow) detach(env_.showCmWindow(), &log_, "showCmWindow");
}

void ServerModel::hideCmNow() {
  if (env_.hideCmWindow) detach(env_.hideCmWindow(), &log_, "hideCmWindow");
}

void ServerModel::onTop() {
  if (env_.windowOnTop) detach(env_.windowOnTop(std::nullopt), &log_, "windowOnTop");
}

QCoro::Task<> ServerModel::statusTick() {
  QPointer<ServerModel> self(this);
  bridge::KorvaneImpl* core = services_.core;
  std::string status = co_await core->mainGetConnectStatus();
  if (!self) co_return;
  // A malformed status is logged and leaves connectStatus_ as it was; the client check and the
  // password update below still run.
  try {
    json j = parseOutside(status, "connect status");
    if (j.is_object() && j.contains("status_num") && j["status_num"].is_number_integer()) {
      int n = j["status_num"].get<int>();
      if (n != connectStatus_) {
        connectStatus_ = n;
        notifyListeners();
      }
    }
  } catch (const std::exception& e) {
    log_.print(std::string("main_get_connect_status: ") + e.what());
  }
  if (env_.isCm) {
    std::optional<std::string> differs = co_await core->cmCheckClientsLength(clients_.size());
    if (!self) co_return;
    if (differs) {
      log_.print("clients not match!");
      detach(updateClientState(), &log_, "updateClientState");
    } else if (!clients_.empty()) {
      zeroClientLengthCounter_ = 0;
      if (!hideCm()) showCm();
    } else {
      hideCmNow();
      // The comparison uses the value before the increment: counting from 0, the 13th empty tick
      // closes the window, roughly 6.5 seconds at 500 ms each. Later ticks compare 13 and up, so
      // the request is not repeated unless a client resets the counter.
      if (zeroClientLengthCounter_++ == 12 && env_.closeWindow) env_.closeWindow();
    }
  }
  detach(updatePasswordModel(), &log_, "updatePasswordModel");
}

QCoro::Task<> ServerModel::updateClientState() {
  QPointer<ServerModel> self(this);
  std::string text = co_await services_.core->cmGetClientsState();
  if (!self) co_return;
  json list;
  try {
    // Decoding comes before emptyClients, so an unreadable reply leaves the current clients and
    // tabs in place. A single bad element is only skipped.
    list = parseOutside(text, "clients");
    if (!list.is_array()) throw std::invalid_argument("not a list");
  } catch (const std::exception& e) {
    log_.print("Failed to decode clientsJson: '" + text + "', error " + e.what());
    co_return;
  }
  const std::size_t old = clients_.size();
  emptyClients();
  for (const json& element : list) {
    std::string error;
    auto c = Client::fromJson(element, &error);
    if (!c) {
      log_.print("Failed to decode clientJson '" + element.dump() + "', error " + error);
      continue;
    }
    clients_.push_back(*c);
    addTab(clients_.back());
  }
  if (env_.isCm) {
    if (clients_.empty()) hideCmNow();
    else if (!hideCm()) showCm();
  }
  if (old != clients_.size()) notifyListeners();
}

void ServerModel::emptyClients() {
  clients_.clear();
  tabs_.clear();
  if (env_.clearTabs) env_.clearTabs();
}

void ServerModel::addTab(const Client& client) {
  CmTab tab{QString::number(client.id), QString::fromStdString(client.name), client.id};
  bool known = false;
  for (auto& t : tabs_)
    if (t.key == tab.key) known = true;
  // A waiting client that becomes authorized passes here again with the same key, so tabs_ is
  // checked for duplicates; env_.addTab is called either way.
  if (!known) tabs_.push_back(tab);
  if (env_.addTab) env_.addTab(tab);
  QPointer<ServerModel> self(this);
  if (services_.timers) {
    services_.timers->start(0, [self] {
      if (self && !self->hideCm()) self->onTop();
    });
    if (client.authorized) {
      // A pending minimise is replaced without being cancelled.
      cmHiddenTimer_.release();
      // An authorized connection minimises the window after 3 seconds; hideCm() is asked when the
      // timer fires, not when it is set.
      cmHiddenTimer_ = singleShot(*services_.timers, 3000, [self] {
        if (!self) return;
        if (!self->hideCm() && self->env_.minimizeWindow) self->env_.minimizeWindow();
        self->cmHiddenTimer_.release();
      });
    }
  }
  // A file, terminal or port-forward connection of the peer never takes over its thread:
  // replies would go to a connection that does not chat.
  if (chats(client) && parent_.chatModel) {
    if (ChatModel* chat = parent_.chatModel()) chat->updateConnIdOfKey(MessageKey(client.peerId, client.id));
  }
}

void ServerModel::removeAt(std::size_t index) {
  clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(index));
  // The same position is removed from both lists, and env_.removeTab receives the index as it was
  // before the removal.
  if (index < tabs_.size()) tabs_.erase(tabs_.begin() + static_cast<std::ptrdiff_t>(index));
  if (env_.removeTab) env_.removeTab(static_cast<int>(index));
}

void ServerModel::addConnection(const json& evt) {
  try {
    Client client = clientOf(evt);
    if (client.authorized) {
      if (parent_.dismissDialog) parent_.dismissDialog(getLoginDialogTag(client.id));
      Client* found = clientById(client.id);
      if (!found) {
        clients_.push_back(client);
      } else if (found->authorized) {
        // A repeated event for an authorized client refreshes only the privacy flag; returning
        // here avoids running the tab, timer and window steps again.
        found->privacyMode = client.privacyMode;
        notifyListeners();
        return;
      } else {
        found->authorized = true;
        found->privacyMode = client.privacyMode;
      }
    } else {
      if (Client* found = clientById(client.id)) {
        found->privacyMode = client.privacyMode;
        notifyListeners();
        return;
      }
      clients_.push_back(client);
    }
    addTab(client);
    // The card of an ended connection of the same peer gives way to the new one.
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      // The id test spares the entry just added. At most one card is removed, and the loop stops
      // there because the erase shifts the later indexes. If a peer's connection 3 has ended and
      // it returns as 5, card 3 goes.
      if (clients_[i].disconnected && clients_[i].peerId == client.peerId && clients_[i].id != client.id) {
        removeAt(i);
        break;
      }
    }
    if (env_.isCm && !hideCm()) showCm();
    notifyListeners();
  } catch (const std::exception& e) {
    log_.print(std::string("Failed to call loginRequest,error:") + e.what());
  }
}

void ServerModel::onClientRemove(const json& evt) {
  try {
    if (!evt.is_object() || !evt.contains("id")) throw std::invalid_argument("id is missing");
    int32_t id = connIdOf(evt["id"]);
    auto close = evt.find("close");
    // "close" must be the text "true"; the boolean true or a missing key leaves the client listed
    // as disconnected, and a new connection of the same peer can then replace its card.
    bool remove = close != evt.end() && close->is_string() && *close == "true";
    int index = indexOf(id);
    if (index >= 0) {
      if (remove) removeAt(static_cast<std::size_t>(index));
      else clients_[static_cast<std::size_t>(index)].disconnected = true;
      if (parent_.dismissDialog) parent_.dismissDialog(getLoginDialogTag(id));
    }
    if (env_.isCm && clients_.empty()) hideCmNow();
    notifyListeners();
  } catch (const std::exception& e) {
    log_.print(std::string("onClientRemove failed,error:") + e.what());
  }
}

void ServerModel::updateVoiceCallState(const json& evt) {
  try {
    Client client = clientOf(evt);
    Client* found = clientById(client.id);
    if (!found) return;
    // Only the two call flags are copied; the event's other client fields do not reach the stored
    // entry.
    found->inVoiceCall = client.inVoiceCall;
    found->incomingVoiceCall = client.incomingVoiceCall;
    if (client.incomingVoiceCall && services_.timers) {
      QPointer<ServerModel> self(this);
      services_.timers->start(0, [self] {
        if (self) self->onTop();
      });
    }
    notifyListeners();
  } catch (const std::exception& e) {
    log_.print(std::string("updateVoiceCallState failed: ") + e.what());
  }
}

void ServerModel::setShowElevation(bool show) {
  if (show == showElevation_) return;
  showElevation_ = show;
  notifyListeners();
}

QCoro::Task<> ServerModel::sendLoginResponse(int32_t connId, bool res) {
  // The answer is sent without waiting, and an accepted client is marked authorized at once rather
  // than on the core's reply. A refusal leaves the stored client unchanged.
  detachAwait(services_.core->cmLoginRes(connId, res), &log_, "cm_login_res");
  if (res) {
    if (Client* c = clientById(connId)) c->authorized = true;
  }
  notifyListeners();
  co_return;
}

QCoro::Task<> ServerModel::closeAll() {
  QPointer<ServerModel> self(this);
  std::vector<bridge::Pending<bridge::Unit>> calls;
  // All requests are created before the first co_await, since clients_ may change while one is
  // pending. A failed close is logged and the next call is still awaited, while Cancelled ends the
  // loop early and leaves the lists as they are.
  for (auto& c : clients_) calls.push_back(services_.core->cmCloseConnection(c.id));
  for (auto& call : calls) {
    try {
      co_await std::move(call);
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      if (self) log_.print(std::string("cm_close_connection: ") + e.what());
    }
  }
  if (!self) co_return;
  emptyClients();
}

void ServerModel::jumpTo(int64_t connId) {
  int index = indexOf(connId);
  if (index >= 0 && env_.jumpToTab) env_.jumpToTab(index);
}

QCoro::Task<> ServerModel::fetchID() {
  QPointer<ServerModel> self(this);
  std::string id = co_await services_.core->mainGetMyId();
  if (!self) co_return;
  const QString q = QString::fromStdString(id);
  // Compared without spaces, so a displayed "123 456 789" equals the core's "123456789" and an
  // unchanged ID causes no notification.
  if (q == serverId()) co_return;
  serverIdText_ = env_.formatId ? env_.formatId(q) : q;
  notifyListeners();
}

QCoro::Task<> ServerModel::startService() {
  QPointer<ServerModel> self(this);
  notifyListeners();
  // The listener is installed before the start request, so it is in place for events that follow;
  // the client list is then fetched in full once the start has completed.
  if (parent_.installEventListener) parent_.installEventListener();
  co_await services_.core->mainStartService();
  if (!self) co_return;
  detach(updateClientState(), &log_, "updateClientState");
}

// Writes only the core's option; verificationMethod_ changes when updatePasswordModel next reads
// it back. The three setters that follow work the same way.
QCoro::Task<> ServerModel::setVerificationMethod(QString method) {
  co_await services_.core->mainSetOption("verification-method", method.toStdString());
}

QCoro::Task<> ServerModel::setTemporaryPasswordLength(QString length) {
  co_await services_.core->mainSetOption("temporary-password-length", length.toStdString());
}

QCoro::Task<> ServerModel::setApproveMode(QString mode) {
  co_await services_.core->mainSetOption("approve-mode", mode.toStdString());
}

QCoro::Task<> ServerModel::switchAllowNumericOneTimePassword() {
  const bool value = !allowNumericOneTimePassword_;
  if (env_.setBoolOption) co_await env_.setBoolOption("allow-numeric-one-time-password", value);
  else co_await services_.core->mainSetOption("allow-numeric-one-time-password", value ? "Y" : "N");
}

QCoro::Task<> ServerModel::updatePasswordModel() {
  QPointer<ServerModel> self(this);
  bridge::KorvaneImpl* core = services_.core;
  // These four reads use only the local core pointer, so one test of self after the last is
  // enough; boolOption goes through the model and needs it alive first.
  const QString password = QString::fromStdString(co_await core->mainGetTemporaryPassword());
  const QString method = QString::fromStdString(co_await core->mainGetOption("verification-method"));
  const QString length = QString::fromStdString(co_await core->mainGetOption("temporary-password-length"));
  const QString approve = QString::fromStdString(co_await core->mainGetOption("approve-mode"));
  if (!self) co_return;
  const bool numeric = co_await boolOption("allow-numeric-one-time-password");
  if (!self) co_return;
  bool changed = false;
  if (approve != approveMode_) {
    approveMode_ = approve;
    changed = true;
  }
  const bool stopped = co_await boolOption("stop-service");
  if (!self) co_return;
  const QString before = serverPasswd_;
  // The dash replaces the password when the service is stopped, the method is permanent password
  // only, or the approve mode is "click". approveMode_ was updated above, so a new mode counts in
  // this same pass.
  if (stopped || method == "use-permanent-password" || approveMode_ == "click") {
    serverPasswd_ = "-";
  } else if (!password.isEmpty() && password != serverPasswd_) {
    // An empty reply from the core does not get here and keeps the text shown so far.
    serverPasswd_ = password;
  }
  if (serverPasswd_ != before) changed = true;
  if (method != verificationMethod_) {
    verificationMethod_ = method;
    changed = true;
  }
  if (length != temporaryPasswordLength_) {
    // Going from "6" to "8" asks the core for a new password. Going from empty to "6", as on a
    // first read, does not, so loading the option leaves the current password alone.
    if (!temporaryPasswordLength_.isEmpty())
      detachAwait(core->mainUpdateTemporaryPassword(), &log_, "main_update_temporary_password");
    temporaryPasswordLength_ = length;
    changed = true;
  }
  // One pass ends in at most one notification, sent after the fields are all updated.
  if (numeric != allowNumericOneTimePassword_) {
    allowNumericOneTimePassword_ = numeric;
    notifyListeners();
  } else if (changed) {
    notifyListeners();
  }
}

}  // namespace korvane
