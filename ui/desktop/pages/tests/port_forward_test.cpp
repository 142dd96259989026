// The port-forward window: its port fields and stored tunnels, the tunnel table and the
// RDP row, its tabs and window methods, and a real tunnel of the stand-in core relaying to
// an echo server on loopback until it is removed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <log/capture.hpp>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "desktop/pages/port_forward_page.hpp"
#include "desktop/pages/port_forward_tab_page.hpp"
#include "desktop/screen/desktop_port_forward_screen.hpp"
#include "desktop/widgets/tabbar/tabbar_widget.hpp"
#include "main/dialogs/dialog_manager.hpp"
#include "main/dialogs/msgbox.hpp"
#include "main/theme.hpp"
#include "models/session_model/session_ffi.hpp"
#include "shell_fixture.hpp"
#include "ui_shots.hpp"

namespace korvane::testing {
namespace {

using Json = nlohmann::ordered_json;

// ---- the port fields and the stored list ----

TEST(PortForwardFields, HoldOnlyPortsWithoutLeadingZeros) {
  struct Case {
    const char* text;
    bool port;
  };
  // The accepted values sit on both sides of the limit digit by digit: 59999, 64999, 65499 and
  // 65529 are the last values before a higher digit calls for a closer check, and 65535 is the
  // last port. The two escaped cases are digits outside ASCII, which a Unicode-aware digit test
  // would let through. "1\n" catches a pattern whose end anchor also matches before a final
  // newline.
  for (const Case& c : {Case{"0", true}, Case{"1", true}, Case{"80", true}, Case{"8080", true}, Case{"59999", true},
                        Case{"64999", true}, Case{"65499", true}, Case{"65529", true}, Case{"65535", true},
                        Case{"65536", false}, Case{"65540", false}, Case{"66000", false}, Case{"99999", false},
                        Case{"100000", false}, Case{"08", false}, Case{"00", false}, Case{"", false},
                        Case{" 1", false}, Case{"1 ", false}, Case{"-1", false}, Case{"+1", false}, Case{"1e3", false},
                        Case{"0x10", false}, Case{"\u0661\u0662", false}, Case{"\uff11", false}, Case{"1\n", false}})
    EXPECT_EQ(isPortText(QString::fromUtf8(c.text)), c.port) << c.text;
}

// The result is optional. A readable list gives a value even if entries in it were skipped, with a
// log line for each skipped one, while a record that cannot be used as a whole gives no value and
// one log line.
TEST(PortForwardRecord, ReadsTheStoredListAndSkipsMistypedEntries) {
  klog::ScopedCapture capture;
  DebugLog log;
  // Of the thirteen entries three survive. 80.0 is skipped although its value is whole, because
  // JSON reads it as a floating-point number, and so are lists with too few or too many items.
  // Port 0 and an empty host are kept.
  auto list = tunnelsOfPeerRecord("p", R"({"info":{},"port_forwards":[
      [8080,"localhost",80], ["22","h",22], [1,"h",70000], [65536,"h",1], [-1,"h",1], [1,2,3], [1,"h"],
      [1,"h",2,3], [80.0,"h",1], {"local":1}, null, [0,"",65535], [2222,"another host",22]]})",
                                  log);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<PortForward>{{8080, "localhost", 80}, {0, "", 65535}, {2222, "another host", 22}}));
  EXPECT_EQ(capture.matching("[Port Forward] skipped the tunnel ").size(), 10u);
  // The log line quotes the entry as compact JSON with its peer, so the quoted "22" shows which
  // type was wrong.
  EXPECT_EQ(capture.matching(R"(skipped the tunnel ["22","h",22] of p)").size(), 1u);

  struct Bad {
    const char* label;
    const char* record;
    const char* logged;
  };
  // The labels only name the case in a failure. The third column is the part of the log line that
  // tells the reasons apart: not an object, no such key, or a key that holds something other than
  // a list.
  for (const Bad& b : {Bad{"not_json", "{port_forwards", "is not a JSON object"},
                       Bad{"a_list", "[[8080,\"h\",80]]", "is not a JSON object"},
                       Bad{"empty_text", "", "is not a JSON object"},
                       Bad{"missing", R"({"info":{}})", "has no \"port_forwards\""},
                       Bad{"not_a_list", R"({"port_forwards":{"8080":["h",80]}})", "that is not a list"},
                       Bad{"null", R"({"port_forwards":null})", "that is not a list"}}) {
    // Without this the count below would include the lines of the earlier cases, several of which
    // share the same text.
    capture.clear();
    EXPECT_FALSE(tunnelsOfPeerRecord("p", b.record, log)) << b.label;
    EXPECT_EQ(capture.matching(b.logged).size(), 1u) << b.label;
  }
  // An empty list is a value and not a failure. The page needs the difference: an empty list
  // empties the table, an unreadable record leaves it as it was.
  EXPECT_EQ(tunnelsOfPeerRecord("p", R"({"port_forwards":[]})", log), std::vector<PortForward>{});
}

