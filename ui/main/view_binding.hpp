// Texts and colours that views take from a source (a translation, the theme) are bound to
// it: the binding runs now, again on every rebuild of the window (a new language) and
// whenever the view's palette changes (a new theme), for as long as the view lives.
#pragma once

#include <QColor>
#include <QPalette>
#include <QString>
#include <QWidget>

#include <functional>

namespace korvane {

class InstanceContext;

// Runs `apply` now and again on each rebuild and theme change of `view`'s window.
void bindView(QWidget* view, std::function<void()> apply);

// Any view with setText: labels, buttons, line edits.
template <typename W>
void bindText(W* view, std::function<QString()> text) {
  bindView(view, [view, text = std::move(text)] { view->setText(text()); });
}
void bindToolTip(QWidget* view, std::function<QString()> text);
// One colour role of the view's palette.
void bindColor(QWidget* view, QPalette::ColorRole role, std::function<QColor()> color);

// The translation of `text` in the instance's language, read each time it is called.
std::function<QString()> translated(InstanceContext& ctx, QString text);

// Takes `view` out of the tree at once (hidden, without parent: finders and layouts no
// longer see it) and deletes it once the event that got here is over, or with its old
// parent if that goes first: it must not outlive the window whose services it uses.
void retireView(QWidget* view);

}  // namespace korvane
