/*
 * Builds the settings controls for server configuration import and export, custom image quality
 * and trackpad speed, and reads and writes the default session toggles. The sliders share one
 * path: a moved position is snapped to a step, put back with signals blocked, shown as text and
 * passed to a debouncer that holds the caller's callback. An absent callback has a meaning of its
 * own: it disables a quality or FPS slider, and it decides how the trackpad field treats Enter.
 * Core options are read synchronously and written through tasks, and the contexts passed in must
 * outlive the widgets, whose handlers keep pointers to them.
 */
#include "common/widgets/setting_widgets.hpp"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <charconv>
#include <cmath>
#include <string>

#include "common/tasks.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/dialogs/icons.hpp"
#include "main/dialogs/toast.hpp"
#include "main/instance_context.hpp"
#include "main/options.hpp"
#include "main/theme.hpp"
#include "main/translate.hpp"
#include "main/view_binding.hpp"

namespace korvane {

namespace {

// Material icons "content_paste" and "content_copy".
constexpr char16_t kPasteGlyph = 0xE14F;
constexpr char16_t kCopyGlyph = 0xE14D;

constexpr double kQualityLow = 10, kQualityHigh = 100, kQualityHighMore = 2000;
constexpr double kFpsLow = 5, kFpsHigh = 120;

QSlider* stepSlider(int min, int max, int step, QWidget* parent) {
  auto* s = new QSlider(Qt::Horizontal, parent);
  s->setRange(min, max);
  s->setSingleStep(step);
  s->setPageStep(step);
  return s;
}

// A slider position on the nearest step from its minimum.
int snapped(const QSlider* s, int v, int step) {
  const int min = s->minimum();
  // Steps count from the minimum, not from zero. With a minimum of 10 and a step of 5, position 23
  // gives 13 / 5 = 2.6, rounded to 3 steps, so 25. A tie goes up: 15 with a step of 10 becomes 20.
  const int n = static_cast<int>(std::lround(static_cast<double>(v - min) / step));
  return std::clamp(min + n * step, min, s->maximum());
}

// For use inside valueChanged handlers and when showing a stored value: with signals blocked,
// setting the slider does not call the handler again or report a change the user didn't make.
void setSliderQuietly(QSlider* s, int v) {
  QSignalBlocker block(s);
  s->setValue(v);
}

}  // namespace

// Writes the shortest text that reads back as the same double, keeping a decimal part: 50 becomes
// "50.0" and 12.5 stays "12.5". The "e" and "n" in the search keep ".0" off exponents, "inf" and
// "nan".
QString sliderValueText(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, r.ptr);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return QString::fromStdString(s);
}

std::optional<double> decimalNumber(const QString& text) {
  bool ok = false;
  const double v = text.trimmed().toDouble(&ok);
  if (!ok || !std::isfinite(v)) return std::nullopt;
  return v;
}

// ---- server configuration ----

std::vector<QPushButton*> ServerConfigImportExportWidgets(InstanceContext& ctx, ServerConfigControllers controllers,
                                                         ServerConfigErrors errors) {
  auto iconButton = [&ctx](const char* name, char16_t glyph) {
    auto* b = new QPushButton;
    b->setObjectName(name);
    b->setFlat(true);
    // Icon buttons of the title: the focus stays with the first field.
    b->setFocusPolicy(Qt::NoFocus);
    b->setIcon(materialIcon(glyph, 20, QColor(Qt::gray)));
    b->setIconSize(QSize(20, 20));
    // Bare icons: the filled look of the application's buttons would hide the grey glyph.
    b->setStyleSheet("QPushButton { background: transparent; border: none; padding: 4px; min-height: 0; }");
    b->setCursor(Qt::PointingHandCursor);
    // The name does double duty as object name and translation key, so changing it changes the
    // tooltip's lookup too.
    bindToolTip(b, translated(ctx, name));
    return b;
  };
  auto* import = iconButton("Import server config", kPasteGlyph);
  auto* exportButton = iconButton("Export Server Config", kCopyGlyph);
  InstanceContext* c = &ctx;
  // The button is also the context object, so the connection ends with it. The field and error
  // controllers are captured by value, as the handler runs long after this function has returned.
  QObject::connect(import, &QPushButton::clicked, import, [c, controllers, errors] {
    const QClipboard* clipboard = QApplication::clipboard();
    const QString text = clipboard->text();
    // A null text means the clipboard holds no text and is passed on as nullopt, apart from a text
    // that is present but empty.
    importConfig(*c, controllers, errors, text.isNull() ? std::nullopt : std::optional<QString>(text));
  });
  QObject::connect(exportButton, &QPushButton::clicked, exportButton, [c, controllers] {
    QString v[4];
    // The index order has to match the arguments of ServerConfig::make. A missing controller
    // counts as an empty field.
    for (std::size_t i = 0; i < 4; ++i) v[i] = controllers[i] ? controllers[i]->text().trimmed() : QString();
    const QString text = ServerConfig::make(v[0], v[1], v[2], v[3]).encode();
    c->log().print(("ServerConfig export: " + text).toStdString());
    QApplication::clipboard()->setText(text);
    showToast(*c, c->translator().translate("Export server configuration successfully"));
  });
  return {import, exportButton};
}