// ---- the window ----

// A server on 127.0.0.1 that sends back what it reads, one connection at a time.
class EchoServer {
 public:
  // Listens before the thread starts, so a client may connect as soon as the constructor returns;
  // its connection waits in the backlog until the thread accepts it.
  EchoServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Value-initialised, so the port stays 0 and the kernel picks a free one at bind. getsockname
    // then reads back which, for example for port() to hand to a tunnel.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        // Blocks until a client comes. The destructor's shutdown of the listening socket makes it
        // fail, which is the thread's way out.
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;  // shut down
        // Counted before the first byte is echoed, so a client that has its answer back finds its
        // own connection already counted.
        ++accepted_;
        char buf[8192];
        ssize_t n;
        // Ends when the client shuts down its sending side and read returns 0. The close after it
        // is what tells the client that the echo is complete.
        while ((n = read(c, buf, sizeof buf)) > 0)
          if (write(c, buf, static_cast<size_t>(n)) != n) break;
        ::close(c);
      }
    });
  }
  ~EchoServer() {
    // The order matters: shutdown wakes the accept, join waits for the thread to leave, and only
    // then is the descriptor closed, so that its number cannot be reused while the thread still
    // works with it.
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the server thread counts while the test thread reads.
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Connects to 127.0.0.1:port: the descriptor, or -errno.
int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // Saved first, because close may overwrite errno. Returned negated it cannot be mistaken for a
    // descriptor, which is 0 or more, so a test can compare the result with -ECONNREFUSED.
    int e = errno;
    ::close(fd);
    return -e;
  }
  return fd;
}

