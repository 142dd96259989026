/*
 * Lists the core's sound inputs, finds the current one and stores a new choice. The widget loads
 * both once, on construction, and hands them to its builder, whose change callback goes straight
 * to setDevice(). The default is shown by name but stored as empty text, so reading and writing
 * both consult getDefault().
 */
#include "common/widgets/audio_input.hpp"

#include <QPointer>
#include <QVBoxLayout>

#include "common/tasks.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/instance_context.hpp"
#include "main/translate.hpp"

namespace korvane {

namespace audio_input {

QString getDefault(InstanceContext& ctx) {
  return ctx.bind().mainAudioSupportLoopback() ? ctx.translator().translate("System Sound") : QString();
}

QCoro::Task<QString> getValue(InstanceContext& ctx, bool isCm, bool isVoiceCall) {
  std::string value;
  if (isVoiceCall) value = co_await ctx.bind().getVoiceCallInputDevice(isCm);
  else value = co_await ctx.bind().mainGetOption("audio-input");
  if (value.empty()) co_return getDefault(ctx);
  co_return QString::fromStdString(value);
}

QCoro::Task<AudioDevicesInfo> getDevicesInfo(InstanceContext& ctx, bool isCm, bool isVoiceCall) {
  AudioDevicesInfo info;
  bridge::StringList inputs = co_await ctx.bind().mainGetSoundInputs();
  for (const std::string& name : inputs.toVector()) info.devices << QString::fromStdString(name);
  if (ctx.bind().mainAudioSupportLoopback()) info.devices.prepend(ctx.translator().translate("System Sound"));
  info.current = co_await getValue(ctx, isCm, isVoiceCall);
  co_return info;
}

QCoro::Task<> setDevice(InstanceContext& ctx, QString name, bool isCm, bool isVoiceCall) {
  // The default's label is translated, so storing it would tie the option to one language.
  if (name == getDefault(ctx)) name.clear();
  if (isVoiceCall) co_await ctx.bind().setVoiceCallInputDevice(isCm, name.toStdString());
  else co_await ctx.bind().mainSetOption("audio-input", name.toStdString());
}

}  // namespace audio_input

AudioInput::AudioInput(InstanceContext& ctx, Builder builder, bool isCm, bool isVoiceCall, QWidget* parent)
    : QWidget(parent), ctx_(ctx), builder_(std::move(builder)), isCm_(isCm), isVoiceCall_(isVoiceCall) {
  setObjectName("AudioInput");
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  // Started last, as load() can run at once up to its first wait and needs the layout and members.
  detach(load(), &ctx.log(), "AudioInput");
}

QCoro::Task<> AudioInput::load() {
  // The widget may be deleted during the wait, so its members are touched afterwards only if self
  // still holds.
  QPointer<AudioInput> self(this);
  InstanceContext* ctx = &ctx_;
  AudioDevicesInfo info;
  try {
    info = co_await audio_input::getDevicesInfo(*ctx, isCm_, isVoiceCall_);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    if (self) ctx->log().print(std::string("AudioInput: ") + e.what());
    co_return;
  }
  if (!self) co_return;
  // Set for an empty list too; a failed load leaves it false.
  loaded_ = true;
  if (info.devices.isEmpty() || !builder_) co_return;
  const bool cm = isCm_, voice = isVoiceCall_;
  DebugLog* log = &ctx->log();
  // Captures values instead of this, so a choice can be stored after the widget is gone.
  content_ = builder_(info.devices, info.current, [ctx, cm, voice, log](QString name) {
    detach(audio_input::setDevice(*ctx, std::move(name), cm, voice), log, "setDevice");
  });
  if (content_) layout()->addWidget(content_);
}

}  // namespace korvane
