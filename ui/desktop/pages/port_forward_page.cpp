/*
 * Shows the TCP tunnels of one peer, or a single row that asks the core for a new RDP connection,
 * over a session the page starts and closes itself. In the tunnel table, adding and removing go to
 * the core through the bridge; afterwards refreshTunnelConfig reads the peer's stored record again
 * and assigns tunnels_, and its listener rebuilds the rows. The rows therefore show what the
 * record holds, not what was typed. The session must be started with the dialogs in place, and
 * end() closes it once.
 */
#include "desktop/pages/port_forward_page.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include "common/debug_log.hpp"
#include "common/tasks.hpp"
#include "desktop/pages/shell_pages.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/dialogs/dialog_manager.hpp"
#include "main/dialogs/icons.hpp"
#include "main/instance_context.hpp"
#include "main/overlay_layer.hpp"
#include "main/style.hpp"
#include "main/tab_controller.hpp"
#include "main/theme.hpp"
#include "main/view_binding.hpp"
#include "models/session_model/session_ffi.hpp"

namespace korvane {

using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kPrefix = "[Port Forward] ";
constexpr char16_t kArrowForward = 0xE5C8;
const QColor kStatusGreen(0x2E, 0x8B, 0x57);
const QColor kLightRow(0xEE, 0xEE, 0xEE);
const QColor kDarkRow(0x3A, 0x3A, 0x3A);
// Shared by the arrow, the header's gap and the data rows' gap; a different width in one of them
// would put the columns out of line.
constexpr int kArrowWidth = 28;

const QRegularExpression& portPattern() {
  // Built once on first use. The alternatives go by length, so 0 to 65535 pass without leading
  // zeros: "65535" fits the last one, while "65536" and "080" fit none.
  static const QRegularExpression p(
      R"(^([0-9]|[1-9]\d|[1-9]\d{2}|[1-9]\d{3}|[1-5]\d{4}|6[0-4]\d{3}|65[0-4]\d{2}|655[0-2]\d|6553[0-5])$)");
  return p;
}

// A port of the stored record: an integer from 0 to 65535.
std::optional<int> storedPort(const Json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    // The range is tested at full width before the cast: 4294967376 would otherwise be cut to 80
    // and pass as a port.
    return u <= 65535 ? std::optional<int>(static_cast<int>(u)) : std::nullopt;
  }
  auto i = v.get<int64_t>();
  return i >= 0 && i <= 65535 ? std::optional<int>(static_cast<int>(i)) : std::nullopt;
}

QLabel* arrowLabel(QWidget* parent) {
  auto* a = new QLabel(parent);
  a->setObjectName("arrow");
  a->setFixedWidth(kArrowWidth);
  a->setAlignment(Qt::AlignCenter);
  bindView(a, [a] { a->setPixmap(materialPixmap(kArrowForward, 16, a->palette().color(QPalette::WindowText))); });
  return a;
}

// A row of cells: local port, the arrow column, remote host, remote port, action.
QHBoxLayout* rowLayout(QWidget* row) {
  auto* l = new QHBoxLayout(row);
  l->setContentsMargins(8, 4, 8, 4);
  l->setSpacing(8);
  return l;
}

void addCell(QHBoxLayout* row, QWidget* cell) { row->addWidget(cell, 1); }

}  // namespace

// The whole text: "$" alone would also let a final line end through.
bool isPortText(const QString& text) {
  // For "22" followed by a line break the match is 2 characters long and the text 3, so it fails.
  // An empty text doesn't match at all.
  QRegularExpressionMatch m = portPattern().match(text);
  return m.hasMatch() && m.capturedLength(0) == text.size();
}

