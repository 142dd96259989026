/*
 * Keeps the signed-in user's address books in step with the API server. AbModel pulls the list of
 * books, holds the current one and passes edits on to its books; an Ab sends its edits as requests
 * and is pulled again afterwards, while a LegacyAb changes its lists in memory and pushes the
 * whole book. Requests go through abRequest, and the decoders turn bad replies into AbError, which
 * the pulls turn into an error text. A timer merges recent sessions into the current book, and the
 * personal and current books go to a cache tied to the sign-in.
 */
#include "models/ab_model.hpp"

#include <QUrl>

#include <zlib.h>

#include <algorithm>
#include <set>

#include "common/debug_log.hpp"
#include "common/json_text.hpp"
#include "common/tasks.hpp"
#include "models/http_service.hpp"
#include "models/native_model/platform_ffi.hpp"

namespace korvane {
namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }
std::string s(const QString& t) { return t.toStdString(); }

// A JSON value as the text an error member or a tag element stands for.
QString valueText(const AbJson& v) {
  // A string loses its quotes, anything else keeps its JSON spelling: "abc" gives abc, 5 gives 5
  // and null gives the text null.
  if (v.is_string()) return q(v.get<std::string>());
  return q(v.dump());
}

int64_t integer(const AbJson& v, const char* what) {
  if (!v.is_number_integer()) throw AbError(QString("type of \"%1\" is not an integer").arg(what));
  return v.get<int64_t>();
}

QString typeName(const AbJson& j) { return q(j.type_name()); }

// Returns only when the body parses and has the wanted top-level kind, whatever the status;
// callers must therefore check the status themselves. Everything else ends in an AbError: a 404
// with the body "not found" gives "HTTP 404, not found", while an empty body gives the parser's
// problem text.
AbJson decodeResp(const QString& body, int statusCode, bool wantMap) {
  QString problem;
  try {
    AbJson j = AbJson::parse(s(body));
    if (wantMap ? j.is_object() : j.is_array()) return j;
    problem = QString("type '%1' is not a %2").arg(typeName(j), wantMap ? "map" : "list");
  } catch (const AbJson::parse_error& e) {
    // Where it broke, not the parser's message: that quotes the body, a token among it.
    problem = QString("malformed reply at byte %1").arg(e.byte);
  }
  // Short bodies say more than the parser does; the limit counts UTF-16 units.
  QString text = (!body.isEmpty() && body.size() < 128) ? body : problem;
  if (statusCode != 200) text = QString("HTTP %1, %2").arg(statusCode).arg(text);
  throw AbError(text);
}

// The error of a reply object, else "HTTP <status>" for a status other than 200.
std::optional<QString> replyError(const AbJson& obj, int statusCode) {
  // The member counts as soon as it is present, even when null, and is looked at before the
  // status, so the server's own words win over a bare "HTTP 403".
  if (auto it = obj.find("error"); it != obj.end()) return valueText(*it);
  if (statusCode != 200) return QString("HTTP %1").arg(statusCode);
  return std::nullopt;
}

QString pageQuery(int page) { return QString("current=%1&pageSize=%2").arg(page).arg(kAbPageSize); }

QString boolText(bool b) { return b ? "true" : "false"; }

// One address-book request: the API address plus the path, the account headers and
// "Content-Type"; a request without body says "Content-Length: 0". With a query the
// address keeps only the scheme, host, port and path of the API address.
QCoro::Task<AbReply> abRequest(const AbEnv& env, QString path, AbMethod method,
                               std::optional<QString> body, std::optional<QString> query,
                               AbHeaders extra) {
  auto apiCall = env.core->ffiBind().mainGetApiServer();
  std::string api = co_await apiCall;
  QString address = q(api) + path;
  QUrl url(address);
  if (query) {
    QUrl base(address);
    // A query or fragment in the configured address falls away here. An empty query text means a
    // bare address, which differs from no query at all, where the address is used as it was
    // joined.
    url = QUrl();
    url.setScheme(base.scheme());
    url.setHost(base.host());
    url.setPort(base.port());
    url.setPath(base.path());
    if (!query->isEmpty()) url.setQuery(*query);
  }
  AbHeaders headers = env.httpHeaders();
  headers["Content-Type"] = "application/json";
  if (!body && method == AbMethod::post) setEmptyBody(headers);
  // Applied last, so a caller's header replaces an account header or the content type under the
  // same key.
  for (auto it = extra.begin(); it != extra.end(); ++it) headers[it.key()] = it.value();
  auto sent = env.send(url, method, headers, body);
  AbReply reply = co_await std::move(sent);
  co_return reply;
}

}  // namespace

// ---- requests -------------------------------------------------------------------------

namespace {
http::HttpMethod httpMethod(AbMethod m) {
  switch (m) {
    case AbMethod::get: return http::HttpMethod::get;
    case AbMethod::post: return http::HttpMethod::post;
    case AbMethod::put: return http::HttpMethod::put;
    case AbMethod::del: return http::HttpMethod::del;
  }
  return http::HttpMethod::get;
}

}  // namespace

// The whole-book read asks for gzip itself, and a client that sees the application ask
// hands the body over still compressed; the core's client has inflated it already.
void gunzipIfNeeded(http::HttpResponse& r) {
  bool gzipped = false;
  for (auto it = r.headers.begin(); it != r.headers.end(); ++it)
    if (it.key().compare("Content-Encoding", Qt::CaseInsensitive) == 0 && it.value().contains("gzip"))
      gzipped = true;
  // The header stays on a reply whose body was inflated earlier, so the two gzip magic bytes 1f 8b
  // decide. A body without them, or shorter than two bytes, passes through untouched.
  if (!gzipped || r.body.size() < 2 || uint8_t(r.body[0]) != 0x1f || uint8_t(r.body[1]) != 0x8b) return;
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
  // format, so the trailer's checksum is verified too.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) throw AbError("gzip: cannot start inflating");
  QByteArray out;
  z.next_in = reinterpret_cast<Bytef*>(r.body.data());
  z.avail_in = static_cast<uInt>(r.body.size());
  char buf[64 * 1024];
  int rc = Z_OK;
  bool tooLarge = false;
  // Each round yields at most 64 KiB: a body that inflates to 150 KiB is appended as 64, 64 and
  // 22. The loop leaves on the stream's end, on an error or on the size limit.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, static_cast<qsizetype>(sizeof buf - z.avail_out));
    // Checked after every round, so a small body that inflates enormously is stopped at most 64
    // KiB past the limit instead of filling memory.
    if (out.size() > http::kMaxResponseBody) {
      tooLarge = true;
      break;
    }
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  // Released before either throw below, since zlib's state has no destructor to free it.
  inflateEnd(&z);
  if (tooLarge)
    throw AbError(QString("gzip: the body is too large, it inflates to more than %1 MiB")
                      .arg(http::kMaxResponseBody / (1024 * 1024)));
  // A truncated body ends here as well: only the end-of-stream result proves it whole, so no
  // partial text reaches the JSON parser.
  if (rc != Z_STREAM_END) throw AbError("gzip: the compressed body is damaged");
  r.body = out;
}

namespace {

// The arguments are taken by value because the coroutine goes on after the lambda that started it
// has returned; service lives in the same frame until the reply has arrived.
QCoro::Task<AbReply> sendThrough(http::HttpEnv env, QUrl url, AbMethod method, AbHeaders headers,
                                 std::optional<QString> body) {
  http::HttpService service(env);
  auto sent = service.sendRequest(url, httpMethod(method), headers, body);
  http::HttpResponse r = co_await std::move(sent);
  gunzipIfNeeded(r);
  co_return AbReply{r.statusCode, http::decode_http_response(r)};
}
}  // namespace

std::function<QCoro::Task<AbReply>(QUrl, AbMethod, AbHeaders, std::optional<QString>)> abHttpSender(
    http::HttpEnv env) {
  return [env](QUrl url, AbMethod method, AbHeaders headers, std::optional<QString> body) {
    return sendThrough(env, url, method, headers, body);
  };
}

// ---- reply decoding -----------------------------------------------------------------

void setEmptyBody(AbHeaders& headers) { headers["Content-Length"] = "0"; }

AbJson jsonDecodeRespMap(const QString& body, int statusCode) {
  return decodeResp(body, statusCode, true);
}

AbJson jsonDecodeRespList(const QString& body, int statusCode) {
  return decodeResp(body, statusCode, false);
}

// An empty result means success, and just one reply gives it: status 200 with an empty body. An
// object without an error member, or with a null one, yields the text "null". A body that is no
// object is quoted after the status, so 500 with "oops" gives "HTTP 500, oops" and 200 with "oops"
// gives "oops".
QString jsonDecodeActionResp(const AbReply& reply) {
  if (reply.statusCode == 200 && reply.body.isEmpty()) return {};
  QString error;
  try {
    AbJson j = AbJson::parse(s(reply.body));
    if (j.is_object()) {
      auto it = j.find("error");
      error = (it == j.end() || it->is_null()) ? QString("null") : valueText(*it);
    }
  } catch (const AbJson::exception&) {
  }
  if (!error.isEmpty()) return error;
  QString text = reply.statusCode != 200 ? QString("HTTP %1").arg(reply.statusCode) : QString();
  if (!reply.body.isEmpty()) {
    if (!text.isEmpty()) text += ", ";
    text += reply.body;
  }
  return text.isEmpty() ? QString("unknown error") : text;
}

