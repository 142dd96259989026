#include "common/widgets/chat_page.hpp"

#include <QAction>
#include <QClipboard>
#include <QEvent>
#include <QGuiApplication>
#include <QPaintEvent>
#include <QPainter>
#include <QTextLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextDocument>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <memory>

#include "main/theme.hpp"
#include "main/style.hpp"

namespace korvane {

namespace {

constexpr int kScrollButtonDistance = 200;
constexpr int kInputPadding = 10;

QString colourName(QRgb c) { return QColor::fromRgba(c).name(QColor::HexRgb); }

// The width of the text's longest line unwrapped (a long text is wrapped anyway, so only
// its start is measured); the bubble grows to it before it wraps.
int naturalWidth(const QString& text, const QFont& font) {
  const QFontMetrics m(font);
  int widest = 0;
  for (const QString& line : text.left(4096).split('\n')) widest = std::max(widest, m.horizontalAdvance(line));
  return widest + 2;
}

// Texts longer than this are drawn by a view of their own: the label would lay the whole
// text out again at every layout pass, and a long run without breaks costs it seconds.
constexpr int kLabelLimit = 16 * 1024;
constexpr int kChunk = 1024;

// A long text in pieces of about 1 KiB, each laid out on its own (a break inside a piece
// is found within it), cached for the widths asked for, and only the visible pieces are
// painted. The whole text is copied from its context menu.
class LongChatText : public QWidget {
 public:
  LongChatText(const QString& text, QWidget* parent) : QWidget(parent), text_(text) {
    setObjectName("ChatText");
    QSizePolicy p(QSizePolicy::Preferred, QSizePolicy::Preferred);
    p.setHeightForWidth(true);
    setSizePolicy(p);
    setContextMenuPolicy(Qt::ActionsContextMenu);
    auto* copy = new QAction(QStringLiteral("Copy"), this);
    connect(copy, &QAction::triggered, this, [this] { QGuiApplication::clipboard()->setText(text_); });
    addAction(copy);
    for (qsizetype at = 0; at < text_.size();) {
      qsizetype n = std::min<qsizetype>(kChunk, text_.size() - at);
      if (at + n < text_.size()) {
        // End the piece after a line break or a blank near its end when there is one.
        for (qsizetype k = n; k > n - 128 && k > 0; --k)
          if (text_[at + k - 1].isSpace()) {
            n = k;
            break;
          }
        // Never cut a surrogate pair.
        if (text_[at + n - 1].isHighSurrogate()) --n;
      }
      pieces_.push_back(text_.mid(at, n));
      at += n;
    }
  }
  const QString& text() const { return text_; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int w) const override { return layoutFor(w).height; }
  // Only the width the layout gives is laid out: the hint takes the last height known.
  QSize sizeHint() const override {
    return {200, cache_.empty() ? fontMetrics().lineSpacing() : cache_.back().second->height};
  }
  QSize minimumSizeHint() const override { return {40, fontMetrics().lineSpacing()}; }

 protected:
  void paintEvent(QPaintEvent* e) override {
    const Layout& l = layoutFor(width());
    QPainter painter(this);
    painter.setPen(Qt::white);  // on the bubble
    const QRect clip = e->rect();
    for (std::size_t i = 0; i < l.pieces.size(); ++i) {
      const QRectF r = l.pieces[i]->boundingRect().translated(0, l.tops[i]);
      if (r.bottom() < clip.top() || r.top() > clip.bottom()) continue;
      l.pieces[i]->draw(&painter, QPointF(0, l.tops[i]));
    }
  }