// An absent result and an empty list mean different things to refreshTunnelConfig: the first says
// the record could not be used and the shown rows stay, while an empty list clears them. One bad
// entry costs only itself; the others are still returned.
std::optional<std::vector<PortForward>> tunnelsOfPeerRecord(const std::string& peerId, const std::string& recordText,
                                                            DebugLog& log) {
  Json record = Json::parse(recordText, nullptr, false);
  if (!record.is_object()) {
    log.print(std::string(kPrefix) + "the stored record of " + peerId + " is not a JSON object");
    return std::nullopt;
  }
  auto list = record.find("port_forwards");
  if (list == record.end() || !list->is_array()) {
    log.print(std::string(kPrefix) + "the stored record of " + peerId +
              (list == record.end() ? " has no \"port_forwards\"" : " has a \"port_forwards\" that is not a list"));
    return std::nullopt;
  }
  std::vector<PortForward> out;
  for (const Json& e : *list) {
    std::optional<int> local, remote;
    // The size is checked before e[1] and e[2] are read. Any other shape leaves both ports empty
    // and falls into the skip below: [8080, "db", 5432] is kept, [8080, "db", "5432"] is skipped.
    if (e.is_array() && e.size() == 3 && e[1].is_string()) {
      local = storedPort(e[0]);
      remote = storedPort(e[2]);
    }
    if (!local || !remote) {
      log.print(std::string(kPrefix) + "skipped the tunnel " + e.dump(-1, ' ', false, Json::error_handler_t::replace) +
                " of " + peerId + ": not [local port, host, remote port]");
      continue;
    }
    out.push_back({*local, e[1].get<std::string>(), *remote});
  }
  return out;
}

// Order matters here: the session needs the dialogs, the listener needs the status bar and the row
// layout, and the first read of the list needs the listener, or its result would not reach the
// table.
PortForwardPage::PortForwardPage(InstanceContext& ctx, std::shared_ptr<DesktopTabController> tabController,
                                 PortForwardPageArgs args, QWidget* parent)
    : QWidget(parent),
      ctx_(ctx),
      tabController_(std::move(tabController)),
      args_(std::move(args)),
      dialogs_(std::make_unique<OverlayDialogManager>(ctx)) {
  setObjectName("PortForwardPage:" + args_.id);
  dialogs_->setOverlayState(OverlayLayer::install(this));
  startSession();

  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(0);
  buildPrompt(l);
  auto* frame = new QFrame(this);
  frame->setObjectName("tunnelFrame");
  frame->setFrameShape(QFrame::StyledPanel);
  auto* fl = new QVBoxLayout(frame);
  fl->setContentsMargins(8, 8, 8, 8);
  auto* scroll = new QScrollArea(frame);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setWidget(args_.isRDP ? buildRdp() : buildTunnel());
  fl->addWidget(scroll);
  l->addWidget(frame, 1);
  setAutoFillBackground(true);

  tunnels_.listen(this, [this] {
    // The RDP form keeps the bar on all the time; the tunnel form shows it only with at least one
    // tunnel.
    statusBar_->setVisible(!tunnels_.empty() || args_.isRDP);
    rebuildDataRows();
  });
  statusBar_->setVisible(args_.isRDP);
  // Every build of the TCP table reads the stored list first (a rebuild of the window too).
  if (!args_.isRDP) bindView(this, [this] { refreshTunnelConfig(); });

  // The window's title follows the tab once the page is on screen.
  QPointer<PortForwardPage> self(this);
  QTimer::singleShot(0, this, [self] {
    if (self && self->tabController_ && self->tabController_->onTabSelected)
      self->tabController_->onTabSelected(self->args_.id);
  });
}

PortForwardPage::~PortForwardPage() { end(); }

// The environment must be wired completely before it is moved into the FFI. The session is then
// started, and registered under a tag made from the peer id, which end() uses to find it again.
void PortForwardPage::startSession() {
  SessionEnv env;
  env.log = &ctx_.log();
  env.renderTextures = false;
  wireSessionEnv(ctx_, *dialogs_, env);
  const std::string id = args_.id.toStdString();
  ffi_ = std::make_shared<FFI>(ctx_.platformFFI(), QUuid::createUuid(), id, std::move(env));
  StartOptions o;
  o.isPortForward = true;
  o.isRdp = args_.isRDP;
  o.password = args_.password;
  o.isSharedPassword = args_.isSharedPassword;
  o.forceRelay = args_.forceRelay;
  o.connToken = args_.connToken;
  ffi_->start(id, std::move(o));
  ctx_.registry().put<FFI>(ffi_, registryTag(args_.id));
  ctx_.log().print("Port forward page init success with id " + id);
}

