// The account lists' view while the signed-in user's refresh has failed.
#pragma once

class QWidget;

namespace korvane {

class InstanceContext;

// A centred column: "network_error_tip" unless the server itself reported the error, a
// "Retry" button that refreshes the current user, and the error text in red; it follows
// the user model.
QWidget* netWorkErrorWidget(InstanceContext& ctx);

}  // namespace korvane
