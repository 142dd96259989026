// The chat model: thread keys, sending and routing, every road of a received text, the
// connection manager's side page, the session chat window, the voice-call status and the
// input keys.
#include <QApplication>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "../../server_model/tests/cm_harness.hpp"
#include "main/shared_state/shared_state.hpp"

namespace korvane::testing {
namespace {

TEST(MessageKeyTest, EqualityAndHashIgnoreTheConnectionId) {
  struct Row {
    MessageKey a, b;
    bool equal;
  } rows[] = {
      {{"a", 5}, {"a", 7}, true},   {{"a", -1}, {"a", -1}, true}, {{"a", -1}, {"a", 5}, false},
      {{"a", -2}, {"a", 5}, true},  {{"a", 5}, {"b", 5}, false},  {{"", -2}, {"", -2}, true},
  };
  for (auto& r : rows) {
    EXPECT_EQ(r.a == r.b, r.equal) << r.a.peerId << r.a.connId << " " << r.b.peerId << r.b.connId;
    if (r.equal) {
      EXPECT_EQ(std::hash<MessageKey>{}(r.a), std::hash<MessageKey>{}(r.b));
    }
  }
  const std::size_t h = std::hash<std::string>{}("peer");
  EXPECT_EQ(MessageKey("peer", -1).hash(), h ^ 1231u);
  EXPECT_EQ(MessageKey("peer", 3).hash(), h ^ 1237u);
  EXPECT_TRUE(MessageKey("x", ChatModel::clientModeID).isOut());
  EXPECT_FALSE(MessageKey("x", -2).isOut());
}

class ChatModelTest : public ContextTest {
 protected:
  CmHarness& harness(bool cm, std::string peerId = "") {
    standin::scenario({{"ui", {{"option_synced", false}}}});
    auto& ctx = boundContext({cm ? DesktopType::cm : DesktopType::remote});
    harnesses_.push_back(std::make_unique<CmHarness>(ctx, clockOf(ctx), cm, peerId));
    return *harnesses_.back();
  }
  void TearDown() override {
    harnesses_.clear();
    ContextTest::TearDown();
  }
  static void run(QCoro::Task<> t) { ASSERT_TRUE(driveTask(std::move(t), [] {})); }
  static ChatEntry entry(const QString& text, const std::string& sender = "me") {
    ChatEntry e;
    e.text = text;
    e.sender = ChatSender{sender, QString("Me")};
    e.createdAt = QDateTime::currentDateTime();
    return e;
  }
  static std::vector<QString> texts(const MessageBody* b) {
    std::vector<QString> out;
    if (b)
      for (auto& e : b->entries) out.push_back(e.text);
    return out;
  }
  std::vector<std::unique_ptr<CmHarness>> harnesses_;
};

TEST_F(ChatModelTest, ThreadsAreReKeyedToTheNewConnection) {
  CmHarness& h = harness(true);
  ChatModel& chat = *h.chat;
  EXPECT_EQ(chat.currentKey().connId, -2);
  EXPECT_TRUE(chat.currentKey().peerId.empty());
  chat.insertMessage({"a", 5}, entry("one"));
  EXPECT_EQ(chat.currentKey().connId, 5);  // the placeholder gives way
  chat.insertMessage({"b", 6}, entry("two"));
  EXPECT_EQ(chat.currentKey().peerId, "a");
  chat.updateConnIdOfKey({"a", 9});
  ASSERT_EQ(chat.messages().size(), 2u);
  EXPECT_EQ(chat.messages()[1].first.connId, 9);
  EXPECT_EQ(texts(chat.thread({"a", 1})), std::vector<QString>{"one"});
  EXPECT_EQ(chat.currentKey().connId, 9);
  chat.insertMessage({"a", 9}, entry("three"));
  EXPECT_EQ(texts(chat.thread({"a", 9})), (std::vector<QString>{"three", "one"}));
  // A new thread's user is the first entry's sender; changeCurrentKey names it from the
  // client list.
  h.server->addConnection(addConnectionEvent(clientJson(11, "c")));
  chat.changeCurrentKey({"c", 11});
  ASSERT_TRUE(chat.currentUser());
  EXPECT_EQ(chat.currentUser()->id, "c");
  EXPECT_EQ(chat.currentUser()->name, QString("Name c"));
  EXPECT_EQ(chat.currentKey().connId, 11);
  // resetClientMode on a model without a client-mode thread does nothing.
  chat.resetClientMode();
  EXPECT_EQ(chat.messages().size(), 3u);
}

TEST_F(ChatModelTest, SendTrimsStoresAndRoutes) {
  CmHarness& h = harness(false, "p1");
  ChatModel& chat = *h.chat;
  chat.changeCurrentKey({"p1", ChatModel::clientModeID});
  chat.send(entry("   "));
  EXPECT_TRUE(chat.thread({"p1", -1})->entries.empty());
  chat.send(entry("  hello \n"));
  EXPECT_EQ(texts(chat.thread({"p1", -1})), std::vector<QString>{"hello"});
  ASSERT_TRUE(pumpUntil([] { return calls("session_send_chat").size() == 1; }));
  EXPECT_EQ(calls("session_send_chat")[0]["text"], "hello");
  EXPECT_EQ(calls("session_send_chat")[0]["sessionId"],
            h.ffi->sessionId().toString(QUuid::WithoutBraces).toStdString());
  EXPECT_TRUE(calls("cm_send_chat").empty());
  chat.resetClientMode();
  EXPECT_TRUE(chat.thread({"p1", -1})->entries.empty());
  EXPECT_TRUE(chat.thread({"p1", -1}));
}

TEST_F(ChatModelTest, RepliesGoToThePeersChattingConnection) {
  CmHarness& h = harness(true);
  ChatModel& chat = *h.chat;
  h.server->addConnection(addConnectionEvent(clientJson(5, "a")));
  EXPECT_EQ(chat.currentKey().connId, 5);
  // A file transfer and a terminal of the same peer do not take the thread over.
  h.server->addConnection(addConnectionEvent(clientJson(6, "a", true, {{"is_file_transfer", true}})));
  h.server->addConnection(addConnectionEvent(clientJson(8, "a", true, {{"is_terminal", true}})));
  EXPECT_EQ(chat.currentKey().connId, 5);
  chat.send(entry("to the desktop"));
  ASSERT_TRUE(pumpUntil([] { return calls("cm_send_chat").size() == 1; }));
  EXPECT_EQ(calls("cm_send_chat")[0], (json{{"connId", 5}, {"msg", "to the desktop"}}));
  // The peer reconnects under a new id: its text lands in the old thread, replies go to
  // the new connection.
  h.server->onClientRemove({{"id", "5"}, {"close", "true"}});
  h.server->addConnection(addConnectionEvent(clientJson(7, "a")));
  run(chat.receive(7, "back again"));
  EXPECT_EQ(chat.messages().size(), 1u);
  EXPECT_EQ(texts(chat.thread({"a", 7})), (std::vector<QString>{"back again", "to the desktop"}));
  chat.send(entry("welcome"));
  ASSERT_TRUE(pumpUntil([] { return calls("cm_send_chat").size() == 2; }));
  EXPECT_EQ(calls("cm_send_chat")[1]["connId"], 7);
}

TEST_F(ChatModelTest, ReceiveInTheConnectionManager) {
  CmHarness& h = harness(true);
  ChatModel& chat = *h.chat;
  h.server->addConnection(addConnectionEvent(clientJson(1, "a")));
  h.server->addConnection(addConnectionEvent(clientJson(2, "b")));
  h.clock.runDue();
  h.calls.onTop.clear();
  DebugLog::Capture log(h.ctx.log());
  QSignalSpy spy(&chat, &Notifier::changed);
  // Empty texts and unknown connections change nothing.
  run(chat.receive(1, ""));
  run(chat.receive(99, "lost"));
  EXPECT_EQ(log.matching("Failed to receive msg, peerId is null").size(), 1u);
  EXPECT_TRUE(chat.messages().empty());
  EXPECT_EQ(spy.count(), 0);
  EXPECT_TRUE(h.calls.resizes.empty());
  const int shows = h.calls.showCm;

  // The input has no focus: the sender's tab is selected and the side page opens.
  ASSERT_EQ(h.tabs.value().selected, 1);
  run(chat.receive(1, "from a"));
  EXPECT_EQ(h.calls.showCm, shows + 1);
  EXPECT_EQ(h.tabs.value().selected, 0);
  EXPECT_EQ(h.calls.resizes, (std::vector<std::pair<int, int>>{{700, 490}}));
  EXPECT_TRUE(chat.isShowCMSidePage());
  EXPECT_EQ(h.calls.onTop.size(), 1u);
  EXPECT_EQ(texts(chat.thread({"a", 1})), std::vector<QString>{"from a"});
  EXPECT_EQ(chat.thread({"a", 1})->entries[0].sender.name, QString("Name a"));
  EXPECT_EQ(chat.currentKey().peerId, "a");

  // The user types in a's chat: a text from b raises b's count and leaves the tab alone.
  QPlainTextEdit field;
  field.show();
  QApplication::setActiveWindow(&field);
  field.setFocus();
  ASSERT_TRUE(pumpUntil([&] { return field.hasFocus(); }));
  chat.attachInput(&field);
  run(chat.receive(2, "from b"));
  EXPECT_EQ(h.tabs.value().selected, 0);
  EXPECT_EQ(h.server->clients()[1].unreadChatMessageCount->value(), 1);
  EXPECT_EQ(texts(chat.thread({"b", 2})), std::vector<QString>{"from b"});
  EXPECT_EQ(chat.currentKey().peerId, "a");
  // A text of the selected client while typing selects it again (no count).
  run(chat.receive(1, "again"));
  EXPECT_EQ(h.server->clients()[0].unreadChatMessageCount->value(), 0);
  // Closing and opening the side page clears the selected client's count.
  h.server->jumpTo(2);
  run([&]() -> QCoro::Task<> { co_await chat.toggleCMSidePage(); }());
  EXPECT_FALSE(chat.isShowCMSidePage());
  run([&]() -> QCoro::Task<> { co_await chat.toggleCMSidePage(); }());
  EXPECT_EQ(h.server->clients()[1].unreadChatMessageCount->value(), 0);
  EXPECT_EQ(h.calls.resizes.back(), (std::pair<int, int>{700, 490}));
  EXPECT_EQ(h.calls.resizes[1], (std::pair<int, int>{300, 490}));
  chat.attachInput(nullptr);
}

TEST_F(ChatModelTest, SidePageToggleIsRefusedWhileOneRuns) {
  CmHarness& h = harness(true);
  ChatModel& chat = *h.chat;
  CmWindowEnv env = chat.windowEnv();
  VirtualTimerService* clock = &h.clock;
  env.alignedResize = [&h, clock](int w, int hgt) -> QCoro::Task<> {
    h.calls.resizes.emplace_back(w, hgt);
    co_await SleepAwaiter{*clock, 50};
  };
  chat.setWindowEnv(env);
  bool first = false, second = true;
  spawn([&]() -> QCoro::Task<> { first = co_await chat.toggleCMSidePage(); });
  EXPECT_TRUE(chat.sidePageBusy());
  spawn([&]() -> QCoro::Task<> { second = co_await chat.toggleCMSidePage(); });
  EXPECT_FALSE(second);
  h.clock.advance(50);
  ASSERT_TRUE(pumpUntil([&] { return first; }));
  EXPECT_FALSE(chat.sidePageBusy());
  EXPECT_TRUE(chat.isShowCMSidePage());
  EXPECT_EQ(h.calls.resizes.size(), 1u);
}

TEST_F(ChatModelTest, ReceiveInASessionWindow) {
  CmHarness& h = harness(false, "p1");
  ChatModel& chat = *h.chat;
  h.peerUserName = "alice";
  // The window's tabs: p1 and p2, p2 selected, so p1 is elsewhere.
  auto tabs = std::make_shared<DesktopTabController>(h.ctx, DesktopTabType::remoteScreen);
  for (const char* key : {"p1", "p2"}) {
    TabInfo t;
    t.key = key;
    tabs->add(t);
  }
  h.ctx.registry().put<DesktopTabController>(tabs);
  UnreadChatCountState.init(h.ctx.registry(), "p1");
  auto unread = UnreadChatCountState.find(h.ctx.registry(), "p1");
  std::vector<std::function<void()>> removers;
  auto host = std::make_shared<ChatOverlayHost>();
  int inserted = 0;
  host->insert = [&](ChatModel&, QPoint pos, int w, int hgt) -> std::function<void()> {
    ++inserted;
    EXPECT_EQ(pos, QPoint(20, 80));
    EXPECT_EQ(w, 250);
    EXPECT_EQ(hgt, 350);
    return [&inserted] { --inserted; };
  };
  chat.setOverlayState(host);

  // Not minimised, elsewhere: the peer's unread count goes up; the chat window opens.
  run(chat.receive(ChatModel::clientModeID, "hi"));
  EXPECT_EQ(unread->value(), 1);
  EXPECT_EQ(inserted, 1);
  EXPECT_TRUE(host->middleBlocked.value());
  EXPECT_TRUE(h.calls.onTop.empty());
  EXPECT_EQ(tabs->value().selected, 1);
  EXPECT_EQ(texts(chat.thread({"p1", -1})), std::vector<QString>{"hi"});
  EXPECT_EQ(chat.thread({"p1", -1})->entries[0].sender.name, QString("alice"));
  EXPECT_EQ(chat.currentKey(), MessageKey("p1", -1));
  // Minimised: the window comes on top and the tab is selected.
  h.calls.minimized = true;
  run(chat.receive(ChatModel::clientModeID, "there"));
  EXPECT_EQ(h.calls.onTop, (std::vector<std::optional<int>>{7}));
  EXPECT_EQ(tabs->value().selected, 0);
  EXPECT_EQ(unread->value(), 1);
  EXPECT_EQ(inserted, 1);

  // The chat window: a second show changes nothing, a press outside clears the focus flag,
  // a press inside sets it again, hiding removes it.
  chat.showChatWindowOverlay();
  EXPECT_EQ(inserted, 1);
  host->middleBlocked.set(false);
  EXPECT_FALSE(chat.chatWindowFocused.value());
  chat.onChatWindowPressed();
  EXPECT_TRUE(chat.chatWindowFocused.value());
  EXPECT_TRUE(host->middleBlocked.value());
  chat.close();
  EXPECT_EQ(inserted, 0);
  EXPECT_FALSE(chat.chatWindowShown());
  chat.setChatWindowPosition({5, 6});
  host->insert = [&](ChatModel&, QPoint pos, int, int) -> std::function<void()> {
    EXPECT_EQ(pos, QPoint(5, 6));
    ++inserted;
    return [&inserted] { --inserted; };
  };
  chat.toggleChatOverlay();
  EXPECT_EQ(inserted, 1);
  chat.toggleChatOverlay();
  EXPECT_EQ(inserted, 0);
  h.ctx.registry().remove<DesktopTabController>();
}

TEST_F(ChatModelTest, ReceiveWithoutItsOwnerIsDropped) {
  standin::scenario({{"ui", {{"option_synced", false}}}});
  auto& ctx = boundContext({DesktopType::cm});
  ChatModel chat(ModelParent{}, ModelServices{&ctx.bind(), &clockOf(ctx), &ctx.log()});
  DebugLog::Capture log(ctx.log());
  run(chat.receive(1, "x"));
  EXPECT_EQ(log.matching("Failed to receive msg, session state is null").size(), 1u);
  EXPECT_TRUE(chat.messages().empty());
}

TEST_F(ChatModelTest, VoiceCallStatusFollowsTheEvents) {
  for (bool cm : {false, true}) {
    CmHarness& h = harness(cm);
    ChatModel& chat = *h.chat;
    struct Row {
      void (ChatModel::*op)();
      VoiceCallStatus expected;
    } rows[] = {
        {&ChatModel::onVoiceCallWaiting, VoiceCallStatus::waitingForResponse},
        {&ChatModel::onVoiceCallStarted, VoiceCallStatus::connected},
        {&ChatModel::onVoiceCallIncoming, cm ? VoiceCallStatus::incoming : VoiceCallStatus::connected},
        {&ChatModel::onVoiceCallClosed, VoiceCallStatus::notStarted},
        {&ChatModel::onVoiceCallIncoming, cm ? VoiceCallStatus::incoming : VoiceCallStatus::notStarted},
    };
    for (auto& r : rows) {
      (chat.*r.op)();
      EXPECT_EQ(chat.voiceCallStatus.value(), r.expected) << cm;
    }
    harnesses_.clear();
  }
}

// Key presses on the input field, with the X11 scan codes of the Shift keys.
void press(QWidget* w, int key, Qt::KeyboardModifiers mods, quint32 scan = 0, QEvent::Type t = QEvent::KeyPress) {
  QKeyEvent e(t, key, mods, scan, 0, 0, key == Qt::Key_Return ? QString("\r") : QString());
  QApplication::sendEvent(w, &e);
}

TEST_F(ChatModelTest, InputKeys) {
  CmHarness& h = harness(true);
  ChatModel& chat = *h.chat;
  h.server->addConnection(addConnectionEvent(clientJson(3, "a")));
  QPlainTextEdit field;
  QObject::connect(&field, &QPlainTextEdit::textChanged, [&] { chat.inputText.set(field.toPlainText()); });
  chat.inputText.listen(&field, [&] {
    if (field.toPlainText() != chat.inputText.value()) field.setPlainText(chat.inputText.value());
  });
  chat.attachInput(&field);
  // Enter on an empty input: consumed, nothing sent.
  press(&field, Qt::Key_Return, Qt::NoModifier);
  EXPECT_TRUE(field.toPlainText().isEmpty());
  EXPECT_EQ(chat.thread({"a", 3}), nullptr);
  // Left Shift + Enter breaks the line.
  field.setPlainText("line");
  field.moveCursor(QTextCursor::End);
  press(&field, Qt::Key_Shift, Qt::ShiftModifier, 50);
  press(&field, Qt::Key_Return, Qt::ShiftModifier);
  press(&field, Qt::Key_Shift, Qt::NoModifier, 50, QEvent::KeyRelease);
  EXPECT_EQ(chat.inputText.value().size(), 5);
  EXPECT_TRUE(chat.inputText.value().startsWith("line"));
  EXPECT_EQ(chat.thread({"a", 3}), nullptr);
  // A Shift the platform does not tell apart (scan code 0) breaks the line too.
  press(&field, Qt::Key_Shift, Qt::ShiftModifier, 0);
  press(&field, Qt::Key_Return, Qt::ShiftModifier);
  press(&field, Qt::Key_Shift, Qt::NoModifier, 0, QEvent::KeyRelease);
  EXPECT_EQ(chat.inputText.value().size(), 6);
  // Right Shift + Enter sends, as plain Enter does; the input empties.
  press(&field, Qt::Key_Shift, Qt::ShiftModifier, 62);
  press(&field, Qt::Key_Return, Qt::ShiftModifier);
  press(&field, Qt::Key_Shift, Qt::NoModifier, 62, QEvent::KeyRelease);
  EXPECT_EQ(texts(chat.thread({"a", 3})), std::vector<QString>{"line"});
  EXPECT_TRUE(field.toPlainText().isEmpty());
  field.setPlainText("second");
  press(&field, Qt::Key_Return, Qt::NoModifier);
  EXPECT_EQ(texts(chat.thread({"a", 3})), (std::vector<QString>{"second", "line"}));
  EXPECT_EQ(chat.thread({"a", 3})->entries[0].sender.id, chat.localUser().id);
  // Spaces only: the input is cleared, nothing stored.
  field.setPlainText("   ");
  press(&field, Qt::Key_Return, Qt::NoModifier);
  EXPECT_TRUE(field.toPlainText().isEmpty());
  EXPECT_EQ(chat.thread({"a", 3})->entries.size(), 2u);
  ASSERT_TRUE(pumpUntil([] { return calls("cm_send_chat").size() == 2; }));
  chat.attachInput(nullptr);
}

}  // namespace
}  // namespace korvane::testing
