// Every test of this program starts, and leaves, without the process-wide option
// snapshot, so no test (nor a child it forks) sees the options of one run before it.
#include <gtest/gtest.h>

#include "common/api_server.hpp"

namespace {

class ForgetOptionSnapshot : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { ui_interface::detail::forget_option_snapshot(); }
  void OnTestEnd(const ::testing::TestInfo&) override { ui_interface::detail::forget_option_snapshot(); }
};

const bool registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ForgetOptionSnapshot);
  return true;
}();

}  // namespace
