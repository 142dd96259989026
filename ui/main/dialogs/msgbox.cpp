/*
 * Turns a message's type, title, text and link into a dialog and runs what its buttons do.
 * decideMsgBox settles icon, colour, buttons and key roles without touching a widget; msgBox then
 * dismisses the manager's open dialogs, builds the buttons from that plan and shows them in a
 * CustomAlertDialog. That dialog receives its keys through an application-wide event filter.
 * Callbacks can outlive the dialog manager, so they test its alive token before they use it, and
 * those that end the session do so through closeConnection.
 */
#include "main/dialogs/msgbox.hpp"

#include <QApplication>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextDocument>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>
#include <vector>

#include "common/bind.hpp"
#include "common/tasks.hpp"
#include "main/dialogs/dialog_manager.hpp"
#include "main/dialogs/icons.hpp"
#include "main/instance_context.hpp"
#include "main/refresh_wrapper.hpp"
#include "main/style.hpp"
#include "main/tab_controller.hpp"
#include "main/theme.hpp"
#include "main/translate.hpp"
#include "main/view_binding.hpp"
#include "models/native_model/platform_ffi.hpp"

namespace korvane {

// ---- the decision ----

MsgBoxIcon msgboxIconKind(const QString& type) {
  // Later tests overwrite earlier ones, so their order is the precedence: a type holding both
  // "error" and "info" ends with the info icon.
  MsgBoxIcon icon = MsgBoxIcon::none;
  if (type.contains("error") || type == "re-input-password") icon = MsgBoxIcon::cross;
  if (type == "wait-uac" || type == "wait-remote-accept-nook")
    icon = MsgBoxIcon::hourglass;
  else if (type.contains("success"))
    icon = MsgBoxIcon::check;
  if (type == "on-uac" || type == "on-foreground-elevated") icon = MsgBoxIcon::admin;
  if (type.contains("info")) icon = MsgBoxIcon::info;
  return icon;
}

QColor msgboxColor(const QString& type) {
  // Tested before error, so a type with both words gets the success colour, just as success
  // overrides the cross in msgboxIconKind.
  if (type.contains("success")) return QColor::fromRgba(0xFF32BEA6);
  if (type.contains("error") || type == "re-input-password") return QColor::fromRgba(0xFFE04F5F);
  return QColor::fromRgba(0xFF2C8CFF);
}

MsgBoxPlan decideMsgBox(const QString& type, const QString& title, const QString& link,
                        const MsgBoxFlags& flags, std::optional<DesktopType> desktopType) {
  MsgBoxPlan plan;
  plan.icon = msgboxIconKind(type);
  plan.color = msgboxColor(type);
  // This type has a fixed pair of buttons and ignores title, link and flags. The submit and cancel
  // fields are left as they are, since msgBox wires the keys of this box itself.
  if (type.contains("insecure-connection")) {
    plan.insecure = true;
    plan.buttons = {MsgBoxButton::continueInsecure, MsgBoxButton::disconnect};
    return plan;
  }
  // Each button goes to the front of the row.
  auto front = [&](MsgBoxButton b) { plan.buttons.insert(plan.buttons.begin(), b); };
  // Because each button goes to the front, the finished row reads in reverse of the tests:
  // jumpLink, reconnect, close, cancel, ok when all are present. "connecting" and "success" must
  // match the whole type, while "nook" counts anywhere in it.
  if (!(type == "connecting" || type == "success" || type.contains("nook"))) {
    front(MsgBoxButton::ok);
    plan.hasSubmit = true;
    plan.okCountsDown = flags.submitTimeout;
  }
  // An explicit flag wins over the type. Without one, a type of "error" has no cancel button and a
  // type of "info" has one.
  const bool hasCancel = flags.hasCancel.value_or(
      !(type.contains("error") || type.contains("nocancel") || type == "restarting"));
  if (hasCancel) {
    front(MsgBoxButton::cancel);
    plan.hasCancel = true;
  }
  if (type.contains("hasclose")) front(MsgBoxButton::close);
  // The title is compared as passed in, before translation, so callers must hand over the English
  // text.
  if (flags.reconnect && title == "Connection Error") front(MsgBoxButton::reconnect);
  if (!link.isEmpty()) front(MsgBoxButton::jumpLink);
  // Takes effect in msgBox when the caller gave no onSubmit.
  plan.submitClosesSession = !type.contains("custom") && desktopType != DesktopType::portForward;
  return plan;
}

// The same five values give the same tag, so other code can build it again to find or close the
// box.
QString msgboxTag(const QUuid& sessionId, const QString& type, const QString& title, const QString& text,
                  const QString& link) {
  return QStringList{sessionId.toString(QUuid::WithoutBraces), type, title, text, link}.join("-");
}

QString translateMessageText(const QString& text, const std::function<QString(const QString&)>& tr) {
  // The parts are looked up one by one: "Failed to open: not found" becomes the translations of
  // "Failed to open" and "not found", joined by the colon again.
  if (text.startsWith("Failed") && text.indexOf(": ") > 0) {
    QStringList pieces = text.split(": ");
    for (QString& p : pieces) p = tr(p);
    return pieces.join(": ");
  }
  // A first word ending in "_tip" is a key of its own: "x_tip more text" is translated as "x_tip"
  // and as "more text". Other text is looked up whole.
  const qsizetype blank = text.indexOf(' ');
  if (blank >= 0) {
    const QString first = text.left(blank);
    if (first.endsWith("_tip")) {
      const QString head = tr(first);
      return head + " " + tr(text.mid(blank + 1));
    }
  }
  return tr(text);
}

// The spans' texts put together give back the input unchanged; an empty text gives no spans.
std::vector<TextSpan> dialogTextSpans(const QString& text) {
  static const QRegularExpression web(R"((https?://[^\s]+))");
  static const QRegularExpression trailing(R"([.,;!?]+$)");
  std::vector<TextSpan> spans;
  qsizetype end = 0;
  for (auto it = web.globalMatch(text); it.hasNext();) {
    auto m = it.next();
    if (m.capturedStart() > end) spans.push_back({text.mid(end, m.capturedStart() - end)});
    QString shown = m.captured(0);
    QString target = shown;
    // Punctuation at the end stays in the shown text but not in the target, so a link that closes
    // a sentence opens without the full stop.
    target.remove(trailing);
    spans.push_back({shown, true, target});
    end = m.capturedEnd();
  }
  if (end < text.size()) spans.push_back({text.mid(end)});
  return spans;
}

bool isWebLink(const QString& link) {
  // Strict parsing rejects malformed text instead of repairing it, and the host test below rejects
  // a scheme with nothing behind it.
  const QUrl url(link, QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return false;
  // QUrl lower-cases the scheme; the text itself must carry it exactly.
  return (url.scheme() == "http" && link.startsWith("http:")) ||
         (url.scheme() == "https" && link.startsWith("https:"));
}

UrlLauncher::UrlLauncher(InstanceContext&) : open([](const QUrl& u) { QDesktopServices::openUrl(u); }) {}

// The result tells whether the link was accepted, not whether a browser opened: with an empty
// `open` a web link still gives true.
bool UrlLauncher::openWebLink(const QString& link) {
  if (!isWebLink(link)) return false;
  if (open) open(QUrl(link, QUrl::StrictMode));
  return true;
}

// ---- CustomAlertDialog ----

namespace {

// The dialog's buttons, right-aligned with a gap before each. When they do not fit across,
// the row breaks into lines rather than squeezing their labels: the last buttons (the
// dialog's answer) stay together on the bottom line.
class ActionRowLayout : public QLayout {
 public:
  ActionRowLayout(int gap, int lineGap) : gap_(gap), lineGap_(lineGap) {}
  // A QLayout subclass has to delete its own items. takeAt gives nullptr once the list is empty,
  // which ends the loop; the widgets belong to their parent and stay.
  ~ActionRowLayout() override {
    while (QLayoutItem* i = takeAt(0)) delete i;
  }
  void addItem(QLayoutItem* item) override { items_.push_back(item); }
  int count() const override { return static_cast<int>(items_.size()); }
  // Qt walks a layout by index until it gets nullptr, so an index out of range must give that.
  QLayoutItem* itemAt(int i) const override { return i >= 0 && i < count() ? items_[i] : nullptr; }
  QLayoutItem* takeAt(int i) override {
    if (i < 0 || i >= count()) return nullptr;
    QLayoutItem* item = items_[i];
    items_.erase(items_.begin() + i);
    return item;
  }
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  // A dry run of arrange, which reads the rectangle's width and top but not its height, so 0 will
  // do.
  int heightForWidth(int width) const override { return arrange(QRect(0, 0, width, 0), false); }
  // The size of one line holding all the buttons. Every button counts a gap, the first too: widths
  // of 80 and 100 with a gap of 24 ask for 228, plus the margins.
  QSize sizeHint() const override {
    int w = 0, h = 0;
    for (QLayoutItem* i : items_) {
      if (i->isEmpty()) continue;
      w += gap_ + i->sizeHint().width();
      h = std::max(h, i->sizeHint().height());
    }
    const QMargins m = contentsMargins();
    return {w + m.left() + m.right(), h + m.top() + m.bottom()};
  }
  // As narrow as the widest button; a narrower row cuts that one label.
  QSize minimumSize() const override {
    int w = 0, h = 0;
    for (QLayoutItem* i : items_) {
      if (i->isEmpty()) continue;
      w = std::max(w, gap_ + i->sizeHint().width());
      h = std::max(h, i->sizeHint().height());
    }
    const QMargins m = contentsMargins();
    return {w + m.left() + m.right(), h + m.top() + m.bottom()};
  }
  void setGeometry(const QRect& r) override {
    QLayout::setGeometry(r);
    arrange(r, true);
  }

 private:
  // Lays the buttons out in `r` (when `place`), and returns the height they take.
  int arrange(const QRect& r, bool place) const {
    const QRect area = r.marginsRemoved(contentsMargins());
    const int room = std::max(0, area.width());
    std::vector<QLayoutItem*> shown;
    // The item of a hidden widget is empty and takes neither room nor gap.
    for (QLayoutItem* i : items_)
      if (!i->isEmpty()) shown.push_back(i);
    // Lines filled from the last button back.
    std::vector<std::vector<QLayoutItem*>> lines;
    int used = 0;
    for (auto it = shown.rbegin(); it != shown.rend(); ++it) {
      const int w = gap_ + (*it)->sizeHint().width();
      // A line takes at least one button, even one too wide for it. With a gap of 24 and room for
      // 250, three buttons of 90 need 114 each: the last two fill 228 and the first goes to the
      // line above.
      if (lines.empty() || (used + w > room && !lines.back().empty())) {
        lines.emplace_back();
        used = 0;
      }
      // The walk runs backwards, so inserting at the front keeps the buttons in their given order.
      lines.back().insert(lines.back().begin(), *it);
      used += w;
    }
    // The lines were gathered from the bottom up; placing goes from the top down.
    std::reverse(lines.begin(), lines.end());
    int y = area.top();
    for (std::size_t n = 0; n < lines.size(); ++n) {
      int lineHeight = 0;
      for (QLayoutItem* i : lines[n]) lineHeight = std::max(lineHeight, i->sizeHint().height());
      if (place) {
        // QRect::right() is left + width - 1, so the edge to align to lies one further.
        int x = area.right() + 1;
        for (auto it = lines[n].rbegin(); it != lines[n].rend(); ++it) {
          const QSize hint = (*it)->sizeHint();
          // A button wider than the row is cut to what is left beside its gap.
          const int w = std::min(hint.width(), std::max(0, room - gap_));
          x -= w;
          (*it)->setGeometry(QRect(x, y + (lineHeight - hint.height()) / 2, w, hint.height()));
          x -= gap_;
        }
      }
      y += lineHeight + (n + 1 < lines.size() ? lineGap_ : 0);
    }
    const QMargins m = contentsMargins();
    // The area already has the margins taken off, so both are added back; with no button shown the
    // margins are the whole height.
    return y - area.top() + m.top() + m.bottom();
  }

  int gap_, lineGap_;
  std::vector<QLayoutItem*> items_;
};

}  // namespace

// Adding the title, content and action widgets to the layouts makes them children of the dialog,
// which then owns them. In full screen the frame carries most of the margins, otherwise each part
// brings its own.
CustomAlertDialog::CustomAlertDialog(Fields fields, QWidget* parent) : QWidget(parent), fields_(std::move(fields)) {
  setObjectName("CustomAlertDialog");
  setDialogFrame(this);
  // Without this attribute a plain QWidget subclass does not paint the background of its style
  // sheet.
  setAttribute(Qt::WA_StyledBackground);
  setFocusPolicy(Qt::StrongFocus);
  auto* column = new QVBoxLayout(this);
  const bool hasActions = !fields_.actions.empty();
  if (fields_.fullScreen) {
    column->setContentsMargins(20, 16, 12, 20);
  } else {
    column->setContentsMargins(0, 0, 0, 0);
  }
  column->setSpacing(0);
  if (fields_.title) {
    auto* holder = new QWidget(this);
    auto* l = new QVBoxLayout(holder);
    l->setContentsMargins(fields_.fullScreen ? QMargins() : fields_.titlePadding.value_or(QMargins(24, 24, 24, 0)));
    l->addWidget(fields_.title);
    column->addWidget(holder);
  }
  if (fields_.content) {
    auto* area = new QScrollArea(this);
    area->setObjectName("DialogScroll");
    area->setFocusPolicy(Qt::NoFocus);  // the focus goes to the dialog's controls
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->viewport()->setAutoFillBackground(false);
    // The frame's rounded surface shows through.
    area->setStyleSheet("QScrollArea, QScrollArea > QWidget > QWidget#DialogScrollBody { background: transparent; }");
    auto* inner = new QWidget;
    inner->setObjectName("DialogScrollBody");
    inner->setAutoFillBackground(false);
    auto* l = new QVBoxLayout(inner);
    if (fields_.fullScreen)
      l->setContentsMargins(0, 0, 8, 0);
    else
      l->setContentsMargins(24, 24, 24, hasActions ? 20 : 24);
    if (fields_.maxContentWidth && !fields_.fullScreen) fields_.content->setMaximumWidth(*fields_.maxContentWidth);
    // A content's own minimum width is the width it would like: kept as a minimum, the scroll
    // area would cut it in a narrower window instead of letting it wrap.
    preferredContentWidth_ = std::min(fields_.content->minimumWidth(), fields_.content->maximumWidth());
    fields_.content->setMinimumWidth(0);
    l->addWidget(fields_.content);
    // The inner layout must be in place before this call, or the area would not show the content.
    area->setWidget(inner);
    column->addWidget(area, 1);
  }
  if (hasActions) {
    auto* row = new ActionRowLayout(24, 12);
    row->setContentsMargins(fields_.fullScreen ? QMargins(0, 12, 0, 0) : QMargins(24, 0, 24, 20));
    for (QWidget* a : fields_.actions) row->addWidget(a);
    column->addLayout(row);
    actionRow_ = row;
  }
  // The filter sits on the application because keys go to whichever child has the focus, and that
  // child could use them up first. eventFilter narrows it to this dialog's widgets, and Qt drops
  // the filter when the dialog is destroyed.
  qApp->installEventFilter(this);
}

CustomAlertDialog::~CustomAlertDialog() = default;

QSize CustomAlertDialog::sizeHint() const {
  if (fields_.fullScreen) return {1 << 20, 1 << 20};  // the overlay bounds it to the window
  QSize s = QWidget::sizeHint();
  // The overlay bounds the dialog to its window: a narrower window wraps the content and the
  // buttons into more lines, and the dialog asks for them.
  const QWidget* host = parentWidget() ? parentWidget()->parentWidget() : nullptr;
  // Without a host, or before the host has a width, nothing bounds the dialog.
  const int bound = host && host->width() > 0 ? host->width() : std::numeric_limits<int>::max();
  // The scroll area asks only for a little; the dialog asks for its content's full height
  // and lets the overlay bound it.
  if (auto* area = findChild<QScrollArea*>("DialogScroll")) {
    if (QWidget* inner = area->widget()) {
      const QMargins m = inner->layout() ? inner->layout()->contentsMargins() : QMargins();
      // The minimum width taken off the content in the constructor comes back here as a wish: 400
      // with side margins of 24 asks for 448.
      const int w = std::max(inner->sizeHint().width(), preferredContentWidth_ + m.left() + m.right());
      // The height is measured at the width the dialog can get: a wish of 500 in a host 360 wide
      // is measured at 360, where the text wraps into more lines.
      int h = inner->hasHeightForWidth() ? inner->heightForWidth(std::min(w, bound)) : inner->sizeHint().height();
      // Room for the frame's border, so that no scroll bar narrows the text and wraps it.
      h = std::max(h, inner->minimumSizeHint().height()) + 8;
      // Swaps the scroll area's own share of the height for the content's: of 400 in all, with 150
      // for the area and 320 wanted, comes 570.
      s.setHeight(s.height() - area->sizeHint().height() + h);
      s.setWidth(std::max(s.width(), w));
    }
  }
  if (actionRow_ && bound < s.width()) {
    // The hint so far counts the buttons as one line, and this adds what wrapping costs. Two lines
    // of 36 with a line gap of 12 add 48.
    const int extra = actionRow_->heightForWidth(bound) - actionRow_->sizeHint().height();
    if (extra > 0) s.setHeight(s.height() + extra);
  }
  return s;
}

bool CustomAlertDialog::event(QEvent* e) {
  // A rebuild gives Enter back to onSubmit after a Tab had taken it away.
  if (e->type() == RebuildEvent::eventType()) tabPressed_ = false;
  return QWidget::event(e);
}

bool CustomAlertDialog::eventFilter(QObject* watched, QEvent* e) {
  // False lets the event go on to its receiver, true uses it up.
  if (e->type() != QEvent::KeyPress && e->type() != QEvent::KeyRelease) return false;
  auto* w = qobject_cast<QWidget*>(watched);
  // Keys for widgets outside this dialog are left alone; another open dialog has a filter of its
  // own.
  if (!w || (w != this && !isAncestorOf(w))) return false;
  return handleKey(static_cast<QKeyEvent*>(e));
}

// Callbacks run on the press. The release of a key handled here is used up as well, so the focused
// widget does not see half a stroke.
bool CustomAlertDialog::handleKey(QKeyEvent* k) {
  const bool down = k->type() == QEvent::KeyPress;
  switch (k->key()) {
    case Qt::Key_Escape:
      if (down && fields_.onCancel) {
        // The callback may close this dialog, so a copy runs: the function stays whole even if its
        // member goes meanwhile.
        auto fn = fields_.onCancel;
        fn();
      }
      // Escape is used up even when there is no onCancel, so the focused widget does not act on
      // it.
      return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      // Once Tab has been pressed, Enter no longer submits and goes on to the focused widget,
      // until a rebuild resets the flag.
      if (!fields_.onSubmit || tabPressed_) return false;
      if (down) {
        auto fn = fields_.onSubmit;
        fn();
      }
      return true;
    case Qt::Key_Tab:
      // Tab with a modifier, the keypad one aside, keeps its usual handling.
      if (k->modifiers() & ~(Qt::KeypadModifier)) return false;
      if (down) {
        tabPressed_ = true;
        QWidget* from = QApplication::focusWidget();
        // With the focus outside the dialog, the search starts from the dialog itself.
        if (!from || !isAncestorOf(from)) from = this;
        // The focus chain is a ring that can lead through the whole window, so widgets outside the
        // dialog are passed over. Back at the start without a match, the focus stays where it was.
        for (QWidget* n = from->nextInFocusChain(); n && n != from; n = n->nextInFocusChain()) {
          if (isAncestorOf(n) && (n->focusPolicy() & Qt::TabFocus) && n->isEnabled() && n->isVisibleTo(this)) {
            n->setFocus(Qt::TabFocusReason);
            break;
          }
        }
      }
      return true;
    default:
      return false;
  }
}

// ---- buttons ----

QPushButton* dialogButton(InstanceContext& ctx, const QString& label, std::function<void()> onPressed,
                          DialogButtonStyle style) {
  auto* b = new QPushButton;
  // The untranslated label serves as the name, so the button can be found in any language.
  b->setObjectName(label);
  // An auto-default button would press itself on Enter when focused, a key the dialog uses for
  // onSubmit.
  b->setAutoDefault(false);
  bindText(b, translated(ctx, label));
  setButtonStyle(b, style.isOutline ? ButtonStyle::outlined : ButtonStyle::filled);
  if (style.icon) b->setIcon(*style.icon);
  if (onPressed)
    QObject::connect(b, &QPushButton::clicked, b, [fn = std::move(onPressed)] { fn(); });
  else
    b->setEnabled(false);
  return b;
}

CustomAlertDialog* cancelOkDialog(InstanceContext& ctx, QWidget* title, QWidget* content, std::function<void()> submit,
                                  std::function<void()> cancel, bool keys) {
  CustomAlertDialog::Fields f;
  f.title = title;
  f.content = content;
  f.maxContentWidth = 500;
  // The buttons take copies of both callbacks, so this has to come before the moves below.
  f.actions = {dialogButton(ctx, "Cancel", cancel, {.isOutline = true}), dialogButton(ctx, "OK", submit)};
  // Without `keys` Enter goes on to the focused widget, while Escape is used up with no effect.
  if (keys) {
    f.onSubmit = std::move(submit);
    f.onCancel = std::move(cancel);
  }
  return new CustomAlertDialog(std::move(f));
}

// Shows a count in its label, one step a second. With submitOnTimeout the end of the count runs
// the same callback as a press; without it the count just stops.
DialogCountDownButton::DialogCountDownButton(InstanceContext& ctx, QString label, std::function<void()> onPressed,
                                             int seconds, bool submitOnTimeout, QWidget* parent)
    : QPushButton(parent),
      ctx_(ctx),
      label_(std::move(label)),
      remaining_(seconds),
      submitOnTimeout_(submitOnTimeout) {
  setObjectName(label_);
  setAutoDefault(false);
  setButtonStyle(this, ButtonStyle::outlined);
  // The label mixes a translation with the count, so a rebuild has to compose it anew and not just
  // translate it.
  bindView(this, [this] { applyText(); });
  setOnPressed(std::move(onPressed));
  connect(this, &QPushButton::clicked, this, [this] {
    if (onPressed_) {
      // A pressed button has acted: its count must not press it again while the box goes.
      timer_.cancel();
      // The callback may lead to setOnPressed replacing onPressed_, as the reconnect button's flag
      // does; the copy keeps the running function alive.
      auto fn = onPressed_;
      fn();
    }
  });
  timer_ = periodic(ctx_.timers(), 1000, [this] { tick(); });
}

// Having an action and being enabled go together. The timer is not touched, so the count goes on
// without an action.
void DialogCountDownButton::setOnPressed(std::function<void()> fn) {
  onPressed_ = std::move(fn);
  setEnabled(static_cast<bool>(onPressed_));
}

void DialogCountDownButton::applyText() {
  setText(ctx_.translator().translate(label_) + " (" + QString::number(remaining_) + "s)");
}

// Zero is shown for a second before anything happens: starting from 3 the label goes to 2, 1 and
// 0, and the fourth tick acts.
void DialogCountDownButton::tick() {
  if (remaining_ > 0) {
    --remaining_;
    applyText();
    return;
  }
  // Stopped before the callback, so the timeout acts once even if the button stays.
  timer_.cancel();
  if (submitOnTimeout_ && onPressed_) {
    auto fn = onPressed_;
    fn();
  }
}

Spinner::Spinner(TimerService& timers, QWidget* parent) : QWidget(parent), timers_(timers) {
  setObjectName("Spinner");
  setFixedSize(36, 36);
}

// The timer runs between show and hide, so a hidden spinner causes no repaints.
void Spinner::showEvent(QShowEvent*) {
  timer_ = periodic(timers_, 50, [this] {
    // 30 degrees every 50 ms make a full turn in 12 steps, or 0.6 seconds.
    angle_ = (angle_ + 30) % 360;
    update();
  });
}

void Spinner::hideEvent(QHideEvent*) { timer_.cancel(); }

void Spinner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPen pen(MyTheme::of(this).primary, 4);
  pen.setCapStyle(Qt::RoundCap);
  p.setPen(pen);
  // drawArc counts in sixteenths of a degree and anticlockwise, so the negative start turns the
  // arc clockwise. The inset of 4 keeps the wide pen inside the widget.
  p.drawArc(rect().adjusted(4, 4, -4, -4), -angle_ * 16, 270 * 16);
}

// ---- the body ----

namespace {
// 500 less the icon and its gap.
constexpr int kDialogTextWidth = 500 - 50 - 16;

// A wrapped label that asks for the width its text needs on one line (up to a limit) but
// takes less when the dialog has less room, wrapping then.
class DialogLabel : public QLabel {
 public:
  void setPreferredWidth(int w) {
    preferredWidth_ = w;
    // Makes the parent layout ask for the changed size hint.
    updateGeometry();
  }
  QSize sizeHint() const override {
    // Until a positive width is set, the label's ordinary hint holds.
    if (preferredWidth_ <= 0) return QLabel::sizeHint();
    return {preferredWidth_, heightForWidth(preferredWidth_)};
  }

