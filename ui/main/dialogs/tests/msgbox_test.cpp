// Message boxes: the plan of buttons, icon and colour as a table; the text and link rules;
// then the boxes themselves on a window, driven with keys, clicks and the virtual clock.
#include <QLabel>
#include <QLineEdit>

#include <functional>
#include <set>

#include "dialog_fixture.hpp"
#include "main/main.hpp"
#include "main/theme.hpp"

namespace korvane::testing {
namespace {

using B = MsgBoxButton;
using I = MsgBoxIcon;

// Each row goes through decideMsgBox and is checked field by field. The type is read as words
// joined by dashes: "nook" takes OK away, "nocancel" takes Cancel away and "hasclose" adds Close,
// so "custom-nook-nocancel-hasclose" is left with Close alone.
TEST(MsgBoxPlanTest, TypesChooseButtonsIconAndColour) {
  struct Row {
    const char* type;
    const char* title;
    // A filled link puts jumpLink at the front of the list, as in the "custom-info-hasclose" row.
    // The insecure connection row has a link too but still gets just its own two buttons.
    const char* link;
    // The flags are filled by position: an optional hasCancel, then reconnect, then submit
    // time-out. An unset hasCancel leaves the choice to the type, which is why plain "error" has
    // no Cancel until a row passes true.
    MsgBoxFlags flags;
    std::vector<B> buttons;
    I icon;
    // Colour and icon are chosen separately, so a row needs both: "error-info" swaps the cross for
    // the info icon yet keeps the red of an error.
    QRgb color;
    // In these rows submit is true exactly where OK is listed, and cancel exactly where Cancel is
    // listed. Continue, Disconnect, Close and Reconnect count as neither.
    bool submit, cancel;
  };
  const MsgBoxFlags none{};
  const MsgBoxFlags reconnect{std::nullopt, true, false};
  const Row rows[] = {
      {"error", "Connection Error", "", reconnect, {B::reconnect, B::ok}, I::cross, 0xFFE04F5F, true, false},
      // Reconnect only under that exact title.
      {"error", "Error", "", reconnect, {B::ok}, I::cross, 0xFFE04F5F, true, false},
      {"error", "Connection Error", "", none, {B::ok}, I::cross, 0xFFE04F5F, true, false},
      {"custom-nook-nocancel-hasclose", "t", "", none, {B::close}, I::none, 0xFF2C8CFF, false, false},
      {"wait-remote-accept-nook", "t", "", none, {B::cancel}, I::hourglass, 0xFF2C8CFF, false, true},
      {"wait-uac", "t", "", none, {B::cancel, B::ok}, I::hourglass, 0xFF2C8CFF, true, true},
      {"connecting", "t", "", none, {B::cancel}, I::none, 0xFF2C8CFF, false, true},
      {"success", "t", "", none, {B::cancel}, I::check, 0xFF32BEA6, false, true},
      {"custom-success", "t", "", none, {B::cancel, B::ok}, I::check, 0xFF32BEA6, true, true},
      {"restarting", "t", "", none, {B::ok}, I::none, 0xFF2C8CFF, true, false},
      {"restarting-soon", "t", "", none, {B::cancel, B::ok}, I::none, 0xFF2C8CFF, true, true},
      {"custom-nocancel", "t", "", {std::nullopt, false, true}, {B::ok}, I::none, 0xFF2C8CFF, true, false},
      {"re-input-password", "t", "", none, {B::cancel, B::ok}, I::cross, 0xFFE04F5F, true, true},
      {"on-uac", "t", "", none, {B::cancel, B::ok}, I::admin, 0xFF2C8CFF, true, true},
      {"on-foreground-elevated", "t", "", none, {B::cancel, B::ok}, I::admin, 0xFF2C8CFF, true, true},
      // Later icon rules win: info over the cross.
      {"error-info", "t", "", none, {B::ok}, I::info, 0xFFE04F5F, true, false},
      {"custom-info-hasclose", "t", "https://a", none, {B::jumpLink, B::close, B::cancel, B::ok}, I::info,
       0xFF2C8CFF, true, true},
      // A given hasCancel holds over the rule.
      {"error", "t", "", {true, false, false}, {B::cancel, B::ok}, I::cross, 0xFFE04F5F, true, true},
      {"input", "t", "", {false, false, false}, {B::ok}, I::none, 0xFF2C8CFF, true, false},
      {"x-insecure-connection", "t", "l", none, {B::continueInsecure, B::disconnect}, I::none, 0xFF2C8CFF, false,
       false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.type) + " / " + r.title);
    MsgBoxPlan p = decideMsgBox(r.type, r.title, r.link, r.flags, DesktopType::remote);
    // The vectors are compared in order, so a row also fixes the sequence of the buttons: link,
    // Close, Cancel, then OK.
    EXPECT_EQ(p.buttons, r.buttons);
    EXPECT_EQ(p.icon, r.icon);
    // rgba() keeps the alpha byte, so the expected values must be written with 0xFF in front.
    EXPECT_EQ(p.color.rgba(), r.color);
    EXPECT_EQ(p.hasSubmit, r.submit);
    EXPECT_EQ(p.hasCancel, r.cancel);
  }
  // OK counts down with a submit time-out.
  EXPECT_TRUE(decideMsgBox("custom-nocancel", "", "", {std::nullopt, false, true}, DesktopType::remote).okCountsDown);
  EXPECT_FALSE(decideMsgBox("custom-nocancel", "", "", none, DesktopType::remote).okCountsDown);
}

// Two conditions must both hold: "error" ends the session on remote, but "custom-error" on remote
// does not, and neither does "error" on a port forward. An absent desktop type counts as an
// ordinary one.
TEST(MsgBoxPlanTest, SubmitEndsTheSessionExceptForCustomBoxesAndPortForwards) {
  struct Row {
    const char* type;
    std::optional<DesktopType> desktop;
    bool closes;
  };
  const Row rows[] = {
      {"error", DesktopType::remote, true},       {"error", DesktopType::main, true},
      {"custom-error", DesktopType::remote, false}, {"error", DesktopType::portForward, false},
      {"info", std::nullopt, true},
  };
  for (const Row& r : rows)
    EXPECT_EQ(decideMsgBox(r.type, "", "", {}, r.desktop).submitClosesSession, r.closes) << r.type;
}

// Text starting with "Failed" is cut at each ": ", so "Failed: " gives "Failed" and an empty
// piece. A first word ending in "_tip" is split from the rest at the space, while "tip_x more"
// stays whole.
TEST(MsgBoxTextTest, MessageTextsAreTranslatedInPieces) {
  struct Row {
    const char* text;
    std::vector<QString> pieces;
    const char* shown;
  };
  const Row rows[] = {
      {"Failed to connect: timed out: 5", {"Failed to connect", "timed out", "5"}, "<Failed to connect>: <timed out>: <5>"},
      {"Failed: a: b", {"Failed", "a", "b"}, "<Failed>: <a>: <b>"},
      // ": " at the start does not count.
      {"Failed", {"Failed"}, "<Failed>"},
      {"Failed to connect", {"Failed to connect"}, "<Failed to connect>"},
      {"Failed: ", {"Failed", ""}, "<Failed>: <>"},
      {"remote_tip some more words", {"remote_tip", "some more words"}, "<remote_tip> <some more words>"},
      {"remote_tip", {"remote_tip"}, "<remote_tip>"},
      {"tip_x more", {"tip_x more"}, "<tip_x more>"},
      {"Connection refused", {"Connection refused"}, "<Connection refused>"},
  };
  for (const Row& r : rows) {
    std::vector<QString> asked;
    // The callback stands in for the translator. It records each piece in the order asked and
    // wraps it in angle brackets, so the shown text reveals which parts were translated and which
    // separators were put back untouched.
    QString shown = translateMessageText(r.text, [&](const QString& t) {
      asked.push_back(t);
      return "<" + t + ">";
    });
    EXPECT_EQ(asked, r.pieces) << r.text;
    EXPECT_EQ(shown, r.shown) << r.text;
  }
}

TEST(MsgBoxTextTest, LinksAreFoundAndOpenWithoutTrailingStops) {
  struct Span {
    const char* text;
    bool link;
    // Read for link spans alone; the empty string in plain spans is just a filler.
    const char* target;
  };
  struct Row {
    const char* text;
    std::vector<Span> spans;
  };
  const Row rows[] = {
      {"no links here", {{"no links here", false, ""}}},
      {"see https://example.com/a.", {{"see ", false, ""}, {"https://example.com/a.", true, "https://example.com/a"}}},
      {"http://a.b?!, and https://c.d/x;y end",
       {{"http://a.b?!,", true, "http://a.b"}, {" and ", false, ""}, {"https://c.d/x;y", true, "https://c.d/x;y"},
        {" end", false, ""}}},
      {"ftp://x httpx://y", {{"ftp://x httpx://y", false, ""}}},
  };
  for (const Row& r : rows) {
    auto spans = dialogTextSpans(r.text);
    // This must be an ASSERT: the loop below indexes the expected spans by the actual count and
    // would run past their end if there were more spans than expected.
    ASSERT_EQ(spans.size(), r.spans.size()) << r.text;
    for (std::size_t i = 0; i < spans.size(); ++i) {
      EXPECT_EQ(spans[i].text, r.spans[i].text) << r.text;
      EXPECT_EQ(spans[i].link, r.spans[i].link) << r.text;
      if (spans[i].link) {
        EXPECT_EQ(spans[i].target, r.spans[i].target) << r.text;
      }
    }
  }
}

TEST(MsgBoxTextTest, OnlyHttpAndHttpsLinksOpen) {
  struct Row {
    const char* link;
    bool opens;
  };
  const Row rows[] = {
      {"http://example.com", true}, {"https://example.com/a?b=c", true}, {"httpfoo://example.com", false},
      {"http:example.com", false},  {"HTTPS://example.com", false},      {"https://", false},
      {"file:///etc/passwd", false}, {"", false},                         {"javascript:alert(1)", false},
      {"https://exa mple.com", false},
  };
  for (const Row& r : rows) EXPECT_EQ(isWebLink(r.link), r.opens) << r.link;
}

// The inherited fixture supplies the session, the window, the manager and the tabs. It also
// supplies two lists the tests read: closed, with the keys of tabs that were closed, and opened,
// with the links that were opened.
class MsgBoxTest : public DialogTest {};

TEST_F(MsgBoxTest, AConnectionErrorCountsDownToReconnectAndEnterEndsTheSession) {
  open({"multi_window", "1", R"({"type":1,"id":"p"})"}, 1);
  std::vector<bool> reconnects;
  // The callback gets the manager and the session id back from the box, along with a relay flag
  // that a plain press of Reconnect passes as false.
  msgBox(session, "error", "Connection Error", "Connection refused", "", *manager,
         {.reconnect = [&](OverlayDialogManager& m, const QUuid& id, bool relay) {
            EXPECT_EQ(&m, manager);
            EXPECT_EQ(id, session);
            reconnects.push_back(relay);
          },
          .reconnectTimeout = 4});
  pump();
  // The tag holds an id, the type, the title and the text, joined by dashes. Boxes that differ in
  // any of these have different tags, so the tag tells which box is open.
  const QString tag = "3f2504e0-4f89-41d3-9a0c-0305e82c3301-error-Connection Error-Connection refused-";
  EXPECT_EQ(manager->tags(), std::vector<QString>{tag});
  CustomAlertDialog* f = topFrame();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(buttonNames(f), (std::vector<QString>{"Reconnect", "OK"}));
  auto* reconnect = button<DialogCountDownButton>(f, "Reconnect");
  EXPECT_EQ(reconnect->text(), "Reconnect (4s)");
  // The virtual clock moves only when told to, so one advance of 1000 ms is one tick of the count
  // and the test never waits in real time.
  clock().advance(1000);
  EXPECT_EQ(reconnect->text(), "Reconnect (3s)");
  saveShot(window, "msgbox-connection-error");
  // The button counts on but never presses itself.
  clock().advance(10000);
  // Eleven seconds have passed on a four second count, so the label must stop at zero and not go
  // negative.
  EXPECT_EQ(reconnect->text(), "Reconnect (0s)");
  EXPECT_TRUE(reconnects.empty());
  // Pressed once, it is disabled.
  click(reconnect);
  click(reconnect);
  // Two clicks leave one entry: the second lands on a button that is already disabled.
  EXPECT_EQ(reconnects, std::vector<bool>{false});
  EXPECT_FALSE(reconnect->isEnabled());
  // Escape does nothing: there is no Cancel.
  key(Qt::Key_Escape);
  EXPECT_EQ(manager->tags(), std::vector<QString>{tag});
  // Enter presses OK. No onSubmit was given and "error" is not a custom box, so the session's tab
  // "t0" is closed as well.
  key(Qt::Key_Return);
  EXPECT_TRUE(manager->tags().empty());
  EXPECT_EQ(closed, std::vector<QString>{"t0"});

  // Pressed during the count, the button stops counting where it was.
  msgBox(session, "error", "Connection Error", "Connection refused", "", *manager,
         {.reconnect = [&](OverlayDialogManager&, const QUuid&, bool relay) { reconnects.push_back(relay); },
          .reconnectTimeout = 4});
  pump();
  reconnect = button<DialogCountDownButton>(topFrame(), "Reconnect");
  ASSERT_NE(reconnect, nullptr);
  clock().advance(1000);
  click(reconnect);
  EXPECT_EQ(reconnects, (std::vector<bool>{false, false}));
  clock().advance(10000);
  // One second was counted before the press, so 4 - 1 = 3 stays on the label however far the clock
  // then moves. The label and remaining() must agree.
  EXPECT_EQ(reconnect->text(), "Reconnect (3s)");
  EXPECT_EQ(reconnect->remaining(), 3);
  EXPECT_EQ(reconnects.size(), 2u);
}

// A key works only if the box has the matching button. "custom" closes on Enter without ending the
// session, "input" on Enter does both, and "input" on Escape merely closes.
TEST_F(MsgBoxTest, KeysFollowTheButtonsTheBoxHas) {
  struct Row {
    const char* type;
    Qt::Key key;
    bool closes;
    bool endsSession;
  };
  const Row rows[] = {
      {"custom-nook-nocancel-hasclose", Qt::Key_Return, false, false},
      {"custom-nook-nocancel-hasclose", Qt::Key_Escape, false, false},
      {"wait-remote-accept-nook", Qt::Key_Return, false, false},
      {"wait-remote-accept-nook", Qt::Key_Escape, true, false},
      {"custom", Qt::Key_Enter, true, false},
      {"input", Qt::Key_Return, true, true},
      {"input", Qt::Key_Escape, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.type) + " " + std::to_string(r.key));
    // The list is shared by all rows, so it is emptied here; otherwise the count checked after the
    // key would include tabs closed by an earlier row.
    closed.clear();
    msgBox(session, r.type, "Title", "Text", "", *manager);
    pump();
    key(r.key);
    EXPECT_EQ(manager->tags().empty(), r.closes);
    EXPECT_EQ(closed.size(), r.endsSession ? 1u : 0u);
    // Rows whose key does nothing leave their box open. It has to go before the next row, which
    // expects no tags once its own box closes.
    manager->dismissAll();
    pump();
  }
  msgBox(session, "custom-nook-nocancel-hasclose", "Title", "Text", "", *manager);
  pump();
  EXPECT_EQ(buttonNames(topFrame()), std::vector<QString>{"Close"});
  click(button(topFrame(), "Close"));
  EXPECT_TRUE(manager->tags().empty());
  EXPECT_TRUE(closed.empty());
}

