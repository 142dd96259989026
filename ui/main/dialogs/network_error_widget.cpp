/*
 * Builds a column of tip, retry button and error text, the tip and error driven by the user model.
 * A click only starts a refresh of the current user; its outcome reaches the labels when the model
 * notifies the listener registered here.
 */
#include "main/dialogs/network_error_widget.hpp"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include "common/tasks.hpp"
#include "main/account_state.hpp"
#include "main/instance_context.hpp"
#include "main/view_binding.hpp"

namespace korvane {

QWidget* netWorkErrorWidget(InstanceContext& ctx) {
  UserModel& user = userModelOf(ctx);
  auto* w = new QWidget;
  w->setObjectName("NetworkErrorWidget");
  auto* l = new QVBoxLayout(w);
  l->addStretch(1);
  auto* tip = new QLabel(w);
  tip->setObjectName("NetworkErrorTip");
  tip->setAlignment(Qt::AlignCenter);
  tip->setWordWrap(true);
  bindText(tip, translated(ctx, "network_error_tip"));
  l->addWidget(tip);
  auto* retry = new QPushButton(w);
  retry->setObjectName("Retry");
  bindText(retry, translated(ctx, "Retry"));
  // The click handler keeps this pointer, so the context must outlive the widget; with w as the
  // connection's context object, the handler goes away with w.
  InstanceContext* c = &ctx;
  QObject::connect(retry, &QPushButton::clicked, w, [c] {
    detach(userModelOf(*c).refreshCurrentUser(), &c->log(), "refreshCurrentUser");
  });
  l->addWidget(retry, 0, Qt::AlignHCenter);
  auto* error = new QLabel(w);
  error->setObjectName("NetworkErrorText");
  error->setAlignment(Qt::AlignCenter);
  error->setWordWrap(true);
  error->setTextInteractionFlags(Qt::TextSelectableByMouse);
  error->setStyleSheet("color: red; font-size: 11pt;");
  l->addWidget(error);
  l->addStretch(1);
  auto follow = [&user, tip, error] {
    tip->setVisible(!user.serverReportedError());
    error->setText(user.networkError());
  };
  // Run once by hand so that the labels match the model before its first notification.
  follow();
  user.listen(w, follow);
  return w;
}

}  // namespace korvane
