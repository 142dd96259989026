// The chat page: placement and width of the bubbles, times, date separators (checked
// against ICU), the scroll-to-newest button, the read-only rule, the send button, the
// incremental list, and pictures of both places the page is shown.
#include <QFontInfo>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <memory>

#include "../../../models/server_model/tests/cm_harness.hpp"
#include "common/widgets/chat_page.hpp"
#include "main/style.hpp"
#include "main/theme.hpp"
#include "ui_shots.hpp"

namespace korvane::testing {
namespace {

QDateTime utc(int y, int mo, int d, int h, int mi) { return QDateTime(QDate(y, mo, d), QTime(h, mi), Qt::UTC); }

std::string icuFormat(const QDateTime& t, const char* pattern, const char* locale) {
  UErrorCode status = U_ZERO_ERROR;
  icu::SimpleDateFormat f(icu::UnicodeString::fromUTF8(pattern), icu::Locale(locale), status);
  EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone("UTC"));
  f.setTimeZone(*zone);
  icu::UnicodeString out;
  f.format(static_cast<UDate>(t.toMSecsSinceEpoch()), out);
  std::string s;
  out.toUTF8String(s);
  return s;
}

TEST(ChatPageTextTest, TimesAndTheFourSeparatorPatternsAgreeWithIcu) {
  EXPECT_EQ(chatTimeText(utc(2026, 3, 4, 9, 5)), "9:05");
  EXPECT_EQ(chatTimeText(utc(2026, 3, 4, 14, 30)), "14:30");
  EXPECT_EQ(chatTimeText(utc(2026, 3, 4, 0, 0)), "0:00");
  // Wednesday 2026-12-23, 15:00.
  const QDateTime now = utc(2026, 12, 23, 15, 0);
  struct Row {
    QDateTime t;
    const char* pattern;
  } rows[] = {
      {utc(2026, 12, 23, 9, 5), "HH:mm"},
      {utc(2026, 12, 21, 8, 7), "E HH:mm"},  // Monday of this week
      {utc(2026, 12, 20, 18, 0), "dd MMM HH:mm"},  // the Sunday before (weeks start on Monday here)
      {utc(2026, 1, 2, 7, 1), "dd MMM HH:mm"},
      {utc(2025, 12, 31, 23, 59), "dd MMM yyyy, HH:mm"},
  };
  for (const char* locale : {"en_GB", "de_DE", "fr_FR"}) {
    QLocale l(QString::fromLatin1(locale));
    ASSERT_EQ(l.firstDayOfWeek(), Qt::Monday) << locale;
    for (auto& r : rows)
      EXPECT_EQ(chatDateSeparatorText(r.t, now, l).toStdString(), icuFormat(r.t, r.pattern, locale))
          << locale << " " << r.pattern << " " << r.t.toString(Qt::ISODate).toStdString();
  }
  // A week that starts on Sunday takes that Sunday in.
  EXPECT_EQ(chatDateSeparatorText(utc(2026, 12, 20, 18, 0), now, QLocale("en_US")).toStdString(),
            icuFormat(utc(2026, 12, 20, 18, 0), "E HH:mm", "en_US"));
  EXPECT_TRUE(chatNeedsSeparator(utc(2026, 1, 1, 10, 0), utc(2026, 1, 2, 10, 0)));
  EXPECT_FALSE(chatNeedsSeparator(utc(2026, 1, 1, 23, 0), utc(2026, 1, 2, 22, 59)));
}

class ChatPageTest : public ContextTest {
 protected:
  CmHarness& harness(bool cm, std::string peerId = "") {
    installApplicationStyle();
    standin::scenario({{"ui", {{"option_synced", false}}}});
    auto& ctx = boundContext({cm ? DesktopType::cm : DesktopType::remote});
    harnesses_.push_back(std::make_unique<CmHarness>(ctx, clockOf(ctx), cm, peerId));
    return *harnesses_.back();
  }
  void TearDown() override {
    windows_.clear();
    harnesses_.clear();
    ContextTest::TearDown();
  }
  ChatPage* page(CmHarness& h, std::optional<ChatPageType> type, QSize size, bool dark = false) {
    windows_.push_back(std::make_unique<QWidget>());
    QWidget* w = windows_.back().get();
    w->resize(size);
    applyTheme(w, dark);
    auto* p = new ChatPage(*h.chat, type, w);
    p->setNow([] { return utc(2026, 12, 23, 15, 0); });
    p->resize(size);
    w->show();
    pump();
    return p;
  }
  static ChatEntry entry(const QString& text, ChatSender sender, QDateTime at) {
    ChatEntry e;
    e.text = text;
    e.sender = std::move(sender);
    e.createdAt = at;
    return e;
  }
  static void run(QCoro::Task<> t) { ASSERT_TRUE(driveTask(std::move(t), [] {})); }
  static QRect inPage(QWidget* w, ChatPage* p) { return QRect(w->mapTo(p, QPoint(0, 0)), w->size()); }
  static QLabel* label(QWidget* bubble, const char* name) { return bubble->findChild<QLabel*>(name); }
  // A conversation over three days with markup in a name and a text.
  void fill(CmHarness& h, const MessageKey& key) {
    const ChatSender peer{key.peerId, QString("<b>Bob</b>")};
    h.chat->insertMessage(key, entry("Hello, can you see my screen?", peer, utc(2026, 12, 20, 9, 5)));
    h.chat->insertMessage(key, entry("Yes. Which window should I look at?", h.chat->localUser(), utc(2026, 12, 20, 9, 6)));
    h.chat->insertMessage(key, entry("<b>x</b> <img src=\"http://127.0.0.1/a.png\">", peer, utc(2026, 12, 22, 14, 30)));
    h.chat->insertMessage(key, entry("A notice of the system", ChatSender{"  ", std::nullopt}, utc(2026, 12, 23, 8, 0)));
    h.chat->insertMessage(key, entry("Done, thank you!", h.chat->localUser(), utc(2026, 12, 23, 8, 1)));
    h.chat->changeCurrentKey(key);
  }
  std::vector<std::unique_ptr<CmHarness>> harnesses_;
  std::vector<std::unique_ptr<QWidget>> windows_;
};

TEST_F(ChatPageTest, BubblesSeparatorsAndPlainText) {
  CmHarness& h = harness(true);
  h.server->addConnection(addConnectionEvent(clientJson(5, "a")));
  fill(h, {"a", 5});
  ChatPage* p = page(h, ChatPageType::desktopCM, {700, 490});
  ASSERT_EQ(p->bubbles().size(), 5u);
  const int contentRight = p->list()->viewport()->width();
  for (std::size_t i = 0; i < p->bubbles().size(); ++i) {
    QWidget* b = p->bubbles()[i];
    const QRect r = inPage(b, p);
    EXPECT_LE(b->width(), p->width() * 7 / 10) << i;
    const bool own = b->property("own").toBool();
    if (own) {
      EXPECT_GT(r.right(), contentRight - 20) << i;
    } else {
      EXPECT_LT(r.left(), 20) << i;
    }
  }
  EXPECT_FALSE(p->bubbles()[0]->property("own").toBool());
  EXPECT_TRUE(p->bubbles()[1]->property("own").toBool());
  EXPECT_EQ(label(p->bubbles()[0], "ChatTime")->text(), "9:05");
  EXPECT_EQ(label(p->bubbles()[2], "ChatTime")->text(), "14:30");
  // The time is three quarters of the message's size.
  const int textPixels = QFontInfo(label(p->bubbles()[0], "ChatText")->font()).pixelSize();
  EXPECT_EQ(QFontInfo(label(p->bubbles()[0], "ChatTime")->font()).pixelSize(), qRound(textPixels * 0.75));
  // Markup shows as written.
  QLabel* markup = label(p->bubbles()[2], "ChatText");
  EXPECT_EQ(markup->textFormat(), Qt::PlainText);
  EXPECT_EQ(markup->text(), "<b>x</b> <img src=\"http://127.0.0.1/a.png\">");
  // The blank sender's bubble is the accent colour, its text at the end.
  EXPECT_NE(p->bubbles()[3]->styleSheet().indexOf("#0071ff"), -1);
  EXPECT_TRUE(label(p->bubbles()[3], "ChatText")->alignment() & Qt::AlignRight);
  EXPECT_NE(p->bubbles()[0]->styleSheet().indexOf("#607d8b"), -1);
  // Separators: above the oldest, and where a whole day lies between (20th -> 22nd);
  // the 22nd 14:30 -> 23rd 08:00 is less than a day.
  std::vector<QString> seps;
  for (auto& s : p->separators()) seps.push_back(s->text());
  EXPECT_EQ(seps, (std::vector<QString>{chatDateSeparatorText(utc(2026, 12, 20, 9, 5), utc(2026, 12, 23, 15, 0)),
                                        chatDateSeparatorText(utc(2026, 12, 22, 14, 30), utc(2026, 12, 23, 15, 0))}));
  saveShot(windows_.back().get(), "chat-page-cm-light");
  page(h, ChatPageType::desktopCM, {700, 490}, true);
  saveShot(windows_.back().get(), "chat-page-cm-dark");
}

TEST_F(ChatPageTest, SessionChatWindowPictures) {
  CmHarness& h = harness(false, "p1");
  h.peerUserName = "bob";
  fill(h, {"p1", ChatModel::clientModeID});
  for (bool dark : {false, true}) {
    ChatPage* p = page(h, std::nullopt, {250, 350}, dark);
    EXPECT_FALSE(p->readOnly());
    EXPECT_TRUE(p->inputBar()->isVisible());

    saveShot(windows_.back().get(), dark ? "chat-page-session-dark" : "chat-page-session-light");
    windows_.clear();
  }
}

// A page made in a light window takes the dark theme when its window changes to it, and the
// light one back: the page's background, the input's fill and its text.
TEST_F(ChatPageTest, TheColoursFollowTheThemeOfTheWindowAndItsChange) {
  CmHarness& h = harness(false, "p1");
  h.peerUserName = "bob";
  fill(h, {"p1", ChatModel::clientModeID});
  ChatPage* p = page(h, std::nullopt, {250, 350}, false);
  QWidget* window = windows_.back().get();
  struct Seen {
    QColor page, input, text;
  };
  auto seen = [&] {
    const QImage img = p->grab().toImage();
    // The list's left margin, clear of every bubble; the input's inner padding.
    const QPoint margin = p->findChild<QScrollArea*>("ChatList")->geometry().topLeft() + QPoint(2, 20);
    const QPoint padding = p->input()->mapTo(p, QPoint(4, p->input()->height() / 2));
    return Seen{img.pixelColor(margin), img.pixelColor(padding), p->input()->palette().color(QPalette::Text)};
  };
  auto expectTheme = [&](const ThemeData& t, const char* name) {
    SCOPED_TRACE(name);
    const Seen s = seen();
    EXPECT_EQ(s.page.name(), t.pageBackground.name());
    EXPECT_EQ(s.input.name(), t.schemeBackground.name());
    EXPECT_EQ(s.text.name(), t.palette.color(QPalette::Text).name());
  };
  expectTheme(MyTheme::lightTheme(), "made light");
  saveShot(window, "chat-page-theme-light");
  applyTheme(window, true);
  pump();
  expectTheme(MyTheme::darkTheme(), "changed to dark");
  saveShot(window, "chat-page-theme-changed-dark");
  // A message that comes in the dark theme is drawn in it as well.
  h.chat->insertMessage({"p1", ChatModel::clientModeID},
                        entry("Late", {"p1", QString("bob")}, utc(2026, 12, 23, 14, 0)));
  h.chat->notifyListeners();
  pump();
  expectTheme(MyTheme::darkTheme(), "new message in dark");
  applyTheme(window, false);
  pump();
  expectTheme(MyTheme::lightTheme(), "back to light");
  saveShot(window, "chat-page-theme-changed-light");
}

TEST_F(ChatPageTest, ReadOnlyRule) {
  CmHarness& h = harness(true);
  // Only the placeholder key: an empty list and an input.
  ChatPage* cm = page(h, ChatPageType::desktopCM, {400, 490});
  EXPECT_TRUE(cm->bubbles().empty());
  EXPECT_TRUE(cm->inputBar()->isVisible());
  EXPECT_TRUE(cm->input()->isEnabled());
  h.server->addConnection(addConnectionEvent(clientJson(5, "a")));
  h.chat->changeCurrentKey({"a", 5});
  h.chat->insertMessage({"a", 5}, entry("hi", {"a", QString("A")}, utc(2026, 12, 23, 9, 0)));
  h.chat->notifyListeners();
  EXPECT_EQ(cm->bubbles().size(), 1u);
  EXPECT_FALSE(cm->readOnly());
  // The client disconnects: the input bar goes, the thread stays.
  h.server->onClientRemove({{"id", "5"}, {"close", "false"}});
  EXPECT_TRUE(cm->readOnly());
  EXPECT_FALSE(cm->inputBar()->isVisible());
  EXPECT_EQ(cm->bubbles().size(), 1u);
  // The session window's page never is; the mobile one needs a live client and a user.
  ChatPage* session = page(h, std::nullopt, {250, 350});
  EXPECT_FALSE(session->readOnly());
  ChatPage* mobile = page(h, ChatPageType::mobileMain, {250, 350});
  EXPECT_FALSE(mobile->readOnly());
  h.chat->changeCurrentKey({"z", 77});
  EXPECT_TRUE(mobile->readOnly());
  EXPECT_FALSE(cm->readOnly());  // no such client
}

TEST_F(ChatPageTest, SendButtonOnlyWithTextAndTheListGrowsIncrementally) {
  CmHarness& h = harness(true);
  h.server->addConnection(addConnectionEvent(clientJson(5, "a")));
  h.chat->changeCurrentKey({"a", 5});
  ChatPage* p = page(h, ChatPageType::desktopCM, {400, 490});
  EXPECT_FALSE(p->sendButton()->isVisible());
  QTest::keyClicks(p->input(), "hello");
  EXPECT_TRUE(p->sendButton()->isVisible());
  EXPECT_EQ(h.chat->inputText.value(), "hello");
  p->input()->clear();
  EXPECT_FALSE(p->sendButton()->isVisible());
  p->input()->setPlainText("  reply  ");
  p->sendButton()->click();
  EXPECT_TRUE(p->input()->toPlainText().isEmpty());
  EXPECT_FALSE(p->sendButton()->isVisible());
  ASSERT_EQ(p->bubbles().size(), 1u);
  EXPECT_EQ(label(p->bubbles()[0], "ChatText")->text(), "reply");
  ASSERT_TRUE(pumpUntil([] { return calls("cm_send_chat").size() == 1; }));
  // Received texts are appended; the bubbles already shown stay the same widgets.
  QPointer<QWidget> first = p->bubbles()[0];
  run(h.chat->receive(5, "one"));
  run(h.chat->receive(5, QString(1 << 20, QChar('w'))));  // 1 MB without a break
  pump();
  ASSERT_EQ(p->bubbles().size(), 3u);
  EXPECT_EQ(p->bubbles()[0], first);
  // The long text is drawn by pieces; its menu copies all of it.
  QWidget* longText = p->bubbles()[2]->findChild<QWidget*>("ChatText");
  ASSERT_TRUE(longText);
  EXPECT_GT(longText->height(), 1000);
  ASSERT_EQ(longText->actions().size(), 1);
  longText->actions()[0]->trigger();
  EXPECT_EQ(QGuiApplication::clipboard()->text().size(), 1 << 20);
  saveShot(windows_.back().get(), "chat-page-long-text");
  // Another thread is shown anew.
  h.server->addConnection(addConnectionEvent(clientJson(6, "b")));
  h.chat->changeCurrentKey({"b", 6});
  EXPECT_TRUE(p->bubbles().empty());
  EXPECT_TRUE(first.isNull());
}

TEST_F(ChatPageTest, ScrollToNewestBeyond200px) {
  CmHarness& h = harness(true);
  h.server->addConnection(addConnectionEvent(clientJson(5, "a")));
  for (int i = 0; i < 40; ++i)
    h.chat->insertMessage({"a", 5}, entry(QString("line %1").arg(i), {"a", QString("A")}, utc(2026, 12, 23, 9, i)));
  h.chat->changeCurrentKey({"a", 5});
  ChatPage* p = page(h, ChatPageType::desktopCM, {400, 490});
  QScrollBar* bar = p->list()->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 400);
  EXPECT_EQ(bar->value(), bar->maximum());  // the newest is in view
  EXPECT_FALSE(p->scrollToNewestButton()->isVisible());
  bar->setValue(bar->maximum() - 200);
  EXPECT_FALSE(p->scrollToNewestButton()->isVisible());
  bar->setValue(bar->maximum() - 201);
  EXPECT_TRUE(p->scrollToNewestButton()->isVisible());
  p->scrollToNewestButton()->click();
  EXPECT_EQ(bar->value(), bar->maximum());
  EXPECT_FALSE(p->scrollToNewestButton()->isVisible());
}

}  // namespace
}  // namespace korvane::testing