TEST_F(MsgBoxTest, WaitingForTheRemoteShowsABlueHourglass) {
  msgBox(session, "wait-remote-accept-nook", "Prompt", "Please wait for the remote side to accept", "", *manager);
  pump();
  CustomAlertDialog* f = topFrame();
  ASSERT_NE(f, nullptr);
  auto* icon = f->findChild<QLabel*>("MsgBoxIcon");
  ASSERT_NE(icon, nullptr);
  // Kind and colour are published as dynamic properties of the label, so they can be checked
  // without comparing pictures.
  EXPECT_EQ(icon->property("iconKind").toInt(), static_cast<int>(MsgBoxIcon::hourglass));
  EXPECT_EQ(icon->property("iconColor").toUInt(), 0xFF2C8CFFu);
  // The glyph is drawn in that colour.
  QImage img = icon->pixmap().toImage();
  // One fully opaque pixel of the exact colour is enough. Pixels on the edge of the glyph may be
  // blended, so asking for all of them to match would fail; both loops stop at the first hit.
  bool blue = false;
  for (int y = 0; y < img.height() && !blue; ++y)
    for (int x = 0; x < img.width() && !blue; ++x)
      blue = img.pixelColor(x, y).alpha() == 255 && img.pixelColor(x, y).rgb() == QColor(0x2C8CFF).rgb();
  EXPECT_TRUE(blue);
  EXPECT_EQ(buttonNames(f), std::vector<QString>{"Cancel"});
  for (bool dark : {false, true}) {
    applyTheme(window, dark);
    pump();
    saveShot(window, dark ? "msgbox-wait-dark" : "msgbox-wait-light");
  }
}

