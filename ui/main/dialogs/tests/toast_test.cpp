// Toasts on the virtual clock, and the helpers that derive colours, icons and avatars from
// texts (the hash is checked against Python's arithmetic).
#include <QLabel>
#include <QProcess>
#include <QPushButton>

#include "dialog_fixture.hpp"
#include "main/account_state.hpp"
#include "main/dialogs/toast.hpp"
#include "main/theme.hpp"

namespace korvane::testing {
namespace {

class ToastTest : public DialogTest {
 protected:
  // The texts come in the overlay's order, from the bottom up. An entry's pointer may already be
  // null, so it is tested first. The cast relies on the toast's view being a QLabel.
  std::vector<QString> shownToasts() {
    std::vector<QString> out;
    for (auto& e : manager->overlay()->entries())
      if (e && e->kind() == OverlayEntry::Kind::toast) out.push_back(static_cast<QLabel*>(e->view())->text());
    return out;
  }
};

TEST_F(ToastTest, EachToastLastsThreeSecondsFromItsOwnCall) {
  // The home page's start-up steps have run; its 1-second tick keeps running.
  clock().advance(1000);
  pump();
  // The timers of the page are counted before the first toast, so that the end of the test can
  // tell a leftover toast timer from one of these.
  const std::size_t homeTimers = clock().activeCount();
  showToast(*ctx, "first");
  clock().advance(1000);
  OverlayEntry* second = showToast(*ctx, "second");
  pump();
  EXPECT_EQ(shownToasts(), (std::vector<QString>{"first", "second"}));
  // Both at the same place, the second on top.
  auto& entries = manager->overlay()->entries();
  EXPECT_EQ(entries.back().data(), second);
  EXPECT_EQ(entries[0]->geometry().center().y(), entries[1]->geometry().center().y());
  saveShot(window, "toast-light");
  // The first toast was shown at 0 and the second at 1000. This step reaches 2999, where both
  // still stand; the next millisecond ends the first, and another 1000 ends the second at 4000.
  clock().advance(1999);
  EXPECT_EQ(shownToasts().size(), 2u);
  clock().advance(1);
  EXPECT_EQ(shownToasts(), std::vector<QString>{"second"});
  clock().advance(1000);
  EXPECT_TRUE(shownToasts().empty());
  // No toast timer is left.
  EXPECT_TRUE(pumpUntil([&] { return clock().activeCount() <= homeTimers; })) << clock().activeCount();
}

TEST_F(ToastTest, ToastsLetClicksThroughAndShowTheirTextUnchanged) {
  auto* below = new QPushButton("Below", shellOf(*ctx).navigator);
  // The button covers the whole area, so a click on the toast is also a click over the button.
  below->setGeometry(0, 0, 800, 600);
  below->show();
  int clicks = 0;
  QObject::connect(below, &QPushButton::clicked, [&] { ++clicks; });
  // The record is emptied here, so whatever translated() reports afterwards comes from the toast.
  // The text must reach the label as it is, without being looked up.
  standin::reset();
  OverlayEntry* t = showToast(*ctx, "Failed to connect: x", {0, 0});
  pump();
  EXPECT_TRUE(translated().empty());
  // The click is sent to the window at the toast's centre. It reaches the button only if the toast
  // is transparent to the mouse.
  clickAt(t->mapTo(window, t->rect().center()));
  EXPECT_EQ(clicks, 1);
  for (bool dark : {false, true}) {
    applyTheme(window, dark);
    pump();
    // Taken right before the new toast is shown, so it holds what will lie below. The clock stands
    // still in this test, and the earlier toasts are therefore part of it.
    const QImage before = window->grab().toImage();
    OverlayEntry* e = showToast(*ctx, dark ? "Dark toast" : "Light toast");
    pump();
    // The theme's translucent toast colour over what lies below.
    QImage shot = window->grab().toImage();
    // Halfway across and two pixels down is inside the pill but still in the padding above the
    // text, so no glyph disturbs the colour.
    QPoint p = e->mapTo(window, QPoint(e->width() / 2, 2));
    const QColor bg = MyTheme::color(window).toastBg, under = before.pixelColor(p), got = shot.pixelColor(p);
    const double a = bg.alphaF();
    // Ordinary blending: with a background of 0 at half alpha over 200, the result would be 100.
    // The tolerance of 2 takes up the rounding.
    EXPECT_NEAR(got.red(), bg.red() * a + under.red() * (1 - a), 2) << dark;
    EXPECT_NEAR(got.blue(), bg.blue() * a + under.blue() * (1 - a), 2) << dark;
    saveShot(window, dark ? "toast-over-content-dark" : "toast-over-content-light");
  }
}

// The box is a pill: its ends are rounded by half its height.
TEST_F(ToastTest, TheBoxIsAPill) {
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark);
    applyTheme(window, dark);
    pump();
    OverlayEntry* e = showToast(*ctx, "Successful");
    ASSERT_NE(e, nullptr);
    pump();
    auto* label = qobject_cast<QLabel*>(e->view());
    ASSERT_NE(label, nullptr);
    const int h = label->height();
    ASSERT_GT(h, 0);
    // A radius beyond half the height would describe no pill. The label publishes the radius it
    // paints with as a property, so it can be read without knowing the label's class.
    EXPECT_LE(label->property("cornerRadius").toDouble(), h / 2.0);
    const QImage img = label->grab().toImage();
    // The corners stay clear, the middle of each end is filled.
    const int in = std::max(2, h / 6) / 2;
    // The point lies a twelfth of the height in from the corner. For a height of 36, `in` is 3,
    // and that point is about 21 from the centre of the rounded end, outside its radius of 18.
    EXPECT_EQ(img.pixelColor(in, in).alpha(), 0);
    EXPECT_EQ(img.pixelColor(img.width() - 1 - in, img.height() - 1 - in).alpha(), 0);
    // At half the height the pill reaches its full width, so pixels right beside the edge must be
    // painted.
    EXPECT_GT(img.pixelColor(1, h / 2).alpha(), 0);
    EXPECT_GT(img.pixelColor(img.width() - 2, h / 2).alpha(), 0);
    saveShot(window, dark ? "toast-pill-dark" : "toast-pill-light");
    // The clock isn't moved, so the toast has to be removed by hand before the next brightness.
    e->remove();
    pump();
  }
}