// Material Design 500 shades (pink in its 200 shade), the order of the tag palette.
uint32_t str2color2(const QString& name, const std::vector<int64_t>& used) {
  // Entry order matters: the sum below indexes this table, so moving or adding an entry gives
  // existing tag names other colours. Yellow stands apart and is reached by its name alone.
  static const std::vector<std::pair<QString, uint32_t>> palette = {
      {"red", 0xFFF44336},    {"green", 0xFF4CAF50}, {"blue", 0xFF2196F3},
      {"orange", 0xFFFF9800}, {"purple", 0xFF9C27B0}, {"grey", 0xFF9E9E9E},
      {"cyan", 0xFF00BCD4},   {"lime", 0xFFCDDC39},  {"teal", 0xFF009688},
      {"pink", 0xFFF48FB1},   {"indigo", 0xFF3F51B5}, {"brown", 0xFF795548}};
  const QString lower = name.toLower();
  for (auto& [n, c] : palette)
    if (n == lower) return c;
  if (lower == "yellow") return 0xFFFFEB3B;
  // The sum runs over the name as typed, not its lower-case form. For "work" it is 119 + 111 + 114
  // + 107 = 451, and 451 % 12 = 7 picks lime; if lime is in use, the first unused entry is taken,
  // red when it is free.
  uint64_t sum = 0;
  for (QChar ch : name) sum += ch.unicode();
  uint32_t picked = palette[sum % palette.size()].second;
  auto inUse = [&](uint32_t c) {
    return std::find(used.begin(), used.end(), static_cast<int64_t>(c)) != used.end();
  };
  if (!inUse(picked)) return picked;
  for (auto& [n, c] : palette)
    if (!inUse(c)) return c;
  return picked;
}

// ---- records --------------------------------------------------------------------------

namespace {
// Absent and null both read as empty, so callers cannot tell them from an empty text; any other
// kind throws and so rejects the whole record.
QString optText(const AbJson& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) throw AbError(QString("type of \"%1\" is not a text").arg(key));
  return q(it->get<std::string>());
}
}  // namespace

AbProfile AbProfile::fromJson(const AbJson& j) {
  if (!j.is_object()) throw AbError("profile is not a map");
  AbProfile p;
  p.guid = optText(j, "guid");
  p.name = optText(j, "name");
  p.owner = optText(j, "owner");
  p.note = optText(j, "note");
  if (auto it = j.find("info"); it != j.end() && !it->is_null()) p.info = *it;
  // An absent rule keeps the member's default, while one that is no integer rejects the profile.
  if (auto it = j.find("rule"); it != j.end() && !it->is_null()) p.rule = integer(*it, "rule");
  return p;
}

AbTag AbTag::fromJson(const AbJson& j) {
  if (!j.is_object()) throw AbError("tag is not a map");
  AbTag t;
  t.name = optText(j, "name");
  // A colour that is missing or no integer leaves the member unset instead of failing;
  // Ab::pullAbImpl then picks one from the name.
  if (auto it = j.find("color"); it != j.end() && it->is_number_integer()) t.color = it->get<int64_t>();
  return t;
}

QString ShareRule::desc(int64_t rule, const std::function<QString(const QString&)>& translate) {
  switch (rule) {
    case read: return translate("Read-only");
    case readWrite: return translate("Read/Write");
    case fullControl: return translate("Full Control");
    default: return QString::number(rule);
  }
}

QString forcePullAbText(ForcePullAb f) {
  return f == ForcePullAb::listAndCurrent ? "ForcePullAb.listAndCurrent" : "ForcePullAb.current";
}

// The pairs are searched in order and the first match counts; set keeps one pair per tag, while
// assign takes the list as given.
std::optional<int64_t> TagColors::value(const QString& tag) const {
  for (auto& [k, v] : items_)
    if (k == tag) return v;
  return std::nullopt;
}

std::vector<int64_t> TagColors::values() const {
  std::vector<int64_t> out;
  for (auto& [k, v] : items_) out.push_back(v);
  return out;
}

void TagColors::set(const QString& tag, int64_t color) {
  for (auto& [k, v] : items_)
    if (k == tag) {
      v = color;
      notifyListeners();
      return;
    }
  items_.emplace_back(tag, color);
  notifyListeners();
}

void TagColors::remove(const QString& tag) {
  auto n = std::erase_if(items_, [&](auto& e) { return e.first == tag; });
  if (n) notifyListeners();
}

void TagColors::assign(std::vector<std::pair<QString, int64_t>> items) {
  items_ = std::move(items);
  notifyListeners();
}

AbJson TagColors::toJson() const {
  AbJson j = AbJson::object();
  for (auto& [k, v] : items_) j[s(k)] = v;
  return j;
}

// ---- BaseAb -------------------------------------------------------------------------

const AbEnv& BaseAb::env() const { return model_.env(); }
void BaseAb::debug(const QString& line, SourceLocation where) const { model_.debug(line, where); }

// Hands out the book's own object, so a change through the pointer changes the book; null when the
// id is unknown.
PeerPtr BaseAb::findPeer(const QString& id) const {
  for (auto& p : peers.items())
    if (p->id == id) return p;
  return nullptr;
}

// readOnly decides how the address is built: with it the query is passed on, even an empty one,
// and abRequest rebuilds the address. The status is kept in lastStatus_, where the pulls look for
// a 401 after the reply itself is gone.
QCoro::Task<AbReply> BaseAb::request(QString path, AbMethod method, std::optional<QString> body,
                                     bool readOnly, QString query, AbHeaders extra) {
  std::optional<QString> q;
  if (readOnly) q = query;
  auto sent = abRequest(env(), path, method, body, q, extra);
  AbReply reply = co_await std::move(sent);
  lastStatus_ = reply.statusCode;
  co_return reply;
}

void BaseAb::setPullFailure(const QString& error, bool quiet) {
  // A quiet pull leaves an earlier error text in place, neither clearing nor replacing it.
  if (quiet) return;
  pullError = env().translate("pull_ab_failed_tip") + ": " + env().translate(error);
}

// Runs the subclass's pullAbImpl with the flags around it. initialized is false from the start of
// the pull and becomes true only if the implementation reports a complete read; a second call
// while one runs returns at once without waiting for it.
QCoro::Task<> BaseAb::pullAb(bool quiet) {
  if (pulling) co_return;
  // A 401 during the pull resets the model, which lets go of its books.
  auto self = weak_from_this().lock();
  pulling = true;
  if (!quiet) {
    abLoading = true;
    pullError = "";
  }
  initialized = false;
  debug("pull ab \"" + name() + "\"");
  try {
    auto task = pullAbImpl(quiet);
    bool read = co_await std::move(task);
    initialized = read;
  } catch (const Cancelled&) {
    throw;  // the window closed: nothing of it may be touched
  } catch (const std::exception& e) {
    debug(QString("Error occurred while pulling address book: ") + e.what());
  }
  abLoading = false;
  pulling = false;
}

void BaseAb::removeNonExistentTags(AbJson& peerMap) const {
  try {
    auto it = peerMap.find("tags");
    if (it == peerMap.end()) return;
    AbJson old = *it;
    // old is a copy, so erasing first is possible, and a tags member that is no array is thereby
    // dropped. With the book's tags a and b, ["a","x",5] comes back as ["a"].
    peerMap.erase(it);
    if (!old.is_array()) return;
    AbJson kept = AbJson::array();
    for (auto& t : old)
      if (t.is_string() && tagContainBy(q(t.get<std::string>()))) kept.push_back(t);
    peerMap["tags"] = kept;
  } catch (const std::exception& e) {
    debug(QString("removeNonExistentTags: ") + e.what());
  }
}

// ---- Ab -----------------------------------------------------------------------------

QCoro::Task<bool> Ab::fetchPeers(std::vector<PeerPtr>& into) {
  int64_t total = 0;
  // Pages are numbered from 1. With a page size of 100 and a total of 250, page 3 is the last, as
  // 3 * 100 >= 250. A repeated id replaces its earlier peer in place, so ids stay unique in the
  // result.
  for (int page = 1;; ++page) {
    QString query = pageQuery(page) + "&ab=" + QString::fromLatin1(QUrl::toPercentEncoding(guid()));
    auto sent = request("/api/ab/peers", AbMethod::post, std::nullopt, true, query);
    AbReply reply = co_await std::move(sent);
    AbJson obj = jsonDecodeRespMap(reply.body, reply.statusCode);
    if (auto err = replyError(obj, reply.statusCode)) throw AbError(*err);
    if (!obj.contains("total")) break;
    if (total == 0) total = integer(obj["total"], "total");
    auto data = obj.find("data");
    // Paging ends on a page that brings nothing new, whatever total the server reports.
    if (data == obj.end() || !data->is_array()) break;
    bool added = false;
    for (auto& e : *data) {
      auto peer = std::make_shared<AbPeer>(AbPeer::fromJson(e));
      auto same = std::find_if(into.begin(), into.end(), [&](auto& p) { return p->id == peer->id; });
      if (same != into.end()) {
        *same = peer;
      } else {
        into.push_back(peer);
        added = true;
      }
    }
    if (!added || page * int64_t(kAbPageSize) >= total || page >= kAbMaxPages) break;
  }
  co_return true;
}

QCoro::Task<bool> Ab::fetchTags(std::vector<AbTag>& into) {
  auto sent = request("/api/ab/tags/" + guid(), AbMethod::post, std::nullopt, true, QString());
  AbReply reply = co_await std::move(sent);
  AbJson list = jsonDecodeRespList(reply.body, reply.statusCode);
  // The list decoder accepts any status when the body is an array, hence this check.
  if (reply.statusCode != 200) throw AbError(QString("HTTP %1").arg(reply.statusCode));
  for (auto& e : list) {
    AbTag tag = AbTag::fromJson(e);
    auto same = std::find_if(into.begin(), into.end(), [&](auto& t) { return t.name == tag.name; });
    if (same != into.end())
      *same = tag;
    else
      into.push_back(tag);
  }
  co_return true;
}

