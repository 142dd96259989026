// Option calls of the stand-in answered from the configuration store: defaults for new
// sessions over the display option maps, the UI's local texts, keyboard layout and
// favourites in the local record, all surviving a restart of the process state.
#include <config/config.hpp>

#include <filesystem>

#include "harness.hpp"

namespace {

using namespace standin_test;
using korvane::testing::run_python;

// The TOML file of a record suffix, read by Python's tomllib, as JSON.
json toml_file(const std::string& suffix) {
  auto path = config::config_file_path(suffix);
  if (!std::filesystem::exists(path)) return nullptr;
  return json::parse(run_python("import tomllib,json,sys\n"
                                "print(json.dumps(tomllib.load(open(sys.stdin.read(),'rb'))))\n",
                                path.string()));
}

class StandinOptions : public StandinCore {
 protected:
  std::string get_default(const std::string& key) {
    return sync(wire_main_get_user_default_option(text(key)))[0].get<std::string>();
  }
  void set_default(const std::string& key, const std::string& value) {
    wire_main_set_user_default_option(1, text(key), text(value));
    ASSERT_EQ(answer(1), json({0, nullptr}));
  }
  bool fixed(const std::string& key) { return sync(wire_main_is_option_fixed(text(key)))[0].get<bool>(); }
  // A fresh process: records and option maps are loaded again.
  void restart(const json& scenario = json::object()) {
    standin::reset();
    store_ui_post_cobject(&collect);
    standin::scenario(scenario);
  }
};

TEST_F(StandinOptions, UserDefaultsPersistExactlyInTheirOwnRecordFile) {
  const std::vector<std::pair<std::string, std::string>> values = {
      {"view_style", "adaptive"},
      {"custom-fps", "60"},
      {"codec-preference", "line one\nline \"two\"\\ \t"},
      {"scroll_style", "Größe ✓ 表"},
      {"key with space", "x"},
  };
  for (auto& [k, v] : values) set_default(k, v);
  json file = toml_file("_default");
  ASSERT_TRUE(file.is_object());
  for (auto& [k, v] : values) EXPECT_EQ(file["options"][k], v) << k;

  restart();
  for (auto& [k, v] : values) EXPECT_EQ(get_default(k), v) << k;

  // The empty text removes.
  set_default("custom-fps", "");
  EXPECT_EQ(get_default("custom-fps"), "");
  EXPECT_FALSE(toml_file("_default")["options"].contains("custom-fps"));

  // A separate store: the local option of the same name is untouched.
  set_default("touch-mode", "Y");
  EXPECT_EQ(sync(wire_main_get_local_option(text("touch-mode"))), json({"", true}));
  EXPECT_FALSE(toml_file("_local").is_object() && toml_file("_local")["options"].contains("touch-mode"));
}

TEST_F(StandinOptions, UserDefaultsFollowTheDisplayLayersOfTheCustomConfiguration) {
  set_default("image_quality", "low");
  set_default("view_style", "adaptive");
  restart({{"custom_config",
            {{"default-settings", {{"image_quality", "best"}, {"view-only", "Y"}}},
             {"override-settings", {{"view_style", "original"}}}}}});
  // Override wins and is fixed; the stored value outranks the default.
  EXPECT_EQ(get_default("view_style"), "original");
  EXPECT_TRUE(fixed("view_style"));
  EXPECT_EQ(get_default("image_quality"), "low");
  EXPECT_FALSE(fixed("image_quality"));
  EXPECT_EQ(get_default("view_only"), "Y");  // routed by its hyphen form

  // Setting the default value or a forced key removes the stored entry.
  set_default("image_quality", "best");
  set_default("view_style", "adaptive");
  json file = toml_file("_default");
  EXPECT_FALSE(file["options"].contains("image_quality"));
  EXPECT_FALSE(file["options"].contains("view_style"));
  EXPECT_EQ(get_default("image_quality"), "best");
  EXPECT_EQ(get_default("view_style"), "original");
  set_default("image_quality", "balanced");
  EXPECT_EQ(toml_file("_default")["options"]["image_quality"], "balanced");
}

TEST_F(StandinOptions, UnwritableStoreKeepsTheValueInMemoryAndLeavesNoFile) {
  // The preferences folder is a file, so the record cannot be written (ENOTDIR).
  auto folder = config::config_file_path("_default").parent_path();
  std::filesystem::create_directories(folder.parent_path());
  korvane::testing::write_file(folder, "not a folder");
  set_default("view_style", "adaptive");
  EXPECT_EQ(get_default("view_style"), "adaptive");
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::exists(config::config_file_path("_default"), ec));
}

TEST_F(StandinOptions, LocalTextsKeyboardLayoutAndFavouritesLiveInTheLocalRecord) {
  wire_set_local_vantile_option(1, text("peer-tab-order"), text("[\"recent\",\"fav\"]"));
  wire_set_local_vantile_option(2, text("showMobileActions"), text("N"));
  wire_set_local_kb_layout_type(3, text("ISO"));
  auto* favs = new_StringList_0(2);
  favs->ptr[0] = text("123456789");
  favs->ptr[1] = text("987 654 321");
  wire_main_store_fav(4, favs);
  wire_main_set_local_option(5, text("use-texture-render"), text("Y"));
  for (int64_t port = 1; port <= 5; ++port) EXPECT_EQ(answer(port), json({0, nullptr})) << port;

  json file = toml_file("_local");
  EXPECT_EQ(file["ui_vantile"], json({{"peer-tab-order", "[\"recent\",\"fav\"]"}, {"showMobileActions", "N"}}));
  EXPECT_EQ(file["kb_layout_type"], "ISO");
  EXPECT_EQ(file["fav"], json({"123456789", "987 654 321"}));
  EXPECT_EQ(file["options"]["use-texture-render"], "Y");

  restart();
  EXPECT_EQ(sync(wire_get_local_vantile_option(text("peer-tab-order"))), json({"[\"recent\",\"fav\"]", true}));
  EXPECT_EQ(sync(wire_get_local_vantile_option(text("unset"))), json({"", true}));
  EXPECT_EQ(sync(wire_get_local_kb_layout_type()), json({"ISO", true}));
  EXPECT_EQ(sync(wire_main_get_use_texture_render()), json({true, true}));
  wire_main_get_fav(6);
  EXPECT_EQ(answer(6), json({0, {"123456789", "987 654 321"}}));
  wire_main_get_last_remote_id(7);
  EXPECT_EQ(answer(7), json({0, ""}));

  // Clearing a text removes it from the file.
  wire_set_local_vantile_option(8, text("showMobileActions"), text(""));
  EXPECT_FALSE(toml_file("_local")["ui_vantile"].contains("showMobileActions"));
}

TEST_F(StandinOptions, TextureRenderingIsOnOnlyForAnExactY) {
  for (const char* v : {"", "N", "y", "Yes"}) {
    wire_main_set_local_option(1, text("use-texture-render"), text(v));
    EXPECT_EQ(sync(wire_main_get_use_texture_render()), json({false, true})) << v;
  }
}

}  // namespace
