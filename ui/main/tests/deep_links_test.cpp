// Link grammar and option lists, checked against Python's standard URI splitter.
#include <gtest/gtest.h>

#include <QProcess>

#include <nlohmann/json.hpp>

#include "main/deep_links.hpp"
#include "main/multi_window_manager.hpp"
#include "main/main.hpp"

namespace korvane {
namespace {

using nlohmann::json;

// Checks the path from link text to connection options in tables and against Python. parseUri
// splits a link, urlLinkToCmdArgs turns the parts into an option list, and parseConnectionOptions
// reads such a list back into a typed request. The tables cover the two conversions and the
// redaction of secrets separately, with one named row per case. In them an empty optional stands
// for "no result", which is different from an empty list or text.
struct LinkCase {
  const char* name;
  const char* link;
  std::optional<QStringList> args;
};

// Google Test finds this by the argument's type, so it has to stay in the namespace of the struct.
// Failures then show the row's name instead of raw bytes.
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class LinkTable : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinkTable, ConvertsToOptionList) {
  const LinkCase& c = GetParam();
  auto uri = parseUri(c.link);
  // Rows without an option list have to parse as well: what they refuse is the conversion, not the
  // grammar.
  ASSERT_TRUE(uri) << c.link;
  EXPECT_EQ(urlLinkToCmdArgs(*uri), c.args);
}

const QStringList kNone;
// A link without authority gives an empty list, an unknown one no list at all. Query names match
// in any case and values are decoded, so s%20e+c becomes "s e c", while an ID in the path keeps
// its %20. The key is joined to the ID, and relay counts by being present: relay=0 still gives
// --relay. In all_extras the list is --connect 123?key=k, then password, switch_uuid and relay.
INSTANTIATE_TEST_SUITE_P(
    Links, LinkTable,
    ::testing::Values(
        LinkCase{"scheme_only", "korvane://", QStringList{}},
        LinkCase{"scheme_without_slashes", "korvane:", QStringList{}},
        LinkCase{"root_path", "korvane:///", QStringList{}},
        LinkCase{"slashes_only", "korvane:////", QStringList{}},
        LinkCase{"peer_id", "korvane://123456789", QStringList{"--connect", "123456789"}},
        LinkCase{"peer_id_slash", "korvane://123456789/", QStringList{"--connect", "123456789"}},
        LinkCase{"peer_id_relay_path", "korvane://123456789/r", QStringList{"--connect", "123456789/r"}},
        LinkCase{"peer_id_relay_server", "korvane://123456789/r@srv", QStringList{"--connect", "123456789/r@srv"}},
        LinkCase{"peer_id_other_path", "korvane://123456789/x", std::nullopt},
        LinkCase{"short_authority", "korvane://12", std::nullopt},
        LinkCase{"connection_new", "korvane://connection/new/123456789",
                 QStringList{"--connect", "123456789"}},
        LinkCase{"file_transfer", "korvane://file-transfer/123456789",
                 QStringList{"--file-transfer", "123456789"}},
        LinkCase{"file_transfer_no_id", "korvane://file-transfer/", std::nullopt},
        LinkCase{"file_transfer_no_path", "korvane://file-transfer", std::nullopt},
        LinkCase{"view_camera", "korvane://view-camera/42?relay=0",
                 QStringList{"--view-camera", "42", "--relay"}},
        LinkCase{"terminal_admin", "korvane://terminal-admin/42", QStringList{"--terminal-admin", "42"}},
        LinkCase{"play", "korvane://play/42", QStringList{"--play", "42"}},
        LinkCase{"rdp", "korvane://rdp/42", QStringList{"--rdp", "42"}},
        LinkCase{"port_forward", "korvane://port-forward/42", QStringList{"--port-forward", "42"}},
        LinkCase{"config", "korvane://config/abc", std::nullopt},
        LinkCase{"password_link", "korvane://password/abc", std::nullopt},
        LinkCase{"mixed_case_password", "korvane://123456789?PassWord=s%20e+c",
                 QStringList{"--connect", "123456789", "--password", "s e c"}},
        LinkCase{"relay_empty", "korvane://123456789?relay", QStringList{"--connect", "123456789", "--relay"}},
        LinkCase{"relay_zero_upper", "korvane://123456789?RELAY=0", QStringList{"--connect", "123456789", "--relay"}},
        LinkCase{"key", "korvane://123456789?key=abc%3D", QStringList{"--connect", "123456789?key=abc="}},
        LinkCase{"all_extras", "korvane://connect/123?password=p&switch_uuid=u-1&relay=1&key=k",
                 QStringList{"--connect", "123?key=k", "--password", "p", "--switch_uuid", "u-1", "--relay"}},
        LinkCase{"encoded_id_kept", "korvane://connect/12%2034", QStringList{"--connect", "12%2034"}},
        LinkCase{"fragment_ignored", "korvane://123456789#frag", QStringList{"--connect", "123456789"}}),
    [](const auto& p) { return std::string(p.param.name); });

// Python's urlsplit and parse_qsl split the same texts into the same authority, path and
// query pairs.
TEST(LinkSplitter, AgreesWithPythonUrllib) {
  // The links cover a user and port, a bracketed IPv6 host, an empty name, a name without a value,
  // a doubled ampersand, an upper-case scheme, repeated names and a very long authority.
  std::vector<std::string> links = {
      "korvane://", "korvane:", "korvane:///", "korvane://123456789/r@srv?x=1",
      "korvane://connection/new/123?PassWord=a%2Fb&relay", "korvane://u:p@host:21116/a/b?c=d+e&&f=",
      "korvane://file-transfer/%E4%B8%AD?key=%3D%26", "korvane://[::1]:80/x?y=%7Ez#frag",
      "Korvane://ABC/r?Password=X&password=Y", "korvane://id?=empty&novalue&a=b=c",
      "korvane://" + std::string(5000, '7') + "/r?password=" + std::string(3000, 'p')};
  json in = links;
  QProcess py;
  // keep_blank_values is needed because parse_qsl otherwise drops pairs with an empty value, such
  // as relay or f= in these links.
  py.start(KORVANE_SYSTEM_PYTHON,
           {"-c",
            "import json,sys,urllib.parse as u\n"
            "out=[]\n"
            "for l in json.load(sys.stdin):\n"
            "  s=u.urlsplit(l)\n"
            "  out.append([s.netloc,s.path,u.parse_qsl(s.query,keep_blank_values=True)])\n"
            "json.dump(out,sys.stdout)\n"});
  ASSERT_TRUE(py.waitForStarted(60000));
  py.write(QByteArray::fromStdString(in.dump()));
  // json.load reads up to the end of its input, so without closing the channel Python would keep
  // waiting and waitForFinished would run out.
  py.closeWriteChannel();
  ASSERT_TRUE(py.waitForFinished(120000));
  ASSERT_EQ(py.exitCode(), 0) << py.readAllStandardError().toStdString();
  json expected = json::parse(py.readAllStandardOutput().toStdString());
  // Checked before the loop, which indexes both lists with the same counter.
  ASSERT_EQ(expected.size(), links.size());
  for (std::size_t i = 0; i < links.size(); ++i) {
    auto uri = parseUri(QString::fromStdString(links[i]));
    ASSERT_TRUE(uri) << links[i];
    EXPECT_EQ(uri->authority.toStdString(), expected[i][0].get<std::string>()) << links[i];
    EXPECT_EQ(uri->path.toStdString(), expected[i][1].get<std::string>()) << links[i];
    // Started as an explicit array so that a link without a query compares equal to Python's empty
    // list and not to null. It also makes push_back add a two-element array; on an object the same
    // call would add a key.
    json pairs = json::array();
    for (auto& [n, v] : uri->queryItems()) pairs.push_back({n.toStdString(), v.toStdString()});
    EXPECT_EQ(pairs, expected[i][2]) << links[i];
  }
}

// Each text breaks one rule: a missing scheme, a scheme starting with a digit or holding a space,
// raw white space, a percent sign without two hex digits, or a port that is no number.
TEST(LinkSplitter, RefusesTextsThatAreNoUri) {
  for (const char* text : {"", "123456789", ":no-scheme", "1abc://x", "korvane://12 34", "korvane://x%zz",
                           "korvane://x%4", "korvane://host:port/x", "korvane://a\tb", "kor vane://x"})
    EXPECT_FALSE(parseUri(text)) << text;
}

TEST(LinkSplitter, VeryLongLinkKeepsItsId) {
  QString id(100000, '5');
  auto uri = parseUri("korvane://" + id + "/r?password=" + QString(20000, 'x'));
  ASSERT_TRUE(uri);
  auto args = urlLinkToCmdArgs(*uri);
  ASSERT_TRUE(args);
  // The list is --connect, ID, --password, value, so the ID sits at index 1 and the password at 3.
  // The relay path stays attached to the ID.
  EXPECT_EQ(args->at(1), id + "/r");
  EXPECT_EQ(args->at(3).size(), 20000);
}

struct OptionCase {
  const char* name;
  QStringList args;
  // Empty when the list gives no connection; the remaining fields of such a row are not compared.
  std::optional<UriLinkType> type;
  QString id;
  std::optional<QString> password;
  std::optional<QString> switchUuid;
  std::optional<bool> relay;
  bool admin;
};

void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

class OptionTable : public ::testing::TestWithParam<OptionCase> {};

TEST_P(OptionTable, ReadsTheList) {
  const OptionCase& c = GetParam();
  auto r = parseConnectionOptions(c.args);
  // Stops the test when one side has a result and the other has none, so the lines below may
  // dereference both.
  ASSERT_EQ(r.has_value(), c.type.has_value());
  if (!r) return;
  EXPECT_EQ(r->type, *c.type);
  EXPECT_EQ(r->id, c.id);
  EXPECT_EQ(r->password, c.password);
  EXPECT_EQ(r->switchUuid, c.switchUuid);
  // An absent --relay leaves the value empty rather than false, which keeps "not asked for" apart
  // from a choice.
  EXPECT_EQ(r->forceRelay, c.relay);
  EXPECT_EQ(r->terminalAdmin, c.admin);
}

// The last kind in the list wins and brings its own ID: after --connect 1 and --file-transfer 2
// the result is a file transfer to 2, and a later --terminal clears the admin flag. An option
// whose value is missing voids the whole list, so --connect 1 --password gives nothing even though
// the connection itself is complete. --play is read as a remote desktop.
INSTANTIATE_TEST_SUITE_P(
    Options, OptionTable,
    ::testing::Values(
        OptionCase{"connect", {"--connect", "1"}, UriLinkType::remoteDesktop, "1", {}, {}, {}, false},
        OptionCase{"play", {"--play", "1"}, UriLinkType::remoteDesktop, "1", {}, {}, {}, false},
        OptionCase{"last_kind_wins", {"--connect", "1", "--file-transfer", "2"}, UriLinkType::fileTransfer, "2",
                   {}, {}, {}, false},
        OptionCase{"extras", {"--rdp", "9", "--password", "pw", "--switch_uuid", "u", "--relay"}, UriLinkType::rdp,
                   "9", QString("pw"), QString("u"), true, false},
        OptionCase{"skips_unknown", {"App", "--x", "--view-camera", "3"}, UriLinkType::viewCamera, "3", {}, {}, {},
                   false},
        OptionCase{"terminal_admin", {"--terminal-admin", "7"}, UriLinkType::terminal, "7", {}, {}, {}, true},
        OptionCase{"admin_then_terminal", {"--terminal-admin", "7", "--terminal", "8"}, UriLinkType::terminal, "8",
                   {}, {}, {}, false},
        OptionCase{"port_forward", {"--port-forward", "5"}, UriLinkType::portForward, "5", {}, {}, {}, false},
        OptionCase{"no_kind", {"--password", "x", "--relay"}, std::nullopt, "", {}, {}, {}, false},
        OptionCase{"kind_last", {"--connect"}, std::nullopt, "", {}, {}, {}, false},
        OptionCase{"password_last", {"--connect", "1", "--password"}, std::nullopt, "", {}, {}, {}, false},
        OptionCase{"switch_uuid_last", {"--connect", "1", "--switch_uuid"}, std::nullopt, "", {}, {}, {}, false},
        OptionCase{"empty", {}, std::nullopt, "", {}, {}, {}, false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(LinkTypes, TextForm) {
  EXPECT_EQ(textForm(UriLinkType::remoteDesktop), "UriLinkType.remoteDesktop");
  EXPECT_EQ(textForm(UriLinkType::terminal), "UriLinkType.terminal");
}

struct RedactCase {
  const char* name;
  QString in;
  QString out;
};

void PrintTo(const RedactCase& c, std::ostream* os) { *os << c.name; }

class LinkRedaction : public ::testing::TestWithParam<RedactCase> {};

TEST_P(LinkRedaction, HidesSecretQueryValues) {
  EXPECT_EQ(redactArgument(GetParam().in), GetParam().out);
}

// The value is replaced and the rest of the link stays as written, including the case of the name,
// the other pairs and the fragment. Names are compared after decoding: %77 is the letter w, so
// pass%77ord counts as password.
INSTANTIATE_TEST_SUITE_P(
    Logs, LinkRedaction,
    ::testing::Values(
        RedactCase{"plain", "korvane://123?password=s3cret", "korvane://123?password=<redacted>"},
        RedactCase{"mixed_case_and_more", "korvane://1?relay&PassWord=a&key=k#f",
                   "korvane://1?relay&PassWord=<redacted>&key=k#f"},
        RedactCase{"percent_encoded_name", "korvane://1?pass%77ord=x", "korvane://1?pass%77ord=<redacted>"},
        RedactCase{"switch_uuid", "korvane://1?switch_uuid=u", "korvane://1?switch_uuid=<redacted>"},
        RedactCase{"no_secret", "korvane://1?key=k", "korvane://1?key=k"},
        RedactCase{"json_still", R"({"password":"x"})", R"({"password":"<redacted>"})"},
        RedactCase{"not_a_link", "--connect", "--connect"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(LaunchArgs, NonJsonArgumentsAreRedacted) {
  QString line = launchArgsLine({"korvane://1?password=link-secret", "--connect", "1", "--password",
                                 "opt-secret", "--switch_uuid", "uuid-secret"});
  // Each of the three values contains the word secret, so one search covers the link, the password
  // option and the switch_uuid option.
  EXPECT_FALSE(line.contains("secret")) << line.toStdString();
  // The option names stay readable; what is hidden is the argument that follows them.
  EXPECT_EQ(line, "launch args: [korvane://1?password=<redacted>, --connect, 1, --password, <redacted>, "
                  "--switch_uuid, <redacted>]");
}

}  // namespace
}  // namespace korvane