// A failure toast has red text and a notice toast light-blue text, both on the pill every
// toast has; a plain one has the theme's toast text.
TEST_F(ToastTest, ColouredToastsColourTheirText) {
  auto countNear = [](const QImage& img, QColor want) {
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) {
        const QColor c = img.pixelColor(x, y);
        // Each channel may be off by less than 40, which admits the slightly blended pixels of a
        // glyph but not a different hue.
        if (std::abs(c.red() - want.red()) < 40 && std::abs(c.green() - want.green()) < 40 &&
            std::abs(c.blue() - want.blue()) < 40)
          ++n;
      }
    return n;
  };
  struct Case {
    AbToastKind kind;
    const char* name;
    std::optional<QRgb> text;  // the text colour; the theme's when none
  };
  // Each kind is shown in both brightnesses, because a coloured text is fixed while the pill and
  // the plain text follow the theme.
  for (const Case& c : {Case{AbToastKind::plain, "plain", std::nullopt}, Case{AbToastKind::red, "red", kToastRed},
                        Case{AbToastKind::lightBlue, "lightBlue", kToastLightBlue}}) {
    for (bool dark : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (dark ? " dark" : " light"));
      applyTheme(window, dark);
      pump();
      showAbToast(*ctx, "Failed to add the peers", c.kind);
      pump();
      auto& entries = manager->overlay()->entries();
      ASSERT_FALSE(entries.empty());
      // The newest entry is the last one, and that is the toast just shown.
      OverlayEntry* e = entries.back().data();
      auto* label = qobject_cast<QLabel*>(e->view());
      ASSERT_NE(label, nullptr);
      const QImage img = label->grab().toImage().convertToFormat(QImage::Format_ARGB32);
      const QColor bg = MyTheme::color(window).toastBg;
      const QColor textColour = c.text ? QColor::fromRgba(*c.text) : MyTheme::color(window).toastText;
      // The pill is the theme's, whatever the text.
      EXPECT_NEAR(img.pixelColor(img.width() / 2, 2).red(), bg.red(), 2);
      EXPECT_NEAR(img.pixelColor(img.width() / 2, 2).alpha(), bg.alpha(), 2);
      EXPECT_LE(label->property("cornerRadius").toDouble(), label->height() / 2.0);
      // The glyphs are drawn in the text colour (anti-aliased edges aside).
      EXPECT_GT(countNear(img, textColour), 20) << textColour.name().toStdString();
      if (c.text) {
        EXPECT_EQ(label->property("toastKind").toString(), c.name);
      } else {
        // A plain toast has no red at all, which also proves that the count above can tell one
        // colour from another.
        EXPECT_EQ(countNear(img, QColor::fromRgba(kToastRed)), 0);
      }
      saveShot(window, QString("toast-%1-%2").arg(c.name, dark ? "dark" : "light"));
      e->remove();
      pump();
    }
  }
}

