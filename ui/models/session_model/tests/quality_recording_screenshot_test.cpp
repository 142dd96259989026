// The quality monitor's figures, recording and screenshots of a remote-desktop session,
// against the stand-in core: its "update_quality_status", "record_status" and "screenshot"
// events, the recording calls and the three screenshot actions on real files.
#include <QFileInfo>
#include <QImage>

#include <algorithm>
#include <filesystem>

#include "bridge_fixture.hpp"
#include "common/debug_log.hpp"
#include "models/native_model/platform_ffi.hpp"
#include "models/session_model/session_ffi.hpp"

namespace korvane::testing {
namespace {

// Builds just enough of a session for the quality monitor: which display is shown and how many
// there are. The displays keep their default values. The caller holds the returned pointer and
// decides how long the session exists.
std::shared_ptr<SessionParent> parentWithDisplays(int current, int count) {
  auto p = std::make_shared<SessionParent>();
  p->ffiModel.pi.currentDisplay = current;
  p->ffiModel.pi.displays.resize(count);
  return p;
}

TEST(QualityMonitorModel, StatusTable) {
  app();
  using O = std::optional<std::string>;
  // One run of a fresh model: the events are applied in order and the fields hold the final state.
  // An empty optional means the figure was never set, and notified is the number of listener calls
  // over the whole run.
  struct Row {
    const char* name;
    int current, displays;
    std::vector<json> events;
    O speed, fps, delay;
    int notified;
  };
  // With current at -1 the rates of all displays are joined by spaces: keys 0 and 2 of three
  // displays give "30 0 25". With one display shown, its own entry is used. An abandoned event
  // keeps the fields read before the bad one: the speed "2MB/s" stays, the delay "9" is never
  // stored and no listener is called. The huge text exceeds kMaxFpsText by the six characters
  // around its digits.
  const std::vector<Row> rows = {
      {"all displays: rates in display order, 0 where missing", -1, 3,
       {{{"fps", R"({"0":30,"2":25})"}}}, {}, "30 0 25", {}, 1},
      {"one display: its entry", 0, 3, {{{"fps", R"({"0":60,"1":5})"}}}, {}, "60", {}, 1},
      {"one display without an entry keeps the old rate", 0, 1,
       {{{"fps", R"({"0":24})"}}, {{"fps", R"({"1":60})"}}}, {}, "24", {}, 2},
      {"all displays with an empty object keep the old rate", -1, 2,
       {{{"fps", R"({"0":24})"}}, {{"fps", "{}"}}}, {}, "24 0", {}, 2},
      {"an empty text keeps the old value", 0, 1,
       {{{"speed", "1.5MB/s"}, {"delay", "20"}}, {{"speed", ""}, {"delay", "30"}}}, "1.5MB/s", {}, "30", 2},
      {"a value that is no text abandons the rest silently", 0, 1,
       {{{"speed", "2MB/s"}, {"fps", 5}, {"delay", "9"}}}, "2MB/s", {}, {}, 0},
      {"an fps text that is no JSON object abandons", 0, 1,
       {{{"fps", "[30]"}, {"delay", "9"}}, {{"fps", "30"}}}, {}, {}, {}, 0},
      {"a huge fps text abandons", -1, 1,
       {{{"fps", "{\"0\":" + std::string(QualityMonitorModel::kMaxFpsText, '1') + "}"}}}, {}, {}, {}, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The parent must outlive the updates below, because the model needs its displays to read the
    // rates and its log to report bad events.
    auto parent = parentWithDisplays(r.current, r.displays);
    DebugLog log;
    DebugLog::Capture cap(log);
    parent->log = &log;
    QualityMonitorModel m(parent);
    int notified = 0;
    m.addListener([&] { ++notified; });
    for (const json& e : r.events) m.updateQualityStatus(e);
    EXPECT_EQ(m.data.speed, r.speed);
    EXPECT_EQ(m.data.fps, r.fps);
    EXPECT_EQ(m.data.delay, r.delay);
    EXPECT_EQ(notified, r.notified);
    // Fewer notifications than events means that at least one event was abandoned. Listeners hear
    // nothing of it, but the log must.
    if (r.notified < static_cast<int>(r.events.size())) {
      EXPECT_TRUE(cap.contains("update_quality_status: "));
    }
  }
  // Every key in its field; without the session the rate is cleared.
  auto parent = parentWithDisplays(0, 1);
  QualityMonitorModel m(parent);
  m.updateQualityStatus({{"speed", "1"}, {"fps", R"({"0":30})"}, {"delay", "2"}, {"target_bitrate", "3"},
                         {"codec_format", "AV1"}, {"chroma", "4:4:4"}});
  EXPECT_EQ(m.data.targetBitrate, O("3"));
  EXPECT_EQ(m.data.codecFormat, O("AV1"));
  EXPECT_EQ(m.data.chroma, O("4:4:4"));
  // This drops the test's own reference to the parent, and the model is expected to see the
  // session as gone. The display shown is then unknown, so the rate is cleared, while the speed
  // stays because the event does not mention it.
  parent.reset();
  m.updateQualityStatus({{"fps", R"({"0":30})"}});
  EXPECT_EQ(m.data.fps, std::nullopt);
  EXPECT_EQ(m.data.speed, O("1"));
}

// The delay is shown as it is when at least one display has a rate above zero. With "0 0" or no
// rate at all it reads "0ms", even though a delay of 12 is stored. A running picture without a
// known delay gives "-ms".
TEST(QualityMonitorModel, DelayRows) {
  using O = std::optional<std::string>;
  struct Row {
    O fps, delay;
    std::string shown;
  };
  const std::vector<Row> rows = {
      {"30", "12", "12ms"}, {"0 0", "12", "0ms"}, {{}, "12", "0ms"}, {"30 0 25", "7", "7ms"}, {"30", {}, "-ms"},
  };
  for (const Row& r : rows) {
    QualityMonitorData d;
    d.fps = r.fps;
    d.delay = r.delay;
    auto shown = qualityMonitorRows(d);
    // Must stop the test on failure, since the indexed accesses below rely on six rows.
    ASSERT_EQ(shown.size(), 6u);
    EXPECT_EQ(shown[2], (std::pair<std::string, std::string>{"Delay", r.shown})) << r.fps.value_or("(none)");
  }
  // Without any figures the rows are still there, with a dash in place of the value and the unit
  // kept, as in "-kb".
  auto empty = qualityMonitorRows({});
  EXPECT_EQ(empty[0].second, "-");
  EXPECT_EQ(empty[3].second, "-kb");
  EXPECT_EQ(empty[5].first, "Chroma");
}

// Records what the session asks of its window, so tests can check it without real dialogs. It also
// plays the user: the stored actions are the dialog's buttons, to be pressed later, and savePath
// is the answer of the save dialog, where an empty optional means cancelled.
struct WindowSpy {
  std::vector<std::string> boxes;  // type|title|text
  int dismissed = 0;
  std::vector<QString> dialogs;  // tags
  std::optional<SessionWindow::ScreenshotActions> actions;
  std::vector<QStringList> saveAsked;  // title, name, extensions...
  std::optional<QString> savePath;
};

class SessionFeaturesTest : public BridgeTest {
 protected:
  std::unique_ptr<FFI> startSession(json session, SessionWindow::Kind kind = SessionWindow::Kind::remoteDesktop) {
    // The scenario is set before the session starts, because it decides which displays and events
    // the core delivers.
    standin::scenario({{"session", session}});
    auto& ffi = boundFFI(parseStartArguments({"multi_window", "1", R"({"type":1})"}));
    SessionEnv env;
    env.log = &log_;
    env.window.kind = kind;
    env.window.msgBox = [this](const QUuid&, const QString& type, const QString& title, const QString& text,
                               const QString&) {
      spy_.boxes.push_back((type + "|" + title + "|" + text).toStdString());
    };
    env.window.dismissAllDialogs = [this] { ++spy_.dismissed; };
    env.window.showScreenshotDialog = [this](const QUuid&, const QString& tag, const QString&, const QString&,
                                             const QString& text, SessionWindow::ScreenshotActions a) {
      spy_.dialogs.push_back(tag + "|" + text);
      spy_.actions = std::move(a);
    };
    // The parameters are taken by value because this is a coroutine: references could dangle once
    // it is suspended. It answers at once with whatever savePath holds at that moment, so a test
    // must set it before the dialog opens.
    env.window.saveFileDialog = [this](QString title, QString name,
                                       QStringList ext) -> QCoro::Task<std::optional<QString>> {
      spy_.saveAsked.push_back(QStringList{title, name} + ext);
      co_return spy_.savePath;
    };
    auto f = std::make_unique<FFI>(ffi, QUuid::createUuid(), "123456789", env);
    f->start();
    // Waits for the displays, so that tests begin with a filled display list. EXPECT is used
    // because ASSERT cannot appear in a function that returns a value.
    EXPECT_TRUE(pumpUntil([&] { return f->ffiModel().pi.displays.size() > 0; }));
    return f;
  }
  // Returns the arguments of the journal entries with this name, in call order. Passing an earlier
  // journal size as from leaves out whatever happened before that point.
  std::vector<json> calls(const char* name, std::size_t from = 0) {
    std::vector<json> out;
    json j = standin::journal();
    for (std::size_t i = from; i < j.size(); ++i)
      if (j[i]["call"] == name) out.push_back(j[i]["args"]);
    return out;
  }
  int64_t c(const char* name) { return standin::counter(standin::counters(), name); }
  DebugLog log_;
  WindowSpy spy_;
};

TEST_F(SessionFeaturesTest, QualityMonitorFollowsTheToggleAndTheCoresFigures) {
  auto f = startSession({{"displays", {{{"width", 32}, {"height", 16}}}}, {"fps", 0}, {"frames", 1},
                         {"quality_status", {{"speed", "3.5MB/s"}, {"fps", R"({"0":48})"}, {"delay", "17"}}}});
  QualityMonitorModel& q = f->qualityMonitorModel();
  int notified = 0;
  q.addListener([&] { ++notified; });
  // The option is still off and show is already false, so this check must not notify anyone.
  QCoro::waitFor(q.checkShowQualityMonitor(f->sessionId()));
  EXPECT_FALSE(q.show);
  EXPECT_EQ(notified, 0);
  auto& bind = platformFFI(*instances_.back()).ffiBind();
  await(bind.sessionToggleOption(f->sessionId(), "show-quality-monitor"));
  // The figures arrive as an event after the toggle, so the test has to run the event loop until
  // they are stored. Their arrival is the first of the two notifications.
  ASSERT_TRUE(pumpUntil([&] { return q.data.fps.has_value(); }));
  EXPECT_EQ(q.data.fps, std::optional<std::string>("48"));
  EXPECT_EQ(q.data.speed, std::optional<std::string>("3.5MB/s"));
  EXPECT_EQ(q.data.delay, std::optional<std::string>("17"));
  QCoro::waitFor(q.checkShowQualityMonitor(f->sessionId()));
  EXPECT_TRUE(q.show);
  // A repeated check finds show unchanged and must stay silent, which keeps the count at two.
  QCoro::waitFor(q.checkShowQualityMonitor(f->sessionId()));
  EXPECT_EQ(notified, 2) << "one update, one change of show";
  QCoro::waitFor(f->close());
}

TEST_F(SessionFeaturesTest, RecordingRefreshesEveryDisplayShownBeforeStartingAndFollowsTheCore) {
  auto f = startSession({{"displays",
                          {{{"width", 16}, {"height", 8}}, {{"width", 16}, {"height", 8}}, {{"width", 8}, {"height", 8}}}},
                         {"fps", 0}, {"frames", 1}});
  // Selects all displays, so the refreshes for 0, 1 and 2 are all expected ahead of the start
  // call.
  f->ffiModel().pi.currentDisplay = -1;
  RecordingModel& r = f->recordingModel();
  // Starting the session may already have added journal entries; the mark keeps them out of the
  // order checked below.
  const std::size_t mark = standin::journal().size();
  QCoro::waitFor(r.toggle());
  json j = standin::journal();
  std::vector<std::string> order;
  // Both kinds of call go into one list, because separate lists could not show that the refreshes
  // come before the recording.
  for (std::size_t i = mark; i < j.size(); ++i) {
    std::string call = j[i]["call"];
    if (call == "session_refresh") order.push_back(call + " " + std::to_string(j[i]["args"]["display"].get<int>()));
    if (call == "session_record_screen") order.push_back(call + (j[i]["args"]["start"].get<bool>() ? " on" : " off"));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"session_refresh 0", "session_refresh 1", "session_refresh 2",
                                             "session_record_screen on"}));
  // The state follows the core's answer only.
  ASSERT_TRUE(pumpUntil([&] { return r.start; }));
  const std::size_t stop = standin::journal().size();
  QCoro::waitFor(r.toggle());
  EXPECT_TRUE(calls("session_refresh", stop).empty()) << "stopping refreshes nothing";
  // The next toggle() starts a recording only if the stop has been confirmed by then, so this wait
  // is also a precondition for the last part.
  ASSERT_TRUE(pumpUntil([&] { return !r.start; }));
  // One display shown: only it is refreshed.
  f->ffiModel().pi.currentDisplay = 1;
  const std::size_t one = standin::journal().size();
  QCoro::waitFor(r.toggle());
  auto refreshed = calls("session_refresh", one);
  ASSERT_EQ(refreshed.size(), 1u);
  EXPECT_EQ(refreshed[0]["display"], 1);
  QCoro::waitFor(f->close());
}

// A file transfer window gets the same recording call as a remote one, but its model must ignore
// the status the core reports.
TEST_F(SessionFeaturesTest, RecordStatusOnlyMovesRemoteAndCameraWindows) {
  auto f = startSession({{"displays", {{{"width", 16}, {"height", 8}}}}, {"fps", 0}, {"frames", 1}},
                        SessionWindow::Kind::fileTransfer);
  auto& bind = platformFFI(*instances_.back()).ffiBind();
  await(bind.sessionRecordScreen(f->sessionId(), true));
  ASSERT_TRUE(pumpUntil([&] { return !calls("session_record_screen").empty(); }));
  // There is no event to wait for when nothing should change. Once the call is in the journal, the
  // loop runs a little longer so that a wrongly handled status would have time to show.
  pump(50);
  EXPECT_FALSE(f->recordingModel().start);
  QCoro::waitFor(f->close());
}

TEST_F(SessionFeaturesTest, ScreenshotActionsOnRealFiles) {
  auto f = startSession({{"displays", {{{"width", 40}, {"height", 24}}}}, {"fps", 0}, {"frames", 1},
                         {"screenshot_supported", true}});
  // Screenshots are requested once a frame has arrived.
  ASSERT_TRUE(pumpUntil([&] { return f->framesArrived() >= 1; }));
  auto& bind = platformFFI(*instances_.back()).ffiBind();
  auto take = [&] {
    // Clearing the old actions first makes has_value() prove that a new dialog was opened, not
    // that an earlier one is still stored.
    spy_.actions.reset();
    await(bind.sessionTakeScreenshot(f->sessionId(), 0));
    return pumpUntil([&] { return spy_.actions.has_value(); });
  };
  // Lists the action codes sent since the mark: "1" for copy and "2" for cancel. A save is sent as
  // "0:" followed by the path.
  auto actionsSent = [&](std::size_t from) {
    std::vector<std::string> out;
    for (auto& a : calls("session_handle_screenshot", from)) out.push_back(a["action"]);
    return out;
  };

  // Save as: the dialog goes, the save dialog proposes the name, the core writes the file.
  ASSERT_TRUE(take());
  EXPECT_EQ(spy_.dialogs.back(),
            "custom-nook-nocancel-hasclose-Take screenshot-Take screenshot|screenshot-action-tip");
  const QString path = QString::fromStdString((home_.path() / "saved.png").string());
  spy_.savePath = path;
  const int dismissedBefore = spy_.dismissed;
  // The proposed name contains the current time in seconds. Taking the time before and after gives
  // a range that holds even if a second passes in between.
  const int64_t before = QDateTime::currentSecsSinceEpoch();
  spy_.actions->saveAs();
  // The screenshot dialog closes within the call itself, while the save dialog opens later from
  // the event loop.
  EXPECT_EQ(spy_.dismissed, dismissedBefore + 1);
  EXPECT_TRUE(spy_.saveAsked.empty()) << "the save dialog waits for the next turn";
  ASSERT_TRUE(pumpUntil([&] { return c("screenshots_saved") == 1; }));
  const int64_t after = QDateTime::currentSecsSinceEpoch();
  ASSERT_EQ(spy_.saveAsked.size(), 1u);
  EXPECT_EQ(spy_.saveAsked[0][0], "Save as...");
  const QString name = spy_.saveAsked[0][1];
  ASSERT_TRUE(name.startsWith("screenshot_") && name.endsWith(".png")) << name.toStdString();
  // "screenshot_" has 11 characters and ".png" has 4, so the digits start at 11 and are size - 15
  // long. For "screenshot_1700000000.png", 25 characters, that leaves 10 digits.
  const int64_t secs = name.mid(11, name.size() - 15).toLongLong();
  EXPECT_GE(secs, before);
  EXPECT_LE(secs, after);
  EXPECT_EQ(spy_.saveAsked[0].mid(2), QStringList{"png"});
  // Reading the file back shows that a real PNG was written, in the size of the display.
  EXPECT_EQ(QImage(path, "PNG").size(), QSize(40, 24));

  // Copy, then cancel: "1" and "2", each without waiting, and the dialogs go.
  ASSERT_TRUE(take());
  // Taken after the dialog opened, so the mark leaves out the action of the earlier save.
  std::size_t mark = standin::journal().size();
  spy_.actions->copy();
  ASSERT_TRUE(pumpUntil([&] { return c("screenshots_copied") == 1; }));
  ASSERT_TRUE(take());
  spy_.actions->cancel();
  ASSERT_TRUE(pumpUntil([&] { return actionsSent(mark).size() == 2; }));
  EXPECT_EQ(actionsSent(mark), (std::vector<std::string>{"1", "2"}));
  // After the cancel the core holds no screenshot, so a direct save request is answered with an
  // error text.
  EXPECT_EQ(await(bind.sessionHandleScreenshot(f->sessionId(), "0:" + path.toStdString())), "No screenshot to save");

  // A cancelled save dialog discards the screenshot.
  ASSERT_TRUE(take());
  // With no path the save dialog counts as cancelled, and the same "2" must be sent as for the
  // cancel button.
  spy_.savePath.reset();
  mark = standin::journal().size();
  spy_.actions->saveAs();
  ASSERT_TRUE(pumpUntil([&] { return actionsSent(mark).size() == 1; }));
  EXPECT_EQ(actionsSent(mark), (std::vector<std::string>{"2"}));

  // An unwritable path: the core's error in the error box, the screenshot kept.
  ASSERT_TRUE(take());
  // The parent directory does not exist, so the write fails. The check after the box makes sure
  // that the directory was not created on the way.
  spy_.savePath = QString::fromStdString((home_.path() / "missing" / "x.png").string());
  spy_.boxes.clear();
  spy_.actions->saveAs();
  ASSERT_TRUE(pumpUntil([&] { return !spy_.boxes.empty(); }));
  EXPECT_EQ(spy_.boxes, (std::vector<std::string>{
                            "custom-nook-nocancel-hasclose-error|Take screenshot|No such file or directory (os error 2)"}));
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "missing"));
  QCoro::waitFor(f->close());
}

