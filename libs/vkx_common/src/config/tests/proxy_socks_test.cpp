#include "config/machine_seal.hpp"
#include "config/proxy.hpp"
#include "log/capture.hpp"
#include "log/log.hpp"
#include "secrets_fixture.hpp"

using config::Socks5Server;
using secrets_test::SecretsTest;

namespace {

using Opt = std::optional<Socks5Server>;
const Socks5Server kStored{"socks5://10.0.0.1:1080", "me", "pw"};
const Socks5Server kDefault{"http://proxy.lan:3128", "du", "dp"};

void set_default_map() {
  config::DEFAULT_OPTIONS.insert("proxy-url", kDefault.proxy);
  config::DEFAULT_OPTIONS.insert("proxy-username", kDefault.username);
  config::DEFAULT_OPTIONS.insert("proxy-password", kDefault.password);
}

TEST_F(SecretsTest, ProxyLayersOverrideStoredDefault) {
  EXPECT_EQ(config::Config::get_socks(), Opt{});
  EXPECT_TRUE(config::Config::may_use_udp());
  set_default_map();
  EXPECT_EQ(config::Config::get_socks(), kDefault);
  EXPECT_FALSE(config::Config::may_use_udp());
  config::Config::set_socks(kStored);
  EXPECT_EQ(config::Config::get_socks(), kStored);
  // An override "proxy-url", even empty, hides the stored setting and fixes it.
  config::OVERRIDE_OPTIONS.insert("proxy-url", "");
  EXPECT_EQ(config::Config::get_socks(), (Socks5Server{"", "", ""}));
  EXPECT_FALSE(config::Config::may_use_udp());
  const auto before = stores();
  config::Config::set_socks(std::nullopt);
  config::Config::set_socks(Socks5Server{"x", "y", "z"});
  EXPECT_EQ(stores(), before);
  EXPECT_EQ(config::Config2::get().socks, kStored);
}

TEST_F(SecretsTest, ProxyStoreRules) {
  set_default_map();
  config::Config2::get();  // first load
  auto before = stores();
  // Nothing stored and equal to the default map in all three fields: not stored.
  config::Config::set_socks(kDefault);
  EXPECT_EQ(stores(), before);
  EXPECT_EQ(config::Config2::get().socks, Opt{});
  EXPECT_EQ(config::Config::get_socks(), kDefault);
  // Removing when nothing is stored writes nothing.
  config::Config::set_socks(std::nullopt);
  EXPECT_EQ(stores(), before);
  // Stored, then the same value again: one write only.
  config::Config::set_socks(kStored);
  EXPECT_EQ(stores(), before + 1);
  config::Config::set_socks(kStored);
  EXPECT_EQ(stores(), before + 1);
  // With a setting stored, a value equal to the default map replaces it.
  config::Config::set_socks(kDefault);
  EXPECT_EQ(config::Config2::get().socks, kDefault);
  // Removing writes the file without the "socks" table.
  config::Config::set_socks(std::nullopt);
  EXPECT_EQ(text("2").find("[socks]"), std::string::npos);
  EXPECT_EQ(config::Config2::load().socks, Opt{});
}

TEST_F(SecretsTest, ProxyDefaultWithoutUserNameStoresEmptyUserName) {
  config::DEFAULT_OPTIONS.insert("proxy-url", "http://p:1");
  const Socks5Server s{"http://p:1", "", ""};
  EXPECT_EQ(config::Config::get_socks(), s);
  config::Config::set_socks(s);  // "proxy-username" absent never equals, not even ""
  EXPECT_EQ(config::Config2::get().socks, s);
  EXPECT_TRUE(config::option_equals_default("proxy-url", "http://p:1"));
  EXPECT_FALSE(config::option_equals_default("proxy-username", ""));
}

TEST_F(SecretsTest, UdpAndWebsocketSwitch) {
  for (auto [value, want] : {std::pair{"Y", false}, {"y", true}, {"N", true}}) {
    config::Config::set_option("allow-websocket", value);
    EXPECT_EQ(config::Config::may_use_udp(), want) << value;
  }
}

TEST_F(SecretsTest, OverLongProxyPasswordIsRefused) {
  config::Config::set_socks(kStored);
  klog::ScopedCapture cap;
  config::Config::set_socks(Socks5Server{"p", "u", std::string(129, 'x')});
  EXPECT_EQ(config::Config::get_socks(), kStored);
  EXPECT_EQ(cap.matching("Proxy password too long: 129 characters").size(), 1u);
  EXPECT_EQ(password_security::decrypt_text(config::Config2::load().socks->password).text, "pw");
}

}  // namespace
