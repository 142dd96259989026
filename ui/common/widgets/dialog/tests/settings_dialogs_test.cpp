// The settings-side dialogs in a main window against the stand-in core's store: change
// ID, the whitelists, two-factor and bot, the unlock PIN, trusted devices and the server
// settings.
#include <QCheckBox>
#include <QClipboard>
#include <QGridLayout>
#include <QPushButton>
#include <QRegularExpression>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QTemporaryDir>

#include "common/widgets/dialog/change_id_dialog.hpp"
#include "common/widgets/dialog/dialog_fields.hpp"
#include "common/widgets/dialog/server_settings_dialog.hpp"
#include "common/widgets/dialog/trusted_devices_dialog.hpp"
#include "common/widgets/dialog/two_factor_dialogs.hpp"
#include "common/widgets/dialog/unlock_pin_dialogs.hpp"
#include "common/widgets/dialog/whitelist_dialogs.hpp"
#include "dialog_fixture.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/dialogs/msgbox.hpp"
#include "main/options.hpp"
#include "main/theme.hpp"

namespace korvane::testing {
namespace {

// Drives the dialogs of the main window. Options are written and read through the same bridge the
// dialogs use, so a test can check what was really stored as well as which calls were made.
// Helpers such as child and press look at the topmost dialog; once a second dialog opens above the
// first, they refer to that one.
class SettingsDialogTest : public DialogTest {
 protected:
  // What the stand-in answers from the window's start on (build flags are read once).
  virtual json startScenario() { return json(); }
  // Calls ShellTest's SetUp itself rather than DialogTest's, because the scenario has to be in
  // place before open: what the window reads while starting cannot be changed by a scenario set
  // later in the test.
  void SetUp() override {
    ShellTest::SetUp();
    standin::reset();
    if (json s = startScenario(); !s.is_null()) standin::scenario(s);
    open({});
  }
  // Arguments of the matching calls, oldest first, copied from the journal at this moment.
  std::vector<json> calls(const std::string& name) {
    std::vector<json> out;
    for (auto& e : standin::journal())
      if (e["call"] == name) out.push_back(e["args"]);
    return out;
  }
  std::string option(const std::string& key) { return ctx->bind().mainGetOptionSync(key); }
  void setOption(const std::string& key, const std::string& value) { run(setOptionTask(key, value)); }
  // Key and value are taken by value, so the coroutine frame owns them while it is suspended and
  // does not depend on the caller's strings.
  QCoro::Task<> setOptionTask(std::string key, std::string value) {
    auto p = ctx->bind().mainSetOption(key, value);
    co_await p;
  }
  // Waits until a dialog is on top (or none is, with `open` false).
  CustomAlertDialog* waitFrame() {
    // Returns at once if a dialog is already open, without waiting for a newer one. If none comes,
    // the result is null, so callers check it before use.
    EXPECT_TRUE(pumpUntil([&] { return topFrame() != nullptr; }));
    pump();
    return topFrame();
  }
  // False means the time ran out with a dialog still open; callers have to check the result.
  bool waitClosed() { return pumpUntil([&] { return openDialogs() == 0; }); }
  // Looks only inside the topmost dialog. The result is null if no dialog is open or no child has
  // that name and type.
  template <typename T = QWidget>
  T* child(const char* name) {
    return topFrame() ? topFrame()->findChild<T*>(name) : nullptr;
  }
  void press(const char* name) {
    auto* b = button(topFrame(), name);
    // An ASSERT in a helper leaves only the helper: the calling test goes on after a missing
    // button, with the failure recorded.
    ASSERT_NE(b, nullptr) << name;
    click(b);
  }
  // No message and an empty message look the same here; both count as no error.
  QString errorOf(DialogTextField* f) { return f->errorText().value_or(QString()); }
  QCoro::Task<std::string> myId() {
    auto p = ctx->bind().mainGetMyId();
    co_return co_await p;
  }
};

// ---- change ID ----

TEST_F(SettingsDialogTest, ChangeIdRuleMessages) {
  struct Row {
    QString id;
    QString message;
  };
  // The message names just the rules that fail, in a fixed order: first letter, length,
  // characters. The empty text breaks all three. Underscore, hyphen and digits are allowed after
  // the first letter, while a blank or an accented letter is not. Six characters are enough and
  // seventeen are one too many.
  const Row rows[] = {
      {"", "Prompt:  starts with a letter, length 6 to 16, allowed characters"},
      {"abc", "Prompt:  length 6 to 16"},
      {"abcdef", ""},
      {"a_b-c9d", ""},
      {"1abcdef", "Prompt:  starts with a letter"},
      {"ab cdef", "Prompt:  allowed characters"},
      {"abcd\u00e9f", "Prompt:  allowed characters"},
      {"abcdefghijklmnopq", "Prompt:  length 6 to 16"},
  };
  for (const Row& r : rows) EXPECT_EQ(changeIdRuleMessage(*ctx, r.id), r.message) << r.id.toStdString();
}

// Every dialog title has one size, whoever builds it, light and dark.
TEST_F(SettingsDialogTest, DialogTitlesShareOneSize) {
  struct Case {
    const char* name;
    std::function<void()> show;
    const char* title;
  };
  // The dialogs written as coroutines are detached, because their tasks end only when the dialog
  // closes; waiting for them would block before the title could be checked.
  const Case cases[] = {
      {"change-id", [&] { changeIdDialog(*ctx); }, "Change ID"},
      {"whitelist", [&] { detach(changeIdWhiteList(*ctx, [] {})); }, "ID whitelisting"},
      {"telegram-bot", [&] { detach(changeBot(*ctx, [] {})); }, "Telegram bot"},
      {"server-settings", [&] { detach(showServerSettings(*manager)); }, "ID/Relay Server"},
      {"trusted-devices", [&] { detach(manageTrustedDeviceDialog(*ctx)); }, "Manage trusted devices"},
      {"common-box", [&] { msgBoxCommon(*manager, "Note", new QLabel("text"), {}); }, "Note"},
  };
  for (bool dark : {false, true}) {
    applyTheme(window, dark);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (dark ? " dark" : " light"));
      c.show();
      CustomAlertDialog* f = waitFrame();
      ASSERT_NE(f, nullptr);
      auto* title = f->findChild<QLabel*>("DialogTitle");
      ASSERT_NE(title, nullptr);
      EXPECT_EQ(title->text(), c.title);
      EXPECT_EQ(title->font().pixelSize(), 21);
      saveShot(window, QString("dialog-title-%1-%2").arg(c.name, dark ? "dark" : "light"));
      // Closes the dialog before the next case, since waitFrame would otherwise return this one
      // again.
      manager->dismissAll();
      ASSERT_TRUE(waitClosed());
    }
  }
  applyTheme(window, false);
}

