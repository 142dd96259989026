// The Display tab: the defaults every new outgoing session starts with.
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include <cmath>

#include "common/tasks.hpp"
#include "common/widgets/setting_widgets.hpp"
#include "desktop/pages/desktop_setting_page.hpp"
#include "desktop/pages/setting_controls.hpp"
#include "desktop/widgets/edge_thickness_control.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/instance_context.hpp"
#include "main/options.hpp"
#include "main/translate.hpp"
#include "main/view_binding.hpp"

namespace korvane {

namespace {

using Json = nlohmann::ordered_json;

// One radio row: the label is translated for display, the value is stored as it stands. Both are
// bare pointers, filled from string literals here.
struct Choice {
  const char* label;
  const char* value;
};

// Lives only while the tab is being built, so handlers that run later capture the context pointer
// and a rebuild function, never this object.
class DisplayTab {
 public:
  DisplayTab(InstanceContext& ctx, SettingTabView* tab, QVBoxLayout* col) : ctx_(ctx), tab_(tab), col_(col) {}

  void build() {
    col_->addWidget(radioCard("Default View Style", "view_style",
                              {{"Scale original", "original"}, {"Scale adaptive", "adaptive"}}));
    QFrame* scroll = radioCard("Default Scroll Style", "scroll_style",
                               {{"ScrollAuto", "scrollauto"}, {"Scrollbar", "scrollbar"}, {"ScrollEdge", "scrolledge"}});
    // The thickness row exists only while the edge style is stored. Choosing a style rebuilds the
    // tab after the write, which is what makes the row appear or vanish.
    if (userDefault("scroll_style") == "scrolledge") addToCard(scroll, edgeThickness());
    col_->addWidget(scroll);
    QFrame* quality = radioCard("Default Image Quality", "image_quality",
                                {{"Good image quality", "best"},
                                 {"Balanced", "balanced"},
                                 {"Optimize reaction time", "low"},
                                 {"Custom", "custom"}});
    if (userDefault("image_quality") == "custom") addToCard(quality, customImageQualitySetting(ctx_));
    col_->addWidget(quality);
    col_->addWidget(radioCard("Default Codec", "codec-preference", codecs()));
    col_->addWidget(settingCard(ctx_, "Default trackpad speed", {trackpadSpeed()}));
    if (QWidget* privacy = privacyCard()) col_->addWidget(privacy);
    col_->addWidget(otherCard());
  }

 private:
  InstanceContext& ctx_;
  SettingTabView* tab_;
  QVBoxLayout* col_;

  QString userDefault(const char* key) { return QString::fromStdString(ctx_.bind().mainGetUserDefaultOption(key)); }

  // Rebuilds at once, unlike queuedTabRebuild. The tab is held weakly because it can be closed
  // while an option write is still being awaited.
  std::function<void()> rebuilder() {
    QPointer<SettingTabView> t(tab_);
    return [t] {
      if (t) t->rebuild();
    };
  }

  static void addToCard(QFrame* card, QWidget* w) {
    // The cast relies on settingCard giving its card a QVBoxLayout; the indent of 14 matches the
    // one it gives its own rows.
    auto* l = static_cast<QVBoxLayout*>(card->layout());
    auto* indent = new QHBoxLayout;
    indent->setContentsMargins(14, 0, 0, 0);
    indent->addWidget(w);
    l->addLayout(indent);
  }

  QFrame* radioCard(const QString& title, const char* key, const std::vector<Choice>& choices) {
    const QString group = userDefault(key);
    InstanceContext* c = &ctx_;
    auto rebuild = rebuilder();
    // For a fixed option this stays empty, and SettingRadio then disables and dims every row of
    // the card.
    std::function<void(const QString&)> choose;
    if (!ctx_.options().isOptionFixed(key))
      choose = [c, key, rebuild](const QString& v) {
        spawn(
            [c, key, v, rebuild]() -> QCoro::Task<> {
              auto w = c->bind().mainSetUserDefaultOption(key, v.toStdString());
              co_await std::move(w);
              // Only after the write has finished does the rebuild read the option again, and that
              // moves the mark to the new radio.
              rebuild();
            },
            &c->log(), std::string("set ") + key);
      };
    std::vector<QWidget*> rows;
    for (const Choice& ch : choices) rows.push_back(new SettingRadio(ctx_, ch.value, group, ch.label, choose));
    QFrame* card = settingCard(ctx_, title, rows);
    // Replaces the name made from the title with one made from the option key.
    card->setObjectName(QString("card:") + key);
    return card;
  }

  QWidget* edgeThickness() {
    const double value =
        decimalNumber(userDefault("edge-scroll-edge-thickness")).value_or(100);
    std::function<void(double)> onChanged;
    if (!ctx_.options().isOptionFixed("edge-scroll-edge-thickness")) {
      InstanceContext* c = &ctx_;
      auto rebuild = rebuilder();
      onChanged = [c, rebuild](double x) {
        // The control reports fractions but whole numbers are stored: 99.6 is written as "100".
        const long rounded = std::lround(x);
        spawn(
            [c, rounded, rebuild]() -> QCoro::Task<> {
              auto w = c->bind().mainSetUserDefaultOption("edge-scroll-edge-thickness", std::to_string(rounded));
              co_await std::move(w);
              rebuild();
            },
            &c->log(), "edge-scroll-edge-thickness");
      };
    }
    return new EdgeThicknessControl(value, std::move(onChanged));
  }