void PortForwardPage::end() {
  // A second call does nothing, so the session is closed just once.
  if (ended_) return;
  ended_ = true;
  // The task holds its own share of the session, because the page and its ffi_ may be gone before
  // the close has finished.
  std::shared_ptr<FFI> ffi = ffi_;
  spawn([ffi]() -> QCoro::Task<> { co_await ffi->close(); }, &ctx_.log(), "closing the port-forward session");
  dialogs_->dismissAll();
  // Only this page's session: a newer page of the same peer may have taken the tag.
  if (ctx_.registry().tryFind<FFI>(registryTag(args_.id)) == ffi_) ctx_.registry().remove<FFI>(registryTag(args_.id));
}

// A failed read or an unusable record leaves tunnels_ as it was, so the table keeps its last rows
// instead of going blank.
void PortForwardPage::refreshTunnelConfig() {
  std::string record;
  try {
    record = ctx_.bind().mainGetPeerSync(args_.id.toStdString());
  } catch (const std::exception& e) {
    ctx_.log().print(std::string(kPrefix) + "reading the stored record of " + args_.id.toStdString() +
                     " failed: " + e.what());
    return;
  }
  if (auto list = tunnelsOfPeerRecord(args_.id.toStdString(), record, ctx_.log())) tunnels_.assign(std::move(*list));
}

// The fields are read before the wait, so typing during it doesn't alter the tunnel being added.
QCoro::Task<> PortForwardPage::addTunnel() {
  bool localOk = false, remoteOk = false;
  const int local = localPort_->text().toInt(&localOk);
  const int remote = remotePort_->text().toInt(&remoteOk);
  if (!localOk || !remoteOk) co_return;
  const QString host = remoteHost_->text();
  const QString trimmed = host.trimmed();
  // An empty host means localhost, which the field shows as its hint; one made of blanks alone is
  // not accepted; " db " is sent as "db".
  if (!host.isEmpty() && trimmed.isEmpty()) co_return;
  const std::string target = trimmed.isEmpty() ? std::string("localhost") : trimmed.toStdString();
  // Members, ctx_ included, may be used after the wait only if self still holds; the copied ffi
  // keeps the session object alive meanwhile.
  QPointer<PortForwardPage> self(this);
  std::shared_ptr<FFI> ffi = ffi_;
  auto pending = ctx_.bind().sessionAddPortForward(ffi->sessionId(), local, target, remote);
  bool added = true;
  try {
    co_await pending;
  } catch (const Cancelled&) {
    // Cancellation is passed on before the general handler can log it as a refused tunnel.
    throw;
  } catch (const std::exception& e) {
    added = false;
    if (self)
      ctx_.log().print(std::string(kPrefix) + "adding the tunnel " + std::to_string(local) + " -> " + target + ":" +
                       std::to_string(remote) + " failed: " + e.what());
  }
  if (!self) co_return;
  // A refused tunnel stays in the fields, to be mended.
  if (added) {
    localPort_->clear();
    remoteHost_->clear();
    remotePort_->clear();
  }
  // Runs after a failure too, so the record is read again whatever the outcome.
  refreshTunnelConfig();
}

// The local port alone names the tunnel to the core. The row isn't removed here; it goes when the
// record read afterwards no longer lists it.
QCoro::Task<> PortForwardPage::removeTunnel(int localPort) {
  QPointer<PortForwardPage> self(this);
  std::shared_ptr<FFI> ffi = ffi_;
  auto pending = ctx_.bind().sessionRemovePortForward(ffi->sessionId(), localPort);
  try {
    co_await pending;
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    if (self)
      ctx_.log().print(std::string(kPrefix) + "removing the tunnel " + std::to_string(localPort) + " failed: " +
                       e.what());
  }
  if (self) refreshTunnelConfig();
}

void PortForwardPage::newRdp() {
  detachAwait(ctx_.bind().sessionNewRdp(ffi_->sessionId()), &ctx_.log(), std::string(kPrefix) + "new RDP");
}

