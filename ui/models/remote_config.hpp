// The client's remote configuration: a small JSON document that the API server publishes
// under "/api/quillmar/config", loaded when the home page starts and every 30 minutes. It
// steers the support-chat button; the same place holds the notice of a new client version
// that the core's update check reports. The feature's texts are fixed Brazilian Portuguese.
#pragma once

#include <QString>
#include <QUrl>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

#include "common/observable.hpp"
#include "common/timer_service.hpp"
#include "models/http_service.hpp"

class QWidget;

namespace korvane {

inline constexpr int64_t kQuillmarConfigPeriodMs = 1800 * 1000;
inline constexpr const char* kQuillmarConfigPath = "/api/quillmar/config";

// The click-to-chat address of the messaging service, a setting of the build.
QString quillmarChatLinkBase();

// JavaScript's encodeURIComponent: UTF-8, every byte percent-encoded but
// A-Z a-z 0-9 - _ . ! ~ * ' ( ).
QString encodeURIComponent(const QString& text);

// The chat link for a "whatsapp" object: base + the digits of "numero" + "?text=" + the
// encoded "mensagem" with every "{id}" replaced by idText.
QString quillmarChatLink(const QString& base, const nlohmann::ordered_json& whatsapp, const QString& idText);

// Whether a "whatsapp" object asks for the button: "ativo" is the boolean true and the
// text form of "numero" has at least 10 characters.
bool quillmarWhatsappAtivo(const nlohmann::ordered_json& whatsapp);

// The update notice's headline for a version (empty: without brackets).
QString quillmarUpdateHeadline(const QString& version);

struct RemoteConfigEnv {
  http::HttpEnv http;
  // The click-to-chat address; the build's setting when empty.
  QString chatLinkBase;
  // The text of the window's ID field (the formatted own ID); when unset, formatID of the
  // core's ID.
  std::function<QString()> idText;
  // Opens a link in an external application (the messaging application or the browser).
  std::function<void(const QUrl&)> openLink;
  // Texts that go through translation (only the notice's button label).
  std::function<QString(const QString&)> translate;
};

class RemoteConfig {
 public:
  using Json = nlohmann::ordered_json;

  explicit RemoteConfig(RemoteConfigEnv env);
  ~RemoteConfig();
  RemoteConfig(const RemoteConfig&) = delete;
  RemoteConfig& operator=(const RemoteConfig&) = delete;

  // The last document that loaded, replaced whole on each success.
  Rx<Json> quillmarConfig{Json::object()};
  // "version" and "sha256" of the last "check_software_update_finish" event.
  Rx<QString> quillmarUpdateVersion;
  Rx<QString> quillmarUpdateSha256;
  // While true the notice's button reads "Baixando…" and is disabled.
  Rx<bool> quillmarUpdateBaixando{false};

  // Loads now without waiting and starts the 30-minute reload once.
  void quillmarIniciarConfig();
  // One load; never fails to its caller, a failure keeps the last document.
  QCoro::Task<> quillmarCarregarConfig();
  bool hasConfigTimer() const { return quillmarConfigTimer_.isActive(); }

  // The document's "whatsapp" when it is an object, else an empty object.
  Json whatsapp() const;
  bool quillmarWhatsappAtivo() const { return korvane::quillmarWhatsappAtivo(whatsapp()); }
  // The link the button opens, for the given ID text.
  QString chatLink(const QString& idText) const;
  QCoro::Task<> quillmarAbrirWhatsapp();

  // Given the decoded "check_software_update_finish" event; call before the update URL
  // is stored.
  void quillmarRegistrarEventoAtualizacao(const Json& event);

  // The support-chat button, rebuilt whenever the document changes; it takes no space
  // while the document does not ask for it.
  QWidget* quillmarBotaoWhatsapp(QWidget* parent = nullptr);
  // The update notice for the download address url (nothing when empty); its button runs
  // action.
  QWidget* quillmarAvisoAtualizacao(const QString& url, std::function<void()> action, QWidget* parent = nullptr);

 private:
  QCoro::Task<QString> idText();

  RemoteConfigEnv env_;
  Timer quillmarConfigTimer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace korvane
