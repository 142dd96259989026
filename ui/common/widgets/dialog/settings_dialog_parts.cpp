/*
 * Provides the small building blocks that settings dialogs share: title rows, text labels, a
 * progress bar, rule chips and a row that wraps its items. The title and text helpers bind most
 * labels to the translator instead of setting a fixed string, while the warning title shows its
 * text untranslated. FlowRow does its own layout: one routine both measures and positions the
 * children, so the height it reports and the placement it applies can't drift apart.
 */
#include "common/widgets/dialog/settings_dialog_parts.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QResizeEvent>

#include <algorithm>

#include "common/widgets/dialog/dialog_fields.hpp"
#include "main/dialogs/icons.hpp"
#include "main/instance_context.hpp"
#include "main/translate.hpp"
#include "main/view_binding.hpp"

namespace korvane {

namespace {

void titleFont(QLabel* label) {
  QFont f = label->font();
  f.setPixelSize(kDialogTitlePixelSize);
  label->setFont(f);
}

}  // namespace

QLabel* dialogTitle(InstanceContext& ctx, const QString& title) {
  auto* label = new QLabel;
  label->setObjectName("DialogTitle");
  titleFont(label);
  bindText(label, translated(ctx, title));
  return label;
}

QWidget* dialogTitleRow(InstanceContext& ctx, const QString& title, std::optional<DialogTitleIcon> icon, bool elide) {
  auto* row = new QWidget;
  row->setObjectName("DialogTitleRow");
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  QLabel* text = nullptr;
  if (elide) {
    auto* label = new MaxLinesLabel(1, row);
    label->setObjectName("DialogTitle");
    titleFont(label);
    InstanceContext* c = &ctx;
    // The label shortens what it paints, so it must be given the whole translated text through
    // setFullText; bindText isn't used for it.
    bindView(label, [label, c, title] { label->setFullText(c->translator().translate(title)); });
    text = label;
  } else {
    text = dialogTitle(ctx, title);
  }
  if (icon) {
    auto* glyph = new QLabel(row);
    glyph->setObjectName("DialogTitleIcon");
    // Without a colour of its own the icon takes the title's text colour. That is why the title
    // label is created first, though it is added to the row after the icon.
    const QColor color = icon->color.value_or(text->palette().color(QPalette::WindowText));
    glyph->setProperty("iconColor", color.rgba());
    glyph->setPixmap(materialPixmap(icon->glyph, icon->size, color));
    h->addWidget(glyph);
  }
  h->addWidget(text, 1);
  return row;
}

QWidget* warningTitleRow(const QString& title, const QString& rowName) {
  auto* row = new QWidget;
  row->setObjectName(rowName);
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  auto* sign = new QLabel(QString::fromUtf8("\u26A0"), row);
  sign->setObjectName("WarningSign");
  sign->setStyleSheet("color: #d32f2f; font-size: 20px;");
  h->addWidget(sign);
  // Names and paths are shown as they are, never as markup.
  auto* text = new QLabel(title, row);
  text->setObjectName("WarningTitleText");
  titleFont(text);
  text->setTextFormat(Qt::PlainText);
  text->setWordWrap(true);
  h->addWidget(text, 1);
  return row;
}

QLabel* selectableText(InstanceContext& ctx, const QString& text, QWidget* parent, int pixelSize) {
  auto* label = new QLabel(parent);
  // Named after the untranslated text, so the label can be found by the same name in any language.
  label->setObjectName(text);
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  QFont f = label->font();
  f.setPixelSize(pixelSize);
  label->setFont(f);
  bindText(label, translated(ctx, text));
  return label;
}

QProgressBar* linearProgress(QWidget* parent) {
  auto* bar = new QProgressBar(parent);
  bar->setObjectName("Progress");
  // Equal minimum and maximum make Qt show a busy indicator with no percentage. The bar starts
  // hidden, and its user shows it while work is running.
  bar->setRange(0, 0);
  bar->setTextVisible(false);
  bar->setFixedHeight(4);
  bar->setVisible(false);
  return bar;
}

QLabel* ruleChip(QWidget* parent) {
  auto* chip = new QLabel(parent);
  chip->setObjectName("RuleChip");
  chip->setContentsMargins(8, 2, 8, 2);
  return chip;
}

// Can be called again whenever the rule's state changes, as it replaces the chip's whole style
// sheet. The state is also kept as a property, readable without parsing colours.
void paintRuleChip(QLabel* chip, bool holds) {
  const char* fg = holds ? "#0A9471" : "#C6569D";
  const char* bg = holds ? "#D0F7ED" : "#F7CDE8";
  chip->setStyleSheet(QString("QLabel { color: %1; background: %2; border-radius: 6px; }").arg(fg, bg));
  chip->setProperty("holds", holds);
}

FlowRow::FlowRow(int spacing, int runSpacing, QWidget* parent)
    : QWidget(parent), spacing_(spacing), runSpacing_(runSpacing) {
  QSizePolicy p(QSizePolicy::Preferred, QSizePolicy::Preferred);
  // Makes a parent layout ask heightForWidth(), as the height depends on how many rows the width
  // allows.
  p.setHeightForWidth(true);
  setSizePolicy(p);
}

// The row becomes the item's parent and so its owner. The item gets its position later, from
// relayout() or a resize.
void FlowRow::addItem(QWidget* w) {
  w->setParent(this);
  items_.push_back(w);
  updateGeometry();
}

// Fills rows from the left and returns the total height; children move only if apply is set. With
// width 100, spacing 8 and items 60, 30 and 40 wide, the second starts at 68 and ends at 98, so it
// fits; the third would start at 106 and wraps.
int FlowRow::place(int width, bool apply) const {
  int x = 0, y = 0, rowHeight = 0;
  for (QWidget* w : items_) {
    const QSize s = w->sizeHint();
    // The x > 0 test keeps an item wider than the row from wrapping again: it stays alone at the
    // start of its row and sticks out.
    if (x > 0 && x + s.width() > width) {
      x = 0;
      y += rowHeight + runSpacing_;
      rowHeight = 0;
    }
    if (apply) w->setGeometry(x, y, s.width(), s.height());
    x += s.width() + spacing_;
    rowHeight = std::max(rowHeight, s.height());
  }
  return y + rowHeight;
}

// Needed when an item's size changes but the row's doesn't, since no resize event comes then.
void FlowRow::relayout() {
  place(width(), true);
  updateGeometry();
}

int FlowRow::heightForWidth(int width) const { return place(width, false); }

QSize FlowRow::sizeHint() const {
  int w = 0;
  for (QWidget* i : items_) w += i->sizeHint().width() + spacing_;
  // The loop adds one spacing too many, removed here; the maximum covers an empty row. At this
  // width the items fit exactly in one row.
  return {std::max(0, w - spacing_), place(std::max(0, w - spacing_), false)};
}

// Zero width lets the row shrink freely. Before it has a width, the height is taken for the
// one-row layout.
QSize FlowRow::minimumSizeHint() const { return {0, place(width() > 0 ? width() : sizeHint().width(), false)}; }

void FlowRow::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  place(e->size().width(), true);
}

}  // namespace korvane
