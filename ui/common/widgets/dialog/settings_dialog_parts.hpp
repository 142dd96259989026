// Small views the dialogs share: the translated title and its row with an icon, the
// warning title row, selectable explanations, the linear progress bar and a row of items
// that wraps.
#pragma once

#include <QColor>
#include <QLabel>
#include <QProgressBar>
#include <QString>
#include <QWidget>

#include <optional>
#include <vector>

namespace korvane {

class InstanceContext;

// The one size of every dialog title, in pixels.
constexpr int kDialogTitlePixelSize = 21;

// The dialog's title, translated, named "DialogTitle".
QLabel* dialogTitle(InstanceContext& ctx, const QString& title);

// The icon before a dialog's title: a glyph of the icon font, in `color` or, without one,
// in the title's text colour.
struct DialogTitleIcon {
  char16_t glyph;
  std::optional<QColor> color;
  int size = 24;
};
// A title row named "DialogTitleRow": the icon, named "DialogTitleIcon" with its colour in
// the "iconColor" property, then the translated title (dialogTitle) taking the rest; an
// elided title keeps to one line and ends in an ellipsis.
QWidget* dialogTitleRow(InstanceContext& ctx, const QString& title, std::optional<DialogTitleIcon> icon = std::nullopt,
                        bool elide = false);
// The title row of a dialog that asks before something is lost: a red warning sign named
// "WarningSign" and `title` as plain text, wrapping, named "WarningTitleText"; the row is
// named `rowName`.
QWidget* warningTitleRow(const QString& title, const QString& rowName);
// A translated explanation that can be selected, wrapping, `pixelSize` pixels high.
QLabel* selectableText(InstanceContext& ctx, const QString& text, QWidget* parent, int pixelSize = 12);
// An indeterminate progress bar, hidden at first.
QProgressBar* linearProgress(QWidget* parent);

// The chip of one rule of a typed text (password, ID), named "RuleChip"; paintRuleChip
// colours it green while the text meets the rule and pink otherwise.
QLabel* ruleChip(QWidget* parent);
void paintRuleChip(QLabel* chip, bool holds);

// Items left to right, wrapping to a new row when the width runs out.
class FlowRow : public QWidget {
  Q_OBJECT
 public:
  FlowRow(int spacing, int runSpacing, QWidget* parent = nullptr);
  void addItem(QWidget* w);
  // Places the items again after their sizes changed.
  void relayout();
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  int place(int width, bool apply) const;
  int spacing_, runSpacing_;
  std::vector<QWidget*> items_;
};

}  // namespace korvane
