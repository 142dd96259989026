// Shapes of payload types that the writer and the decoder both dispatch on.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ipc::traits {

// Answers at compile time whether T is an optional, pair, tuple, vector or string-keyed
// unordered_map: the primary templates say false and a partial specialization says true. Matching
// is exact, so a const or reference type such as const std::vector<int>& gives false until it is
// stripped.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_pair : std::false_type {};
template <class A, class B>
struct is_pair<std::pair<A, B>> : std::true_type {};
template <class T>
struct is_tuple : std::false_type {};
template <class... A>
struct is_tuple<std::tuple<A...>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
// Other key types do not match: unordered_map<int, V> stays false.
template <class V>
struct is_map<std::unordered_map<std::string, V>> : std::true_type {};

}  // namespace ipc::traits
