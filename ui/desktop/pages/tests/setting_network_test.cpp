// The Network tab and its proxy dialog in a real main window over the stand-in core and
// its real configuration store: the rows the build hides, the rows that wait for the
// public-server answer, the switches and what they write, and the proxy dialog's test,
// storage (read back sealed from the TOML file) and secrecy.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>

#include <log/capture.hpp>

#include "common/widgets/dialog/dialog_fields.hpp"
#include "main/dialogs/shared_views.hpp"
#include "settings_tab_fixture.hpp"

namespace korvane::testing {
namespace {

// Marks the program as not installed, which leaves the tab unlocked. It takes and returns the
// scenario by value, so calls can be nested, and operator[] creates the "system" object if it is
// absent.
json portable(json s = json::object()) {
  s["system"]["installed"] = false;
  return s;
}

// Off the public server, as the core answers it.
json ownServer(json s = portable()) {
  // The portable settings come only from the default argument; a caller passing its own scenario
  // has to include them itself.
  s["calls"]["main_is_using_public_server"] = {{"value", false}};
  return s;
}

// Opens the Network tab and reads it back by object name. Stored proxy settings can be read in two
// ways: through the core, which gives the password as typed, and from the file, which shows how it
// is kept.
class NetworkTabTest : public SettingsTabTest {
 protected:
  SettingTabView* openNetwork(json s = portable()) { return open(Key::network, s); }
  // The names of the card's rows that are shown, in order (the public-server part's rows
  // by their own names).
  std::vector<std::string> rows() {
    // Walks the card's layouts depth first, so the names come out in layout order. No card gives
    // an empty list, which is what a build that hides everything expects.
    std::vector<std::string> out;
    QWidget* card = find("card:Network");
    if (!card) return out;
    // A std::function, because the lambda has to call itself for nested layouts.
    std::function<void(QLayout*)> walk = [&](QLayout* l) {
      for (int i = 0; i < l->count(); ++i) {
        QLayoutItem* item = l->itemAt(i);
        if (item->layout()) {
          walk(item->layout());
        } else if (QWidget* w = item->widget()) {
          // This wrapper is replaced by its own rows and is not listed itself. Its rows still fail
          // isVisibleTo(card) while the wrapper is hidden, so pending rows do not appear in the
          // list.
          if (w->objectName() == "PublicServerPart") walk(w->layout());
          else if (w->isVisibleTo(card) && w->objectName() != "title") out.push_back(w->objectName().toStdString());
        }
      }
    };
    walk(card->layout());
    return out;
  }
  QCheckBox* switchOf(const QString& row) {
    // Null stands for a missing row as well as for a row without a switch, so callers make sure
    // the row is there before using the result.
    QWidget* r = find(row);
    return r ? r->findChild<QCheckBox*>("switch") : nullptr;
  }
  bool rowShown(const QString& name) {
    // False for a missing row as well as a hidden one. Tests that need to know that a row was
    // never built compare find() with null instead.
    QWidget* r = find(name);
    return r && r->isVisibleTo(current()->content());
  }
  // Waits until the public-server answer has been handled (asked and pumped).
  void publicServerAnswered(int asked = 1) {
    // The count runs on over rebuilds, so after a second one the caller passes 2; with 1 the
    // earlier call would satisfy the wait at once. Zero skips the wait and only pumps.
    ASSERT_TRUE(pumpUntil([&] { return count("main_is_using_public_server") >= asked; }));
    pump(40);
  }
  void openProxyDialog() {
    // The row opens the dialog only in an unlocked tab, so a scenario without an installed program
    // is needed, or an unlock first.
    QTest::mouseClick(find("ProxySettings"), Qt::LeftButton);
    ASSERT_NE(waitFrame(), nullptr);
    ASSERT_NE(topFrame()->findChild<QWidget*>("Socks5ProxyDialog"), nullptr);
  }
  // Looks in the topmost dialog, which must be open: topFrame() is not tested for null here.
  QLineEdit* field(const char* name) { return topFrame()->findChild<QLineEdit*>(name); }
  json storedSocks() {
    return QCoro::waitFor([](InstanceContext* c) -> QCoro::Task<json> {
      auto p = c->bind().mainGetSocks();
      // The list is turned into a JSON array so that it can be compared whole: address, user name
      // and password in that order, or an empty array when no proxy is set.
      bridge::StringList l = co_await std::move(p);
      json out = json::array();
      for (const std::string& s : l.toVector()) out.push_back(s);
      co_return out;
    }(ctx));
  }
  // The "socks" table of the record file, as Python reads it.
  static json tomlSocks() {
    // Picks the file whose name is letters only before "2.toml", so a name like "Abc_x2.toml" is
    // passed over because of its underscore. No such file, or a file without the table, prints
    // null and gives a null json.
    const std::string out = run_python(
        "import glob,json,os,tomllib\n"
        "found=[p for p in glob.glob(os.environ['HOME']+'/**/*2.toml',recursive=True)\n"
        "       if os.path.basename(p)[:-len('2.toml')].isalpha()]\n"
        "t=tomllib.load(open(found[0],'rb')) if found else {}\n"
        "print(json.dumps(t.get('socks')))\n",
        "");
    return json::parse(out);
  }
};

// ---- rows ----

struct HideCase {
  // The options set to "Y" in the build's defaults, and the row names expected afterwards,
  // dividers included.
  const char* name;
  std::vector<const char*> hidden;
  std::vector<std::string> rows;
};

class HiddenRows : public NetworkTabTest, public ::testing::WithParamInterface<HideCase> {};

TEST_P(HiddenRows, LeaveTheOthersWithDividersBetween) {
  // The answer is "not the public server", so the TLS and UDP rows are missing only if the hide
  // options take them away.
  json s = ownServer();
  for (const char* k : GetParam().hidden) s["custom_config"]["default-settings"][k] = "Y";
  ASSERT_NE(openNetwork(s), nullptr);
  // With no rows expected there is no call to wait for. The pump inside still gives a wrongly made
  // call time to show up before the count is tested below.
  publicServerAnswered(GetParam().rows.empty() ? 0 : 1);
  EXPECT_EQ(rows(), GetParam().rows);
  if (GetParam().rows.empty()) {
    EXPECT_EQ(find("card:Network"), nullptr);
    EXPECT_EQ(count("main_is_using_public_server"), 0);
  }
}

// Dividers stand only between shown rows. Hiding proxy and WebSocket leaves three rows with two
// dividers, not a run of dividers where the hidden rows were. Hiding all three removes the whole
// card, and the TLS and UDP rows go with it although they have no hide option here.
INSTANTIATE_TEST_SUITE_P(
    Builds, HiddenRows,
    ::testing::Values(
        HideCase{"none",
                 {},
                 {"ServerSettings", "divider", "ProxySettings", "divider", "UseWebSocket", "divider",
                  "AllowInsecureTlsFallback", "divider", "DisableUdp"}},
        HideCase{"server",
                 {"hide-server-settings"},
                 {"ProxySettings", "divider", "UseWebSocket", "divider", "AllowInsecureTlsFallback", "divider",
                  "DisableUdp"}},
        HideCase{"proxyAndWebSocket",
                 {"hide-proxy-settings", "hide-websocket-settings"},
                 {"ServerSettings", "divider", "AllowInsecureTlsFallback", "divider", "DisableUdp"}},
        HideCase{"all", {"hide-server-settings", "hide-proxy-settings", "hide-websocket-settings"}, {}}),
    [](const ::testing::TestParamInfo<HideCase>& p) { return std::string(p.param.name); });

TEST_F(NetworkTabTest, TheTlsAndUdpRowsWaitForThePublicServerAnswer) {
  json s = ownServer();
  // The answer is held back, so the time between asking and knowing lasts long enough to be looked
  // at.
  s["calls"]["main_is_using_public_server"] = {{"value", false}, {"hold", true}};
  ASSERT_NE(openNetwork(s), nullptr);
  ASSERT_TRUE(pumpUntil([] { return count("main_is_using_public_server") == 1; }));
  pump(40);
  EXPECT_FALSE(rowShown("AllowInsecureTlsFallback")) << "pending";
  EXPECT_FALSE(rowShown("DisableUdp"));
  // The release lets the held call return false, after which both rows must appear without a
  // rebuild by the test.
  standin::control({{"op", "release"}, {"call", "main_is_using_public_server"}});
  ASSERT_TRUE(pumpUntil([&] { return rowShown("AllowInsecureTlsFallback"); }));
  EXPECT_TRUE(rowShown("DisableUdp"));
  shots("settings-network-unlocked");
  // On the public server: neither.
  json onPublic = portable();
  onPublic["calls"]["main_is_using_public_server"] = {{"value", true}};
  // The new scenario changes only later answers, so the rebuild is what makes the tab ask again.
  // That is the second call, hence the 2 below.
  standin::scenario(onPublic);
  current()->rebuild();
  publicServerAnswered(2);
  EXPECT_FALSE(rowShown("AllowInsecureTlsFallback"));
  EXPECT_FALSE(rowShown("DisableUdp"));
  // The WebSocket row does not depend on the answer, so it shows that the tab itself is there and
  // only the two rows are hidden.
  EXPECT_TRUE(rowShown("UseWebSocket"));
}

TEST_F(NetworkTabTest, AFailedPublicServerCallHidesTheRowsAndIsLogged) {
  json s = ownServer();
  s["calls"]["main_is_using_public_server"] = {{"error", {"io", "no route to the core", nullptr}}};
  ASSERT_NE(openNetwork(s), nullptr);
  // The capture starts with the tab already open, so the rebuild repeats the failing call while
  // the log is watched. The line must name both the call and its cause.
  DebugLog::Capture capture(ctx->log());
  current()->rebuild();
  ASSERT_TRUE(pumpUntil([&] { return capture.contains("main_is_using_public_server"); }));
  EXPECT_TRUE(capture.contains("no route to the core"));
  EXPECT_FALSE(rowShown("AllowInsecureTlsFallback"));
  EXPECT_FALSE(rowShown("DisableUdp"));
}

TEST_F(NetworkTabTest, AnOutgoingOnlyBuildOffThePublicServerHasTlsButNoUdp) {
  json s = ownServer();
  s["build"]["outgoing_only"] = true;
  ASSERT_NE(openNetwork(s), nullptr);
  // The TLS row turning up shows that the answer has been handled, so a missing UDP row cannot be
  // one that is still waiting.
  ASSERT_TRUE(pumpUntil([&] { return rowShown("AllowInsecureTlsFallback"); }));
  // The row is not built at all in such a build, which is stricter than being hidden.
  EXPECT_EQ(find("DisableUdp"), nullptr);
}

TEST_F(NetworkTabTest, DisableUdpIsOnOnlyForYAndWritesYOrN) {
  ASSERT_NE(openNetwork(ownServer()), nullptr);
  // The match is exact: a lower-case "y" or a "1" counts as off. The last value stored is "N", so
  // the clicks after the loop start from off.
  for (auto [stored, on] : {std::pair{"Y", true}, std::pair{"y", false}, std::pair{"1", false}, std::pair{"N", false}}) {
    setOption("disable-udp", stored);
    current()->rebuild();
    ASSERT_TRUE(pumpUntil([&] { return rowShown("DisableUdp"); })) << stored;
    EXPECT_EQ(switchOf("DisableUdp")->isChecked(), on) << stored;
  }
  // Starting from "N", the click turns the option on and writes "Y".
  rebuiltAfter([&] { switchOf("DisableUdp")->click(); });
  EXPECT_EQ(tomlOption("2", "disable-udp"), "Y");
  // The rebuild after the write asks the public-server question again, and the row is hidden until
  // the answer comes. It has to be waited for before the next click.
  ASSERT_TRUE(pumpUntil([&] { return rowShown("DisableUdp"); }));
  rebuiltAfter([&] { switchOf("DisableUdp")->click(); });
  // Off is written as "N" here even in an ordinary build, whereas the WebSocket switch removes its
  // value there.
  EXPECT_EQ(tomlOption("2", "disable-udp"), "N");
}

// The parameter says whether the build is a custom client, which decides how "off" is stored.
class WebSocketSwitch : public NetworkTabTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WebSocketSwitch, OffWritesTheBuildsDefaultText) {
  json s = portable();
  s["build"]["custom_client"] = GetParam();
  ASSERT_NE(openNetwork(s), nullptr);
  EXPECT_FALSE(switchOf("UseWebSocket")->isChecked());
  // The tooltip joins two translated texts with an empty line between them.
  EXPECT_EQ(find("UseWebSocket")->findChild<QLabel*>("title")->toolTip(),
            tr("websocket_tip") + "\n\n" + tr("server-oss-not-support-tip"));
  rebuiltAfter([&] { switchOf("UseWebSocket")->click(); });
  EXPECT_EQ(tomlOption("2", "allow-websocket"), "Y");
  EXPECT_TRUE(switchOf("UseWebSocket")->isChecked());
  rebuiltAfter([&] { switchOf("UseWebSocket")->click(); });
  // A custom client writes "N" when switched off, while an ordinary build removes the value, which
  // reads back as null.
  if (GetParam()) EXPECT_EQ(tomlOption("2", "allow-websocket"), "N");
  else EXPECT_TRUE(tomlOption("2", "allow-websocket").is_null());
}

INSTANTIATE_TEST_SUITE_P(Builds, WebSocketSwitch, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "custom" : "ordinary"; });