// Peers and tags are read independently, so a failure of one still lets the other arrive. The
// result is true only when both were read, and it becomes the book's initialized flag.
QCoro::Task<bool> Ab::pullAbImpl(bool quiet) {
  std::vector<PeerPtr> list;
  bool peersRead = false;
  try {
    auto task = fetchPeers(list);
    peersRead = co_await std::move(task);
  } catch (const Cancelled&) {
    throw;  // the window closed: nothing of it may be touched
  } catch (const std::exception& e) {
    setPullFailure(q(e.what()), quiet);
  }
  peers.assign(list);

  std::vector<AbTag> tagList;
  bool tagsRead = false;
  try {
    auto task = fetchTags(tagList);
    tagsRead = co_await std::move(task);
  } catch (const Cancelled&) {
    throw;  // the window closed: nothing of it may be touched
  } catch (const std::exception& e) {
    setPullFailure(q(e.what()), quiet);
  }
  std::vector<QString> names;
  std::vector<std::pair<QString, int64_t>> colors;
  for (auto& t : tagList) {
    names.push_back(t.name);
    if (t.color) colors.emplace_back(t.name, *t.color);
  }
  tags.assign(names);
  tagColors.assign(colors);
  // Colours the server sent are in place before the missing ones are chosen, so that str2color2
  // can avoid them; each chosen colour also counts as used for the next tag.
  for (auto& t : tagList)
    if (!t.color) tagColors.set(t.name, str2color2(t.name, tagColors.values()));

  bool read = peersRead && tagsRead;
  // A 401 ends the sign-in, but only with an error text present: a quiet pull sets none, so it
  // signs out only when an earlier text is still there.
  if (!read && !pullError().isEmpty() && lastStatus_ == 401) {
    auto out = env().signOut();
    co_await std::move(out);
  }
  co_return read;
}

// Sends the edits one after another and stops at the first failure; edits already accepted are not
// taken back, and the pull that follows in AbModel shows what took effect. A refusal by the server
// is toasted, an exception is only logged.
QCoro::Task<bool> Ab::sendEdits(QString opName, std::vector<Edit> edits) {
  try {
    for (auto& e : edits) {
      auto sent = request(e.path, e.method, q(e.body.dump()), false);
      AbReply reply = co_await std::move(sent);
      QString err = jsonDecodeActionResp(reply);
      if (!err.isEmpty()) {
        env().toast(err, AbToastKind::red);
        co_return false;
      }
    }
  } catch (const Cancelled&) {
    throw;  // the window closed: nothing of it may be touched
  } catch (const std::exception& e) {
    debug(opName + " err: " + e.what());
    co_return false;
  }
  co_return true;
}

namespace {
AbJson idsJson(const std::vector<QString>& ids) {
  AbJson a = AbJson::array();
  for (auto& id : ids) a.push_back(s(id));
  return a;
}
}  // namespace

// Nothing is added to peers here; the new entries appear when AbModel::addPeersTo pulls the book
// again. Peers already present are skipped, and the first refusal ends the loop with its text,
// without undoing the earlier additions. No value means success.
QCoro::Task<std::optional<QString>> Ab::addPeers(std::vector<AbJson>& peerMaps) {
  try {
    for (auto& m : peerMaps) {
      QString id = m.contains("id") && m["id"].is_string() ? q(m["id"].get<std::string>()) : QString();
      if (findPeer(id)) continue;
      // A limit of 0 means none. With a limit of 100, the add is refused once the book holds 100.
      if (model_.maxPeerOneAb > 0 && int64_t(peers.size()) >= model_.maxPeerOneAb)
        co_return env().translate("exceed_max_devices");
      // A personal book keeps no shared password, a shared book no personal hash.
      m.erase(personal_ ? "password" : "hash");
      auto sent = request("/api/ab/peer/add/" + guid(), AbMethod::post, q(m.dump()), false);
      AbReply reply = co_await std::move(sent);
      QString err = jsonDecodeActionResp(reply);
      if (!err.isEmpty()) co_return err;
    }
  } catch (const Cancelled&) {
    throw;  // the window closed: nothing of it may be touched
  } catch (const std::exception& e) {
    co_return q(e.what());
  }
  co_return std::nullopt;
}

QCoro::Task<bool> Ab::deletePeers(std::vector<QString> ids) {
  auto t = sendEdits("deletePeers", {{AbMethod::del, "/api/ab/peer/" + guid(), idsJson(ids)}});
  co_return co_await std::move(t);
}

QCoro::Task<bool> Ab::changeTagForPeers(std::vector<QString> ids, AbJson tagList) {
  std::vector<Edit> edits;
  for (auto& id : ids)
    edits.push_back({AbMethod::put, "/api/ab/peer/update/" + guid(), {{"id", s(id)}, {"tags", tagList}}});
  auto t = sendEdits("changeTagForPeers", std::move(edits));
  co_return co_await std::move(t);
}

QCoro::Task<bool> Ab::addTags(std::vector<QString> names, std::map<QString, int64_t> colors) {
  std::vector<Edit> edits;
  for (auto& n : names) {
    auto given = colors.find(n);
    int64_t color = given != colors.end() ? given->second : str2color2(n, tagColors.values());
    edits.push_back({AbMethod::post, "/api/ab/tag/add/" + guid(), {{"name", s(n)}, {"color", color}}});
  }
  auto t = sendEdits("addTags", std::move(edits));
  co_return co_await std::move(t);
}

QCoro::Task<bool> Ab::renameTag(QString oldName, QString newName) {
  // Checked locally before any request: taking over an existing name would make two tags one.
  if (tags.contains(newName)) {
    env().toast("Tag " + newName + " already exists", AbToastKind::red);
    co_return false;
  }
  auto t = sendEdits("renameTag", {{AbMethod::put, "/api/ab/tag/rename/" + guid(),
                                    {{"old", s(oldName)}, {"new", s(newName)}}}});
  co_return co_await std::move(t);
}

QCoro::Task<bool> Ab::deleteTag(QString name) {
  // The body is an array even for one tag: deleting x sends ["x"].
  AbJson body = AbJson::array({s(name)});
  auto t = sendEdits("deleteTag", {{AbMethod::del, "/api/ab/tag/" + guid(), body}});
  co_return co_await std::move(t);
}

QCoro::Task<bool> Ab::setTagColor(QString name, int64_t color) {
  auto t = sendEdits("setTagColor", {{AbMethod::put, "/api/ab/tag/update/" + guid(),
                                      {{"name", s(name)}, {"color", color}}}});
  co_return co_await std::move(t);
}

// The alias comes first and the id second, the reverse of AbModel::changeAlias; both are QString,
// so a swap still compiles.
QCoro::Task<bool> Ab::changeAlias(QString alias, QString id) {
  auto t = sendEdits("changeAlias", {{AbMethod::put, "/api/ab/peer/update/" + guid(),
                                      {{"id", s(id)}, {"alias", s(alias)}}}});
  co_return co_await std::move(t);
}

QCoro::Task<bool> Ab::changeNote(QString id, QString note) {
  auto t = sendEdits("changeNote", {{AbMethod::put, "/api/ab/peer/update/" + guid(),
                                     {{"id", s(id)}, {"note", s(note)}}}});
  co_return co_await std::move(t);
}

QCoro::Task<bool> Ab::changeSharedPassword(QString id, QString password) {
  if (personal_) co_return false;
  auto t = sendEdits("changeSharedPassword", {{AbMethod::put, "/api/ab/peer/update/" + guid(),
                                               {{"id", s(id)}, {"password", s(password)}}}});
  co_return co_await std::move(t);
}

QCoro::Task<bool> Ab::changePersonalHashPassword(QString id, QString hash) {
  if (!personal_) co_return false;
  // An id that is not in the book needs no update and counts as success.
  if (!findPeer(id)) co_return true;
  auto t = sendEdits("changeSharedPassword", {{AbMethod::put, "/api/ab/peer/update/" + guid(),
                                               {{"id", s(id)}, {"hash", s(hash)}}}});
  co_return co_await std::move(t);
}

// Copies facts from the recent session into the book's peer and sends just the changed fields.
// Returns true only when a request was sent and accepted; saveWanted is set by a new hash even if
// the request then fails, because the local peer already holds it.
QCoro::Task<bool> Ab::trySyncOnePeer(PeerPtr bookPeer, PeerPtr recent, bool& saveWanted) {
  AbJson changes = AbJson::object();
  auto take = [&](const char* key, QString AbPeer::*field) {
    const QString& v = (*recent).*field;
    // An empty recent value is no news and leaves the book's value alone.
    if (!v.isEmpty() && v != (*bookPeer).*field) {
      (*bookPeer).*field = v;
      changes[key] = s(v);
    }
  };
  // With sameServer set to true the username, hostname and platform are left as they are.
  if (!(bookPeer->sameServer && *bookPeer->sameServer)) {
    take("username", &AbPeer::username);
    take("hostname", &AbPeer::hostname);
    take("platform", &AbPeer::platform);
  }
  if (personal_ && !recent->hash.isEmpty() && recent->hash != bookPeer->hash) {
    take("hash", &AbPeer::hash);
    saveWanted = true;
  }
  // Checked before the id is added, since with the id the object would not be empty.
  if (changes.empty()) co_return false;
  changes["id"] = s(bookPeer->id);
  auto sent = request("/api/ab/peer/update/" + guid(), AbMethod::put, q(changes.dump()), false);
  AbReply reply = co_await std::move(sent);
  QString err = jsonDecodeActionResp(reply);
  if (err.isEmpty()) co_return true;
  debug("syncOnePeer errMsg: " + err);
  co_return false;
}

// Only updates peers the book already has; recent peers unknown to it are ignored, unlike in
// LegacyAb, which adds them.
QCoro::Task<> Ab::syncFromRecent(std::vector<PeerPtr> recent) {
  auto self = weak_from_this().lock();
  bool refresh = false;
  bool save = false;
  try {
    // A copy of the list: each sync may suspend, and a pull may replace the book's peers in the
    // meantime.
    std::vector<PeerPtr> own = peers.items();
    for (auto& bookPeer : own) {
      auto r = std::find_if(recent.begin(), recent.end(), [&](auto& p) { return p->id == bookPeer->id; });
      if (r == recent.end()) continue;
      auto task = trySyncOnePeer(bookPeer, *r, save);
      bool synced = co_await std::move(task);
      if (synced) refresh = true;
    }
    // Listeners are told only if this book is still the current one, which may have changed during
    // the requests.
    if (refresh && model_.currentName() == sharedProfile_.name) peers.notifyListeners();
    if (save) model_.saveCache();
  } catch (const Cancelled&) {
    throw;  // the window closed: nothing of it may be touched
  } catch (const std::exception& e) {
    debug(QString("syncFromRecent err: ") + e.what());
  }
}

