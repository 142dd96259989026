// Small shared helpers: number texts (sizes against Python's decimal rounding), peer
// search, window titles and tab labels, printers, timers that fire at once, keep-awake.
#include <random>
#include <sstream>

#include "common/helpers.hpp"
#include "instance_context_fixture.hpp"
#include "main/options.hpp"
#include "main/shell_helpers.hpp"

namespace korvane::testing {
namespace {

using std::chrono::milliseconds;

// Checks the shared helpers, mostly with tables of inputs and expected texts. The plain tests call
// pure functions or use a virtual timer, while those on HelpersTest script the core's answers
// first, then bind a context and look at the result, the log and the recorded core calls. File
// sizes are compared with Python's decimal arithmetic as well, because rounding binary fractions
// to two places is easy to get wrong at exact halves.
TEST(ReadableFileSize, UnitsAndTwoDecimals) {
  // 1152 bytes are exactly 1.125 KB and give 1.13. The unit is picked before rounding, so one byte
  // less than a megabyte shows as 1024.00 KB, and GB is the largest unit, so 1024 GB stays in GB.
  const std::pair<double, const char*> cases[] = {
      {0, "0.00 B"},
      {1023, "1023.00 B"},
      {1024, "1.00 KB"},
      {1152, "1.13 KB"},  // an exact half is rounded up
      {1536, "1.50 KB"},
      {1024.0 * 1024 - 1, "1024.00 KB"},
      {1024.0 * 1024, "1.00 MB"},
      {1024.0 * 1024 * 1024, "1.00 GB"},
      {1024.0 * 1024 * 1024 * 1024, "1024.00 GB"},
      {0.005, "0.01 B"},
      {0.5, "0.50 B"},
  };
  for (auto [bytes, text] : cases) EXPECT_EQ(readableFileSize(bytes), text) << bytes;
}

TEST(ReadableFileSize, AgreesWithDecimalHalfUpRounding) {
  // A fixed seed gives the same sizes in each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  std::vector<double> sizes;
  for (int i = 0; i < 300; ++i) {
    // The exponent runs from 0 to 39 and the fraction is below 1, so the sizes spread over all
    // four units and stay under 512 GB.
    int exp = static_cast<int>(rng() % 40);
    sizes.push_back(std::floor(std::ldexp(static_cast<double>(rng() % 100000) / 100000.0, exp)));
  }
  // Exact halves (k/8 ends in 25 or 75 thousandths) and near-halves at every unit.
  for (double base : {1.0, 1024.0, 1048576.0, 1073741824.0})
    for (int k : {1, 3, 5, 125, 1001}) {
      // Eighths are exact in binary, so these are true ties once divided by the unit: 1024 * 125 /
      // 8 is 16000 bytes, which is 15.625 KB and has to give 15.63.
      sizes.push_back(base * k / 8.0);
      sizes.push_back(base * (k + 0.005));
    }
  std::ostringstream in;
  // 17 significant digits bring a double back unchanged from text. With fewer, Python would round
  // a slightly different number.
  in.precision(17);
  for (double s : sizes) in << s << "\n";
  // Decimal takes the exact binary value of the quotient, so half-up acts on what the double
  // really holds. The else belongs to the for loop and runs when no limit was above the size.
  std::string out = run_python(R"(
import sys
from decimal import Decimal, ROUND_HALF_UP
for line in sys.stdin.read().split():
    v = float(line)
    for limit, div, unit in ((1024, 1, "B"), (1024**2, 1024, "KB"), (1024**3, 1024**2, "MB")):
        if v < limit:
            break
    else:
        div, unit = 1024**3, "GB"
    q = v / div if div != 1 else v
    print(str(Decimal(q).quantize(Decimal("0.01"), ROUND_HALF_UP)) + " " + unit)
)",
                               in.str());
  // The script prints one line per size in the order given, so the lines are matched by position.
  std::istringstream lines(out);
  for (double s : sizes) {
    std::string want;
    std::getline(lines, want);
    EXPECT_EQ(readableFileSize(s).toStdString(), want) << s;
  }
}

TEST(Helpers, DurationsAndSmallTexts) {
  // 3725 seconds are 1 hour, 2 minutes and 5 seconds. Hours are not folded into days and may take
  // three digits, and a started second is cut off: 59999 ms show as 59.
  EXPECT_EQ(formatDurationToTime(milliseconds(3725'000)), "01:02:05");
  EXPECT_EQ(formatDurationToTime(milliseconds(100LL * 3600'000)), "100:00:00");
  EXPECT_EQ(formatDurationToTime(milliseconds(0)), "00:00:00");
  EXPECT_EQ(formatDurationToTime(milliseconds(59'999)), "00:00:59");
  EXPECT_EQ(formatDurationToTime(milliseconds(25LL * 3600'000 + 61'000)), "25:01:01");

  EXPECT_EQ(toCapitalized("hello world"), "Hello world");
  EXPECT_EQ(toCapitalized(""), "");
  // The first letter is not ASCII, so changing a single byte of the UTF-8 text would not do.
  EXPECT_EQ(toCapitalized("été"), "Été");
  EXPECT_EQ(nonBreaking("a b  c"), QString("a\u00A0b\u00A0\u00A0c"));

  EXPECT_EQ(boolText(true), "true");
  // Whole numbers keep a decimal part, so the text can still be told from that of an integer.
  EXPECT_EQ(doubleText(5), "5.0");
  EXPECT_EQ(doubleText(0), "0.0");
  EXPECT_EQ(doubleText(1280), "1280.0");
  EXPECT_EQ(doubleText(0.1), "0.1");
  EXPECT_EQ(doubleText(-2.5), "-2.5");

  QRectF r(10, 20, 30, 40);  // right 40, bottom 60
  EXPECT_TRUE(isPointInRect({10, 20}, r));
  // The right and bottom edges belong to the rectangle, as do the left and top ones.
  EXPECT_TRUE(isPointInRect({40, 60}, r));
  EXPECT_FALSE(isPointInRect({40.01, 60}, r));
  EXPECT_FALSE(isPointInRect({9.99, 30}, r));

  // The order is the order of preference: the logo for the brightness first, then the common one.
  EXPECT_EQ(logoAssetCandidatesForBrightness(Brightness::dark),
            (QStringList{"assets/logo_dark.png", "assets/logo.png"}));
  EXPECT_EQ(logoAssetCandidatesForBrightness(Brightness::light),
            (QStringList{"assets/logo_light.png", "assets/logo.png"}));
  EXPECT_EQ(getIncomingOnlyHomeSize(), QSize(282, 338));
  EXPECT_EQ(toShortString(ThemeMode::system), "system");
  EXPECT_EQ(textForm(DesktopType::fileTransfer), "DesktopType.fileTransfer");
  EXPECT_EQ(textForm(UriLinkType::remoteDesktop), "UriLinkType.remoteDesktop");
  EXPECT_EQ(textForm(WindowType::RemoteDesktop), "WindowType.RemoteDesktop");
  EXPECT_EQ(windowTypeFromName("Terminal"), WindowType::Terminal);
  // Names are matched with their case, and an unknown name gives no value, whereas an index out of
  // range gives Unknown.
  EXPECT_EQ(windowTypeFromName("terminal"), std::nullopt);
  EXPECT_EQ(windowTypeFromIndex(9), WindowType::Unknown);
  EXPECT_EQ(windowTypeFromIndex(-1), WindowType::Unknown);
}

TEST(MatchPeer, LowerCasedFieldsContainTheSearchTextAsGiven) {
  Peer p{.id = "123456789", .username = "Ana", .hostname = "Office-PC", .alias = "MyBox", .note = "Quarterly REPORT"};
  struct Case {
    const char* search;
    PeerTabIndex tab;
    bool match;
  };
  // The fields are lower-cased but the search text is not, so a caller has to lower-case it first.
  // The note is searched in the ab and group tabs and ignored in recent.
  const Case cases[] = {
      {"", PeerTabIndex::recent, true},       {"mybox", PeerTabIndex::recent, true},
      {"MyBox", PeerTabIndex::recent, false},  // the search text is not lower-cased
      {"office", PeerTabIndex::fav, true},    {"ana", PeerTabIndex::lan, true},
      {"4567", PeerTabIndex::recent, true},   {"report", PeerTabIndex::recent, false},
      {"report", PeerTabIndex::ab, true},     {"report", PeerTabIndex::group, true},
      {"zzz", PeerTabIndex::ab, false},
  };
  for (auto c : cases) EXPECT_EQ(matchPeer(c.search, p, c.tab), c.match) << c.search;
}

TEST(WindowTitles, PerKindWithTheProductName) {
  // Terminal has no title of its own and shows the plain product name, as do an unknown and an
  // absent kind.
  const std::pair<std::optional<WindowType>, const char*> cases[] = {
      {WindowType::Main, "Korvane"},
      {WindowType::FileTransfer, "File Transfer - Korvane"},
      {WindowType::ViewCamera, "View Camera - Korvane"},
      {WindowType::PortForward, "Port Forward - Korvane"},
      {WindowType::RemoteDesktop, "Remote Desktop - Korvane"},
      {WindowType::Terminal, "Korvane"},
      {WindowType::Unknown, "Korvane"},
      {std::nullopt, "Korvane"},
  };
  for (auto [t, title] : cases) EXPECT_EQ(getWindowName(t), title);
}

class HelpersTest : public ContextTest {};

TEST_F(HelpersTest, TabLabelsAddTheHostNameUnlessTheLabelHasIt) {
  struct Case {
    const char* alias;
    const char* peerJson;
    const char* label;
    bool logged;
  };
  // The host name is looked for in the label without regard to case and appended after an @ when
  // it is missing. An empty alias falls back to the ID, so host "12" adds nothing to "123". A host
  // that is empty, absent or not text is passed over silently; a reply that cannot be read, or has
  // no info, is logged.
  const Case cases[] = {
      {"My office-pc box", R"({"info":{"hostname":"OFFICE-PC"}})", "My office-pc box", false},
      {"Work", R"({"info":{"hostname":"office-pc"}})", "Work@office-pc", false},
      {"", R"({"info":{"hostname":"office-pc"}})", "123@office-pc", false},
      {"", R"({"info":{"hostname":"12"}})", "123", false},  // the ID contains it
      {"Work", R"({"info":{"hostname":""}})", "Work", false},
      {"Work", R"({"info":{"hostname":7}})", "Work", false},
      {"Work", R"({"info":{}})", "Work", false},
      {"Work", R"({"info":)", "Work", true},
      {"Work", "", "Work", true},
      {"Work", R"([1])", "Work", true},
      {"Work", R"({"id":"123"})", "Work", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peerJson);
    standin::scenario({{"calls", {{"main_get_peer_sync", {{"value", c.peerJson}}}}}});
    auto& ctx = boundContext();
    DebugLog::Capture log(ctx.log());
    EXPECT_EQ(getDesktopTabLabel(ctx, "123", c.alias), c.label);
    EXPECT_EQ(calls("main_get_peer_sync").back(), json({{"id", "123"}}));
    EXPECT_EQ(log.contains("Failed to get hostname: "), c.logged);
    // The count also rules out any other line, so quiet rows have to stay fully quiet.
    EXPECT_EQ(log.lines().size(), c.logged ? 1u : 0u);
  }
}

TEST_F(HelpersTest, WindowNamesWithAPeer) {
  standin::scenario({{"calls",
                      {{"main_get_peer_sync", {{"value", R"({"info":{"hostname":"box"}})"}}},
                       {"main_get_peer_option_sync", {{"value", "Home"}}}}}});
  auto& ctx = boundContext();
  EXPECT_EQ(getWindowName(ctx), "Korvane");
  // The context's own kind is the default for the titles below, until a kind is passed explicitly
  // as in the ViewCamera call.
  ctx.kWindowType = WindowType::RemoteDesktop;
  EXPECT_EQ(getWindowName(ctx), "Remote Desktop - Korvane");
  // The parts are the stored alias, the host name from the peer's data, the window kind and the
  // product name.
  EXPECT_EQ(getWindowNameWithId(ctx, "123"), "Home@box - Remote Desktop - Korvane");
  EXPECT_EQ(getWindowNameWithId(ctx, "123", WindowType::ViewCamera), "Home@box - View Camera - Korvane");
  EXPECT_EQ(calls("main_get_peer_option_sync").back(), json({{"id", "123"}, {"key", "alias"}}));
}

TEST_F(HelpersTest, PrinterNamesWithoutTheSystemsOwnPrinter) {
  struct Case {
    const char* answer;
    QStringList names;
    bool logged;
  };
  // The system's own printer is matched by its exact name, so a lower-case spelling or a trailing
  // space keeps an entry. One element that is not text voids the whole list: ["HP",3] gives
  // nothing, not HP. An empty answer counts as no printers and is not logged.
  const Case cases[] = {
      {R"(["HP LaserJet","Korvane Printer","Canon"])", {"HP LaserJet", "Canon"}, false},
      {R"(["korvane printer","Korvane Printer "])", {"korvane printer", "Korvane Printer "}, false},
      {"", {}, false},
      {"[]", {}, false},
      {R"({"a":1})", {}, true},
      {R"("HP")", {}, true},
      {R"(["HP",3])", {}, true},
      {R"(["HP")", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    standin::scenario({{"calls",
                        {{"main_get_printer_names", {{"value", c.answer}}},
                         {"main_get_app_name_sync", {{"value", "Korvane"}}}}}});
    auto& ctx = boundContext();
    DebugLog::Capture log(ctx.log());
    EXPECT_EQ(getPrinterNames(ctx), c.names);
    EXPECT_EQ(log.contains("failed to parse printer names, err: "), c.logged);
  }
}

TEST_F(HelpersTest, VersionsCompareThroughTheCore) {
  // The answers are handed out in call order, so the left version has to be asked for first. As
  // plain text 1.10.0 would sort before 1.2.3; the numbers 1002003 and 1010000 put them right.
  standin::scenario({{"calls", {{"version_to_number",
                                 {{"sequence", json::array({{{"value", 1002003}}, {{"value", 1010000}}})}}}}}});
  auto& ctx = boundContext();
  EXPECT_LT(versionCmp(ctx, "1.2.3", "1.10.0"), 0);
  auto asked = calls("version_to_number");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], json({{"v", "1.2.3"}}));
}

TEST_F(HelpersTest, TheVantileInputSource) {
  standin::scenario({{"calls", {{"main_get_input_source", {{"value", "Input source 2"}}}}}});
  auto& ctx = boundContext();
  EXPECT_TRUE(isInputSourceVantile(ctx));
  // The second question is answered from the first one's result, which the single core call below
  // proves.
  EXPECT_TRUE(isInputSourceVantile(ctx));
  EXPECT_EQ(calls("main_get_input_source").size(), 1u);
}

TEST(TextFields, UpdatesKeepAWholeSelection) {
  app();
  TextController f;
  f.text = "old";
  // Offsets 0 to 3 cover all of "old", which is what makes this a whole selection. The composing
  // range is set as well, to see it dropped.
  f.selectionStart = 0;
  f.selectionEnd = 3;
  f.composingStart = 1;
  f.composingEnd = 2;
  int notified = 0;
  f.addListener([&] { ++notified; });
  updateTextAndPreserveSelection(f, "newer");
  EXPECT_EQ(f.text, "newer");
  EXPECT_EQ(std::make_pair(f.selectionStart, f.selectionEnd), std::make_pair(0, 5));
  EXPECT_EQ(f.composingStart, -1);
  // Text, selection and composing range change under one notification, so a listener does not see
  // a half-updated field.
  EXPECT_EQ(notified, 1);

  f.selectionStart = f.selectionEnd = 2;  // only a caret
  updateTextAndPreserveSelection(f, "x");
  // A caret is not a whole selection, so the offsets are cleared instead of being carried over to
  // a text that may be shorter.
  EXPECT_EQ(std::make_pair(f.selectionStart, f.selectionEnd), std::make_pair(-1, -1));
}

TEST(PeriodicImmediate, RunsAtOnceThenEveryPeriod) {
  VirtualTimerService t;
  std::vector<int64_t> runs;
  Timer timer = periodicImmediate(t, 1000, [&]() -> QCoro::Task<> {
    runs.push_back(t.nowMs());
    co_return;
  });
  // Creating the timer does not call the function yet; the first run is due at time 0 and happens
  // when the service next runs what is due.
  EXPECT_TRUE(runs.empty());
  t.runDue();
  EXPECT_EQ(runs, (std::vector<int64_t>{0}));
  t.advance(3000);
  // One large step still makes the runs one by one, each seeing its own due time and not the end
  // of the step.
  EXPECT_EQ(runs, (std::vector<int64_t>{0, 1000, 2000, 3000}));
  timer.cancel();
  t.advance(5000);
  EXPECT_EQ(runs.size(), 4u);
}

TEST_F(HelpersTest, KeepAwakeWhileAnyPageWantsIt) {
  std::vector<bool> lock;
  InstanceSeams seams;
  // Records the calls that reach the platform, so the test can count the changes and not just read
  // the state.
  seams.wakelock = [&](bool on) { lock.push_back(on); };
  auto& ctx = boundContext({}, std::move(seams));
  auto& w = ctx.wakelock();
  w.enable("page-a");
  w.enable("page-b");
  EXPECT_TRUE(w.held());
  w.disable("page-a");
  EXPECT_TRUE(w.held());
  w.disable("page-b");
  EXPECT_FALSE(w.held());
  // Releasing a page that holds nothing is allowed and must not reach the platform a second time.
  w.disable("page-b");
  // Two pages give one switch on, with the first, and one switch off, with the last.
  EXPECT_EQ(lock, (std::vector<bool>{true, false}));
  EXPECT_EQ(calls("main_get_local_option").at(0), json({{"key", "keep-awake-during-outgoing-sessions"}}));

  // Waited for, so that the option is stored before the next page asks.
  QCoro::waitFor(ctx.bind().mainSetLocalOption("keep-awake-during-outgoing-sessions", "N"));
  w.enable("page-c");
  EXPECT_FALSE(w.held());
  // The refused page is not remembered either, so it leaves no key behind that would need a
  // release.
  EXPECT_TRUE(w.keys().empty());
  EXPECT_EQ(lock.size(), 2u);
}

}  // namespace
}  // namespace korvane::testing
