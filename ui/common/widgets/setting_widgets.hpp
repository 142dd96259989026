// Setting controls that more than one screen shows: the import and export buttons of a
// server form, the custom image quality and frame-rate sliders, the trackpad speed control,
// and the default session toggles with their read, write and read-only rules.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/timer_service.hpp"
#include "common/widgets/dialog/dialog_fields.hpp"
#include "main/server_config.hpp"

namespace korvane {

class InstanceContext;

// Delivers only the last of a quick series of values, one second after the last change.
// A value equal to the one it keeps (the last given, at first the initial one) does nothing.
template <typename T>
class Debouncer {
 public:
  Debouncer(TimerService& timers, T initial, std::function<void(T)> onChanged = {}, int64_t delayMs = 1000)
      : timers_(timers), value_(std::move(initial)), onChanged_(std::move(onChanged)), delayMs_(delayMs) {}
  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;

  const T& value() const { return value_; }
  void setValue(T v) {
    if (v == value_) return;
    value_ = std::move(v);
    timer_ = singleShot(timers_, delayMs_, [this] {
      if (onChanged_) onChanged_(value_);
    });
  }
  bool pending() const { return timer_.isActive(); }

 private:
  TimerService& timers_;
  T value_;
  std::function<void(T)> onChanged_;
  int64_t delayMs_;
  Timer timer_;
};

inline constexpr int64_t kSettingDebounceMs = 1000;

// The shortest decimal text that reads back as v, with ".0" after a whole number ("50.0").
QString sliderValueText(double v);
// A decimal number, or none ("abc", "", "nan").
std::optional<double> decimalNumber(const QString& text);

// ---- server configuration import and export ----

// "Import server config" (reads the clipboard through importConfig) and "Export Server
// Config" (puts the dialog's trimmed fields, as shown, on the clipboard), in that order.
std::vector<QPushButton*> ServerConfigImportExportWidgets(InstanceContext& ctx, ServerConfigControllers controllers,
                                                         ServerConfigErrors errors);

// ---- custom image quality and frame rate ----

inline constexpr double kCustomQualityDefault = 50, kCustomFpsDefault = 30;

// A quality row (10..100 in steps of 5; to 2000 in steps of 10 while "More" is ticked)
// and, when asked for, a frame-rate row (5..120 in steps of 5). Each reports its value
// through a one-second debouncer; a missing callback disables its slider.
class CustomImageQualityWidget : public QWidget {
  Q_OBJECT
 public:
  CustomImageQualityWidget(InstanceContext& ctx, std::function<void(double)> onFps,
                           std::function<void(double)> onQuality, bool showFps, bool showMore, double initFps,
                           double initQuality, QWidget* parent = nullptr);

  double quality() const { return quality_; }
  double fps() const { return fps_; }
  bool more() const { return more_; }
  QSlider* qualitySlider() const { return qualitySlider_; }
  QSlider* fpsSlider() const { return fpsSlider_; }  // nullptr without the frame-rate row
  QCheckBox* moreBox() const { return moreBox_; }    // nullptr when "More" is not offered
  QLabel* qualityText() const { return qualityText_; }
  QLabel* fpsText() const { return fpsText_; }

 private:
  void setQuality(double q);
  void setFps(double f);
  void setMore(bool on);
  void showQuality();

  double quality_, fps_;
  bool more_ = false;
  QSlider* qualitySlider_ = nullptr;
  QSlider* fpsSlider_ = nullptr;
  QCheckBox* moreBox_ = nullptr;
  QLabel* qualityText_ = nullptr;
  QLabel* fpsText_ = nullptr;
  std::unique_ptr<Debouncer<double>> qualityDebouncer_, fpsDebouncer_;
};

QWidget* customImageQualityWidget(InstanceContext& ctx, std::function<void(double)> onFps,
                                  std::function<void(double)> onQuality, bool showFps, bool showMore,
                                  double initFps, double initQuality);

// The Display tab's block: the widget above bound to the user-default options
// "custom_image_quality" and "custom-fps"; a fixed option has no callback.
CustomImageQualityWidget* customImageQualitySetting(InstanceContext& ctx);

// ---- trackpad speed ----

inline constexpr int kTrackpadMin = 10, kTrackpadMax = 1000;

// A slider from 10 to 1000 in steps of 10 and a number field followed by "%". The value
// lives in the caller's holder. A slider move or an Enter (without other callbacks) goes
// through a one-second debouncer to onDebounced; typing only moves the slider.
class TrackpadSpeedWidget : public QWidget {
  Q_OBJECT
 public:
  TrackpadSpeedWidget(InstanceContext& ctx, std::shared_ptr<SimpleWrapper<int>> value,
                      std::function<void(int)> onDebounced = {}, std::function<void(const QString&)> onChanged = {},
                      std::function<void(const QString&)> onSubmitted = {}, QWidget* parent = nullptr);

  QSlider* slider() const { return slider_; }
  QLineEdit* field() const { return field_; }

  void updateValue(int value);
  void updateTextValue(const QString& text);
  void submitTextValue(const QString& text);

 private:
  void build();

  std::shared_ptr<SimpleWrapper<int>> value_;
  std::function<void(int)> onDebounced_;
  std::function<void(const QString&)> onChanged_, onSubmitted_;
  std::unique_ptr<Debouncer<int>> debouncerSpeed_;
  QSlider* slider_ = nullptr;
  QLineEdit* field_ = nullptr;
};

// ---- default session toggles ----

struct DefaultSetting {
  QString label;
  QString key;
};

// The 20 toggles, in order.
const std::vector<DefaultSetting>& otherDefaultSettings();
inline constexpr const char* kTerminalClipboardWriteKey = "allow-terminal-clipboard-write";

bool isOtherDefaultSettingReadOnly(InstanceContext& ctx, const QString& key);
// The stored text: the local option for the terminal clipboard, else the user default.
QString getOtherDefaultSettingOption(InstanceContext& ctx, const QString& key);
// The terminal clipboard stores "Y" only for exactly "Y", else "N"; the rest as given.
QCoro::Task<> setOtherDefaultSettingOption(InstanceContext& ctx, QString key, QString value);

}  // namespace korvane
