// The remote configuration against the fake account server through both HTTP routes on
// the virtual clock, the chat link against Node's encodeURIComponent, and the button and
// update notice as widgets.
#include <QApplication>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "account_server_fixture.hpp"
#include "instance_context_fixture.hpp"
#include "common/tasks.hpp"
#include "main/http_env.hpp"
#include "main/theme.hpp"
#include "models/remote_config.hpp"
#include "ui_shots.hpp"

namespace korvane {
namespace {

using testing::FakeAccountServer;
using testing::pumpUntil;
using json = nlohmann::ordered_json;

// Runs a Node script that reads one JSON value on stdin and prints one JSON value.
json node(const char* script, const json& input) {
  QProcess p;
  p.start("node", {"-e", script});
  EXPECT_TRUE(p.waitForStarted(60000));
  p.write(QByteArray::fromStdString(input.dump()));
  // The scripts only parse their input once stdin ends, so without closing the channel Node would
  // keep waiting and the wait below would run into its 60 s limit.
  p.closeWriteChannel();
  EXPECT_TRUE(p.waitForFinished(60000));
  // The expectations here don't stop the helper. If Node failed and printed nothing, the parse
  // below throws, so a caller never goes on with a made-up result.
  EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
  return json::parse(p.readAllStandardOutput().toStdString());
}

// This text leaves the end callback open on purpose. Whatever is appended finds the parsed input
// in v and has to finish with "});" to close both the callback and the on() call.
const char* kReadStdin = "let s='';process.stdin.on('data',d=>s+=d).on('end',()=>{const v=JSON.parse(s);";

// The link as the scripted reading builds it: the digits of numero's text form, then the
// message with every {id} replaced, URI-component encoded.
const char* kLinkScript =
    "console.log(JSON.stringify(v.map(c=>{const n=c.w.numero===undefined?'':String(c.w.numero);"
    "const m=c.w.mensagem===undefined?'':String(c.w.mensagem);"
    "return c.base+n.replace(/[^0-9]/g,'')+'?text='+encodeURIComponent(m.split('{id}').join(c.id));})));});";

// Node is the reference here, so no expected escapes are written by hand. The texts go over in one
// array and come back in the same order, which costs a single process for the whole list.
TEST(RemoteConfigLink, EncodingMatchesNode) {
  // In the last text the literal is split before "end" because a C++ hex escape takes as many hex
  // digits as follow it, so the "e" would otherwise become part of the escape.
  const std::vector<std::string> texts = {
      "",
      "plain",
      "Olá, preciso de ajuda com o ID {id}",
      "a b+c&d=e?f#g/h:i;j,k@l$m",
      "!~*'()-_.",
      "100% [sim] {chaves} <tag> \"aspas\" \\ | ^ `",
      "emoji \xF0\x9F\x98\x80 e \xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD",
      "linha1\nlinha2\ttab\r",
      "ção ñ ü ß ø 中文 العربية",
      "\xE2\x80\xA8 nbsp\xC2\xA0" "end",
  };
  json input = json::array();
  for (auto& t : texts) input.push_back(t);
  // map also hands the index and the array to its callback, but encodeURIComponent reads only its
  // first argument, so it can be passed directly.
  json want = node((std::string(kReadStdin) + "console.log(JSON.stringify(v.map(encodeURIComponent)));});").c_str(),
                   input);
  // The loop below indexes want by position, so a different length has to stop the test here.
  ASSERT_EQ(want.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i)
    EXPECT_EQ(encodeURIComponent(QString::fromStdString(texts[i])).toStdString(), want[i].get<std::string>())
        << texts[i];
}

TEST(RemoteConfigLink, LinksMatchTheScriptedReading) {
  struct Case {
    const char* label;
    json whatsapp;
    const char* id;
  };
  // The last case pins the placeholder to the exact text {id}: inner spaces, capitals or a missing
  // brace leave the message as it was.
  const Case cases[] = {
      {"formatted id once", {{"numero", "5511987654321"}, {"mensagem", "Olá! Meu ID é {id}."}}, "123 456 789"},
      {"id twice", {{"numero", "5511987654321"}, {"mensagem", "{id} / {id}"}}, "1 234 567"},
      {"no placeholder", {{"numero", "5511987654321"}, {"mensagem", "Preciso de ajuda & suporte #1"}}, "1"},
      {"no message", {{"numero", "5511987654321"}}, "123"},
      {"number with signs", {{"numero", "+55 (11) 98765-4321"}, {"mensagem", "{id}"}}, "9 999"},
      {"number as JSON number", {{"numero", 5511987654321LL}, {"mensagem", "oi"}}, "1"},
      {"number without digits", {{"numero", "abcdefghijkl"}, {"mensagem", "oi {id}"}}, "42"},
      {"emoji and reserved", {{"numero", "5511987654321"}, {"mensagem", "\xF0\x9F\x98\x80 a+b=c?d {id}"}}, "7 777"},
      {"braces not a placeholder", {{"numero", "5511987654321"}, {"mensagem", "{ id } {ID} {id"}}, "5"},
  };
  json input = json::array();
  // The base address travels with each case, so the script puts together the whole link and the
  // comparison below covers address, digits and text at once.
  for (const Case& c : cases) input.push_back({{"base", "https://chat.example/"}, {"w", c.whatsapp}, {"id", c.id}});
  json want = node((std::string(kReadStdin) + kLinkScript).c_str(), input);
  ASSERT_EQ(want.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].label);
    EXPECT_EQ(quillmarChatLink("https://chat.example/", cases[i].whatsapp, QString::fromUtf8(cases[i].id)).toStdString(),
              want[i].get<std::string>());
  }
  // With neither number nor message the link still has its "?text=" part, left empty. This case
  // stays outside the table because it checks only the ending.
  EXPECT_TRUE(quillmarChatLink("https://chat.example/", json::object(), "1").endsWith("?text="));
}

