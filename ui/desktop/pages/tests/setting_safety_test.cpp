// The Security tab in a real main window over the stand-in core and its real configuration
// store: the access mode forcing what the permission boxes show, the password card
// following the controlled side's model, two-factor sign-in with a real authenticator
// code, the port and timeout fields, the whitelists and the PIN, and the tab's lock.
#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>

#include "common/widgets/dialog/trusted_devices_dialog.hpp"
#include "main/dialogs/shared_views.hpp"
#include "main/options.hpp"
#include "models/server_model/server_model.hpp"
#include "models/session_model/session_ffi.hpp"
#include "settings_tab_fixture.hpp"

namespace korvane::testing {
namespace {

// The options whose boxes the access mode can override; AccessModes looks each one up by this
// name. The list includes enable-privacy-mode, whose box is built only when the core names a
// privacy implementation, so the scenario has to supply some.
const char* const kPermissionKeys[] = {
    "enable-keyboard", "enable-clipboard",      "enable-file-transfer",  "enable-audio",
    "enable-camera",   "enable-terminal",       "enable-tunnel",         "enable-remote-restart",
    "enable-record-session", "enable-privacy-mode", "allow-remote-config-modification"};

// Prepares a scenario for a tab that opens without its lock: an application that is not installed.
// The value is overwritten whatever the caller passed, so a test that wants an installed
// application has to set it again on the result, as the lock tests do.
json unlocked(json s = json::object()) {
  s["system"]["installed"] = false;
  // A list the caller already gave is kept, even an empty one; the two made-up implementations
  // fill in only when there is none. Without them the privacy box would be missing and a walk over
  // kPermissionKeys would stop there.
  if (!s["system"].contains("privacy_mode_impls"))
    s["system"]["privacy_mode_impls"] = json::array({{"a", "A"}, {"b", "B"}});
  return s;
}

// Adds the Security tab's own lookups to the shared fixture. radioEnabled() uses the row it finds
// directly, so it may only be asked about radios that are on the tab at that moment.
class SafetyTabTest : public SettingsTabTest {
 protected:
  SettingTabView* openSafety(json s = unlocked()) { return open(Key::safety, s); }
  SettingRadio* radio(const QString& value) { return find<SettingRadio>("radio:" + value); }
  bool radioEnabled(const QString& value) { return radio(value)->radio()->isEnabled(); }
};

// ---- Permissions ----

struct AccessCase {
  // Ends up in the test's name and in the screenshot's file name.
  const char* name;
  // The text stored under access-mode; an empty one means that the option is left unset.
  const char* mode;
  const char* shown;         // the drop-down's text
  // True and false are forced states that also make the boxes inactive; nullopt means that nothing
  // is forced and the boxes stay usable.
  std::optional<bool> forced;  // what every box shows, or the stored values
};

class AccessModes : public SafetyTabTest, public ::testing::WithParamInterface<AccessCase> {};

// The two options stored first are chosen to contradict the forced states: under "full" the
// keyboard box has to show on although N is stored, and under "view" the remote configuration box
// has to show off although Y is stored. A mode that merely showed the stored values would fail on
// one of them.
TEST_P(AccessModes, ForceWhatThePermissionBoxesShowWithoutWritingThem) {
  ASSERT_NE(openSafety(), nullptr);
  setOption("enable-keyboard", "N");
  setOption("allow-remote-config-modification", "Y");
  // Tests the first character: the "custom" case has an empty mode, so it writes no access-mode
  // and exercises the unset option.
  if (*GetParam().mode) setOption("access-mode", GetParam().mode);
  // The options were written behind the tab's back, so it is built again to read them.
  current()->rebuild();
  // Taken after the setup, so the comparison at the end covers just the calls made from here on.
  const int writes = count("main_set_option");
  EXPECT_EQ(find<ComboBox>("AccessMode")->shownValue(), tr(GetParam().shown));
  for (const char* key : kPermissionKeys) {
    OptionCheckBox* b = box(key);
    ASSERT_NE(b, nullptr) << key;
    if (GetParam().forced) {
      EXPECT_EQ(b->box()->isChecked(), *GetParam().forced) << key;
      EXPECT_FALSE(b->active()) << key;
      // Greying is carried by a dynamic property on the label, separate from the box's own state,
      // so both are checked.
      EXPECT_FALSE(b->label()->property("settingEnabled").toBool()) << key << " is greyed";
    } else {
      // Expected values without forcing: enable-keyboard is off because N was stored,
      // allow-remote-config-modification is on because Y was stored, and the rest are unset.
      const bool stored = QString(key) != "enable-keyboard";  // unset enable- keys read on
      EXPECT_EQ(b->box()->isChecked(), stored) << key;
      EXPECT_TRUE(b->active()) << key;
    }
  }
  EXPECT_EQ(count("main_set_option"), writes);
  // Reads the file itself: a forced "on" for the keyboard must leave the stored N for the day the
  // mode goes back to Custom.
  EXPECT_EQ(tomlOption("2", "enable-keyboard"), "N") << "the stored values stay";
  shots(QString("settings-security-access-") + GetParam().name);
}

// "custom" and "other" expect the same result by different routes: one leaves the option unset,
// the other stores a text that is no known mode. Both have to fall back to Custom with the stored
// values in force.
INSTANTIATE_TEST_SUITE_P(Modes, AccessModes,
                         ::testing::Values(AccessCase{"full", "full", "Full Access", true},
                                           AccessCase{"view", "view", "Screen Share", false},
                                           AccessCase{"custom", "", "Custom", std::nullopt},
                                           AccessCase{"other", "whatever", "Custom", std::nullopt}),
                         [](const ::testing::TestParamInfo<AccessCase>& p) { return std::string(p.param.name); });

// Entry 0 of the drop-down is Custom and entry 1 is Full Access. On a custom client the way back
// to Custom is stored as the text "custom", but merely picking the entry that is already shown
// must not store it.
TEST_F(SafetyTabTest, ACustomClientWritesCustomOnlyAfterAnotherChoice) {
  json s = unlocked();
  s["build"]["custom_client"] = true;
  ASSERT_NE(openSafety(s), nullptr);
  auto* mode = find<ComboBox>("AccessMode");
  EXPECT_EQ(mode->shownValue(), tr("Custom"));
  mode->choose(0);
  // Gives a write that was queued by the choice the chance to arrive, so that the empty list below
  // means something.
  pump();
  EXPECT_TRUE(writesOf("access-mode").empty()) << "the shown entry again reports nothing";
  // A real change builds the tab again, so mode belongs to the old content afterwards and the
  // drop-down is looked up afresh for the next choice.
  rebuiltAfter([&] { mode->choose(1); });
  EXPECT_EQ(tomlOption("2", "access-mode"), "full");
  EXPECT_FALSE(box("enable-audio")->active());
  rebuiltAfter([&] { find<ComboBox>("AccessMode")->choose(0); });
  EXPECT_EQ(writesOf("access-mode"), (std::vector<std::string>{"full", "custom"}));
  EXPECT_EQ(tomlOption("2", "access-mode"), "custom");
  EXPECT_TRUE(box("enable-audio")->active());
}

// The privacy box depends on the core's list of implementations, while its neighbours do not. The
// second half turns audio off in Custom mode and shows that the stored N survives both a changed
// scenario and a rebuild.
TEST_F(SafetyTabTest, ThePrivacyBoxNeedsAnImplementationAndACustomBoxWrites) {
  json s = unlocked();
  // Replaces the two implementations that unlocked() filled in.
  s["system"]["privacy_mode_impls"] = json::array();
  ASSERT_NE(openSafety(s), nullptr);
  EXPECT_EQ(box("enable-privacy-mode"), nullptr);
  EXPECT_NE(box("enable-record-session"), nullptr);
  OptionCheckBox* audio = box("enable-audio");
  audio->tap();
  ASSERT_TRUE(pumpUntil([] { return tomlOption("2", "enable-audio") == "N"; }));
  standin::scenario(unlocked());
  current()->rebuild();
  EXPECT_NE(box("enable-privacy-mode"), nullptr);
  EXPECT_FALSE(box("enable-audio")->box()->isChecked());
}

// ---- Password ----

class ApproveModes : public SafetyTabTest, public ::testing::WithParamInterface<bool> {};

// Runs once per build kind. Entry 1 is acceptance by click, which removes every password row;
// entry 2 is acceptance by both, stored as "password-click" on a custom client and as an empty
// text on an ordinary build.
TEST_P(ApproveModes, BothWritesTheBuildsDefaultAndClickLeavesOnlyTheDropDown) {
  const bool custom = GetParam();
  json s = unlocked();
  s["build"]["custom_client"] = custom;
  ASSERT_NE(openSafety(s), nullptr);
  // The password card shows what the model holds, so each change in the store is followed by a
  // refresh of the model before the card is examined.
  refreshModel();
  auto* approve = find<ComboBox>("ApproveMode");
  ASSERT_NE(approve, nullptr);
  EXPECT_EQ(approve->shownValue(), tr("Accept sessions via both"));
  approve->choose(1);
  ASSERT_TRUE(pumpUntil([] { return tomlOption("2", "approve-mode") == "click"; }));
  refreshModel();
  // The drop-down has to survive its own choice, or there would be no way back from click.
  EXPECT_NE(find("ApproveMode"), nullptr);
  for (const char* gone : {"radio:use-temporary-password", "TemporaryPasswordLength", "allow-numeric-one-time-password",
                           "radio:use-permanent-password", "SetPermanentPassword", "radio:use-both-passwords"})
    EXPECT_EQ(find(gone), nullptr) << gone;
  // Looked up again instead of reusing approve, because the refresh may have replaced the card's
  // widgets.
  find<ComboBox>("ApproveMode")->choose(2);
  // Waits for the second recorded write rather than for a value in the file, since the value
  // expected differs between the builds and is empty on one of them.
  ASSERT_TRUE(pumpUntil([] { return writesOf("approve-mode").size() == 2; }));
  EXPECT_EQ(writesOf("approve-mode").back(), custom ? "password-click" : "");
  refreshModel();
  EXPECT_NE(radio("use-both-passwords"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Builds, ApproveModes, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "custom" : "ordinary"; });

struct MethodCase {
  const char* method;
  // Whether the one-time password rows (tmp) and the button for the permanent password (perm) are
  // usable under this method. The rows stay on the tab either way; only their enabled state
  // changes.
  bool tmp, perm;
};

class VerificationMethods : public SafetyTabTest, public ::testing::WithParamInterface<MethodCase> {};

// Sets the method straight in the store and checks that rows are disabled, not removed, when their
// kind of password is not in use. With "use-both-passwords" all of them have to be usable.
TEST_P(VerificationMethods, EnableTheRowsOfThePasswordsInUse) {
  ASSERT_NE(openSafety(), nullptr);
  setOption("verification-method", GetParam().method);
  refreshModel();
  EXPECT_TRUE(radio(GetParam().method)->radio()->isChecked());
  for (const char* v : {"6", "8", "10"}) EXPECT_EQ(radioEnabled(v), GetParam().tmp) << v;
  // The caption of the length row is checked apart from its three radios, since a label is greyed
  // through its property and not by being disabled.
  auto* length = find("TemporaryPasswordLength")->findChild<QLabel*>("label");
  EXPECT_EQ(length->property("settingEnabled").toBool(), GetParam().tmp);
  EXPECT_EQ(box("allow-numeric-one-time-password")->active(), GetParam().tmp);
  EXPECT_EQ(find<QPushButton>("SetPermanentPassword")->isEnabled(), GetParam().perm);
}

INSTANTIATE_TEST_SUITE_P(Methods, VerificationMethods,
                         ::testing::Values(MethodCase{"use-temporary-password", true, false},
                                           MethodCase{"use-permanent-password", false, true},
                                           MethodCase{"use-both-passwords", true, true}),
                         [](const ::testing::TestParamInfo<MethodCase>& p) {
                           // Hyphens are not allowed in a parameterized test's name, so the middle
                           // word is cut out: in "use-temporary-password" the search from index 4
                           // finds the hyphen at 13, which gives 9 characters, "temporary".
                           std::string n = p.param.method;
                           return n.substr(4, n.find('-', 4) - 4);
                         });

// Each change goes from a tap to the store, then back through the model to the card, and the
// refresh in between is what shows the new value.
TEST_F(SafetyTabTest, LengthAndNumericWriteThroughTheModel) {
  ASSERT_NE(openSafety(), nullptr);
  refreshModel();
  EXPECT_TRUE(radio("6")->radio()->isChecked()) << "an unset length shows 6";
  radio("8")->tap();
  ASSERT_TRUE(pumpUntil([] { return tomlOption("2", "temporary-password-length") == "8"; }));
  refreshModel();
  EXPECT_TRUE(radio("8")->radio()->isChecked());
  EXPECT_FALSE(box("allow-numeric-one-time-password")->box()->isChecked());
  box("allow-numeric-one-time-password")->tap();
  ASSERT_TRUE(pumpUntil([] { return tomlOption("2", "allow-numeric-one-time-password") == "Y"; }));
  refreshModel();
  EXPECT_TRUE(box("allow-numeric-one-time-password")->box()->isChecked());
  // Not a method the card knows; it has to fall back to a usable choice instead of leaving all the
  // radios unchecked.
  setOption("verification-method", "whatever");
  refreshModel();
  EXPECT_TRUE(radio("use-both-passwords")->radio()->isChecked()) << "an unknown method shows both";
}

// Choosing the permanent method with no password stored opens the password dialog first, and the
// method is written only when a password has been saved. The test goes through the ways out in
// order: Escape, a blank password, a real one, and finally a change with a password already in
// place.
TEST_F(SafetyTabTest, ThePermanentMethodWaitsForAStoredPassword) {
  ASSERT_NE(openSafety(), nullptr);
  // Starts from a method other than the one tapped, so that a refused change can be told from an
  // accepted one.
  setOption("verification-method", "use-temporary-password");
  refreshModel();
  shots("settings-security-unlocked");
  radio("use-permanent-password")->tap();
  ASSERT_NE(waitFrame(), nullptr);
  ASSERT_NE(topFrame()->findChild<QWidget*>("SetPasswordDialog"), nullptr);
  key(Qt::Key_Escape);
  ASSERT_TRUE(waitNoFrame());
  // A blank password stores nothing and keeps the method.
  radio("use-permanent-password")->tap();
  ASSERT_NE(waitFrame(), nullptr);
  // Three spaces: the text is not empty, yet it must count as no password.
  topFrame()->findChild<QLineEdit*>("NewPassword")->setText("   ");
  press("SubmitPassword");
  pump();
  // The refused password leaves the dialog open, so it has to be closed by hand before the next
  // step.
  EXPECT_NE(topFrame(), nullptr);
  key(Qt::Key_Escape);
  ASSERT_TRUE(waitNoFrame());
  refreshModel();
  // Either outcome means that no tap wrote a method: the list is empty or holds just the value
  // this test set at the start.
  EXPECT_TRUE(writesOf("verification-method").empty() ||
              writesOf("verification-method") == std::vector<std::string>{"use-temporary-password"});
  EXPECT_TRUE(radio("use-temporary-password")->radio()->isChecked());
  // A stored password lets the method change.
  radio("use-permanent-password")->tap();
  ASSERT_NE(waitFrame(), nullptr);
  topFrame()->findChild<QLineEdit*>("NewPassword")->setText("Secret123");
  topFrame()->findChild<QLineEdit*>("ConfirmPassword")->setText("Secret123");
  press("SubmitPassword");
  // The method is the last thing to change, so waiting for it covers the saving of the password
  // too.
  ASSERT_TRUE(pumpUntil([] { return tomlOption("2", "verification-method") == "use-permanent-password"; }));
  ASSERT_TRUE(waitNoFrame());
  refreshModel();
  EXPECT_TRUE(radio("use-permanent-password")->radio()->isChecked());
  EXPECT_EQ(ctx->bind().mainGetCommonSync("permanent-password-set"), "true");
  // With one stored, the method changes without a dialog.
  radio("use-both-passwords")->tap();
  ASSERT_TRUE(pumpUntil([] { return tomlOption("2", "verification-method") == "use-both-passwords"; }));
  radio("use-permanent-password")->tap();
  ASSERT_TRUE(pumpUntil([] { return tomlOption("2", "verification-method") == "use-permanent-password"; }));
  // Checked after the write has arrived, so the method really did change without asking.
  EXPECT_EQ(topFrame(), nullptr);
}

// With password changes disabled there is no button and no dialog to offer, so the tap must write
// the method at once even though no password has been set here.
TEST_F(SafetyTabTest, WithoutPasswordChangesThePermanentMethodIsWrittenDirectly) {
  json s = unlocked();
  s["custom_config"]["default-settings"]["disable-change-permanent-password"] = "Y";
  ASSERT_NE(openSafety(s), nullptr);
  refreshModel();
  EXPECT_EQ(find("SetPermanentPassword"), nullptr);
  radio("use-permanent-password")->tap();
  ASSERT_TRUE(pumpUntil([] { return tomlOption("2", "verification-method") == "use-permanent-password"; }));
  EXPECT_EQ(topFrame(), nullptr);
}

// ---- 2FA and ID ----

QString totp(const QString& secret) {
  // Asks the external oathtool for the current code; -b says that the secret is in base32. If the
  // program is not installed the expectation fails and the result is empty, which the caller's
  // length check catches. EXPECT is used because an ASSERT cannot leave a function that returns a
  // value.
  QProcess p;
  p.start("oathtool", {"--totp", "-b", secret});
  EXPECT_TRUE(p.waitForFinished(30000));
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// Enrols with a real code, follows the rows that hang on two-factor sign-in, then turns it off
// again. The bot and trusted devices rows exist only while it is on, and the button for managing
// devices also needs the trusted devices option.
TEST_F(SafetyTabTest, TwoFactorRowsFollowAnEnrolmentAndTurningItOffAsksFirst) {
  ASSERT_NE(openSafety(), nullptr);
  SettingCheckRow* twoFactor = checkRow("2fa");
  ASSERT_NE(twoFactor, nullptr);
  EXPECT_FALSE(twoFactor->checked());
  EXPECT_EQ(checkRow("bot"), nullptr);
  EXPECT_EQ(box("enable-trusted-devices"), nullptr);
  twoFactor->tap();
  ASSERT_NE(waitFrame(), nullptr);
  // The secret is read from the dialog's label, as a user would copy it into an authenticator.
  const QString secret = topFrame()->findChild<QLabel*>("Secret")->text();
  ASSERT_FALSE(secret.isEmpty());
  auto* code = topFrame()->findChild<QLineEdit*>("Code");
  code->setFocus();
  const QString typed = totp(secret);
  // Stops here when no code could be made, instead of typing a wrong one into the dialog.
  ASSERT_EQ(typed.size(), 6);
  // Nothing is pressed: the dialog submits itself once the sixth digit is in, and a successful
  // enrolment builds the tab again.
  rebuiltAfter([&] { QTest::keyClicks(code, typed); });
  ASSERT_TRUE(waitNoFrame());
  EXPECT_TRUE(checkRow("2fa")->checked());
  ASSERT_NE(checkRow("bot"), nullptr);
  EXPECT_FALSE(checkRow("bot")->checked());
  ASSERT_NE(box("enable-trusted-devices"), nullptr);
  EXPECT_TRUE(box("enable-trusted-devices")->box()->isChecked());
  EXPECT_NE(find("ManageTrustedDevices"), nullptr);
  rebuiltAfter([&] { box("enable-trusted-devices")->tap(); });
  EXPECT_EQ(tomlOption("2", "enable-trusted-devices"), "N");
  EXPECT_EQ(find("ManageTrustedDevices"), nullptr);
  // Off: declining the question changes nothing; confirming turns it off.
  checkRow("2fa")->box()->click();
  ASSERT_NE(waitFrame(), nullptr);
  bool asked = false;
  // Goes through all the labels because the question's text is looked for by its content, not by
  // an object name.
  for (QLabel* l : topFrame()->findChildren<QLabel*>()) asked = asked || l->text() == tr("cancel-2fa-confirm-tip");
  EXPECT_TRUE(asked);
  press("Cancel");
  ASSERT_TRUE(waitNoFrame());
  // Asks the core, since the row alone could show a state that no longer matches it.
  EXPECT_TRUE(ctx->bind().mainHasValid2FaSync());
  // This time the row is tapped, where the box itself was clicked before; both ways have to ask
  // first.
  checkRow("2fa")->tap();
  ASSERT_NE(waitFrame(), nullptr);
  rebuiltAfter([&] { press("OK"); });
  EXPECT_FALSE(ctx->bind().mainHasValid2FaSync());
  EXPECT_FALSE(checkRow("2fa")->checked());
  EXPECT_EQ(checkRow("bot"), nullptr);
}

// Of the three states tried, only 1 enables the button; 0 and -1 both keep it disabled. A build
// that forbids changing the ID loses the whole card, not just the button.
TEST_F(SafetyTabTest, ChangeIdFollowsTheConnectStatus) {
  json s = unlocked();
  s["system"]["connect_status"] = {{"status_num", 0}};
  ASSERT_NE(openSafety(s), nullptr);
  refreshModel();
  // The same pointer is used through all the refreshes below, so the test also relies on the
  // button being updated in place and not replaced.
  auto* change = find<QPushButton>("ChangeId");
  ASSERT_NE(change, nullptr);
  EXPECT_FALSE(change->isEnabled());
  s["system"]["connect_status"] = {{"status_num", 1}};
  standin::scenario(s);
  refreshModel();
  EXPECT_TRUE(change->isEnabled());
  s["system"]["connect_status"] = {{"status_num", -1}};
  standin::scenario(s);
  refreshModel();
  EXPECT_FALSE(change->isEnabled());
  json hidden = unlocked();
  hidden["custom_config"]["default-settings"]["disable-change-id"] = "Y";
  standin::scenario(hidden);
  // Unlike the connect status, the missing card shows only when the tab is built again.
  current()->rebuild();
  EXPECT_EQ(find("card:ID"), nullptr);
}

// ---- Security card ----

struct Typed {
  const char* text;
  // What the field holds after the last key, which is empty when that key made the text invalid.
  const char* kept;
};

// Covers the two number fields of the card. Each exists only while its switch is on, empties
// itself on a text it cannot accept, and writes nothing until Apply is clicked.
TEST_F(SafetyTabTest, PortAndTimeoutFieldsEmptyThemselvesOnTextsThatAreNoPort) {
  ASSERT_NE(openSafety(), nullptr);
  EXPECT_EQ(find("direct-access-port"), nullptr) << "hidden while direct access is off";
  rebuiltAfter([&] { box("direct-server")->tap(); });
  EXPECT_EQ(tomlOption("2", "direct-server"), "Y");
  auto* port = find<QLineEdit>("direct-access-port");
  auto* apply = find<QPushButton>("direct-access-port:apply");
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->text(), "");
  EXPECT_EQ(port->placeholderText(), "21118");
  EXPECT_FALSE(apply->isEnabled()) << "nothing edited yet";
  // Typed key by key: the edit that leaves no port empties the field.
  const Typed typed[] = {{"65536", ""}, {"8a", ""}, {"0", "0"}, {"65535", "65535"}, {"21119", "21119"}};
  // For "65536" the first four keys give 6553, which is fine; the fifth goes past 65535 and
  // empties the field. For "8a" the letter does the same. A single "0" is kept.
  for (const Typed& t : typed) {
    port->clear();
    port->setFocus();
    QTest::keyClicks(port, t.text);
    EXPECT_EQ(port->text(), t.kept) << t.text;
  }
  // Pasted whole: leading zeros, Unicode digits and blanks are no port.
  const QString pasted[] = {"0123", "99999", "1 2", QString::fromUtf8("\u0662\u0661"), " 80", "80 ", "8080"};
  for (const QString& text : pasted) {
    // A paste arrives as one edit, so the whole text is judged at once. Typed key by key, a text
    // that empties the field midway would leave its later digits to start a new one.
    port->clear();
    QGuiApplication::clipboard()->setText(text);
    port->paste();
    EXPECT_EQ(port->text(), text == "8080" ? text : QString()) << text.toStdString();
  }
  port->clear();
  QTest::keyClicks(port, "21119");
  EXPECT_TRUE(apply->isEnabled());
  apply->click();
  // The button goes off as soon as it is clicked; the write may land later, which is why the next
  // line waits.
  EXPECT_FALSE(apply->isEnabled());
  ASSERT_TRUE(pumpUntil([] { return tomlOption("2", "direct-access-port") == "21119"; }));
  // A rebuild drops an unapplied edit.
  QTest::keyClicks(port, "5");
  // The 5 turned 21119 into 211195, which is no port, so the field is off its stored value either
  // way; the rebuild has to bring back 21119 from the store.
  current()->rebuild();
  EXPECT_EQ(find<QLineEdit>("direct-access-port")->text(), "21119");
  EXPECT_FALSE(find<QPushButton>("direct-access-port:apply")->isEnabled());
  // The timeout field follows the same rules under its own switch.
  rebuiltAfter([&] { box("allow-auto-disconnect")->tap(); });
  auto* timeout = find<QLineEdit>("auto-disconnect-timeout");
  ASSERT_NE(timeout, nullptr);
  EXPECT_EQ(timeout->placeholderText(), "10");
  QTest::keyClicks(timeout, "3x");
  EXPECT_EQ(timeout->text(), "");
  // The x has just emptied the field, so this needs no clear() first.
  QTest::keyClicks(timeout, "30");
  find<QPushButton>("auto-disconnect-timeout:apply")->click();
  ASSERT_TRUE(pumpUntil([] { return tomlOption("2", "auto-disconnect-timeout") == "30"; }));
  rebuiltAfter([&] { box("allow-auto-disconnect")->tap(); });
  EXPECT_EQ(find("auto-disconnect-timeout"), nullptr);
}

// A lone comma is a list without entries and has to count as no whitelist, while "abc123" is a
// real one. The row's check mark and its warning both follow that distinction.
TEST_F(SafetyTabTest, AWhitelistOfACommaIsNotInUseAndTheEditorUpdatesTheRow) {
  ASSERT_NE(openSafety(), nullptr);
  setOption("whitelist", ",");
  setOption("id-whitelist", "abc123");
  current()->rebuild();
  SettingCheckRow* ip = checkRow("whitelist");
  SettingCheckRow* id = checkRow("id-whitelist");
  EXPECT_FALSE(ip->checked());
  // isVisibleTo() asks whether the label would show if its row did, so the answer does not depend
  // on the state of the window around it.
  EXPECT_FALSE(ip->findChild<QLabel*>("warning")->isVisibleTo(ip));
  EXPECT_TRUE(id->checked());
  EXPECT_TRUE(id->findChild<QLabel*>("warning")->isVisibleTo(id));
  // A click on the box opens the editor; the check mark changes only when the saved list says so.
  ip->box()->click();
  ASSERT_NE(waitFrame(), nullptr);
  auto* field = topFrame()->findChild<QPlainTextEdit*>("WhitelistField");
  ASSERT_NE(field, nullptr);
  field->setPlainText("10.0.0.1");
  press("OK");
  ASSERT_TRUE(waitNoFrame());
  EXPECT_EQ(tomlOption("2", "whitelist"), "10.0.0.1");
  // ip is still the same object after the save, so the row refreshes itself without a rebuild of
  // the tab.
  EXPECT_TRUE(ip->checked()) << "the row read the list again";
  EXPECT_TRUE(ip->findChild<QLabel*>("warning")->isVisibleTo(ip));
}

// The PIN row exists only on an installed application, so this one starts locked and has to be
// unlocked first. A whitelist fixed by the configuration disables its own box and the PIN's, but
// not the one for IDs, and a tap on the row still opens the editor.
TEST_F(SafetyTabTest, AFixedWhitelistDisablesItsBoxAndThePinBoxButRowTapsOpenTheEditors) {
  json s = unlocked();
  s["system"]["installed"] = true;
  s["custom_config"]["override-settings"]["whitelist"] = "10.0.0.0/8";
  ASSERT_NE(openSafety(s), nullptr);
  rebuiltAfter([&] { current()->findChild<QPushButton*>("Unlock")->click(); });  // no PIN: the check passes
  SettingCheckRow* ip = checkRow("whitelist");
  ASSERT_NE(ip, nullptr);
  EXPECT_TRUE(ip->checked());
  EXPECT_FALSE(ip->box()->isEnabled());
  // The label keeps its normal colour, since the row still reacts to taps.
  EXPECT_TRUE(ip->label()->property("settingEnabled").toBool());
  SettingCheckRow* pin = checkRow("unlock-pin");
  ASSERT_NE(pin, nullptr);
  EXPECT_FALSE(pin->box()->isEnabled());
  EXPECT_TRUE(checkRow("id-whitelist")->box()->isEnabled());
  ip->tap();
  ASSERT_NE(waitFrame(), nullptr);
  // Closes the editor without saving; the fixed list is not touched.
  dialogManagerOf(*ctx).dismissAll();
  ASSERT_TRUE(waitNoFrame());
  pin->tap();
  ASSERT_NE(waitFrame(), nullptr);
  ASSERT_NE(topFrame()->findChild<QWidget*>("SetPinDialog"), nullptr);
  topFrame()->findChild<QLineEdit*>("Pin")->setText("4711");
  topFrame()->findChild<QLineEdit*>("Confirmation")->setText("4711");
  press("OK");
  ASSERT_TRUE(waitNoFrame());
  EXPECT_TRUE(pin->checked());
  EXPECT_EQ(ctx->bind().mainGetUnlockPin(), "4711");
}

struct InstallCase {
  const char* name;
  bool installed;
  bool pinDisabled;
  // The expected presence of two rows: the one about the connection window depends on the
  // installation alone, the PIN row also on its not being disabled.
  bool connWindow, pinRow;
};

class InstallRows : public SafetyTabTest, public ::testing::WithParamInterface<InstallCase> {};

// The last check is the same for every case: the row for staying awake does not depend on the
// installation.
TEST_P(InstallRows, DependOnTheInstallation) {
  json s = unlocked();
  s["system"]["installed"] = GetParam().installed;
  if (GetParam().pinDisabled) s["custom_config"]["default-settings"]["disable-unlock-pin"] = "Y";
  ASSERT_NE(openSafety(s), nullptr);
  EXPECT_EQ(box("allow-only-conn-window-open") != nullptr, GetParam().connWindow);
  EXPECT_EQ(checkRow("unlock-pin") != nullptr, GetParam().pinRow);
  EXPECT_NE(box("keep-awake-during-incoming-sessions"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Installs, InstallRows,
                         ::testing::Values(InstallCase{"portable", false, false, false, false},
                                           InstallCase{"installed", true, false, true, true},
                                           InstallCase{"installedWithoutPin", true, true, true, false}),
                         [](const ::testing::TestParamInfo<InstallCase>& p) { return std::string(p.param.name); });

// The option says that discovery is enabled, the box that it is denied. Unset therefore shows
// unchecked, and checking the box stores N.
TEST_F(SafetyTabTest, ALanDiscoveryBoxShowsTheOptionReversed) {
  ASSERT_NE(openSafety(), nullptr);
  EXPECT_FALSE(box("enable-lan-discovery")->box()->isChecked());
  box("enable-lan-discovery")->tap();
  ASSERT_TRUE(pumpUntil([] { return tomlOption("2", "enable-lan-discovery") == "N"; }));
  // Built again so that the check mark comes from the stored N and not from the tap itself.
  current()->rebuild();
  EXPECT_TRUE(box("enable-lan-discovery")->box()->isChecked());
}

// ---- the lock ----

TEST_F(SafetyTabTest, AnInstalledApplicationStartsLockedAndThePinUnlocksTheTab) {
  // Only the installed flag is turned back on; the rest of the scenario stays as in the unlocked
  // tests. The PIN is stored after the tab has opened, and the rebuild lets the locked tab start
  // from it.
  json s = unlocked();
  s["system"]["installed"] = true;
  ASSERT_NE(openSafety(s), nullptr);
  ASSERT_EQ(ctx->bind().mainSetUnlockPin("2468"), "");
  current()->rebuild();
  auto* blocker = find<InputBlocker>("LockedBody");
  ASSERT_NE(blocker, nullptr);
  EXPECT_TRUE(blocker->blocked());
  // The lock has to reach each option box and drop-down on the tab, so they are collected by type;
  // a row added later is covered without a change here.
  for (OptionCheckBox* b : current()->content()->findChildren<OptionCheckBox*>())
    EXPECT_FALSE(b->active()) << b->objectName().toStdString();
  for (ComboBox* c : current()->content()->findChildren<ComboBox*>()) EXPECT_FALSE(c->isEnabled());
  EXPECT_FALSE(checkRow("2fa")->box()->isEnabled());
  EXPECT_FALSE(find<QPushButton>("ChangeId")->isEnabled());
  // A row tap while locked opens nothing.
  checkRow("whitelist")->tap();
  // Lets a dialog that the tap might have queued appear, so that its absence is a real result.
  pump();
  EXPECT_EQ(topFrame(), nullptr);
  shots("settings-security-locked");
  find<QPushButton>("Unlock")->click();
  ASSERT_NE(waitFrame(), nullptr);
  auto* pin = topFrame()->findChild<QLineEdit*>("Pin");
  ASSERT_NE(pin, nullptr);
  pin->setText("1111");
  press("OK");
  pump();
  EXPECT_NE(topFrame(), nullptr) << "a wrong PIN keeps the dialog";
  // The wrong PIN left the dialog in place, so the same field takes the second attempt.
  pin->setText("2468");
  rebuiltAfter([&] { press("OK"); });
  EXPECT_EQ(find("Unlock"), nullptr);
  EXPECT_FALSE(find<InputBlocker>("LockedBody")->blocked());
  EXPECT_TRUE(box("enable-audio")->active());
  // Leaves for another tab and comes back, to show that the unlocked state is not lost when the
  // tab is hidden.
  QTest::mouseClick(page->entry(Key::display), Qt::LeftButton);
  pump();
  QTest::mouseClick(page->entry(Key::safety), Qt::LeftButton);
  pump();
  EXPECT_EQ(find("Unlock"), nullptr) << "the tab keeps its state for the page's life";
}

}  // namespace
}  // namespace korvane::testing
