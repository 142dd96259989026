/*
 * Loads a JSON document from the API server, keeps the last good one, and builds two widgets: a
 * support-chat button driven by that document and a notice driven by the update version and the
 * download flag. quillmarIniciarConfig starts a load at once and repeats it on a timer; a
 * successful load replaces quillmarConfig, whose listener rebuilds the button. A click fetches the
 * ID text, builds the link and hands it to env_.openLink. Work that continues later consults
 * alive_ before it touches members.
 */
#include "models/remote_config.hpp"

#include <QBoxLayout>
#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>

#include "common/formatter/id_formatter.hpp"
#include "common/tasks.hpp"
#include "generated_bridge/korvane_impl.hpp"

#ifndef KORVANE_CHAT_LINK_BASE
#define KORVANE_CHAT_LINK_BASE "https://wa.me/"
#endif

namespace korvane {

namespace {

using Json = nlohmann::ordered_json;

// The text form of a JSON value as the document's readers see it: a text as it is,
// anything else as its JSON text, nothing when absent.
QString textForm(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_string()) return QString::fromStdString(it->get<std::string>());
  return QString::fromStdString(it->dump());
}

// The button's style sheet repeats this colour as #1FAF5A and as rgba(31, 175, 90), so a change
// here has to be made there too.
const QColor kChatGreen(0x1F, 0xAF, 0x5A);

// A speech bubble in the chat green.
QPixmap chatIcon(int size) {
  // Twice the pixels at a device pixel ratio of 2: size 18 gives a 36 by 36 image that is still
  // painted in coordinates 0 to 18.
  QPixmap pm(size * 2, size * 2);
  pm.setDevicePixelRatio(2);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(kChatGreen, 1.6));
  p.setBrush(Qt::NoBrush);
  const qreal s = size;
  QPainterPath path;
  path.addEllipse(QRectF(s * 0.12, s * 0.1, s * 0.78, s * 0.72));
  path.moveTo(s * 0.3, s * 0.76);
  path.lineTo(s * 0.12, s * 0.92);
  path.lineTo(s * 0.44, s * 0.81);
  p.drawPath(path);
  return pm;
}

}  // namespace

QString quillmarChatLinkBase() { return QStringLiteral(KORVANE_CHAT_LINK_BASE); }

QString encodeURIComponent(const QString& text) {
  // QUrl already leaves letters, digits and - . _ ~ as they are; the second argument adds the five
  // marks that JavaScript also keeps.
  return QString::fromLatin1(QUrl::toPercentEncoding(text, "!*'()"));
}

bool quillmarWhatsappAtivo(const Json& whatsapp) {
  if (!whatsapp.is_object()) return false;
  auto it = whatsapp.find("ativo");
  if (it == whatsapp.end() || !it->is_boolean() || !it->get<bool>()) return false;
  return textForm(whatsapp, "numero").size() >= 10;
}

QString quillmarChatLink(const QString& base, const Json& whatsapp, const QString& idText) {
  QString digits;
  // Keeps ASCII digits only: "+55 (11) 98765" becomes "551198765".
  for (QChar c : textForm(whatsapp, "numero"))
    if (c >= '0' && c <= '9') digits += c;
  QString message = textForm(whatsapp, "mensagem");
  // The ID goes in before encoding: "ID {id}" with "123 456" becomes "ID 123 456" and then
  // "ID%20123%20456". After encoding, the braces would read %7B and %7D and the search would find
  // nothing.
  message.replace(QStringLiteral("{id}"), idText);
  return base + digits + QStringLiteral("?text=") + encodeURIComponent(message);
}

QString quillmarUpdateHeadline(const QString& version) {
  const QString head = QString::fromUtf8("Há uma versão nova do Quillmar");
  return version.isEmpty() ? head : head + " (" + version + ")";
}

RemoteConfig::RemoteConfig(RemoteConfigEnv env) : env_(std::move(env)) {
  if (env_.chatLinkBase.isEmpty()) env_.chatLinkBase = quillmarChatLinkBase();
}

// A suspended coroutine holds its own copy of the shared flag, so it can still read false after
// the object is gone and stop before using a member.
RemoteConfig::~RemoteConfig() { *alive_ = false; }