// The button needs "ativo" to be the JSON value true, so neither 1 nor "true" will do, and a
// number whose text form has at least 10 characters.
TEST(RemoteConfigLink, WhenTheButtonShows) {
  struct Case {
    const char* label;
    json whatsapp;
    bool shown;
  };
  // Length is counted before anything is stripped: "(--) --- -" has 10 characters and no digit,
  // yet it passes, while the JSON number 551198765 has 9 and doesn't. A value that is no object
  // counts as inactive.
  const Case cases[] = {
      {"active, 10 characters", {{"ativo", true}, {"numero", "1234567890"}}, true},
      {"active, 9 characters", {{"ativo", true}, {"numero", "123456789"}}, false},
      {"ativo as text", {{"ativo", "true"}, {"numero", "1234567890"}}, false},
      {"ativo as 1", {{"ativo", 1}, {"numero", "1234567890"}}, false},
      {"ativo false", {{"ativo", false}, {"numero", "1234567890"}}, false},
      {"no number", {{"ativo", true}}, false},
      {"number as JSON number", {{"ativo", true}, {"numero", 5511987654LL}}, true},
      {"short JSON number", {{"ativo", true}, {"numero", 551198765}}, false},
      {"ten characters without digits", {{"ativo", true}, {"numero", "(--) --- -"}}, true},
      {"not an object", json::array({true, "1234567890"}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(quillmarWhatsappAtivo(c.whatsapp), c.shown) << c.label;
}

TEST(RemoteConfigLink, UpdateHeadline) {
  // An empty version drops the parentheses as well, so the headline never ends in "()".
  EXPECT_EQ(quillmarUpdateHeadline(""), QString::fromUtf8("Há uma versão nova do Quillmar"));
  EXPECT_EQ(quillmarUpdateHeadline("1.6.0"), QString::fromUtf8("Há uma versão nova do Quillmar (1.6.0)"));
}

using Route = testing::HttpRoute;

// Wraps a task so that a plain flag reports its end. An exception is swallowed and the flag is set
// all the same, otherwise a failing load would hold the caller until its time limit. The flag has
// to outlive the coroutine, which writes to it last.
template <typename T>
QCoro::Task<> into(QCoro::Task<T> task, bool* done) {
  try {
    co_await std::move(task);
  } catch (...) {
  }
  *done = true;
}

// Every TEST_P below runs once per HTTP route against a fresh fake server. A test sets the server
// address and the document first, then builds the model with config(), and load() needs that model
// to exist.
class RemoteConfigTest : public testing::ContextTest, public ::testing::WithParamInterface<Route> {
 protected:
  void SetUp() override {
    ContextTest::SetUp();
    server_ = std::make_unique<FakeAccountServer>();
    ctx_ = &boundContext();
    testing::useRoute(ctx_->bind(), GetParam());
  }
  void TearDown() override {
    // The model was built on the context's HTTP environment, so it goes before the server and
    // before the base class takes its own things down.
    config_.reset();
    server_.reset();
    ContextTest::TearDown();
  }
  // Each call replaces config_, so a reference from an earlier call is dead afterwards. Without
  // idText the link uses the core's own id, grouped in threes.
  RemoteConfig& config(std::function<QString()> idText = {}) {
    // Opened links are recorded instead of launched. FullyEncoded keeps the percent escapes, so
    // the recorded text can be compared directly with what Node produces.
    RemoteConfigEnv env{httpEnv(*ctx_), "https://chat.example/", std::move(idText),
                        [this](const QUrl& u) { opened_.push_back(u.toString(QUrl::FullyEncoded).toStdString()); },
                        [](const QString& t) { return "T(" + t + ")"; }};
    config_ = std::make_unique<RemoteConfig>(std::move(env));
    return *config_;
  }
  // Waits for the option to be written, so that a load started right after it already sees the new
  // address.
  void apiServer(const std::string& text) { QCoro::waitFor(ctx_->bind().mainSetOption("api-server", text)); }
  void document(const json& st) { server_->setState({{"config", st}}); }
  // Passes its argument through, so it can wrap any pump condition. On the core route an
  // unfinished check also moves the virtual clock by one poll interval, because that route polls
  // for its answer and would never get it on a standing clock. The own route needs no such push.
  bool step(bool done) {
    if (!done && GetParam() == Route::core) clockOf(*ctx_).advance(http::kCorePollMs);
    return done;
  }
  // Runs one load to its end, whether it succeeded or failed. That is what lets the failure cases
  // compare the document afterwards without racing a request still under way.
  void load() {
    bool done = false;
    auto w = into(config_->quillmarCarregarConfig(), &done);
    EXPECT_TRUE(pumpUntil([&] { return step(done); }, 20000));
  }
  std::size_t configRequests() {
    std::size_t n = 0;
    // Only requests for the configuration path count, so other traffic to the fake server can't
    // disturb the totals.
    for (auto& r : server_->requests())
      if (r["path"] == kQuillmarConfigPath) ++n;
    return n;
  }
  // Waits (bounded) until the server has seen n requests, then until the load that the
  // last one started has ended (the clock moves for the core route's polls).
  void waitForRequests(std::size_t n) {
    EXPECT_TRUE(pumpUntil([&] { return step(configRequests() >= n); }, 20000)) << n;
  }

  std::unique_ptr<FakeAccountServer> server_;
  InstanceContext* ctx_ = nullptr;
  std::unique_ptr<RemoteConfig> config_;
  std::vector<std::string> opened_;
};

// An active entry whose number reduces to 5511987654321, with one placeholder for the id. The
// tests use it as the document that shows the button.
const json kChat = {{"whatsapp", {{"ativo", true}, {"numero", "+55 11 98765-4321"}, {"mensagem", "Meu ID: {id}"}}}};

TEST_P(RemoteConfigTest, LoadsAtStartAndEveryHalfHourWithOneTimer) {
  // The three trailing slashes must not reach the request: the target is checked below to be
  // exactly the configuration path.
  apiServer(server_->base() + "///");
  document({{"document", kChat}});
  auto& c = config();
  c.quillmarIniciarConfig();
  // Starting gives the test nothing to wait on, so it watches for the loaded document instead.
  EXPECT_TRUE(pumpUntil([&] { return step(c.quillmarConfig.value() == kChat); }, 20000));
  EXPECT_TRUE(c.hasConfigTimer());
  EXPECT_TRUE(c.quillmarWhatsappAtivo());
  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["target"], kQuillmarConfigPath);
  EXPECT_EQ(server_->violations(), json::array());
  // Taken after the first start, so the same count after the second start proves that no timer was
  // added.
  const std::size_t timers = ctx_->timers().activeCount();

  // A second start loads again but adds no timer.
  document({{"document", {{"v", 2}}}});
  c.quillmarIniciarConfig();
  EXPECT_TRUE(pumpUntil([&] { return step(c.quillmarConfig.value() == json{{"v", 2}}); }, 20000));
  EXPECT_EQ(ctx_->timers().activeCount(), timers);

  // The period: one more load per 1800 s.
  document({{"document", {{"v", 3}}}});
  // One full period crosses the timer's due time once, which makes three requests in all: one from
  // each start and one from the timer.
  clockOf(*ctx_).advance(kQuillmarConfigPeriodMs);
  EXPECT_TRUE(pumpUntil([&] { return step(c.quillmarConfig.value() == json{{"v", 3}}); }, 20000));
  EXPECT_EQ(configRequests(), 3u);
  EXPECT_EQ(server_->violations(), json::array());
}

// A start without an address sends nothing but still sets the timer, so an address configured
// later is picked up at the next period. The single request at the end shows that the first
// attempt never reached the server.
TEST_P(RemoteConfigTest, WithoutAnApiServerTheFirstLoadComesAPeriodLater) {
  document({{"document", kChat}});
  auto& c = config();
  c.quillmarIniciarConfig();
  testing::pump();
  EXPECT_EQ(c.quillmarConfig.value(), json::object());
  EXPECT_FALSE(c.quillmarWhatsappAtivo());
  apiServer(server_->base());
  clockOf(*ctx_).advance(kQuillmarConfigPeriodMs);
  EXPECT_TRUE(pumpUntil([&] { return step(c.quillmarConfig.value() == kChat); }, 20000));
  EXPECT_EQ(configRequests(), 1u);
}

// A failed load must leave the last good document, and with it the button, in place. Failure
// covers any status tried here other than 200, even 201 with a valid object, as well as bodies
// that are not a JSON object and addresses that can't be reached.
TEST_P(RemoteConfigTest, FailuresKeepTheLastDocument) {
  apiServer(server_->base() + "/");
  document({{"document", kChat}});
  auto& c = config();
  load();
  ASSERT_EQ(c.quillmarConfig.value(), kChat);

  struct Case {
    const char* label;
    json state;
    std::string api;  // empty: the fake server
  };
  const Case cases[] = {
      {"status 500 with an object", {{"status", 500}, {"document", {{"whatsapp", json::object()}}}}, ""},
      {"status 404", {{"status", 404}, {"document", json::object()}}, ""},
      {"status 201", {{"status", 201}, {"document", json::object()}}, ""},
      {"a list", {{"document", json::array({1, 2})}}, ""},
      {"a text", {{"raw", "\"texto\""}}, ""},
      {"null", {{"raw", "null"}}, ""},
      {"not JSON", {{"raw", "<html>erro</html>"}}, ""},
      {"empty body", {{"raw", ""}}, ""},
      {"address that does not parse", {{"document", json::object()}}, "http://exa mple.test"},
      {"nobody listening", {{"document", json::object()}}, "http://127.0.0.1:1"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    document(k.state);
    // The address is set again for every case, so a bad one doesn't carry over into the next.
    apiServer(k.api.empty() ? server_->base() : k.api);
    load();
    EXPECT_EQ(c.quillmarConfig.value(), kChat);
    EXPECT_TRUE(c.quillmarWhatsappAtivo());
  }

  // Malformed UTF-8 is replaced, the document still loads.
  apiServer(server_->base());
  // The body is given in base64 because it holds a byte that is not valid UTF-8, which JSON text
  // can't carry.
  server_->script("GET", kQuillmarConfigPath,
                  json::array({{{"status", 200}, {"body_b64", "eyJtIjoiYf9iIn0="}}}));  // {"m":"a\xffb"}
  load();
  // The expected bytes are the UTF-8 form of U+FFFD. The literal is split because "b" is a hex
  // digit and would be drawn into the escape before it.
  EXPECT_EQ(c.quillmarConfig.value()["m"], "a\xEF\xBF\xBD" "b");

  // A later document without "whatsapp", or with one that is no object, hides the button.
  for (const json& doc : {json{{"outro", 1}}, json{{"whatsapp", "sim"}}, json{{"whatsapp", json::array({true})}}}) {
    // Every round starts from a document that shows the button, so its disappearance can only come
    // from the document under test.
    document({{"document", kChat}});
    load();
    ASSERT_TRUE(c.quillmarWhatsappAtivo());
    document({{"document", doc}});
    load();
    // The odd document is stored unchanged; only whatsapp() turns a missing or wrongly typed entry
    // into an empty object.
    EXPECT_EQ(c.quillmarConfig.value(), doc);
    EXPECT_EQ(c.whatsapp(), json::object());
    EXPECT_FALSE(c.quillmarWhatsappAtivo()) << doc.dump();
  }
  EXPECT_EQ(server_->violations(), json::array());
}

TEST_P(RemoteConfigTest, ButtonOpensTheLinkWithTheGroupedOwnId) {
  apiServer(server_->base());
  document({{"document", kChat}});
  auto& c = config();
  // The slot is made before any document has loaded, so it has to start hidden and appear by
  // itself when the configuration changes.
  auto* slot = c.quillmarBotaoWhatsapp();
  slot->resize(320, 60);
  EXPECT_TRUE(slot->isHidden());
  load();
  EXPECT_FALSE(slot->isHidden());
  auto* button = slot->findChild<QPushButton*>("quillmarWhatsappButton");
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->text(), QString::fromUtf8("Falar com a Trelvo"));
  EXPECT_GE(button->minimumHeight(), 38);

  std::string id = testing::await(ctx_->bind().mainGetMyId());
  // The regular expression puts a space wherever a whole number of three-digit groups follows, so
  // 1234567 becomes "1 234 567". The result is the grouping expected of the model for the core's
  // plain id.
  json want = node((std::string(kReadStdin) +
                    "const id=v.id.replace(/\\B(?=(\\d{3})+(?!\\d))/g,' ');"
                    "console.log(JSON.stringify('https://chat.example/5511987654321?text='+"
                    "encodeURIComponent('Meu ID: '+id)));});")
                       .c_str(),
                   json{{"id", id}});
  button->click();
  // The click only starts the work and the link is opened later, so events must be pumped until it
  // arrives.
  EXPECT_TRUE(pumpUntil([&] { return !opened_.empty(); }));
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0], want.get<std::string>());

  // The ID field's text, when the window gives it, goes in as it is.
  config_.reset();
  // Without this the wait below would end at once on the link from the first click.
  opened_.clear();
  auto& d = config([] { return QString("123 456 789"); });
  d.quillmarConfig.set(kChat);
  detach(d.quillmarAbrirWhatsapp());
  EXPECT_TRUE(pumpUntil([&] { return !opened_.empty(); }));
  // The given text is not grouped again: its two spaces become %20 and the colon of the message
  // %3A.
  EXPECT_EQ(opened_.at(0), "https://chat.example/5511987654321?text=Meu%20ID%3A%20123%20456%20789");
  // The slot was made without a parent, so it is deleted by hand. By now the model that built it
  // is gone, so its destruction must not depend on that model.
  delete slot;
}