void PortForwardPage::buildPrompt(QVBoxLayout* into) {
  statusBar_ = new QWidget(this);
  statusBar_->setObjectName("statusBar");
  statusBar_->setAutoFillBackground(true);
  QPalette p = statusBar_->palette();
  p.setColor(QPalette::Window, kStatusGreen);
  statusBar_->setPalette(p);
  statusBar_->setStyleSheet("QWidget#statusBar { background: " + kStatusGreen.name() + "; }");
  auto* l = new QVBoxLayout(statusBar_);
  l->setContentsMargins(12, 8, 12, 8);
  l->setSpacing(2);
  auto* listening = new QLabel(statusBar_);
  listening->setObjectName("listening");
  listening->setStyleSheet("color: white;");
  bindText(listening, translated(ctx_, "Listening ..."));
  auto* tip = new QLabel(statusBar_);
  tip->setObjectName("tip");
  tip->setWordWrap(true);
  tip->setStyleSheet("color: #DDDDDD; font-size: 11px;");
  bindText(tip, translated(ctx_, "not_close_tcp_tip"));
  l->addWidget(listening);
  l->addWidget(tip);
  into->addWidget(statusBar_);
}

// Lays out four cells whatever the number of titles; the RDP form passes three, and the empty
// fourth keeps the header in step with its row.
QWidget* PortForwardPage::buildHeader(const std::vector<QString>& titles) {
  auto* row = new QWidget;
  row->setObjectName("header");
  auto* l = rowLayout(row);
  for (std::size_t i = 0; i < 4; ++i) {
    auto* t = new QLabel(row);
    if (i < titles.size()) {
      t->setObjectName(titles[i]);
      bindText(t, translated(ctx_, titles[i]));
      setTextStyle(t, TextStyle::titleSmall);
    }
    addCell(l, t);
    if (i == 0) {
      auto* gap = new QWidget(row);
      gap->setFixedWidth(kArrowWidth);
      l->addWidget(gap);
    }
  }
  return row;
}

QLineEdit* PortForwardPage::buildTunnelInputCell(const QString& hint, bool port) {
  auto* f = new QLineEdit;
  if (!hint.isEmpty()) f->setPlaceholderText(hint);
  if (port) {
    // An edit that leaves anything but a port empties the field.
    QObject::connect(f, &QLineEdit::textEdited, f, [f](const QString& text) {
      // The signal comes from the user's edits only, not from clear(), so this does not call
      // itself again. Going from "6553" to "65536" empties the whole field.
      if (!isPortText(text)) f->clear();
    });
  }
  return f;
}

QWidget* PortForwardPage::buildTunnelAddRow() {
  auto* row = new QWidget;
  row->setObjectName("addRow");
  auto* l = rowLayout(row);
  localPort_ = buildTunnelInputCell(QString(), true);
  localPort_->setObjectName("localPort");
  remoteHost_ = buildTunnelInputCell("localhost", false);
  remoteHost_->setObjectName("remoteHost");
  remotePort_ = buildTunnelInputCell(QString(), true);
  remotePort_->setObjectName("remotePort");
  addButton_ = new QPushButton(row);
  addButton_->setObjectName("Add");
  bindText(addButton_, translated(ctx_, "Add"));
  QObject::connect(addButton_, &QPushButton::clicked, this, [this] {
    detach(addTunnel(), &ctx_.log(), std::string(kPrefix) + "add");
  });
  addCell(l, localPort_);
  l->addWidget(arrowLabel(row));
  addCell(l, remoteHost_);
  addCell(l, remotePort_);
  addCell(l, addButton_);
  return row;
}