void RemoteConfig::quillmarIniciarConfig() {
  detach(quillmarCarregarConfig(), &env_.http.log, "remote configuration");
  // Calling again loads once more but keeps the running timer, so periodic reloads do not
  // multiply.
  if (quillmarConfigTimer_.isActive()) return;
  std::weak_ptr<bool> alive = alive_;
  quillmarConfigTimer_ = periodic(env_.http.timers, kQuillmarConfigPeriodMs, [this, alive] {
    if (alive.expired()) return;
    detach(quillmarCarregarConfig(), &env_.http.log, "remote configuration");
  });
}

QCoro::Task<> RemoteConfig::quillmarCarregarConfig() {
  std::shared_ptr<bool> alive = alive_;
  // Every failure is silent and keeps the last document; the next period tries again.
  try {
    auto apiCall = env_.http.bind.mainGetApiServer();
    std::string apiText = co_await apiCall;
    if (!*alive) co_return;
    QString base = QString::fromStdString(apiText);
    if (base.isEmpty()) co_return;
    while (base.endsWith('/')) base.chop(1);
    // The path begins with a slash, so the base has lost its trailing ones above. StrictMode makes
    // a malformed address invalid instead of repairing it.
    QUrl uri(base + kQuillmarConfigPath, QUrl::StrictMode);
    if (!uri.isValid()) co_return;
    auto request = http::get(env_.http, uri);
    http::HttpResponse reply = co_await request;
    if (!*alive) co_return;
    if (reply.statusCode != 200) co_return;
    // With exceptions turned off, a parse error yields a discarded value, which is no object, so
    // the next test drops malformed text as well as arrays and plain values.
    Json doc = Json::parse(http::decode_http_response(reply).toStdString(), nullptr, false);
    if (!doc.is_object()) co_return;
    quillmarConfig.set(std::move(doc));
  } catch (const std::exception&) {
  }
}

RemoteConfig::Json RemoteConfig::whatsapp() const {
  const Json& cfg = quillmarConfig.value();
  auto it = cfg.find("whatsapp");
  if (it != cfg.end() && it->is_object()) return *it;
  return Json::object();
}

QString RemoteConfig::chatLink(const QString& idText) const {
  return quillmarChatLink(env_.chatLinkBase, whatsapp(), idText);
}

QCoro::Task<QString> RemoteConfig::idText() {
  if (env_.idText) co_return env_.idText();
  auto idCall = env_.http.bind.mainGetMyId();
  std::string id = co_await idCall;
  co_return formatID(QString::fromStdString(id));
}

QCoro::Task<> RemoteConfig::quillmarAbrirWhatsapp() {
  std::shared_ptr<bool> alive = alive_;
  // Copied before the wait, so a reload that arrives while the ID is fetched cannot change the
  // number or message of this click.
  Json chat = whatsapp();
  auto idTask = idText();
  QString id = co_await idTask;
  if (!*alive) co_return;
  // The link opener's failures are not reported.
  if (env_.openLink) env_.openLink(QUrl(quillmarChatLink(env_.chatLinkBase, chat, id), QUrl::StrictMode));
}

void RemoteConfig::quillmarRegistrarEventoAtualizacao(const Json& event) {
  if (!event.is_object()) return;
  // Each field is taken on its own: a missing or non-text value leaves the earlier one in place,
  // while an empty text does replace it.
  auto version = event.find("version");
  if (version != event.end() && version->is_string())
    quillmarUpdateVersion.set(QString::fromStdString(version->get<std::string>()));
  auto sha = event.find("sha256");
  if (sha != event.end() && sha->is_string()) quillmarUpdateSha256.set(QString::fromStdString(sha->get<std::string>()));
}

QWidget* RemoteConfig::quillmarBotaoWhatsapp(QWidget* parent) {
  auto* slot = new QWidget(parent);
  slot->setObjectName("quillmarWhatsappSlot");
  auto* layout = new QVBoxLayout(slot);
  layout->setContentsMargins(0, 0, 0, 0);
  std::weak_ptr<bool> alive = alive_;
  auto rebuild = [this, slot, layout, alive] {
    if (alive.expired()) return;
    // takeAt hands over the item but does not delete its widget, so both are deleted here. Without
    // this, each new document would add another button.
    while (QLayoutItem* item = layout->takeAt(0)) {
      delete item->widget();
      delete item;
    }
    const bool shown = quillmarWhatsappAtivo();
    slot->setVisible(shown);
    if (!shown) return;
    auto* button = new QPushButton(QString::fromUtf8("Falar com a Trelvo"), slot);
    button->setObjectName("quillmarWhatsappButton");
    button->setIcon(QIcon(chatIcon(18)));
    button->setIconSize(QSize(18, 18));
    button->setMinimumHeight(38);
    button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("QPushButton { border: 1px solid #1FAF5A; border-radius: 8px; color: #1FAF5A;"
                                         " font-size: 14pt; background: transparent; padding: 0 12px; }"
                                         "QPushButton:hover { background: rgba(31, 175, 90, 20); }"));
    // With the button as context, the connection ends together with the button, which the next
    // rebuild deletes.
    QObject::connect(button, &QPushButton::clicked, button, [this, alive] {
      if (alive.expired()) return;
      detach(quillmarAbrirWhatsapp(), &env_.http.log, "open support chat");
    });
    layout->addWidget(button);
  };
  rebuild();
  quillmarConfig.listen(slot, rebuild);
  return slot;
}

