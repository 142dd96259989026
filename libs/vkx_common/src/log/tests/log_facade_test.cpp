/*
 * Checks that captures nest: records go to the innermost live ScopedCapture, and its destruction
 * hands them back to the one before.
 */
#include "log/capture.hpp"
#include "log/log.hpp"

#include <gtest/gtest.h>

namespace {

TEST(LogFacade, CaptureSeesEveryLevelAndRestoresThePreviousSink) {
  {
    klog::ScopedCapture outer;
    {
      klog::ScopedCapture inner;
      KLOG_TRACE("vkx_common::config", "hidden {}", 1);
      KLOG_ERROR("vkx_common::config", "Failed to load config '{}': {}", "/x", "Bad TOML data");
      // Two lines prove that Trace was captured too; the assertion also guards the indexing below.
      ASSERT_EQ(inner.lines().size(), 2u);
      EXPECT_EQ(inner.lines()[1].message, "Failed to load config '/x': Bad TOML data");
      EXPECT_EQ(inner.lines()[1].target, "vkx_common::config");
      EXPECT_EQ(inner.lines()[1].level, klog::Level::Error);
    }
    KLOG_WARN("t", "after");
    // A single line shows that the inner capture did not forward its records.
    ASSERT_EQ(outer.lines().size(), 1u);
    EXPECT_EQ(outer.matching("after").size(), 1u);
  }
  // Before the file logger starts, nothing is on.
  EXPECT_FALSE(klog::enabled(klog::Level::Error, "t"));
}

}  // namespace