TEST_F(NetworkTabTest, FixedOptionsDisableTheirSwitches) {
  json s = ownServer();
  // All three are fixed at "Y", so each switch must show on and still refuse to be changed.
  s["custom_config"]["override-settings"] = {
      {"allow-websocket", "Y"}, {"allow-insecure-tls-fallback", "Y"}, {"disable-udp", "Y"}};
  ASSERT_NE(openNetwork(s), nullptr);
  // The UDP row appears only after the public-server answer, and its switch is read in the loop
  // below.
  ASSERT_TRUE(pumpUntil([&] { return rowShown("DisableUdp"); }));
  for (const char* row : {"UseWebSocket", "AllowInsecureTlsFallback", "DisableUdp"}) {
    EXPECT_TRUE(switchOf(row)->isChecked()) << row;
    EXPECT_FALSE(switchOf(row)->isEnabled()) << row;
  }
}

TEST_F(NetworkTabTest, ALockedTabGreysTheRowsAndTheirClicksDoNothing) {
  json s = ownServer();
  // An installed program starts with the tab locked; this is the one difference from the scenario
  // most tests here use.
  s["system"]["installed"] = true;
  ASSERT_NE(openNetwork(s), nullptr);
  // Rows that arrive late must be locked too, so the test waits for them before looking at their
  // state.
  ASSERT_TRUE(pumpUntil([&] { return rowShown("DisableUdp"); }));
  EXPECT_TRUE(find<InputBlocker>("LockedBody")->blocked());
  for (const char* row : {"ServerSettings", "ProxySettings", "UseWebSocket", "AllowInsecureTlsFallback", "DisableUdp"})
    EXPECT_FALSE(find(row)->isEnabled()) << row;
  // Each of these rows opens a dialog when unlocked, so the absence of a top frame after the pump
  // shows that the clicks were dropped.
  QTest::mouseClick(find("ServerSettings"), Qt::LeftButton);
  QTest::mouseClick(find("ProxySettings"), Qt::LeftButton);
  pump();
  EXPECT_EQ(topFrame(), nullptr);
  shots("settings-network-locked");
  // No PIN: the administrator check unlocks it.
  rebuiltAfter([&] { find<QPushButton>("Unlock")->click(); });
  EXPECT_EQ(find("Unlock"), nullptr);
  EXPECT_TRUE(find("ProxySettings")->isEnabled());
  // The same click that did nothing before must now open the dialog, which is then dismissed to
  // free the window for the next step.
  QTest::mouseClick(find("ServerSettings"), Qt::LeftButton);
  ASSERT_NE(waitFrame(), nullptr);
  dialogManagerOf(*ctx).dismissAll();
  ASSERT_TRUE(waitNoFrame());
  // The Security tab has a lock of its own.
  QTest::mouseClick(page->entry(Key::safety), Qt::LeftButton);
  pump();
  // Unlocking the Network tab has not unlocked this one, as its own button is still there.
  EXPECT_NE(find("Unlock"), nullptr);
}