 private:
  struct Layout {
    std::vector<std::unique_ptr<QTextLayout>> pieces;
    std::vector<double> tops;
    int height = 0;
  };
  const Layout& layoutFor(int w) const {
    w = std::max(w, 40);
    for (auto& [width, l] : cache_)
      if (width == w) return *l;
    auto l = std::make_unique<Layout>();
    QTextOption o;
    o.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    double y = 0;
    for (const QString& piece : pieces_) {
      auto t = std::make_unique<QTextLayout>(piece, font());
      t->setTextOption(o);
      t->beginLayout();
      double py = 0;
      for (QTextLine line = t->createLine(); line.isValid(); line = t->createLine()) {
        line.setLineWidth(w);
        line.setPosition(QPointF(0, py));
        py += line.height();
      }
      t->endLayout();
      l->tops.push_back(y);
      y += py;
      l->pieces.push_back(std::move(t));
    }
    l->height = static_cast<int>(std::ceil(y));
    if (cache_.size() >= 3) cache_.erase(cache_.begin());
    cache_.emplace_back(w, std::move(l));
    return *cache_.back().second;
  }
  QString text_;
  std::vector<QString> pieces_;
  mutable std::vector<std::pair<int, std::unique_ptr<Layout>>> cache_;
};

}  // namespace

QString chatTimeText(const QDateTime& t) { return t.toString(QStringLiteral("H:mm")); }

QString chatDateSeparatorText(const QDateTime& t, const QDateTime& now, const QLocale& locale) {
  const QDate d = t.date();
  const QDate today = now.date();
  if (d == today) return locale.toString(t, QStringLiteral("HH:mm"));
  const int offset = (today.dayOfWeek() - static_cast<int>(locale.firstDayOfWeek()) + 7) % 7;
  const QDate weekStart = today.addDays(-offset);
  if (d >= weekStart && d < today) return locale.toString(t, QStringLiteral("ddd HH:mm"));
  if (d.year() == today.year()) return locale.toString(t, QStringLiteral("dd MMM HH:mm"));
  return locale.toString(t, QStringLiteral("dd MMM yyyy, HH:mm"));
}

bool chatNeedsSeparator(const QDateTime& older, const QDateTime& newer) {
  return older.msecsTo(newer) >= 24LL * 60 * 60 * 1000;
}

ChatPage::ChatPage(ChatModel& model, std::optional<ChatPageType> type, QWidget* parent)
    : QWidget(parent), model_(model), type_(type) {
  setObjectName("ChatPage");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 8);
  column->setSpacing(4);

  scroll_ = new QScrollArea(this);
  scroll_->setObjectName("ChatList");
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The page's own background shows through the list.
  scroll_->viewport()->setAutoFillBackground(false);
  content_ = new QWidget;
  content_->setObjectName("ChatListContent");
  rows_ = new QVBoxLayout(content_);
  rows_->setContentsMargins(8, 8, 8, 8);
  rows_->setSpacing(6);
  rows_->addStretch(1);  // few entries sit at the bottom, by the input
  scroll_->setWidget(content_);
  content_->setAutoFillBackground(false);  // the scroll area turns it on
  column->addWidget(scroll_, 1);

  inputBar_ = new QWidget(this);
  inputBar_->setObjectName("ChatInputBar");
  auto* bar = new QHBoxLayout(inputBar_);
  bar->setContentsMargins(8, 0, 8, 0);
  input_ = new QPlainTextEdit(inputBar_);
  input_->setObjectName("ChatInput");
  input_->setLayoutDirection(Qt::LeftToRight);
  input_->setPlaceholderText(model_.windowEnv().translate ? model_.windowEnv().translate("Write a message")
                                                         : QStringLiteral("Write a message"));
  QFont f = input_->font();
  f.setPixelSize(14);
  input_->setFont(f);
  input_->setFrameShape(QFrame::NoFrame);
  input_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  bar->addWidget(input_, 1);
  send_ = new QToolButton(inputBar_);
  send_->setObjectName("ChatSend");
  send_->setText(QString(QChar(0x27A4)));
  send_->setFocusPolicy(Qt::NoFocus);
  send_->setStyleSheet(QStringLiteral("QToolButton#ChatSend { background: %1; color: white; border-radius: 16px; "
                                      "min-width: 32px; min-height: 32px; }")
                           .arg(colourName(kChatAccent)));
  bar->addWidget(send_, 0, Qt::AlignBottom);
  column->addWidget(inputBar_);

  toNewest_ = new QToolButton(this);
  toNewest_->setObjectName("ChatScrollToNewest");
  toNewest_->setText(QString(QChar(0x2193)));
  toNewest_->setFocusPolicy(Qt::NoFocus);
  toNewest_->hide();
  connect(toNewest_, &QToolButton::clicked, this, [this] {
    stickToNewest_ = true;
    scroll_->verticalScrollBar()->setValue(scroll_->verticalScrollBar()->maximum());
  });