TEST_F(MsgBoxTest, ASubmitTimeOutPressesOkOnTheSixthSecond) {
  int submitted = 0;
  // The window's own one-shot timers end first, so the count below is the box's alone.
  clock().advance(10000);
  pump();
  // This baseline is compared again after the box has closed, to show that its countdown timer did
  // not outlive it.
  const std::size_t timersBefore = clock().activeCount();
  msgBox(session, "custom-nocancel", "Title", "Text", "", *manager,
         {.onSubmit = [&] { ++submitted; }, .submitTimeout = 5});
  pump();
  auto* ok = button<DialogCountDownButton>(topFrame(), "OK");
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->text(), "OK (5s)");
  // Five ticks take the label from 5 to 0 without submitting. The press comes one tick later, at
  // 6000 ms, so zero is visible for a full second.
  clock().advance(5000);
  EXPECT_EQ(ok->text(), "OK (0s)");
  EXPECT_EQ(submitted, 0);
  EXPECT_FALSE(manager->tags().empty());
  clock().advance(1000);
  EXPECT_EQ(submitted, 1);
  EXPECT_TRUE(manager->tags().empty());
  EXPECT_TRUE(closed.empty());  // onSubmit was given
  // The count is polled, not read once, so cleanup that needs further turns of the event loop can
  // finish. On failure the number of timers still running is printed.
  EXPECT_TRUE(pumpUntil([&] { return clock().activeCount() <= timersBefore; })) << clock().activeCount();

  // Pressed earlier, it submits at once and the count ends with the box.
  msgBox(session, "custom-nocancel", "Title", "Text", "", *manager,
         {.onSubmit = [&] { ++submitted; }, .submitTimeout = 5});
  pump();
  clock().advance(2000);
  click(button(topFrame(), "OK"));
  EXPECT_EQ(submitted, 2);
  pump();
  // Three seconds were left when OK was clicked. Going well past them shows that the old count
  // cannot submit a second time.
  clock().advance(10000);
  EXPECT_EQ(submitted, 2);
}

