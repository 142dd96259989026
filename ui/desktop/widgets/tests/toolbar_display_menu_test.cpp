// The display menu's entry builders over a session of the stand-in core: which entries
// each peer, permission and answer gives, what choosing them sends, the cursor lock, the
// privacy rules and the virtual-display entries.
#include <gtest/gtest.h>

#include <QMenu>
#include <QProcess>
#include <QToolButton>

#include "desktop/widgets/toolbar_display_menu.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/shared_state/shared_state.hpp"
#include "models/session_model/session_ffi.hpp"
#include "toolbar_session_fixture.hpp"

namespace korvane::testing {
namespace {

using namespace korvane::toolbar;

// "label", with " [x]" when checked and " (disabled)" without a change handler.
template <typename E>
std::vector<std::string> shown(const std::vector<E>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    std::string line = e.child.toStdString();
    // Radio entries hold a string in `value`, which would not compile as a condition, so the check
    // mark is taken from toggle entries alone. The tests compare the selection of radio entries
    // through groupValue.
    if constexpr (std::is_same_v<E, TToggleMenu>) {
      if (e.value) line += " [x]";
    }
    if (!e.onChanged) line += " (disabled)";
    out.push_back(line);
  }
  return out;
}

// Finds an entry by its exact label. The reference points into the caller's vector, so the vector
// must be a named one that outlives the use; passing the result of a builder call directly would
// leave it dangling. A missing label throws, which ends the test with the label in the message
// instead of calling a handler that is not there.
template <typename E>
const E& entry(const std::vector<E>& entries, const QString& label) {
  for (const auto& e : entries)
    if (e.child == label) return e;
  throw std::runtime_error("no entry " + label.toStdString());
}

// Adds to the session fixture what the display menu needs: a peer version, the peer's shared
// states and a recorder for message boxes. Tests build entries with `run`, call their handlers as
// a click would, then wait on the core's journal or read the option back, because the handlers
// finish their work asynchronously.
class DisplayMenuBuildersTest : public ToolbarMenuTest {
 protected:
  void onNewSession() override {
    // 1.4.8 satisfies both version gates tested here, 1.2.4 and 1.4.8. Tests about older peers
    // lower it after newSession().
    pi().version = "1.4.8";
    initSharedStates(ctx->registry(), "peer1");
    // Boxes are kept as "type|title|text", so one string comparison checks all three. The session
    // id and the last argument are dropped.
    ffi->parent()->window.msgBox = [this](const QUuid&, const QString& type, const QString& title,
                                          const QString& text, const QString&) {
      boxes.push_back((type + "|" + title + "|" + text).toStdString());
    };
  }
  void twoDisplays() { pi().displays = {Display{}, Display{1080, 0}}; }
  // This flips the option in the core rather than setting it, so a second call with the same key
  // undoes the first.
  void toggle(const char* key) { await(b().sessionToggleOption(sid, key)); }
  bool toggled(const char* key) { return b().sessionGetToggleOptionSync(sid, key); }
  // Spins the event loop until the builder's coroutine is done, so the test can use its result
  // like that of a plain call.
  template <typename T>
  T run(QCoro::Task<T> task) {
    return QCoro::waitFor(std::move(task));
  }
  // Waits for `n` journal entries of the call.
  std::vector<json> waitCalls(const char* name, std::size_t n = 1) {
    // The journal keeps earlier calls, so `n` is a running total: to wait for the second call of a
    // name, pass 2. The check is an EXPECT because gtest's ASSERT macros cannot be used in a
    // function that returns a value.
    EXPECT_TRUE(pumpUntil([&] { return calls(name).size() >= n; })) << name;
    return calls(name);
  }
  QString privacy() { return privacyModeKey(*ctx, "peer1"); }
  // Writes the shared state directly, as if the peer had reported the mode. Nothing is sent to the
  // core, so the journal stays unchanged.
  void setPrivacy(const QString& key) { PrivacyModeState.find(ctx->registry(), "peer1")->set(key); }

