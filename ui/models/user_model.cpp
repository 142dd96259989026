/*
 * Keeps the signed-in account in observable fields and in two stored options, "access_token" and
 * "user_info". A refresh fills the fields from the stored text first, then asks the server and
 * overwrites them; a successful login reply ends in the same update, and reset clears the options
 * before the fields. Sign-in takes two calls in order: makeLoginRequest adds the device's ID, and
 * login refuses a request without one. Requests are coroutines owned by the model, and Cancelled
 * passes through their handlers without a member being touched, because the model may be gone by
 * then.
 */
#include "models/user_model.hpp"

#include <atomic>
#include <coroutine>
#include <memory>

#include "common/debug_log.hpp"
#include "common/json_text.hpp"
#include "common/tasks.hpp"
#include "common/timer_service.hpp"
#include "generated_bridge/korvane_impl.hpp"

namespace korvane {

using Json = nlohmann::ordered_json;

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }
std::string s(const QString& q) { return q.toStdString(); }

// Absent and null both give no value, while an empty string stays a present, empty text. Any other
// type throws from get.
std::optional<QString> optText(const Json& map, const char* key) {
  auto it = map.find(key);
  if (it == map.end() || it->is_null()) return std::nullopt;
  return q(it->get<std::string>());
}

// An error that is not text is shown as its JSON, so {"code":5} becomes that same text instead of
// failing.
QString errorText(const Json& v) { return v.is_string() ? q(v.get<std::string>()) : q(v.dump()); }

// "error" of a reply object, when there is one that is not null.
std::optional<Json> replyError(const Json& body) {
  // This also covers the discarded value that a non-throwing parse returns for malformed text,
  // which is not an object.
  if (!body.is_object()) return std::nullopt;
  auto it = body.find("error");
  if (it == body.end() || it->is_null()) return std::nullopt;
  return *it;
}

// Carries the server's own error text to the common handler in refreshCurrentUser;
// serverReportedError is set before each throw.
class ServerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The first of a request's end and a time limit; whichever comes second finds it settled.
struct Race {
  // Set by the first settle or cancel; later calls return at once. It also tells the awaiter not
  // to suspend when the race ended before anyone waited.
  bool settled = false;
  bool cancelled = false;
  std::optional<std::string> error;
  std::coroutine_handle<> waiter;
  void settle(std::optional<std::string> err) {
    if (settled) return;
    settled = true;
    error = std::move(err);
    // The handle is emptied before the resume, since the waiter runs on inside this call and may
    // finish, which would leave a stored handle dangling.
    if (waiter) std::exchange(waiter, {}).resume();
  }
  // The request's window went: the waiter unwinds with Cancelled instead of waiting on a
  // clock that went with it.
  void cancel() {
    if (settled) return;
    settled = true;
    cancelled = true;
    if (waiter) std::exchange(waiter, {}).resume();
  }
  // Holds its own reference, so the race outlives the suspension even if the request and the timer
  // have dropped theirs.
  struct Awaiter {
    std::shared_ptr<Race> race;
    bool await_ready() const { return race->settled; }
    void await_suspend(std::coroutine_handle<> h) { race->waiter = h; }
    void await_resume() const {}
  };
};

// The account server gets no request naming an empty device ID; said once per process.
bool noOwnId(DebugLog& log, const std::string& id) {
  if (!id.empty()) return false;
  static std::atomic<bool> said{false};
  // exchange returns the old value, so only the first caller sees false and prints, even with
  // several threads.
  if (!said.exchange(true)) log.print("No ID for this device yet: requests to the account server are not sent");
  return true;
}

}  // namespace

QString textForm(AccessProfile p) {
  switch (p) {
    case AccessProfile::guest: return "AccessProfile.guest";
    case AccessProfile::admin: return "AccessProfile.admin";
    case AccessProfile::technician: return "AccessProfile.technician";
    case AccessProfile::client: break;
  }
  return "AccessProfile.client";
}

// Unset optionals leave their key out entirely, while a value that is set but empty is still sent.
Json LoginRequest::toJson() const {
  Json j = Json::object();
  if (username) j["username"] = s(*username);
  if (password) j["password"] = s(*password);
  j["id"] = s(id);
  j["uuid"] = s(uuid);
  j["autoLogin"] = true;
  j["type"] = s(type);
  if (verificationCode) j["verificationCode"] = s(*verificationCode);
  if (tfaCode) j["tfaCode"] = s(*tfaCode);
  if (secret) j["secret"] = s(*secret);
  // Anything but an object is replaced by {}, so the key is present in each request with an object
  // as its value.
  j["deviceInfo"] = deviceInfo.is_object() ? deviceInfo : Json::object();
  return j;
}

