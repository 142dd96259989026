/*
 * Draws a movable chat window, a statistics panel and an input-blocking layer over an underlying
 * widget. BlockableOverlay stacks the underlying widget and the blocking layer, and hands itself
 * to BlockableOverlayState as the host. applyFfi registers that state with the chat model, whose
 * insert callback then creates a DraggableChatWindow on the host. Moves pass through
 * DraggableRules, which computes positions without touching widgets, into a DraggableKeyPosition,
 * which holds the current point and writes it to a local option after a delay. QualityMonitor
 * stands apart from this and redraws itself when its model notifies it.
 */
#include "desktop/widgets/remote_overlays.hpp"

#include <QEvent>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QToolButton>
#include <QUuid>
#include <QVBoxLayout>

#include <charconv>
#include <cmath>

#include "common/tasks.hpp"
#include "common/widgets/chat_page.hpp"
#include "common/widgets/custom_app_bar.hpp"
#include "generated_bridge/korvane_impl.hpp"
#include "main/dialogs/icons.hpp"
#include "main/dialogs/dialog_manager.hpp"
#include "main/instance_context.hpp"
#include "main/overlay_layer.hpp"
#include "main/theme.hpp"
#include "main/translate.hpp"
#include "models/session_model/quality_monitor_model.hpp"
#include "models/session_model/session_ffi.hpp"

namespace korvane {

// ---- stored positions ----

std::string storedPositionText(QPointF p) {
  // to_chars ignores the locale, so the decimal separator is a point and cannot be confused with
  // the comma between the two numbers. It writes the shortest text that reads back as the same
  // double: (12.5, 40) becomes "12.5,40".
  auto one = [](double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
  };
  return one(p.x()) + "," + one(p.y());
}

// Accepts exactly two finite numbers with one comma between them. "12.5,40" gives a point; "12",
// "1,2,3", "1," and "1, 2" give nullopt, the last because from_chars does not skip blanks.
std::optional<QPointF> parseStoredPosition(const std::string& text) {
  const auto comma = text.find(',');
  if (comma == std::string::npos || text.find(',', comma + 1) != std::string::npos) return std::nullopt;
  auto number = [](std::string_view s) -> std::optional<double> {
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The end pointer must reach the end of the piece, or "12px" would pass as 12. from_chars also
    // reads "inf" and "nan", hence the finite check.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
  };
  auto x = number(std::string_view(text).substr(0, comma));
  auto y = number(std::string_view(text).substr(comma + 1));
  if (!x || !y) return std::nullopt;
  return QPointF(*x, *y);
}

// Moves the box by delta and stops it at the window edges. With a box 250 wide in a window 1000
// wide, x = 740 and a delta of 20 give 760; 760 + 250 exceeds 1000, so x becomes 750. Unlike
// adjust, it keeps no margin at the bottom.
QPointF DraggableRules::drag(QPointF position, QPointF delta, QSizeF box, QSizeF window) {
  double x = position.x() + delta.x();
  if (x + box.width() > window.width()) x = window.width() - box.width();
  else if (x < 0) x = 0;
  double y = position.y() + delta.y();
  if (y + box.height() > window.height()) y = window.height() - box.height();
  else if (y < 0) y = 0;
  return {x, y};
}

// Brings a position back into the window, for instance after the window shrank. Only the box is
// scaled; position and window are taken as they are.
QPointF DraggableRules::adjust(QPointF position, QSizeF box, double scale, QSizeF window) {
  double x = position.x(), y = position.y();
  const double w = box.width() * scale, h = box.height() * scale;
  if (x + w > window.width()) x = window.width() - w;
  if (y + h > window.height() - kDraggableBottomMargin) y = window.height() - kDraggableBottomMargin - h;
  // The zero checks come last so that a box larger than the window keeps its top left corner in
  // view: width 250 in a window of 200 gives x = -50, then 0.
  if (x < 0) x = 0;
  if (y < 0) y = 0;
  return {x, y};
}

// Lifts the box above an inset at the bottom and puts it back when the inset is gone. The state
// carries the previous call's result, so it must be the same object from call to call.
QPointF DraggableRules::avoidKeyboard(KeyboardState& state, QPointF position, double boxHeight, double bottomInset,
                                      double windowHeight) {
  const bool visible = bottomInset != 0;
  QPointF result = position;
  // Remembers the top on the change from hidden to visible only; later calls see an already lifted
  // box and would overwrite the place to return to.
  if (!state.visible && visible) state.savedTop = position.y();
  if (state.lastInset > 0 && bottomInset == 0) result = {position.x(), state.savedTop};
  // Needs the inset to have been visible on the previous call too, so the lift starts with the
  // second non-zero inset. Window 800, box 350, inset 300, top 400: the sum 1050 exceeds 800, so
  // the top becomes 150. Inset 0 then brings back 400.
  if (state.visible && visible && bottomInset + boxHeight + position.y() > windowHeight)
    result = {position.x(), windowHeight - (bottomInset + boxHeight)};
  state.visible = visible;
  state.lastInset = bottomInset;
  return result;
}

// Reads the stored position and remembers the context, without which update changes memory only.
// An empty or unreadable option leaves the invalid position, which lets initialised put in a
// starting point.
void DraggableKeyPosition::load(InstanceContext& ctx) {
  ctx_ = &ctx;
  const std::string text = ctx.bind().getLocalVantileOption(key_);
  pos_ = kInvalidDraggablePosition;
  if (text.empty()) return;
  if (auto p = parseStoredPosition(text)) {
    pos_ = *p;
    return;
  }
  // The stored text goes into the log, so it is cut to 64 bytes and its control characters, line
  // breaks included, become question marks to keep the entry on one line.
  std::string shown = text.substr(0, 64);
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 0x20) c = '?';
  ctx.log().print(key_ + ": the stored position \"" + shown + "\" is not two finite numbers; it counts as never stored");
}