  std::vector<std::string> boxes;
};

TEST_F(DisplayMenuBuildersTest, ViewStyleAndImageQualityChooseThroughTheCore) {
  // Stored before building, because the builder reads the current style from the core and gives it
  // to the entries as their groupValue.
  await(b().sessionSetViewStyle(sid, "adaptive"));
  auto styles = run(toolbarViewStyle(*ctx, *ffi));
  EXPECT_EQ(shown(styles), (std::vector<std::string>{"Scale original", "Scale adaptive", "Scale custom"}));
  for (const auto& e : styles) EXPECT_EQ(e.groupValue, "adaptive");
  EXPECT_EQ(styles[0].value, "original");
  styles[0].onChanged("original");
  styles[0].onChanged("");  // an absent choice does nothing
  // The setup call above is the first entry in the journal and the choice of "original" is the
  // second. The read back then shows that the empty choice did not replace it.
  waitCalls("session_set_view_style", 2);
  EXPECT_EQ(await(b().sessionGetViewStyle(sid)), std::optional<std::string>("original"));

  int customDialogs = 0;
  DisplayMenuSources sources;
  sources.customImageQuality = [&] { ++customDialogs; };
  auto quality = run(toolbarImageQuality(*ctx, "peer1", *ffi, sources));
  EXPECT_EQ(shown(quality),
            (std::vector<std::string>{"Good image quality", "Balanced", "Optimize reaction time", "Custom"}));
  const std::vector<QString> values{"best", "balanced", "low", "custom"};
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(quality[i].value, values[i]);
  quality[1].onChanged("balanced");
  waitCalls("session_set_image_quality");
  EXPECT_EQ(await(b().sessionGetImageQuality(sid)), std::optional<std::string>("balanced"));
  EXPECT_EQ(customDialogs, 0);
  // Choosing "custom" does two things: it opens the dialog at once, which is why the counter is
  // checked without pumping, and it sends the quality to the core like the other choices.
  quality[3].onChanged("custom");
  EXPECT_EQ(customDialogs, 1);
  waitCalls("session_set_image_quality", 2);
  EXPECT_EQ(await(b().sessionGetImageQuality(sid)), std::optional<std::string>("custom"));
}

TEST_F(DisplayMenuBuildersTest, CodecEntriesFollowTheAlternativeCodecs) {
  // Rules behind the rows: VP9 is listed as soon as one alternative codec is offered, and with
  // none the menu stays empty, "Auto" included. "Auto" names the running codec just when the
  // preference is "auto" and the format is known, so "auto" with "VP9" gives "Auto (VP9)", while
  // "h264" with "VP9" gives plain "Auto". One value that is not a bool spoils the whole answer: in
  // the row with "h264": 1, the valid "vp8": true is lost too.
  struct Case {
    json codecs;
    const char* preference;
    const char* format;
    std::vector<std::string> labels;
    bool logged;
  } cases[] = {
      {{{"vp8", false}, {"av1", false}, {"h264", false}, {"h265", false}}, "", "VP9", {}, false},
      {json::object(), "", "", {}, false},
      {{{"h264", true}}, "", "", {"Auto", "VP9", "H264"}, false},
      {{{"vp8", true}, {"av1", true}, {"h264", true}, {"h265", true}}, "vp9", "VP9",
       {"Auto", "VP8", "VP9", "AV1", "H264", "H265"}, false},
      {{{"av1", true}}, "auto", "VP9", {"Auto (VP9)", "VP9", "AV1"}, false},
      {{{"av1", true}}, "auto", "", {"Auto", "VP9", "AV1"}, false},
      {{{"av1", true}}, "h264", "VP9", {"Auto", "VP9", "AV1"}, false},
      // Unreadable answers: logged, no entries.
      {"not json", "", "", {}, true},
      {"[true]", "", "", {}, true},
      {R"({"h264": "yes"})", "", "", {}, true},
      {R"({"h264": 1, "vp8": true})", "", "", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codecs.dump());
    standin::scenario({{"session", {{"alternative_codecs", c.codecs}}}});
    await(b().sessionPeerOption(sid, "codec-preference", c.preference));
    DisplayMenuSources sources;
    const QString format = c.format;
    sources.codecFormat = [format] { return format; };
    // The capture has to exist before the builder runs, or the error line would be missed.
    // Readable answers are checked as well, for not logging the error.
    DebugLog::Capture log(ctx->log());
    auto entries = run(toolbarCodec(*ctx, *ffi, sources));
    EXPECT_EQ(shown(entries), c.labels);
    EXPECT_EQ(log.contains("Show Codec Preference err="), c.logged);
    // The stored preference is passed on unchanged even if the peer does not offer it. With "h264"
    // stored and av1 offered, no entry matches the groupValue and none is selected.
    for (const auto& e : entries) EXPECT_EQ(e.groupValue, c.preference);
  }

  standin::scenario({{"session", {{"alternative_codecs", {{"h264", true}}}}}});
  auto entries = run(toolbarCodec(*ctx, *ffi, {}));
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].value, "h264");
  entries[2].onChanged("h264");
  // The journal entry for the codec change is the signal to wait for; by then the new preference
  // must already be stored, as the next line reads it without pumping.
  waitCalls("session_change_prefer_codec");
  EXPECT_EQ(await(b().sessionGetOption(sid, "codec-preference")), std::optional<std::string>("h264"));
}