// ---- proxy dialog ----

TEST(Socks5HostPart, IsTheTextAfterTheFirstSchemeMark) {
  const std::pair<const char*, const char*> cases[] = {
      {"socks5://127.0.0.1:1080", "127.0.0.1:1080"},
      {"http://a:1://b:2", "a:1"},
      {"http://a:1://b://c", "a:1"},
      {"127.0.0.1:1080", "127.0.0.1:1080"},
      {"://h:1", "h:1"},
      {"", ""},
  };
  for (auto [text, host] : cases) EXPECT_EQ(socks5HostPart(text), host) << text;
}

TEST_F(NetworkTabTest, TheProxyDialogTestsTheHostPartAndStoresTheWholeAddress) {
  ASSERT_NE(openNetwork(), nullptr);
  openProxyDialog();
  EXPECT_EQ(frameButtons(), (std::vector<QString>{"Cancel", "OK"}));
  EXPECT_EQ(field("ProxyServer")->text(), "");
  EXPECT_EQ(field("ProxyPassword")->echoMode(), QLineEdit::Password);
  // The field's limit comes from the core, so no password can be typed that is longer than the
  // core will encrypt.
  EXPECT_EQ(field("ProxyPassword")->maxLength(), static_cast<int>(ctx->bind().mainMaxEncryptLen()));
  EXPECT_TRUE(pumpUntil([&] { return field("ProxyServer")->hasFocus(); }));
  EXPECT_EQ(topFrame()->findChild<QLabel*>("ServerHelp")->toolTip(), tr("default_proxy_tip"));
  // The spaces around the address must be gone both from the tested server and from the stored
  // one.
  field("ProxyServer")->setText("  socks5://127.0.0.1:1080 ");
  field("ProxyUsername")->setText("alice");
  field("ProxyPassword")->setText("pa55word");
  shots("settings-network-proxy-dialog");
  press("OK");
  ASSERT_TRUE(waitNoFrame());
  auto tested = calls("main_test_if_valid_server");
  ASSERT_EQ(tested.size(), 1u);
  EXPECT_EQ(tested[0], json({{"server", "127.0.0.1:1080"}, {"testWithProxy", false}}));
  EXPECT_EQ(storedSocks(), json({"socks5://127.0.0.1:1080", "alice", "pa55word"}));
  json socks = tomlSocks();
  EXPECT_EQ(socks["proxy"], "socks5://127.0.0.1:1080");
  EXPECT_EQ(socks["username"], "alice");
  // Reading through the core gave the password as typed, so the file must hold something else that
  // is not empty.
  EXPECT_NE(socks["password"], "pa55word") << "stored sealed";
  EXPECT_FALSE(socks["password"].get<std::string>().empty());
  // Opening again shows the stored values; the eye shows the password.
  openProxyDialog();
  EXPECT_EQ(field("ProxyServer")->text(), "socks5://127.0.0.1:1080");
  EXPECT_EQ(field("ProxyPassword")->text(), "pa55word");
  QAction* eye = topFrame()->findChild<QAction*>("PasswordEye");
  // The first trigger shows the text and the second hides it again, so the eye works as a toggle.
  eye->trigger();
  EXPECT_EQ(field("ProxyPassword")->echoMode(), QLineEdit::Normal);
  eye->trigger();
  EXPECT_EQ(field("ProxyPassword")->echoMode(), QLineEdit::Password);
  key(Qt::Key_Escape);
  ASSERT_TRUE(waitNoFrame());
  // The single write is the one from the OK above, as the count covers the whole test.
  EXPECT_EQ(count("main_set_socks"), 1) << "Escape writes nothing";
}