// The new position counts at once, while the write waits 500 ms so that a drag does not have to
// write at each step. The callback reads pos_ when it fires, not p, so it stores the latest
// position.
void DraggableKeyPosition::update(QPointF p) {
  pos_ = p;
  if (!ctx_) return;
  InstanceContext* ctx = ctx_;
  store_ = singleShot(ctx->timers(), 500, [this, ctx] {
    ++stores_;
    detachAwait(ctx->bind().setLocalVantileOption(key_, storedPositionText(pos_)), &ctx->log(), key_);
  });
}

void DraggableKeyPosition::tryAdjust(double w, double h, double scale, QSizeF window) {
  const QPointF adjusted = DraggableRules::adjust(pos_, {w, h}, scale, window);
  // An unchanged position causes no update, so a rebuild that moves nothing starts no write.
  if (adjusted != pos_) update(adjusted);
}

void DraggablePositions::load(InstanceContext& ctx) {
  chat.load(ctx);
  mobile.load(ctx);
  iOS.load(ctx);
}

// Creates the positions on first use and shares them through the context's registry afterwards. It
// does not load them: until load runs on them, moves are not stored.
DraggablePositions& draggablePositions(InstanceContext& ctx) {
  if (auto p = ctx.registry().tryFind<DraggablePositions>()) return *p;
  return *ctx.registry().put(std::make_shared<DraggablePositions>());
}

// ---- Draggable ----

Draggable::Draggable(QWidget* host, DraggableKeyPosition& position, QSizeF size, bool checkKeyboard,
                     bool checkScreenSize, ChatModel* chatModel, Builder builder)
    : QWidget(host),
      position_(position),
      size_(size),
      checkKeyboard_(checkKeyboard),
      checkScreenSize_(checkScreenSize),
      chatModel_(chatModel) {
  setFixedSize(size.toSize());
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // The builder receives the pan callback and decides which part of its widget acts as the drag
  // handle.
  if (builder) layout->addWidget(builder([this](QPointF d) { panUpdate(d); }));
  // Watching the host lets eventFilter place the box again when the host is resized.
  if (host) host->installEventFilter(this);
  rebuild();
  show();
}

QSizeF Draggable::hostSize() const { return parentWidget() ? QSizeF(parentWidget()->size()) : QSizeF(size()); }

void Draggable::setBottomInset(double inset) {
  inset_ = inset;
  rebuild();
}

// Recomputes the position from the inset and the host size, then applies it. The keyboard rule
// goes first so that the screen check has the last word, for example when the lift gives a
// negative top.
void Draggable::rebuild() {
  if (checkKeyboard_) {
    const QPointF p = DraggableRules::avoidKeyboard(keyboard_, position_.pos(), size_.height(), inset_,
                                                    hostSize().height());
    if (p != position_.pos()) position_.update(p);
  }
  if (checkScreenSize_) position_.tryAdjust(size_.width(), size_.height(), 1, hostSize());
  move(position_.pos().toPoint());
  raise();
}

void Draggable::panUpdate(QPointF delta) {
  const QPointF p = DraggableRules::drag(position_.pos(), delta, size_, hostSize());
  position_.update(p);
  move(p.toPoint());
  // The model is told of drags only; moves made by rebuild are not passed on to it.
  if (chatModel_) chatModel_->setChatWindowPosition(p.toPoint());
}