// ---- LegacyAb -------------------------------------------------------------------------

QCoro::Task<bool> LegacyAb::pullAbImpl(bool quiet) {
  // Three replies are told apart: the text null empties the book, an object's data member is read
  // as the book, and an empty body changes nothing. Only a data member sets read, so the other two
  // leave the book not initialized.
  bool read = false;
  std::optional<QString> failure;
  try {
    auto sent = request("/api/ab", AbMethod::get, std::nullopt, false, {},
                        AbHeaders{{"Accept-Encoding", "gzip"}});
    AbReply reply = co_await std::move(sent);
    if (reply.body.toLower() == "null") {
      // The server holds no book.
      tags.clear();
      tagColors.clear();
      peers.clear();
      pullFailed_ = false;
    } else if (!reply.body.isEmpty()) {
      AbJson obj = jsonDecodeRespMap(reply.body, reply.statusCode);
      if (auto it = obj.find("error"); it != obj.end()) throw AbError(valueText(*it));
      if (auto data = obj.find("data"); data != obj.end()) {
        if (!data->is_string()) throw AbError("type '" + typeName(*data) + "' is not a text");
        // data is JSON text inside the JSON reply, so it is parsed a second time; serialize and
        // pushAb build it the same way.
        AbJson book = parseOutside<AbJson>(data->get<std::string>(), "address book");
        if (!book.is_null()) deserialize(book);
        read = true;
        pullFailed_ = false;
      }
    }
  } catch (const Cancelled&) {
    throw;  // the window closed: nothing of it may be touched
  } catch (const std::exception& e) {
    failure = q(e.what());
  }
  if (failure) {
    // Blocks pushes until a later pull succeeds: a push sends the whole book, so pushing after a
    // failed read could overwrite the server's book with an outdated or empty one.
    pullFailed_ = true;
    setPullFailure(*failure, quiet);
  }
  if (!pullError().isEmpty() && lastStatus_ == 401) {
    auto out = env().signOut();
    co_await std::move(out);
  }
  co_return read;
}

void LegacyAb::deserialize(const AbJson& book) {
  if (!book.is_object()) throw AbError("type '" + typeName(book) + "' is not a map");
  // Everything is read before anything is replaced: a bad element leaves the book as it was.
  std::vector<QString> newTags;
  if (auto t = book.find("tags"); t != book.end() && t->is_array())
    for (auto& e : *t) newTags.push_back(valueText(e));
  // The online state is not taken from the book text but carried over by id, so a pull does not
  // make known peers look offline.
  std::set<QString> online;
  for (auto& p : peers.items())
    if (p->online) online.insert(p->id);
  std::vector<PeerPtr> newPeers;
  if (auto ps = book.find("peers"); ps != book.end() && ps->is_array())
    for (auto& e : *ps) {
      auto peer = std::make_shared<AbPeer>(AbPeer::fromJson(e));
      peer->online = online.count(peer->id) != 0;
      newPeers.push_back(peer);
    }
  std::vector<std::pair<QString, int64_t>> colors;
  if (auto c = book.find("tag_colors"); c != book.end() && c->is_string()) {
    AbJson map = parseOutside<AbJson>(c->get<std::string>(), "tag colors");
    if (!map.is_object()) throw AbError("type '" + typeName(map) + "' is not a map");
    for (auto& [k, v] : map.items()) colors.emplace_back(q(k), integer(v, "tag_colors"));
  }
  tags.assign(newTags);
  tagColors.assign(colors);
  peers.assign(newPeers);
  fillMissingColors();
}

// Each set is seen by the next round's values(). Without stored colours, work and krow both sum to
// 451: work gets lime, then krow finds it in use and gets red.
void LegacyAb::fillMissingColors() {
  for (auto& t : tags.items())
    if (!tagColors.contains(t)) tagColors.set(t, str2color2(t, tagColors.values()));
}

AbJson LegacyAb::serialize() {
  AbJson list = AbJson::array();
  for (auto& p : peers.items()) list.push_back(p->toCustomJson(true));
  // Has to run before tag_colors is written below, so that the pushed book has a colour for each
  // of its tags.
  fillMissingColors();
  AbJson tagList = AbJson::array();
  for (auto& t : tags.items()) tagList.push_back(s(t));
  AbJson book = AbJson::object();
  book["tags"] = tagList;
  book["peers"] = list;
  book["tag_colors"] = tagColors.toJson().dump();
  return book;
}

// Guards the edits: each edit method asks here before it changes anything, so a refused edit
// leaves the lists as they were. pushAb asks again for itself.
bool LegacyAb::refuseAfterFailedPull(bool toastIfFail) {
  if (!pullFailed_) return false;
  pushError = env().translate("push_ab_failed_tip") + ": " + env().translate("pull_ab_failed_tip");
  if (toastIfFail) env().toast(pushError(), AbToastKind::red);
  return true;
}

// Sends the complete book and reports whether the server took it. A failure does not undo the edit
// in memory; it stays there and goes out with the next push, unless a pull replaces the book
// first.
QCoro::Task<bool> LegacyAb::pushAb(bool toastIfFail, bool toastIfSucc) {
  debug("pushAb: toastIfFail:" + boolText(toastIfFail) + ", toastIfSucc:" + boolText(toastIfSucc));
  if (!env().isLogin()) co_return false;
  if (refuseAfterFailedPull(toastIfFail)) co_return false;
  pushError = "";
  peers.notifyListeners();
  std::optional<QString> failure;
  try {
    AbJson body = AbJson::object();
    body["data"] = serialize().dump();
    auto sent = request("/api/ab", AbMethod::post, q(body.dump()), false);
    AbReply reply = co_await std::move(sent);
    // A 200 with an empty body or null is success; other replies must be an object, and one
    // without an error member passes at status 200.
    if (!(reply.statusCode == 200 && (reply.body.isEmpty() || reply.body.toLower() == "null"))) {
      AbJson obj = jsonDecodeRespMap(reply.body, reply.statusCode);
      if (auto err = replyError(obj, reply.statusCode)) failure = *err;
    }
  } catch (const Cancelled&) {
    throw;  // the window closed: nothing of it may be touched
  } catch (const std::exception& e) {
    failure = q(e.what());
  }
  if (failure) {
    pushError = env().translate("push_ab_failed_tip") + ": " + env().translate(*failure);
    if (toastIfFail) env().toast(pushError(), AbToastKind::red);
    co_return false;
  }
  if (toastIfSucc) env().toast(env().translate("Successful"), AbToastKind::plain);
  co_return true;
}

// Non-empty facts from source win, but an alias is only filled in when the book has none, so an
// alias already given in the book is not overwritten by a session.
void LegacyAb::merge(const AbPeer& source, AbPeer& bookPeer) {
  if (!source.hash.isEmpty()) bookPeer.hash = source.hash;
  if (!source.username.isEmpty()) bookPeer.username = source.username;
  if (!source.hostname.isEmpty()) bookPeer.hostname = source.hostname;
  if (!source.platform.isEmpty()) bookPeer.platform = source.platform;
  if (bookPeer.alias.isEmpty()) bookPeer.alias = source.alias;
}

void LegacyAb::mergePeerFromGroup(AbPeer& bookPeer) const {
  if (!env().groupPeers) return;
  for (auto& g : env().groupPeers()) {
    if (g->id != bookPeer.id) continue;
    if (bookPeer.username.isEmpty()) bookPeer.username = g->username;
    if (bookPeer.hostname.isEmpty()) bookPeer.hostname = g->hostname;
    if (bookPeer.platform.isEmpty()) bookPeer.platform = g->platform;
    return;
  }
}

// Compares the five fields merge can change, so a merge that changed nothing does not cause a
// push. A field added to merge belongs here too.
bool LegacyAb::peerSyncEqual(const AbPeer& a, const AbPeer& b) {
  return a.hash == b.hash && a.username == b.username && a.platform == b.platform &&
         a.hostname == b.hostname && a.alias == b.alias;
}

// The maps are applied in memory first and one push then sends them together. An id already in the
// book is merged into its peer rather than added twice.
QCoro::Task<std::optional<QString>> LegacyAb::addPeers(std::vector<AbJson>& peerMaps) {
  if (refuseAfterFailedPull(true)) co_return QString("Failed to push to server");
  try {
    for (auto& m : peerMaps) {
      m.erase("password");  // no password enters the legacy book
      auto peer = std::make_shared<AbPeer>(AbPeer::fromJson(m));
      if (auto own = findPeer(peer->id)) {
        merge(*peer, *own);
        mergePeerFromGroup(*own);
      } else {
        peers.add(peer);
      }
    }
  } catch (const Cancelled&) {
    throw;  // the window closed: nothing of it may be touched
  } catch (const std::exception& e) {
    co_return q(e.what());
  }
  auto push = pushAb();
  bool pushed = co_await std::move(push);
  if (!pushed) co_return QString("Failed to push to server");
  co_return std::nullopt;
}

QCoro::Task<bool> LegacyAb::deletePeers(std::vector<QString> ids) {
  if (refuseAfterFailedPull(true)) co_return false;
  std::vector<PeerPtr> kept;
  for (auto& p : peers.items())
    if (std::find(ids.begin(), ids.end(), p->id) == ids.end()) kept.push_back(p);
  peers.assign(kept);
  auto push = pushAb();
  co_return co_await std::move(push);
}

QCoro::Task<bool> LegacyAb::changeTagForPeers(std::vector<QString> ids, AbJson tagList) {
  if (refuseAfterFailedPull(true)) co_return false;
  for (auto& p : peers.items())
    if (std::find(ids.begin(), ids.end(), p->id) != ids.end()) p->tags = tagList;
  auto push = pushAb();
  co_return co_await std::move(push);
}