// Follows the field while it is edited: each rule has a chip that shows whether it holds, and a
// counter shows the length. The error message comes only when the text is submitted.
TEST_F(SettingsDialogTest, ChangeIdChipsCounterAndCut) {
  changeIdDialog(*ctx);
  CustomAlertDialog* f = waitFrame();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->findChild<QLabel*>("DialogTitle")->text(), "Change ID");
  // The values come in the order of the chips: length, first letter and characters are told apart
  // by position, as the rows below show.
  auto chipsHold = [&] {
    std::vector<bool> out;
    for (auto* c : f->findChild<QWidget*>("RuleChips")->findChildren<QLabel*>("RuleChip"))
      out.push_back(c->property("holds").toBool());
    return out;
  };
  auto* edit = child<QLineEdit>("NewId");
  auto* counter = child<QLabel>("IdCounter");
  // An empty field satisfies no rule, not even the one about allowed characters.
  EXPECT_EQ(chipsHold(), (std::vector<bool>{false, false, false}));
  EXPECT_EQ(QApplication::focusWidget(), edit);
  struct Row {
    QString text;
    std::vector<bool> holds;
    QString counter;
  };
  // Blanks around the text are not counted: " abcdef " has six characters and passes. A blank
  // inside counts and is refused: "abc def" has seven.
  const Row rows[] = {
      {"abc", {true, false, true}, "3/16"},
      {" abcdef ", {true, true, true}, "6/16"},
      {"9abcdef", {false, true, true}, "7/16"},
      {"abc def", {true, true, false}, "7/16"},
  };
  for (const Row& r : rows) {
    edit->setText(r.text);
    pump();
    EXPECT_EQ(chipsHold(), r.holds) << r.text.toStdString();
    EXPECT_EQ(counter->text(), r.counter);
  }
  edit->clear();
  type("abcdefghijklmnopq");  // seventeen
  EXPECT_EQ(edit->text(), "abcdefghijklmnop");
  EXPECT_EQ(counter->text(), "16/16");
  saveShot(window, "change-id-chips");
  edit->setText("abc");
  key(Qt::Key_Return);
  auto* field = f->findChild<DialogTextField*>();
  EXPECT_EQ(errorOf(field), "Prompt:  length 6 to 16");
  // The rule failure is found in the dialog itself, so the core is not asked.
  EXPECT_TRUE(calls("main_change_id").empty());
  saveShot(window, "change-id-rule-failure");
  // Editing clears the message.
  edit->setText("abcd");
  pump();
  // "abcd" is still too short. The message goes away on any edit, and the rules are applied again
  // on the next submit.
  EXPECT_EQ(errorOf(field), "");
  key(Qt::Key_Escape);
  EXPECT_TRUE(waitClosed());
}

