/*
 * Shows short messages on the window's overlay and derives colours, icon words, avatar sources and
 * unread badges from plain values. Both toast functions find the overlay through the context's
 * shell, give it a self-painted label and start a timer that removes the entry. Plain toasts may
 * stand together, while a session toast replaces the one before it, which a slot kept in the
 * context remembers. The helpers below them keep no changing state, so the same text gives the
 * same colour each time.
 */
#include "main/dialogs/toast.hpp"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>

#include <algorithm>

#include "main/app_shell.hpp"
#include "main/dialogs/msgbox.hpp"
#include "main/instance_context.hpp"
#include "main/overlay_layer.hpp"
#include "main/theme.hpp"

namespace korvane {

namespace {

// Paints its own pill under the text: a style sheet's radius beyond half the height does
// not round the ends.
class ToastLabel : public QLabel {
 public:
  explicit ToastLabel(QColor background) : background_(background) {}
  // Half the height makes full round ends, up to a limit of 20: a height of 36 gives 18, while a
  // height of 60 stays at 20.
  double radius() const { return std::min(20.0, height() / 2.0); }

 protected:
  void resizeEvent(QResizeEvent* e) override {
    QLabel::resizeEvent(e);
    // Kept up to date on each resize, because the radius depends on the height.
    setProperty("cornerRadius", radius());
  }
  void paintEvent(QPaintEvent* e) override {
    {
      // The block ends this painter before QLabel opens its own, as a widget can't have two active
      // at once. The pill is painted first so that the text lands on top of it.
      QPainter p(this);
      p.setRenderHint(QPainter::Antialiasing);
      QPainterPath pill;
      pill.addRoundedRect(QRectF(rect()), radius(), radius());
      p.fillPath(pill, background_);
    }
    QLabel::paintEvent(e);
  }

 private:
  QColor background_;
};

}  // namespace

// Returns null when the context has no shell, no navigator or no overlay; callers have to expect
// that. The overlay is found before the label is made, so nothing is left over on those paths.
OverlayEntry* showToast(InstanceContext& ctx, const QString& text, QPointF alignment, std::optional<QColor> textColor) {
  if (!ctx.hasSingle<AppShell>()) return nullptr;
  QWidget* nav = ctx.single<AppShell>().navigator;
  OverlayLayer* layer = nav ? OverlayLayer::of(nav) : nullptr;
  if (!layer) return nullptr;
  const ColorThemeExtension& colors = MyTheme::color(layer->host());
  auto* label = new ToastLabel(colors.toastBg);
  label->setObjectName("Toast");
  // Without this, QLabel would guess the format and could render markup contained in a message.
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  label->setAlignment(Qt::AlignCenter);
  // The transparent background lets the painted pill show through. HexArgb keeps the colour's
  // alpha, which the plain name() would drop.
  label->setStyleSheet(QString("QLabel { background: transparent; color: %1; padding: 5px 20px; font-size: 18px;"
                               " font-weight: 300; }")
                           .arg(textColor.value_or(colors.toastText).name(QColor::HexArgb)));
  OverlayEntry* entry = layer->insertToast(label, alignment);
  // The entry may be gone before its time is up, and the timer isn't stopped then. The guard turns
  // null in that case, and the late call does nothing.
  QPointer<OverlayEntry> guard(entry);
  singleShot(ctx.timers(), kToastMs, [guard] {
    if (guard) guard->remove();
  }).release();
  return entry;
}

namespace {

// Closes its entry on a press.
class ClickCloses : public QObject {
 public:
  // The entry is also the parent, so the filter lives exactly as long as the toast it closes.
  explicit ClickCloses(OverlayEntry* entry) : QObject(entry), entry_(entry) {}

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::MouseButtonPress && entry_) {
      QPointer<OverlayEntry> entry = entry_;
      // Removal waits for the event loop, because the press is still being delivered to a widget
      // inside this entry. The lambda checks again, since the timer may remove the entry in the
      // meantime.
      QMetaObject::invokeMethod(entry, [entry] { if (entry) entry->remove(); }, Qt::QueuedConnection);
      return true;
    }
    return false;
  }