bool Draggable::eventFilter(QObject* watched, QEvent* e) {
  if (watched == parentWidget() && e->type() == QEvent::Resize) rebuild();
  return QWidget::eventFilter(watched, e);
}

// ---- chat window ----

namespace {

// Uses the starting point only if no position is known yet. It runs while the base class arguments
// are evaluated, because the Draggable constructor already reads the position in rebuild.
DraggableKeyPosition& initialised(DraggableKeyPosition& p, QPointF chatInitPos) {
  if (p.isInvalid()) p.update(chatInitPos);
  return p;
}

// A widget's event filter does not see events delivered to its children, so the filter goes on
// each descendant as well as on the root.
void watchPresses(QWidget* root, QObject* filter) {
  root->installEventFilter(filter);
  for (QWidget* w : root->findChildren<QWidget*>()) w->installEventFilter(filter);
}

}  // namespace

DraggableChatWindow::DraggableChatWindow(QWidget* host, QPointF chatInitPos, ChatModel& model,
                                         DraggableKeyPosition& position)
    : Draggable(host, initialised(position, chatInitPos), {250, 350}, true, true, &model,
                [&model](std::function<void(QPointF)> onPan) -> QWidget* {
                  // Runs inside the Draggable constructor, before model_ and the other members of
                  // this class exist. That is why it captures the model parameter and not this.
                  auto* page = new QFrame;
                  page->setObjectName("ChatWindow");
                  page->setFrameShape(QFrame::Box);
                  auto* column = new QVBoxLayout(page);
                  column->setContentsMargins(1, 1, 1, 1);
                  column->setSpacing(0);
                  auto* bar = new QWidget;
                  auto* row = new QHBoxLayout(bar);
                  row->setContentsMargins(8, 0, 4, 0);
                  // The chat-bubble outline of the icon font.
                  auto* icon = new QLabel(QString(QChar(0xE0CB)));
                  icon->setObjectName("ChatIcon");
                  icon->setFont(iconFont(icon->font(), 18));
                  auto* title = new QLabel;
                  title->setObjectName("ChatTitle");
                  title->setTextFormat(Qt::PlainText);
                  title->setText(model.windowEnv().translate ? model.windowEnv().translate("Chat") : QString("Chat"));
                  auto* heading = new QWidget;
                  auto* headingRow = new QHBoxLayout(heading);
                  headingRow->setContentsMargins(0, 0, 0, 0);
                  headingRow->addWidget(icon);
                  headingRow->addWidget(title);
                  // The effect sits on the heading, so icon and title fade together to 0.4 without
                  // focus while the close button stays at full strength.
                  auto* opacity = new QGraphicsOpacityEffect(heading);
                  heading->setGraphicsEffect(opacity);
                  auto focusShown = [opacity, &model] { opacity->setOpacity(model.chatWindowFocused.value() ? 1.0 : 0.4); };
                  focusShown();
                  model.chatWindowFocused.listen(heading, focusShown);
                  row->addWidget(heading);
                  row->addStretch(1);
                  auto* close = new QToolButton;
                  close->setObjectName("Close");
                  close->setToolTip("Close");
                  close->setText(tabbarGlyph(QString(QChar(0xE668))));
                  close->setFont(iconFont(close->font(), 16));
                  close->setAutoRaise(true);
                  QObject::connect(close, &QToolButton::clicked, close, [&model] { model.hideChatWindowOverlay(); });
                  row->addWidget(close);
                  auto* appBar = new CustomAppBar(bar, [onPan](QPointF d) { onPan(d); });
                  appBar->setFixedHeight(38);
                  column->addWidget(appBar);
                  column->addWidget(new ChatPage(model), 1);
                  return page;
                }),
      model_(model) {
  setObjectName("DraggableChatWindow");
  // The builder could not set these members, so they are looked up by object name. The names given
  // there, and those used in applyColors, must stay in step.
  title_ = findChild<QLabel*>("ChatTitle");
  close_ = findChild<QWidget*>("Close");
  watchPresses(this, this);
  applyColors();
}