QCoro::Task<bool> LegacyAb::addTags(std::vector<QString> names, std::map<QString, int64_t>) {
  if (refuseAfterFailedPull(true)) co_return false;
  for (auto& n : names) {
    if (!tags.contains(n)) tags.add(n);
    if (!tagColors.contains(n)) tagColors.set(n, str2color2(n, tagColors.values()));
  }
  auto push = pushAb();
  co_return co_await std::move(push);
}

QCoro::Task<bool> LegacyAb::renameTag(QString oldName, QString newName) {
  if (tags.contains(newName)) {
    env().toast("Tag " + newName + " already exists", AbToastKind::red);
    co_return false;
  }
  if (refuseAfterFailedPull(true)) co_return false;
  // The name is changed in three places that must agree: the tag list, each peer's tags and the
  // colours. Replacing within the list keeps the tag's position.
  std::vector<QString> renamed = tags.items();
  std::replace(renamed.begin(), renamed.end(), oldName, newName);
  tags.assign(renamed);
  for (auto& p : peers.items())
    for (auto& t : p->tags)
      if (t.is_string() && q(t.get<std::string>()) == oldName) t = s(newName);
  if (auto color = tagColors.value(oldName)) {
    tagColors.remove(oldName);
    tagColors.set(newName, *color);
  }
  auto push = pushAb();
  co_return co_await std::move(push);
}

QCoro::Task<bool> LegacyAb::deleteTag(QString name) {
  if (refuseAfterFailedPull(true)) co_return false;
  // The selection goes too, so that no filter stays on a tag that is gone.
  selectedTags.remove(name);
  tags.remove(name);
  tagColors.remove(name);
  for (auto& p : peers.items()) {
    AbJson kept = AbJson::array();
    for (auto& t : p->tags)
      if (!(t.is_string() && q(t.get<std::string>()) == name)) kept.push_back(t);
    p->tags = kept;
  }
  auto push = pushAb();
  co_return co_await std::move(push);
}

QCoro::Task<bool> LegacyAb::setTagColor(QString name, int64_t color) {
  if (refuseAfterFailedPull(true)) co_return false;
  if (tags.contains(name)) tagColors.set(name, color);
  auto push = pushAb();
  co_return co_await std::move(push);
}

QCoro::Task<bool> LegacyAb::changeAlias(QString alias, QString id) {
  auto peer = findPeer(id);
  if (!peer) co_return false;
  if (refuseAfterFailedPull(true)) co_return false;
  peer->alias = alias;
  auto push = pushAb();
  co_return co_await std::move(push);
}

// The legacy book keeps no notes or shared passwords.
QCoro::Task<bool> LegacyAb::changeNote(QString, QString) { co_return false; }
QCoro::Task<bool> LegacyAb::changeSharedPassword(QString, QString) { co_return false; }

QCoro::Task<bool> LegacyAb::changePersonalHashPassword(QString id, QString hash) {
  auto peer = findPeer(id);
  // An unknown peer or an unchanged hash needs no push and counts as success; the rest runs
  // without toasts, in contrast to the other edits.
  if (!peer || peer->hash == hash) co_return true;
  if (refuseAfterFailedPull(false)) co_return false;
  peer->hash = hash;
  auto push = pushAb(false, false);
  co_return co_await std::move(push);
}

// Adds recent peers the book lacks and merges the others, then sends one push for all of them, or
// none when nothing changed. After a failed pull it does nothing, as the push would be refused
// anyway.
QCoro::Task<> LegacyAb::syncFromRecent(std::vector<PeerPtr> recent) {
  if (pullFailed_) co_return;
  auto self = weak_from_this().lock();
  bool changed = false;
  for (auto& r : recent) {
    auto own = findPeer(r->id);
    if (!own) {
      peers.add(r);
      changed = true;
      continue;
    }
    // A copy by value: merge changes own itself, so a second pointer to it would compare equal.
    AbPeer before = *own;
    merge(*r, *own);
    if (!peerSyncEqual(*own, before)) changed = true;
  }
  if (!changed) co_return;
  auto push = pushAb(false, false);
  co_await std::move(push);
  model_.refreshTab();
}

// ---- AbModel ---------------------------------------------------------------------------

namespace {
// Only the exact text Y switches an option on; empty, N and anything else read as off.
bool localOptionIsY(PlatformFFI& core, const char* key) {
  return core.ffiBind().mainGetLocalOption(key) == "Y";
}
}  // namespace

bool shouldSyncAb(PlatformFFI& core) { return localOptionIsY(core, "sync-ab-with-recent-sessions"); }
bool shouldSortTags(PlatformFFI& core) { return localOptionIsY(core, "sync-ab-tags"); }
bool filterAbTagByIntersection(PlatformFFI& core) {
  return localOptionIsY(core, "filter-ab-by-intersection");
}

// The bare pointer is for use without suspension. Code that awaits takes findShared, because a
// reset may clear the books during the wait.
BaseAb* AbModel::Books::find(const QString& name) const { return findShared(name).get(); }

std::shared_ptr<BaseAb> AbModel::Books::findShared(const QString& name) const {
  for (auto& [k, b] : items_)
    if (k == name) return b;
  return nullptr;
}

// An existing name keeps its place in the order and gets the new book; a new one goes to the end.
void AbModel::Books::put(const QString& name, std::shared_ptr<BaseAb> book) {
  for (auto& [k, b] : items_)
    if (k == name) {
      b = std::move(book);
      notifyListeners();
      return;
    }
  items_.emplace_back(name, std::move(book));
  notifyListeners();
}

void AbModel::Books::removeIf(const std::function<bool(const QString&)>& pred) {
  auto n = std::erase_if(items_, [&](auto& e) { return pred(e.first); });
  if (n) notifyListeners();
}

void AbModel::Books::clear() {
  if (items_.empty()) return;
  items_.clear();
  notifyListeners();
}

// The options and the peers model need the core's binding, the sync timer a main window and
// timers; what the environment does not offer is left out.
AbModel::AbModel(AbEnv env) : env_(std::move(env)) {
  if (env_.core && env_.core->hasBinding()) {
    sortTags = shouldSortTags(*env_.core);
    filterByIntersection = filterAbTagByIntersection(*env_.core);
  }
  if (env_.mainWindow && env_.timers) timer_ = periodic(*env_.timers, 500, [this] { tick(); });
  if (env_.core && env_.log && env_.core->hasBinding())
    peersModel = std::make_unique<Peers>(*env_.core, *env_.log, "address book peer", "load_address_book_peers",
                                         [this] { return currentAbPeers().items(); });
}

// Marks the model as gone for callbacks that hold the flag: the timer in deletePeers and the
// resumed reset.
AbModel::~AbModel() { *alive_ = false; }

void AbModel::debug(const QString& line, SourceLocation where) const {
  if (env_.log) env_.log->print(line, where);
}

// Falls back to the placeholder when the name matches no book, so callers get a usable book even
// before the first pull or after a reset.
BaseAb& AbModel::current() {
  if (auto b = books.find(currentName())) return *b;
  return placeholderBook;
}

std::shared_ptr<BaseAb> AbModel::currentShared() {
  if (auto b = books.findShared(currentName())) return b;
  // Built on an empty owner, so the pointer refers to the placeholder without owning it and will
  // not delete it.
  return std::shared_ptr<BaseAb>(std::shared_ptr<void>(), &placeholderBook);
}

std::shared_ptr<BaseAb> AbModel::bookShared(const QString& name) { return books.findShared(name); }

QString AbModel::abPullError() {
  return !listPullError().isEmpty() ? listPullError() : current().pullError();
}

// The placeholder and unknown kinds are refused, legacy and personal books accepted; a shared book
// needs the read/write or full-control rule. tick and syncFromRecentWithoutLock rely on this to
// leave read-only books alone.
bool AbModel::isWritable(BaseAb& book) {
  if (&book == &placeholderBook) return false;
  if (dynamic_cast<LegacyAb*>(&book)) return true;
  if (auto ab = dynamic_cast<Ab*>(&book)) {
    if (ab->personal() || ab->name() == kPersonalAbName) return true;
    auto rule = ab->sharedProfile().rule;
    return rule == ShareRule::readWrite || rule == ShareRule::fullControl;
  }
  return false;
}

// Without force this runs once: pulledOnce is set even after a failure, so a retry needs force or
// a reset. One pull runs at a time, and a call made meanwhile returns at once.
QCoro::Task<> AbModel::pullAb(std::optional<ForcePullAb> force) {
  if (env_.core->ffiBind().isDisableAb()) co_return;
  if (!env_.isLogin() || !env_.networkError().isEmpty()) co_return;
  if (pullInProgress || (!force && pulledOnce)) co_return;
  pullInProgress = true;
  listPullError = "";
  current().pullError = "";
  try {
    auto task = pullAbSequence(force, false);
    co_await std::move(task);
    refreshTab();
  } catch (const Cancelled&) {
    throw;  // the window closed: nothing of it may be touched
  } catch (const std::exception& e) {
    debug(QString("pullAb: ") + e.what());
  }
  pullInProgress = false;
  pulledOnce = true;
}

QCoro::Task<AbReply> AbModel::listRequest(QString path, QString query) {
  std::optional<QString> q;
  if (!query.isEmpty()) q = query;
  auto sent = abRequest(env_, path, AbMethod::post, std::nullopt, q, {});
  AbReply reply = co_await std::move(sent);
  co_return reply;
}

QCoro::Task<> AbModel::setListPullError(QString error, bool quiet, std::optional<int> status) {
  if (!quiet)
    listPullError = env_.translate("pull_ab_failed_tip") + ": " + env_.translate(error);
  // A 401 signs out even when the pull is quiet.
  if (status == 401) {
    auto out = env_.signOut();
    co_await std::move(out);
  }
}

