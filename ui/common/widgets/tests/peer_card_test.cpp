// The texts and marks of a peer card, the geometry of its tag dots, and the password a
// session started from a peer tab carries (against the stand-in core's peer options).
#include "common/widgets/peer_card.hpp"
#include "common/widgets/peers_view.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "instance_context_fixture.hpp"
#include "main/theme.hpp"
#include "models/ab_model.hpp"

#include <QPainter>
#include <QStyleOptionViewItem>

namespace korvane::testing {
namespace {

using Json = nlohmann::ordered_json;

// Text that isn't valid JSON makes parse throw, so a typo in one of the literals below fails its
// test instead of giving an empty peer.
Peer peerOf(const char* json) { return Peer::fromJson(Json::parse(json)); }

TEST(PeerCardTexts, NameLineAndDisplayName) {
  struct Case {
    const char* peer;
    bool hide;
    const char* nameLine;
    const char* display;
  };
  // An all-digit id is grouped in threes, so 123456789 reads "123 456 789", while a non-empty
  // alias replaces the id and keeps its spaces. The name line joins user and host with "@" only
  // when both are there. Hiding drops the user name even when no host is left, which gives an
  // empty line.
  const Case cases[] = {
      {R"({"id":"123456789","username":"","hostname":"box"})", false, "box", "123 456 789"},
      {R"({"id":"123456789","username":"ana","hostname":""})", false, "ana", "123 456 789"},
      {R"({"id":"12","username":"ana","hostname":"box","alias":"Front"})", false, "ana@box", "Front"},
      {R"({"id":"12","username":"ana","hostname":"box"})", true, "box", "12"},
      {R"({"id":"12","username":"ana","hostname":""})", true, "", "12"},
      {R"({"id":"ab12","alias":" spaced "})", false, "", " spaced "},
  };
  for (const Case& c : cases) {
    const Peer p = peerOf(c.peer);
    EXPECT_EQ(peerNameLine(p, c.hide), c.nameLine) << c.peer;
    EXPECT_EQ(peerDisplayName(p), c.display) << c.peer;
  }
}

TEST(PeerCardTexts, MarksNotesAndTags) {
  const Peer withPw = peerOf(R"({"id":"1","password":"pw","note":"n"})");
  const Peer noPw = peerOf(R"({"id":"1","note":""})");
  const int ab = static_cast<int>(PeerTabIndex::ab), recent = static_cast<int>(PeerTabIndex::recent);
  // The icon needs three things at once: the address-book tab, a false second argument and a
  // non-empty password. Each of the next three lines breaks exactly one of them.
  EXPECT_TRUE(shouldBuildPasswordIcon(ab, false, withPw));
  EXPECT_FALSE(shouldBuildPasswordIcon(ab, true, withPw));
  EXPECT_FALSE(shouldBuildPasswordIcon(recent, false, withPw));
  EXPECT_FALSE(shouldBuildPasswordIcon(ab, false, noPw));
  for (auto [tab, want] : {std::pair{PeerTabIndex::ab, true}, {PeerTabIndex::group, true}, {PeerTabIndex::fav, false},
                           {PeerTabIndex::recent, false}, {PeerTabIndex::lan, false}}) {
    EXPECT_EQ(showNote(tab, withPw), want);
    EXPECT_FALSE(showNote(tab, noPw));
  }
  // The brackets show which words pass through the translator: "Tags" does, the tag names do not.
  const auto tr = [](const QString& s) { return "<" + s + ">"; };
  EXPECT_EQ(peerTagsTooltip(noPw, tr), "");
  // Tags that are not texts show their text form.
  const Peer odd = peerOf(R"({"id":"1","tags":["a",3,null,{"k":1},true]})");
  EXPECT_EQ(peerTagTexts(odd), (QStringList{"a", "3", "null", R"({"k":1})", "true"}));
  EXPECT_EQ(peerTagsTooltip(odd, tr), R"(<Tags>: a, 3, null, {"k":1}, true)");
  // Thirty tags t0 to t29 tell two limits apart: frontN keeps 25 of them for the dots, while the
  // tooltip still joins all 30 and so holds 29 separators.
  Json many = Json::array();
  for (int i = 0; i < 30; ++i) many.push_back("t" + std::to_string(i));
  Peer thirty = peerOf(R"({"id":"1"})");
  thirty.tags = many;
  EXPECT_EQ(frontN(peerTagTexts(thirty)).size(), 25);
  EXPECT_EQ(peerTagsTooltip(thirty, tr).count(", "), 29);
  // Both peers have the id "1" and differ only in password and note, which must not affect the
  // colour.
  EXPECT_EQ(peerColor(withPw), peerColor(peerOf(R"({"id":"1"})")));
  EXPECT_EQ(peerColor(withPw).alpha(), 127);
}

// A card is drawn once and then copied until something it shows changes: after every
// change the copy is what drawing the card afresh gives, and an unchanged card is not
// drawn again.
TEST(PeerCardCache, TheCopyIsWhatAFreshDrawingGivesAfterEveryChange) {
  // Qt needs its application object before the first QWidget is constructed, so this call comes
  // first.
  app();
  QWidget light, dark;
  applyTheme(&light, false);
  applyTheme(&dark, true);
  // The steps below alter this object after the delegate is built and expect new drawings, so the
  // delegate has to work from the live state and not from a snapshot taken here.
  PeerCardState state;
  state.tab = PeerTabIndex::ab;
  PeerCardDelegate delegate(state);
  PeerRows rows;
  // Most steps edit this shared peer in place without telling the rows, so the delegate itself
  // must notice that the content differs from what it last drew.
  auto peer = std::make_shared<Peer>(peerOf(R"({"id":"123456789","username":"ana","hostname":"box","platform":"Linux",
                                                "note":"n1","tags":["work","home"]})"));
  rows.assign({{peer, false}});
  const QWidget* widget = &light;

  // Both over the same opaque background, as in the view.
  auto viaDelegate = [&](QRect cell) {
    // The image is 20 pixels larger than the cell in both directions and the cell is shifted by
    // 10, so a 10-pixel margin on every side also catches paint that strays outside the cell.
    QImage img(cell.size() + QSize(20, 20), QImage::Format_ARGB32_Premultiplied);
    img.fill(MyTheme::of(widget).pageBackground);
    QPainter p(&img);
    QStyleOptionViewItem o;
    o.rect = cell.translated(10, 10);
    o.widget = widget;
    delegate.paint(&p, o, rows.index(0));
    return img;
  };
  auto fresh = [&](QRect cell) {
    QImage img(cell.size() + QSize(20, 20), QImage::Format_ARGB32_Premultiplied);
    img.fill(MyTheme::of(widget).pageBackground);
    QPainter p(&img);
    // This calls paintCard directly instead of going through paint. The counter is read anew at
    // the start of each step, so this drawing cannot upset the expected counts.
    delegate.paintCard(&p, PeerCardDelegate::cardRect(state.uiType, cell.translated(10, 10)), *peer, widget);
    return img;
  };
  // Returns the largest gap in a single red, green or blue value over all pixels. Alpha is left
  // out because both images start from the same background, and the images must be equal in size.
  auto largestDifference = [](const QImage& a, const QImage& b) {
    int most = 0;
    for (int y = 0; y < a.height(); ++y)
      for (int x = 0; x < a.width(); ++x) {
        const QColor ca = a.pixelColor(x, y), cb = b.pixelColor(x, y);
        most = std::max({most, std::abs(ca.red() - cb.red()), std::abs(ca.green() - cb.green()),
                         std::abs(ca.blue() - cb.blue())});
      }
    return most;
  };
  auto change = [&](PeerRow row) { rows.assign({row}); };

  struct Step {
    const char* what;
    std::function<void()> apply;
    bool drawnBefore = false;  // back to a card already drawn: its copy serves
  };
  // The steps build on each other, so their order matters. The note must change before the tab
  // without notes is chosen, and the "more" mark needs the hovered id set one step earlier.
  // "Pointer gone" leaves moreHovered true yet expects the copy made at the "tags" step, so that
  // flag counts only on a hovered card, and older copies must survive later drawings.
  const Step steps[] = {
      {"first drawing", [] {}},
      {"online", [&] { peer->online = true; change({peer, true}); }},
      {"alias", [&] { peer->alias = "Front desk"; }},
      {"host name", [&] { peer->hostname = "other-host"; }},
      {"user name hidden", [&] { state.hideUserName = true; }},
      {"note", [&] { peer->note = "second note"; }},
      {"tab without notes", [&] { state.tab = PeerTabIndex::recent; }},
      {"platform", [&] { peer->platform = "Windows"; }},
      {"tags", [&] { peer->tags = nlohmann::ordered_json::array({"a", "b", "c"}); }},
      {"hovered", [&] { state.hoveredId = peer->id; }},
      {"more hovered", [&] { state.moreHovered = true; }},
      {"pointer gone", [&] { state.hoveredId.clear(); }, true},
      {"dark theme", [&] { widget = &dark; }},
      {"tile layout", [&] { state.uiType = PeerUiType::tile; }},
      {"list layout", [&] { state.uiType = PeerUiType::list; }},
  };
  for (const Step& step : steps) {
    step.apply();
    const QSize cellSize = state.uiType == PeerUiType::list ? QSize(700, 51) : PeerCardDelegate::cellSize(state.uiType, 0);
    const QRect cell(QPoint(0, 0), cellSize);
    const int before = delegate.cardsDrawn();
    const QImage first = viaDelegate(cell);
    // A state seen for the first time costs one drawing, a state returned to costs none.
    const int drawn = step.drawnBefore ? before : before + 1;
    EXPECT_EQ(delegate.cardsDrawn(), drawn) << step.what << ": a change draws the card afresh";
    const QImage again = viaDelegate(cell);
    EXPECT_EQ(delegate.cardsDrawn(), drawn) << step.what << ": an unchanged card is copied";
    EXPECT_EQ(again, first) << step.what;
    // Antialiased edges composed over the background may round one step apart.
    EXPECT_LE(largestDifference(first, fresh(cell)), 2) << step.what;
  }
}

TEST(TagPainterGeometry, DotsRunLeftFromTheOrigin) {
  const QColor a(Qt::red), b(Qt::green);
  struct Case {
    double radius;
    int tags;
    QRectF bounds;
  };
  // Dot k, counted from 1, has its centre at x = -(radius + 1) * k and y = radius. With radius 4
  // and two tags the centres are -5 and -10, so the bounds run from -14 to -1, a width of 13. With
  // 25 tags the last centre is -125 and the left edge -129.
  const Case cases[] = {
      {4, 1, QRectF(-9, 0, 8, 8)},         // one whole dot, its right edge 1 left of the origin
      {3, 1, QRectF(-7, 0, 6, 6)},
      {4, 2, QRectF(-14, 0, 13, 8)},       // the first tag whole, radius + 1 further left
      {4, 25, QRectF(-129, 0, 128, 8)},    // 30 tags are cut to 25 before painting
  };
  for (const Case& c : cases) {
    std::vector<QColor> colors;
    // Only the first tag is red, so the colour check below shows where that tag ended up in the
    // drawing order.
    for (int i = 0; i < c.tags; ++i) colors.push_back(i ? b : a);
    TagPainter painter(c.radius, colors);
    const auto dots = painter.dots();
    ASSERT_EQ(dots.size(), static_cast<std::size_t>(c.tags));
    const QRectF got = painter.bounds();
    EXPECT_NEAR(got.left(), c.bounds.left(), 0.01) << c.tags;
    EXPECT_NEAR(got.right(), c.bounds.right(), 0.01) << c.tags;
    EXPECT_NEAR(got.top(), c.bounds.top(), 0.01) << c.tags;
    EXPECT_NEAR(got.bottom(), c.bounds.bottom(), 0.01) << c.tags;
    // The first tag is drawn last, whole and leftmost, in its own colour.
    EXPECT_EQ(dots.back().second, a);
    const double r = c.radius;
    const double lastX = -(r + 1) * c.tags;
    // Tests a point half a unit inside the left edge of the leftmost dot: for radius 4 and 25 tags
    // that is -125 - 4 + 0.5 = -128.5.
    EXPECT_TRUE(dots.back().first.contains(QPointF(lastX - r + 0.5, r)));
    if (c.tags >= 2) {
      // The crescent: filled on its right, bitten on its left where the neighbour is.
      const QPainterPath& crescent = dots.front().first;
      const double x = -(r + 1);
      EXPECT_TRUE(crescent.contains(QPointF(x + r - 0.5, r)));
      EXPECT_FALSE(crescent.contains(QPointF(x - r + 0.5, r)));
      // With radius 4 this crescent is centred at -5 and its neighbour ends at -6. The point -5.5
      // lies outside the neighbour and must still be empty, so the bite is wider than the
      // neighbour and leaves a gap between the dots.
      EXPECT_FALSE(crescent.contains(QPointF(x - 0.5, r)));
      // Near the top of the circle, just right of its centre, the bite no longer reaches, so the
      // crescent is filled there.
      EXPECT_TRUE(crescent.contains(QPointF(x + 0.5, r - r * 0.9)));
    }
  }
}

class ConnectInPeerTabTest : public ContextTest {};

TEST_F(ConnectInPeerTabTest, PasswordAndAliasRules) {
  auto& ctx = boundContext();
  AbEnv env;
  env.core = &ctx.platformFFI();
  env.log = &ctx.log();
  AbModel ab(env);
  AbProfile withDefault;
  withDefault.name = "Team";
  withDefault.info = Json{{"password", "book-default"}};
  AbProfile plain;
  plain.name = "Plain";
  // The last constructor argument is true for the personal book and false for the shared ones.
  ab.books.put(kPersonalAbName, std::make_shared<Ab>(ab, AbProfile{}, true));
  ab.books.put("Team", std::make_shared<Ab>(ab, withDefault, false));
  ab.books.put("Plain", std::make_shared<Ab>(ab, plain, false));

  struct Case {
    const char* label;
    QString book;
    PeerTabIndex tab;
    const char* peer;
    QString password;
    bool shared;
  };
  // The peer's own password wins over the book's default, and both count only on the address-book
  // tab of a shared book. None of these peers has an alias, so the table writes none and the alias
  // count below starts from zero.
  const Case cases[] = {
      {"personal book never sends one", kPersonalAbName, PeerTabIndex::ab, R"({"id":"1","password":"pw"})", "", false},
      {"shared book sends the peer's", "Team", PeerTabIndex::ab, R"({"id":"1","password":"pw"})", "pw", true},
      {"else the book's default", "Team", PeerTabIndex::ab, R"({"id":"1"})", "book-default", true},
      {"no default: none", "Plain", PeerTabIndex::ab, R"({"id":"1"})", "", false},
      {"recent tab: none", "Team", PeerTabIndex::recent, R"({"id":"1","password":"pw"})", "", false},
      {"favourites: none", "Team", PeerTabIndex::fav, R"({"id":"1","password":"pw"})", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ab.currentName = c.book;
    auto p = std::make_shared<Peer>(peerOf(c.peer));
    ConnectExtras x = QCoro::waitFor(peerTabConnectExtras(ctx, &ab, p, c.tab));
    // The fallbacks "?" and true differ from the values expected where nothing is sent, so those
    // rows demand an explicit empty password and an explicit false, not missing values.
    EXPECT_EQ(x.password.value_or("?"), c.password);
    EXPECT_EQ(x.isSharedPassword.value_or(true), c.shared);
  }

  // An address-book alias becomes the local alias only while that is empty.
  ab.currentName = "Team";
  auto aliased = std::make_shared<Peer>(peerOf(R"({"id":"77","alias":"Lab"})"));
  QCoro::waitFor(peerTabConnectExtras(ctx, &ab, aliased, PeerTabIndex::ab));
  auto set = calls("main_set_peer_alias");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0]["id"], "77");
  EXPECT_EQ(set[0]["alias"], "Lab");
  // Storing the alias as a peer option does not go through main_set_peer_alias, so the count of
  // that call stays at one unless the code under test writes again.
  await(ctx.bind().mainSetPeerOption("78", "alias", "Mine"));
  auto kept = std::make_shared<Peer>(peerOf(R"({"id":"78","alias":"Lab"})"));
  QCoro::waitFor(peerTabConnectExtras(ctx, &ab, kept, PeerTabIndex::ab));
  EXPECT_EQ(calls("main_set_peer_alias").size(), 1u);
  // Outside the address-book tab nothing is written.
  QCoro::waitFor(peerTabConnectExtras(ctx, &ab, aliased, PeerTabIndex::fav));
  EXPECT_EQ(calls("main_set_peer_alias").size(), 1u);
}

}  // namespace
}  // namespace korvane::testing