// The palette a style sheet puts back when it polishes a widget again is the one the widget
// had when it came, not the window's theme: the colours are set from the theme instead, at
// every change of it.
void DraggableChatWindow::applyColors() {
  auto* frame = findChild<QFrame*>("ChatWindow");
  auto* icon = findChild<QLabel*>("ChatIcon");
  // A style or palette change can only be answered once the constructor has found its widgets.
  if (!frame || !title_ || !icon || !close_) return;
  const ThemeData& theme = MyTheme::of(this);
  const QString text = theme.palette.color(QPalette::WindowText).name(QColor::HexArgb);
  auto paint = [](QWidget* w, const QString& sheet) {
    // Setting a sheet is itself a change of style: only a new one is set.
    if (w->styleSheet() != sheet) w->setStyleSheet(sheet);
  };
  paint(frame, QStringLiteral("QFrame#ChatWindow { background: %1; border: 1px solid %2; }")
                   .arg(theme.pageBackground.name(QColor::HexArgb), text));
  paint(title_, QStringLiteral("color: %1;").arg(text));
  paint(icon, QStringLiteral("color: %1;").arg(text));
  paint(close_, QStringLiteral("QToolButton { color: %1; }").arg(text));
}

void DraggableChatWindow::changeEvent(QEvent* e) {
  Draggable::changeEvent(e);
  if (e->type() == QEvent::PaletteChange || e->type() == QEvent::StyleChange) applyColors();
}

bool DraggableChatWindow::eventFilter(QObject* watched, QEvent* e) {
  if (e->type() == QEvent::MouseButtonPress) {
    // The host is watched by this filter too, for its resizes, so presses on it arrive here and
    // have to be told apart from those inside the window. The press is not consumed and still
    // reaches its widget.
    auto* w = qobject_cast<QWidget*>(watched);
    // A press inside the chat window gives it the attention again.
    if (w && (w == this || isAncestorOf(w))) model_.onChatWindowPressed();
  }
  return Draggable::eventFilter(watched, e);
}

// ---- quality monitor ----

QualityMonitor::QualityMonitor(QualityMonitorModel& model, QWidget* parent) : QWidget(parent), model_(model) {
  setObjectName("QualityMonitor");
  // A plain QWidget subclass paints a style sheet background only with this attribute. The
  // #QualityMonitor selector keeps that background off the labels.
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet("#QualityMonitor { background: rgba(0, 0, 0, 0.55); border-radius: 4px; }");
  setMaximumWidth(200);
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(8, 6, 8, 6);
  grid->setHorizontalSpacing(0);
  grid->setVerticalSpacing(2);
  grid->setColumnStretch(0, 8);
  grid->setColumnStretch(1, 1);
  grid->setColumnStretch(2, 8);
  grid->setColumnMinimumWidth(1, 8);
  // The order must match the rows from qualityMonitorRows, since rebuild pairs them by index. Each
  // text is also the object name that value() searches for.
  const char* labels[] = {"Speed", "FPS", "Delay", "Target Bitrate", "Codec", "Chroma"};
  for (int i = 0; i < 6; ++i) {
    auto* l = new QLabel(labels[i]);
    l->setTextFormat(Qt::PlainText);
    l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    l->setStyleSheet("color: #D3D3D3;");
    auto* v = new QLabel;
    v->setObjectName(labels[i]);
    v->setTextFormat(Qt::PlainText);
    v->setStyleSheet(i == 2 ? "color: #4CAF50;" : "color: white;");
    grid->addWidget(l, i, 0);
    grid->addWidget(v, i, 2);
    rows_.emplace_back(l, v);
  }
  model_.listen(this, [this] { rebuild(); });
  rebuild();
}

QLabel* QualityMonitor::value(const QString& label) const { return findChild<QLabel*>(label); }

// adjustSize in rebuild relies on this hint, so a hidden monitor takes no room in a layout.
QSize QualityMonitor::sizeHint() const { return model_.show ? QWidget::sizeHint() : QSize(0, 0); }

void QualityMonitor::rebuild() {
  if (!model_.show) {
    setFixedSize(0, 0);
    hide();
    return;
  }
  // Lifts the fixed 0 x 0 size left by the hidden state; otherwise adjustSize could not make the
  // widget grow again.
  setMinimumSize(0, 0);
  setMaximumSize(200, QWIDGETSIZE_MAX);
  const auto shown = qualityMonitorRows(model_.data);
  for (std::size_t i = 0; i < rows_.size() && i < shown.size(); ++i) {
    QLabel* v = rows_[i].second;
    v->setText(QString::fromStdString(shown[i].second));
    // One line each, shrinking to fit down to 12 px.
    for (QLabel* l : {rows_[i].first, v}) {
      // Each pass starts again at 14 px so that a text that got shorter regains its size. The
      // limit of 88 px is half of what 200 leaves after 16 px of margins and the 8 px middle
      // column. At 12 px the loop ends even if the text is wider.
      QFont f = l->font();
      int px = 14;
      f.setPixelSize(px);
      while (px > 12 && QFontMetrics(f).horizontalAdvance(l->text()) > 88) f.setPixelSize(--px);
      l->setFont(f);
    }
  }
  adjustSize();
  show();
}