// Sends `out`, ends the sending side and reads until the other side ends; a minute at most.
std::string roundTrip(int fd, const std::string& out) {
  std::string in;
  size_t sent = 0;
  bool shut = false;
  // 6000 polls of at most 10 ms each give the minute.
  for (int rounds = 0; rounds < 6000; ++rounds) {
    pollfd p{fd, POLLIN, 0};
    // Asked for only while bytes are left. A socket with nothing to send is nearly always
    // writable, so poll would return at once and the rounds would be used up without waiting for
    // the answer.
    if (sent < out.size()) p.events |= POLLOUT;
    if (poll(&p, 1, 10) < 0) break;
    if (p.revents & POLLOUT) {
      // With MSG_NOSIGNAL a connection closed by the other side gives an error here instead of a
      // SIGPIPE that would end the test program.
      ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
    }
    // Done once, after the last byte. The echo server reads until the end of its input, so without
    // this half-close it would keep the connection open and the loop would run to its limit. An
    // empty `out` gets here in the first round.
    if (sent == out.size() && !shut) {
      shutdown(fd, SHUT_WR);
      shut = true;
    }
    // A hang-up is read as well, since received bytes may still be waiting; the end shows as a
    // read of 0.
    if (p.revents & (POLLIN | POLLHUP)) {
      char buf[8192];
      ssize_t n = read(fd, buf, sizeof buf);
      // The end and an error both return what has come so far, so the caller has to compare it
      // with what was sent.
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return in;
}

class PortForwardWindow : public ShellTest {
 protected:
  // The main window, then a port-forward window (id 2) for `peer`.
  PortForwardTabPage& open(const std::string& peer, bool isRDP, Json scenario = Json::object()) {
    // Replaces a "session" the caller may have put into the scenario, so these sessions have no
    // displays. The scenario must be in place before the window starts, because opening the page
    // already adds the session and reads the stored tunnels.
    scenario["session"] = {{"displays", Json::array()}};
    standin::scenario(scenario);
    started({});
    Json arg = {{"type", 4}, {"id", peer}, {"isRDP", isRDP}, {"password", "pw"}, {"forceRelay", false},
                {"isSharedPassword", false}, {"connToken", "tok"}};
    // The window gets its parameters as JSON text in its third argument. From here on ctx is the
    // instance of window 2, not that of the main window.
    ctx = &started({"multi_window", "2", QString::fromStdString(arg.dump())}, 2);
    window = hub->window(2);
    window->resize(720, 420);
    screen = window->findChild<DesktopPortForwardScreen*>();
    // An ASSERT cannot be used here: it returns without a value, and this function returns a
    // reference.
    EXPECT_NE(screen, nullptr);
    settle();
    return *screen->tabPage();
  }
  void settle() {
    // The first pump lets waiting events set their timers, the step of the instance's clock makes
    // those due within 100 fall due, and the second pump delivers what they caused.
    pump();
    clockOf(*ctx).advance(100);
    pump();
  }
  PortForwardPage& page(const QString& peer) {
    PortForwardPage* p = screen->tabPage()->page(peer);
    EXPECT_NE(p, nullptr) << peer.toStdString();
    return *p;
  }
  // Runs the handler to its end and returns its answer; a null Json means the window did not
  // answer the method. `from` is the id of the calling window, 0 for the main window.
  Json call(const QString& method, Json arg = Json(), int from = 0) {
    return run(screen->tabPage()->handle(method, std::move(arg), from));
  }
  // The argument is a JSON string that holds the dumped object, not the object itself, since the
  // window method parses text.
  static Json request(const std::string& peer, bool isRDP) {
    return Json(Json({{"id", peer}, {"isRDP", isRDP}, {"password", ""}, {"isSharedPassword", false},
                      {"forceRelay", false}, {"connToken", nullptr}})
                    .dump());
  }
  // The texts of the data rows: local port, host, remote port.
  static std::vector<std::vector<QString>> rows(PortForwardPage& p) {
    // Read from the labels and not from a model, so the tests compare what the user sees.
    std::vector<std::vector<QString>> out;
    for (QWidget* r : p.dataRows()) {
      std::vector<QString> cells;
      for (const char* name : {"localPort", "remoteHost", "remotePort"}) cells.push_back(r->findChild<QLabel*>(name)->text());
      out.push_back(cells);
    }
    return out;
  }
  static void type(QLineEdit* f, const QString& text) {
    f->setFocus();
    // Sends one key at a time, so the check of a port field runs after each character; setText
    // would put the whole text there in one step.
    QTest::keyClicks(f, text);
  }
  static void press(QPushButton* b) { QTest::mouseClick(b, Qt::LeftButton, {}, b->rect().center()); }
  // Counts over the whole journal. Where calls may have been made before, a test takes the count
  // first and compares with it afterwards.
  static int journaled(const std::string& name) {
    int n = 0;
    for (auto& e : standin::journal())
      if (e["call"] == name) ++n;
    return n;
  }
  void shots(const QString& name) {
    for (bool dark : {false, true}) {
      applyTheme(window, dark);
      settle();
      saveShot(window, name + (dark ? "-dark" : "-light"));
    }
    // Back to the light theme, so the steps after the shots do not depend on which theme came
    // last.
    applyTheme(window, false);
    settle();
  }

  // Set by open() and null until then.
  InstanceContext* ctx = nullptr;
  NativeWindow* window = nullptr;
  DesktopPortForwardScreen* screen = nullptr;
};

Json storedPeer(const std::string& id, Json forwards) {
  // The innermost braces form one peer object and the pair around them makes "peers" a list with
  // that single peer. `forwards` uses the stored form, a list of [local port, host, remote port].
  return {{"peers", {{{"id", id}, {"port_forwards", std::move(forwards)}}}}};
}

TEST_F(PortForwardWindow, OpensTheSessionAndShowsTheStoredTunnelsInOrder) {
  klog::ScopedCapture capture;
  PortForwardTabPage& tabs = open("p1", false, storedPeer("p1", {{8080, "localhost", 80}, {2222, "another host", 22}}));
  EXPECT_EQ(tabs.peers(), QStringList{"p1"});
  // The registry of the window's instance must hand out the very controller the tab page uses; a
  // second one would not see its tabs.
  EXPECT_EQ(ctx->registry().find<DesktopTabController>().get(), &tabs.controller());
  EXPECT_EQ(tabs.controller().tabType(), DesktopTabType::portForward);
  EXPECT_EQ(tabs.controller().value().tabs[0].activeIcon, QString(QChar(0xE154)));
  // The tab bar: 28 high, the peer's tab, and the shell's "New Connection" button at its tail.
  DesktopTab* bar = tabs.tabView();
  EXPECT_TRUE(bar->bar()->isVisible());
  EXPECT_EQ(bar->bar()->height(), 28);
  ASSERT_EQ(bar->tabWidgets().size(), 1u);
  EXPECT_EQ(bar->tabWidgets()[0]->findChild<QLabel*>("label")->text(), "p1");
  auto* addButton = bar->findChild<ActionIcon*>("AddButton");
  ASSERT_NE(addButton, nullptr);
  EXPECT_EQ(addButton->toolTip(), "New Connection");
  PortForwardPage& p = page("p1");
  EXPECT_TRUE(p.isVisible());
  EXPECT_EQ(bar->pageView()->currentWidget(), &p);
  // The session: added as a port-forward session with the window's parameters, started,
  // and registered under "pf_p1".
  Json add = lastCall("session_add_sync")["args"];
  EXPECT_EQ(add["id"], "p1");
  EXPECT_EQ(add["isPortForward"], true);
  EXPECT_EQ(add["isRdp"], false);
  EXPECT_EQ(add["password"], "pw");
  EXPECT_EQ(add["connToken"], "tok");
  // The core gets the session id as text without braces, so the QUuid has to be written the same
  // way to compare equal.
  EXPECT_EQ(add["sessionId"], p.ffi()->sessionId().toString(QUuid::WithoutBraces).toStdString());
  EXPECT_EQ(lastCall("session_start")["args"]["sessionId"], add["sessionId"]);
  EXPECT_EQ(ctx->registry().find<FFI>("pf_p1"), p.ffi());
  EXPECT_EQ(capture.matching("Port forward page init success with id p1").size(), 1u);
  // The title follows the selected tab.
  EXPECT_TRUE(pumpUntil([&] { return window->windowTitle() == "p1 - Port Forward - Korvane"; }))
      << window->windowTitle().toStdString();

  EXPECT_EQ(rows(p), (std::vector<std::vector<QString>>{{"8080", "localhost", "80"}, {"2222", "another host", "22"}}));
  EXPECT_TRUE(p.statusBar()->isVisible());
  EXPECT_EQ(p.statusBar()->findChild<QLabel*>("listening")->text(), "Listening ...");
  EXPECT_EQ(p.remoteHostField()->placeholderText(), "localhost");
  EXPECT_EQ(p.rdpButton(), nullptr);
  // Only the first, third, ... row is grey, in each theme.
  for (bool dark : {false, true}) {
    applyTheme(window, dark);
    settle();
    auto r = p.dataRows();
    // Index 0 is the first data row and so a grey one; index 1 must differ from it.
    EXPECT_EQ(r[0]->palette().color(QPalette::Window), dark ? QColor(0x3A, 0x3A, 0x3A) : QColor(0xEE, 0xEE, 0xEE));
    EXPECT_NE(r[1]->palette().color(QPalette::Window), r[0]->palette().color(QPalette::Window));
  }
  applyTheme(window, false);
  shots("port-forward-tunnels");

  // A record that can no longer be read leaves the table as it was; a rebuild reads again.
  capture.clear();
  // Overrides the answer to the read with an object that is never closed, so parsing fails.
  standin::scenario({{"session", {{"displays", Json::array()}}}, {"calls", {{"main_get_peer_sync", {{"value", "{"}}}}}});
  p.refreshTunnelConfig();
  EXPECT_EQ(rows(p).size(), 2u);
  EXPECT_EQ(capture.matching("[Port Forward] the stored record of p1 is not a JSON object").size(), 1u);
  // This scenario has no override for the read, so the next one finds the stored list, now empty.
  standin::scenario(storedPeer("p1", Json::array()));
  // Opening the page has already read the record, so only a count above this one shows that the
  // rebuild reads again.
  int reads = journaled("main_get_peer_sync");
  call("rebuild");
  settle();
  EXPECT_GT(journaled("main_get_peer_sync"), reads);
  // An empty list: only the header and the add row, no status bar.
  EXPECT_TRUE(rows(p).empty());
  EXPECT_FALSE(p.statusBar()->isVisible());
  saveShot(window, "port-forward-empty");
}

TEST_F(PortForwardWindow, PortFieldsEmptyThemselvesOnAnEditThatLeavesNoPort) {
  open("p1", false);
  PortForwardPage& p = page("p1");
  struct Case {
    const char* typed;
    const char* held;
  };
  // "08" is held as "0" after the first key and emptied by the second. "80a" is emptied by the
  // letter, which takes the good digits with it.
  for (QLineEdit* f : {p.localPortField(), p.remotePortField()})
    for (const Case& c : {Case{"65535", "65535"}, Case{"65536", ""}, Case{"0", "0"}, Case{"08", ""},
                          Case{"8080", "8080"}, Case{"80a", ""}, Case{"700000", "0"}}) {
      f->clear();
      type(f, c.typed);
      EXPECT_EQ(f->text(), c.held) << c.typed;
    }
  // Each edit is checked as it is made: 6553 then 5 keeps it, 6553 then 6 empties it (a
  // typed 700000 empties at its fifth digit and keeps the sixth).
  QLineEdit* f = p.localPortField();
  f->clear();
  type(f, "6553");
  EXPECT_EQ(f->text(), "6553");
  type(f, "6");
  EXPECT_EQ(f->text(), "");
  type(f, "6553");
  // Deleting is an edit like typing: 655 is checked again and stays, being a port itself.
  QTest::keyClick(f, Qt::Key_Backspace);
  EXPECT_EQ(f->text(), "655");
  // The host field takes anything.
  type(p.remoteHostField(), " any thing ");
  // The blanks stay in the field; they are cut off only when the tunnel is sent.
  EXPECT_EQ(p.remoteHostField()->text(), " any thing ");
}

TEST_F(PortForwardWindow, AddSendsTheTunnelThenEmptiesTheFieldsAndReadsTheListAgain) {
  // The core's answer is held, so the stored list can change before it comes.
  Json held = {{"calls", {{"session_add_port_forward", {{"value", nullptr}, {"hold", true}}}}}};
  open("p1", false, held);
  PortForwardPage& p = page("p1");
  EXPECT_FALSE(p.statusBar()->isVisible());

  // Refused without a call: a missing port, or a host of blanks.
  struct Refused {
    const char *local, *host, *remote;
  };
  // A host that is empty and one that holds only blanks are different cases: the first becomes
  // localhost further down, the second is refused.
  for (const Refused& r : {Refused{"8080", "   ", "80"}, Refused{"", "h", "80"}, Refused{"8080", "h", ""},
                           Refused{"8080", "\t", "80"}}) {
    p.localPortField()->setText(r.local);
    p.remoteHostField()->setText(r.host);
    p.remotePortField()->setText(r.remote);
    press(p.addButton());
    settle();
    // Looked at after settling, so that a call sent late would be counted too. It stays 0 over the
    // whole loop.
    EXPECT_EQ(journaled("session_add_port_forward"), 0) << r.local << "/" << r.host << "/" << r.remote;
    EXPECT_EQ(p.remoteHostField()->text(), r.host);
  }

  // An empty host is localhost.
  p.localPortField()->clear();
  p.remoteHostField()->clear();
  p.remotePortField()->clear();
  type(p.localPortField(), "8080");
  type(p.remotePortField(), "80");
  press(p.addButton());
  ASSERT_TRUE(pumpUntil([] { return journaled("session_add_port_forward") == 1; }));
  Json args = lastCall("session_add_port_forward")["args"];
  EXPECT_EQ(args["sessionId"], p.ffi()->sessionId().toString(QUuid::WithoutBraces).toStdString());
  // The ports go out as numbers although the fields hold text.
  EXPECT_EQ(args["localPort"], 8080);
  EXPECT_EQ(args["remoteHost"], "localhost");
  EXPECT_EQ(args["remotePort"], 80);
  // Nothing changes before the answer.
  settle();
  EXPECT_EQ(p.localPortField()->text(), "8080");
  int reads = journaled("main_get_peer_sync");
  Json now = storedPeer("p1", {{8080, "localhost", 80}});
  // The new scenario replaces the old one, so the hold has to be copied into it, or the second add
  // below would be answered at once. It is set before the release because the page reads the list
  // as soon as the answer comes.
  now["calls"] = held["calls"];
  standin::scenario(now);
  standin::control({{"op", "release"}, {"call", "session_add_port_forward"}});
  ASSERT_TRUE(pumpUntil([&] { return !rows(p).empty(); }));
  EXPECT_GT(journaled("main_get_peer_sync"), reads);
  EXPECT_EQ(rows(p), (std::vector<std::vector<QString>>{{"8080", "localhost", "80"}}));
  EXPECT_EQ(p.localPortField()->text(), "");
  EXPECT_EQ(p.remoteHostField()->text(), "");
  EXPECT_EQ(p.remotePortField()->text(), "");
  EXPECT_TRUE(p.statusBar()->isVisible());

  // The host is sent trimmed.
  type(p.localPortField(), "2222");
  type(p.remoteHostField(), "  host  ");
  type(p.remotePortField(), "22");
  press(p.addButton());
  ASSERT_TRUE(pumpUntil([] { return journaled("session_add_port_forward") == 2; }));
  EXPECT_EQ(lastCall("session_add_port_forward")["args"]["remoteHost"], "host");
  // The second answer is held as well and needs its own release.
  standin::control({{"op", "release"}, {"call", "session_add_port_forward"}});
  settle();
}

TEST_F(PortForwardWindow, ATunnelAddedOnThePageRelaysToAnEchoServerUntilItIsRemoved) {
  EchoServer echo;
  klog::ScopedCapture capture;
  open("p1", false);
  PortForwardPage& p = page("p1");
  // A local port another listener holds: the core refuses, the entry stays in the fields.
  type(p.localPortField(), QString::number(echo.port()));
  type(p.remotePortField(), QString::number(echo.port()));
  press(p.addButton());
  ASSERT_TRUE(pumpUntil([&] { return !capture.matching("[Port Forward] adding the tunnel ").empty(); }));
  EXPECT_NE(capture.matching("[Port Forward] adding the tunnel ")[0].message.find("Failed to listen on 127.0.0.1:"),
            std::string::npos);
  settle();
  EXPECT_TRUE(rows(p).empty());
  EXPECT_EQ(p.localPortField()->text(), QString::number(echo.port()));
  p.localPortField()->clear();
  p.remotePortField()->clear();
  // Local port 0: the core takes a free one and the list shows which.
  type(p.localPortField(), "0");
  type(p.remoteHostField(), "127.0.0.1");
  type(p.remotePortField(), QString::number(echo.port()));
  press(p.addButton());
  ASSERT_TRUE(pumpUntil([&] { return rows(p).size() == 1; }));
  auto row = rows(p)[0];
  EXPECT_EQ(row[1], "127.0.0.1");
  EXPECT_EQ(row[2], QString::number(echo.port()));
  // The port the core chose, read from the table. The 0 that was typed is of no use for
  // connecting.
  const int local = row[0].toInt();
  ASSERT_GT(local, 0);
  EXPECT_TRUE(p.statusBar()->isVisible());

  std::string bytes;
  // The bytes change from one to the next, for example 0, 221, 187, so a lost, doubled or swapped
  // piece shows up. 300000 bytes need at least 37 reads of the server's 8192-byte buffer. The
  // factor is unsigned because the last product, 2375692081, fits 32 bits only without a sign.
  for (uint32_t i = 0; i < 300000; ++i) bytes.push_back(static_cast<char>((i * 7919u) >> 3));
  // The second round shows that the listener goes on accepting after a connection has ended.
  // roundTrip closes the first one, which the server needs, as it serves one at a time.
  for (int round = 0; round < 2; ++round) {
    int fd = connectTo(local);
    ASSERT_GE(fd, 0) << strerror(-fd);
    // Compared outside the macro, so a failure does not print both strings.
    EXPECT_TRUE(roundTrip(fd, bytes) == bytes) << "round " << round;
  }
  EXPECT_EQ(echo.accepted(), 2);

  // The row's delete button removes it; the port refuses from then on.
  press(p.dataRows()[0]->findChild<QPushButton*>("delete"));
  ASSERT_TRUE(pumpUntil([&] { return rows(p).empty(); }));
  // The tunnel is removed by the port the core chose, not by the 0 it was added with.
  EXPECT_EQ(lastCall("session_remove_port_forward")["args"]["localPort"], local);
  EXPECT_EQ(connectTo(local), -ECONNREFUSED);
  EXPECT_FALSE(p.statusBar()->isVisible());
}

TEST_F(PortForwardWindow, AnRdpTabShowsTheRdpRowAndStartsRdpWithoutWaiting) {
  // A tunnel is stored for this peer on purpose: an RDP page must not list it, as the empty
  // dataRows() below shows.
  PortForwardTabPage& tabs = open("p9", true, storedPeer("p9", {{8080, "localhost", 80}}));
  PortForwardPage& p = page("p9");
  EXPECT_TRUE(p.isRDP());
  EXPECT_EQ(lastCall("session_add_sync")["args"]["isRdp"], true);
  EXPECT_EQ(lastCall("session_add_sync")["args"]["isPortForward"], true);
  // The status bar always, no tunnel rows and no fields.
  EXPECT_TRUE(p.statusBar()->isVisible());
  EXPECT_TRUE(p.dataRows().empty());
  EXPECT_EQ(p.localPortField(), nullptr);
  ASSERT_NE(p.rdpButton(), nullptr);
  EXPECT_EQ(p.rdpButton()->text(), "New RDP");
  EXPECT_NE(p.findChild<QWidget*>("rdpRow"), nullptr);
  shots("port-forward-rdp");
  press(p.rdpButton());
  ASSERT_TRUE(pumpUntil([] { return journaled("session_new_rdp") == 1; }));
  EXPECT_EQ(lastCall("session_new_rdp")["args"]["sessionId"],
            p.ffi()->sessionId().toString(QUuid::WithoutBraces).toStdString());
  // The journal shows the call was made, this counter that the core acted on it.
  EXPECT_TRUE(pumpUntil([] { return standin::counter(standin::counters(), "rdp_requests") == 1; }));
  // A tunnel tab for another peer in the same window.
  call("new_port_forward", request("p1", false));
  settle();
  EXPECT_EQ(tabs.peers(), (QStringList{"p9", "p1"}));
  // RDP belongs to the page and not to the window, so both kinds can stand side by side in one
  // window.
  EXPECT_FALSE(page("p1").isRDP());
  EXPECT_NE(page("p1").localPortField(), nullptr);
}

TEST_F(PortForwardWindow, AnswersItsWindowMethods) {
  klog::ScopedCapture capture;
  PortForwardTabPage& tabs = open("p1", false);
  call("new_port_forward", request("p2", true), 0);
  settle();
  EXPECT_EQ(tabs.peers(), (QStringList{"p1", "p2"}));
  EXPECT_TRUE(page("p2").isRDP());
  EXPECT_EQ(capture.matching("[Port Forward] call new_port_forward from window 0").size(), 1u);
  EXPECT_EQ(capture.matching("Bring window '2' on top").size(), 1u);
  // An existing peer: to the front, nothing else, not even the selection.
  tabs.controller().jumpTo(0);
  settle();
  PortForwardPage* before = &page("p2");
  capture.clear();
  // Asks for p2 as a tunnel tab although its page is an RDP one. The page is neither rebuilt nor
  // changed: the same address and isRDP() still true.
  call("new_port_forward", request("p2", false), 3);
  settle();
  EXPECT_EQ(capture.matching("[Port Forward] call new_port_forward from window 3").size(), 1u);
  EXPECT_EQ(capture.matching("Bring window '2' on top").size(), 1u);
  EXPECT_EQ(capture.matching("port forward p2 exists").size(), 1u);
  EXPECT_EQ(tabs.peers(), (QStringList{"p1", "p2"}));
  EXPECT_EQ(tabs.controller().value().selected, 0);
  EXPECT_EQ(&page("p2"), before);
  EXPECT_TRUE(page("p2").isRDP());
  // Arguments are not logged with the call.
  for (auto& l : capture.matching("[Port Forward] call ")) EXPECT_EQ(l.message.find("p2"), std::string::npos);
  // Not answered here.
  EXPECT_EQ(call("active_session", Json("p1")), Json());
  EXPECT_EQ(call("get_remote_list"), Json());
  // Text that does not parse gives a null answer and adds no tab.
  EXPECT_EQ(call("new_port_forward", Json("{not json")), Json());
  EXPECT_EQ(tabs.peers(), (QStringList{"p1", "p2"}));
  saveShot(window, "port-forward-two-tabs");

  // onDestroy removes every tab; their sessions close.
  QUuid first = page("p1").ffi()->sessionId(), second = page("p2").ffi()->sessionId();
  int closes = journaled("session_close");
  call("onDestroy");
  settle();
  EXPECT_TRUE(tabs.peers().isEmpty());
  EXPECT_TRUE(pumpUntil([&] { return journaled("session_close") == closes + 2; }));
  // Gathers the ids of the closed sessions, since the count alone would also be right if one
  // session were closed twice.
  std::set<std::string> closed;
  for (auto& e : standin::journal())
    if (e["call"] == "session_close") closed.insert(e["args"]["sessionId"].get<std::string>());
  EXPECT_TRUE(closed.count(first.toString(QUuid::WithoutBraces).toStdString()));
  EXPECT_TRUE(closed.count(second.toString(QUuid::WithoutBraces).toStdString()));
  EXPECT_FALSE(ctx->registry().tryFind<FFI>("pf_p1"));
  EXPECT_FALSE(ctx->registry().tryFind<FFI>("pf_p2"));
  // onDestroy does not close the window.
  EXPECT_TRUE(window->isVisible());
}

TEST_F(PortForwardWindow, ClosesWithoutQuestions) {
  std::vector<Json> hides;
  PortForwardTabPage& tabs = open("p1", false);
  // The observer sees calls between windows; only a "hide" sent by window 2 to the main window
  // counts. It refers to `hides`, which therefore has to live as long as calls can come.
  hub->callObserver = [&](int from, int target, const QString& m, const Json& arg) {
    if (m == "hide" && target == 0 && from == 2) hides.push_back(arg);
  };
  call("new_port_forward", request("p2", false));
  call("new_port_forward", request("p3", false));
  settle();
  ASSERT_EQ(tabs.peers(), (QStringList{"p1", "p2", "p3"}));

  // A session's message box closes the tab of its peer through closeConnection.
  closeConnection(*ctx, QString("p2"));
  settle();
  EXPECT_EQ(tabs.peers(), (QStringList{"p1", "p3"}));
  EXPECT_FALSE(ctx->registry().tryFind<FFI>("pf_p2"));
  // A tab's close button removes it at once.
  tabs.controller().remove(1);
  settle();
  EXPECT_EQ(tabs.peers(), QStringList{"p1"});
  // Leaves two tabs open, so the close below is tried on a window with more than one session.
  call("new_port_forward", request("p4", false));
  settle();

  // The window's close button asks nothing: the tabs go and the window hides.
  window->close();
  ASSERT_TRUE(pumpUntil([&] { return !hides.empty(); }));
  // The main window is told which window hides by its id.
  EXPECT_EQ(hides[0], Json({{"id", 2}}));
  EXPECT_TRUE(dialogManagerOf(*ctx).tags().empty());
  EXPECT_FALSE(window->isVisible());
  EXPECT_TRUE(tabs.peers().isEmpty());
}

// Removing the last tab takes the same way out as closing the window: a "hide" to the main window,
// and one closed session.
TEST_F(PortForwardWindow, TheLastTabClosesTheWindow) {
  std::vector<Json> hides;
  PortForwardTabPage& tabs = open("p1", false);
  hub->callObserver = [&](int from, int target, const QString& m, const Json& arg) {
    if (m == "hide" && target == 0 && from == 2) hides.push_back(arg);
  };
  // Taken before the tab goes, so that exactly one further close is expected.
  int closes = journaled("session_close");
  tabs.controller().remove(0);
  ASSERT_TRUE(pumpUntil([&] { return !hides.empty(); }));
  EXPECT_FALSE(window->isVisible());
  EXPECT_TRUE(pumpUntil([&] { return journaled("session_close") == closes + 1; }));
}

}  // namespace
}  // namespace korvane::testing