// Enter, Escape and Disconnect all store "N" and end the session. Only an explicit Continue stores
// "Y" and keeps it, so no key press can accept the connection by default.
TEST_F(MsgBoxTest, TheInsecureConnectionBoxDisconnectsOnEnterAndEscape) {
  open({"multi_window", "1", R"({"type":1,"id":"p"})"}, 1);
  struct Row {
    const char* label;
    std::function<void()> act;
    const char* value;
    bool closes;
  };
  const Row rows[] = {
      {"enter", [&] { key(Qt::Key_Return); }, "N", true},
      {"escape", [&] { key(Qt::Key_Escape); }, "N", true},
      {"disconnect", [&] { click(button(topFrame(), "Disconnect")); }, "N", true},
      {"continue", [&] { click(button(topFrame(), "Continue")); }, "Y", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    // The recorded calls are cleared for each row. Without this, the wait below could be satisfied
    // by the previous row's session_set_common call and the wrong value would be read.
    standin::reset();
    closed.clear();
    msgBox(session, "insecure-connection", "Insecure", "The connection is not secure", "", *manager);
    pump();
    EXPECT_EQ(buttonNames(topFrame()), (std::vector<QString>{"Continue", "Disconnect"}));
    if (std::string(r.label) == "enter") saveShot(window, "msgbox-insecure");
    r.act();
    // The box closing and the option being sent may happen in different turns, so both are
    // awaited. The ASSERT also guards the next line, which would otherwise index a null call.
    ASSERT_TRUE(pumpUntil([&] { return manager->tags().empty() && !lastCall("session_set_common").is_null(); }));
    json args = lastCall("session_set_common")["args"];
    EXPECT_EQ(args["key"], "continue-insecure-connection");
    EXPECT_EQ(args["value"], r.value);
    EXPECT_EQ(args["sessionId"], session.toString(QUuid::WithoutBraces).toStdString());
    if (r.closes) {
      EXPECT_TRUE(pumpUntil([&] { return closed.size() == 1; }));
    }
    // One more turn of the event loop comes before the final count, so a second close, or an
    // unwanted one after Continue, would still be caught.
    pump();
    EXPECT_EQ(closed.size(), r.closes ? 1u : 0u);
  }
}

// Enter on an "input" box normally closes it and ends the session. Once Tab has been pressed the
// frame remembers it, and Enter leaves the box open.
TEST_F(MsgBoxTest, AfterTabEnterNoLongerSubmits) {
  msgBox(session, "input", "Title", "Text", "", *manager);
  pump();
  key(Qt::Key_Tab);
  EXPECT_TRUE(topFrame()->tabPressed());
  key(Qt::Key_Return);
  EXPECT_FALSE(manager->tags().empty());
  EXPECT_TRUE(closed.empty());
  // Escape still cancels.
  key(Qt::Key_Escape);
  EXPECT_TRUE(manager->tags().empty());
}

// Three dialogs are asked for in a row with no event loop turn between them. Each message box
// first clears what the manager shows, so only the last one, "B", is left.
TEST_F(MsgBoxTest, AMessageBoxNeverStacksOnTheManagersDialogs) {
  manager->showLoading("Connecting...");
  msgBox(session, "info", "A", "first", "", *manager);
  msgBox(session, "info", "B", "second", "", *manager);
  pump();
  EXPECT_EQ(openDialogs(), 1);
  EXPECT_EQ(manager->tags().size(), 1u);
  EXPECT_TRUE(manager->tags()[0].endsWith("-info-B-second-"));
}

TEST_F(MsgBoxTest, TextsAreTranslatedAndFailuresInPieces) {
  // Reset first, so that the translation requests read below come from this box alone.
  standin::reset();
  msgBox(session, "error", "Connection Error", "Failed to connect: refused: port 21", "", *manager);
  pump();
  auto t = translated();
  for (const char* piece : {"Connection Error", "Failed to connect", "refused", "port 21", "OK"})
    EXPECT_NE(std::find(t.begin(), t.end(), QString(piece)), t.end()) << piece;
  // The whole sentence must not be requested, since a text holding a changing part such as a port
  // number would hardly match a translation entry.
  EXPECT_EQ(std::find(t.begin(), t.end(), QString("Failed to connect: refused: port 21")), t.end());
  auto* content = topFrame()->findChild<QLabel*>("DialogContent");
  EXPECT_EQ(content->text(), "Failed to connect: refused: port 21");
}

TEST_F(MsgBoxTest, LinksOpenOnlyAsWebLinks) {
  msgBox(session, "custom-info", "Update", "Get it at https://example.com/get. Or not", "https://example.com/x",
         *manager);
  pump();
  auto* content = topFrame()->findChild<QLabel*>("DialogContent");
  ASSERT_NE(content, nullptr);
  EXPECT_TRUE(content->text().contains("https://example.com/get.</a>"));
  // The link carries its index, not its address: "0" is looked up among the box's links, which
  // gives the target without the final stop. Emitting the signal directly avoids having to hit the
  // text with the mouse.
  Q_EMIT content->linkActivated("0");
  EXPECT_EQ(opened, std::vector<QString>{"https://example.com/get"});
  Q_EMIT content->linkActivated("7");  // not one of its links
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_EQ(buttonNames(topFrame()).front(), "JumpLink");
  click(button(topFrame(), "JumpLink"));
  EXPECT_EQ(opened.back(), "https://example.com/x");
  EXPECT_FALSE(manager->tags().empty());  // the box stays

  // The JumpLink button is still shown for these links. The check happens on the press, which then
  // opens nothing.
  for (const char* bad : {"httpfoo://example.com", "file:///etc/passwd"}) {
    opened.clear();
    msgBox(session, "custom-info", "Update", "x", bad, *manager);
    pump();
    click(button(topFrame(), "JumpLink"));
    EXPECT_TRUE(opened.empty()) << bad;
  }
}

TEST_F(MsgBoxTest, LongAndBrokenTextsShow) {
  struct Row {
    const char* label;
    QString text;
  };
  QString longWord(200000, QChar('x'));
  QString longLinks;
  for (int i = 0; i < 2000; ++i) longLinks += "see https://example.com/" + QString::number(i) + " ";
  // The first text holds bytes that are not valid UTF-8: two stray bytes, a lead byte without its
  // follower, and an encoded surrogate half. The others strain the layout: a word with no place to
  // break, thousands of links, and thousands of lines.
  const Row rows[] = {
      {"invalid_utf8", QString::fromUtf8("bad \xff\xfe\xc3 bytes \xed\xa0\x80 end")},
      {"long_word", longWord},
      {"many_links", longLinks},
      {"lines", QString("line\n").repeated(5000)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    msgBox(session, "custom-error", "Title", r.text, "", *manager);
    pump();
    CustomAlertDialog* f = topFrame();
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->isVisible());
    // The box stays inside the window.
    EXPECT_LE(f->height(), window->height());
    EXPECT_LE(f->width(), window->width());
    saveShot(window, QString("msgbox-text-") + r.label);
  }
}

TEST_F(MsgBoxTest, BoxesAreAsWideAsTheirTextAndWrapInANarrowWindow) {
  struct Row {
    const char* label;
    QString title;
    QString text;
  };
  const Row rows[] = {
      {"short", "Prompt", "Connected"},
      {"sentence", "Connection Error", QString("The remote side did not answer in time, so the connection was closed. ").repeated(3)},
      {"link", "Update", "A new version is ready at https://example.com/download/korvane-latest, have a look."},
      {"long_title", QString("A title far longer than the room a message box leaves for it "), "Short text"},
  };
  const QSize sizes[] = {{282, 316}, {1000, 640}};
  for (const QSize& size : sizes) {
    setResizable(window, true);
    window->resize(size);
    pump();
    // The width and wrapping checks below mean something only if the window really took the
    // requested size, so a refused resize ends the test here.
    ASSERT_EQ(window->size(), size);
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(r.label) + " at " + std::to_string(size.width()));
      msgBox(session, "custom-info-nocancel", r.title, r.text, "", *manager);
      pump();
      CustomAlertDialog* f = topFrame();
      ASSERT_NE(f, nullptr);
      // Comparing with an empty vector, instead of checking a size, makes a failure print the
      // entries that cutOff reported.
      EXPECT_EQ(cutOff(f), std::vector<std::string>());
      auto* text = f->findChild<QLabel*>("DialogContent");
      ASSERT_NE(text, nullptr);
      const int oneLine = QFontMetrics(text->font()).lineSpacing();
      if (size.width() > 600) {
        // Wide enough: a short text on one line, a long one as wide as a box allows.
        if (std::string(r.label) == "short") {
          // One and a half line heights leaves room for some padding but is less than two lines,
          // so a wrapped "Connected" fails.
          EXPECT_LE(text->height(), oneLine * 3 / 2);
        }
        if (std::string(r.label) == "sentence") {
          // The repeated sentence is far longer than the limit, so its label must be exactly 434
          // pixels wide; a short text may be narrower.
          EXPECT_EQ(text->width(), 500 - 50 - 16);
        }
      } else {
        EXPECT_LE(f->width(), size.width());
      }
      for (bool dark : {false, true}) {
        applyTheme(window, dark);
        pump();
        saveShot(window, QString("msgbox-%1-%2-%3").arg(r.label).arg(size.width()).arg(dark ? "dark" : "light"));
      }
      // The next row starts by laying out its box in the light theme again, whatever the last shot
      // used.
      applyTheme(window, false);
    }
  }
}

