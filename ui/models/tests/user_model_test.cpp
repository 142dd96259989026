// The account state's rules that need no server: access profiles, labels, the stored user
// and the bytes of a sign-in request.
#include "instance_context_fixture.hpp"
#include "models/user_model.hpp"

namespace korvane::testing {
namespace {

class UserModelTest : public ContextTest {
 protected:
  void SetUp() override {
    ContextTest::SetUp();
    ctx_ = &boundContext();
    // The model is built directly on the context's bindings, log and timers, with every seam left
    // at its default.
    model_ = std::make_unique<UserModel>(ctx_->bind(), ctx_->log(), ctx_->timers(), UserModelSeams{});
  }
  void TearDown() override {
    // The model uses the context's bindings, log and timers, so it has to go before the base class
    // takes them down.
    model_.reset();
    ContextTest::TearDown();
  }
  // Waits for the write to finish, so the next read of the option sees the new value.
  void store(const char* key, const std::string& value) { (void)await(ctx_->bind().mainSetLocalOption(key, value)); }
  InstanceContext* ctx_ = nullptr;
  std::unique_ptr<UserModel> model_;
};

// The order decides: an empty name is a guest even with the admin flag, and the admin flag wins
// over the note. Only then is the note searched, ignoring case, with or without the accent and
// anywhere in the text. A name of one space is not empty, so it gives a client.
TEST(AccessProfile, TheRuleInItsOrder) {
  struct Case {
    const char* name;
    bool admin;
    const char* note;
    AccessProfile want;
  };
  const Case cases[] = {
      {"", true, "Técnico", AccessProfile::guest},
      {" ", false, "", AccessProfile::client},
      {"ana", true, "Técnico", AccessProfile::admin},
      {"ana", false, "Técnico de campo", AccessProfile::technician},
      {"ana", false, "TECNICO", AccessProfile::technician},
      {"ana", false, "equipe Técnica", AccessProfile::technician},
      {"ana", false, "TÉCNICA", AccessProfile::technician},
      {"ana", false, "tecnicamente", AccessProfile::technician},
      {"ana", false, "te\u0301cnico", AccessProfile::client},  // decomposed accent: no match
      {"ana", false, "cliente", AccessProfile::client},
  };
  for (const Case& c : cases)
    EXPECT_EQ(UserModel::profileOf(QString::fromUtf8(c.name), c.admin, QString::fromUtf8(c.note)), c.want)
        << c.name << " " << c.note;
  EXPECT_EQ(textForm(AccessProfile::technician), "AccessProfile.technician");
}

// An empty token makes a guest whatever the stored user says. The flag must be a JSON true: with
// "true" as text the note decides, which gives a technician here. A stored value that is no object
// gives a guest.
TEST_F(UserModelTest, StoredAccessProfileBeforeTheFirstRefresh) {
  struct Case {
    const char* token;
    const char* info;
    AccessProfile want;
  };
  const Case cases[] = {
      {"tok", R"({"name":"ana","is_admin":true})", AccessProfile::admin},
      {"", R"({"name":"ana","is_admin":true})", AccessProfile::guest},
      {"tok", R"({"name":"ana","is_admin":"true","note":"Técnico"})", AccessProfile::technician},
      {"tok", R"({"name":"ana"})", AccessProfile::client},
      {"tok", R"(["ana"])", AccessProfile::guest},
      {"tok", "", AccessProfile::guest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.token) + " " + c.info);
    store("access_token", c.token);
    store("user_info", c.info);
    EXPECT_EQ(model_->storedAccessProfile(), c.want);
  }
  // The stored info is still empty from the last case, which alone would give a guest. A name set
  // on the model takes precedence over it.
  model_->userName.set("bob");
  EXPECT_EQ(model_->storedAccessProfile(), AccessProfile::client);
}

// The line says why, never what the stored text held: it carries the account's details.
TEST_F(UserModelTest, UserInfoThatIsNoObjectIsAbsentWithItsLine) {
  DebugLog::Capture log(ctx_->log());
  // The last: a number beyond a double, which the parser's own message quotes.
  for (const char* text : {"[\"s3cr3t\"]", "not json s3cr3t", "\"s3cr3t\"", R"({"name":"s3cr3t)", "{\"name\":\"s3\x01" "cr3t\"}",
                           R"({"name":"a","pin":3e31337})"}) {
    store("user_info", text);
    EXPECT_EQ(model_->getLocalUserInfo(), std::nullopt) << text;
  }
  EXPECT_EQ(log.matching("Failed to get local user info: ").size(), 6u);
  // Four of the six texts fail in the parser and are logged with a position. The other two, the
  // list and the plain string, are valid JSON but no object, so their line has none.
  EXPECT_EQ(log.matching("Failed to get local user info: malformed stored user info at byte ").size(), 4u);
  // Byte 25 is the last digit of 3e31337 in the sixth text, so the number too large for a double
  // is reported by position as well, without being quoted.
  EXPECT_EQ(log.matching("Failed to get local user info: malformed stored user info at byte 25").size(), 1u);
  for (const std::string& line : log.lines()) {
    // Searches for the fragment "s3" and not the whole word, because a control character cuts the
    // word in one of the texts and a partial quote would be a leak too.
    EXPECT_EQ(line.find("s3"), std::string::npos) << line;
    EXPECT_EQ(line.find("31337"), std::string::npos) << line;
  }
  store("user_info", R"({"name":"a"})");
  EXPECT_EQ(model_->getLocalUserInfo()->dump(), R"({"name":"a"})");
}

// The first label returns the display name untrimmed unless it is blank. The second trims both
// names and adds the handle only when they differ, and case counts: "Ana" with "ana" gives "Ana
// (@ana)", while " ana " twice gives "ana". Without a user name it is empty.
TEST_F(UserModelTest, Labels) {
  struct Case {
    const char* name;
    const char* display;
    const char* orUser;
    const char* handle;
  };
  const Case cases[] = {
      {"ana", "Ana", "Ana", "Ana (@ana)"},
      {" ana ", " ana ", " ana ", "ana"},
      {"ana", "   ", "ana", "ana"},
      {"ana", " Ana B ", " Ana B ", "Ana B (@ana)"},
      {"", "Ana", "Ana", ""},
  };
  for (const Case& c : cases) {
    model_->userName.set(c.name);
    model_->displayName.set(c.display);
    EXPECT_EQ(model_->displayNameOrUserName(), c.orUser) << c.name << "/" << c.display;
    EXPECT_EQ(model_->accountLabelWithHandle(), c.handle) << c.name << "/" << c.display;
  }
}

TEST_F(UserModelTest, ANewUserNameClearsTheNetworkError) {
  model_->networkError.set("HTTP 500");
  model_->userName.set("ana");
  EXPECT_EQ(model_->networkError(), "");
}

TEST_F(UserModelTest, LoginRequestBytes) {
  answers({{"main_get_login_device_info", R"({"os":"macOS","name":"mbp"})"}});
  LoginRequest r;
  r.username = "ana";
  r.password = "pw";
  LoginRequest full = QCoro::waitFor(model_->makeLoginRequest(r));
  std::string text = full.toJson().dump();
  // rfind with position 0 tests for a prefix. The text is checked from its start and its end,
  // because the id in between is not fixed by the test.
  EXPECT_EQ(text.rfind(R"({"username":"ana","password":"pw","id":")", 0), 0u) << text;
  EXPECT_NE(text.find(R"(","autoLogin":true,"type":"account","deviceInfo":{"os":"macOS","name":"mbp"}})"),
            std::string::npos)
      << text;

  DebugLog::Capture log(ctx_->log());
  // Valid JSON but not an object: the request still goes ahead with an empty deviceInfo, and one
  // line is logged.
  answers({{"main_get_login_device_info", "[1,2]"}});
  LoginRequest code;
  code.type = "email_code";
  code.verificationCode = "123";
  code.tfaCode = "123";
  code.secret = "s";
  std::string codeText = QCoro::waitFor(model_->makeLoginRequest(code)).toJson().dump();
  EXPECT_NE(codeText.find(R"("autoLogin":true,"type":"email_code","verificationCode":"123","tfaCode":"123",)"
                          R"("secret":"s","deviceInfo":{}})"),
            std::string::npos)
      << codeText;
  // A field that was never set is left out altogether, not sent as null or as an empty text.
  EXPECT_EQ(codeText.find("username"), std::string::npos);
  EXPECT_EQ(log.matching("Failed to decode get device info: ").size(), 1u);
}

TEST(LoginResponse, ReadsItsFieldsAndRefusesWrongTypes) {
  using Json = nlohmann::ordered_json;
  // A null field reads as absent, as tfa_type shows.
  LoginResponse r = LoginResponse::fromJson(Json::parse(
      R"({"access_token":"t","type":"access_token","tfa_type":null,"secret":"s","user":{"name":"ana"}})"));
  EXPECT_EQ(r.access_token, QString("t"));
  EXPECT_EQ(r.tfa_type, std::nullopt);
  ASSERT_TRUE(r.user);
  EXPECT_EQ(r.user->name, "ana");
  // A wrong type is an error at each level tried: in a field, inside the user, and for the
  // response as a whole.
  for (const char* in : {R"({"type":1})", R"({"access_token":true})", R"({"user":{"name":5}})", R"([])"})
    EXPECT_THROW(LoginResponse::fromJson(Json::parse(in)), Json::type_error) << in;
}

}  // namespace
}  // namespace korvane::testing
