// 1,000 and 10,000 peers in the peers view's list with the card delegate, in a large window
// (1520 x 1120, about 50 cards visible): one scroll step laid out and painted, the view's
// own scrolling work included, and one peer's online change, each against the same work on
// as many plain text rows in a QListView. The benchmark counts the cards painted per step
// and the cards drawn afresh (not copied from their cached drawing); an online change must
// repaint one row.
#include <QApplication>
#include <QListView>
#include <QPainter>
#include <QScrollBar>
#include <QStringListModel>

#include <benchmark/benchmark.h>

#include <memory>

#include "common/widgets/peer_card.hpp"
#include "common/widgets/peers_view.hpp"
#include "main/style.hpp"
#include "main/theme.hpp"
#include "ratio_reporter.hpp"
#include "qt_bench_main.hpp"

namespace {

using namespace korvane;

// Pixels, not rows: both rigs below scroll per pixel, so cards and text rows move by the same
// distance in each step.
constexpr int kStep = 48;

// Counts paint calls and passes each on unchanged, so the drawing cost stays that of the base
// delegate. The counter is mutable because Qt declares paint() const.
class CountingCards : public PeerCardDelegate {
 public:
  using PeerCardDelegate::PeerCardDelegate;
  mutable int painted = 0;
  void paint(QPainter* p, const QStyleOptionViewItem& o, const QModelIndex& i) const override {
    ++painted;
    PeerCardDelegate::paint(p, o, i);
  }
};

class CountingText : public QStyledItemDelegate {
 public:
  mutable int painted = 0;
  void paint(QPainter* p, const QStyleOptionViewItem& o, const QModelIndex& i) const override {
    ++painted;
    QStyledItemDelegate::paint(p, o, i);
  }
};

constexpr QSize kWindow(1520, 1120);

struct Cards {
  explicit Cards(int peers) {
    // The size must be set before window.rect() is read below: no layout manages the view, so a
    // later resize of the window would leave it at its old size and change how many cards are
    // visible.
    window.resize(kWindow);
    applyTheme(&window, false);
    view = new RowListView(&window);
    view->setGeometry(window.rect());
    state.uiType = PeerUiType::grid;
    delegate = new CountingCards(state, view);
    view->setItemDelegate(delegate);
    view->setModel(&rows);
    view->setViewMode(QListView::IconMode);
    view->setFlow(QListView::LeftToRight);
    view->setWrapping(true);
    // Icon mode would otherwise default to free movement, where items can be dragged out of place.
    view->setMovement(QListView::Static);
    view->setResizeMode(QListView::Adjust);
    view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    view->setGridSize(PeerCardDelegate::cellSize(PeerUiType::grid, 0));
    std::vector<PeerRow> next;
    for (int i = 0; i < peers; ++i) {
      auto p = std::make_shared<Peer>();
      // Ids are distinct, from 100000000 upwards, because the online-change benchmark picks its
      // row by id.
      p->id = QString::number(100000000 + i);
      p->username = "user";
      p->hostname = QString("host-%1").arg(i);
      p->platform = i % 2 ? "Linux" : "Windows";
      p->tags = nlohmann::ordered_json::array({"work", "home"});
      next.push_back({p, false});
    }
    rows.assign(next);
    // Showing the window and handling its events here keeps the first layout and paint out of the
    // timed loops.
    window.show();
    QCoreApplication::processEvents();
  }
  QWidget window;
  PeerCardState state;
  PeerRows rows;
  RowListView* view;
  CountingCards* delegate;
};

struct Texts {
  explicit Texts(int peers) {
    window.resize(kWindow);
    view = new QListView(&window);
    view->setGeometry(window.rect());
    // The view doesn't take ownership of a delegate, so this one is a plain member of the rig.
    view->setItemDelegate(&delegate);
    // Lets the view reuse one row's size hint instead of measuring up to 10,000 rows.
    view->setUniformItemSizes(true);
    view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    QStringList list;
    for (int i = 0; i < peers; ++i) list << QString("host-%1 user 1000%2").arg(i).arg(i);
    model.setStringList(list);
    view->setModel(&model);
    window.show();
    QCoreApplication::processEvents();
  }
  QWidget window;
  QListView* view;
  CountingText delegate;
  QStringListModel model;
};

// One step down (back to the top at the end), laid out and painted now.
template <typename Rig>
void scrollStep(Rig& rig) {
  QScrollBar* bar = rig.view->verticalScrollBar();
  // Jumps to the top once the next step would reach or pass the maximum. With a maximum of 100 the
  // values run 0, 48, 96, 0, since 96 + 48 is past 100. A maximum of 0 keeps the bar at 0.
  bar->setValue(bar->value() + kStep >= bar->maximum() ? 0 : bar->value() + kStep);
  // repaint() paints the whole viewport before it returns; update() would leave the painting to
  // the event loop, outside the measured step.
  rig.view->viewport()->repaint();
}

void BM_CardsScroll(benchmark::State& state) {
  Cards rig(static_cast<int>(state.range(0)));
  rig.delegate->painted = 0;
  // The delegate's own count is a running total that includes the cards drawn while the rig was
  // set up, so the loop's share is taken as a difference.
  const int drawnBefore = rig.delegate->cardsDrawn();
  int steps = 0;
  for (auto _ : state) {
    scrollStep(rig);
    ++steps;
  }
  state.counters["cards_painted_per_step"] = steps ? double(rig.delegate->painted) / steps : 0;
  state.counters["cards_drawn_per_step"] = steps ? double(rig.delegate->cardsDrawn() - drawnBefore) / steps : 0;
}

void BM_TextScroll(benchmark::State& state) {
  Texts rig(static_cast<int>(state.range(0)));
  for (auto _ : state) scrollStep(rig);
}

void BM_CardsOnlineChange(benchmark::State& state) {
  Cards rig(1000);
  // Flushes outstanding paints before the counter is zeroed, so that they aren't charged to the
  // first change.
  rig.view->viewport()->repaint();
  QCoreApplication::processEvents();
  int changes = 0;
  rig.delegate->painted = 0;
  const QString id = rig.rows.at(1).peer->id;
  for (auto _ : state) {
    // Flipping the flag makes every iteration a real change, and the row's copy is kept equal to
    // the peer's. The view stays scrolled to the top, where row 1 is visible and has to be
    // repainted.
    rig.rows.update(id, [](PeerRow& r) {
      r.peer->online = !r.peer->online;
      r.online = r.peer->online;
    });
    // Delivers the deferred paint within the iteration; without it, the repaints of many changes
    // would merge into one.
    QCoreApplication::processEvents();
    ++changes;
  }
  state.counters["cards_painted_per_change"] = changes ? double(rig.delegate->painted) / changes : 0;
}

void BM_TextOnlineChange(benchmark::State& state) {
  Texts rig(1000);
  rig.view->viewport()->repaint();
  QCoreApplication::processEvents();
  int changes = 0;
  rig.delegate.painted = 0;
  const QModelIndex ix = rig.model.index(1);
  for (auto _ : state) {
    // The text alternates, offline at even counts and online at odd ones, so the new value always
    // differs from the one shown.
    rig.model.setData(ix, changes % 2 ? "host-1 online" : "host-1 offline", Qt::DisplayRole);
    QCoreApplication::processEvents();
    ++changes;
  }
  state.counters["rows_painted_per_change"] = changes ? double(rig.delegate.painted) / changes : 0;
}

BENCHMARK(BM_TextScroll)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CardsScroll)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextOnlineChange);
BENCHMARK(BM_CardsOnlineChange);

}  // namespace

int main(int argc, char** argv) {
  return korvane::bench::runQtBenchmarks<QApplication>(argc, argv, [] {
    // Runs before the benchmarks, which create their widgets as they start.
    installApplicationStyle();
    using korvane::bench::RatioReporter;
    // Each pair names a card benchmark, then its text baseline. The names must match the
    // registered ones, with the argument appended as in "/1000", so a renamed benchmark or changed
    // argument has to be carried over here.
    RatioReporter report(RatioReporter::Show::Cost,
                         {{"BM_CardsScroll/1000", "BM_TextScroll/1000"},
                          {"BM_CardsScroll/10000", "BM_TextScroll/10000"},
                          {"BM_CardsOnlineChange", "BM_TextOnlineChange"}},
                         RatioReporter::Measure::CpuTime);
    benchmark::RunSpecifiedBenchmarks(&report);
  });
}
