// The sound inputs the core can capture from, the one chosen, and a new choice: for the
// input remote sessions of this machine hear (option "audio-input") or for the microphone
// of voice calls. The view that uses it draws the list through its builder.
#pragma once

#include <QStringList>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>

namespace korvane {

class InstanceContext;

struct AudioDevicesInfo {
  QStringList devices;
  QString current;
};

namespace audio_input {
// translate("System Sound") when the core can capture the system's own output, else "".
QString getDefault(InstanceContext& ctx);
// The chosen input; an empty stored value is the default.
QCoro::Task<QString> getValue(InstanceContext& ctx, bool isCm, bool isVoiceCall);
// The core's inputs, behind "System Sound" when loopback capture is supported.
QCoro::Task<AudioDevicesInfo> getDevicesInfo(InstanceContext& ctx, bool isCm, bool isVoiceCall);
// Stores the choice; the default is stored as the empty text.
QCoro::Task<> setDevice(InstanceContext& ctx, QString name, bool isCm, bool isVoiceCall);
}  // namespace audio_input

class AudioInput : public QWidget {
  Q_OBJECT
 public:
  using Builder =
      std::function<QWidget*(const QStringList& devices, const QString& current, std::function<void(QString)> onChanged)>;
  // Draws nothing until the inputs are known, nor when there are none.
  AudioInput(InstanceContext& ctx, Builder builder, bool isCm, bool isVoiceCall, QWidget* parent = nullptr);
  // The builder's view; null while nothing is drawn.
  QWidget* content() const { return content_; }
  bool loaded() const { return loaded_; }

 private:
  QCoro::Task<> load();
  InstanceContext& ctx_;
  Builder builder_;
  bool isCm_;
  bool isVoiceCall_;
  QWidget* content_ = nullptr;
  bool loaded_ = false;
};

}  // namespace korvane