// ---- custom image quality ----

CustomImageQualityWidget::CustomImageQualityWidget(InstanceContext& ctx, std::function<void(double)> onFps,
                                                   std::function<void(double)> onQuality, bool showFps,
                                                   bool showMore, double initFps, double initQuality,
                                                   QWidget* parent)
    : QWidget(parent), quality_(initQuality), fps_(initFps) {
  setObjectName("CustomImageQuality");
  const double high = showMore ? kQualityHighMore : kQualityHigh;
  // Written as a negated range test so that NaN, which fails every comparison, also falls back to
  // the default. An out-of-range value is replaced, not clamped: 500 without "More" becomes the
  // default quality, not 100.
  if (!(quality_ >= kQualityLow && quality_ <= high)) quality_ = kCustomQualityDefault;
  if (!(fps_ >= kFpsLow && fps_ <= kFpsHigh)) fps_ = kCustomFpsDefault;
  more_ = quality_ > kQualityHigh;
  // Taken before the callbacks are moved into the debouncers below; afterwards the moved-from
  // functions could no longer tell whether one was given.
  const bool hasQuality = static_cast<bool>(onQuality);
  const bool hasFps = static_cast<bool>(onFps);
  qualityDebouncer_ = std::make_unique<Debouncer<double>>(ctx.timers(), quality_, std::move(onQuality));
  fpsDebouncer_ = std::make_unique<Debouncer<double>>(ctx.timers(), fps_, std::move(onFps));

  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  auto* qualityRow = new QHBoxLayout;
  qualitySlider_ = stepSlider(kQualityLow, kQualityHigh, 5, this);
  qualitySlider_->setObjectName("QualitySlider");
  qualitySlider_->setEnabled(hasQuality);
  qualityText_ = new QLabel(this);
  qualityText_->setObjectName("QualityValue");
  qualityText_->setMinimumWidth(48);
  auto* bitrate = new QLabel(this);
  bindText(bitrate, translated(ctx, "Bitrate"));
  bitrate->setObjectName("QualityLabel");
  qualityRow->addWidget(qualitySlider_, 1);
  qualityRow->addWidget(qualityText_);
  qualityRow->addWidget(bitrate);
  if (showMore) {
    moreBox_ = new QCheckBox(this);
    bindText(moreBox_, translated(ctx, "More"));
    moreBox_->setObjectName("MoreQuality");
    moreBox_->setChecked(more_);
    qualityRow->addWidget(moreBox_);
    connect(moreBox_, &QCheckBox::toggled, this, [this](bool on) { setMore(on); });
  }
  col->addLayout(qualityRow);
  showQuality();
  // The step is chosen at each move, since "More" can change it while the widget is open. The
  // thumb is corrected first, then the snapped value is used: 23 at a step of 5 puts both the
  // thumb and the value at 25.
  connect(qualitySlider_, &QSlider::valueChanged, this, [this](int v) {
    const int step = more_ ? 10 : 5;
    const int s = snapped(qualitySlider_, v, step);
    if (s != v) setSliderQuietly(qualitySlider_, s);
    setQuality(s);
  });

  if (showFps) {
    auto* fpsRow = new QHBoxLayout;
    fpsSlider_ = stepSlider(kFpsLow, kFpsHigh, 5, this);
    fpsSlider_->setObjectName("FpsSlider");
    fpsSlider_->setEnabled(hasFps);
    // The thumb sits at the whole part, as the core takes it; the text shows it rounded.
    setSliderQuietly(fpsSlider_, static_cast<int>(fps_));
    fpsText_ = new QLabel(this);
    fpsText_->setObjectName("FpsValue");
    fpsText_->setMinimumWidth(48);
    fpsText_->setText(QString::number(std::lround(fps_)));
    auto* label = new QLabel(this);
    bindText(label, translated(ctx, "FPS"));
    label->setObjectName("FpsLabel");
    fpsRow->addWidget(fpsSlider_, 1);
    fpsRow->addWidget(fpsText_);
    fpsRow->addWidget(label);
    col->addLayout(fpsRow);
    connect(fpsSlider_, &QSlider::valueChanged, this, [this](int v) {
      const int s = snapped(fpsSlider_, v, 5);
      if (s != v) setSliderQuietly(fpsSlider_, s);
      setFps(s);
    });
  }
}