  QScrollBar* vbar = scroll_->verticalScrollBar();
  connect(vbar, &QScrollBar::valueChanged, this, [this, vbar](int v) {
    stickToNewest_ = vbar->maximum() - v <= 4;
    updateScrollButton();
  });
  connect(vbar, &QScrollBar::rangeChanged, this, [this, vbar](int, int max) {
    if (stickToNewest_) vbar->setValue(max);
    updateScrollButton();
  });

  // The input and the model's text stay in step; the model decides the keys.
  input_->setPlainText(model_.inputText.value());
  connect(input_, &QPlainTextEdit::textChanged, this, [this] {
    const QString t = input_->toPlainText();
    if (t != model_.inputText.value()) model_.inputText.set(t);
    send_->setVisible(!t.isEmpty());
    updateInputHeight();
  });
  model_.inputText.listen(this, [this] {
    if (input_->toPlainText() != model_.inputText.value()) input_->setPlainText(model_.inputText.value());
  });
  connect(send_, &QToolButton::clicked, this, [this] { sendFromButton(); });
  send_->setVisible(!input_->toPlainText().isEmpty());
  model_.attachInput(input_);
  updateInputHeight();

  styleInput();
  model_.listen(this, [this] { rebuild(); });
  if (ServerModel* server = model_.parent().serverModel ? model_.parent().serverModel() : nullptr)
    server->listen(this, [this] { rebuild(); });
  rebuild();
}

ChatPage::~ChatPage() {
  if (model_.inputField() == input_) model_.attachInput(nullptr);
}

void ChatPage::setNow(std::function<QDateTime()> now) {
  now_ = std::move(now);
  shownKey_.reset();
  rebuild();
}

bool ChatPage::readOnly() const {
  if (!type_) return false;
  ServerModel* server = model_.parent().serverModel ? model_.parent().serverModel() : nullptr;
  const MessageKey& key = model_.currentKey();
  Client* client = server ? server->clientById(key.connId) : nullptr;
  if (*type_ == ChatPageType::desktopCM) return client && client->disconnected;
  return !(!key.isOut() && client && model_.currentUser());
}

void ChatPage::sendFromButton() {
  ChatEntry e;
  e.text = input_->toPlainText();
  e.sender = model_.localUser();
  e.createdAt = now_ ? now_() : QDateTime::currentDateTime();
  model_.send(std::move(e));
  model_.inputText.set(QString());
}

void ChatPage::clearList() {
  for (auto& w : bubbles_)
    if (w) delete w->parentWidget();  // the bubble's row
  for (auto& s : separators_) delete s.data();
  bubbles_.clear();
  separators_.clear();
  shown_ = 0;
}

int ChatPage::bubbleMaxWidth() const { return std::max(40, width() * 7 / 10); }

