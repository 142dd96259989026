// The audit note's PUT against a real server: Debian's nginx on loopback stores the body
// of a PUT into a folder of the test (WebDAV) and answers fixed JSON on another path; a
// listener that never answers stands for a slow audit server.
#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <memory>
#include <optional>

#include <support/child_process.hpp>
#include "common/debug_log.hpp"
#include "common/widgets/dialog/audit_dialogs.hpp"
#include "common/widgets/dialog/session_handle.hpp"
#include "dialog_fixture.hpp"
#include "main/options.hpp"
#include "models/http_service.hpp"

namespace korvane::testing {
namespace {

// nginx with two locations: "/store/" keeps PUT bodies under www/, "/ok/" answers
// {"ok":true} with 200; every request's method, target, authorization and content type
// go to access.log.
class Nginx {
 public:
  bool start() {
    if (!dir_.isValid()) return false;
    QDir(dir_.path()).mkpath("www/store");
    for (int attempt = 0; attempt < 5; ++attempt) {
      process_.reset();
      QFile::remove(path("error.log"));
      port_ = freePort();
      writeConfig();
      process_ = std::make_unique<ChildProcess>(
          std::vector<std::string>{"/usr/sbin/nginx", "-p", dir_.path().toStdString(), "-e",
                                   path("error.log").toStdString(), "-c", path("nginx.conf").toStdString()},
          ChildProcess::Env{});
      if (waitUp()) return true;
    }
    return false;
  }
  QString base(const QString& location) const {
    return QString("http://127.0.0.1:%1/%2").arg(port_).arg(location);
  }
  QByteArray stored(const QString& rel) const {
    QFile f(path("www/" + rel));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  void forget(const QString& rel) const { QFile::remove(path("www/" + rel)); }
  // The access lines; waits (bounded) for at least `atLeast`, since nginx logs after it answers.
  QStringList requests(int atLeast) const {
    QStringList lines;
    for (int i = 0; i < 250; ++i) {
      QFile f(path("access.log"));
      if (f.open(QIODevice::ReadOnly)) lines = QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
      if (lines.size() >= atLeast) break;
      QTest::qWait(20);
    }
    return lines;
  }

 private:
  QString path(const QString& rel) const { return dir_.path() + "/" + rel; }
  static quint16 freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
  }
  void writeConfig() {
    const QString conf = QString(R"(daemon off;
master_process off;
pid %1;
events { worker_connections 16; }
http {
  client_body_temp_path %2; proxy_temp_path %2; fastcgi_temp_path %2; uwsgi_temp_path %2; scgi_temp_path %2;
  log_format audit '$request_method $request_uri|$http_authorization|$content_type|$status';
  access_log %3 audit;
  server {
    listen 127.0.0.1:%4;
    root %5;
    location /store/ { dav_methods PUT; create_full_put_path on; }
    location /ok/ { default_type application/json; return 200 '{"ok":true}'; }
  }
}
)")
                             .arg(path("nginx.pid"), path("tmp"), path("access.log"))
                             .arg(port_)
                             .arg(path("www"));
    QDir(dir_.path()).mkpath("tmp");
    QFile f(path("nginx.conf"));
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(conf.toUtf8());
  }
  bool waitUp() {
    for (int i = 0; i < 250; ++i) {
      QTcpSocket s;
      s.connectToHost(QHostAddress::LocalHost, port_);
      if (s.waitForConnected(100)) return true;
      QFile log(path("error.log"));
      if (log.open(QIODevice::ReadOnly) && log.readAll().contains("[emerg]")) return false;
      QTest::qWait(20);
    }
    return false;
  }
  QTemporaryDir dir_;
  quint16 port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

class AuditUploadTest : public DialogTest {
 protected:
  void SetUp() override {
    DialogTest::SetUp();
    open({"multi_window", "1", R"({"type":1,"id":"p"})"}, 1);
    standin::reset();
    // The bearer token of the signed-in account.
    await(ctx->bind().mainSetLocalOption("access_token", "tok-1"));
    run(ctx->options().mainSetLocalBoolOption(kAllowAskForNote, true));
    ffi = sessionFfi();
  }
  // The session goes before the instance whose core it leans on.
  void TearDown() override {
    ffi.reset();
    DialogTest::TearDown();
  }
  void core(const QString& api) {
    standin::scenario({{"calls",
                        {{"main_get_api_server", {{"value", api.toStdString()}}},
                         {"session_get_audit_server_sync", {{"value", "http://audit"}}},
                         {"session_get_audit_guid", {{"value", "g"}}},
                         {"session_get_last_audit_note", {{"value", ""}}},
                         {"will_session_close_close_session", {{"value", true}}}}}});
  }
  // Through the core (the option unset) or the UI's own client ("N").
  void route(bool core) { await(ctx->bind().mainSetLocalOption("enable-vantile-http-on-core", core ? "" : "N")); }
  // Types the note into the closing form and presses OK; answers the dialog's result.
  // `arrived` tells when the server has answered: the core is then polled on the virtual
  // clock, in steps that stay below the note's time limit.
  bool closeWithNote(const QString& note, const std::function<bool()>& arrived = {}) {
    auto task = showConnEndAuditDialogCloseCanceled(*ffi);
    pump();
    EXPECT_NE(topFrame(), nullptr);
    if (!topFrame()) return false;
    topFrame()->findChild<QPlainTextEdit*>("NoteField")->setPlainText(note);
    click(button(topFrame(), "OK"));
    if (arrived) {
      EXPECT_TRUE(pumpUntil(arrived));
      for (int i = 0; i < 50 && openDialogs() > 0; ++i) {
        clock().advance(http::kCorePollMs);
        pumpUntil([&] { return openDialogs() == 0; }, 25);
      }
    }
    return run(std::move(task));
  }
  std::unique_ptr<FFI> ffi;
};

TEST_F(AuditUploadTest, TheNoteIsPutAsTheRecordOfGuidAndNote) {
  Nginx nginx;
  ASSERT_TRUE(nginx.start());
  struct Row {
    QString location;
    QString note;
    QByteArray body;
    QString logLine;
  };
  const Row rows[] = {
      {"store", "n", R"({"guid":"g","note":"n"})", "Failed to update audit note. Status: 201, Body: "},
      {"store", QString::fromUtf8("line 1\n\"quoted\" \xc3\xa9 \\"),
       "{\"guid\":\"g\",\"note\":\"line 1\\n\\\"quoted\\\" \xc3\xa9 \\\\\"}", "Failed to update audit note. Status: 204"},
      {"ok", " ", R"({"guid":"g","note":" "})", "Successfully updated audit note for GUID: g"},
  };
  int n = 0;
  for (bool throughCore : {false, true})
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(n) + (throughCore ? " core" : " own client"));
    route(throughCore);
    // Each route starts with nothing stored: the first PUT creates (201), the next replaces (204).
    if (&r == &rows[0]) nginx.forget("store/api/audit");
    core(nginx.base(r.location));
    DebugLog::Capture log(ctx->log());
    const int before = n;
    EXPECT_FALSE(closeWithNote(r.note, [&] { return nginx.requests(0).size() > before; }));
    EXPECT_EQ(openDialogs(), 0);
    ASSERT_TRUE(pumpUntil([&] { return log.contains(r.logLine.toStdString()); }))
        << [&] {
             std::string all;
             for (const auto& l : log.lines()) all += l + " | ";
             return all;
           }();
    EXPECT_TRUE(log.contains("Updating audit note for GUID: g, note: "));
    const QStringList requests = nginx.requests(++n);
    ASSERT_EQ(requests.size(), n);
    EXPECT_EQ(requests.last().section('|', 0, 2),
              "PUT /" + r.location + "/api/audit|Bearer tok-1|application/json");
    if (r.location == "store") {
      EXPECT_EQ(nginx.stored("store/api/audit"), r.body);
    }
  }
}

TEST_F(AuditUploadTest, NoApiServerMeansLogOnly) {
  route(false);
  core("");
  DebugLog::Capture log(ctx->log());
  EXPECT_FALSE(closeWithNote("n"));
  ASSERT_TRUE(pumpUntil([&] { return log.contains("API server is empty, cannot update audit note"); }));
  EXPECT_EQ(openDialogs(), 0);
}

TEST_F(AuditUploadTest, ASlowServerIsLeftAfterSixSeconds) {
  // Accepts and never answers.
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
  route(false);
  core(QString("http://127.0.0.1:%1").arg(silent.serverPort()));
  DebugLog::Capture log(ctx->log());
  auto task = showConnEndAuditDialogCloseCanceled(*ffi);
  pump();
  topFrame()->findChild<QPlainTextEdit*>("NoteField")->setPlainText("n");
  click(button(topFrame(), "OK"));
  ASSERT_TRUE(pumpUntil([&] { return silent.hasPendingConnections() || silent.waitForNewConnection(10); }));
  // Saving: a second OK does nothing, OK and Cancel are disabled.
  CustomAlertDialog* f = topFrame();
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(button(f, "OK")->isEnabled());
  EXPECT_FALSE(button(f, "Cancel")->isEnabled());
  EXPECT_FALSE(f->findChild<QWidget*>("SavingProgress")->isHidden());
  saveShot(window, "audit-saving");
  clock().advance(kAuditNoteTimeoutMs - 1);
  pump();
  EXPECT_FALSE(log.contains("updateAuditNoteByGuid timeout after 6s"));
  EXPECT_EQ(openDialogs(), 1);
  clock().advance(1);
  EXPECT_FALSE(run(std::move(task)));
  EXPECT_TRUE(log.contains("updateAuditNoteByGuid timeout after 6s"));
  EXPECT_EQ(openDialogs(), 0);
  EXPECT_TRUE(ctx->options().mainGetLocalBoolOptionSync(kAllowAskForNote));
  // The request runs on until the own client's limit ends it, logged, before the window goes.
  clock().advance(http::kOwnClientLimitMs);
  ASSERT_TRUE(pumpUntil([&] { return log.contains("Error updating audit note: "); }));
}

}  // namespace
}  // namespace korvane::testing