TEST_F(ToastTest, NoOverlayNoToast) {
  // This context has no shell, so there is no window to draw on, and the call returns null without
  // creating anything.
  InstanceContext bare(StartArguments{}, fakeServices());
  EXPECT_EQ(showToast(bare, "x"), nullptr);
}

// str2color of a text by Python's integers (the oracle of the 64-bit hash).
uint32_t pythonStr2color(const QString& text) {
  // The text travels as UTF-8 and is turned into UTF-16 there, so that Python walks the same code
  // units as QChar does. Each unit arrives with its low byte first and is swapped: "A" comes as
  // 4100 and is read as 0041, or 65.
  QProcess p;
  QString code =
      "import sys\n"
      "t = sys.stdin.buffer.read().decode('utf-8')\n"
      "h = 0\n"
      "for u in t.encode('utf-16-le').hex(' ', 2).split():\n"
      "    c = int(u[2:4] + u[0:2], 16)\n"
      "    h = (h * 31 + c) % (1 << 64)\n"
      "print((h & 0xFFFFFF) & ~0x8000)\n";
  p.start(KORVANE_SYSTEM_PYTHON, {"-c", code});
  p.waitForStarted();
  p.write(text.toUtf8());
  // The script reads to the end of its input, so it would wait forever if the channel stayed open.
  p.closeWriteChannel();
  EXPECT_TRUE(p.waitForFinished(60000));
  return p.readAllStandardOutput().trimmed().toUInt();
}

TEST(ColourTest, Str2colorMatchesTheHashOfItsCodeUnits) {
  struct Row {
    QString text;
    int alpha;
  };
  // The emoji takes two code units, which a hash over whole characters would get wrong. The 500
  // letters overflow 64 bits many times and so test the wrap-around.
  const Row rows[] = {
      {"", 255},
      {"1234567", 127},
      {"peer.example", 175},
      {QString::fromUtf8("déjà vu 🙂 日本"), 255},
      {QString(500, QChar('z')), 127},
  };
  for (const Row& r : rows) {
    QColor c = str2color(r.text, r.alpha);
    EXPECT_EQ(c.alpha(), r.alpha);
    EXPECT_EQ(c.rgb() & 0xFFFFFF, pythonStr2color(r.text)) << r.text.toStdString();
  }
  // An empty text leaves the hash at 0, which is black; 127 becomes the alpha byte 0x7F.
  EXPECT_EQ(str2color("", 127).rgba(), 0x7F000000u);
}

