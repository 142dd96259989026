// The record kinds of Data: every field required, objects only, exact names,
// field widths, and the result value of the file-job answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "payload_table.hpp"

namespace {

using namespace ipc;
using ipc::testing::Path;
using ipc::testing::PayloadRow;
namespace d = ipc::data;

// The 19 Login members in declaration order, with values that differ per field.
const std::vector<std::pair<std::string, std::string>> kLoginMembers = {
    {"id", "7"}, {"is_file_transfer", "true"}, {"is_view_camera", "false"},
    {"is_terminal", "true"}, {"peer_id", "\"p\""}, {"name", "\"n\""}, {"avatar", "\"a\""},
    {"authorized", "true"}, {"port_forward", "\"pf\""}, {"keyboard", "false"},
    {"clipboard", "true"}, {"audio", "false"}, {"file", "true"},
    {"file_transfer_enabled", "false"}, {"restart", "true"}, {"recording", "false"},
    {"block_input", "true"}, {"privacy_mode", "false"}, {"from_switch", "true"}};

// The value that the kLoginMembers text must decode to. Just the id, the strings and the eight
// true flags are set here; the six flags written as false there, such as is_view_camera and
// keyboard, rely on the defaults of d::Login. A change to one of the two has to be made in the
// other as well.
d::Login login_value() {
  d::Login l;
  l.id = 7;
  l.is_file_transfer = true;
  l.is_terminal = true;
  l.peer_id = "p";
  l.name = "n";
  l.avatar = "a";
  l.authorized = true;
  l.port_forward = "pf";
  l.clipboard = true;
  l.file = true;
  l.restart = true;
  l.block_input = true;
  l.from_switch = true;
  return l;
}

// Joins the pairs into one JSON object in the order given. Keys get their quotes here but values
// are pasted in as they stand, so a string value must bring its own quotes: {"id", "7"} and
// {"name", "\"n\""} give {"id":7,"name":"n"}. An empty list gives {}.
std::string object_of(const std::vector<std::pair<std::string, std::string>>& m) {
  std::string o = "{";
  // The text starts as a lone brace of length 1, so the first member gets no comma and each later
  // one does.
  for (const auto& [k, v] : m) o += (o.size() > 1 ? "," : "") + ("\"" + k + "\":" + v);
  return o + "}";
}

// Works on a copy, so the shared table stays whole. The key must be spelled as in kLoginMembers: a
// name that matches nothing removes nothing, and the complete object would then be accepted where
// the row wants a refusal.
std::string login_without(const std::string& key) {
  auto m = kLoginMembers;
  m.erase(std::remove_if(m.begin(), m.end(), [&](auto& p) { return p.first == key; }), m.end());
  return object_of(m);
}

// A row with std::nullopt must be refused, any other must decode to exactly the value given. No
// row names a path, so all of them run as Path::Both: the outcome has to agree in the three
// envelope forms, and a refusal must also match the reason given for the form with "t" first.
TEST(IpcRecordKinds, EdgeTable) {
  // Starts with from_switch and ends with id, yet must give the same login, which proves that
  // members are found by name and not by position.
  auto reversed = kLoginMembers;
  std::reverse(reversed.begin(), reversed.end());
  const Data login = login_value();
  const d::ReadJobInitResult rj{1, 2, true, 3, TransferOk{{}}};
  const std::string fields_rj = R"("id":1,"file_num":2,"include_hidden":true,"conn_id":3)";
  // Puts the result text behind four valid fields, so a refused row can be blamed on the result
  // alone. The text goes in unquoted: {"Ok":[]} ends the object with "result":{"Ok":[]}, which is
  // the value held in rj.
  auto rj_with = [&](const std::string& result) {
    return "{" + fields_rj + ",\"result\":" + result + "}";
  };
  // Integer rows sit on both sides of a limit: id 2147483647 passes and 2147483648 fails,
  // file_size 18446744073709551615 passes and one more fails. Forms such as 1.0, 1e2 and -0 are
  // refused even though their value would fit. A repeated key is refused even when both values
  // agree, while unknown keys of any type are skipped.
  const std::vector<PayloadRow> rows = {
      // Empty objects and null: the first field is missing; no kind goes without payload.
      {"Login", "{}", std::nullopt},
      {"Login", "null", std::nullopt},
      {"ChatMessage", "{}", std::nullopt},
      {"SwitchPermission", "{}", std::nullopt},
      {"ReadJobInitResult", "{}", std::nullopt},
      {"FileBlockFromCM", "{}", std::nullopt},
      {"FileReadDone", "{}", std::nullopt},
      {"FileReadError", "{}", std::nullopt},
      {"FileDigestFromCM", "null", std::nullopt},
      {"AllFilesResult", "{}", std::nullopt},
      // Login: any order, every field, two distinct file-transfer flags.
      {"Login", object_of(kLoginMembers), login},
      {"Login", object_of(reversed), login},
      {"Login", login_without("from_switch"), std::nullopt},
      {"Login", login_without("is_file_transfer"), std::nullopt},
      {"Login", "[" + std::string("7,true,false,true,\"p\",\"n\",\"a\",true,\"pf\",false,true,"
                                  "false,true,false,true,false,true,false,true") + "]",
       std::nullopt},
      // ChatMessage.
      {"ChatMessage", R"({"text":""})", Data{d::ChatMessage{""}}},
      {"ChatMessage", R"({"text":"a","text":"a"})", std::nullopt},
      {"ChatMessage", R"({"Text":"a"})", std::nullopt},
      {"ChatMessage", R"({"text":null})", std::nullopt},
      {"ChatMessage", R"({"text":5})", std::nullopt},
      // SwitchPermission with extra members of any type.
      {"SwitchPermission", R"({"x":{"a":[1]},"name":"n","y":[{}],"enabled":true,"z":null})",
       Data{d::SwitchPermission{"n", true}}},
      {"SwitchPermission", R"({"name":"n","enabled":0})", std::nullopt},
      {"SwitchPermission", R"({"name":"n","enabled":1})", std::nullopt},
      {"SwitchPermission", R"({"name":"n","enabled":"true"})", std::nullopt},
      // Integer widths.
      {"FileReadDone", R"({"id":2147483647,"file_num":-2147483648,"conn_id":0})",
       Data{d::FileReadDone{2147483647, -2147483648, 0}}},
      {"FileReadDone", R"({"id":2147483648,"file_num":0,"conn_id":0})", std::nullopt},
      {"FileReadDone", R"({"id":"1","file_num":0,"conn_id":0})", std::nullopt},
      {"FileReadDone", R"({"id":1.0,"file_num":0,"conn_id":0})", std::nullopt},
      {"FileReadDone", R"({"id":-0,"file_num":0,"conn_id":0})", std::nullopt},
      {"FileReadDone", R"({"id":1e2,"file_num":0,"conn_id":0})", std::nullopt},
      {"FileDigestFromCM",
       R"({"id":1,"file_num":2,"last_modified":0,"file_size":18446744073709551615,"is_resume":false,"conn_id":3})",
       Data{d::FileDigestFromCM{1, 2, 0, 18446744073709551615ULL, false, 3}}},
      {"FileDigestFromCM",
       R"({"id":1,"file_num":2,"last_modified":-1,"file_size":0,"is_resume":false,"conn_id":3})",
       std::nullopt},
      {"FileDigestFromCM",
       R"({"id":1,"file_num":2,"last_modified":0,"file_size":18446744073709551616,"is_resume":false,"conn_id":3})",
       std::nullopt},
      // FileBlockFromCM never reads bytes: "data" is an unknown key.
      {"FileBlockFromCM", R"({"id":1,"file_num":2,"compressed":true,"conn_id":3,"data":[1,2,3]})",
       Data{d::FileBlockFromCM{1, 2, {}, true, 3}}},
      {"FileReadError", R"({"id":1,"file_num":2,"err":"e","conn_id":3})",
       Data{d::FileReadError{1, 2, "e", 3}}},
      // Result values.
      {"ReadJobInitResult", rj_with(R"({"Ok":[]})"), Data{rj}},
      {"ReadJobInitResult", rj_with(R"({"Ok":[0,255]})"),
       Data{d::ReadJobInitResult{1, 2, true, 3, TransferOk{{0, 255}}}}},
      {"ReadJobInitResult", rj_with(R"({"Err":"no"})"),
       Data{d::ReadJobInitResult{1, 2, true, 3, TransferErr{"no"}}}},
      {"ReadJobInitResult", rj_with(R"({"Ok":[],"Err":"x"})"), std::nullopt},
      {"ReadJobInitResult", rj_with(R"("Err")"), std::nullopt},
      {"ReadJobInitResult", rj_with(R"("Ok")"), std::nullopt},
      {"ReadJobInitResult", rj_with(R"({"ok":[]})"), std::nullopt},
      {"ReadJobInitResult", rj_with(R"({"Ok":[256]})"), std::nullopt},
      {"ReadJobInitResult", rj_with(R"({"Ok":"ab"})"), std::nullopt},
      {"ReadJobInitResult", rj_with(R"({"Ok":null})"), std::nullopt},
      {"ReadJobInitResult", rj_with(R"({"Err":["x"]})"), std::nullopt},
      {"ReadJobInitResult", rj_with(R"({})"), std::nullopt},
      {"AllFilesResult", R"({"id":1,"conn_id":2,"path":"/p","result":{"Err":""}})",
       Data{d::AllFilesResult{1, 2, "/p", TransferErr{""}}}},
      {"AllFilesResult", R"({"id":1,"conn_id":2,"path":"/p"})", std::nullopt},
  };
  ipc::testing::run_payload_rows(rows);
}

// With "c" missing none of the nine kinds decodes.
TEST(IpcRecordKinds, NoFormWithoutPayload) {
  // These kinds all carry required fields, so a bare name must not yield a message filled with
  // defaults. Kinds that have no payload are different: the writer emits Close as just
  // {"t":"Close"}.
  for (const char* k : {"Login", "ChatMessage", "SwitchPermission", "ReadJobInitResult",
                        "FileBlockFromCM", "FileReadDone", "FileReadError", "FileDigestFromCM",
                        "AllFilesResult"}) {
    // For Login the two texts are {"t":"Login"} and ["Login"], the object without "c" and the
    // array with one element.
    EXPECT_FALSE(de::decode_data(std::string("{\"t\":\"") + k + "\"}")) << k;
    EXPECT_FALSE(de::decode_data(std::string("[\"") + k + "\"]")) << k;
  }
}

}  // namespace