TEST_F(SessionFeaturesTest, AScreenshotTheCoreCouldNotTakeShowsItsMessage) {
  auto f = startSession({{"displays", {{{"width", 8}, {"height", 8}}}}, {"fps", 0}, {"frames", 1},
                         {"screenshot_supported", true}, {"screenshot_msg", "Display 1 is locked"}});
  // Stands in for a pending screenshot timer. Its 30 seconds are long enough that it should not
  // run out during the test, so an inactive timer at the end means that the core's answer stopped
  // it.
  f->ffiModel().screenshotTimer = singleShot(*f->parent()->timers, 30000, [] {});
  auto& bind = platformFFI(*instances_.back()).ffiBind();
  await(bind.sessionTakeScreenshot(f->sessionId(), 0));
  ASSERT_TRUE(pumpUntil([&] { return !spy_.boxes.empty(); }));
  // The type lacks the "-error" ending used for a failed save, and the core's message is shown
  // unchanged. No dialog with actions may open, since there is no picture to act on.
  EXPECT_EQ(spy_.boxes, (std::vector<std::string>{"custom-nook-nocancel-hasclose|Take screenshot|Display 1 is locked"}));
  EXPECT_TRUE(spy_.dialogs.empty());
  EXPECT_FALSE(f->ffiModel().screenshotTimer.isActive());
  QCoro::waitFor(f->close());
}

}  // namespace
}  // namespace korvane::testing