TEST_F(NetworkTabTest, ARefusedServerKeepsTheDialogWithTheTranslatedAnswer) {
  json s = portable();
  // The delay keeps the answer on its way long enough for the progress bar to be seen right after
  // the press. A non-empty answer is the reason for refusing.
  s["calls"]["main_test_if_valid_server"] = {{"value", "Invalid server address"}, {"delay_ms", 50}};
  ASSERT_NE(openNetwork(s), nullptr);
  openProxyDialog();
  field("ProxyServer")->setText("http://proxy.invalid:3128://extra");
  press("OK");
  EXPECT_TRUE(topFrame()->findChild<QProgressBar*>("ProxyProgress")->isVisibleTo(topFrame()));
  // The error text belongs to the field widget around the line edit, so it is reached through the
  // parent.
  auto* server = qobject_cast<DialogTextField*>(field("ProxyServer")->parentWidget());
  ASSERT_TRUE(pumpUntil([&] { return server->errorText().has_value(); }));
  EXPECT_EQ(*server->errorText(), tr("Invalid server address"));
  EXPECT_FALSE(topFrame()->findChild<QProgressBar*>("ProxyProgress")->isVisibleTo(topFrame()));
  EXPECT_EQ(calls("main_test_if_valid_server")[0]["server"], "proxy.invalid:3128");
  // A refused test stops the submit before anything is stored.
  EXPECT_EQ(count("main_set_socks"), 0);
  EXPECT_EQ(field("ProxyServer")->text(), "http://proxy.invalid:3128://extra") << "the typed values stay";
  // The next submit clears the error first.
  standin::scenario(portable());
  field("ProxyServer")->setText("127.0.0.1:3128");
  press("OK");
  ASSERT_TRUE(waitNoFrame());
  // An address without a scheme is stored as typed, and the fields left blank are stored as empty
  // strings.
  EXPECT_EQ(storedSocks(), json({"127.0.0.1:3128", "", ""}));
}

