// The stock product's name: PRODUCT_NAME's first value, the only product the stock
// update serves, and the word its download files begin with.
#pragma once

#include <string_view>

namespace config {

inline constexpr std::string_view STOCK_PRODUCT_NAME = "Korvane";

}  // namespace config
