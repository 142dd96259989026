// The peer's records as the core describes them: display objects and their scale, the
// offered resolutions, the limits on what a peer may make the UI keep, and the hand-over
// text of a running session, read back by an independent JSON reader.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/debug_log.hpp"
#include "models/session_model/peer_info.hpp"

namespace korvane::testing {
namespace {

using json = nlohmann::ordered_json;

// The scale is width divided by scaled_width: 3840 / 1920 gives 2.0, whether the value comes as a
// number or as text. 3840 / 7680 would be 0.5, yet 1.0 is expected with nothing logged, so a ratio
// below one is a valid input that does not shrink the display. Zero, negative, non-numeric and
// fractional values also end at 1.0, but with a log line.
TEST(PeerInfoRecords, ScaledWidthGivesTheDisplayScale) {
  struct Case {
    json scaled;
    double scale;
    bool logged;
  } cases[] = {{1920, 2.0, false}, {"1920", 2.0, false}, {3840, 1.0, false}, {7680, 1.0, false},
               {0, 1.0, true},     {-5, 1.0, true},      {"abc", 1.0, true},  {1920.5, 1.0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scaled.dump());
    DebugLog log;
    DebugLog::Capture cap(log);
    // A bad scaled_width does not reject the record: the display must still come back, just with
    // the default scale.
    auto d = evtToDisplay({{"width", 3840}, {"height", 2160}, {"scaled_width", c.scaled}}, &log);
    ASSERT_TRUE(d);
    EXPECT_DOUBLE_EQ(d->scale, c.scale);
    // The message quotes text without its JSON quotes, so strings go through get() while other
    // values use dump(). Comparing contains() with c.logged also fails when a good value is
    // logged.
    EXPECT_EQ(cap.contains("Invalid scaled_width (" + (c.scaled.is_string() ? c.scaled.get<std::string>()
                                                                             : c.scaled.dump()) +
                           ") or width (3840), using default scale 1.0"),
              c.logged);
  }
}

TEST(PeerInfoRecords, DisplayListsAreReadWithDefaultsWithinTheirLimits) {
  // Missing fields take their defaults.
  auto list = parseDisplays(R"([{}, {"x": -1920, "y": 10.5, "width": 1920, "height": 1080, "cursor_embedded": 1,
                                   "original_width": 0, "original_height": 0}])",
                            nullptr, nullptr);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // The empty object takes 1080 by 720, and -1 as its original width. That makes -1 a legal "not
  // given" value, while -2 in the bad cases below is out of range.
  EXPECT_EQ((*list)[0].width, 1080);
  EXPECT_EQ((*list)[0].height, 720);
  EXPECT_EQ((*list)[0].originalWidth, -1);
  EXPECT_FALSE((*list)[0].cursorEmbedded);
  EXPECT_EQ((*list)[1].x, -1920);
  EXPECT_EQ((*list)[1].y, 10.5);
  // The input holds the number 1 here, not a JSON boolean, and it still counts as true.
  EXPECT_TRUE((*list)[1].cursorEmbedded);
  // An original size of 0 by 0 does not match the actual 1920 by 1080, so it is not taken as a
  // wildcard.
  EXPECT_FALSE((*list)[1].isOriginalResolution());

  // Empty objects are valid displays, as shown above, so the count of 17 is the sole reason left
  // for refusing this list.
  json seventeen = json::array();
  for (int i = 0; i < 17; ++i) seventeen.push_back(json::object());
  struct Bad {
    std::string text;
    const char* why;
  } bad[] = {{"{}", "displays is not a list"},
             {"not json", "malformed displays at byte 2"},
             {seventeen.dump(), "too many displays (17, at most 16)"},
             {R"([{"width": "1920"}])", "display \"width\" is not an integer"},
             {R"([{"width": 16385}])", "display \"width\" out of range"},
             {R"([{"height": 0}])", "display \"height\" out of range"},
             {R"([{"x": "0"}])", "display \"x\" is not a number"},
             {R"([{"x": 1e300}])", "display \"x\" out of range"},
             {R"([{"original_width": -2}])", "display \"original_width\" out of range"},
             {R"([1])", "a display is not an object"}};
  // One bad display refuses the whole list instead of being skipped, unlike the resolutions in the
  // next test. The reason string starts empty in each round, so no text can carry over from an
  // earlier case.
  for (const auto& b : bad) {
    std::string why;
    EXPECT_FALSE(parseDisplays(b.text, nullptr, &why)) << b.text;
    EXPECT_EQ(why, b.why) << b.text;
  }
}