// Three buttons do not fit across the guest window: the row breaks into lines instead of
// cutting their labels, the dialog's answer stays at the bottom right, and in a wide window
// they stay on one line.
TEST_F(MsgBoxTest, ThreeButtonsShowTheirWholeLabelsInANarrowWindow) {
  open({"multi_window", "1", R"({"type":1,"id":"p"})"}, 1);
  struct Row {
    const char* label;
    std::function<void()> show;
    std::vector<QString> buttons;
  };
  const Row rows[] = {
      {"close-cancel-ok",
       [&] { msgBox(session, "custom-hasclose", "Prompt", "Are you sure?", "", *manager); },
       {"Close", "Cancel", "OK"}},
      {"reconnect-close-ok",
       [&] {
         // The exact title together with a reconnect handler brings up the Reconnect button. The
         // handler can be empty because this test only measures the buttons, and 30 seconds puts a
         // two-digit count in the label.
         msgBox(session, "error-hasclose", "Connection Error", "Connection refused", "", *manager,
                {.reconnect = [](OverlayDialogManager&, const QUuid&, bool) {}, .reconnectTimeout = 30});
       },
       {"Reconnect", "Close", "OK"}},
      {"long-labels",
       [&] {
         msgBoxCommon(*manager, "Connection Error", new QLabel("The peer did not answer."),
                      {dialogButton(*ctx, "Retry", [] {}), dialogButton(*ctx, "Connect via relay", [] {}),
                       dialogButton(*ctx, "Cancel", [] {}, {.isOutline = true})});
       },
       {"Retry", "Connect via relay", "Cancel"}},
  };
  const QSize sizes[] = {{282, 316}, {1000, 640}};
  for (const QSize& size : sizes) {
    setResizable(window, true);
    window->resize(size);
    pump();
    ASSERT_EQ(window->size(), size);
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(r.label) + " at " + std::to_string(size.width()));
      manager->dismissAll();
      pump();
      r.show();
      pump();
      CustomAlertDialog* f = topFrame();
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(buttonNames(f), r.buttons);
      EXPECT_EQ(cutOff(f), std::vector<std::string>());
      EXPECT_LE(f->width(), size.width());
      // Tops of the buttons go into a set, so buttons on one line count once and its size is the
      // number of lines.
      std::set<int> lines;
      for (QWidget* a : f->actions()) {
        SCOPED_TRACE(a->objectName().toStdString());
        EXPECT_GE(a->width(), a->sizeHint().width());
        // Positions are mapped into the frame because an action may sit inside nested containers,
        // where its own coordinates would not be comparable.
        EXPECT_TRUE(f->rect().contains(QRect(a->mapTo(f, QPoint()), a->size())));
        lines.insert(a->mapTo(f, QPoint()).y());
      }
      // The answer sits at the bottom right, the others before it or above it.
      QWidget* last = f->actions().back();
      for (QWidget* a : f->actions()) {
        EXPECT_LE(a->mapTo(f, QPoint()).y(), last->mapTo(f, QPoint()).y());
        EXPECT_LE(a->mapTo(f, QPoint(a->width(), 0)).x(), last->mapTo(f, QPoint(last->width(), 0)).x());
      }
      if (size.width() > 600) {
        EXPECT_EQ(lines.size(), 1u);
      }
      for (bool dark : {false, true}) {
        applyTheme(window, dark);
        pump();
        saveShot(window, QString("msgbox-buttons-%1-%2-%3").arg(r.label).arg(size.width()).arg(dark ? "dark" : "light"));
      }
      applyTheme(window, false);
    }
  }
  manager->dismissAll();
}

