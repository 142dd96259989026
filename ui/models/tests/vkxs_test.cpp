// The account server's reply records as the UI reads and writes them.
#include <gtest/gtest.h>

#include "models/vkxs/vkxs.hpp"

namespace korvane {
namespace {

using Json = nlohmann::ordered_json;

// Each row is parsed, compared with the expected status and admin flag, then written out again.
// The rows show that reading is lenient for these two fields: an unknown status such as 2, a null
// or a missing one all read as kNormal, and only a JSON true makes an admin.
TEST(UserPayload, ReadsAndWritesTheTable) {
  struct Case {
    const char* in;
    UserStatus status;
    bool admin;
    // Null where the exact text is not compared; the other checks still run for that row.
    const char* written;
  };
  const Case cases[] = {
      {R"({"status":-1})", UserStatus::kUnverified, false,
       R"({"name":"","display_name":"","avatar":"","note":"","is_admin":false,"status":-1})"},
      {R"({"status":0,"is_admin":true})", UserStatus::kDisabled, true,
       R"({"name":"","display_name":"","avatar":"","note":"","is_admin":true,"status":0})"},
      {R"({"status":2})", UserStatus::kNormal, false, nullptr},
      {R"({})", UserStatus::kNormal, false, nullptr},
      {R"({"status":null,"is_admin":"true"})", UserStatus::kNormal, false, nullptr},
      {R"({"is_admin":1,"verifier":null})", UserStatus::kNormal, false, nullptr},
      {R"({"name":"ana","email":"a@b.c","verifier":"v","note":"n"})", UserStatus::kNormal, false,
       R"({"name":"ana","display_name":"","avatar":"","note":"n","is_admin":false,"status":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    UserPayload u = UserPayload::fromJson(Json::parse(c.in));
    EXPECT_EQ(u.status, c.status);
    EXPECT_EQ(u.isAdmin, c.admin);
    // For the row with status 2 this expects 1, so an unknown number is not kept through a read
    // and a write.
    EXPECT_EQ(u.toJson()["status"], userStatusValue(c.status));
    if (c.written) {
      EXPECT_EQ(u.toJson().dump(), c.written);
    }
    // Read back from its stored form the e-mail address is gone.
    EXPECT_EQ(UserPayload::fromJson(u.toJson()).email, "");
  }
  EXPECT_EQ(UserPayload::fromJson(Json::parse(R"({"name":"a","display_name":"A"})")).toGroupCacheJson().dump(),
            R"({"name":"a","display_name":"A"})");
}

TEST(UserPayload, WrongTypesFail) {
  // The first four fail on a single field and "[]" fails before any field is read. "verifier" is
  // never stored, yet its type still counts.
  for (const char* in : {R"({"name":5})", R"({"display_name":true})", R"({"note":[]})", R"({"verifier":1})", "[]"})
    EXPECT_THROW(UserPayload::fromJson(Json::parse(in)), Json::type_error) << in;
}

TEST(UserPayload, DisplayNameOrName) {
  // A display name of blanks counts as missing, but one with text comes back untrimmed, as " Ana B
  // " shows.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"name":"ana","display_name":"   "})", "ana"},
      {R"({"name":"ana","display_name":" Ana B "})", " Ana B "},
      {R"({"name":"ana"})", "ana"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(UserPayload::fromJson(Json::parse(in)).displayNameOrName(), want) << in;
}

TEST(PeerPayload, PlatformNames) {
  // The part before " / " must match a known name exactly, ignoring case, so "windows10" and "Mac
  // OS / 14" give none. Linux is also found anywhere in the text, which is how "Ubuntu Linux 22"
  // and "Debian / LINUX" pass.
  const std::pair<Json, std::optional<QString>> cases[] = {
      {"Windows / 10", "Windows"},      {"macOS / 13.4", "Mac OS"},   {"linux / x", "Linux"},
      {"Android / 14", "Android"},      {"Ubuntu Linux 22", "Linux"}, {"Debian / LINUX", "Linux"},
      {"Mac OS / 14", std::nullopt},    {"windows10", std::nullopt}, {Json(nullptr), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [os, want] : cases) EXPECT_EQ(PeerPayload::platformOf(os), want) << os.dump();
}

TEST(PeerPayload, ToPeer) {
  struct Case {
    const char* in;
    const char* username;
    const char* hostname;
    const char* platform;
  };
  // The first row has a list as "info", which is ignored rather than refused. In the last row an
  // unknown system and a null device name must both end as empty text in the Peer.
  const Case cases[] = {
      {R"({"id":"1","info":[1,2]})", "", "", ""},
      {R"({"id":"1","info":{"username":"u","os":"macOS / 14","device_name":"mbp"},"user_name":"ana",
           "device_group_name":"lab","note":"n","status":1,"user":"x"})",
       "u", "mbp", "Mac OS"},
      {R"({"id":"1","info":{"os":"Plan9","device_name":null},"status":null,"user":null})", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Peer p = PeerPayload::fromJson(Json::parse(c.in)).toPeer();
    EXPECT_EQ(p.id, "1");
    EXPECT_EQ(p.username, c.username);
    EXPECT_EQ(p.hostname, c.hostname);
    EXPECT_EQ(p.platform, c.platform);
  }
  Peer p = PeerPayload::fromJson(Json::parse(R"({"id":"2","user_name":"ana","device_group_name":"lab","note":"n"})"))
               .toPeer();
  EXPECT_EQ(p.loginName, "ana");
  EXPECT_EQ(p.deviceGroupName, "lab");
  EXPECT_EQ(p.note, "n");
  // "status" and "user" are checked although no field keeps them; "id" and "note" fail as texts of
  // the wrong type.
  for (const char* in : {R"({"status":"1"})", R"({"user":5})", R"({"id":1})", R"({"note":false})"})
    EXPECT_THROW(PeerPayload::fromJson(Json::parse(in)), Json::type_error) << in;
}

TEST(DeviceGroupAndRequestException, Forms) {
  // The unknown key "x" is dropped on reading, so it does not reach the cache form.
  EXPECT_EQ(DeviceGroupPayload::fromJson(Json::parse(R"({"name":"lab","x":1})")).toGroupCacheJson().dump(),
            R"({"name":"lab"})");
  EXPECT_EQ(DeviceGroupPayload::fromJson(Json::parse(R"({"name":null})")).name, "");
  RequestException e(401, "Unauthorized");
  EXPECT_STREQ(e.what(), "RequestException, statusCode: 401, error: Unauthorized");
  EXPECT_EQ(e.statusCode, 401);
  EXPECT_EQ(e.error, "Unauthorized");
}

}  // namespace
}  // namespace korvane