 private:
  QPointer<OverlayEntry> entry_;
};

// The window's last session toast, replaced by the next one.
struct SessionToastSlot {
  explicit SessionToastSlot(InstanceContext&) {}
  // Turns null by itself when the toast ends through its timer or a press, so the next call
  // doesn't touch a dead entry.
  QPointer<OverlayEntry> entry;
};

}  // namespace

// With `loading` set, the text and its colour are ignored and a spinner is shown. Unlike a plain
// toast, this one takes its duration from the caller and closes on a press.
OverlayEntry* showSessionToast(InstanceContext& ctx, const QString& text, int durationMs, bool loading,
                               std::optional<QColor> textColor) {
  if (!ctx.hasSingle<AppShell>()) return nullptr;
  QWidget* nav = ctx.single<AppShell>().navigator;
  OverlayLayer* layer = nav ? OverlayLayer::of(nav) : nullptr;
  if (!layer) return nullptr;
  SessionToastSlot& slot = ctx.single<SessionToastSlot>();
  // The old toast goes before the new one is inserted, so at most one session toast is meant to
  // stand in a window.
  if (slot.entry) slot.entry->remove();
  const ColorThemeExtension& colors = MyTheme::color(layer->host());
  QWidget* view = nullptr;
  if (loading) {
    auto* pill = new ToastLabel(colors.toastBg);
    pill->setObjectName("ToastLoading");
    auto* spinner = new Spinner(ctx.timers(), pill);
    // The extra 24 pixels leave 12 on each side of the spinner: a hint of 32 by 32 gives a pill of
    // 56 by 56.
    pill->setFixedSize(spinner->sizeHint() + QSize(24, 24));
    spinner->move(12, 12);
    view = pill;
  } else {
    auto* label = new ToastLabel(colors.toastBg);
    label->setObjectName("Toast");
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(QString("QLabel { background: transparent; color: %1; padding: 5px 20px; font-size: 18px;"
                                 " font-weight: 300; }")
                             .arg(textColor.value_or(colors.toastText).name(QColor::HexArgb)));
    view = label;
  }
  OverlayEntry* entry = layer->insertToast(view, {0, 0.8});
  // Toasts normally let the mouse through. Unless that is switched off here, no press would reach
  // the filter.
  entry->setAttribute(Qt::WA_TransparentForMouseEvents, false);
  auto* closer = new ClickCloses(entry);
  entry->installEventFilter(closer);
  view->installEventFilter(closer);
  // A press goes to the widget under the pointer, which may be the spinner, so the children need
  // the filter as well.
  for (QWidget* child : view->findChildren<QWidget*>()) child->installEventFilter(closer);
  slot.entry = entry;
  // The timer is bound to its own entry and not to the slot. The timer of a replaced toast
  // therefore can't remove its successor.
  QPointer<OverlayEntry> guard(entry);
  singleShot(ctx.timers(), durationMs, [guard] {
    if (guard) guard->remove();
  }).release();
  return entry;
}

// Hash of the UTF-16 code units, each step times 31, wrapping at 64 bits. The low 24 bits become
// the colour, with the top bit of green cleared so that green stays at 127 or below. "ab" gives 97
// * 31 + 98 = 3105, or 0x000C21.
QColor str2color(const QString& text, int alpha) {
  uint64_t hash = 0;
  for (QChar c : text) hash = hash * 31 + c.unicode();
  const uint32_t rgb = static_cast<uint32_t>(hash & 0xFFFFFF) & ~0x8000u;
  return QColor::fromRgba((static_cast<uint32_t>(alpha & 0xFF) << 24) | rgb);
}

// The order is part of the result: str2color2 uses it for the names, for the sum's remainder and
// for the search for a free colour. Moving an entry recolours existing tags.
const std::vector<QRgb>& tagPalette() {
  static const std::vector<QRgb> p = {0xFFF44336, 0xFF4CAF50, 0xFF2196F3, 0xFFFF9800, 0xFF9C27B0, 0xFF9E9E9E,
                                      0xFF00BCD4, 0xFFCDDC39, 0xFF009688, 0xFFF48FB1, 0xFF3F51B5, 0xFF795548};
  return p;
}