// Three of the nine entries survive. Zero, negative, fractional and textual sizes, a missing width
// and the bare 7 are dropped without failing the call. For equal widths the taller one comes
// first: 1920x1200 precedes 1920x1080 although it arrives later.
TEST(PeerInfoRecords, ResolutionsAreFilteredAndSortedWidestFirst) {
  std::string why;
  auto r = parseResolutions(R"({"resolutions": [{"width": 1280, "height": 720}, {"width": 1920, "height": 1080},
      {"width": 1920, "height": 1200}, {"width": 0, "height": 0}, {"width": -1, "height": 5},
      {"width": 1024.5, "height": 768}, {"width": "800", "height": 600}, {"height": 600}, 7]})",
                            &why);
  ASSERT_TRUE(r) << why;
  std::vector<std::string> texts;
  for (auto& x : *r) texts.push_back(x.toString());
  EXPECT_EQ(texts, (std::vector<std::string>{"Resolution(1920,1200)", "Resolution(1920,1080)", "Resolution(1280,720)"}));
  // A bare list is accepted as well as an object with a "resolutions" key. An object without that
  // key, or a plain number, fails as a whole.
  EXPECT_TRUE(parseResolutions(R"([{"width": 800, "height": 600}])", &why));
  EXPECT_FALSE(parseResolutions(R"({"other": []})", &why));
  EXPECT_FALSE(parseResolutions("7", &why));
  json many = json::array();
  // The entries are identical on purpose: the message must report 257, so the limit applies to the
  // raw count and not to distinct sizes.
  for (int i = 0; i < 257; ++i) many.push_back({{"width", 800}, {"height", 600}});
  EXPECT_FALSE(parseResolutions(many.dump(), &why));
  EXPECT_EQ(why, "too many resolutions (257, at most 256)");
}

// Runs a script on the input through a temporary file, whose path is sys.argv[1], and returns what
// it prints. The script is placed between single quotes for the shell, so it must not contain any
// itself. Standard error is not captured; a script that fails before printing shows up as an empty
// result in the caller's comparison.
std::string python(const std::string& script, const std::string& input) {
  // mkstemp replaces the six X characters in place, which is why this is a writable array and not
  // a pointer to a literal.
  char path[] = "/tmp/korvane-cached-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  FILE* f = fdopen(fd, "w");
  fputs(input.c_str(), f);
  // Closing flushes the buffered text and releases the descriptor. Without it the child process
  // could read an empty or partial file.
  fclose(f);
  std::string cmd = "/usr/bin/python3 -c '" + script + "' " + path;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  // pclose waits for the child to end, so the file can be removed afterwards.
  if (p) pclose(p);
  std::remove(path);
  return out;
}