void ChatPage::appendEntry(const ChatEntry& e, const ChatEntry* older) {
  if (!older || chatNeedsSeparator(older->createdAt, e.createdAt)) {
    auto* sep = new QLabel(chatDateSeparatorText(e.createdAt, now_ ? now_() : QDateTime::currentDateTime()),
                           content_);
    sep->setObjectName("ChatDateSeparator");
    sep->setTextFormat(Qt::PlainText);
    sep->setAlignment(Qt::AlignCenter);
    sep->setStyleSheet("color: grey;");
    rows_->addWidget(sep);
    separators_.push_back(sep);
  }
  const bool own = e.sender.id == model_.localUser().id;
  const bool blank = QString::fromStdString(e.sender.id).trimmed().isEmpty();
  auto* row = new QWidget(content_);
  row->setObjectName("ChatRow");
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  auto* bubble = new QFrame(row);
  bubble->setObjectName("ChatBubble");
  bubble->setProperty("own", own);
  bubble->setStyleSheet(QStringLiteral("QFrame#ChatBubble { background: %1; border-radius: 8px; } "
                                       "QLabel { color: white; background: transparent; }")
                            .arg(colourName(blank ? kChatAccent : kChatBubble)));
  bubble->setMaximumWidth(bubbleMaxWidth());
  bubble->setProperty("naturalWidth", naturalWidth(e.text, font()));
  auto* v = new QVBoxLayout(bubble);
  v->setContentsMargins(10, 6, 10, 6);
  v->setSpacing(2);
  const Qt::Alignment align = blank ? Qt::AlignRight : Qt::AlignLeft;
  if (e.text.size() > kLabelLimit) {
    auto* text = new LongChatText(e.text, bubble);
    text->setMinimumWidth(bubbleMaxWidth() - 20);
    v->addWidget(text);
  } else {
    auto* text = new QLabel(e.text, bubble);
    text->setObjectName("ChatText");
    text->setTextFormat(Qt::PlainText);  // a peer's text is shown as written
    text->setWordWrap(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    text->setContextMenuPolicy(Qt::DefaultContextMenu);
    text->setAlignment(align);
    v->addWidget(text);
    text->setMinimumWidth(std::min(bubble->property("naturalWidth").toInt(), bubbleMaxWidth() - 20));
  }
  auto* time = new QLabel(chatTimeText(e.createdAt), bubble);
  time->setObjectName("ChatTime");
  time->setTextFormat(Qt::PlainText);
  // Three quarters of the page's text; the bubble is not yet in the page to inherit it.
  time->setFont(scaledFont(font(), 0.75, 8));
  time->setAlignment(align);
  v->addWidget(time);
  if (own) h->addStretch(1);
  h->addWidget(bubble);
  if (!own) h->addStretch(1);
  rows_->addWidget(row);
  bubbles_.push_back(bubble);
}

void ChatPage::rebuild() {
  inputBar_->setVisible(!readOnly());
  const MessageKey key = model_.currentKey();
  const MessageBody* body = model_.thread(key);
  const std::size_t size = body ? body->entries.size() : 0;
  const bool sameThread = shownKey_ && *shownKey_ == key && shownBody_ == body && size >= shown_;
  if (!sameThread) {
    clearList();
    shownKey_ = key;
    shownBody_ = body;
    stickToNewest_ = true;
  }
  if (!body) return;
  // Entries are kept newest first: the unseen ones are the first size - shown_.
  for (std::size_t i = size - shown_; i-- > 0;) {
    const ChatEntry* older = i + 1 < size ? &body->entries[i + 1] : nullptr;
    appendEntry(body->entries[i], older);
  }
  shown_ = size;
}

// The colours come from the theme of the window the page is in at the time: a palette the
// page kept would be the one a style sheet put back after a change of theme.
void ChatPage::styleInput() {
  const ThemeData& theme = MyTheme::of(this);
  const QString sheet = QStringLiteral("QPlainTextEdit#ChatInput { background: %1; color: %2; border-radius: 10px; "
                                       "padding: %3px; }")
                            .arg(theme.schemeBackground.name(QColor::HexArgb))
                            .arg(theme.palette.color(QPalette::Text).name(QColor::HexArgb))
                            .arg(kInputPadding);
  // Setting a sheet is itself a change of style: only a new one is set.
  if (input_->styleSheet() != sheet) input_->setStyleSheet(sheet);
}

void ChatPage::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), MyTheme::of(this).pageBackground);
}

// A new theme reaches the window as a new palette and style sheet.
void ChatPage::changeEvent(QEvent* e) {
  QWidget::changeEvent(e);
  if ((e->type() == QEvent::PaletteChange || e->type() == QEvent::StyleChange) && input_) {
    styleInput();
    update();
  }
}

void ChatPage::updateInputHeight() {
  const int lines = std::clamp(static_cast<int>(input_->document()->size().height()), 1, 5);
  const int h = lines * input_->fontMetrics().lineSpacing() + 2 * kInputPadding + 2 * input_->frameWidth() + 8;
  input_->setFixedHeight(h);
}

void ChatPage::updateScrollButton() {
  QScrollBar* vbar = scroll_->verticalScrollBar();
  toNewest_->setVisible(vbar->maximum() - vbar->value() > kScrollButtonDistance);
  placeScrollButton();
}

void ChatPage::placeScrollButton() {
  const QSize s = toNewest_->sizeHint();
  const QRect area = scroll_->geometry();
  toNewest_->move(area.right() - s.width() - 16, area.bottom() - s.height() - 8);
  toNewest_->raise();
}

void ChatPage::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  const int max = bubbleMaxWidth();
  for (auto& b : bubbles_) {
    if (!b) continue;
    b->setMaximumWidth(max);
    if (auto* text = b->findChild<QWidget*>("ChatText"))
      text->setMinimumWidth(std::min(b->property("naturalWidth").toInt(), max - 20));
  }
  placeScrollButton();
}

}  // namespace korvane
