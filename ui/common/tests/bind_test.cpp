// Observables bound to the views that show them.
#include <QLabel>

#include <memory>

#include "bridge_fixture.hpp"
#include "common/bind.hpp"

namespace korvane::testing {
namespace {

TEST(Bind, AppliesNowAndOnEveryChangeWhileTheViewLives) {
  app();
  Rx<int> count(1);
  auto* label = new QLabel;
  std::vector<int> seen;
  // bind calls the lambda once with the current value, so seen holds 1 before the first set.
  bind(count, label, [&](int v) {
    seen.push_back(v);
    label->setNum(v);
  });
  EXPECT_EQ(seen, std::vector<int>{1});
  EXPECT_EQ(label->text(), "1");
  count.set(2);
  count.set(2);  // no change, no call
  // refresh notifies without a change, so the second 2 in seen comes from here and not from the
  // repeated set.
  count.refresh();
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 2}));
  EXPECT_EQ(label->text(), "2");
  // The label is the binding's context. Deleting it cuts the listener, or set(3) would run the
  // lambda on a dead label.
  delete label;
  count.set(3);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 2}));
}

TEST(Bind, ListsAndMapsHandOverThemselves) {
  app();
  RxList<QString> peers;
  RxMap<QString, int> unread;
  QLabel label;
  bind(peers, &label, [&](const RxList<QString>& l) { label.setText(QString::number(l.size())); });
  // An empty map cannot sum to -1, so a total of 0 proves that the callback already ran at bind.
  int total = -1;
  bind(unread, &label, [&](const RxMap<QString, int>& m) {
    total = 0;
    for (auto& [k, v] : m.items()) total += v;
  });
  EXPECT_EQ(label.text(), "0");
  EXPECT_EQ(total, 0);
  peers.add("a");
  peers.add("b");
  unread.set("a", 2);
  unread.set("b", 3);
  EXPECT_EQ(label.text(), "2");
  EXPECT_EQ(total, 5);
}

TEST(Bind, AnObservableThatGoesFirstTakesTheBindingWithIt) {
  app();
  auto flag = std::make_unique<Rx<bool>>(false);
  QLabel label;
  int calls = 0;
  QMetaObject::Connection c = bind(*flag, &label, [&](bool) { ++calls; });
  EXPECT_TRUE(c);
  flag->set(true);
  EXPECT_EQ(calls, 2);
  // Destroying the observable drops its connection, so disconnect finds nothing although the label
  // still lives.
  flag.reset();
  EXPECT_FALSE(QObject::disconnect(c));
}

}  // namespace
}  // namespace korvane::testing