// OK starts the change in the core and then asks for its status at a fixed interval until it is
// final. The dialog then closes, or shows the core's message and stays.
TEST_F(SettingsDialogTest, ChangeIdPollsUntilTheCoreIsDone) {
  struct Row {
    const char* name;
    json scenario;
    QString error;  // empty: the dialog closes
  };
  // The number of polls is how many times the core still answers that it is busy before it gives
  // the final status.
  const Row rows[] = {
      {"accepted after five polls", {{"change_id_polls", 5}}, ""},
      {"refused", {{"change_id_polls", 2}, {"change_id_error", "Not available"}}, "Prompt: Not available"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    standin::reset();
    standin::scenario(r.scenario);
    changeIdDialog(*ctx);
    CustomAlertDialog* f = waitFrame();
    child<QLineEdit>("NewId")->setText("newid01");
    press("OK");
    EXPECT_TRUE(child<QProgressBar>("Progress")->isVisible());
    saveShot(window, QString("change-id-progress-") + r.name);
    // The first status is read right after the start, before the clock has moved.
    EXPECT_GE(calls("main_get_async_status").size(), 1u);
    // Each 100 ms of the clock brings one more read, until the final status.
    bool done = false;
    // The limit of 200 steps ends the test if the final status does not come. Each step moves the
    // clock by one interval, so the test takes no real waiting time.
    for (int i = 0; i < 200 && !done; ++i) {
      clock().advance(kAsyncStatusPollMs);
      pump();
      done = r.error.isEmpty() ? openDialogs() == 0
                               : errorOf(f->findChild<DialogTextField*>()) == r.error;
    }
    EXPECT_TRUE(done);
    EXPECT_EQ(calls("main_change_id").size(), 1u);
    EXPECT_EQ(calls("main_change_id")[0]["newId"].get<std::string>(), "newid01");
    if (r.error.isEmpty()) {
      // Five busy answers and the final one make at least six reads.
      EXPECT_GE(calls("main_get_async_status").size(), 6u);
    }
    if (!r.error.isEmpty()) {
      EXPECT_FALSE(child<QProgressBar>("Progress")->isVisible());
      saveShot(window, "change-id-core-error");
      manager->dismissAll();
      pump();
    } else {
      // Asks the core for its ID, which shows that the change took effect there and not just in
      // the dialog.
      EXPECT_EQ(run(myId()), "newid01");
    }
  }
}

// ---- whitelists ----

TEST(Whitelist, SplitAndValue) {
  struct Row {
    WhitelistKind kind;
    QString text;
    QString value;
    std::optional<QString> failing;
  };
  const Row rows[] = {
      {WhitelistKind::ip, "1.2.3.4, 10.0.0.0/8;fe80::1/64", "1.2.3.4,10.0.0.0/8,fe80::1/64", {}},
      {WhitelistKind::ip, "1.2.3.4,\n10.0.0.0/8\n;fe80::1/64", "1.2.3.4,10.0.0.0/8,fe80::1/64", {}},
      {WhitelistKind::ip, "01.2.3.4", "", QString("01.2.3.4")},
      {WhitelistKind::ip, "1.2.3.4/0", "", QString("1.2.3.4/0")},
      {WhitelistKind::ip, "1.2.3.4/33", "", QString("1.2.3.4/33")},
      {WhitelistKind::ip, "1.2.3.4/32 ::1/129", "", QString("::1/129")},
      {WhitelistKind::ip, ",1.2.3.4", "", QString("")},
      {WhitelistKind::id, ",abc", "abc", {}},
      {WhitelistKind::id, "a*c\u00e9\u4e2d, 12 3", "a*c\u00e9\u4e2d,12,3", {}},
      {WhitelistKind::id, "ok bel\u0007x", "", QString("bel\u0007x")},
      {WhitelistKind::id, "ok nel\u0085x", "", QString("nel\u0085x")},
      {WhitelistKind::id, "del\u007f", "", QString("del\u007f")},
      {WhitelistKind::ip, "   ", ",", {}},
      {WhitelistKind::id, "", ",", {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text.toStdString());
    // The third argument is the value to store for an empty list; the last two rows get it back as
    // ",".
    auto v = whitelistValue(r.text, r.kind, ",");
    EXPECT_EQ(v.failing, r.failing);
    // The value is compared only when all entries are good. An optional holding an empty text is
    // still a failure, as in the row with the leading comma.
    if (!r.failing) {
      EXPECT_EQ(v.value, r.value);
    }
  }
}

// The address check against Python's re with the expressions as written, on short
// inputs where trying every way to cut a run of digits is still cheap.
TEST(Whitelist, AddressCheckMatchesTheWrittenExpressions) {
  // Chosen by hand around the limits: the largest number in an address, seven, eight and nine
  // groups, prefix lengths of 0 and 128, two double colons, and a zone suffix.
  std::vector<QString> inputs = {"1.2.3.4", "255.255.255.255", "256.1.1.1", "0.0.0.0/32", "1.2.3", "::", "::1",
                                 "fe80::1/64", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8/128",
                                 "12345::", "abcd::ef01:1", "::/1", "::/0", "1::2::3", "g::", "1.2.3.4/01",
                                 "a:b:c:d:e:f:0:1:2", "aaaaaaaaa::", ":::", "1:", ":1", "", "fe80::1%eth0"};
  const QString atoms[] = {"1", "f", "ab", "1234", ":", "::", "/", "64", "129", ".", "0", "25"};
  // Adds all 12 x 12 x 12 = 1728 joins of three pieces, most of them not addresses. For instance
  // "1", "::" and "f" give "1::f", while "/", "/" and "." give nonsense that both sides must
  // refuse.
  for (int a = 0; a < 12; ++a)
    for (int b = 0; b < 12; ++b)
      for (int c = 0; c < 12; ++c) inputs.push_back(atoms[a] + atoms[b] + atoms[c]);
  nlohmann::json list = nlohmann::json::array();
  for (auto& s : inputs) list.push_back(s.toStdString());
  QProcess p;
  // The script reads the whole list from standard input and prints one true or false per text, in
  // the same order. The test needs this interpreter and fails where it cannot be started.
  p.start("/usr/bin/python3", {"-c", R"(
import json, re, sys
v4 = r"^(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]?|0)\.(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]?|0)\.(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]?|0)\.(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]?|0)(\/([1-9]|[1-2][0-9]|3[0-2])){0,1}$"
v6 = r"^(((?:[0-9A-Fa-f]{1,4}))*((?::[0-9A-Fa-f]{1,4}))*::((?:[0-9A-Fa-f]{1,4}))*((?::[0-9A-Fa-f]{1,4}))*|((?:[0-9A-Fa-f]{1,4}))((?::[0-9A-Fa-f]{1,4})){7})(\/([1-9]|[1-9][0-9]|1[0-1][0-9]|12[0-8])){0,1}$"
print(json.dumps([bool(re.match(v4, s) or re.match(v6, s)) for s in json.load(sys.stdin)]))
)"});
  ASSERT_TRUE(p.waitForStarted(30000));
  p.write(QByteArray::fromStdString(list.dump()));
  // The script reads until the end of its input. Without closing the channel it would go on
  // waiting, and so would the test.
  p.closeWriteChannel();
  ASSERT_TRUE(p.waitForFinished(120000));
  auto expected = nlohmann::json::parse(p.readAllStandardOutput().toStdString());
  // The results are matched to the inputs by position, so the sizes have to agree first.
  ASSERT_EQ(expected.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i)
    EXPECT_EQ(isValidWhitelistEntry(inputs[i], WhitelistKind::ip), expected[i].get<bool>()) << inputs[i].toStdString();
}

TEST(Whitelist, LongRunsOfHexDigitsEnd) {
  // Rejected without trying every way to cut the run into groups.
  const QString run(5000, 'a');
  EXPECT_FALSE(isValidWhitelistEntry(run, WhitelistKind::ip));
  EXPECT_FALSE(isValidWhitelistEntry(run + ":", WhitelistKind::ip));
  EXPECT_TRUE(isValidWhitelistEntry(run + "::", WhitelistKind::ip));  // the written expression takes it too
  EXPECT_FALSE(isValidWhitelistEntry("1:" + run + ":1", WhitelistKind::ip));
  // A thousand well-formed groups with single colons: far more than eight, and no double colon to
  // make up for it.
  QString many;
  for (int i = 0; i < 1000; ++i) many += "abcd:";
  EXPECT_FALSE(isValidWhitelistEntry(many, WhitelistKind::ip));
  // The whole run is reported as one entry; it is not cut into pieces.
  EXPECT_EQ(whitelistValue(run + " 1.2.3.4", WhitelistKind::ip, "").failing, run);
}

// The list is stored with commas and shown with one entry per line. A refused entry leaves the
// dialog open with a message, and the callback runs only once the list is stored.
TEST_F(SettingsDialogTest, IpWhitelistStoresAndRefuses) {
  setOption("whitelist", "1.1.1.1,2.2.2.0/24");
  int updates = 0;
  detach(changeWhiteList(*ctx, [&] { ++updates; }));
  CustomAlertDialog* f = waitFrame();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(buttonNames(f), (std::vector<QString>{"Cancel", "Clear", "OK"}));
  auto* field = child<QPlainTextEdit>("WhitelistField");
  EXPECT_EQ(field->toPlainText(), "1.1.1.1\n2.2.2.0/24");
  EXPECT_EQ(QApplication::focusWidget(), field);
  saveShot(window, "ip-whitelist-open");
  field->setPlainText("1.2.3.4, 01.2.3.4");
  press("OK");
  EXPECT_EQ(child<QLabel>("FieldError")->text(), "Invalid IP 01.2.3.4");
  // The progress bar must not stay visible after a refusal.
  EXPECT_FALSE(child<QProgressBar>("Progress")->isVisible());
  saveShot(window, "ip-whitelist-invalid");
  field->setPlainText(",1.2.3.4");
  press("OK");
  // The failing entry is empty, so the message ends after its blank.
  EXPECT_EQ(child<QLabel>("FieldError")->text(), "Invalid IP ");
  field->setPlainText("1.2.3.4, 10.0.0.0/8;fe80::1/64");
  press("OK");
  EXPECT_TRUE(waitClosed());
  EXPECT_EQ(option("whitelist"), "1.2.3.4,10.0.0.0/8,fe80::1/64");
  // Neither of the two refused attempts has run the callback.
  EXPECT_EQ(updates, 1);
}

// IDs go through the same dialog with looser rules: the leading comma is dropped, the star is
// kept, and the line break becomes a comma in the stored value.
TEST_F(SettingsDialogTest, IdWhitelistAcceptsALeadingCommaAndRefusesControls) {
  int updates = 0;
  detach(changeIdWhiteList(*ctx, [&] { ++updates; }));
  CustomAlertDialog* f = waitFrame();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->findChild<QLabel*>("DialogTitle")->text(), "ID whitelisting");
  auto* field = child<QPlainTextEdit>("WhitelistField");
  EXPECT_EQ(field->toPlainText(), "");
  field->setPlainText("abc nel\u0085x");
  press("OK");
  EXPECT_EQ(child<QLabel>("FieldError")->text(), QString("Invalid ID nel\u0085x"));
  field->setPlainText(",abc\n12*");
  press("OK");
  EXPECT_TRUE(waitClosed());
  EXPECT_EQ(option("id-whitelist"), "abc,12*");
  EXPECT_EQ(updates, 1);
}

// Starts the window as a custom client. There an empty whitelist is stored as "," instead of an
// empty text.
class CustomClientWhitelist : public SettingsDialogTest {
 protected:
  json startScenario() override { return {{"calls", {{"is_custom_client", {{"value", true}}}}}}; }
};

TEST_F(CustomClientWhitelist, EmptyOkAndClearStoreTheEmptyListValue) {
  // Makes sure the flag was picked up at the start; otherwise the rest would test the ordinary
  // client.
  ASSERT_TRUE(ctx->options().isCustomClient());
  setOption("whitelist", ",");
  for (const char* action : {"OK", "Clear"}) {
    SCOPED_TRACE(action);
    // OK starts from the stored empty list and Clear from a real one, so each button is shown to
    // end at the same stored value.
    setOption("whitelist", action == std::string("OK") ? "," : "9.9.9.9");
    // No callback is passed here, and the dialog has to store and close without one.
    detach(changeWhiteList(*ctx, {}));
    waitFrame();
    auto* field = child<QPlainTextEdit>("WhitelistField");
    if (action == std::string("OK")) {
      EXPECT_EQ(field->toPlainText(), "");  // "," is no list
    } else {
      EXPECT_EQ(field->toPlainText(), "9.9.9.9");
    }
    press(action);
    EXPECT_TRUE(waitClosed());
    EXPECT_EQ(option("whitelist"), ",");
  }
}

// The core reports its options as fixed, so the dialog can show the list but offers no way to
// change it.
class FixedWhitelist : public SettingsDialogTest {
 protected:
  json startScenario() override { return {{"calls", {{"main_is_option_fixed", {{"value", true}}}}}}; }
};

TEST_F(FixedWhitelist, OffersOnlyCancel) {
  setOption("whitelist", "1.1.1.1");
  detach(changeWhiteList(*ctx, {}));
  CustomAlertDialog* f = waitFrame();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(buttonNames(f), (std::vector<QString>{"Cancel"}));
  EXPECT_FALSE(child<QPlainTextEdit>("WhitelistField")->isEnabled());
  saveShot(window, "ip-whitelist-fixed");
  press("Cancel");
  EXPECT_TRUE(waitClosed());
}

// ---- two-factor and bot ----

TEST(TwoFactor, Secret) {
  struct Row {
    QString text;
    std::optional<QString> secret;
  };
  // The secret is found wherever it stands among the parameters, and also in a text that is no
  // complete address. An empty value counts as none, and of two the first is taken.
  const Row rows[] = {
      {"otpauth://totp/K:id?secret=ABC&issuer=K", QString("ABC")},
      {"otpauth://totp/K:id?issuer=K&secret=XYZ", QString("XYZ")},
      {"otpauth://totp/K:id?issuer=K", std::nullopt},
      {"secret=&x", std::nullopt},
      {"secret=A&secret=B", QString("A")},
  };
  for (const Row& r : rows) EXPECT_EQ(twoFactorSecret(r.text), r.secret) << r.text.toStdString();
}

// Writes the picture to a temporary file and lets zbarimg read it, so the code is judged by an
// independent reader. The directory is removed on return, after the program has finished. Trimming
// takes off the line break that follows the output.
QString decodeQr(const QImage& image) {
  QTemporaryDir dir;
  const QString path = dir.filePath("qr.png");
  EXPECT_TRUE(image.save(path));
  QProcess p;
  p.start("zbarimg", {"--raw", "-q", path});
  EXPECT_TRUE(p.waitForFinished(60000));
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// Computes the present code with oathtool from a base32 secret. It uses the system's time, so the
// result holds only for the current time step.
QString totp(const QString& secret) {
  QProcess p;
  p.start("oathtool", {"--totp", "-b", secret});
  EXPECT_TRUE(p.waitForFinished(30000));
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// The core refuses the code here, which lets the test follow the field through a wrong code and
// the correction after it.
TEST_F(SettingsDialogTest, TwoFactorSetUpShowsTheWholeTextAsQrCode) {
  const QString setup = "otpauth://totp/Korvane:abc123?secret=JBFHX9CSUMMI2IFV&issuer=Korvane";
  standin::scenario({{"calls",
                      {{"main_generate2fa", {{"value", setup.toStdString()}}},
                       {"main_verify2fa", {{"value", false}}}}}});
  int updates = 0;
  detach(change2fa(*ctx, [&] { ++updates; }));
  CustomAlertDialog* f = waitFrame();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->findChild<QLabel*>("DialogTitle")->text(), "enable-2fa-title");
  EXPECT_EQ(child<QLabel>("Secret")->text(), "JBFHX9CSUMMI2IFV");
  auto* qr = child<QLabel>("QrCode");
  EXPECT_EQ(qr->size(), QSize(160, 160));
  // Reads the label as it is drawn, so size, scaling and margins have to leave the code readable.
  // It must hold the whole set-up text and not just the secret.
  EXPECT_EQ(decodeQr(qr->grab().toImage()), setup);
  saveShot(window, "two-factor-setup");
  auto* ok = button(f, "OK");
  auto* code = child<QLineEdit>("Code");
  // type sends its keys to the window's focus, so the field has to have it.
  code->setFocus();
  type("12345");
  EXPECT_FALSE(ok->isEnabled());
  EXPECT_TRUE(calls("main_verify2fa").empty());
  type("6");  // the sixth digit verifies at once
  EXPECT_TRUE(pumpUntil([&] { return !calls("main_verify2fa").empty(); }));
  auto* field = f->findChild<Dialog2FaField*>();
  auto* codeField = field->codeField()->field();
  EXPECT_TRUE(pumpUntil([&] { return errorOf(codeField) == "The code is wrong or has expired."; }));
  EXPECT_EQ(calls("main_verify2fa")[0]["code"].get<std::string>(), "123456");
  // Six digits are still in the field, so OK stays available for another attempt.
  EXPECT_TRUE(ok->isEnabled());
  saveShot(window, "two-factor-wrong-code");
  // Five digits remain: the message goes away and OK is disabled again.
  key(Qt::Key_Backspace);
  EXPECT_EQ(errorOf(codeField), "");
  EXPECT_FALSE(ok->isEnabled());
  manager->dismissAll();
  pump();
  // The callback is for a successful change; a wrong code followed by dismissing the dialog does
  // not run it.
  EXPECT_EQ(updates, 0);
}

// No answers are prepared here, so the secret comes from the core and the code has to be a correct
// one for it. The same function then turns two-factor off, because it finds it switched on.
TEST_F(SettingsDialogTest, TwoFactorOnWithARealCodeAndOffWithoutDialog) {
  int updates = 0;
  detach(change2fa(*ctx, [&] { ++updates; }));
  CustomAlertDialog* f = waitFrame();
  ASSERT_NE(f, nullptr);
  const QString secret = child<QLabel>("Secret")->text();
  ASSERT_FALSE(secret.isEmpty());
  // The "&" after the secret makes sure the code holds the complete secret and not a longer text
  // that merely begins with it.
  EXPECT_TRUE(decodeQr(child<QLabel>("QrCode")->grab().toImage()).contains("secret=" + secret + "&"));
  child<QLineEdit>("Code")->setFocus();
  // No button is pressed: the last digit submits the code, and a good one closes the dialog.
  type(totp(secret));
  EXPECT_TRUE(waitClosed());
  EXPECT_EQ(updates, 1);
  EXPECT_TRUE(ctx->bind().mainHasValid2FaSync());
  // Off: the option and the trusted devices are cleared, nothing is shown.
  run(change2fa(*ctx, [&] { ++updates; }));
  // The run above could wait for the whole task because switching off opens no dialog.
  EXPECT_EQ(updates, 2);
  EXPECT_FALSE(ctx->bind().mainHasValid2FaSync());
  EXPECT_EQ(option("2fa"), "");
  EXPECT_EQ(calls("main_clear_trusted_devices").size(), 1u);
  EXPECT_EQ(openDialogs(), 0);
}

// The token is trimmed before use. A blank one is not sent, a wrong one is refused by the core and
// leaves the dialog open, and a good one closes it. Calling the function again with a bot set
// removes it without a dialog.
TEST_F(SettingsDialogTest, BotToken) {
  int updates = 0;
  detach(changeBot(*ctx, [&] { ++updates; }));
  CustomAlertDialog* f = waitFrame();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->findChild<QLabel*>("DialogTitle")->text(), "Telegram bot");
  auto* token = child<QLineEdit>("Token");
  EXPECT_EQ(QApplication::focusWidget(), token);
  token->setText("   ");
  press("OK");
  EXPECT_TRUE(calls("main_verify_bot").empty());
  token->setText("not a token");
  press("OK");
  EXPECT_TRUE(pumpUntil([&] { return child<QLabel>("FieldError")->isVisible(); }));
  EXPECT_EQ(child<QLabel>("FieldError")->text(), "Invalid bot token");
  EXPECT_TRUE(button(f, "OK")->isVisible());
  saveShot(window, "bot-invalid");
  token->setText(" 12345:abc_DEF-9 ");
  press("OK");
  EXPECT_TRUE(waitClosed());
  // The last call is looked at, because the refused token has already made one.
  EXPECT_EQ(calls("main_verify_bot").back()["token"].get<std::string>(), "12345:abc_DEF-9");
  EXPECT_EQ(updates, 1);
  EXPECT_TRUE(ctx->bind().mainHasValidBotSync());
  run(changeBot(*ctx, [&] { ++updates; }));
  EXPECT_EQ(updates, 2);
  EXPECT_FALSE(ctx->bind().mainHasValidBotSync());
  EXPECT_EQ(openDialogs(), 0);
}

// ---- unlock PIN ----

TEST_F(SettingsDialogTest, SetPin) {
  // An empty answer means that the PIN was stored.
  ASSERT_EQ(ctx->bind().mainSetUnlockPin("1234"), "");
  int updates = 0;
  struct Row {
    const char* name;
    QString pin, confirmation;
    QString confirmationError;  // empty: stored
    std::string stored;
  };
  // The rows build on each other: each opens with the PIN the one before left in the core, from
  // "1234" to "42" to none. Blanks around a PIN are dropped before comparing and storing, and
  // emptying both fields removes the PIN.
  const Row rows[] = {
      {"unchanged", {}, {}, "", "1234"},
      {"differ", "5678", "5679", "The confirmation is not identical.", "1234"},
      {"blanks around", " 42 ", "42", "", "42"},
      {"emptied", "", "", "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const QString current = QString::fromStdString(ctx->bind().mainGetUnlockPin());
    changeUnlockPinDialog(*ctx, current, [&] { ++updates; });
    CustomAlertDialog* f = waitFrame();
    ASSERT_NE(f, nullptr);
    auto* pin = child<QLineEdit>("Pin");
    auto* confirmation = child<QLineEdit>("Confirmation");
    EXPECT_EQ(pin->text(), current);
    EXPECT_EQ(confirmation->text(), current);
    EXPECT_EQ(pin->echoMode(), QLineEdit::Password);
    EXPECT_EQ(confirmation->echoMode(), QLineEdit::Password);
    EXPECT_EQ(pin->maxLength(), static_cast<int>(ctx->bind().mainMaxEncryptLen()));
    // The unchanged row submits the two fields as the dialog filled them.
    if (std::string(r.name) != "unchanged") {
      pin->setText(r.pin);
      confirmation->setText(r.confirmation);
    }
    const int before = updates;
    press("OK");
    if (r.confirmationError.isEmpty()) {
      EXPECT_TRUE(waitClosed());
      // The callback runs for each accepted OK, even if the PIN is the same as before.
      EXPECT_EQ(updates, before + 1);
    } else {
      auto fields = f->findChildren<DialogTextField*>();
      ASSERT_EQ(fields.size(), 2);
      // The message belongs to the second field, the confirmation.
      EXPECT_EQ(errorOf(fields[1]), r.confirmationError);
      saveShot(window, "set-pin-mismatch");
      manager->dismissAll();
      pump();
    }
    EXPECT_EQ(ctx->bind().mainGetUnlockPin(), r.stored);
  }
}

TEST_F(SettingsDialogTest, CheckPin) {
  // Blanks around the typed PIN are ignored, but the rest must be equal in full: a longer, a
  // shorter and an empty text all fail.
  EXPECT_TRUE(unlockPinMatches(" 1234 ", "1234"));
  EXPECT_FALSE(unlockPinMatches("12345", "1234"));
  EXPECT_FALSE(unlockPinMatches("123", "1234"));
  EXPECT_FALSE(unlockPinMatches("", "1234"));
  int unlocked = 0;
  checkUnlockPinDialog(*ctx, "1234", [&] { ++unlocked; });
  CustomAlertDialog* f = waitFrame();
  ASSERT_NE(f, nullptr);
  clock().advance(50);
  auto* pin = child<QLineEdit>("Pin");
  EXPECT_EQ(QApplication::focusWidget(), pin);
  type("1243");
  EXPECT_EQ(pin->echoMode(), QLineEdit::Password);
  key(Qt::Key_Return);
  EXPECT_EQ(errorOf(f->findChild<DialogTextField*>()), "Wrong PIN");
  saveShot(window, "check-pin-wrong");
  EXPECT_EQ(unlocked, 0);
  // After a wrong PIN the dialog stays open and takes another try; only the right one runs the
  // callback.
  pin->setText(" 1234 ");
  key(Qt::Key_Return);
  EXPECT_TRUE(waitClosed());
  EXPECT_EQ(unlocked, 1);
}

// ---- trusted devices ----

TEST(TrustedDevices, DaysRemaining) {
  const int64_t now = 1'700'000'000'000;
  struct Row {
    int64_t time;
    const char* days;
  };
  // A device is trusted for 90 days from its time, and what is left is rounded to whole days and
  // not below 0. After 89.5 days half a day is left and shows as "1"; one millisecond later it
  // shows as "0". For the largest time, adding 90 days would overflow; the expected figure is the
  // distance from now to that largest value, in days.
  const Row rows[] = {
      {now, "90"},
      {now - 89 * kDayMs, "1"},
      {now - 89 * kDayMs - kDayMs / 2, "1"},  // a half rounds up
      {now - 89 * kDayMs - kDayMs / 2 - 1, "0"},
      {now - 90 * kDayMs, "0"},
      {now - 91 * kDayMs, "0"},
      {std::numeric_limits<int64_t>::max(), "106751971491"},
      {std::numeric_limits<int64_t>::min(), "0"},
  };
  for (const Row& r : rows) EXPECT_EQ(TrustedDevice{.time = r.time}.daysRemaining(now), r.days) << r.time;
}

// Reading stops at the first entry that cannot be used. The entries before it are kept, the rest
// are given up, and the error is logged.
TEST(TrustedDevices, ParsingKeepsWhatWasReadBeforeAFailure) {
  // Builds one entry whose first hardware byte serves as its mark in the expected lists. The
  // platform can be left out to make the entry incomplete.
  auto dev = [](int hw, int64_t t, bool platform = true) {
    nlohmann::json d = {{"hwid", {hw, 2}}, {"time", t}, {"id", "id" + std::to_string(hw)}, {"name", "n"}};
    if (platform) d["platform"] = "Linux";
    return d;
  };
  std::vector<QString> errors;
  auto log = [&](const QString& e) { errors.push_back(e); };
  struct Row {
    const char* name;
    nlohmann::json answer;
    std::vector<int> firstBytes;  // newest first
    bool error;
  };
  nlohmann::json bigHwid = dev(1, 5);
  // Each number stands for one byte, so 256 does not fit.
  bigHwid["hwid"] = {1, 256};
  nlohmann::json textTime = dev(1, 5);
  textTime["time"] = "5";
  // The kept entries are sorted with the newest first: times 10, 30 and 20 give the devices 2, 3,
  // 1. An answer that is no list at all gives an empty result without an error.
  const Row rows[] = {
      {"three, sorted", {dev(1, 10), dev(2, 30), dev(3, 20)}, {2, 3, 1}, false},
      {"third without platform", {dev(1, 10), dev(2, 30), dev(3, 20, false)}, {2, 1}, true},
      {"hwid above 255", {dev(4, 1), bigHwid}, {4}, true},
      {"time a text", {textTime}, {}, true},
      {"not a list", {{"hwid", {1}}}, {}, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    errors.clear();
    auto list = parseTrustedDevices(r.answer.dump(), log);
    std::vector<int> first;
    // Through unsigned char, since a plain char may be signed and would turn bytes above 127 into
    // negative numbers.
    for (auto& d : list) first.push_back(static_cast<unsigned char>(d.hwid[0]));
    EXPECT_EQ(first, r.firstBytes);
    EXPECT_EQ(!errors.empty(), r.error);
  }
  EXPECT_TRUE(parseTrustedDevices("", log).empty());
  // The first byte is not valid UTF-8; the parser has to return an empty list instead of throwing.
  EXPECT_TRUE(parseTrustedDevices("\xff[", log).empty());
}

TEST(TrustedDevices, Selection) {
  std::vector<TrustedDevice> devices = {{.hwid = "a"}, {.hwid = "b"}, {.hwid = "c"}};
  RxList<QByteArray> s;
  TrustedDeviceSelection::tick(s, "b", true);
  TrustedDeviceSelection::tick(s, "a", true);
  TrustedDeviceSelection::tick(s, "b", true);  // moves to the end, never twice
  EXPECT_EQ(s.items(), (std::vector<QByteArray>{"a", "b"}));
  EXPECT_FALSE(TrustedDeviceSelection::allSelected(s, devices));
  TrustedDeviceSelection::tick(s, "c", true);
  EXPECT_TRUE(TrustedDeviceSelection::allSelected(s, devices));
  TrustedDeviceSelection::tick(s, "a", false);
  EXPECT_EQ(s.items(), (std::vector<QByteArray>{"b", "c"}));
  TrustedDeviceSelection::selectAll(s, devices, true);
  // Selecting all takes the order of the device list, replacing the order in which the boxes were
  // ticked.
  EXPECT_EQ(s.items(), (std::vector<QByteArray>{"a", "b", "c"}));
  TrustedDeviceSelection::selectAll(s, devices, false);
  EXPECT_TRUE(s.empty());
  // With no devices nothing counts as all selected, so the box in the heading stays unticked for
  // an empty table.
  EXPECT_FALSE(TrustedDeviceSelection::allSelected(s, {}));
  // Bytes are written as numbers from 0 to 255, so 0xff is 255 and not -1. The lengths are given
  // because a zero byte would end the text early.
  EXPECT_EQ(trustedDevicesRemovalJson({QByteArray("\x01\xff", 2), QByteArray("\x00", 1)}), "[[1,255],[0]]");
}

// Ticks devices, confirms the deletion and checks three things: the hardware ids sent, the rows
// that remain, and the state of the buttons.
TEST_F(SettingsDialogTest, ManageTrustedDevicesDeletesTheShownList) {
  // Taken from the test's clock, so the remaining days come out exactly.
  const int64_t now = clock().wallMs();
  auto dev = [&](int hw, int64_t age, const char* platform) {
    return nlohmann::json{{"hwid", {hw, hw + 1}}, {"time", now - age}, {"id", "id" + std::to_string(hw)},
                          {"name", "user" + std::to_string(hw)}, {"platform", platform}};
  };
  // Ages of 0, 89 and 95 days, which show as 90, 1 and 0 days left.
  const nlohmann::json list = {dev(1, 0, "Linux"), dev(3, 89 * kDayMs, "Windows"), dev(5, 95 * kDayMs, "Mac OS")};
  struct Row {
    const char* name;
    std::vector<const char*> tick;  // row check boxes, or "SelectAll"
    std::string removed;
    int left;
  };
  // The ids are sent in the order of ticking, so ticking the second row first puts [3,4] in front.
  // Selecting all sends them in the order of the list.
  const Row rows[] = {
      {"two of three", {"Row0", "Row2"}, "[[1,2],[5,6]]", 1},
      {"all by select-all", {"SelectAll"}, "[[1,2],[3,4],[5,6]]", 0},
      {"all one by one", {"Row1", "Row0", "Row2"}, "[[3,4],[1,2],[5,6]]", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    standin::reset();
    // The core keeps answering with all three devices. The rows left after the deletion therefore
    // come from the list the dialog holds.
    standin::scenario({{"calls", {{"main_get_trusted_devices", {{"value", list.dump()}}}}}});
    detach(manageTrustedDeviceDialog(*ctx));
    CustomAlertDialog* f = waitFrame();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->findChild<QLabel*>("DialogTitle")->text(), "Manage trusted devices");
    auto* table = child<QWidget>("TrustedDevicesTable");
    // The first column holds the check boxes, and the devices begin in grid row 1.
    auto cell = [&](int row, int col) {
      auto* grid = static_cast<QGridLayout*>(table->layout());
      auto* item = grid->itemAtPosition(row, col);
      return item ? qobject_cast<QLabel*>(item->widget())->text() : QString();
    };
    EXPECT_EQ(cell(1, 1), "Linux");
    EXPECT_EQ(cell(1, 2), "id1");
    EXPECT_EQ(cell(1, 3), "user1");
    EXPECT_EQ(cell(1, 4), "90");
    EXPECT_EQ(cell(2, 4), "1");
    EXPECT_EQ(cell(3, 4), "0");
    // The table is rebuilt on every change; the boxes it replaced are hidden until deleted.
    auto box = [&](const QString& name) -> QCheckBox* {
      for (auto* b : table->findChildren<QCheckBox*>(name))
        if (b->isVisibleTo(table)) return b;
      return nullptr;
    };
    auto rowBoxes = [&] {
      int n = 0;
      // The pattern leaves out the box that selects all.
      for (auto* b : table->findChildren<QCheckBox*>(QRegularExpression("^Row")))
        if (b->isVisibleTo(table)) ++n;
      return n;
    };
    EXPECT_EQ(rowBoxes(), 3);
    auto* del = button(f, "Delete");
    EXPECT_FALSE(del->isEnabled());
    for (const char* name : r.tick) {
      // Looked up anew for each tick, because the tick before has replaced the boxes.
      ASSERT_NE(box(name), nullptr) << name;
      box(name)->click();  // the box may be wider than its indicator
      pump();
    }
    EXPECT_TRUE(del->isEnabled());
    // The box in the heading follows the single ones: it is checked once all rows are, however
    // that came about.
    EXPECT_EQ(box("SelectAll")->isChecked(), r.left == 0);
    saveShot(window, QString("trusted-devices-") + r.name);
    click(del);
    CustomAlertDialog* confirm = waitFrame();
    // If the confirmation were not open yet, waitFrame would have returned the first dialog again.
    ASSERT_NE(confirm, f);
    EXPECT_EQ(confirm->findChild<QLabel*>("ConfirmText")->text(), "Confirm Delete?");
    saveShot(window, "trusted-devices-confirm");
    key(Qt::Key_Return);
    EXPECT_TRUE(pumpUntil([&] { return !calls("main_remove_trusted_devices").empty(); }));
    EXPECT_EQ(calls("main_remove_trusted_devices")[0]["json"].get<std::string>(), r.removed);
    // Removing all devices still names them one by one; the call that clears everything is not
    // used.
    EXPECT_TRUE(calls("main_clear_trusted_devices").empty());
    // The selection is emptied with the deletion, so Delete is disabled again even where a row
    // remains.
    EXPECT_TRUE(pumpUntil([&] { return rowBoxes() == r.left && !del->isEnabled(); }));
    manager->dismissAll();
    pump();
  }
}

TEST_F(SettingsDialogTest, CommonConfirmDialogRunsAfterClosing) {
  int confirmed = 0;
  // Starts at -1 so that an action which did not run cannot be mistaken for one that ran with no
  // dialog open.
  int openWhenRun = -1;
  CommonConfirmDialog(*manager, "cancel-2fa-confirm-tip", [&] {
    ++confirmed;
    // Counts the dialogs open at the moment the action runs. Zero shows that the confirmation had
    // closed first, so the action can open a dialog of its own.
    openWhenRun = static_cast<int>(manager->tags().size());
  });
  CustomAlertDialog* f = waitFrame();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(buttonNames(f), (std::vector<QString>{"Cancel", "OK"}));
  key(Qt::Key_Escape);
  EXPECT_TRUE(waitClosed());
  EXPECT_EQ(confirmed, 0);
  CommonConfirmDialog(*manager, "x", [&] {
    ++confirmed;
    openWhenRun = static_cast<int>(manager->tags().size());
  });
  waitFrame();
  press("OK");
  EXPECT_EQ(confirmed, 1);
  EXPECT_EQ(openWhenRun, 0);
}

// ---- server settings ----

TEST_F(SettingsDialogTest, ServerSettingsOpensWithTheOptionsAndSaves) {
  setOption("custom-rendezvous-server", "id.example");
  setOption("key", "thekey");
  int refreshed = 0;
  detach(showServerSettings(*manager, [&] { ++refreshed; }));
  CustomAlertDialog* f = waitFrame();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(child<QLineEdit>("IdServer")->text(), "id.example");
  EXPECT_EQ(child<QLineEdit>("Key")->text(), "thekey");
  // The key is shown as it is, like the addresses.
  EXPECT_EQ(child<QLineEdit>("Key")->echoMode(), QLineEdit::Normal);
  EXPECT_EQ(QApplication::focusWidget(), child<QLineEdit>("IdServer"));
  EXPECT_GE(f->content()->width(), 500);
  saveShot(window, "server-settings");
  // Enter does nothing here.
  key(Qt::Key_Return);
  EXPECT_EQ(openDialogs(), 1);
  child<QLineEdit>("RelayServer")->setText(" bad relay ");
  child<QLineEdit>("ApiServer")->setText("ftp://x");
  press("OK");
  // The fields come in the order ID server, relay server, API server, key.
  auto fields = f->findChildren<DialogTextField*>();
  ASSERT_EQ(fields.size(), 4);
  // The check of the addresses does not finish within the click, so the message has to be waited
  // for.
  EXPECT_TRUE(pumpUntil([&] { return !errorOf(fields[1]).isEmpty(); }));
  EXPECT_EQ(errorOf(fields[1]), "Invalid server address");
  EXPECT_EQ(errorOf(fields[0]), "");
  saveShot(window, "server-settings-failed");
  child<QLineEdit>("RelayServer")->setText(" relay.example ");
  child<QLineEdit>("ApiServer")->setText("https://api.example/");
  press("OK");
  EXPECT_TRUE(waitClosed());
  // The failed attempt has not run the callback.
  EXPECT_EQ(refreshed, 1);
  // Blanks around an address are dropped, and so is the slash at the end of the API address.
  EXPECT_EQ(option("relay-server"), "relay.example");
  EXPECT_EQ(option("api-server"), "https://api.example");
}

// The import and export buttons are bare grey icons on the dialog's own background.
TEST_F(SettingsDialogTest, ServerSettingsImportAndExportIconsShow) {
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    applyTheme(window, dark);
    detach(showServerSettings(*manager));
    CustomAlertDialog* f = waitFrame();
    ASSERT_NE(f, nullptr);
    // Taken in the middle of the dialog near its top edge, as a spot that shows the plain
    // background.
    const QColor background = f->grab().toImage().pixelColor(f->width() / 2, 4);
    for (const char* name : {"Import server config", "Export Server Config"}) {
      SCOPED_TRACE(name);
      auto* b = f->findChild<QPushButton*>(name);
      ASSERT_NE(b, nullptr);
      ASSERT_TRUE(b->isVisible());
      EXPECT_GE(b->width(), 20);
      EXPECT_GE(b->height(), 20);
      // The button as the dialog draws it.
      const QImage img = f->grab(QRect(b->mapTo(f, QPoint(0, 0)), b->size())).toImage();
      // The corners show the dialog, not a filled button.
      EXPECT_EQ(img.pixelColor(1, 1).rgb(), background.rgb());
      int grey = 0;
      for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
          const QColor c = img.pixelColor(x, y);
          // Counts the pixels of the icon: red and blue nearly equal, so no colour, and red more
          // than 40 away from the background in either direction, so one rule serves both themes.
          // On white, a grey of 128 differs by 127 and counts, while a pure blue fails the first
          // part.
          grey += std::abs(c.red() - c.blue()) < 12 && std::abs(c.red() - background.red()) > 40;
        }
      EXPECT_GT(grey, 20);
    }
    saveShot(window, QString("server-settings-icons-") + (dark ? "dark" : "light"));
    manager->dismissAll();
    ASSERT_TRUE(waitClosed());
  }
  applyTheme(window, false);
}

TEST_F(SettingsDialogTest, ServerSettingsWithUnreadableOptions) {
  // Valid JSON but a list, where an object of options is needed.
  standin::scenario({{"calls", {{"main_get_options", {{"value", "[1,2]"}}}}}});
  // Has to exist before the dialog is shown, because the message is logged while the options are
  // read.
  DebugLog::Capture capture(ctx->log());
  detach(showServerSettings(*manager));
  CustomAlertDialog* f = waitFrame();
  ASSERT_NE(f, nullptr);
  // The dialog still opens, with empty fields, so the user can enter a new configuration.
  for (const char* n : {"IdServer", "RelayServer", "ApiServer", "Key"}) EXPECT_EQ(child<QLineEdit>(n)->text(), "");
  ASSERT_EQ(capture.matching("Invalid server config: ").size(), 1u);
  // Searching backwards from position 0 can match only there, so this tests that the line begins
  // with the text.
  EXPECT_EQ(capture.matching("Invalid server config: ")[0].rfind("Invalid server config: ", 0), 0u);
}

TEST_F(SettingsDialogTest, ServerSettingsImportAndExport) {
  // The values are the ID server, the relay server, the API server and the key, in this order.
  detach(showServerSettingsWithValue(ServerConfig{"a.example", "", "", "k"}, *manager));
  CustomAlertDialog* f = waitFrame();
  ASSERT_NE(f, nullptr);
  click(f->findChild<QPushButton*>("Export Server Config"));
  const QString exported = QApplication::clipboard()->text();
  // The exported text is checked by decoding it, so the test does not depend on how it is encoded.
  EXPECT_EQ(ServerConfig::decode(exported), (ServerConfig{"a.example", "", "", "k"}));
  QApplication::clipboard()->setText(ServerConfig{"b.example", "r.example", "", "k2"}.encode());
  click(f->findChild<QPushButton*>("Import server config"));
  // Importing saves at once: the option changes in the core without OK being pressed, and the
  // fields follow.
  EXPECT_TRUE(pumpUntil([&] { return option("custom-rendezvous-server") == "b.example"; }));
  EXPECT_EQ(child<QLineEdit>("IdServer")->text(), "b.example");
  EXPECT_EQ(child<QLineEdit>("RelayServer")->text(), "r.example");
  saveShot(window, "server-settings-imported");
}

}  // namespace
}  // namespace korvane::testing
