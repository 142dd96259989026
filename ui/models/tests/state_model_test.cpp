// StateGlobal's window rules and input-source cache, and translation through the core
// with chained errors split piece by piece.
#include "instance_context_fixture.hpp"
#include "main/translate.hpp"
#include "models/state_model.hpp"

namespace korvane::testing {
namespace {

class StateGlobalTest : public ContextTest {
 protected:
  void SetUp() override {
    ContextTest::SetUp();
    ctx_ = &boundContext();
    // A number other than the default -1, so the recorded native calls prove that they carry this
    // window's id.
    st().windowId = 4;
    // Stands in for the real window and records each request, which lets the tests count native
    // calls as well as check their values.
    st().nativeFullscreen = [this](int id, bool on) { native_.emplace_back(id, on); };
  }
  StateGlobal& st() { return ctx_->stateGlobal(); }
  InstanceContext* ctx_ = nullptr;
  std::vector<std::pair<int, bool>> native_;
};

TEST_F(StateGlobalTest, StartsWithTheInitialValues) {
  EXPECT_FALSE(st().fullscreen());
  EXPECT_FALSE(st().isMaximized());
  EXPECT_TRUE(st().showTabBar());
  EXPECT_EQ(st().resizeEdgeSize(), 5.0);
  EXPECT_EQ(st().windowBorderWidth(), 1.0);
  EXPECT_EQ(st().tabBarHeight(), 28.0);
  EXPECT_EQ(st().svcStatus(), SvcStatus::notReady);
  EXPECT_EQ(st().videoConnCount(), 0);
  EXPECT_EQ(st().updateUrl(), "");
  EXPECT_FALSE(st().isMinimized);
  // A fresh object is needed to see the default, because the fixture has already given the shared
  // one id 4.
  EXPECT_EQ(StateGlobal(ctx_->platformFFI(), ctx_->log()).windowId, -1);
}

TEST_F(StateGlobalTest, FullscreenSetsTheDerivedSizesAndTheNativeWindowOnce) {
  DebugLog::Capture log(ctx_->log());
  int notified = 0;
  st().fullscreen.addListener([&] { ++notified; });
  st().setFullscreen(true);
  EXPECT_TRUE(st().fullscreen());
  EXPECT_FALSE(st().showTabBar());
  EXPECT_EQ(st().resizeEdgeSize(), 0.0);
  EXPECT_EQ(st().windowBorderWidth(), 0.0);
  EXPECT_EQ(st().tabBarHeight(), 0.0);
  // One change gives exactly one native call, and the log line is written with the edge size
  // already recalculated to 0.0.
  EXPECT_EQ(native_, (std::vector<std::pair<int, bool>>{{4, true}}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"fullscreen: true, resizeEdgeSize: 0.0"}));

  st().setFullscreen(true);  // the same value: nothing at all
  EXPECT_EQ(native_.size(), 1u);
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(log.lines().size(), 1u);