void CustomImageQualityWidget::showQuality() {
  // From 10 in steps of 10 up to 2000 while "More" is ticked; 10 in steps of 5 to 100 else.
  qualitySlider_->blockSignals(true);
  // The maximum has to be set before the value, or a quality of 500 would be cut to 100 when
  // "More" is turned on. Lowering it can move the thumb by itself, which is why signals are
  // already blocked here.
  qualitySlider_->setMaximum(static_cast<int>(more_ ? kQualityHighMore : kQualityHigh));
  qualitySlider_->setSingleStep(more_ ? 10 : 5);
  qualitySlider_->setPageStep(more_ ? 10 : 5);
  // The thumb takes the whole part while the text rounds, so a stored 62.7 sits at 62 and reads
  // 63%. quality_ itself keeps the fraction until the user changes it.
  qualitySlider_->setValue(static_cast<int>(quality_));
  qualitySlider_->blockSignals(false);
  qualityText_->setText(QString::number(std::lround(quality_)) + "%");
}

// Text and field follow at once; the callback is reached only through the debouncer. The slider
// isn't touched, so the caller must already have put it at q.
void CustomImageQualityWidget::setQuality(double q) {
  quality_ = q;
  qualityText_->setText(QString::number(std::lround(quality_)) + "%");
  qualityDebouncer_->setValue(q);
}

void CustomImageQualityWidget::setFps(double f) {
  fps_ = f;
  fpsText_->setText(QString::number(std::lround(fps_)));
  fpsDebouncer_->setValue(f);
}

// Unticking caps the quality before the slider is redrawn: 500 becomes 100, while 80 stays.
// Ticking keeps the value even off the new steps, so 75 stays 75 until the next move, where one
// step up reaches 85 and snaps to 90.
void CustomImageQualityWidget::setMore(bool on) {
  more_ = on;
  if (!on && quality_ > kQualityHigh) quality_ = kQualityHigh;
  showQuality();
  qualityDebouncer_->setValue(quality_);
}

QWidget* customImageQualityWidget(InstanceContext& ctx, std::function<void(double)> onFps,
                                  std::function<void(double)> onQuality, bool showFps, bool showMore,
                                  double initFps, double initQuality) {
  return new CustomImageQualityWidget(ctx, std::move(onFps), std::move(onQuality), showFps, showMore,
                                      initFps, initQuality);
}