TEST(PeerInfoRecords, CachedPeerDataTextKeepsItsKeyOrderAndReadsBack) {
  CachedPeerData d;
  d.updatePrivacyMode = {{"k", "v"}};
  // "displays" holds JSON text as a plain string, so the round trip also covers quotes that must
  // be escaped inside the outer JSON.
  d.peerInfo = {{"name", "peer_info"}, {"current_display", "1"}, {"displays", R"([{"width":8}])"}};
  d.lastCursorId = {{"name", "cursor_id"}, {"id", "17"}};
  d.permissions = {{"keyboard", false}, {"clipboard", true}};
  d.secure = true;
  d.direct = false;
  d.streamType = "Relay";
  std::string text = d.toString();
  // Python's reader keeps the key order; the text is compact.
  std::string seen = python(
      "import json,sys; d=json.load(open(sys.argv[1])); print(list(d)); print(d[\"permissions\"], d[\"secure\"], "
      "d[\"direct\"], d[\"streamType\"], d[\"peerInfo\"][\"current_display\"]); "
      "print(json.dumps(d, separators=(\",\",\":\"), ensure_ascii=False) == open(sys.argv[1]).read())",
      text);
  // The top-level keys must appear in this fixed order. The permissions come out alphabetically
  // although "keyboard" was set first. The last True means that Python's own compact dump equals
  // the text character for character, so there is no extra whitespace.
  EXPECT_EQ(seen,
            "['updatePrivacyMode', 'peerInfo', 'lastCursorId', 'permissions', 'secure', 'direct', 'streamType']\n"
            "{'clipboard': True, 'keyboard': False} True False Relay 1\nTrue\n");
  auto back = CachedPeerData::fromString(text, nullptr);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->updatePrivacyMode, d.updatePrivacyMode);
  EXPECT_EQ(back->peerInfo, d.peerInfo);
  EXPECT_EQ(back->lastCursorId, d.lastCursorId);
  EXPECT_EQ(back->permissions, d.permissions);
  EXPECT_EQ(back->secure, true);
  EXPECT_EQ(back->direct, false);
  EXPECT_EQ(back->streamType, "Relay");

  json bad = json::parse(text);
  struct Case {
    const char* key;
    json value;
    const char* line;
  } cases[] = {{"secure", "true", "Failed to parse CachedPeerData: \"secure\" is not a boolean"},
               {"streamType", 1, "Failed to parse CachedPeerData: \"streamType\" is not a string"},
               {"permissions", {{"keyboard", "false"}},
                "Failed to parse CachedPeerData: permission \"keyboard\" is not a boolean"},
               {"peerInfo", json::array(), "Failed to parse CachedPeerData: \"peerInfo\" is not a map"}};
  // Each round spoils one key of an otherwise valid text, so the expected line can come from that
  // key alone. The values are near misses, such as the text "true" for a boolean, which must be
  // refused and not converted.
  for (const auto& c : cases) {
    json j = bad;
    j[c.key] = c.value;
    DebugLog log;
    DebugLog::Capture cap(log);
    EXPECT_FALSE(CachedPeerData::fromString(j.dump(), &log)) << c.key;
    EXPECT_TRUE(cap.contains(c.line)) << c.key;
  }
  DebugLog log;
  DebugLog::Capture cap(log);
  // Truncated JSON must fail through the return value and the log, not through an escaping
  // exception. The byte position is left out of the expected text.
  EXPECT_FALSE(CachedPeerData::fromString("{", &log));
  EXPECT_TRUE(cap.contains("Failed to parse CachedPeerData: malformed cached peer data at byte ")) << cap.lines().front();
}

TEST(PeerInfoRecords, PropertiesOfDisplaysAndAdditions) {
  PeerInfo pi;
  Display a, b;
  b.x = 1920;
  b.width = 3840;
  b.height = 2160;
  b.originalWidth = 1920;
  b.originalHeight = 1080;
  b.scale = 2;
  pi.displays = {a, b};
  pi.currentDisplay = 1;
  // The original 1920x1080 at scale 2 matches the actual 3840x2160, so the scale takes part in
  // this comparison.
  EXPECT_TRUE(pi.tryGetDisplayIfNotAllDisplay()->isOriginalResolution());
  EXPECT_EQ(pi.scaleOfDisplay(1), 2.0);
  // With two displays, 2 is one past the end. That index and -1 fall back to 1.0 instead of
  // failing.
  EXPECT_EQ(pi.scaleOfDisplay(2), 1.0);
  EXPECT_EQ(pi.scaleOfDisplay(-1), 1.0);
  // The rectangle holds edges, not a size: the right edge is 1920 + 3840 = 5760. The scale of 2 is
  // not applied.
  EXPECT_EQ(pi.getDisplayRect(1), (RemoteRect{1920, 0, 5760, 2160}));
  // -1 selects all displays. There is then no single display or rectangle to return, while
  // getCurDisplays() yields both.
  pi.currentDisplay = -1;
  EXPECT_FALSE(pi.tryGetDisplayIfNotAllDisplay());
  EXPECT_FALSE(pi.getDisplayRect(-1));
  EXPECT_EQ(pi.getCurDisplays().size(), 2u);
  pi.platform = "Windows";
  // The platform name alone is not enough; the answer changes once the additions carry
  // is_installed.
  EXPECT_FALSE(pi.isInstalled());
  pi.platformAdditions = {{"is_installed", true}, {"idd_impl", "korvane_idd"}, {"korvane_virtual_displays", {1, 2}},
                          {"amyuni_virtual_displays", 3}, {"is_wayland", "true"}};
  EXPECT_TRUE(pi.isInstalled());
  EXPECT_TRUE(pi.isKorvaneIdd());
  EXPECT_FALSE(pi.isAmyuniIdd());
  EXPECT_EQ(pi.KorvaneVirtualDisplays(), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(pi.amyuniVirtualDisplayCount(), 3);
  EXPECT_FALSE(pi.isWayland());  // only the JSON true counts
}

}  // namespace
}  // namespace korvane::testing