QWidget* PortForwardPage::buildTunnelDataRow(const PortForward& tunnel, int index) {
  auto* row = new QWidget;
  row->setObjectName("tunnel:" + QString::number(tunnel.localPort));
  row->setAutoFillBackground(true);
  // The first, third, ... rows are grey; the others keep the page's background.
  if (index % 2 == 0)
    bindColor(row, QPalette::Window, [row] { return windowIsDark(row->window()) ? kDarkRow : kLightRow; });
  auto* l = rowLayout(row);
  auto text = [row](const QString& t, const char* name) {
    auto* label = new QLabel(t, row);
    label->setObjectName(name);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
  };
  addCell(l, text(QString::number(tunnel.localPort), "localPort"));
  auto* gap = new QWidget(row);
  gap->setFixedWidth(kArrowWidth);
  l->addWidget(gap);
  addCell(l, text(QString::fromStdString(tunnel.remoteHost), "remoteHost"));
  addCell(l, text(QString::number(tunnel.remotePort), "remotePort"));
  auto* del = new QPushButton(row);
  del->setObjectName("delete");
  setButtonStyle(del, ButtonStyle::text);
  del->setFixedWidth(32);
  bindView(del, [del] {
    del->setIcon(materialIcon(MaterialIcon::close, 18, del->palette().color(QPalette::ButtonText)));
  });
  // Copied by value, because the tunnel is a reference into the list that the next refresh
  // replaces.
  const int port = tunnel.localPort;
  QObject::connect(del, &QPushButton::clicked, this, [this, port] {
    detach(removeTunnel(port), &ctx_.log(), std::string(kPrefix) + "remove");
  });
  // The wrapper takes the cell's share of the width, so the narrow button can sit at its left
  // edge.
  auto* action = new QWidget(row);
  auto* al = new QHBoxLayout(action);
  al->setContentsMargins(0, 0, 0, 0);
  al->addWidget(del);
  al->addStretch(1);
  addCell(l, action);
  return row;
}

void PortForwardPage::rebuildDataRows() {
  // The RDP form does not make rows_, so there is nothing to fill. Otherwise all rows are built
  // anew and the index starts again at 0, which keeps the striping regular after a removal.
  if (!rows_) return;
  for (auto& r : dataRows_)
    if (r) retireView(r);
  dataRows_.clear();
  int i = 0;
  for (const PortForward& t : tunnels_.items()) {
    QWidget* row = buildTunnelDataRow(t, i++);
    rows_->addWidget(row);
    dataRows_.push_back(row);
  }
}

std::vector<QWidget*> PortForwardPage::dataRows() const {
  std::vector<QWidget*> out;
  for (auto& r : dataRows_)
    if (r) out.push_back(r);
  return out;
}

// Makes rows_ the layout that rebuildDataRows fills, empty at first; the final stretch keeps the
// rows at the top.
QWidget* PortForwardPage::buildTunnel() {
  auto* table = new QWidget;
  table->setObjectName("tunnelTable");
  auto* l = new QVBoxLayout(table);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(0);
  l->addWidget(buildHeader({"Local Port", "Remote Host", "Remote Port", "Action"}));
  l->addWidget(buildTunnelAddRow());
  auto* rows = new QWidget(table);
  rows_ = new QVBoxLayout(rows);
  rows_->setContentsMargins(0, 0, 0, 0);
  rows_->setSpacing(0);
  l->addWidget(rows);
  l->addStretch(1);
  return table;
}

// A fixed row with no stored list behind it; rows_ and the input fields are not made in this form.
QWidget* PortForwardPage::buildRdp() {
  auto* table = new QWidget;
  table->setObjectName("rdpTable");
  auto* l = new QVBoxLayout(table);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(0);
  l->addWidget(buildHeader({"Local Port", "Remote Host", "Remote Port"}));
  auto* row = new QWidget(table);
  row->setObjectName("rdpRow");
  auto* rl = rowLayout(row);
  rdpButton_ = new QPushButton(row);
  rdpButton_->setObjectName("New RDP");
  bindText(rdpButton_, translated(ctx_, "New RDP"));
  QObject::connect(rdpButton_, &QPushButton::clicked, this, [this] { newRdp(); });
  addCell(rl, rdpButton_);
  rl->addWidget(arrowLabel(row));
  addCell(rl, new QLabel("localhost", row));
  addCell(rl, new QLabel("RDP", row));
  // Fills the fourth column so that the row has as many cells as the header.
  addCell(rl, new QWidget(row));
  l->addWidget(row);
  l->addStretch(1);
  return table;
}

}  // namespace korvane