// Missing or unreadable options fall back to the defaults here, and numbers out of range do so in
// the widget's constructor. The widget is returned without a parent, so the caller has to place or
// own it.
CustomImageQualityWidget* customImageQualitySetting(InstanceContext& ctx) {
  auto& core = ctx.bind();
  const double quality =
      decimalNumber(QString::fromStdString(core.mainGetUserDefaultOption("custom_image_quality")))
          .value_or(kCustomQualityDefault);
  const double fps =
      decimalNumber(QString::fromStdString(core.mainGetUserDefaultOption("custom-fps"))).value_or(kCustomFpsDefault);
  InstanceContext* c = &ctx;
  // The key is captured as a bare pointer, which holds because the callers below pass string
  // literals. A quality of 75 is written as "75.0".
  auto writer = [c](const char* key) {
    return [c, key](double v) {
      detachAwait(c->bind().mainSetUserDefaultOption(key, sliderValueText(v).toStdString()), &c->log(),
                  std::string("set ") + key);
    };
  };
  std::function<void(double)> onQuality, onFps;
  // A fixed option leaves its callback empty, which the widget takes as the sign to disable that
  // slider; its value is still shown.
  if (!ctx.options().isOptionFixed("custom_image_quality")) onQuality = writer("custom_image_quality");
  if (!ctx.options().isOptionFixed("custom-fps")) onFps = writer("custom-fps");
  return new CustomImageQualityWidget(ctx, std::move(onFps), std::move(onQuality), true, true, fps,
                                      quality);
}

// ---- trackpad speed ----

TrackpadSpeedWidget::TrackpadSpeedWidget(InstanceContext& ctx, std::shared_ptr<SimpleWrapper<int>> value,
                                         std::function<void(int)> onDebounced,
                                         std::function<void(const QString&)> onChanged,
                                         std::function<void(const QString&)> onSubmitted, QWidget* parent)
    : QWidget(parent),
      value_(std::move(value)),
      onDebounced_(std::move(onDebounced)),
      onChanged_(std::move(onChanged)),
      onSubmitted_(std::move(onSubmitted)) {
  setObjectName("TrackpadSpeed");
  // The callback is copied here, not moved, because updateValue tests onDebounced_ later. value_
  // is dereferenced without a check, so the caller must pass a non-null wrapper; it is shared, so
  // changes made here show up on the caller's side.
  debouncerSpeed_ = std::make_unique<Debouncer<int>>(ctx.timers(), value_->value, onDebounced_);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  slider_ = stepSlider(kTrackpadMin, kTrackpadMax, 10, this);
  slider_->setObjectName("SpeedSlider");
  field_ = new QLineEdit(this);
  field_->setObjectName("SpeedField");
  field_->setAlignment(Qt::AlignCenter);
  field_->setMaximumWidth(70);
  field_->setInputMethodHints(Qt::ImhDigitsOnly);
  row->addWidget(slider_, 1);
  row->addWidget(field_);
  row->addWidget(new QLabel("%", this));
  // Fills the still empty field and places the thumb before the signals are connected, so opening
  // the widget reports no change.
  build();
  connect(slider_, &QSlider::valueChanged, this, [this](int v) {
    const int s = snapped(slider_, v, 10);
    if (s != v) setSliderQuietly(slider_, s);
    updateValue(s);
  });
  connect(field_, &QLineEdit::textEdited, this, [this](const QString& t) { updateTextValue(t); });
  connect(field_, &QLineEdit::returnPressed, this, [this] { submitTextValue(field_->text()); });
}

// Fills the field only when it is empty, so text being typed is not overwritten. The slider is
// always moved to the shared value, without signals and without snapping.
void TrackpadSpeedWidget::build() {
  if (field_->text().isEmpty()) field_->setText(QString::number(value_->value));
  setSliderQuietly(slider_, value_->value);
}

// Common path for slider moves and entered numbers. The value is clamped and the field set before
// build, which would leave a filled field alone. setText doesn't emit textEdited, so
// updateTextValue is not run by it.
void TrackpadSpeedWidget::updateValue(int value) {
  value_->value = std::clamp(value, kTrackpadMin, kTrackpadMax);
  field_->setText(QString::number(value_->value));
  if (onDebounced_) debouncerSpeed_->setValue(value_->value);
  build();
  if (onChanged_) onChanged_(field_->text());
}