// A running session: the codec its quality status names follows the preference the menu
// applies, and the codec entry and the 4:4:4 toggle read it from the session's own monitor.
TEST_F(DisplayMenuBuildersTest, TheQualityStatusNamesTheAppliedCodecAndTheMenuFollowsIt) {
  // The scenario is set before the session is created and started, so that the running session
  // finds its display, frames and codecs in place.
  standin::scenario({{"session",
                      {{"displays", {{{"width", 64}, {"height", 32}}}},
                       {"fps", 30},
                       {"frames", 1},
                       {"alternative_codecs", {{"av1", true}, {"h264", true}}}}}});
  newSession();
  await(b().sessionPeerOption(sid, "codec-preference", "auto"));
  ffi->start();
  // The platform comes with the peer's information, so its arrival shows that the session is up
  // before options are toggled.
  ASSERT_TRUE(pumpUntil([&] { return pi().platform == "Linux"; }));
  toggle("show-quality-monitor");
  // A reference into the live model, not a copy: the waits below see each new codec through it. It
  // is valid as long as this session's model exists, so newSession() must not be called after this
  // point.
  const auto& format = ffi->qualityMonitorModel().data.codecFormat;
  ASSERT_TRUE(pumpUntil([&] { return format.has_value(); }));
  // Each step expects three things from one choice. "Auto" shows the codec in brackets just while
  // the preference is "auto", and the 4:4:4 toggle is offered for VP9 and AV1 but not for H264.
  // The last step goes back to "auto" and must give the same result as the start.
  struct Step {
    const char* choose;  // the codec entry chosen, or none for the start
    const char* format;
    const char* autoLabel;
    bool trueColor;
  } steps[] = {
      {nullptr, "VP9", "Auto (VP9)", true},
      {"h264", "H264", "Auto", false},
      {"av1", "AV1", "Auto", true},
      {"auto", "VP9", "Auto (VP9)", true},
  };
  // Counts the choices made so far, since waitCalls compares with the total number of journal
  // entries and not with those of the current step.
  std::size_t applied = 0;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.choose ? st.choose : "start");
    if (st.choose) {
      // Entries are a snapshot of the time they were built, so they are built anew in each step,
      // once to choose and once more below to see the labels after the change.
      auto entries = run(toolbarCodec(*ctx, *ffi, {}));
      bool chosen = false;
      for (const auto& e : entries)
        if (e.value == st.choose) {
          e.onChanged(e.value);
          chosen = true;
        }
      // Without this check a missing codec entry would leave the loop without a click, and the
      // waits below would fail for a less obvious reason.
      ASSERT_TRUE(chosen);
      waitCalls("session_change_prefer_codec", ++applied);
      // The journal entry only shows that the request was made. The codec name changes later, when
      // the session posts a new quality status.
      ASSERT_TRUE(pumpUntil([&] { return format == std::optional<std::string>(st.format); })) << format.value_or("");
    }
    EXPECT_EQ(format, std::optional<std::string>(st.format));
    auto entries = run(toolbarCodec(*ctx, *ffi, {}));
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].child.toStdString(), st.autoLabel);
    auto toggles = shown(run(toolbarDisplayToggle(*ctx, "peer1", *ffi, {})));
    // Either form of the label counts, as this test is about whether the toggle is offered and not
    // about its state.
    EXPECT_EQ(std::find(toggles.begin(), toggles.end(), "True color (4:4:4)") != toggles.end() ||
                  std::find(toggles.begin(), toggles.end(), "True color (4:4:4) [x]") != toggles.end(),
              st.trueColor);
  }
  // A preference the peer does not offer leaves it on VP9, and nothing new is posted.
  await(b().sessionPeerOption(sid, "codec-preference", "h265"));
  await(b().sessionChangePreferCodec(sid));
  // No change is expected, so there is no condition to wait for. Pumping gives a wrong status
  // update the chance to arrive before the comparison.
  pump();
  EXPECT_EQ(format, std::optional<std::string>("VP9"));
  // This test started the session, so it also waits for the session to close before the fixture is
  // taken down.
  QCoro::waitFor(ffi->close());
}

