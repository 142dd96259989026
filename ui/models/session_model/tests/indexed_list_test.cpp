// The cursor caches' indexed order against a plain list searched from end to end, as the
// caches kept it before: the same operations in a random order leave the same items in the
// same order, and answer the same finds.
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <random>
#include <string>

#include "models/session_model/indexed_list.hpp"

namespace korvane::testing {
namespace {

struct Item {
  std::string id;
  int value = 0;
  bool operator==(const Item&) const = default;
};
struct ItemId {
  const std::string& operator()(const Item& i) const { return i.id; }
};

TEST(IndexedList, RandomOperationsMatchAPlainList) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    std::mt19937 random(seed);
    IndexedList<Item, ItemId> indexed;
    std::list<Item> plain;
    // Few keys, so most operations meet a key already there.
    auto key = [&] { return "k" + std::to_string(random() % 12); };
    auto findPlain = [&](const std::string& k) {
      return std::find_if(plain.begin(), plain.end(), [&](const Item& i) { return i.id == k; });
    };
    for (int step = 0; step < 2000; ++step) {
      const std::string k = key();
      const int value = int(random() % 1000);
      switch (random() % 6) {
        case 0:  // appended, replacing the same key
          plain.erase(std::remove_if(plain.begin(), plain.end(), [&](const Item& i) { return i.id == k; }), plain.end());
          plain.push_back({k, value});
          indexed.pushBack({k, value});
          break;
        case 1:  // to the end if there
          if (auto it = findPlain(k); it != plain.end()) plain.splice(plain.end(), plain, it);
          if (auto it = indexed.find(k); it != indexed.end()) indexed.moveToBack(it);
          break;
        case 2: {  // removed by key
          const bool had = findPlain(k) != plain.end();
          plain.remove_if([&](const Item& i) { return i.id == k; });
          EXPECT_EQ(indexed.remove(k), had);
          break;
        }
        case 3:  // the oldest dropped
          if (!plain.empty()) {
            plain.pop_front();
            indexed.erase(indexed.begin());
          }
          break;
        case 4: {  // erased while walking, as the bounds do
          auto p = plain.begin();
          for (auto it = indexed.begin(); it != indexed.end();)
            if (it->value % 3 == 0) {
              it = indexed.erase(it);
              p = plain.erase(p);
            } else {
              ++it;
              ++p;
            }
          break;
        }
        default:
          if (random() % 50 == 0) {
            plain.clear();
            indexed.clear();
          }
      }
      ASSERT_EQ(indexed.items(), plain) << "seed " << seed << " step " << step;
      const std::string probe = key();
      EXPECT_EQ(indexed.contains(probe), findPlain(probe) != plain.end());
      if (auto it = indexed.find(probe); it != indexed.end()) {
        EXPECT_EQ(*it, *findPlain(probe));
      }
    }
  }
}

TEST(IndexedList, TouchMovesOrAppendsText) {
  IndexedList<std::string> order;
  for (const char* k : {"a", "b", "c"}) order.touch(k);
  order.touch("a");
  order.touch("d");
  EXPECT_EQ(order.items(), (std::list<std::string>{"b", "c", "a", "d"}));
  EXPECT_TRUE(order.remove("c"));
  EXPECT_FALSE(order.remove("c"));
  EXPECT_EQ(order.items(), (std::list<std::string>{"b", "a", "d"}));
  EXPECT_EQ(order.front(), "b");
  EXPECT_EQ(order.back(), "d");
}

}  // namespace
}  // namespace korvane::testing