// Every edit is reported raw, even when empty or out of range. Only a whole number within the
// limits reaches the shared value and the slider; otherwise both keep the last valid number, and
// the field can be cleared while typing. The debouncer is not told about edits.
void TrackpadSpeedWidget::updateTextValue(const QString& text) {
  if (onChanged_) onChanged_(text);
  bool ok = false;
  const int v = text.toInt(&ok);
  if (ok && v >= kTrackpadMin && v <= kTrackpadMax) {
    value_->value = v;
    build();
  }
}

// Enter goes to the first that applies: onSubmitted_ gets the raw text; a caller with only
// onChanged_ already received it on each edit, so nothing more happens; with neither, a valid
// number goes through updateValue, which clamps it and passes it to the debouncer. Text that is no
// number is ignored.
void TrackpadSpeedWidget::submitTextValue(const QString& text) {
  if (onSubmitted_) {
    onSubmitted_(text);
    return;
  }
  if (onChanged_) return;
  bool ok = false;
  const int v = text.toInt(&ok);
  if (ok) updateValue(v);
}

// ---- default session toggles ----

const std::vector<DefaultSetting>& otherDefaultSettings() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const std::vector<DefaultSetting> list = {
      {"View Mode", "view_only"},
      {"show_monitors_tip", "show_monitors_toolbar"},
      {"Collapse toolbar", "collapse_toolbar"},
      {"Show remote cursor", "show_remote_cursor"},
      {"Follow remote cursor", "follow_remote_cursor"},
      {"Follow remote window focus", "follow_remote_window"},
      {"Zoom cursor", "zoom-cursor"},
      {"Show quality monitor", "show_quality_monitor"},
      {"Mute", "disable_audio"},
      {"Enable file copy and paste", "enable-file-copy-paste"},
      {"Disable clipboard", "disable_clipboard"},
      {"Lock after session end", "lock_after_session_end"},
      {"Privacy mode", "privacy_mode"},
      {"True color (4:4:4)", "i444"},
      {"Reverse mouse wheel", "reverse_mouse_wheel"},
      {"swap-left-right-mouse", "swap-left-right-mouse"},
      {"Show displays as individual windows", "displays_as_individual_windows"},
      {"Use all my displays for the remote session", "use_all_my_displays_for_the_remote_session"},
      {"Keep terminal sessions on disconnect", "terminal-persistent"},
      {"Allow terminal apps to copy to clipboard", kTerminalClipboardWriteKey},
  };
  return list;
}

// A fixed option is read-only whichever key it is. The terminal clipboard key is also locked when
// settings as a whole are disabled, a condition the other keys don't check here.
bool isOtherDefaultSettingReadOnly(InstanceContext& ctx, const QString& key) {
  if (ctx.options().isOptionFixed(key)) return true;
  if (key == kTerminalClipboardWriteKey) return ctx.bind().isDisableSettings();
  return false;
}

// The terminal clipboard key lives in the local options, the others in the user defaults. The
// setter below makes the same split; changing only one of them would read from a different place
// than was written.
QString getOtherDefaultSettingOption(InstanceContext& ctx, const QString& key) {
  auto& core = ctx.bind();
  if (key == kTerminalClipboardWriteKey) return QString::fromStdString(core.mainGetLocalOption(key.toStdString()));
  return QString::fromStdString(core.mainGetUserDefaultOption(key.toStdString()));
}

// Key and value are taken by value so that they live in the coroutine's frame while it is
// suspended. The context is only a reference and must outlive the task.
QCoro::Task<> setOtherDefaultSettingOption(InstanceContext& ctx, QString key, QString value) {
  auto& core = ctx.bind();
  if (key == kTerminalClipboardWriteKey) {
    // This key is stored strictly as "Y" or "N": anything but "Y", including empty text, is
    // written as "N". The other keys below are stored as given.
    auto write = core.mainSetLocalOption(key.toStdString(), value == "Y" ? "Y" : "N");
    co_await std::move(write);
    co_return;
  }
  auto write = core.mainSetUserDefaultOption(key.toStdString(), value.toStdString());
  co_await std::move(write);
}

}  // namespace korvane