QColor str2color2(const QString& text, const std::vector<QRgb>& existing) {
  // Parallel to tagPalette(): the position of a name is the index of its colour, so both lists
  // must change together.
  static const QStringList names = {"red",  "green", "blue", "orange", "purple", "grey",
                                    "cyan", "lime",  "teal", "pink",   "indigo", "brown"};
  const auto& palette = tagPalette();
  const QString lower = text.toLower();
  if (const qsizetype i = names.indexOf(lower); i >= 0) return QColor::fromRgba(palette[static_cast<std::size_t>(i)]);
  // Yellow is known by name only. It isn't in the palette and so is never picked for another text.
  if (lower == "yellow") return QColor::fromRgba(0xFFFFEB3B);
  uint64_t sum = 0;
  // The sum uses the text as written, not the lower-case copy, so capitals matter here: "ab" gives
  // 195 % 12 = 3, but "Ab" gives 163 % 12 = 7.
  for (QChar c : text) sum += c.unicode();
  const QRgb chosen = palette[sum % palette.size()];
  auto used = [&](QRgb c) { return std::find(existing.begin(), existing.end(), c) != existing.end(); };
  // A used colour gives way to the first free one in palette order. If none is free, the loop ends
  // and the colour is shared.
  if (used(chosen)) {
    for (QRgb c : palette)
      if (!used(c)) return QColor::fromRgba(c);
  }
  return QColor::fromRgba(chosen);
}

QString platformImageWord(const QString& platform) {
  if (platform.isEmpty()) return {};
  if (platform == "Mac OS") return "mac";
  if (platform == "Linux") return "linux";
  if (platform == "Android") return "android";
  // Every other non-empty name ends here, iOS included.
  return "win";
}

AvatarSource avatarSource(const QString& avatar) {
  const QString t = avatar.trimmed();
  AvatarSource s;
  if (t.isEmpty()) return s;
  if (t.startsWith("data:image/")) {
    const qsizetype comma = t.indexOf(',');
    if (comma < 0) return s;
    // Strict decoding makes a stray character an error; the lenient default would skip it and
    // return whatever is left. Whether the bytes are a picture isn't checked here.
    auto decoded = QByteArray::fromBase64Encoding(t.mid(comma + 1).toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return s;
    s.kind = AvatarSource::Kind::bytes;
    s.bytes = *decoded;
    return s;
  }
  if (t.startsWith("http://") || t.startsWith("https://")) {
    s.kind = AvatarSource::Kind::url;
    // The trimmed text is stored, so blanks around an address don't get into the request.
    s.url = t;
  }
  return s;
}

// The label has no parent, so the caller takes it over. Half the size as corner radius makes a
// circle, 6 for a size of 12.
QLabel* unreadMessageCountBadge(int count, int size, int fontSize) {
  auto* l = new QLabel;
  l->setObjectName("UnreadCount");
  l->setFixedSize(size, size);
  l->setAlignment(Qt::AlignCenter);
  l->setText(QString::number(count));
  l->setStyleSheet(QString("QLabel { background-color: red; color: white; border-radius: %1px; font-size: %2px; }")
                       .arg(size / 2)
                       .arg(fontSize));
  l->setVisible(count >= 1);
  return l;
}

// Without a counter the badge stays at zero and hidden, with nothing to listen to. Otherwise the
// listener is tied to the label, and the counter, captured as a bare pointer, has to exist for as
// long as it can fire.
QLabel* unreadMessageCountBuilder(Rx<int>* count, int size, int fontSize) {
  QLabel* l = unreadMessageCountBadge(count ? count->value() : 0, size, fontSize);
  if (count)
    count->listen(l, [l, count] {
      l->setText(QString::number(count->value()));
      l->setVisible(count->value() >= 1);
    });
  return l;
}

}  // namespace korvane