// True means the question was answered, not that a guid came back. Status 404 and a null or absent
// guid both leave personalGuid unset, which pullAbSequence reads as legacy mode; false makes it
// stop.
QCoro::Task<bool> AbModel::getPersonalAbGuid(bool quiet) {
  std::optional<int> status;
  QString error;
  try {
    auto sent = listRequest("/api/ab/personal");
    AbReply reply = co_await std::move(sent);
    status = reply.statusCode;
    if (reply.statusCode == 404) {
      debug("HTTP 404, current api server is legacy mode");
      co_return true;
    }
    AbJson obj = jsonDecodeRespMap(reply.body, reply.statusCode);
    if (auto err = replyError(obj, reply.statusCode)) {
      error = *err;
    } else {
      QString guid = optText(obj, "guid");
      if (obj.contains("guid") && !obj["guid"].is_null()) personalGuid = guid;
      co_return true;
    }
  } catch (const Cancelled&) {
    throw;  // the window closed: nothing of it may be touched
  } catch (const std::exception& e) {
    error = q(e.what());
  }
  debug("get personal ab err: " + error);
  auto set = setListPullError(error, quiet, status);
  co_await std::move(set);
  co_return false;
}

QCoro::Task<bool> AbModel::getAbSettings(bool quiet) {
  std::optional<int> status;
  QString error;
  try {
    auto sent = listRequest("/api/ab/settings");
    AbReply reply = co_await std::move(sent);
    status = reply.statusCode;
    if (reply.statusCode == 404) {
      debug("HTTP 404, api server doesn't support shared address book");
      co_return false;
    }
    AbJson obj = jsonDecodeRespMap(reply.body, reply.statusCode);
    if (auto err = replyError(obj, reply.statusCode)) {
      error = *err;
    } else {
      auto it = obj.find("max_peer_one_ab");
      // 0 stands for no limit, and pullAbSequence asks again on its next list pull while the value
      // is 0.
      maxPeerOneAb = (it == obj.end() || it->is_null()) ? 0 : integer(*it, "max_peer_one_ab");
      co_return true;
    }
  } catch (const Cancelled&) {
    throw;  // the window closed: nothing of it may be touched
  } catch (const std::exception& e) {
    error = q(e.what());
  }
  debug("get ab settings err: " + error);
  auto set = setListPullError(error, quiet, status);
  co_await std::move(set);
  co_return false;
}

// Adds to the list it is given, which already holds the personal profile. Names decide what is the
// same, since the books are keyed by name: a later profile replaces the earlier one. A 404 is no
// error but a server without shared books; paging ends as in Ab::fetchPeers.
QCoro::Task<bool> AbModel::getSharedAbProfiles(std::vector<AbProfile>& profiles, bool quiet) {
  std::optional<int> status;
  QString error;
  try {
    int64_t total = 0;
    for (int page = 1;; ++page) {
      auto sent = listRequest("/api/ab/shared/profiles", pageQuery(page));
      AbReply reply = co_await std::move(sent);
      status = reply.statusCode;
      if (reply.statusCode == 404) {
        debug("HTTP 404, api server doesn't support shared address book");
        co_return false;
      }
      AbJson obj = jsonDecodeRespMap(reply.body, reply.statusCode);
      if (auto err = replyError(obj, reply.statusCode)) throw AbError(*err);
      if (!obj.contains("total")) co_return true;
      if (total == 0) total = integer(obj["total"], "total");
      auto data = obj.find("data");
      if (data == obj.end() || !data->is_array()) co_return true;
      bool added = false;
      for (auto& e : *data) {
        AbProfile p = AbProfile::fromJson(e);
        auto same = std::find_if(profiles.begin(), profiles.end(), [&](auto& o) { return o.name == p.name; });
        if (same != profiles.end()) {
          *same = p;
        } else {
          profiles.push_back(p);
          added = true;
        }
      }
      if (!added || page * int64_t(kAbPageSize) >= total || page >= kAbMaxPages) co_return true;
    }
  } catch (const Cancelled&) {
    throw;  // the window closed: nothing of it may be touched
  } catch (const std::exception& e) {
    error = q(e.what());
  }
  debug("_getSharedAbProfiles err: " + error);
  auto set = setListPullError(error, quiet, status);
  co_await std::move(set);
  co_return false;
}

// Either pulls the list of books and then the current one, or just the current one. The list is
// pulled when it has not been yet or with listAndCurrent; without force nothing happens once both
// are initialized.
QCoro::Task<> AbModel::pullAbSequence(std::optional<ForcePullAb> force, bool quiet) {
  if (!force && listInitialized && current().initialized) co_return;
  debug("pullAb, force: " + (force ? forcePullAbText(*force) : QString("null")) +
        ", quiet: " + boolText(quiet));
  if (!listInitialized || force == ForcePullAb::listAndCurrent) {
    std::optional<QString> failure;
    try {
      // Cleared first, because a 404 leaves the member untouched and an old guid would hide the
      // legacy mode.
      personalGuid.reset();
      auto guidTask = getPersonalAbGuid(quiet);
      bool listed = co_await std::move(guidTask);
      if (!listed) co_return;
      legacyMode = !personalGuid.has_value();
      if (!legacyMode() && maxPeerOneAb == 0) {
        auto settings = getAbSettings(quiet);
        co_await std::move(settings);
      }
      if (legacyMode()) {
        books.removeIf([](const QString& n) { return n != kLegacyAbName; });
        if (!books.contains(kLegacyAbName)) books.put(kLegacyAbName, std::make_shared<LegacyAb>(*this));
      } else {
        debug("pull ab list");
        std::vector<AbProfile> profiles;
        AbProfile own;
        own.guid = *personalGuid;
        own.name = kPersonalAbName;
        own.owner = env_.userName();
        own.rule = 1;
        profiles.push_back(own);
        auto shared = getSharedAbProfiles(profiles, quiet);
        co_await std::move(shared);
        // Books whose profile is gone are dropped. The others keep their object and so their
        // peers, tags and selection; they only receive the fresh profile.
        books.removeIf([&](const QString& n) {
          return std::none_of(profiles.begin(), profiles.end(), [&](auto& p) { return p.name == n; });
        });
        for (auto& p : profiles) {
          if (auto b = books.find(p.name)) {
            if (auto ab = dynamic_cast<Ab*>(b)) ab->setSharedProfile(p);
          } else {
            books.put(p.name, std::make_shared<Ab>(*this, p, p.guid == *personalGuid));
          }
        }
      }
      // The last used book is restored only on the first list after a start or reset, so later
      // list pulls keep the user's choice.
      if (!listInitialized) {
        listInitialized = true;
        trySetCurrentToLast();
      }
      // Happens when the current book was removed or none was chosen. setCurrentName assigns the
      // name before it first suspends, so currentShared below finds the new book; if its pull is
      // already running, the pull below returns at once.
      if (!books.contains(currentName()))
        detach(setCurrentName(legacyMode() ? kLegacyAbName : kPersonalAbName), env_.log,
               "setCurrentName");
      auto cur = currentShared();
      auto pull = cur->pullAb(quiet);
      co_await std::move(pull);
      // With a shared book current, the personal one is read too if it has not been yet;
      // serializeCache stores both.
      if (!cur->isPersonal()) {
        auto mine = books.findShared(kPersonalAbName);
        if (mine && !mine->initialized) {
          auto pullMine = mine->pullAb(quiet);
          co_await std::move(pullMine);
        }
      }
    } catch (const Cancelled&) {
      throw;  // the window closed: nothing of it may be touched
    } catch (const std::exception& e) {
      failure = q(e.what());
    }
    if (failure) {
      debug("pull ab list error: " + *failure);
      auto set = setListPullError(*failure, quiet, std::nullopt);
      co_await std::move(set);
    }
  } else if (!current().initialized || force == ForcePullAb::current) {
    try {
      auto cur = currentShared();
      auto pull = cur->pullAb(quiet);
      co_await std::move(pull);
    } catch (const Cancelled&) {
      throw;  // the window closed: nothing of it may be touched
    } catch (const std::exception& e) {
      debug(QString("pull current Ab error: ") + e.what());
    }
  }
  callbackPeerUpdate();
  // Only a fully read current book reaches the cache from here, so a failed pull does not
  // overwrite the stored one.
  if (listInitialized && current().initialized) saveCache();
}

// Takes the name if such a book exists, else the personal book, else the legacy one, else none. A
// book not read yet is pulled before the tab is refreshed.
QCoro::Task<> AbModel::setCurrentName(QString name) {
  QString old = currentName();
  if (books.contains(name))
    currentName = name;
  else if (books.contains(kPersonalAbName))
    currentName = kPersonalAbName;
  else if (books.contains(kLegacyAbName))
    currentName = kLegacyAbName;
  else
    currentName = "";
  auto cur = currentShared();
  if (!cur->initialized) {
    auto pull = cur->pullAb(false);
    co_await std::move(pull);
    // A list pull that starts meanwhile returns at once on the running pull and tells
    // nobody: the peers this pull brought are announced here.
    callbackPeerUpdate();
  }
  refreshTab();
  if (old != currentName()) {
    // The new book has not been compared with the recent sessions yet, so the next sync takes all
    // of them.
    syncAllFromRecent = true;
    saveCache();
  }
}

void AbModel::trySetCurrentToLast() {
  QString last = q(env_.core->ffiBind().getLocalVantileOption("current-ab-name"));
  if (books.contains(last)) currentName = last;
}

std::vector<QString> AbModel::addressBookNames() const {
  std::vector<QString> out;
  for (auto& [k, b] : books.items()) out.push_back(k);
  return out;
}

QString AbModel::translatedName(const QString& name) const {
  if (name == kPersonalAbName || name == kLegacyAbName) return env_.translate(name);
  return name;
}

std::vector<QString> AbModel::addressBooksCanWrite() {
  std::vector<QString> out;
  for (auto& [k, b] : books.items())
    if (isWritable(*b)) out.push_back(k);
  return out;
}

// Returns copies, so changes made to them do not reach the books; an id held by two books appears
// twice.
std::vector<PeerPtr> AbModel::allPeers() const {
  std::vector<PeerPtr> out;
  for (auto& [k, b] : books.items())
    for (auto& p : b->peers.items()) out.push_back(std::make_shared<AbPeer>(*p));
  return out;
}