  // The first four codecs are listed whatever the reply says; H264 and H265 need a JSON true under
  // their key. A reply of {"h264":true,"h265":false} gives five rows, and an unreadable one is
  // logged and leaves four.
  std::vector<Choice> codecs() {
    std::vector<Choice> rows = {{"Auto", "auto"}, {"VP8", "vp8"}, {"VP9", "vp9"}, {"AV1", "av1"}};
    const std::string text = ctx_.bind().mainSupportedHwdecodings();
    try {
      Json m = Json::parse(text);
      if (!m.is_object()) throw std::runtime_error("not a map: " + text);
      // Checking contains first matters, because operator[] on a non-const JSON object would
      // insert a missing key.
      auto on = [&m](const char* k) { return m.contains(k) && m[k].is_boolean() && m[k].get<bool>(); };
      if (on("h264")) rows.push_back({"H264", "h264"});
      if (on("h265")) rows.push_back({"H265", "h265"});
    } catch (const std::exception& e) {
      ctx_.log().print(std::string("failed to parse supported hwdecodings, err=") + e.what());
    }
    return rows;
  }

  QWidget* trackpadSpeed() {
    bool ok = false;
    const int stored = userDefault("trackpad-speed").toInt(&ok);
    // Text that is not an integer gives 100, while a stored 0 parses and is kept. The write below
    // needs no rebuild, as no other row of the tab depends on the speed.
    auto holder = std::make_shared<SimpleWrapper<int>>(SimpleWrapper<int>{ok ? stored : 100});
    InstanceContext* c = &ctx_;
    return new TrackpadSpeedWidget(ctx_, holder, [c](int v) {
      detachAwait(c->bind().mainSetUserDefaultOption("trackpad-speed", std::to_string(v)), &c->log(),
                  "trackpad-speed");
    });
  }

  // Returns null, and build() then adds no card, when fewer than two implementations leave nothing
  // to choose. One malformed entry discards the whole list, including the pairs already read.
  QWidget* privacyCard() {
    const std::string text = ctx_.bind().mainSupportedPrivacyModeImpls();
    std::vector<std::pair<QString, QString>> impls;
    try {
      Json list = Json::parse(text);
      if (!list.is_array()) throw std::runtime_error("not a list: " + text);
      for (const Json& e : list) {
        if (!e.is_array() || e.size() < 2 || !e[0].is_string() || !e[1].is_string())
          throw std::runtime_error("not a [key, label] pair: " + e.dump());
        impls.emplace_back(QString::fromStdString(e[0].get<std::string>()),
                           QString::fromStdString(e[1].get<std::string>()));
      }
    } catch (const std::exception& e) {
      ctx_.log().print(std::string("failed to parse supported privacy mode impls, err=") + e.what());
      return nullptr;
    }
    if (impls.size() < 2) return nullptr;
    QString current = QString::fromStdString(ctx_.bind().mainGetOptionSync("privacy-mode-impl-key"));
    // With no stored choice the default implementation is marked, though nothing is written until
    // the user picks one.
    if (current.isEmpty()) current = QString::fromStdString(ctx_.bind().mainDefaultPrivacyModeImpl());
    InstanceContext* c = &ctx_;
    auto rebuild = rebuilder();
    auto choose = [c, rebuild](const QString& key) {
      spawn(
          [c, key, rebuild]() -> QCoro::Task<> {
            auto w = c->bind().mainSetOption("privacy-mode-impl-key", key.toStdString());
            co_await std::move(w);
            rebuild();
          },
          &c->log(), "privacy-mode-impl-key");
    };
    std::vector<QWidget*> rows;
    for (auto& [key, label] : impls) rows.push_back(new SettingRadio(ctx_, key, current, label, choose));
    QFrame* card = settingCard(ctx_, "Privacy mode", rows);
    card->setObjectName("card:privacy-mode-impl-key");
    return card;
  }

  QWidget* otherCard() {
    InstanceContext* c = &ctx_;
    const bool custom = ctx_.options().isCustomClient();
    auto rebuild = rebuilder();
    std::vector<QWidget*> rows;
    for (const DefaultSetting& s : otherDefaultSettings()) {
      const QString key = s.key;
      OptionCheckBoxOptions o;
      // Only "Y" counts as checked; any other text shows the box cleared.
      o.optGetter = [c, key] { return getOtherDefaultSettingOption(*c, key) == "Y"; };
      o.optSetter = [c, custom](QString k, bool v) -> QCoro::Task<> {
        QString text = "Y";
        // The condition groups as (file copy-paste or custom client): these store an explicit "N"
        // when switched off, while other options in an ordinary client store an empty text.
        if (!v) text = k == "enable-file-copy-paste" || custom ? "N" : "";
        co_await setOtherDefaultSettingOption(*c, k, text);
      };
      // OptionCheckBox calls this as its last step after reading back, so the rebuild may replace
      // the very box that asked for it.
      o.update = [rebuild](bool) { rebuild(); };
      auto* b = new OptionCheckBox(ctx_, s.label, key, o);
      // This blocks taps after construction without dimming the label, unlike passing enabled as
      // false.
      if (isOtherDefaultSettingReadOnly(ctx_, key)) b->setInactive();
      rows.push_back(b);
    }
    QFrame* card = settingCard(ctx_, "Other Default Options", rows);
    card->setObjectName("card:other-default-options");
    return card;
  }
};

}  // namespace

QWidget* makeDisplayTab(InstanceContext& ctx) {
  InstanceContext* c = &ctx;
  // The callback makes a new DisplayTab for each build, so all options are read again and nothing
  // is carried over from the previous one.
  return new SettingTabView(ctx, "_Display",
                            [c](SettingTabView* tab, QVBoxLayout* col) { DisplayTab(*c, tab, col).build(); });
}

}  // namespace korvane
