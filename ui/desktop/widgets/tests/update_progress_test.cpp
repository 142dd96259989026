// The update dialog on the main window's virtual clock, downloading for real through the
// stand-in core's downloader from Debian's nginx on loopback (rate-limited, so that the bar
// is seen between empty and full), with the core's failures scripted.
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <memory>
#include <optional>

#include <log/capture.hpp>
#include <support/child_process.hpp>

#include "desktop/widgets/update_data.hpp"
#include "desktop/widgets/update_progress.hpp"
#include "dialog_fixture.hpp"
#include "main/main.hpp"
#include "models/state_model.hpp"
#include "main/theme.hpp"

namespace korvane::testing {
namespace {

// nginx serving www/ with every answer rate-limited to `rate` bytes a second.
class Nginx {
 public:
  // The port is picked before nginx binds it, so another process can take it in between. Each of
  // the five attempts therefore takes a new port and writes a new configuration. Gives false when
  // the temporary directory could not be made or no attempt came up.
  bool start(int rate) {
    if (!dir_.isValid()) return false;
    QDir(dir_.path()).mkpath("www");
    for (int attempt = 0; attempt < 5; ++attempt) {
      process_.reset();
      // waitUp() takes an [emerg] in this log as the end of the attempt, so a line left by the
      // previous one would fail a server that is starting well.
      QFile::remove(path("error.log"));
      port_ = freePort();
      writeConfig(rate);
      // `-e` names the error log on the command line, so that errors met before the configuration
      // is read land where waitUp() looks for them.
      process_ = std::make_unique<ChildProcess>(
          std::vector<std::string>{"/usr/sbin/nginx", "-p", dir_.path().toStdString(), "-e",
                                   path("error.log").toStdString(), "-c", path("nginx.conf").toStdString()},
          ChildProcess::Env{});
      if (waitUp()) return true;
    }
    return false;
  }
  // Needs start() first, which makes www/. A failed ASSERT here returns from put() alone: the
  // calling test goes on with the failure recorded.
  void put(const QString& name, const QByteArray& content) {
    QFile f(path("www/" + name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
  }
  // Holds for the port of the last start(); before that the port is 0.
  QString url(const QString& name) const { return QString("http://127.0.0.1:%1/%2").arg(port_).arg(name); }

 private:
  QString path(const QString& rel) const { return dir_.path() + "/" + rel; }
  // Port 0 lets the system choose. The probe closes on return, which frees the port for nginx but
  // does not reserve it.
  static quint16 freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
  }
  // With `daemon off` and `master_process off` nginx stays one foreground process, the very child
  // that process_ holds. The arg() calls fill the lowest placeholders left, so their order counts:
  // the first takes %1 and every %2 together, then come the port, the root and the rate.
  // limit_rate counts bytes a second for each request, not for the whole server.
  void writeConfig(int rate) {
    const QString conf = QString(R"(daemon off;
master_process off;
pid %1;
events { worker_connections 16; }
http {
  client_body_temp_path %2; proxy_temp_path %2; fastcgi_temp_path %2; uwsgi_temp_path %2; scgi_temp_path %2;
  access_log off;
  sendfile off;
  server {
    listen 127.0.0.1:%3;
    root %4;
    limit_rate %5;
  }
}
)")
                             .arg(path("nginx.pid"), path("tmp"))
                             .arg(port_)
                             .arg(path("www"))
                             .arg(rate);
    // The five temp paths share this directory; without them nginx would use its built-in ones,
    // which an ordinary user may not be able to write.
    QDir(dir_.path()).mkpath("tmp");
    QFile f(path("nginx.conf"));
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(conf.toUtf8());
  }
  // Tries to connect up to 250 times with 20 ms between, so a server that never listens costs at
  // least 5 seconds an attempt.
  bool waitUp() {
    for (int i = 0; i < 250; ++i) {
      QTcpSocket s;
      s.connectToHost(QHostAddress::LocalHost, port_);
      if (s.waitForConnected(100)) return true;
      QFile log(path("error.log"));
      // nginx logs [emerg] when it cannot start, for example because the port is taken. Giving up
      // at once lets start() try another port without sitting out the rounds.
      if (log.open(QIODevice::ReadOnly) && log.readAll().contains("[emerg]")) return false;
      QTest::qWait(20);
    }
    return false;
  }
  // Declared before process_, so it is destroyed after it: the server's handle goes before the
  // directory it serves from.
  QTemporaryDir dir_;
  quint16 port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// Two outcomes are kept apart: `error` is what the core reports about the download, `failure` says
// that the text itself could not be read.
TEST(DownloadProgressText, MembersInOrderAndTheFirstFailureStops) {
  struct Row {
    const char* text;
    std::optional<int64_t> total;
    int64_t downloaded;
    std::optional<std::string> error, failure;
  };
  // A total size that is a string, negative or above the int64 range (18446744073709551615 is 2^64
  // - 1) just stays unset, while a bad downloaded size is a failure. In the row with 7, -1 and
  // "late" the total of 7 is kept and the error after the bad member is not reported. "error:"
  // with nothing behind it is still an error, with an empty text.
  const Row rows[] = {
      {R"({"total_size":100,"downloaded_size":40,"error":null})", 100, 40, {}, {}},
      {"error:disk full", {}, 0, "disk full", {}},
      {"error:", {}, 0, "", {}},
      {R"({"error":"HTTP status 404","downloaded_size":0})", {}, 0, "HTTP status 404", {}},
      {R"({"error":{"code":5}})", {}, 0, R"({"code":5})", {}},
      {R"({"total_size":"100","downloaded_size":1})", {}, 1, {}, {}},
      {R"({"total_size":-1,"downloaded_size":1})", {}, 1, {}, {}},
      {R"({"total_size":18446744073709551615})", {}, 0, {}, {}},
      {R"({"total_size":7,"downloaded_size":-1,"error":"late"})", 7, 0, {}, R"("downloaded_size" is not a size: -1)"},
      {R"({"downloaded_size":true})", {}, 0, {}, R"("downloaded_size" is not a size: true)"},
      {"not json", {}, 0, {}, "not a JSON text"},
      {"12", {}, 0, {}, "not a JSON object"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    // A fresh value for each row, checked even after a failure, since members read before the
    // failing one must remain in it.
    DownloadProgress p;
    DownloadRead read = readDownloadProgress(r.text, p);
    EXPECT_EQ(p.totalSize, r.total);
    EXPECT_EQ(p.downloadedSize, r.downloaded);
    EXPECT_EQ(read.error, r.error);
    EXPECT_EQ(read.failure, r.failure);
  }
}

class UpdateProgressTest : public DialogTest {
 protected:
  void SetUp() override {
    DialogTest::SetUp();
    // Addresses the dialog would open are collected here, so no browser starts. It comes after the
    // base SetUp because ctx is used.
    ctx->single<UrlLauncher>().open = [this](const QUrl& u) { launched.push_back(u.toString()); };
  }
  // Rate and size together set how long a download lasts in real time: the default 256 KiB takes
  // under 3 seconds at 96 KiB a second, but 1 MiB at 8 KiB a second takes about 128, longer than a
  // cancelling test needs.
  void serve(int rate, int size = 256 * 1024) {
    ASSERT_TRUE(nginx.start(rate));
    QByteArray image(size, '\0');
    // A pattern that repeats every 251 bytes: 0, 131, 11 (262 - 251) and so on. The product stays
    // within int for the sizes used here, at most 1 MiB.
    for (int i = 0; i < size; ++i) image[i] = char(i * 131 % 251);
    nginx.put("korvane-2.0.dmg", image);
    nginx.put("empty.dmg", QByteArray());
  }
  // Looked up anew at each call, as a retry builds another view; null once the dialog has gone.
  UpdateProgress* view() { return window->findChild<UpdateProgress*>("UpdateProgress"); }
  QPushButton* dialogButtonNamed(const char* name) {
    return topFrame() ? topFrame()->findChild<QPushButton*>(name) : nullptr;
  }
  bool extracting() { return ctx->single<UpdateState>().isExtracting.value(); }
  // The values of one common key the UI set, in order.
  static std::vector<std::string> commons(const std::string& key) {
    // The journal is not cleared between steps, so a second download in the same test adds to the
    // first one's entries.
    std::vector<std::string> out;
    for (auto& e : standin::journal())
      if (e["call"] == "main_set_common" && e["args"]["key"] == key) out.push_back(e["args"]["value"]);
    return out;
  }
  static int reads(const std::string& call, const std::string& key) {
    int n = 0;
    // The key must match exactly: "download-data-", asked for while the id is unknown, is not
    // counted as "download-data-1". `call` tells the polls (main_get_common_sync) from the reads
    // made after a cancel (main_get_common).
    for (auto& e : standin::journal()) n += e["call"] == call && e["args"]["key"] == key;
    return n;
  }
  // Moves the clock one poll on and lets the core's answers in.
  void tick() {
    clock().advance(kUpdateQueryPeriodMs);
    // The condition never holds, so this pumps up to its limit. That gives the real download some
    // real time, which the virtual clock does not.
    pumpUntil([] { return false; }, 2);
  }
  template <typename Pred>
  bool tickUntil(Pred pred, int rounds = 5000) {
    // Checks before each tick, so a condition that already holds moves no clock, and once more
    // after the last tick.
    for (int i = 0; i < rounds; ++i) {
      if (pred()) return true;
      tick();
    }
    return pred();
  }
  void openUpdate(const QString& url) {
    handleUpdate(*ctx, url);
    // Nothing is pumped before this check: the dialog must be there as soon as handleUpdate()
    // returns.
    ASSERT_NE(view(), nullptr);
  }
  // Pictures of the state as it is: nothing is pumped, so no answer of the core comes in.
  void shots(const QString& name) {
    // Room for the dialogs' three buttons; only layout events are delivered.
    setResizable(window, true);
    window->resize(800, 600);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::Resize);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    for (bool dark : {false, true}) {
      applyTheme(window, dark);
      saveShot(window, QString("update-%1-%2").arg(name, dark ? "dark" : "light"));
    }
    applyTheme(window, false);
  }

  Nginx nginx;
  std::vector<QString> launched;
};

TEST_F(UpdateProgressTest, DownloadsExtractsAndInstallsAfterTheSelfPressingPrompt) {
  serve(96 * 1024);
  klog::ScopedCapture capture;
  const QString url = nginx.url("korvane-2.0.dmg");
  openUpdate(url);
  EXPECT_EQ(topFrame()->findChild<QLabel*>("UpdateTitle")->text(), "Downloading {Korvane}");
  EXPECT_EQ(buttonNames(topFrame()), std::vector<QString>{"UpdateCancel"});
  // Polling starts only after the core has named the download. Until a poll has brought a total
  // size the bar has no value.
  ASSERT_TRUE(pumpUntil([&] { return view()->isPolling(); }));
  EXPECT_EQ(commons("download-new-version"), std::vector<std::string>{url.toStdString()});
  EXPECT_EQ(view()->barValue(), std::nullopt);

  // Partway: the bar shows the share.
  ASSERT_TRUE(tickUntil([&] {
    // The margins keep out the first and last moments, so the picture shows a bar that is clearly
    // partly filled.
    auto v = view()->barValue();
    return v && *v > 0.05 && *v < 0.95;
  }));
  EXPECT_EQ(view()->totalSize(), 256 * 1024);
  shots("downloading");

  // Done: the downloader goes, then the image is extracted.
  // The poll that sees the end sets the extracting state before the core's answer is in.
  bool sawExtracting = false;
  // Not tickUntil(), because the extracting state has to be looked at between the clock's step and
  // the pump: the poll runs within advance(), and the core's answer, which ends the state, comes
  // in with the pump. The loop ends once the extraction was asked for and is over.
  for (int i = 0; i < 5000 && !(commons("extract-update-dmg").size() == 1 && !extracting()); ++i) {
    clock().advance(kUpdateQueryPeriodMs);
    if (extracting() && !sawExtracting) {
      sawExtracting = true;
      EXPECT_EQ(topFrame()->findChild<QLabel*>("UpdateTitle")->text(), "Preparing for installation ...");
      EXPECT_FALSE(dialogButtonNamed("UpdateCancel")->isVisible());
      EXPECT_FALSE(view()->isPolling());
      shots("extracting");
    }
    pumpUntil([] { return false; }, 2);
  }
  EXPECT_TRUE(sawExtracting);
  const std::string id = commons("remove-downloader").at(0);
  EXPECT_FALSE(id.empty());
  // The downloader has to be removed before the image is extracted, which separate counts of each
  // key would not show.
  std::vector<std::string> order;
  for (auto& e : standin::journal())
    if (e["call"] == "main_set_common") order.push_back(e["args"]["key"]);
  EXPECT_EQ(order, (std::vector<std::string>{"download-new-version", "remove-downloader", "extract-update-dmg"}));
  EXPECT_EQ(commons("extract-update-dmg"), std::vector<std::string>{url.toStdString()});

  // The prompt presses its own OK after 5 seconds.
  ASSERT_TRUE(pumpUntil([&] { return dialogButtonNamed("OK") != nullptr; }));
  EXPECT_EQ(buttonNames(topFrame()), std::vector<QString>{"OK"});
  saveShot(window, "update-prompt");
  // One second short of the prompt's five, so nothing may have been installed yet.
  clock().advance(4000);
  pump();
  EXPECT_TRUE(commons("update-me").empty());
  // The first step reaches the five seconds; the other two are spare, for a countdown that began a
  // little after the prompt was seen.
  for (int i = 0; i < 3 && commons("update-me").empty(); ++i) {
    clock().advance(1000);
    pumpUntil([] { return !commons("update-me").empty(); }, 200);
  }
  EXPECT_EQ(commons("update-me"), std::vector<std::string>{url.toStdString()});
  EXPECT_EQ(capture.matching("Downloaded, update to new version now").size(), 1u);
  EXPECT_EQ(view(), nullptr);
  EXPECT_EQ(ctx->single<UpdateState>().waitingCount(), 0u);
}

struct FailureCase {
  const char* label;
  json update;          // the scenario's "update" section
  const char* file;     // served file, or an address of its own
  const char* logged;   // the debug line
  bool retry;
};

// Found by GoogleTest through the type's namespace; it prints the label instead of the struct's
// raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.label; }

class UpdateFailures : public UpdateProgressTest, public ::testing::WithParamInterface<FailureCase> {};

// Each case must end the same way: one logged line, no progress view, and an error dialog whose
// Retry button depends on the case.
TEST_P(UpdateFailures, EndInTheErrorDialog) {
  const FailureCase& c = GetParam();
  serve(1024 * 1024);
  // Set before the dialog opens, so that the download's first answers already follow the script.
  standin::scenario({{"update", c.update}});
  klog::ScopedCapture capture;
  // A colon marks a full address, such as the ftp one; other names are files on the local server.
  const QString url = QString(c.file).contains(':') ? QString(c.file) : nginx.url(c.file);
  openUpdate(url);
  ASSERT_TRUE(tickUntil([&] { return manager->existing(kUpdateErrorTag); }, 2000));
  EXPECT_EQ(capture.matching(c.logged).size(), 1u) << c.logged;
  EXPECT_EQ(view(), nullptr);
  std::vector<QString> buttons{"UpdateDownload"};
  if (c.retry) buttons.push_back("UpdateRetry");
  buttons.push_back("UpdateClose");
  EXPECT_EQ(buttonNames(topFrame()), buttons);
  auto* content = topFrame()->findChild<QWidget*>("UpdateErrorContent");
  ASSERT_NE(content, nullptr);
  bool saysTip = false;
  for (QLabel* l : content->findChildren<QLabel*>()) saysTip |= l->text().startsWith("The download of the new version failed.");
  EXPECT_TRUE(saysTip);
  if (std::string(c.label) == "progress_error") shots("failed");
  if (std::string(c.label) == "extract_error") shots("failed-extracting");

  // Download opens the address and closes.
  click(dialogButtonNamed("UpdateDownload"));
  ASSERT_TRUE(pumpUntil([&] { return topFrame() == nullptr; }));
  // Only a web address is opened.
  EXPECT_EQ(launched, url.startsWith("http") ? std::vector<QString>{url} : std::vector<QString>{});
}

// Three texts that cannot be read are tolerated and the fourth ends the download, so
// "fourth_undecodable" must log the complaint about 1.5 and not an earlier one. Retry is offered
// for failed downloads but not for a failed extraction.
INSTANTIATE_TEST_SUITE_P(
    Kinds, UpdateFailures,
    ::testing::Values(
        FailureCase{"progress_error", {{"progress", {"error:disk full"}}}, "korvane-2.0.dmg",
                    "Download new version error: disk full", true},
        FailureCase{"zero_size", json::object(), "empty.dmg", "Download new version error: The download file size is 0.",
                    true},
        FailureCase{"fourth_undecodable",
                    {{"progress", {"not json", "[1]", R"({"downloaded_size":"10"})", R"({"downloaded_size":1.5})"}}},
                    "korvane-2.0.dmg", "Download new version error: \"downloaded_size\" is not a size: 1.5", true},
        FailureCase{"event_error", {{"download_error", "server refused"}}, "korvane-2.0.dmg",
                    "Download new version error: server refused", true},
        FailureCase{"refused_address", json::object(), "ftp://127.0.0.1/korvane.dmg",
                    "Download new version error: unsupported download address", true},
        FailureCase{"missing_file", json::object(), "nothing-here.dmg", "Download new version error: HTTP status 404",
                    true},
        FailureCase{"extract_error", {{"extract_error", "image damaged"}}, "korvane-2.0.dmg",
                    "Extract new version error: image damaged", false}),
    [](const ::testing::TestParamInfo<FailureCase>& p) { return std::string(p.param.label); });

TEST_F(UpdateProgressTest, UpToThreeUndecodableTextsAreOnlyLoggedAndRetryStartsAgain) {
  serve(1024 * 1024);
  // Three unreadable texts in different ways: broken JSON, a null size and a number in place of an
  // object. The fourth is a readable report of an error, so the dialog ends with "gone" and not
  // with a reading failure.
  standin::scenario({{"update", {{"progress", {"{", R"({"total_size":1,"downloaded_size":null})", "7", "error:gone"}}}}});
  klog::ScopedCapture capture;
  const QString url = nginx.url("korvane-2.0.dmg");
  openUpdate(url);
  ASSERT_TRUE(pumpUntil([&] { return view()->isPolling(); }));
  for (int i = 0; i < 3; ++i) tick();
  EXPECT_EQ(view()->failedReads(), 3);
  EXPECT_TRUE(view()->isPolling());
  EXPECT_FALSE(manager->existing(kUpdateErrorTag));
  auto lines = capture.matching("Failed to get download data " + url.toStdString() + ", error ");
  EXPECT_EQ(lines.size(), 3u);
  // The member before the failing one was taken.
  EXPECT_EQ(view()->totalSize(), 1);
  ASSERT_TRUE(tickUntil([&] { return manager->existing(kUpdateErrorTag); }, 20));
  EXPECT_EQ(capture.matching("Download new version error: gone").size(), 1u);

  // Retry: a new dialog and a new download of the same address.
  click(dialogButtonNamed("UpdateRetry"));
  ASSERT_TRUE(pumpUntil([&] { return view() != nullptr && view()->isPolling(); }));
  // Both downloads are in the journal, the failed one and the retry. The count of failed reads
  // starts at 0 again because the view is a new one.
  EXPECT_EQ(commons("download-new-version"), (std::vector<std::string>{url.toStdString(), url.toStdString()}));
  EXPECT_EQ(view()->failedReads(), 0);
  click(dialogButtonNamed("UpdateCancel"));
  ASSERT_TRUE(tickUntil([&] { return topFrame() == nullptr; }, 20));
}

// A total given as a string, a fraction or a negative number counts as unknown, not as a failed
// read: the downloaded size is still taken and polling goes on.
TEST_F(UpdateProgressTest, ASizeThatIsNoIntegerLeavesTheBarEmpty) {
  serve(16 * 1024);
  standin::scenario({{"update",
                      {{"progress",
                        {R"({"total_size":"big","downloaded_size":10,"error":null})",
                         R"({"total_size":1.5,"downloaded_size":20,"error":null})",
                         R"({"total_size":-4,"downloaded_size":30,"error":null})"}}}}});
  openUpdate(nginx.url("korvane-2.0.dmg"));
  ASSERT_TRUE(pumpUntil([&] { return view()->isPolling(); }));
  // One tick takes one scripted text, so the downloaded sizes appear in the script's order.
  for (int expected : {10, 20, 30}) {
    tick();
    EXPECT_EQ(view()->downloadedSize(), expected);
    EXPECT_EQ(view()->totalSize(), std::nullopt);
    EXPECT_EQ(view()->barValue(), std::nullopt);
    EXPECT_EQ(view()->failedReads(), 0);
    EXPECT_TRUE(view()->isPolling());
  }
  click(dialogButtonNamed("UpdateCancel"));
  ASSERT_TRUE(tickUntil([&] { return topFrame() == nullptr; }, 20));
}

TEST_F(UpdateProgressTest, CancelWhileDownloadingStopsTheDownloadAndClosesOnceItIsGone) {
  serve(8 * 1024, 1024 * 1024);
  openUpdate(nginx.url("korvane-2.0.dmg"));
  ASSERT_TRUE(pumpUntil([&] { return view()->isPolling(); }));
  tick();
  // Ids count from 1 here, so the first download's progress is under "download-data-1".
  const int pollsBefore = reads("main_get_common_sync", "download-data-1");
  EXPECT_GE(pollsBefore, 1);
  click(dialogButtonNamed("UpdateCancel"));
  EXPECT_FALSE(view()->isPolling());
  ASSERT_TRUE(pumpUntil([] { return commons("cancel-downloader").size() == 1; }));
  EXPECT_EQ(commons("cancel-downloader"), std::vector<std::string>{"1"});
  EXPECT_NE(topFrame(), nullptr);  // waits for the core first
  ASSERT_TRUE(tickUntil([&] { return topFrame() == nullptr; }, 20));
  // After the cancel one asynchronous read is enough, as the core answers that the downloader is
  // gone. The unchanged number of synchronous reads shows that no poll came after the button.
  EXPECT_EQ(reads("main_get_common", "download-data-1"), 1);
  EXPECT_EQ(reads("main_get_common_sync", "download-data-1"), pollsBefore);
  EXPECT_EQ(await(ctx->bind().mainGetCommon("download-data-1")), "error:Downloader not found");
}

TEST_F(UpdateProgressTest, CancelWaitsAtMostTenRoundsForACoreThatKeepsTheDownloader) {
  serve(8 * 1024, 1024 * 1024);
  // Every asynchronous read gets a progress text, so the downloader seems never to go away and
  // only the limit of rounds can close the dialog.
  standin::scenario({{"calls", {{"main_get_common", {{"value", R"({"total_size":9,"downloaded_size":1})"}}}}}});
  openUpdate(nginx.url("korvane-2.0.dmg"));
  ASSERT_TRUE(pumpUntil([&] { return view()->isPolling(); }));
  click(dialogButtonNamed("UpdateCancel"));
  ASSERT_TRUE(pumpUntil([] { return commons("cancel-downloader").size() == 1; }));
  // After each of the first nine reads the dialog must still be open; the tenth is the last, and
  // the dialog closes after it.
  for (int round = 1; round <= 9; ++round) {
    ASSERT_TRUE(tickUntil([&] { return reads("main_get_common", "download-data-1") == round; }, 20));
    EXPECT_NE(topFrame(), nullptr) << round;
  }
  ASSERT_TRUE(tickUntil([&] { return topFrame() == nullptr; }, 20));
  EXPECT_EQ(reads("main_get_common", "download-data-1"), 10);
}

// Cancel before the core named the download: the dialog closes as it would, and the
// download is cancelled as soon as its id arrives instead of running on unobserved.
TEST_F(UpdateProgressTest, CancelBeforeTheIdCancelsTheDownloadWhenItsIdArrives) {
  serve(8 * 1024, 1024 * 1024);
  klog::ScopedCapture capture;
  openUpdate(nginx.url("korvane-2.0.dmg"));
  // No event has been taken yet: the id is still unknown.
  QPushButton* cancel = dialogButtonNamed("UpdateCancel");
  ASSERT_NE(cancel, nullptr);
  // The button's own click() runs its handler at once, without a turn of the event loop in which
  // the id could arrive first.
  cancel->click();
  ASSERT_TRUE(pumpUntil([] { return commons("cancel-downloader").size() == 2; }));
  // The first cancel goes out with an empty id, as none is known; the second follows when the core
  // names the download "1".
  EXPECT_EQ(commons("cancel-downloader"), (std::vector<std::string>{"", "1"}));
  EXPECT_EQ(capture.matching("cancel the download 1 that was cancelled before it started").size(), 1u);
  ASSERT_TRUE(tickUntil([&] { return topFrame() == nullptr; }, 20));
  EXPECT_EQ(reads("main_get_common", "download-data-"), 1);
  EXPECT_EQ(reads("main_get_common_sync", "download-data-1"), 0);  // never polled
  EXPECT_EQ(await(ctx->bind().mainGetCommon("download-data-1")), "error:Downloader not found");
  EXPECT_EQ(ctx->single<UpdateState>().waitingCount(), 0u);
}

// The home page's update notice of an installed application opens this dialog.
TEST_F(UpdateProgressTest, TheHomePagesUpdateNoticeOpensTheDialog) {
  serve(8 * 1024, 1024 * 1024);
  for (int i = 0; i < 3; ++i) {
    clock().advance(1000);
    pump(50);
  }
  const QString url = nginx.url("korvane-2.0.dmg");
  // The address alone brings up the notice. Its button is created later, hence the search repeated
  // while pumping.
  ctx->stateGlobal().updateUrl.set(url);
  QPushButton* notice = nullptr;
  ASSERT_TRUE(pumpUntil([&] { return (notice = window->findChild<QPushButton*>("quillmarUpdateButton")) != nullptr; }));
  notice->click();
  ASSERT_TRUE(pumpUntil([&] { return view() != nullptr && view()->isPolling(); }));
  EXPECT_EQ(commons("download-new-version"), std::vector<std::string>{url.toStdString()});
  click(dialogButtonNamed("UpdateCancel"));
  ASSERT_TRUE(tickUntil([&] { return topFrame() == nullptr; }, 20));
}

}  // namespace
}  // namespace korvane::testing
