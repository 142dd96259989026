/*
 * Builds the root widget of a file-transfer window and the handler that goes with it. A window
 * method passes from the SessionView's handler through the screen to FileManagerTabPage, which
 * produces the reply. The screen itself adds only the one-pixel frame around the tab page.
 */
#include "desktop/screen/desktop_file_transfer_screen.hpp"

#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

#include "desktop/pages/file_manager_tab_page.hpp"
#include "main/theme.hpp"

namespace korvane {

SessionView fileTransferSessionView(InstanceContext& ctx, const nlohmann::ordered_json& params) {
  auto* screen = new DesktopFileTransferScreen(ctx, params);
  SessionView s;
  s.view = screen;
  // The handler can outlive the widget, so it holds a QPointer; a call after the screen has gone
  // gets a null reply.
  s.handle = [screen = QPointer<DesktopFileTransferScreen>(screen)](QString m, nlohmann::ordered_json a,
                                                                    int from) -> QCoro::Task<nlohmann::ordered_json> {
    if (!screen) co_return nlohmann::ordered_json();
    auto answer = screen->handle(std::move(m), std::move(a), from);
    co_return co_await answer;
  };
  return s;
}

DesktopFileTransferScreen::DesktopFileTransferScreen(InstanceContext& ctx, const nlohmann::ordered_json& params,
                                                     QWidget* parent)
    : QWidget(parent) {
  setObjectName("DesktopFileTransferScreen");
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(1, 1, 1, 1);
  tabs_ = new FileManagerTabPage(ctx, params, this);
  l->addWidget(tabs_);
}

void DesktopFileTransferScreen::paintEvent(QPaintEvent*) {
  // The frame in the theme's border colour.
  QPainter p(this);
  p.setPen(MyTheme::color(this).border);
  // A one-pixel pen paints one pixel beyond the rectangle's width and height. For an 800x600
  // widget the rectangle is 799x599, so the right and bottom edges land on the last visible
  // pixels.
  p.drawRect(rect().adjusted(0, 0, -1, -1));
}

QCoro::Task<nlohmann::ordered_json> DesktopFileTransferScreen::handle(QString method, nlohmann::ordered_json arg,
                                                                      int from) {
  auto answer = tabs_->handle(std::move(method), std::move(arg), from);
  co_return co_await answer;
}

}  // namespace korvane
