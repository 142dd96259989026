#include "pixtrell/common/hwcodec/testing.hpp"

namespace hwcodec {
namespace detail {
// The record's and the probe's own resets.
void forget_received_record();
void forget_probe_start();
}  // namespace detail

void testing::reset_process_state() {
  detail::forget_received_record();
  detail::forget_probe_start();
}

}  // namespace hwcodec