TEST_F(DisplayMenuBuildersTest, DisplayTogglesFollowPermissionsPeerAndScreens) {
  await(b().mainSetUserDefaultOption("show_monitors_toolbar", "Y"));
  // What a one-display peer at version 1.2.4 gets with the permissions granted and no codec known.
  // Most cases below change one thing and list what is left.
  const std::vector<std::string> base{"Show quality monitor", "Mute", "Enable file copy and paste",
                                      "Disable clipboard", "Lock after session end"};
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::vector<std::string> labels;
  };
  // The setup functions below change these three through references. The loop resets them before
  // each case, so no case sees the values of the one before.
  bool fileClipboard = true;
  int screens = 1;
  QString format;
  // File copy and paste needs four things together: a peer of at least 1.2.4, the "file"
  // permission, a local file clipboard and the peer's has_file_clipboard. Versions compare number
  // by number, so 1.2.10 passes the 1.2.4 gate, while an empty or unreadable version counts as
  // older. Withdrawing the keyboard permission removes three entries, not one. View only keeps
  // those entries but without handlers, and shows the clipboard as disabled.
  std::vector<Case> cases = {
      {"all granted", [] {}, base},
      {"older peer", [&] { pi().version = "1.2.3"; },
       {"Show quality monitor", "Mute", "Disable clipboard", "Lock after session end"}},
      {"1.2.10 is newer than 1.2.4", [&] { pi().version = "1.2.10"; }, base},
      {"empty version", [&] { pi().version = ""; },
       {"Show quality monitor", "Mute", "Disable clipboard", "Lock after session end"}},
      {"unreadable version", [&] { pi().version = "abc"; },
       {"Show quality monitor", "Mute", "Disable clipboard", "Lock after session end"}},
      {"view only", [&] { ffi->ffiModel().viewOnly = true; },
       {"Show quality monitor", "Mute", "Enable file copy and paste (disabled)", "Disable clipboard [x] (disabled)",
        "Lock after session end (disabled)"}},
      {"no keyboard", [&] { ffi->ffiModel().permissions["keyboard"] = false; }, {"Show quality monitor", "Mute"}},
      {"no audio", [&] { ffi->ffiModel().permissions["audio"] = false; },
       {"Show quality monitor", "Enable file copy and paste", "Disable clipboard", "Lock after session end"}},
      {"no file", [&] { ffi->ffiModel().permissions["file"] = false; },
       {"Show quality monitor", "Mute", "Disable clipboard", "Lock after session end"}},
      {"no clipboard", [&] { ffi->ffiModel().permissions["clipboard"] = false; },
       {"Show quality monitor", "Mute", "Enable file copy and paste", "Lock after session end"}},
      {"granted true", [&] { ffi->ffiModel().permissions["audio"] = true; }, base},
      {"no local file clipboard", [&] { fileClipboard = false; },
       {"Show quality monitor", "Mute", "Disable clipboard", "Lock after session end"}},
      {"peer without file clipboard", [&] { pi().platformAdditions.erase("has_file_clipboard"); },
       {"Show quality monitor", "Mute", "Disable clipboard", "Lock after session end"}},
      {"Android", [&] { pi().platform = "Android"; },
       {"Show quality monitor", "Mute", "Enable file copy and paste", "Disable clipboard"}},
      {"view camera", [&] { ffi->parent()->connType = ConnType::viewCamera; }, {"Show quality monitor"}},
      {"two screens without multi-UI", [&] { screens = 2; }, base},
      {"two screens, multi-UI", [&] { screens = 2; pi().isSupportMultiUiSession = true; },
       {"Show quality monitor", "Mute", "Enable file copy and paste", "Disable clipboard", "Lock after session end",
        "Use all my displays for the remote session"}},
      {"two displays, multi-UI", [&] { twoDisplays(); pi().isSupportMultiUiSession = true; },
       {"Show quality monitor", "Mute", "Enable file copy and paste", "Disable clipboard", "Lock after session end",
        "Show displays as individual windows"}},
      {"two displays, monitors toolbar off",
       [&] {
         // Two displays and multi-UI support would add "Show displays as individual windows", as
         // in the case before; the user default alone takes it away again.
         twoDisplays();
         pi().isSupportMultiUiSession = true;
         await(b().mainSetUserDefaultOption("show_monitors_toolbar", "N"));
       },
       base},
      {"two displays in privacy mode that keeps the display",
       [&] {
         // The same two-display setup, now with the virtual-display privacy mode on. That mode
         // does not allow switching displays, so the entry for individual windows is left out.
         twoDisplays();
         pi().isSupportMultiUiSession = true;
         setPrivacy("privacy_mode_impl_virtual_display");
       },
       base},
      {"VP9 stream", [&] { format = "VP9"; },
       {"Show quality monitor", "Mute", "Enable file copy and paste", "Disable clipboard", "Lock after session end",
        "True color (4:4:4)"}},
      {"AV1 stream", [&] { format = "AV1"; },
       {"Show quality monitor", "Mute", "Enable file copy and paste", "Disable clipboard", "Lock after session end",
        "True color (4:4:4)"}},
      {"H264 stream", [&] { format = "H264"; }, base},
      {"VP9 from an older peer", [&] { format = "VP9"; pi().version = "1.2.3"; },
       {"Show quality monitor", "Mute", "Disable clipboard", "Lock after session end"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The order matters: a new session, then the common starting values, then the case's own
    // change on top. Any other order would let the starting values overwrite what the case sets
    // up.
    newSession();
    fileClipboard = true;
    screens = 1;
    format.clear();
    // Set again in each round because one case turns this user default off, and a default is not
    // part of the session that newSession() replaces.
    await(b().mainSetUserDefaultOption("show_monitors_toolbar", "Y"));
    // The value is false and the entry is still expected: the presence of the key is what counts,
    // which is why the case without file clipboard erases the key instead of changing its value.
    pi().platformAdditions = {{"has_file_clipboard", false}};
    pi().version = "1.2.4";
    c.setup();
    // Built after setup(), since a case may have cleared fileClipboard.
    standin::scenario({{"system", {{"file_clipboard", fileClipboard}}}});
    int asked = 0;
    // Just the number of rectangles matters for the menu, so they are left empty. Two of them
    // bring "Use all my displays for the remote session", provided the peer supports multi-UI.
    ffi->parent()->window.getScreenRectList = [&]() -> QCoro::Task<std::vector<RemoteRect>> {
      ++asked;
      co_return std::vector<RemoteRect>(screens, RemoteRect{});
    };
    DisplayMenuSources sources;
    sources.codecFormat = [&] { return format; };
    EXPECT_EQ(shown(run(toolbarDisplayToggle(*ctx, "peer1", *ffi, sources))), c.labels);
    EXPECT_EQ(asked, 1);  // counted whatever the peer supports
  }

  // The changes reach the core.
  newSession();
  pi().version = "1.2.4";
  pi().platformAdditions = {{"has_file_clipboard", true}};
  int checks = 0;
  DisplayMenuSources sources;
  sources.checkShowQualityMonitor = [&] { ++checks; };
  sources.codecFormat = [] { return QString("AV1"); };
  auto entries = run(toolbarDisplayToggle(*ctx, "peer1", *ffi, sources));
  entry(entries, "Show quality monitor").onChanged(true);
  // The callback runs after the toggle has reached the core, so once it has been counted the
  // option can be read without further waiting.
  EXPECT_TRUE(pumpUntil([&] { return checks == 1; }));
  EXPECT_TRUE(toggled("show-quality-monitor"));
  entry(entries, "Mute").onChanged(true);
  entry(entries, "Disable clipboard").onChanged(true);
  EXPECT_TRUE(pumpUntil([&] { return toggled("disable-audio") && toggled("disable-clipboard"); }));
  // Counted first, so that the wait below is for the call this toggle causes. Changing 4:4:4 sets
  // the option and then has the core choose the codec again.
  const std::size_t before = calls("session_change_prefer_codec").size();
  entry(entries, "True color (4:4:4)").onChanged(true);
  waitCalls("session_change_prefer_codec", before + 1);
  EXPECT_TRUE(toggled("i444"));
  // The old entries keep the state they were built with, so the check marks show up in a new
  // build.
  auto again = run(toolbarDisplayToggle(*ctx, "peer1", *ffi, sources));
  EXPECT_EQ(shown(again)[0], "Show quality monitor [x]");
  EXPECT_EQ(shown(again)[1], "Mute [x]");
}

// The version gates agree with Debian's version comparison for well-formed versions.
TEST_F(DisplayMenuBuildersTest, VersionGatesAgreeWithDpkg) {
  // Several of these would sort wrongly as text: "1.2.10" comes before "1.2.4", and "1.4.10" and
  // "1.10.0" come before "1.4.8".
  const char* versions[] = {"1.2.3", "1.2.4", "1.2.10", "1.4.7", "1.4.8", "1.4.10", "1.10.0", "2.0.0"};
  for (const char* v : versions) {
    for (const char* gate : {"1.2.4", "1.4.8"}) {
      SCOPED_TRACE(std::string(v) + " >= " + gate);
      // dpkg exits with 0 when the relation holds and 1 when it does not. QProcess::execute
      // returns a negative number if the program cannot be started or crashes, so the next line
      // stops the test rather than taking that for "older".
      const int rc = QProcess::execute("dpkg", {"--compare-versions", v, "ge", gate});
      ASSERT_TRUE(rc == 0 || rc == 1) << "dpkg failed";
      pi().version = v;
      pi().platform = "Windows";
      // Each gate is seen through something it controls: 1.4.8 through switching displays in
      // privacy mode on Windows, 1.2.4 through the 4:4:4 toggle, which comes last in the list for
      // a VP9 stream. For 1.2.3 the last entry is a different one, and dpkg gives 1.
      if (std::string(gate) == "1.4.8")
        EXPECT_EQ(allowDisplaySwitchInPrivacyMode(*ctx, pi(), "privacy_mode_impl_mag"), rc == 0);
      else
        EXPECT_EQ(shown(run(toolbarDisplayToggle(*ctx, "peer1", *ffi, {[] { return QString("VP9"); }, {}, {}})))
                          .back() == "True color (4:4:4)",
                  rc == 0);
    }
  }
  // Unreadable versions never open a gate.
  for (const char* v : {"", "abc", "x1.4.8"}) {
    pi().version = v;
    EXPECT_FALSE(allowDisplaySwitchInPrivacyMode(*ctx, pi(), "privacy_mode_impl_mag")) << v;
  }
}

TEST_F(DisplayMenuBuildersTest, CursorEntriesAndTheirLock) {
  // Both observables are looked up once by registry and peer and used across the sessions below,
  // so they must remain the objects the builder finds under the same key.
  auto lock = ShowRemoteCursorLockState.find(ctx->registry(), "peer1");
  auto show = ShowRemoteCursorState.find(ctx->registry(), "peer1");
  const std::vector<std::string> all{"Show remote cursor", "Follow remote cursor", "Follow remote window focus",
                                     "Zoom cursor"};
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::vector<std::string> labels;
  };
  // The two follow entries need several displays, one of them in view, a peer of at least 1.2.4
  // and no multi-UI session. currentDisplay -1 stands for all displays in view. "Zoom cursor" goes
  // away with the original scale, and a Wayland peer keeps nothing else. In view only mode "Show
  // remote cursor" loses its handler but zooming still works.
  std::vector<Case> cases = {
      {"one display", [] {}, {"Show remote cursor", "Zoom cursor"}},
      {"two displays", [&] { twoDisplays(); }, all},
      {"two displays, older peer", [&] { twoDisplays(); pi().version = "1.2.3"; },
       {"Show remote cursor", "Zoom cursor"}},
      {"all displays in view", [&] { twoDisplays(); pi().currentDisplay = -1; }, {"Show remote cursor", "Zoom cursor"}},
      {"multi-UI session",
       [&] {
         twoDisplays();
         standin::scenario({{"session", {{"multi_ui", true}}}});
       },
       {"Show remote cursor", "Zoom cursor"}},
      {"original scale", [&] { twoDisplays(); await(b().sessionSetViewStyle(sid, "original")); },
       {"Show remote cursor", "Follow remote cursor", "Follow remote window focus"}},
      {"Android", [&] { twoDisplays(); pi().platform = "Android"; }, {}},
      {"Wayland", [&] { twoDisplays(); pi().platform = "Linux"; pi().platformAdditions = {{"is_wayland", true}}; },
       {"Zoom cursor"}},
      {"view only", [&] { ffi->ffiModel().viewOnly = true; }, {"Show remote cursor (disabled)", "Zoom cursor"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the multi_ui answer that one of the cases sets, which would otherwise hide the follow
    // entries in the cases after it.
    standin::scenario(json::object());
    newSession();
    await(b().sessionSetViewStyle(sid, "adaptive"));
    pi().version = "1.2.4";
    // The lock belongs to the peer and not to the session, so it is opened by hand for each case.
    lock->set(false);
    c.setup();
    EXPECT_EQ(shown(run(toolbarCursor(*ctx, "peer1", *ffi))), c.labels);
  }

  // Following locks "Show remote cursor" and turns the cursor on.
  standin::scenario(json::object());
  newSession();
  await(b().sessionSetViewStyle(sid, "adaptive"));
  pi().version = "1.2.4";
  twoDisplays();
  // Following is switched on in the core, while the cursor and the lock both start as false. If
  // they are true after the build, the builder itself has set them.
  toggle("follow-remote-cursor");
  show->set(false);
  lock->set(false);
  auto entries = run(toolbarCursor(*ctx, "peer1", *ffi));
  EXPECT_TRUE(lock->value());
  EXPECT_TRUE(toggled("show-remote-cursor"));
  EXPECT_TRUE(show->value());
  EXPECT_EQ(shown(entries)[1], "Follow remote cursor [x]");
  // Built before the side effects: the lock was still open.
  entries = run(toolbarCursor(*ctx, "peer1", *ffi));
  EXPECT_EQ(shown(entries)[0], "Show remote cursor [x] (disabled)");
  // Stopping to follow releases the lock; the cursor stays shown.
  entry(entries, "Follow remote cursor").onChanged(false);
  EXPECT_TRUE(pumpUntil([&] { return !lock->value(); }));
  EXPECT_TRUE(toggled("show-remote-cursor"));
  // With all displays in view the lock is released while building.
  lock->set(true);
  pi().currentDisplay = -1;
  entries = run(toolbarCursor(*ctx, "peer1", *ffi));
  EXPECT_FALSE(lock->value());
  // Here the entry has its handler back although the lock was set just before the build: the
  // release comes before the entry is made, whereas in the follow case the lock is set after it.
  EXPECT_EQ(shown(entries)[0], "Show remote cursor [x]");
  // "Show remote cursor" and "Zoom cursor" set their observables from the core.
  entry(entries, "Show remote cursor").onChanged(false);
  // The handler sends the toggle and then takes the new value from the core, so the observable
  // changes only after pumping.
  EXPECT_TRUE(pumpUntil([&] { return !show->value(); }));
  auto zoom = PeerBoolOption::find(ctx->registry(), "peer1", "zoom-cursor");
  entry(entries, "Zoom cursor").onChanged(true);
  EXPECT_TRUE(pumpUntil([&] { return zoom->value(); }));
  EXPECT_TRUE(toggled("zoom-cursor"));
}

TEST_F(DisplayMenuBuildersTest, PrivacyEntriesPerImplementationsAndPermission) {
  const json two = json::array({json::array({"privacy_mode_impl_mag", "Screen shade"}),
                                json::array({"privacy_mode_impl_virtual_display", "Virtual display"})});
  // A single implementation gets the general label "Privacy mode", while several get the labels
  // from the peer's list. Without permission just the mode that is on stays, so that it can still
  // be turned off: with two implementations and the virtual display on, one checked entry is left.
  struct Case {
    const char* name;
    std::optional<json> impls;  // none: an older peer without the list
    bool permitted;
    const char* state;
    bool viewOnly;
    std::vector<std::string> labels;
  } cases[] = {
      {"older peer", std::nullopt, true, "", false, {"Privacy mode"}},
      {"older peer, on", std::nullopt, true, "privacy_mode_impl_mag", false, {"Privacy mode [x]"}},
      {"none", json::array(), true, "", false, {}},
      {"one", json::array({json::array({"privacy_mode_impl_mag", "Screen shade"})}), true, "", false,
       {"Privacy mode"}},
      {"two", two, true, "", false, {"Screen shade", "Virtual display"}},
      {"two, one on", two, true, "privacy_mode_impl_virtual_display", false, {"Screen shade", "Virtual display [x]"}},
      {"view only", two, true, "", true, {"Screen shade (disabled)", "Virtual display (disabled)"}},
      {"not permitted, off", two, false, "", false, {}},
      {"not permitted, one on", two, false, "privacy_mode_impl_virtual_display", false, {"Virtual display [x]"}},
      {"not permitted, older peer, on", std::nullopt, false, "privacy_mode_impl_mag", false, {"Privacy mode [x]"}},
      {"not permitted, one, off", json::array({json::array({"privacy_mode_impl_mag", "Screen shade"})}), false, "",
       false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    newSession();
    pi().platformAdditions = json::object();
    // A missing list and an empty one differ. Without the key the peer counts as older and gets
    // one general entry; an empty array means that it has no implementation, and nothing is shown.
    if (c.impls) pi().platformAdditions["supported_privacy_mode_impl"] = *c.impls;
    if (!c.permitted) ffi->ffiModel().permissions["privacy_mode"] = false;
    ffi->ffiModel().viewOnly = c.viewOnly;
    EXPECT_EQ(shown(toolbarPrivacyMode(*ctx, c.state, "peer1", *ffi)), c.labels);
  }

  // Lists of the wrong shape offer nothing and say why.
  for (const json& bad : {json("privacy_mode_impl_mag"), json::array({json::array({"only a key"})}),
                          json::array({json::array({1, 2})}), json::array({"a", "b"})}) {
    // The shapes tried are a plain string instead of a list, a pair without its label, a pair of
    // numbers, and strings in place of pairs.
    SCOPED_TRACE(bad.dump());
    newSession();
    pi().platformAdditions = {{"supported_privacy_mode_impl", bad}};
    DebugLog::Capture log(ctx->log());
    EXPECT_TRUE(toolbarPrivacyMode(*ctx, "", "peer1", *ffi).empty());
    EXPECT_TRUE(log.contains("supported_privacy_mode_impl is not a list of [key, label] pairs"));
  }
}

TEST_F(DisplayMenuBuildersTest, PrivacyTogglesSendAndStampTheirTime) {
  auto& time = PrivacyModeToggleTime::of(*ctx);
  auto now = PrivacyModeToggleTime::Clock::now();
  // The clock reads the local variable by reference, so the test moves time by adding to `now` and
  // can compare stamps exactly.
  time.setNow([&] { return now; });
  EXPECT_EQ(time.value(), now - std::chrono::hours(1));
  EXPECT_EQ(&PrivacyModeToggleTime::of(*ctx), &time);  // one per instance

  // An older peer toggles the option.
  now += std::chrono::seconds(10);
  pi().platformAdditions = json::object();
  // The time is stamped within the handler, hence the check without pumping. The option itself
  // arrives at the core later. This path does not use session_toggle_privacy_mode, as the totals
  // counted below show.
  toolbarPrivacyMode(*ctx, "", "peer1", *ffi)[0].onChanged(true);
  EXPECT_EQ(time.value(), now);
  EXPECT_TRUE(pumpUntil([&] { return toggled("privacy-mode"); }));

  // One implementation: on while off, off while on.
  pi().platformAdditions = {{"supported_privacy_mode_impl", json::array({json::array({"privacy_mode_impl_mag", "Screen shade"})})}};
  toolbarPrivacyMode(*ctx, "", "peer1", *ffi)[0].onChanged(true);
  auto sent = waitCalls("session_toggle_privacy_mode");
  EXPECT_EQ(sent.back()["implKey"], "privacy_mode_impl_mag");
  EXPECT_EQ(sent.back()["on"], true);
  toolbarPrivacyMode(*ctx, "privacy_mode_impl_mag", "peer1", *ffi)[0].onChanged(false);
  sent = waitCalls("session_toggle_privacy_mode", 2);
  EXPECT_EQ(sent.back()["on"], false);

  // Several: not permitted, the active one can only be turned off.
  pi().platformAdditions = {{"supported_privacy_mode_impl",
                             json::array({json::array({"privacy_mode_impl_mag", "Screen shade"}),
                                          json::array({"privacy_mode_impl_virtual_display", "Virtual display"})})}};
  ffi->ffiModel().permissions["privacy_mode"] = false;
  auto entries = toolbarPrivacyMode(*ctx, "privacy_mode_impl_virtual_display", "peer1", *ffi);
  ASSERT_EQ(entries.size(), 1u);
  now += std::chrono::seconds(10);
  // Turning on is refused without permission: the total stays at the two calls made above, and the
  // stamp does not move to the advanced time.
  entries[0].onChanged(true);
  pump();
  EXPECT_EQ(calls("session_toggle_privacy_mode").size(), 2u);
  EXPECT_NE(time.value(), now);
  entries[0].onChanged(false);
  sent = waitCalls("session_toggle_privacy_mode", 3);
  EXPECT_EQ(sent.back()["implKey"], "privacy_mode_impl_virtual_display");
  EXPECT_EQ(sent.back()["on"], false);
  EXPECT_EQ(time.value(), now);
}

TEST_F(DisplayMenuBuildersTest, PrivacyModeNeedsTheFirstDisplayUnlessThePeerKeepsIt) {
  // On macOS the mode is allowed whatever the version, key or display. On Windows from 1.4.8 it is
  // for the two keys that leave the displays as they are. In the remaining rows the first display
  // must be in view alone: version 1.4.7 on display 0 passes, but with multi-UI the same row is
  // refused.
  struct Case {
    const char* platform;
    const char* version;
    const char* key;
    int display;
    bool multiUi;
    bool allowed;
  } cases[] = {
      {"Mac OS", "1.2.0", "privacy_mode_impl_mag", 1, false, true},
      {"Mac OS", "1.2.0", "anything", 1, true, true},
      {"Windows", "1.4.8", "privacy_mode_impl_mag", 1, false, true},
      {"Windows", "1.4.8", "privacy_mode_impl_exclude_from_capture", 1, false, true},
      {"Windows", "1.4.8", "privacy_mode_impl_virtual_display", 1, false, false},
      {"Windows", "1.4.7", "privacy_mode_impl_mag", 1, false, false},
      {"Windows", "1.4.7", "privacy_mode_impl_mag", 0, false, true},
      {"Windows", "1.4.7", "privacy_mode_impl_mag", 0, true, false},
      {"Linux", "1.4.8", "privacy_mode_impl_mag", 1, false, false},
      {"Linux", "1.4.8", "privacy_mode_impl_mag", 0, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.platform) + " " + c.version + " " + c.key + " " + std::to_string(c.display));
    standin::scenario({{"session", {{"multi_ui", c.multiUi}}}});
    newSession();
    // The recorder belongs to the fixture and is not emptied by newSession(), so each row clears
    // the boxes of the one before.
    boxes.clear();
    pi().platform = c.platform;
    pi().version = c.version;
    pi().currentDisplay = c.display;
    // Turning the mode off is allowed in every row and shows no message. The box list is compared
    // after both calls, so a box from this one would make the list too long.
    EXPECT_TRUE(checkDisplayAllowedForPrivacyMode(*ctx, *ffi, c.key, false));
    EXPECT_EQ(checkDisplayAllowedForPrivacyMode(*ctx, *ffi, c.key, true), c.allowed);
    if (c.allowed) {
      EXPECT_TRUE(boxes.empty());
    } else {
      EXPECT_EQ(boxes, (std::vector<std::string>{"custom-nook-nocancel-hasclose|info|Please switch to Display 1 first"}));
    }
  }

  // A refused toggle sends nothing and keeps the time.
  standin::scenario(json::object());
  newSession();
  pi().platform = "Linux";
  pi().currentDisplay = 1;
  pi().platformAdditions = {{"supported_privacy_mode_impl", json::array({json::array({"privacy_mode_impl_mag", "Screen shade"})})}};
  // The refused toggle must leave this stamp alone, so the value is kept for comparison.
  const auto before = PrivacyModeToggleTime::of(*ctx).value();
  toolbarPrivacyMode(*ctx, "", "peer1", *ffi)[0].onChanged(true);
  pump();
  EXPECT_TRUE(calls("session_toggle_privacy_mode").empty());
  EXPECT_EQ(PrivacyModeToggleTime::of(*ctx).value(), before);
}

TEST_F(DisplayMenuBuildersTest, VirtualDisplayEntries) {
  // The menu needs all three: a Windows peer, an installed driver and one of the two known driver
  // names. The last rows each break one of them.
  struct Case {
    const char* platform;
    json additions;
    bool shown;
  } cases[] = {
      {"Windows", {{"idd_impl", "korvane_idd"}, {"is_installed", true}}, true},
      {"Windows", {{"idd_impl", "amyuni_idd"}, {"is_installed", true}}, true},
      {"Windows", {{"idd_impl", "korvane_idd"}, {"is_installed", false}}, false},
      {"Windows", {{"idd_impl", "other"}, {"is_installed", true}}, false},
      {"Linux", {{"idd_impl", "korvane_idd"}, {"is_installed", true}}, false},
  };
  for (const auto& c : cases) {
    pi().platform = c.platform;
    pi().platformAdditions = c.additions;
    EXPECT_EQ(showVirtualDisplayMenu(*ffi), c.shown) << c.additions.dump();
    QMenu menu;
    // The builder checks the same conditions itself and returns how many entries it added, so it
    // can be called without asking showVirtualDisplayMenu first.
    EXPECT_EQ(addVirtualDisplayMenuChildren(&menu, *ctx, *ffi, "peer1") > 0, c.shown);
  }

  // The own driver: four check entries, then "Plug out all".
  pi().platform = "Windows";
  // The list holds the numbers of the plugged-in displays, counted from 1, so [1, 3] checks the
  // first and third of the four entries.
  pi().platformAdditions = {{"idd_impl", "korvane_idd"}, {"is_installed", true}, {"korvane_virtual_displays", {1, 3}}};
  int clicks = 0;
  {
    QMenu menu;
    addVirtualDisplayMenuChildren(&menu, *ctx, *ffi, "peer1", [&] { ++clicks; });
    std::vector<std::string> labels;
    for (auto* a : menu.actions())
      if (!a->isSeparator()) labels.push_back(a->text().toStdString() + (a->isChecked() ? " [x]" : ""));
    EXPECT_EQ(labels, (std::vector<std::string>{"Virtual display 1 [x]", "Virtual display 2", "Virtual display 3 [x]",
                                                "Virtual display 4", "Plug out all"}));
    auto* second = menu.findChild<QAction*>("VirtualDisplay2");
    ASSERT_TRUE(second);
    // Display 2 is not plugged in, so choosing it sends its own number with on = true.
    second->trigger();
    auto sent = waitCalls("session_toggle_virtual_display");
    EXPECT_EQ(sent.back()["index"], 2);
    EXPECT_EQ(sent.back()["on"], true);
    menu.findChild<QAction*>("PlugOutAll")->trigger();
    sent = waitCalls("session_toggle_virtual_display", 2);
    // Index -1 together with on = false stands for all virtual displays at once.
    EXPECT_EQ(sent.back()["index"], -1);
    EXPECT_EQ(sent.back()["on"], false);
    EXPECT_EQ(clicks, 2);
    // Privacy mode disables every entry, at once.
    setPrivacy("privacy_mode_impl_mag");
    for (auto* a : menu.actions()) {
      if (!a->isSeparator()) {
        EXPECT_FALSE(a->isEnabled()) << a->text().toStdString();
      }
    }
    // The open menu follows the privacy state in both directions, without being built again.
    setPrivacy("");
    EXPECT_TRUE(second->isEnabled());
  }

  // The Amyuni driver: remove, count, add.
  struct Count {
    // This driver reports a number instead of a list. At 0 there is nothing to remove or plug out,
    // and at 4 no more can be added; at 2 all three controls are enabled.
    int count;
    bool remove, add, plugOut;
  } counts[] = {{0, false, true, false}, {2, true, true, true}, {4, true, false, true}};
  for (const auto& n : counts) {
    SCOPED_TRACE(n.count);
    pi().platformAdditions = {{"idd_impl", "amyuni_idd"}, {"is_installed", true}, {"amyuni_virtual_displays", n.count}};
    QMenu menu;
    addVirtualDisplayMenuChildren(&menu, *ctx, *ffi, "peer1");
    auto* remove = menu.findChild<QToolButton*>("RemoveVirtualDisplay");
    auto* add = menu.findChild<QToolButton*>("AddVirtualDisplay");
    auto* plugOut = menu.findChild<QAction*>("PlugOutAll");
    ASSERT_TRUE(remove && add && plugOut);
    EXPECT_EQ(remove->isEnabled(), n.remove);
    EXPECT_EQ(add->isEnabled(), n.add);
    EXPECT_EQ(plugOut->isEnabled(), n.plugOut);
    setPrivacy("privacy_mode_impl_mag");
    EXPECT_FALSE(remove->isEnabled());
    EXPECT_FALSE(add->isEnabled());
    EXPECT_FALSE(plugOut->isEnabled());
    setPrivacy("");
    if (n.add) {
      // The journal still holds the calls from the own driver's part and from earlier counts, so
      // the wait is for one more than before the click.
      const std::size_t before = calls("session_toggle_virtual_display").size();
      add->click();
      auto sent = waitCalls("session_toggle_virtual_display", before + 1);
      // Displays of this driver are not addressed one by one, so adding sends index 0 rather than
      // the number of the new display.
      EXPECT_EQ(sent.back()["index"], 0);
      EXPECT_EQ(sent.back()["on"], true);
    }
  }
  // A list of the wrong kind plugs nothing in.
  pi().platformAdditions = {{"idd_impl", "korvane_idd"}, {"is_installed", true}, {"korvane_virtual_displays", {"1", 2.5, 3}}};
  QMenu menu;
  addVirtualDisplayMenuChildren(&menu, *ctx, *ffi, "peer1");
  // Entries that are not whole numbers are skipped one by one and do not spoil the list: the text
  // "1" does not check display 1, while the 3 behind it still checks display 3.
  EXPECT_FALSE(menu.findChild<QAction*>("VirtualDisplay1")->isChecked());
  EXPECT_TRUE(menu.findChild<QAction*>("VirtualDisplay3")->isChecked());
}

}  // namespace
}  // namespace korvane::testing