TEST(ColourTest, TagColoursByNameSumAndFirstFree) {
  const auto& pal = tagPalette();
  struct Row {
    QString text;
    std::vector<QRgb> used;
    // The colour as 0xAARRGGBB, compared with its alpha.
    QRgb expected;
  };
  // "ab": 97 + 98 = 195, 195 % 12 = 3 -> orange.
  const Row rows[] = {
      {"Red", {}, 0xFFF44336},
      {"red", {0xFFF44336}, 0xFFF44336},  // names are returned even when used
      {"yellow", {}, 0xFFFFEB3B},
      {"PINK", {}, 0xFFF48FB1},
      {"ab", {}, pal[3]},
      {"ab", {pal[3]}, pal[0]},
      {"ab", {pal[3], pal[0], pal[1]}, pal[2]},
      {"ab", std::vector<QRgb>(pal.begin(), pal.end()), pal[3]},
      {"", {}, pal[0]},
  };
  // The three used lists for "ab" show the order of choice: its own colour pal[3] is taken, so the
  // first free one is pal[0]; with 3, 0 and 1 taken it is pal[2]; with all taken it is pal[3]
  // again.
  for (const Row& r : rows) EXPECT_EQ(str2color2(r.text, r.used).rgba(), r.expected) << r.text.toStdString();
}

TEST(SmallViewsTest, PlatformIconsAndAvatarSources) {
  app();
  struct P {
    const char* platform;
    const char* word;
  };
  // The match is exact, capitals included: "mac os" isn't "Mac OS" and falls to the Windows icon
  // like any unknown name.
  for (const P& p : {P{"Mac OS", "mac"}, P{"Linux", "linux"}, P{"Android", "android"}, P{"Windows", "win"},
                     P{"iOS", "win"}, P{"", ""}, P{"mac os", "win"}})
    EXPECT_EQ(platformImageWord(p.platform), p.word) << p.platform;

  using K = AvatarSource::Kind;
  struct A {
    const char* text;
    K kind;
    QByteArray bytes;
  };
  const A rows[] = {
      {"", K::fallback, {}},
      {"   ", K::fallback, {}},
      {"data:image/png;base64", K::fallback, {}},
      {"data:image/png;base64,aGVsbG8=", K::bytes, "hello"},
      {"  data:image/png;base64,aGVsbG8=  ", K::bytes, "hello"},
      {"data:image/png;base64,@@@", K::fallback, {}},
      {"https://example.com/a.png", K::url, {}},
      {"http://example.com/a.png", K::url, {}},
      {"ftp://example.com/a.png", K::fallback, {}},
      {"avatar.png", K::fallback, {}},
  };
  // The bytes are compared in every row, so a fallback or an address must also leave them empty.
  for (const A& a : rows) {
    AvatarSource s = avatarSource(a.text);
    EXPECT_EQ(s.kind, a.kind) << a.text;
    EXPECT_EQ(s.bytes, a.bytes) << a.text;
  }
  EXPECT_EQ(avatarSource(" https://x/y ").url, "https://x/y");

  std::unique_ptr<QLabel> none(unreadMessageCountBadge(0)), some(unreadMessageCountBadge(3, 12, 8));
  EXPECT_TRUE(none->isHidden());
  EXPECT_FALSE(some->isHidden());
  EXPECT_EQ(some->text(), "3");
  EXPECT_EQ(some->size(), QSize(12, 12));
  // Declared before the label, so it is destroyed after it: the label's listener points at this
  // value.
  Rx<int> unread{0};
  std::unique_ptr<QLabel> live(unreadMessageCountBuilder(&unread));
  EXPECT_TRUE(live->isHidden());
  unread.set(12);
  EXPECT_FALSE(live->isHidden());
  EXPECT_EQ(live->text(), "12");
  // Not only zero but anything below one hides the badge.
  unread.set(-1);
  EXPECT_TRUE(live->isHidden());
  // A missing counter is allowed and counts as zero.
  std::unique_ptr<QLabel> absent(unreadMessageCountBuilder(nullptr));
  EXPECT_TRUE(absent->isHidden());
}

}  // namespace
}  // namespace korvane::testing