PeerPtr AbModel::find(const QString& id) { return current().findPeer(id); }

std::vector<QString> AbModel::idExistIn(const QString& id) const {
  std::vector<QString> out;
  for (auto& [k, b] : books.items())
    if (b->findPeer(id)) out.push_back(k);
  return out;
}

QString AbModel::getPeerNote(const QString& id) {
  auto p = find(id);
  return p ? p->note : QString();
}

AbJson AbModel::getPeerTags(const QString& id) {
  auto p = find(id);
  return p ? p->tags : AbJson::array();
}

uint32_t AbModel::getCurrentAbTagColor(const QString& tag) {
  if (tag == "Untagged") return kUntaggedColor;
  auto& colors = current().tagColors;
  if (auto c = colors.value(tag)) return static_cast<uint32_t>(*c);
  return str2color2(tag, colors.values());
}

// Has a value only for a shared book whose profile info is an object with a non-empty password
// text.
std::optional<QString> AbModel::getdefaultSharedPassword() {
  try {
    auto& cur = current();
    if (cur.isPersonal()) return std::nullopt;
    auto ab = dynamic_cast<Ab*>(&cur);
    if (!ab || !ab->sharedProfile().info || !ab->sharedProfile().info->is_object())
      return std::nullopt;
    auto& info = *ab->sharedProfile().info;
    auto it = info.find("password");
    if (it == info.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
    return q(it->get<std::string>());
  } catch (const std::exception& e) {
    debug(QString("getdefaultSharedPassword: ") + e.what());
    return std::nullopt;
  }
}

bool AbModel::isCurrentAbFull() {
  auto& cur = current();
  bool full = dynamic_cast<Ab*>(&cur) && maxPeerOneAb > 0 &&
              int64_t(cur.peers.size()) >= maxPeerOneAb;
  if (full) env_.toast(env_.translate("exceed_max_devices"), AbToastKind::red);
  return full;
}

QCoro::Task<std::optional<QString>> AbModel::addIdToCurrent(QString id, QString alias,
                                                            QString password, AbJson tagList,
                                                            QString note) {
  if (idContainByCurrent(id)) co_return id + " already exists in address book " + currentName();
  AbJson m = AbJson::object();
  m["id"] = s(id);
  m["alias"] = s(alias);
  m["tags"] = tagList;
  if (!password.isEmpty()) m["password"] = s(password);
  if (!note.isEmpty()) m["note"] = s(note);
  auto add = addPeersTo({m}, currentName());
  auto result = co_await std::move(add);
  syncAllFromRecent = true;
  co_return result;
}

// The order matters: tags unknown to the book are stripped before the add, and the book is pulled
// again before the cache is saved, so the cache gets the server's view. The pull runs after a
// failed add too, since earlier peers of the batch may have been accepted.
QCoro::Task<std::optional<QString>> AbModel::addPeersTo(std::vector<AbJson> peerMaps, QString name) {
  auto book = books.findShared(name);
  if (!book) co_return "no such addressbook: " + name;
  for (auto& m : peerMaps) book->removeNonExistentTags(m);
  auto add = book->addPeers(peerMaps);
  auto result = co_await std::move(add);
  auto repull = pullNonLegacyAfterChange(name);
  co_await std::move(repull);
  if (name == currentName()) refreshTab();
  syncAllFromRecent = true;
  saveCache();
  co_return result;
}

// An Ab sends these edits without changing its own lists, so it has to be read again; a LegacyAb
// has edited them in memory already. The pull is quiet: no loading flag and no error text.
QCoro::Task<> AbModel::pullNonLegacyAfterChange(std::optional<QString> name) {
  std::shared_ptr<BaseAb> book;
  if (!name) {
    if (current().name() == kLegacyAbName) co_return;
    book = currentShared();
  } else {
    if (*name == kLegacyAbName) co_return;
    book = books.findShared(*name);
    if (!book) co_return;
  }
  auto pull = book->pullAb(true);
  co_await std::move(pull);
}

QCoro::Task<bool> AbModel::addTags(std::vector<QString> names) {
  // Untagged is a built-in label with a fixed colour, see getCurrentAbTagColor, so it is not
  // created as a real tag.
  std::erase(names, QString("Untagged"));
  // Held as a shared pointer for the whole edit, as the books may be cleared or replaced while it
  // waits.
  auto cur = currentShared();
  auto edit = cur->addTags(names, {});
  bool ok = co_await std::move(edit);
  auto repull = pullNonLegacyAfterChange();
  co_await std::move(repull);
  saveCache();
  co_return ok;
}

QCoro::Task<bool> AbModel::renameTag(QString oldName, QString newName) {
  auto cur = currentShared();
  auto edit = cur->renameTag(oldName, newName);
  bool ok = co_await std::move(edit);
  auto repull = pullNonLegacyAfterChange();
  co_await std::move(repull);
  // The filter still holds the old name, because the pull replaces the tags but not the selection.
  auto selected = current().selectedTags.items();
  std::replace(selected.begin(), selected.end(), oldName, newName);
  current().selectedTags.assign(selected);
  saveCache();
  co_return ok;
}

QCoro::Task<bool> AbModel::deleteTag(QString name) {
  auto cur = currentShared();
  auto edit = cur->deleteTag(name);
  bool ok = co_await std::move(edit);
  auto repull = pullNonLegacyAfterChange();
  co_await std::move(repull);
  saveCache();
  co_return ok;
}

QCoro::Task<bool> AbModel::setTagColor(QString name, int64_t color) {
  auto cur = currentShared();
  auto edit = cur->setTagColor(name, color);
  bool ok = co_await std::move(edit);
  auto repull = pullNonLegacyAfterChange();
  co_await std::move(repull);
  saveCache();
  co_return ok;
}

QCoro::Task<bool> AbModel::changeTagForPeers(std::vector<QString> ids, AbJson tagList) {
  auto cur = currentShared();
  auto edit = cur->changeTagForPeers(ids, tagList);
  bool ok = co_await std::move(edit);
  auto repull = pullNonLegacyAfterChange();
  co_await std::move(repull);
  current().peers.notifyListeners();
  saveCache();
  co_return ok;
}

QCoro::Task<bool> AbModel::changeAlias(QString id, QString alias) {
  auto cur = currentShared();
  auto edit = cur->changeAlias(alias, id);
  bool ok = co_await std::move(edit);
  auto repull = pullNonLegacyAfterChange();
  co_await std::move(repull);
  current().peers.notifyListeners();
  saveCache();
  co_return ok;
}

QCoro::Task<bool> AbModel::changeNote(QString id, QString note) {
  auto cur = currentShared();
  auto edit = cur->changeNote(id, note);
  bool ok = co_await std::move(edit);
  auto repull = pullNonLegacyAfterChange();
  co_await std::move(repull);
  current().peers.notifyListeners();
  co_return ok;
}

QCoro::Task<bool> AbModel::deletePeers(std::vector<QString> ids) {
  auto cur = currentShared();
  auto edit = cur->deletePeers(ids);
  bool ok = co_await std::move(edit);
  auto repull = pullNonLegacyAfterChange();
  co_await std::move(repull);
  current().peers.notifyListeners();
  refreshTab();
  saveCache();
  // Two seconds later readdCheck looks whether the core still knows the peers, since a sync from
  // recent sessions would add them to a legacy book again. The timer may fire after the model is
  // gone, hence the alive flag.
  if (legacyMode() && current().isPersonal() && env_.timers) {
    std::weak_ptr<bool> alive = alive_;
    env_.timers->start(2000, [this, alive, ids] {
      if (alive.lock() && *alive.lock()) detach(readdCheck(ids), env_.log, "readdCheck");
    });
  }
  callbackPeerUpdate();
  co_return ok;
}

// One peer that still exists is enough: it toasts once, asks for a complete sync and stops.
QCoro::Task<> AbModel::readdCheck(std::vector<QString> ids) {
  if (!shouldSyncAb(*env_.core)) co_return;
  for (auto& id : ids) {
    auto ask = env_.core->ffiBind().mainPeerExists(s(id));
    bool exists = co_await ask;
    if (exists) {
      env_.toast(env_.translate("synced_peer_readded_tip"), AbToastKind::lightBlue);
      syncAllFromRecent = true;
      co_return;
    }
  }
}

QCoro::Task<bool> AbModel::changeSharedPassword(QString bookName, QString id, QString password) {
  auto book = books.findShared(bookName);
  if (!book) co_return false;
  auto edit = book->changeSharedPassword(id, password);
  bool ok = co_await std::move(edit);
  auto pull = book->pullAb(true);
  co_await std::move(pull);
  co_return ok;
}

// The personal book is tried first and the legacy one only when there is none; without either the
// result is false. Only the personal book is pulled again, as the legacy one has changed in
// memory.
QCoro::Task<bool> AbModel::changePersonalHashPassword(QString id, QString hash) {
  bool ok = false;
  if (auto mine = books.findShared(kPersonalAbName)) {
    auto edit = mine->changePersonalHashPassword(id, hash);
    ok = co_await std::move(edit);
    auto pull = mine->pullAb(true);
    co_await std::move(pull);
  } else if (auto legacy = books.findShared(kLegacyAbName)) {
    auto edit = legacy->changePersonalHashPassword(id, hash);
    ok = co_await std::move(edit);
  } else {
    co_return false;
  }
  saveCache();
  co_return ok;
}

QCoro::Task<> AbModel::setShouldAsync(bool on) {
  // Switched off is stored as N in a custom client and as empty text elsewhere; localOptionIsY
  // reads both as off.
  QString value = on ? "Y" : (env_.isCustomClient && env_.isCustomClient() ? "N" : "");
  auto store = env_.core->ffiBind().mainSetLocalOption("sync-ab-with-recent-sessions", s(value));
  co_await store;
  syncAllFromRecent = true;
  // Tick 0 is a sync tick, so the new setting takes effect with the next timer call.
  tickCount = 0;
}

void AbModel::clearPullErrors() {
  listPullError = "";
  current().pullError = "";
}

// There is one listener slot under this key, so adding replaces the previous listener.
void AbModel::addPeerUpdateListener(std::function<void()> fn) {
  removePeerUpdateListener();
  peerUpdateListeners.emplace_back("AllPeersLoader", std::move(fn));
}

void AbModel::removePeerUpdateListener() {
  std::erase_if(peerUpdateListeners, [](auto& e) { return e.first == "AllPeersLoader"; });
}

void AbModel::callbackPeerUpdate() {
  // A copy, so a listener may add or remove itself while the loop runs.
  auto listeners = peerUpdateListeners;
  for (auto& [k, fn] : listeners) fn();
}

void AbModel::refreshTab() {
  // Only the core pointer is captured, so the task does not depend on the model staying alive.
  PlatformFFI* core = env_.core;
  spawn([core]() -> QCoro::Task<> {
    PlatformFFI::Event event = {{"name", "load_address_book_peers"}};
    auto handled = core->tryHandle(event);
    co_await std::move(handled);
  }, env_.log, "load_address_book_peers");
}

AbJson AbModel::serializeCache() {
  AbJson entries = AbJson::array();
  QString currentBook = current().name();
  for (auto& [key, book] : books.items()) {
    bool personal = book->isPersonal();
    // Of several books only the personal one and the current one are stored; the rest have to be
    // pulled again.
    if (!personal && key != currentBook) continue;
    AbJson e = AbJson::object();
    auto ab = dynamic_cast<Ab*>(book.get());
    e["guid"] = ab ? s(ab->sharedProfile().guid) : std::string();
    e["name"] = s(key);
    AbJson tagList = AbJson::array();
    for (auto& t : book->tags.items()) tagList.push_back(s(t));
    e["tags"] = tagList;
    AbJson list = AbJson::array();
    for (auto& p : book->peers.items()) list.push_back(p->toCustomJson(personal));
    e["peers"] = list;
    e["tag_colors"] = book->tagColors.toJson().dump();
    entries.push_back(e);
  }
  AbJson cache = AbJson::object();
  // Ties the cache to the sign-in: loadCache discards it when the token differs.
  cache["access_token"] = env_.core->ffiBind().mainGetLocalOption("access_token");
  cache["ab_entries"] = entries;
  return cache;
}

void AbModel::saveCache() {
  try {
    std::string text = serializeCache().dump();
    detachAwait(env_.core->ffiBind().mainSaveAb(text), env_.log, "ab save");
  } catch (const std::exception& e) {
    debug(QString("ab save:") + e.what());
  }
}

// The books and the name are cleared before the first suspension, so callers that do not wait see
// an empty model at once. listInitialized falls only after the stored cache is cleared.
QCoro::Task<> AbModel::reset() {
  debug("reset ab model");
  books.clear();
  currentName = "";
  listPullError = "";
  pulledOnce = false;
  // The cache load starts a reset without waiting for it; the model may be gone by then.
  std::weak_ptr<bool> alive = alive_;
  auto clear = env_.core->ffiBind().mainClearAb();
  co_await clear;
  if (auto a = alive.lock(); a && *a) listInitialized = false;
}

QCoro::Task<> AbModel::loadCache() {
  if (cacheLoadTried || current().abLoading()) co_return;
  cacheLoadTried = true;
  std::optional<QString> failure;
  try {
    std::string token = env_.core->ffiBind().mainGetLocalOption("access_token");
    if (token.empty()) co_return;
    auto load = env_.core->ffiBind().mainLoadAb();
    std::string text = co_await load;
    // A pull that started meanwhile, running or already done, has newer books than the cache.
    if (current().abLoading() || pullInProgress || pulledOnce) co_return;
    AbJson cache = parseOutside<AbJson>(text, "stored address books");
    // A cache written under another sign-in is never shown.
    if (!cache.is_object() || cache.value("access_token", AbJson()) != AbJson(token)) co_return;
    deserializeCache(cache);
    legacyMode = books.contains(kLegacyAbName);
    trySetCurrentToLast();
  } catch (const Cancelled&) {
    throw;  // the window closed: nothing of it may be touched
  } catch (const std::exception& e) {
    failure = q(e.what());
  }
  if (failure) debug("load ab cache: " + *failure);
}

// Rebuilds the books from the stored entries. The detached reset empties the model in its first,
// synchronous part, so the books put in below are not removed by it. Nothing here marks a book
// initialized, so a cached book can be shown but is still pulled.
void AbModel::deserializeCache(const AbJson& cache) {
  detach(reset(), env_.log, "reset ab model");
  auto entries = cache.find("ab_entries");
  if (entries == cache.end() || !entries->is_array()) return;
  for (auto& e : *entries) {
    if (!e.is_object()) continue;
    std::shared_ptr<BaseAb> book;
    auto name = e.find("name");
    // A legacy entry is known by its name alone; others need both a name and a guid, and entries
    // without them are skipped.
    if (name != e.end() && name->is_string() && q(name->get<std::string>()) == kLegacyAbName) {
      book = std::make_shared<LegacyAb>(*this);
    } else {
      auto guid = e.find("guid");
      if (name == e.end() || !name->is_string() || guid == e.end() || !guid->is_string()) continue;
      AbProfile p;
      p.guid = q(guid->get<std::string>());
      p.name = q(name->get<std::string>());
      p.rule = 1;
      book = std::make_shared<Ab>(*this, p, p.name == kPersonalAbName);
    }
    QString key = q(name->get<std::string>());
    books.put(key, book);
    if (auto t = e.find("tags"); t != e.end() && t->is_array()) {
      std::vector<QString> list;
      for (auto& x : *t) list.push_back(valueText(x));
      book->tags.assign(list);
    }
    if (auto ps = e.find("peers"); ps != e.end() && ps->is_array()) {
      std::vector<PeerPtr> list;
      for (auto& x : *ps) list.push_back(std::make_shared<AbPeer>(AbPeer::fromJson(x)));
      book->peers.assign(list);
    }
    if (auto c = e.find("tag_colors"); c != e.end() && c->is_string()) {
      AbJson map = parseOutside<AbJson>(c->get<std::string>(), "tag colors");
      std::vector<std::pair<QString, int64_t>> colors;
      if (map.is_object())
        for (auto& [k, v] : map.items()) colors.emplace_back(q(k), integer(v, "tag_colors"));
      book->tagColors.assign(colors);
    }
  }
  if (!entries->empty()) callbackPeerUpdate();
}

// Called every 500 ms, and every sixth call goes on: ticks 0, 6 and 12, thus once in 3 seconds. It
// needs a sign-in, a pulled list and a current book that is read and writable.
void AbModel::tick() {
  int64_t n = tickCount++;
  if (n % 6 != 0) return;
  if (!env_.isLogin() || !listInitialized) return;
  auto& cur = current();
  if (!cur.initialized || !isWritable(cur)) return;
  detach(syncFromRecent(), env_.log, "syncFromRecent");
}

// One sync at a time; a tick during a slow one is dropped. The inner method catches ordinary
// errors, so they do not leave the lock set.
QCoro::Task<> AbModel::syncFromRecent() {
  if (syncFromRecentLock) co_return;
  syncFromRecentLock = true;
  auto run = syncFromRecentWithoutLock();
  co_await std::move(run);
  syncFromRecentLock = false;
}

QCoro::Task<> AbModel::syncFromRecentWithoutLock() {
  std::optional<QString> failure;
  try {
    if (!shouldSyncAb(*env_.core)) co_return;
    auto get = getRecentPeers();
    std::vector<PeerPtr> recent = co_await std::move(get);
    if (recent.empty()) co_return;
    debug(QString("sync from recent, len: %1").arg(recent.size()));
    // Taken after the await, because the current book may have changed while the peers were
    // loading.
    auto cur = currentShared();
    if (cur.get() == &placeholderBook || !isWritable(*cur)) co_return;
    if (cur->initialized) {
      auto sync = cur->syncFromRecent(recent);
      co_await std::move(sync);
    }
  } catch (const Cancelled&) {
    throw;  // the window closed: nothing of it may be touched
  } catch (const std::exception& e) {
    failure = q(e.what());
  }
  if (failure) debug("_syncFromRecentWithoutLock: " + *failure);
}

// Asks the core for recent peers in one of two ways: with syncAllFromRecent set an empty id list
// is passed, otherwise the ids of newly stored peers; if there are none of these, the result is
// empty.
QCoro::Task<std::vector<PeerPtr>> AbModel::getRecentPeers() {
  std::vector<PeerPtr> out;
  std::optional<QString> failure;
  try {
    AbJson ids = AbJson::array();
    if (syncAllFromRecent) {
      // Consumed here, so the following syncs go back to the newly stored peers.
      syncAllFromRecent = false;
    } else {
      auto ask = env_.core->ffiBind().mainGetNewStoredPeers();
      std::string text = co_await ask;
      if (text.empty()) co_return out;
      AbJson list = parseOutside<AbJson>(text, "new stored peers");
      if (!list.is_array() || list.empty()) co_return out;
      for (auto& x : list) ids.push_back(s(valueText(x)));
    }
    auto load = env_.core->ffiBind().mainLoadRecentPeersForAb(ids.dump());
    std::string text = co_await load;
    if (text.empty()) co_return out;
    AbJson list = parseOutside<AbJson>(text, "recent peers");
    if (list.is_array())
      for (auto& x : list)
        if (x.is_object()) out.push_back(std::make_shared<AbPeer>(AbPeer::fromJson(x)));
  } catch (const Cancelled&) {
    throw;  // the window closed: nothing of it may be touched
  } catch (const std::exception& e) {
    failure = q(e.what());
    // Peers read before the failure are dropped, so a sync works on a complete list or none.
    out.clear();
  }
  if (failure) debug("getRecentPeers: " + *failure);
  co_return out;
}

}  // namespace korvane