// A box from msgBoxCommon has no submit handler here, so Enter leaves it open and Escape closes
// it. No tag is passed, and the manager files it under "0".
TEST_F(MsgBoxTest, MsgBoxCommonClosesOnEscape) {
  auto* content = new QLabel("Are you sure?");
  msgBoxCommon(*manager, "Confirm", content, {dialogButton(*ctx, "OK", [] {})});
  pump();
  EXPECT_EQ(manager->tags(), std::vector<QString>{"0"});
  auto* title = topFrame()->findChild<QLabel*>("DialogTitle");
  EXPECT_EQ(title->text(), "Confirm");
  EXPECT_EQ(title->font().pixelSize(), 21);
  saveShot(window, "msgbox-common");
  key(Qt::Key_Return);  // no onSubmit
  EXPECT_EQ(manager->tags().size(), 1u);
  key(Qt::Key_Escape);
  EXPECT_TRUE(manager->tags().empty());
}

TEST_F(MsgBoxTest, CloseConnectionClosesTheTabOrTheTerminalWindow) {
  tabs->jumpTo(2, false);
  closeConnection(*ctx, QString("t5"));
  closeConnection(*ctx);  // the selected one (the controller moved it to the first)
  // A key that matches no tab closes nothing, and does not fall back to the selected tab as a call
  // without a key does.
  closeConnection(*ctx, QString("absent"));
  EXPECT_EQ(closed, (std::vector<QString>{"t5", "t0"}));

  // A terminal window closes itself when it has the action; a failure is printed.
  auto terminal = std::make_shared<DesktopTabController>(*ctx, DesktopTabType::terminal);
  terminal->add(TabInfo{.key = "term-1"});
  std::vector<QString> terminalClosed;
  terminal->onTabRemoved = [&](int, const QString& key) { terminalClosed.push_back(key); };
  // closeConnection finds its controller through the registry, so putting the terminal one there
  // redirects the calls that follow to it.
  ctx->registry().put<DesktopTabController>(terminal);
  DebugLog::Capture log(ctx->log());
  int windowCloses = 0;
  // The co_return after the throw is never reached, but it makes the lambda a coroutine. The
  // exception is therefore kept in the task and appears when that is awaited, not at the moment of
  // the call.
  terminal->onCloseWindow = [&]() -> QCoro::Task<> {
    ++windowCloses;
    throw std::runtime_error("gone");
    co_return;
  };
  closeConnection(*ctx);
  // The window is closed by a task that closeConnection does not hand back, so the event loop gets
  // a turn before its result and the log are checked.
  pump();
  EXPECT_EQ(windowCloses, 1);
  // A failed window close is only logged; it does not fall back to closing the tab.
  EXPECT_TRUE(terminalClosed.empty());
  EXPECT_TRUE(log.contains("[closeConnection] Failed to close terminal window: gone"));
  // Without the action the terminal's tab closes like any other.
  terminal->onCloseWindow = nullptr;
  closeConnection(*ctx, QString("term-1"));
  EXPECT_EQ(terminalClosed, std::vector<QString>{"term-1"});
  // Without a tab controller nothing happens but a line in the log.
  ctx->registry().remove<DesktopTabController>();
  closeConnection(*ctx);
  EXPECT_TRUE(log.contains("[closeConnection] "));
}

}  // namespace
}  // namespace korvane::testing