TEST_F(NetworkTabTest, AnEmptyServerStoresNoProxyWithoutATest) {
  ASSERT_NE(openNetwork(), nullptr);
  openProxyDialog();
  // A working proxy is stored first, so that the empty address below has something to remove.
  field("ProxyServer")->setText("127.0.0.1:1080");
  press("OK");
  ASSERT_TRUE(waitNoFrame());
  ASSERT_EQ(storedSocks().size(), 3u);
  openProxyDialog();
  // Three spaces trim to nothing, which counts as no proxy, so there is no server to test.
  field("ProxyServer")->setText("   ");
  field("ProxyUsername")->setText("u");
  key(Qt::Key_Return);
  ASSERT_TRUE(waitNoFrame());
  EXPECT_EQ(count("main_test_if_valid_server"), 1) << "only the first address was tested";
  // The user name is still sent along with the empty proxy; the reads below show that the core
  // keeps none of it.
  EXPECT_EQ(calls("main_set_socks").back(), json({{"proxy", ""}, {"username", "u"}, {"password", ""}}));
  EXPECT_EQ(storedSocks(), json::array()) << "an empty proxy turns the proxy off";
  // The whole table is gone from the file, not merely emptied.
  EXPECT_TRUE(tomlSocks().is_null());
}

TEST_F(NetworkTabTest, AFixedProxyIsShownReadOnlyWithOnlyCancel) {
  json s = portable();
  // Overrides fix all three values, and the dialog shows them in place of stored ones.
  s["custom_config"]["override-settings"] = {
      {"proxy-url", "socks5://10.0.0.9:1080"}, {"proxy-username", "corp"}, {"proxy-password", "corp-secret"}};
  ASSERT_NE(openNetwork(s), nullptr);
  openProxyDialog();
  EXPECT_EQ(frameButtons(), (std::vector<QString>{"Cancel"}));
  for (const char* f : {"ProxyServer", "ProxyUsername", "ProxyPassword"}) EXPECT_FALSE(field(f)->isEnabled()) << f;
  EXPECT_EQ(field("ProxyServer")->text(), "socks5://10.0.0.9:1080");
  EXPECT_EQ(field("ProxyUsername")->text(), "corp");
  shots("settings-network-proxy-fixed");
  // Both Enter keys are tried, since Qt reports the main one and the keypad one as different keys.
  key(Qt::Key_Return);
  key(Qt::Key_Enter);
  pump();
  EXPECT_NE(topFrame(), nullptr) << "Enter does not submit";
  // The dialog staying open is not proof enough, so the calls are counted too: neither a test nor
  // a write was made.
  EXPECT_EQ(count("main_test_if_valid_server"), 0);
  EXPECT_EQ(count("main_set_socks"), 0);
  key(Qt::Key_Escape);
  EXPECT_TRUE(waitNoFrame());
}