 private:
  int preferredWidth_ = 0;
};
}  // namespace

QWidget* msgboxIcon(const QString& type) {
  const MsgBoxIcon kind = msgboxIconKind(type);
  char16_t glyph = 0;
  switch (kind) {
    case MsgBoxIcon::none:
      // msgboxContent then leaves out the icon's gap too, and the text starts at the left edge.
      return nullptr;
    case MsgBoxIcon::cross:
      glyph = MaterialIcon::cancel;
      break;
    case MsgBoxIcon::hourglass:
      glyph = MaterialIcon::hourglassBottom;
      break;
    case MsgBoxIcon::check:
      glyph = MaterialIcon::checkCircle;
      break;
    case MsgBoxIcon::admin:
      glyph = MaterialIcon::adminPanelSettings;
      break;
    case MsgBoxIcon::info:
      glyph = MaterialIcon::info;
      break;
  }
  auto* l = new QLabel;
  l->setObjectName("MsgBoxIcon");
  // Kind and colour cannot be read back from a pixmap, so they are kept as properties.
  l->setProperty("iconKind", static_cast<int>(kind));
  l->setProperty("iconColor", msgboxColor(type).rgba());
  l->setPixmap(materialPixmap(glyph, 50, msgboxColor(type)));
  l->setFixedSize(50, 50);
  return l;
}

// Puts a zero-width space into each unbroken run longer than 24 characters, so that a long path or
// key can wrap. 50 characters without a blank get two, after the 24th and the 48th. An existing
// zero-width space restarts the run, so a second pass adds nothing.
QString wrappableText(const QString& text) {
  constexpr int kRun = 24;
  QString out;
  out.reserve(text.size() + text.size() / kRun);
  int run = 0;
  for (QChar c : text) {
    if (c.isSpace() || c == QChar(0x200B)) {
      run = 0;
    } else if (++run > kRun) {
      out += QChar(0x200B);
      // The current character follows the break and is the first of the new run.
      run = 1;
    }
    out += c;
  }
  return out;
}

QLabel* createDialogContent(InstanceContext& ctx, const QString& text) {
  auto* label = new DialogLabel;
  label->setObjectName("DialogContent");
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  QFont f = label->font();
  f.setPixelSize(15);
  label->setFont(f);
  const std::vector<TextSpan> spans = dialogTextSpans(text);
  const bool anyLink = std::any_of(spans.begin(), spans.end(), [](const TextSpan& s) { return s.link; });
  // A dialog as wide as its text needs, up to the room a message box leaves beside its icon.
  auto widen = [label](int natural) { label->setPreferredWidth(std::min(natural + 2, kDialogTextWidth)); };
  if (!anyLink) {
    // Set explicitly, as QLabel would otherwise guess the format and could render a message
    // containing tags as markup.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    int natural = 0;
    const QFontMetrics fm(f);
    // The longest line decides: lines of 120 and 300 ask for 302 after widen, and nothing asks for
    // more than 434.
    for (const QString& line : text.split('\n')) natural = std::max(natural, fm.horizontalAdvance(line));
    widen(natural);
    return label;
  }
  // Keeps line breaks and repeated blanks, which HTML would fold into one.
  QString html = "<span style=\"white-space: pre-wrap\">";
  std::vector<QString> targets;
  for (const TextSpan& s : spans) {
    if (!s.link) {
      html += s.text.toHtmlEscaped();
      continue;
    }
    // The href carries the link's index in `targets`, not its address. The shown text is filled in
    // last, so a percent sign in it is not taken for a placeholder.
    html += QString("<a href=\"%1\" style=\"color: #2196f3; text-decoration: underline\">%2</a>")
                .arg(targets.size())
                .arg(s.text.toHtmlEscaped());
    targets.push_back(s.target);
  }
  html += "</span>";
  label->setTextFormat(Qt::RichText);
  label->setText(html);
  label->setOpenExternalLinks(false);
  label->setTextInteractionFlags(Qt::TextBrowserInteraction);
  label->setProperty("linkTargets", QStringList(targets.begin(), targets.end()));
  // Font metrics would measure the tags as text, so a document with the same font lays the HTML
  // out and tells its width.
  QTextDocument doc;
  doc.setDefaultFont(f);
  doc.setHtml(html);
  widen(static_cast<int>(doc.idealWidth()));
  // The connection ends with the label, but `ctx` is held by reference and must outlive it.
  QObject::connect(label, &QLabel::linkActivated, label, [&ctx, targets](const QString& href) {
    bool ok = false;
    const int i = href.toInt(&ok);
    // An href that is not a valid index does nothing.
    if (ok && i >= 0 && static_cast<std::size_t>(i) < targets.size())
      ctx.single<UrlLauncher>().openWebLink(targets[i]);
  });
  return label;
}

QWidget* msgboxContent(InstanceContext& ctx, const QString& type, const QString& title, const QString& text) {
  auto* body = new QWidget;
  body->setObjectName("MsgBoxContent");
  auto* outer = new QVBoxLayout(body);
  outer->setContentsMargins(0, 0, 0, 12);
  auto* row = new QHBoxLayout;
  row->setSpacing(0);
  if (QWidget* icon = msgboxIcon(type)) {
    row->addWidget(icon, 0, Qt::AlignTop);
    row->addSpacing(16);
  }
  auto* column = new QVBoxLayout;
  column->setSpacing(0);
  auto* titleLabel = new DialogLabel;
  titleLabel->setObjectName("MsgBoxTitle");
  titleLabel->setWordWrap(true);
  QFont tf = titleLabel->font();
  tf.setPixelSize(21);
  titleLabel->setFont(tf);
  titleLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
  bindText(titleLabel, translated(ctx, title));
  // Measures the label's current text, so it has to follow bindText.
  titleLabel->setPreferredWidth(std::min(QFontMetrics(tf).horizontalAdvance(titleLabel->text()) + 2, kDialogTextWidth));
  column->addWidget(titleLabel);
  column->addSpacing(10);
  // Translated here, once, while the title above is bound and follows a rebuild.
  const QString shown = translateMessageText(text, [&ctx](const QString& t) { return ctx.translator().translate(t); });
  column->addWidget(createDialogContent(ctx, shown));
  row->addLayout(column, 1);
  outer->addLayout(row);
  return body;
}

// ---- boxes ----

namespace {

QLabel* titleView(InstanceContext& ctx, const QString& title) {
  auto* l = new QLabel;
  l->setObjectName("DialogTitle");
  QFont f = l->font();
  f.setPixelSize(21);
  l->setFont(f);
  bindText(l, translated(ctx, title));
  return l;
}

// show puts a failure, such as a missing overlay, into its result instead of throwing. A dialog
// that is still open has not failed, so nothing is logged for it.
void showOrReport(InstanceContext& ctx, const DialogResult<bool>& r) {
  if (r.failed()) ctx.log().print(r.errorText());
}

}  // namespace

// The buttons that close this box use dismissAll and not the dialog's own close, so dialogs opened
// after it go as well.
void msgBox(const QUuid& sessionId, const QString& type, const QString& title, const QString& text,
            const QString& link, OverlayDialogManager& dialogManager, MsgBoxOptions options) {
  InstanceContext& ctx = dialogManager.context();
  // Must come before show, as it would close the new box too.
  dialogManager.dismissAll();
  const QString tag = msgboxTag(sessionId, type, title, text, link);
  // Reconnect needs both a callback and a timeout, which is why the reconnect button below can
  // read the timeout unchecked; okCountsDown gives the same guarantee for submitTimeout.
  MsgBoxFlags flags{options.hasCancel, options.reconnect && options.reconnectTimeout.has_value(),
                    options.submitTimeout.has_value()};
  const MsgBoxPlan plan = decideMsgBox(type, title, link, flags, ctx.desktopType);
  OverlayDialogManager* m = &dialogManager;
  // The button callbacks keep `m` as a plain pointer and test this token before they use it.
  std::weak_ptr<bool> alive = dialogManager.aliveToken();

  if (plan.insecure) {
    // Sends the consent without waiting for the call and clears the dialogs at once.
    auto cont = [m, alive, sessionId] {
      if (alive.expired()) return;
      detachAwait(m->context().bind().sessionSetCommon(sessionId, "Y"), &m->context().log(),
                  "[msgBox] continue-insecure-connection");
      m->dismissAll();
    };
    // Unlike the consent, the refusal is awaited, so the call has finished before the connection
    // is closed.
    auto disconnect = [m, alive, sessionId] {
      if (alive.expired()) return;
      spawn(
          [m, alive, sessionId]() -> QCoro::Task<> {
            // Named, not a temporary of the co_await operand (GCC 12 destroys those twice).
            const std::string refuse = "N";
            auto call = m->context().bind().sessionSetCommon(sessionId, refuse);
            co_await call;
            // Tested again because the manager may have gone during the wait.
            if (alive.expired()) co_return;
            m->dismissAll();
            closeConnection(m->context());
          },
          &m->context().log(), "[msgBox] continue-insecure-connection");
    };
    auto r = dialogManager.show<bool>(
        [&](DialogRebuild, DialogClose<bool>, QWidget*) -> QWidget* {
          CustomAlertDialog::Fields f;
          f.content = msgboxContent(ctx, type, title, text);
          f.maxContentWidth = 500;
          f.actions = {dialogButton(ctx, "Continue", cont, {.isOutline = true}),
                       dialogButton(ctx, "Disconnect", disconnect)};
          // Enter and Escape both refuse, so going on takes a press of Continue itself.
          f.onSubmit = disconnect;
          f.onCancel = disconnect;
          return new CustomAlertDialog(std::move(f));
        },
        {.tag = tag});
    showOrReport(ctx, r);
    return;
  }

  const bool closesSession = plan.submitClosesSession;
  auto onSubmit = options.onSubmit;
  // The dialogs go first. A caller's onSubmit replaces the default of closing the session and does
  // not add to it, whatever the plan says.
  auto submit = [m, alive, onSubmit, closesSession] {
    if (alive.expired()) return;
    m->dismissAll();
    if (onSubmit)
      onSubmit();
    else if (closesSession)
      closeConnection(m->context());
  };
  // Serves the Cancel and Close buttons and Escape; the session itself is left running.
  auto cancel = [m, alive] {
    if (alive.expired()) return;
    m->dismissAll();
  };

  // The builder runs inside show, so it can capture locals by reference, while the buttons outlive
  // this function and get copies of `submit` and `cancel`.
  auto r = dialogManager.show<bool>(
      [&](DialogRebuild, DialogClose<bool>, QWidget*) -> QWidget* {
        std::vector<QWidget*> row;
        for (MsgBoxButton b : plan.buttons) {
          switch (b) {
            case MsgBoxButton::ok:
              if (plan.okCountsDown)
                row.push_back(new DialogCountDownButton(ctx, "OK", submit, *options.submitTimeout, true));
              else
                row.push_back(dialogButton(ctx, "OK", submit));
              break;
            case MsgBoxButton::cancel:
              row.push_back(dialogButton(ctx, "Cancel", cancel, {.isOutline = true}));
              break;
            case MsgBoxButton::close:
              row.push_back(dialogButton(ctx, "Close", cancel));
              break;
            case MsgBoxButton::reconnect: {
              // Starts without an action and receives it from the binding below. The end of its
              // count does not reconnect by itself.
              auto* button = new DialogCountDownButton(ctx, "Reconnect", nullptr, *options.reconnectTimeout, false);
              auto* enabled = new Rx<bool>(true);
              // The button owns the flag, so the pointer captured in its callbacks stays valid as
              // long as the button.
              enabled->setParent(button);
              QPointer<DialogCountDownButton> guard(button);
              bind(*enabled, button, [guard, enabled, m, alive, sessionId, reconnect = options.reconnect](bool on) {
                if (!guard) return;
                if (!on) {
                  guard->setOnPressed(nullptr);
                  return;
                }
                guard->setOnPressed([enabled, m, alive, sessionId, reconnect] {
                  if (alive.expired()) return;
                  // Takes the action off the button through the binding, so that a second press
                  // does not start another attempt.
                  enabled->set(false);
                  reconnect(*m, sessionId, false);
                });
              });
              row.push_back(button);
              break;
            }
            case MsgBoxButton::jumpLink:
              // Opening the link leaves the box in place, so it can still be answered.
              row.push_back(dialogButton(ctx, "JumpLink", [&ctx, link] { ctx.single<UrlLauncher>().openWebLink(link); }));
              break;
            // These two occur in the insecure plan, which has returned above; they are listed to
            // keep the switch complete.
            case MsgBoxButton::continueInsecure:
            case MsgBoxButton::disconnect:
              break;
          }
        }
        CustomAlertDialog::Fields f;
        f.content = msgboxContent(ctx, type, title, text);
        f.maxContentWidth = 500;
        f.actions = std::move(row);
        // The keys follow the buttons: without OK, Enter does not submit, and without Cancel,
        // Escape has no effect, even when there is a Close button.
        if (plan.hasSubmit) f.onSubmit = submit;
        if (plan.hasCancel) f.onCancel = cancel;
        return new CustomAlertDialog(std::move(f));
      },
      {.tag = tag});
  showOrReport(ctx, r);
}

// Wraps the caller's content and buttons in a box under an automatic tag. Dialogs already open
// stay, unlike with msgBox.
void msgBoxCommon(OverlayDialogManager& dialogManager, const QString& title, QWidget* content,
                  std::vector<QWidget*> buttons) {
  InstanceContext& ctx = dialogManager.context();
  auto r = dialogManager.show<bool>([&](DialogRebuild, DialogClose<bool> close, QWidget*) -> QWidget* {
    CustomAlertDialog::Fields f;
    f.title = titleView(ctx, title);
    f.content = content;
    // Moving from the parameter works because the builder runs once.
    f.actions = std::move(buttons);
    f.maxContentWidth = 500;
    // Closes this dialog alone, with no result.
    f.onCancel = [close] { close(std::nullopt); };
    return new CustomAlertDialog(std::move(f));
  });
  showOrReport(ctx, r);
}

// ---- ending the session ----

void closeConnection(InstanceContext& ctx, std::optional<QString> id) {
  std::shared_ptr<DesktopTabController> tabs;
  try {
    // Throws when no tab controller is registered; the call then ends with a log line instead of
    // an error for the button that made it.
    tabs = ctx.registry().find<DesktopTabController>();
  } catch (const NotRegistered& e) {
    ctx.log().print(std::string("[closeConnection] ") + e.what());
    return;
  }
  // A terminal window is closed as a whole by its own handler, and `id` is not used then. Without
  // a handler it takes the same way as the other types.
  if (tabs->tabType() == DesktopTabType::terminal) {
    if (auto close = tabs->onCloseWindow) {
      detach(close(), &ctx.log(), "[closeConnection] Failed to close terminal window");
      return;
    }
  }
  tabs->closeBy(id);
}

// The returned function may be kept longer than the manager and does nothing once that is gone.
// `closeDialog` may be empty; the session is closed all the same.
std::function<void()> closeThenCloseConnection(OverlayDialogManager& dialogManager, std::function<void()> closeDialog) {
  OverlayDialogManager* m = &dialogManager;
  std::weak_ptr<bool> alive = dialogManager.aliveToken();
  return [m, alive, closeDialog = std::move(closeDialog)] {
    if (alive.expired()) return;
    if (closeDialog) closeDialog();
    closeConnection(m->context());
  };
}

}  // namespace korvane