LoginResponse LoginResponse::fromJson(const Json& map) {
  if (!map.is_object()) throw Json::type_error::create(302, "login reply is not an object, but " + std::string(map.type_name()), &map);
  LoginResponse r;
  r.access_token = optText(map, "access_token");
  r.type = optText(map, "type");
  r.tfa_type = optText(map, "tfa_type");
  r.secret = optText(map, "secret");
  if (auto it = map.find("user"); it != map.end() && !it->is_null()) r.user = UserPayload::fromJson(*it);
  return r;
}

UserModel::UserModel(bridge::KorvaneImpl& bind, DebugLog& log, TimerService& timers, UserModelSeams seams)
    : bind_(bind), log_(log), timers_(timers), seams_(std::move(seams)) {
  // A new user name makes the error text of an earlier request obsolete.
  userName.addListener([this] { networkError.set(QString()); });
  for (RxBase* f : std::initializer_list<RxBase*>{&userName, &note, &displayName, &avatar, &isAdmin,
                                                  &networkError, &serverReportedError})
    f->addListener([this] { notifyListeners(); });
}

QCoro::Task<> UserModel::updateOtherModels() {
  if (!seams_.updateOtherModels) co_return;
  auto task = seams_.updateOtherModels();
  co_await task;
}

// Without a stored token only the other models are updated. Otherwise the stored account is shown
// at once and the server's answer replaces it. Failures other than Cancelled are logged and put in
// networkError instead of reaching the caller.
QCoro::Task<> UserModel::refreshCurrentUser() {
  if (bind_.isDisableAccount()) co_return;
  networkError.set(QString());
  serverReportedError.set(false);
  QString token = q(bind_.mainGetLocalOption("access_token"));
  if (token.isEmpty()) {
    co_await updateOtherModels();
    co_return;
  }
  // Done before the first await, so the account is visible while the request runs and stays
  // visible if the server cannot be reached.
  updateLocalUserInfo();
  std::string baseText = co_await bind_.mainGetApiServer();
  std::string myId = co_await bind_.mainGetMyId();
  std::string uuid = co_await bind_.mainGetUuid();
  QString base = q(baseText);
  if (noOwnId(log_, myId)) co_return;
  // Tested after the awaits, with no suspension between the test and the set, so of two
  // overlapping calls only one sends the request. The other returns without updating the other
  // models.
  if (currentUserInFlight_) co_return;
  currentUserInFlight_ = true;
  try {
    Json body = {{"id", myId}, {"uuid", uuid}};
    http::HttpHeaders headers{{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
    http::HttpResponse reply;
    try {
      // Owned by the model: a request still running when it goes ends with Cancelled and
      // touches neither it nor the instance's clock again.
      QUrl uri(base + "/api/currentUser");
      auto task = http::post(http::HttpEnv{bind_, timers_, log_, this}, uri, headers, q(body.dump()));
      reply = co_await task;
    } catch (const Cancelled&) {
      throw;  // the window closed: nothing of it may be touched
    } catch (const std::exception& e) {
      networkError.set(q(e.what()));
      throw;
    }
    // Lowered here because the 401 and 400 branch returns early; the later reset of the flag
    // serves the paths that throw.
    currentUserInFlight_ = false;
    // Both codes end the session here. Only 401 also resets the address book and the groups; with
    // 400 they keep their content.
    if (reply.statusCode == 401 || reply.statusCode == 400) {
      // Started, not awaited: the pulls begin while the token is being cleared.
      detach(reset(reply.statusCode == 401), &log_, "reset");
      co_await updateOtherModels();
      co_return;
    }
    QString text = http::decode_http_response(reply);
    Json obj;
    // For example, a 502 with an HTML page parses to a discarded value, has no "error" and is
    // reported as "HTTP 502".
    if (reply.statusCode != 200) {
      // A failure of the server or of a gateway is never read as a user; its "error" wins.
      obj = Json::parse(s(text), nullptr, false);
      if (auto err = replyError(obj)) {
        serverReportedError.set(true);
        throw ServerError(s(errorText(*err)));
      }
      throw std::runtime_error("HTTP " + std::to_string(reply.statusCode));
    }
    obj = parseOutside<Json>(s(text), "current user reply");
    // A status of 200 may still carry a refusal, so this is tested before the object is read as a
    // user; an object with only "error" would otherwise read as a user with an empty name.
    if (auto err = replyError(obj)) {
      serverReportedError.set(true);
      throw ServerError(s(errorText(*err)));
    }
    parseAndUpdateUser(UserPayload::fromJson(obj));
  } catch (const Cancelled&) {
    throw;  // the window closed: nothing of it may be touched
  } catch (const std::exception& e) {
    log_.print(std::string("Failed to refreshCurrentUser: ") + e.what());
    // A failed post has already set its text; this covers the later failures, such as a malformed
    // body or an "error" reply.
    if (networkError().isEmpty()) networkError.set(q(e.what()));
  }
  currentUserInFlight_ = false;
  co_await updateOtherModels();
}

// With nothing readable in the store the fields keep their values. A member of the wrong type
// counts as empty here, unlike in UserPayload::fromJson, which throws.
void UserModel::updateLocalUserInfo() {
  auto info = getLocalUserInfo();
  if (!info) return;
  auto textOf = [&](const char* key) {
    auto it = info->find(key);
    return it != info->end() && it->is_string() ? q(it->get<std::string>()) : QString();
  };
  auto admin = info->find("is_admin");
  // Only a JSON true grants admin; 1 or the text "true" does not.
  isAdmin.set(admin != info->end() && admin->is_boolean() && admin->get<bool>());
  note.set(textOf("note"));
  displayName.set(textOf("display_name"));
  avatar.set(textOf("avatar"));
  // Last: the views that follow the user name read the rest of the account with it.
  userName.set(textOf("name"));
}

void UserModel::parseAndUpdateUser(const UserPayload& user) {
  isAdmin.set(user.isAdmin);
  note.set(user.note);
  displayName.set(user.displayName);
  avatar.set(user.avatar);
  // Last: the views that follow the user name read the rest of the account with it.
  userName.set(user.name);
  // The store is not awaited, so the fields change before the text is written. The next refresh
  // reads this text back through updateLocalUserInfo.
  detachAwait(bind_.mainSetLocalOption("user_info", user.toJson().dump()), &log_, "store user_info");
}

Json localUserInfoFromText(std::string_view text) {
  Json j = parseOutside<Json>(text, "stored user info");
  if (!j.is_object()) throw Json::type_error::create(302, "not an object, but " + std::string(j.type_name()), &j);
  return j;
}

std::vector<Json> loginOptionsFromText(std::string_view text) {
  Json list = parseOutside<Json>(text, "login options");
  if (!list.is_array()) throw Json::type_error::create(302, "login options are not a list, but " + std::string(list.type_name()), &list);
  std::vector<QString> entries;
  // All entries are converted before any is examined, so one that is not text fails the whole
  // reply, even after a usable "common-oidc/" entry.
  for (const Json& e : list) entries.push_back(q(e.get<std::string>()));
  for (const QString& e : entries)
    if (e.startsWith("common-oidc/")) {
      // The prefix is 12 characters long, so common-oidc/[{"name":"a"}] leaves [{"name":"a"}],
      // which is parsed as JSON in its own right. The first such entry decides the result and the
      // others are ignored.
      Json providers = parseOutside<Json>(s(e.mid(12)), "identity providers");
      if (!providers.is_array()) throw Json::type_error::create(302, "providers are not a list", &providers);
      return std::vector<Json>(providers.begin(), providers.end());
    }
  std::vector<Json> out;
  // Reached only without a "common-oidc/" entry. The prefix has 5 characters: "oidc/a" gives
  // {"name":"a"}, and entries with other prefixes are skipped.
  for (const QString& e : entries)
    if (e.startsWith("oidc/")) out.push_back(Json{{"name", s(e.mid(5))}});
  return out;
}

std::optional<Json> UserModel::getLocalUserInfo() {
  std::string text = bind_.mainGetLocalOption("user_info");
  // Empty is the normal state after reset, so it is not logged as a failure.
  if (text.empty()) return std::nullopt;
  try {
    return localUserInfoFromText(text);
  } catch (const std::exception& e) {
    // Never the text itself: it holds the account's details.
    log_.print(std::string("Failed to get local user info: ") + e.what());
    return std::nullopt;
  }
}

// Works on its own copy of the request and returns it filled in. Unreadable device information
// does not stop the sign-in: it is logged and sent as {}.
QCoro::Task<LoginRequest> UserModel::makeLoginRequest(LoginRequest request) {
  std::string myId = co_await bind_.mainGetMyId();
  std::string uuid = co_await bind_.mainGetUuid();
  request.id = q(myId);
  request.uuid = q(uuid);
  try {
    Json info = parseOutside<Json>(bind_.mainGetLoginDeviceInfo(), "device info");
    if (!info.is_object()) throw Json::type_error::create(302, "not an object, but " + std::string(info.type_name()), &info);
    request.deviceInfo = std::move(info);
  } catch (const Cancelled&) {
    throw;  // the window closed: nothing of it may be touched
  } catch (const std::exception& e) {
    log_.print(std::string("Failed to decode get device info: ") + e.what());
    request.deviceInfo = Json::object();
  }
  co_return request;
}

// A failed request passes its exception straight to the caller. A reply is judged in order:
// readable as an object, then the status, then an "error", and only then read as a login response.
QCoro::Task<LoginResponse> UserModel::login(LoginRequest request) {
  if (noOwnId(log_, s(request.id))) throw RequestException(0, "No ID for this device yet");
  std::string base = co_await bind_.mainGetApiServer();
  QUrl uri(q(base) + "/api/login");
  auto task = http::post(http::HttpEnv{bind_, timers_, log_, this}, uri, std::nullopt, q(request.toJson().dump()));
  http::HttpResponse reply = co_await task;
  Json obj;
  try {
    QString text = http::decode_http_response(reply);
    obj = parseOutside<Json>(s(text), "login reply");
    if (!obj.is_object()) throw Json::type_error::create(302, "not an object, but " + std::string(obj.type_name()), &obj);
  } catch (const Cancelled&) {
    throw;  // the window closed: nothing of it may be touched
  } catch (const std::exception& e) {
    log_.print(std::string("login: jsonDecode resp body failed: ") + e.what());
    // Only an unreadable body with a failing status raises the toast; a readable refusal reaches
    // the caller as RequestException instead.
    if (reply.statusCode != 200 && seams_.showErrorToast) seams_.showErrorToast("HTTP " + QString::number(reply.statusCode));
    throw;
  }
  auto err = replyError(obj);
  // A 401 with {"error":"x"} gives code 401 and text "x"; without "error" the text is empty. The
  // same body with status 200 gives code 0 on the next line.
  if (reply.statusCode != 200) throw RequestException(reply.statusCode, err ? errorText(*err) : QString());
  if (err) throw RequestException(0, errorText(*err));
  co_return getLoginResponseFromAuthBody(obj);
}

LoginResponse UserModel::getLoginResponseFromAuthBody(const Json& body) {
  LoginResponse r;
  try {
    r = LoginResponse::fromJson(body);
  } catch (const std::exception& e) {
    log_.print(std::string("login: jsonDecode LoginResponse failed: ") + e.what());
    throw;
  }
  // Only a complete sign-in changes the account. A reply of another type, such as one asking for a
  // further step, is just returned. The token is not stored here, only the user's details.
  if (r.type == QString("access_token") && r.access_token && r.user) parseAndUpdateUser(*r.user);
  return r;
}

// Signing out locally does not depend on the server: a failure or a timeout is logged and the
// reset follows. Only Cancelled skips it.
QCoro::Task<> UserModel::logOut(std::optional<QString> apiServer) {
  QString tag = seams_.showLoading ? seams_.showLoading() : QString();
  QString base;
  if (apiServer) {
    base = *apiServer;
  } else {
    std::string current = co_await bind_.mainGetApiServer();
    base = q(current);
  }
  std::string myId = co_await bind_.mainGetMyId();
  std::string uuid = co_await bind_.mainGetUuid();
  if (noOwnId(log_, myId)) {  // signed out here only
    co_await reset(true);
    if (seams_.closeLoading) seams_.closeLoading(tag);
    co_return;
  }
  Json body = {{"id", myId}, {"uuid", uuid}};
  http::HttpHeaders headers = http::getHttpHeaders(bind_);
  headers["Content-Type"] = "application/json";
  // Shared by the request, the timer and this coroutine, because the request may end long after
  // the sign-out has returned.
  auto race = std::make_shared<Race>();
  // Raised before the spawn, so a request that ends at once cannot take the count below zero.
  ++*pendingLogouts_;
  spawn([race, pending = pendingLogouts_, env = http::HttpEnv{bind_, timers_, log_, this}, uri = QUrl(base + "/api/logout"), headers,
         text = q(body.dump())]() -> QCoro::Task<> {
    std::optional<std::string> error;
    try {
      auto task = http::post(env, uri, headers, text);
      (void)co_await task;
    } catch (const Cancelled&) {
      race->cancel();
      throw;  // the window closed: nothing of it may be touched
    } catch (const std::exception& e) {
      error = e.what();
    }
    // Lowered before settle, because settle may run the rest of logOut right here, and that code
    // should no longer see this request as pending.
    --*pending;
    race->settle(std::move(error));
  });
  // When the limit fires first, the request is left running; its later settle finds the race
  // decided and does nothing.
  Timer limit = singleShot(timers_, kLogoutTimeoutMs, [race] { race->settle("no answer within 2 s"); });
  // A named awaiter: GCC 12 destroys a temporary one twice, dropping a reference to the race.
  Race::Awaiter settled{race};
  co_await settled;
  if (race->cancelled) {
    limit.release();  // its clock may have gone with the window
    throw Cancelled("the window closed during the sign-out");
  }
  limit.cancel();
  if (race->error) log_.print("request /api/logout failed: err=" + *race->error);
  co_await reset(true);
  if (seams_.closeLoading) seams_.closeLoading(tag);
}

// The stored token goes first, so a refresh started during the later awaits finds none and sends
// no request. With resetOther false the address book and the groups are left alone.
QCoro::Task<> UserModel::reset(bool resetOther) {
  co_await bind_.mainSetLocalOption("access_token", "");
  co_await bind_.mainSetLocalOption("user_info", "");
  if (resetOther && seams_.resetAb) {
    auto task = seams_.resetAb();
    co_await task;
  }
  if (resetOther && seams_.resetGroup) {
    auto task = seams_.resetGroup();
    co_await task;
  }
  // Cleared first, the reverse of filling in an account: isLogin is already false when the
  // listeners of the other fields run.
  userName.set(QString());
  displayName.set(QString());
  avatar.set(QString());
  isAdmin.set(false);
  note.set(QString());
}

QCoro::Task<std::vector<Json>> UserModel::queryOidcLoginOptions() {
  std::string baseText = co_await bind_.mainGetApiServer();
  QString base = q(baseText);
  // Without a configured server there is nothing to ask, which gives an empty list rather than an
  // error.
  if (base.trimmed().isEmpty()) co_return std::vector<Json>{};
  QUrl uri(base + "/api/login-options");
  auto task = http::get(http::HttpEnv{bind_, timers_, log_, this}, uri, std::nullopt);
  http::HttpResponse reply = co_await task;
  // Neither route gives a reason phrase.
  if (reply.statusCode < 200 || reply.statusCode > 299) throw RequestException(reply.statusCode, "Request failed");
  co_return loginOptionsFromText(s(http::decode_http_response(reply)));
}

// The order decides: an empty name is a guest whatever the rest says, and an admin whose note says
// "Técnico" stays admin.
AccessProfile UserModel::profileOf(const QString& name, bool admin, const QString& note) {
  if (name.isEmpty()) return AccessProfile::guest;
  if (admin) return AccessProfile::admin;
  QString lower = note.toLower();
  // Matched anywhere in the lowercased note, with or without the accent, so both "Técnico" and
  // "tecnica" count.
  if (lower.contains(QString::fromUtf8("técnic")) || lower.contains("tecnic")) return AccessProfile::technician;
  return AccessProfile::client;
}

// Can be asked before any refresh has filled the fields. It then relies on the stored text, but
// only with a stored token; a leftover "user_info" alone still gives guest.
AccessProfile UserModel::storedAccessProfile() {
  if (!userName().isEmpty()) return accessProfile();
  if (bind_.mainGetLocalOption("access_token").empty()) return AccessProfile::guest;
  auto info = getLocalUserInfo();
  if (!info) return AccessProfile::guest;
  auto textOf = [&](const char* key) {
    auto it = info->find(key);
    return it != info->end() && it->is_string() ? q(it->get<std::string>()) : QString();
  };
  auto admin = info->find("is_admin");
  return profileOf(textOf("name"), admin != info->end() && admin->is_boolean() && admin->get<bool>(), textOf("note"));
}

const QString& UserModel::displayNameOrUserName() const {
  // Trimming serves only the test for blanks; the name is returned with its spaces.
  return displayName().trimmed().isEmpty() ? userName() : displayName();
}

// User name "ana" with display name " Ana B " gives "Ana B (@ana)". An equal or blank display name
// gives just "ana", and no user name gives an empty label.
QString UserModel::accountLabelWithHandle() const {
  QString handle = userName().trimmed();
  if (handle.isEmpty()) return {};
  QString shown = displayName().trimmed();
  if (!shown.isEmpty() && shown != handle) return shown + " (@" + handle + ")";
  return handle;
}

}  // namespace korvane
