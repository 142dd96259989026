#include "desktop/widgets/tabbar/close_confirm.hpp"

#include "main/app_shell.hpp"
#include "main/instance_context.hpp"
#include "main/options.hpp"
#include "main/tab_controller.hpp"

namespace korvane {

QCoro::Task<bool> closeConfirmDialog(InstanceContext& ctx) {
  auto question = ctx.registry().tryFind<CloseConfirmQuestion>();
  if (!question || !question->ask) {
    shellOf(ctx).noteUnset("closeConfirmDialog");
    co_return true;
  }
  std::optional<CloseConfirmAnswer> answer = co_await question->ask();
  if (!answer) co_return false;
  const bool confirmAgain = answer->confirmAgain;
  co_await ctx.options().mainSetLocalBoolOption(QString(kConfirmClosingTabsOption), confirmAgain);
  co_return true;
}

QCoro::Task<bool> closeAllTabsOnWindowClose(InstanceContext& ctx, DesktopTabController& controller) {
  const bool ask = controller.length() > 1 && ctx.options().mainGetLocalBoolOptionSync(kConfirmClosingTabsOption);
  if (ask) {
    const bool confirmed = co_await closeConfirmDialog(ctx);
    if (!confirmed) co_return false;
  }
  controller.clear();
  co_return true;
}

}  // namespace korvane