TEST_F(NetworkTabTest, ASocksAnswerOfTheWrongLengthShowsEmptyFieldsAndIsLogged) {
  json s = portable();
  // Two items where three are expected: the dialog must not fill in the address and user name from
  // such a list, but leaves all the fields blank.
  s["calls"]["main_get_socks"] = {{"value", {"socks5://1.2.3.4:1080", "bob"}}};
  ASSERT_NE(openNetwork(s), nullptr);
  // The proxy is read when the dialog opens, so the capture has to be running before that.
  DebugLog::Capture capture(ctx->log());
  openProxyDialog();
  for (const char* f : {"ProxyServer", "ProxyUsername", "ProxyPassword"}) EXPECT_EQ(field(f)->text(), "") << f;
  EXPECT_TRUE(capture.contains("2 items instead of 3"));
}

TEST_F(NetworkTabTest, TheProxyPasswordAndUserInfoNeverReachALogLine) {
  const std::string password = "s3cr3t-pw";
  const std::string userInfo = "carol:hunter2";
  json s = portable();
  // A core that quotes what it was given in its failures.
  s["calls"]["main_test_if_valid_server"] = {
      {"sequence",
       {{{"error", {"invalid", "cannot reach " + userInfo + "@127.0.0.1:1080 with " + password, nullptr}}},
        {{"value", ""}}}}};
  // The write fails as well and quotes the same secrets, so both failure paths are covered in one
  // run.
  s["calls"]["main_set_socks"] = {{"error", {"store", "refused " + password + " for " + userInfo, nullptr}}};
  ASSERT_NE(openNetwork(s), nullptr);
  DebugLog::Capture capture(ctx->log());
  // Two logs are watched: the context's debug log and the log of the whole process. A secret kept
  // out of one could still turn up in the other.
  klog::ScopedCapture processLog;
  openProxyDialog();
  // The user name and password are placed inside the address, which is a separate way for them to
  // get into a message.
  const QString address = QString::fromStdString("socks5://" + userInfo + "@127.0.0.1:1080");
  field("ProxyServer")->setText(address);
  field("ProxyPassword")->setText(QString::fromStdString(password));
  press("OK");
  auto* server = qobject_cast<DialogTextField*>(field("ProxyServer")->parentWidget());
  ASSERT_TRUE(pumpUntil([&] { return server->errorText().has_value(); }));
  // The error shown in the dialog must leave the password out too, not only the logs.
  EXPECT_FALSE(server->errorText()->contains(QString::fromStdString(password)));
  press("OK");
  ASSERT_TRUE(pumpUntil([] { return count("main_set_socks") == 1; }));
  // The call is counted before its failure has been handled, so the log line is waited for on its
  // own.
  ASSERT_TRUE(pumpUntil([&] { return capture.contains("proxy not stored"); }));
  EXPECT_NE(topFrame(), nullptr) << "a refused write keeps the dialog";
  // The mark shows that a message was logged with its secret replaced. Without this, the loop
  // below would also pass if nothing had been logged.
  EXPECT_TRUE(capture.contains("<redacted>"));
  for (const std::string& secret : {password, userInfo}) {
    EXPECT_TRUE(capture.matching(secret).empty()) << secret;
    EXPECT_TRUE(processLog.matching(secret).empty()) << secret;
  }
  // A password longer than the store takes is cut by the field.
  const int max = static_cast<int>(ctx->bind().mainMaxEncryptLen());
  field("ProxyPassword")->clear();
  field("ProxyPassword")->setFocus();
  // Types five characters past the limit; the field must keep exactly the first max of them.
  QTest::keyClicks(field("ProxyPassword"), QString(max + 5, 'x'));
  EXPECT_EQ(field("ProxyPassword")->text().size(), max);
}

}  // namespace
}  // namespace korvane::testing