QWidget* RemoteConfig::quillmarAvisoAtualizacao(const QString& url, std::function<void()> action, QWidget* parent) {
  // The address only decides whether a notice is built; acting on it is left to action. A hidden 0
  // by 0 widget is returned rather than null, so the caller can insert the result either way.
  if (url.isEmpty()) {
    auto* none = new QWidget(parent);
    none->setObjectName("quillmarUpdateNoticeEmpty");
    none->setFixedSize(0, 0);
    none->hide();
    return none;
  }
  auto* outer = new QWidget(parent);
  outer->setObjectName("quillmarUpdateNotice");
  auto* outerLayout = new QVBoxLayout(outer);
  outerLayout->setContentsMargins(14, 14, 14, 0);

  auto* card = new QFrame(outer);
  card->setObjectName("quillmarUpdateCard");
  card->setFrameShape(QFrame::StyledPanel);
  auto* row = new QHBoxLayout(card);
  row->setContentsMargins(0, 0, 10, 10);
  row->setSpacing(10);
  auto* bar = new QFrame(card);
  bar->setObjectName("quillmarUpdateAccent");
  bar->setFixedWidth(2);
  // The strip is nothing but background: autofill paints the Window role, which is therefore set
  // to the highlight colour below.
  bar->setAutoFillBackground(true);
  QPalette pal = bar->palette();
  pal.setColor(QPalette::Window, card->palette().color(QPalette::Highlight));
  bar->setPalette(pal);
  row->addWidget(bar);

  auto* column = new QVBoxLayout();
  column->setContentsMargins(0, 10, 0, 0);
  column->setSpacing(8);
  auto* headline = new QLabel(card);
  headline->setObjectName("quillmarUpdateHeadline");
  headline->setWordWrap(true);
  QFont font = headline->font();
  font.setPixelSize(13);
  font.setWeight(QFont::DemiBold);
  headline->setFont(font);
  column->addWidget(headline);

  auto* button = new QPushButton(card);
  button->setObjectName("quillmarUpdateButton");
  button->setMinimumSize(110, 32);
  // Outlined: the label in the accent colour, as the border (the theme's button text is
  // white, which a transparent button shows on a light card).
  button->setStyleSheet(QStringLiteral("QPushButton { border: 1px solid palette(highlight); border-radius: 6px;"
                                       " padding: 0 12px; background: transparent; }"
                                       " QPushButton:enabled { color: palette(highlight); }"));
  column->addWidget(button, 0, Qt::AlignLeft);
  row->addLayout(column, 1);
  outerLayout->addWidget(card);

  std::weak_ptr<bool> alive = alive_;
  auto showVersion = [this, headline, alive] {
    if (alive.expired()) return;
    headline->setText(quillmarUpdateHeadline(quillmarUpdateVersion.value()));
  };
  auto showDownloading = [this, button, alive] {
    if (alive.expired()) return;
    const bool busy = quillmarUpdateBaixando.value();
    QString label = QString::fromUtf8("Baixando…");
    if (!busy) label = env_.translate ? env_.translate("Update") : QStringLiteral("Update");
    button->setText(label);
    button->setEnabled(!busy);
  };
  // Both run once by hand so the texts are right before the first change; afterwards each listener
  // updates only its own widget.
  showVersion();
  showDownloading();
  quillmarUpdateVersion.listen(headline, showVersion);
  quillmarUpdateBaixando.listen(button, showDownloading);
  // Calling an empty std::function throws, hence the test inside.
  QObject::connect(button, &QPushButton::clicked, button, [action = std::move(action)] {
    if (action) action();
  });
  return outer;
}

}  // namespace korvane