  st().setFullscreen(false, /*procWnd=*/false);  // the window left fullscreen by itself
  // With procWnd off the derived sizes and the tab bar are restored, but the native window isn't
  // told again, so the count stays at the one call from entering.
  EXPECT_EQ(native_.size(), 1u);
  EXPECT_TRUE(st().showTabBar());
  EXPECT_EQ(st().resizeEdgeSize(), 5.0);
  EXPECT_EQ(st().windowBorderWidth(), 1.0);
  EXPECT_EQ(log.lines().back(), "fullscreen: false, resizeEdgeSize: 5.0");
}

// The edge and the border follow different rules: fullscreen sets both to 0, while maximised sets
// only the edge to 0 and keeps the border at 1.
TEST_F(StateGlobalTest, MaximisedIsIgnoredInFullscreen) {
  st().setFullscreen(true);
  // The request is dropped, not queued, which is why the window is still not maximised once
  // fullscreen ends.
  st().setMaximized(true);
  EXPECT_FALSE(st().isMaximized());
  st().setFullscreen(false);
  EXPECT_FALSE(st().isMaximized());  // not applied later either
  EXPECT_EQ(st().resizeEdgeSize(), 5.0);

  st().setMaximized(true);
  EXPECT_TRUE(st().isMaximized());
  EXPECT_EQ(st().resizeEdgeSize(), 0.0);
  st().setFullscreen(true);
  // The maximised flag survives the trip through fullscreen, and the sizes are worked out from it
  // again: edge 0 and not 5, border back to 1.
  st().setFullscreen(false);  // leaving fullscreen while maximised
  EXPECT_EQ(st().resizeEdgeSize(), 0.0);
  EXPECT_EQ(st().windowBorderWidth(), 1.0);
  st().setMaximized(false);
  EXPECT_EQ(st().resizeEdgeSize(), 5.0);
}

TEST_F(StateGlobalTest, TheInputSourceIsReadOnceUnlessForced) {
  // Each read takes the next answer from the sequence, so the text returned shows whether it came
  // from the core or from the cache.
  standin::scenario({{"calls", {{"main_get_input_source",
                                 {{"sequence", json::array({{{"value", "Input source 1"}},
                                                            {{"value", "Input source 2"}},
                                                            {{"value", "Input source 1"}}})}}},
                                          // The session is not one the core runs.
                                          {"main_set_input_source", {{"value", nullptr}}}}}});
  EXPECT_EQ(st().getInputSource(), "Input source 1");
  EXPECT_EQ(st().getInputSource(), "Input source 1");
  EXPECT_EQ(calls("main_get_input_source").size(), 1u);
  // Forcing a read also replaces the cached value, so the plain call after it returns the second
  // answer without asking the core.
  EXPECT_EQ(st().getInputSource(true), "Input source 2");
  EXPECT_EQ(st().getInputSource(), "Input source 2");
  EXPECT_EQ(calls("main_get_input_source").size(), 2u);

  QUuid session = QUuid::fromString(QString("6f1b4b9e-8a7c-4d3e-9f00-1234567890ab"));
  QCoro::waitFor(st().setInputSource(session, "Input source 1"));
  // The session id goes out without the braces that QUuid::toString adds by default.
  EXPECT_EQ(calls("main_set_input_source").at(0),
            json({{"sessionId", "6f1b4b9e-8a7c-4d3e-9f00-1234567890ab"}, {"value", "Input source 1"}}));
  EXPECT_EQ(calls("main_get_input_source").size(), 3u);  // re-read after the change
  // The cache now holds the third scripted answer, which came from the re-read.
  EXPECT_EQ(st().cachedInputSource(), "Input source 1");
}

// An empty answer is not taken as cached, so each call asks the core again until it has something
// to say. Two calls here make two reads.
TEST_F(StateGlobalTest, AnEmptyCoreAnswerIsAskedAgain) {
  standin::scenario({{"system", {{"input_source", ""}}}});
  EXPECT_EQ(st().getInputSource(), "");
  EXPECT_EQ(st().getInputSource(), "");
  EXPECT_EQ(calls("main_get_input_source").size(), 2u);
}

TEST_F(StateGlobalTest, ResolutionMemoryPerPeerAndDisplay) {
  EXPECT_EQ(st().getLastResolutionGroupValue("p", 0), std::nullopt);
  st().setLastResolutionGroupValue("p", 0, "1920x1080");
  // Storing nullopt reads back the same as never having stored anything.
  st().setLastResolutionGroupValue("p", 1, std::nullopt);
  EXPECT_EQ(st().getLastResolutionGroupValue("p", 0), "1920x1080");
  EXPECT_EQ(st().getLastResolutionGroupValue("p", 1), std::nullopt);
  EXPECT_EQ(st().getLastResolutionGroupValue("p", 2), std::nullopt);
  EXPECT_EQ(st().getLastResolutionGroupValue("q", 0), std::nullopt);
  // The reset takes only the peer, with no display number.
  st().resetLastResolutionGroupValues("p");
  EXPECT_EQ(st().getLastResolutionGroupValue("p", 0), std::nullopt);
}

// Only 0 and 1 have a meaning of their own; the numbers tried on either side of them fall back to
// notReady.
TEST(SvcStatus, FromTheStatusNumber) {
  EXPECT_EQ(svcStatusFromNum(0), SvcStatus::connecting);
  EXPECT_EQ(svcStatusFromNum(1), SvcStatus::ready);
  EXPECT_EQ(svcStatusFromNum(-1), SvcStatus::notReady);
  EXPECT_EQ(svcStatusFromNum(2), SvcStatus::notReady);
}

class TranslateTest : public ContextTest {};

// A text is split at ": " only if it begins with exactly "Failed to". A leading space, a small f
// or a colon without a space keeps it whole. Empty pieces are asked for as well: "Failed to x: :
// z" gives three requests and comes back as "<Failed to x>: <>: <z>".
TEST_F(TranslateTest, ChainedErrorsAreTranslatedPieceByPiece) {
  struct Case {
    const char* text;
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      {"Failed to x: y: z", {"Failed to x", "y", "z"}},
      {"Failed: a: b", {"Failed: a: b"}},
      {"Failed to connect", {"Failed to connect"}},
      {"Failed to x:y", {"Failed to x:y"}},
      {"Failed to x: : z", {"Failed to x", "", "z"}},
      {"Failed to x: ", {"Failed to x", ""}},
      {"failed to x: y", {"failed to x: y"}},
      {" Failed to x: y", {" Failed to x: y"}},
      {"Connection Error", {"Connection Error"}},
      {"", {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Clears the calls recorded for the previous case, which would otherwise be counted among this
    // one's pieces.
    standin::reset();
    // The stand-in answers "<" + text + ">".
    json seq = json::array();
    // One answer per expected piece, in order, so pieces asked in the wrong order show up in the
    // joined text too.
    for (auto& a : c.asked) seq.push_back({{"value", "<" + a + ">"}});
    standin::scenario({{"calls", {{"translate", {{"sequence", seq}}}}}});
    auto& ctx = boundContext();
    QString out = ctx.translator().translate(c.text);
    std::vector<std::string> asked, locales;
    for (auto& a : calls("translate")) {
      asked.push_back(a["name"]);
      locales.push_back(a["locale"]);
    }
    EXPECT_EQ(asked, c.asked);
    // Every piece carries the locale, not just the first; de_DE is what the context reports when a
    // test sets no locale of its own.
    EXPECT_EQ(locales, std::vector<std::string>(c.asked.size(), "de_DE"));
    QStringList want;
    for (auto& a : c.asked) want << QString::fromStdString("<" + a + ">");
    EXPECT_EQ(out, want.join(": "));
  }
}

TEST_F(TranslateTest, TheLocaleIsReadOnceAtTheFirstText) {
  int reads = 0;
  InstanceSeams seams;
  seams.localeName = [&] {
    ++reads;
    return QString("pt_BR");
  };
  auto& ctx = boundContext({}, std::move(seams));
  // Building the context must not read the locale yet; the first translated text does.
  EXPECT_EQ(reads, 0);
  ctx.translator().translate("Retry");
  // A chained text, so it makes two translate calls of its own, and the locale still isn't read
  // again.
  ctx.translator().translate("Failed to a: b");
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(calls("translate").back()["locale"], "pt_BR");
}

TEST(SupportedLocales, TheFixedListInOrder) {
  const auto& l = supportedLocales();
  // Stops the test on a wrong size, since first() and last() below need a list that isn't empty.
  ASSERT_EQ(l.size(), 43);
  EXPECT_EQ(l.first(), "en-US");
  EXPECT_EQ(l.mid(1, 3), (QStringList{"zh-CN", "zh-TW", "zh-SG"}));
  // Kazakh is listed as "kz" and not under its ISO 639 code "kk", so lookups have to use the
  // list's own spelling.
  EXPECT_TRUE(l.contains("kz"));
  EXPECT_TRUE(l.contains("vn"));
  EXPECT_FALSE(l.contains("kk"));
  EXPECT_EQ(l.last(), "hr");
}

}  // namespace
}  // namespace korvane::testing