INSTANTIATE_TEST_SUITE_P(Routes, RemoteConfigTest, ::testing::Values(Route::core, Route::own),
                         [](const auto& p) { return p.param == Route::core ? "core" : "own"; });

class RemoteConfigWidgetTest : public testing::ContextTest {};

TEST_F(RemoteConfigWidgetTest, ButtonAndUpdateNoticeInBothThemes) {
  auto& ctx = boundContext();
  RemoteConfig c({httpEnv(ctx), "https://chat.example/", [] { return QString("1 234"); }, {},
                  [](const QString& t) { return "T(" + t + ")"; }});
  for (bool dark : {false, true}) {
    // The page is declared inside the loop and the model outside it, so the widgets of each pass
    // are destroyed while the model they follow still exists.
    QWidget page;
    applyTheme(&page, dark);
    page.setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(&page);
    auto* slot = c.quillmarBotaoWhatsapp(&page);
    layout->addWidget(slot);
    int runs = 0;
    // Without an update address the notice stays hidden. It is not put in the layout, but the page
    // is its parent and deletes it.
    auto* empty = c.quillmarAvisoAtualizacao("", [&] { ++runs; }, &page);
    EXPECT_TRUE(empty->isHidden());
    auto* notice = c.quillmarAvisoAtualizacao("https://updates.korvane.test/x", [&] { ++runs; }, &page);
    layout->addWidget(notice);
    page.resize(340, 200);
    page.show();
    // Both themes share one model, and the first pass ends with an inactive button, a version and
    // a download under way. These lines bring the second pass back to the same starting point.
    c.quillmarConfig.set(json::object());
    c.quillmarConfig.set(kChat);
    c.quillmarUpdateVersion.set("");
    c.quillmarUpdateBaixando.set(false);
    testing::pump();
    auto* headline = notice->findChild<QLabel*>("quillmarUpdateHeadline");
    auto* update = notice->findChild<QPushButton*>("quillmarUpdateButton");
    ASSERT_TRUE(headline && update);
    EXPECT_TRUE(slot->isVisible());
    EXPECT_EQ(headline->text(), QString::fromUtf8("Há uma versão nova do Quillmar"));
    EXPECT_EQ(update->text(), "T(Update)");
    testing::saveShot(&page, dark ? "remote-config-dark" : "remote-config-light");

    // An event with a version renames the headline; one without leaves it.
    c.quillmarRegistrarEventoAtualizacao({{"name", "check_software_update_finish"}, {"url", "u"},
                                          {"version", "1.6.0"}, {"sha256", "ab12"}});
    EXPECT_EQ(headline->text(), QString::fromUtf8("Há uma versão nova do Quillmar (1.6.0)"));
    EXPECT_EQ(c.quillmarUpdateSha256.value(), "ab12");
    // A version that is a number counts as no version, just like a missing one, so "1.6.0" stays.
    c.quillmarRegistrarEventoAtualizacao({{"name", "check_software_update_finish"}, {"url", "u"}, {"version", 7}});
    c.quillmarRegistrarEventoAtualizacao({{"name", "check_software_update_finish"}, {"url", "u"}});
    EXPECT_EQ(c.quillmarUpdateVersion.value(), "1.6.0");
    update->click();
    EXPECT_EQ(runs, 1);
    c.quillmarUpdateBaixando.set(true);
    EXPECT_EQ(update->text(), QString::fromUtf8("Baixando…"));
    EXPECT_FALSE(update->isEnabled());
    testing::pump();
    testing::saveShot(&page, dark ? "remote-config-version-dark" : "remote-config-version-light");

    // A document that no longer asks for the button takes its space away.
    c.quillmarConfig.set({{"whatsapp", {{"ativo", "true"}, {"numero", "5511987654321"}}}});
    EXPECT_TRUE(slot->isHidden());
    // Checked without pumping events: the button must already be out of the slot, not merely
    // hidden or waiting for a deferred delete.
    EXPECT_EQ(slot->findChild<QPushButton*>("quillmarWhatsappButton"), nullptr);
  }
}

}  // namespace
}  // namespace korvane