// ---- blockable overlay ----

BlockableOverlayState::BlockableOverlayState(InstanceContext* ctx)
    : key_(QUuid::createUuid().toString(QUuid::WithoutBraces)), ctx_(ctx) {}

QMetaObject::Connection BlockableOverlayState::addMiddleBlockedListener(QObject* context, std::function<void(bool)> fn) {
  return middleBlocked.listen(context, [this, fn = std::move(fn)] { fn(middleBlocked.value()); });
}

// attachHost and applyFfi may come in either order: each installs the overlay layer for the
// dialogs only when both host and dialog manager are known, so the later call does it.
void BlockableOverlayState::attachHost(QWidget* overlayHost) {
  host = overlayHost;
  if (dialogs_ && host) dialogs_->setOverlayState(OverlayLayer::install(host));
}

void BlockableOverlayState::applyFfi(FFI& ffi, OverlayDialogManager* dialogs) {
  dialogs_ = dialogs;
  if (dialogs_ && host) dialogs_->setOverlayState(OverlayLayer::install(host));
  ChatOverlayHost* self = this;
  // Holds a plain pointer, since a shared_ptr to this object stored in its own member would keep
  // it alive forever. Clearing middleBlocked notifies the listeners, and BlockableOverlay then
  // hides the layer.
  middleBlockedClick = [self] { self->middleBlocked.set(false); };
  // Returns the function that removes the window, or an empty one without a host, so the caller
  // must test it. The given position matters only if the chat has no position yet.
  insert = [this](ChatModel& model, QPoint position, int, int) -> std::function<void()> {
    if (!host) return {};
    DraggableKeyPosition& p = ctx_ ? draggablePositions(*ctx_).chat : ownChatPosition_;
    auto* window = new DraggableChatWindow(host, position, model, p);
    chatWindow_ = window;
    // The host owns the window and may destroy it first; the guarded pointer then turns the
    // removal into a no-op. deleteLater waits for the event loop, so a removal started by one of
    // the window's own events does not destroy it during that event.
    QPointer<DraggableChatWindow> alive(window);
    return [alive] {
      if (!alive) return;
      alive->hide();
      alive->deleteLater();
    };
  };
  // shared_from_this requires that a shared_ptr already owns this state, so applyFfi cannot be
  // called from the constructor.
  ffi.chatModel().setOverlayState(shared_from_this());
}

BlockableOverlay::BlockableOverlay(QWidget* underlying, std::shared_ptr<BlockableOverlayState> state, QWidget* parent)
    : QWidget(parent), underlying_(underlying), state_(std::move(state)) {
  setObjectName("BlockableOverlay");
  if (underlying_) underlying_->setParent(this);
  // Created after the underlying widget is adopted, because later children are stacked above
  // earlier ones.
  middle_ = new QWidget(this);
  middle_->setObjectName("MiddleLayer");
  middle_->installEventFilter(this);
  middle_->setVisible(state_->middleBlocked.value());
  state_->attachHost(this);
  state_->addMiddleBlockedListener(this, [this](bool blocked) {
    middle_->setVisible(blocked);
    if (blocked) {
      // Raising in this order leaves the chat window above the blocking layer, so it stays usable
      // while the underlying widget is covered.
      middle_->raise();
      if (auto* w = state_->chatWindow()) w->raise();
    }
  });
}

void BlockableOverlay::resizeEvent(QResizeEvent* e) {
  // No layout manages these children, so both are stretched over the whole area by hand.
  if (underlying_) underlying_->setGeometry(rect());
  middle_->setGeometry(rect());
  QWidget::resizeEvent(e);
}

bool BlockableOverlay::eventFilter(QObject* watched, QEvent* e) {
  if (watched == middle_ && e->type() == QEvent::MouseButtonPress) {
    if (state_->middleBlockedClick) state_->middleBlockedClick();
    // The press that lifts the block is consumed here and does not also act as a click elsewhere.
    // Moves and releases on the layer are swallowed below for the same reason.
    return true;
  }
  if (watched == middle_ && (e->type() == QEvent::MouseButtonRelease || e->type() == QEvent::MouseMove)) return true;
  return QWidget::eventFilter(watched, e);
}

}  // namespace korvane
