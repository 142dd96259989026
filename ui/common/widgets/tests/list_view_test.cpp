// The keyed list model under Qt's model tester, the signals each change gives, and a real
// list view that repaints one row when one row changes.
#include <QAbstractItemModelTester>
#include <QListView>
#include <QSignalSpy>
#include <QTest>

#include <set>

#include "bridge_fixture.hpp"
#include "common/widgets/list_delegate.hpp"
#include "common/widgets/row_list_view.hpp"
#include "main/style.hpp"
#include "main/theme.hpp"
#include "models/list_model.hpp"
#include "ui_shots.hpp"

namespace korvane::testing {
namespace {

// Compares what a keyed row model announces with what it holds, then follows those announcements
// into a painted list. Words such as "b=Bob" become records and enter the model by whole-list
// assigns or single edits; each step checks the signal log and the shown texts and starts from the
// rows the step before left. Qt's model tester watches the same model, and its warnings are
// gathered through the process-wide message handler. The themed fixture lets a view go quiet,
// makes one change and collects the rows its delegate paints.
struct Peer {
  QString id;
  QString alias;
  bool operator==(const Peer&) const = default;
};

class PeerRows : public ListModel<Peer> {
 public:
  // The id is the key: a record with the same id and a new alias is a changed row, while a new id
  // is a new row.
  PeerRows() : ListModel<Peer>([](const Peer& p) { return p.id; }) {}

 protected:
  QVariant rowData(const Peer& p, int role) const override {
    // The alias is shown when there is one, otherwise the id, so the expected texts mix both.
    // Other roles get an invalid value.
    if (role == Qt::DisplayRole) return p.alias.isEmpty() ? p.id : p.alias;
    return {};
  }
};

// Every structural signal of a model, in order, as short texts.
class SignalLog {
 public:
  // The connections have no context object and capture this, so the log must still exist whenever
  // the model changes.
  explicit SignalLog(QAbstractItemModel* m) {
    QObject::connect(m, &QAbstractItemModel::rowsInserted, [this](const QModelIndex&, int a, int b) {
      log.push_back(QString("ins %1-%2").arg(a).arg(b));
    });
    QObject::connect(m, &QAbstractItemModel::rowsRemoved, [this](const QModelIndex&, int a, int b) {
      log.push_back(QString("rem %1-%2").arg(a).arg(b));
    });
    // Qt gives the target as the row before which the moved row goes, counted before the move.
    // Turning "a c" into "c a" logs "mov 1->0".
    QObject::connect(m, &QAbstractItemModel::rowsMoved,
                     [this](const QModelIndex&, int a, int, const QModelIndex&, int to) {
                       log.push_back(QString("mov %1->%2").arg(a).arg(to));
                     });
    QObject::connect(m, &QAbstractItemModel::dataChanged, [this](const QModelIndex& a, const QModelIndex& b) {
      log.push_back(a.row() == b.row() ? QString("chg %1").arg(a.row())
                                       : QString("chg %1-%2").arg(a.row()).arg(b.row()));
    });
    QObject::connect(m, &QAbstractItemModel::modelReset, [this] { log.push_back("reset"); });
  }
  // Hands over the log and leaves it empty, so a step sees just its own signals.
  QStringList take() { return std::exchange(log, {}); }
  QStringList log;
};

// Peers from "id" or "id=alias" words.
std::vector<Peer> peers(const QString& words) {
  std::vector<Peer> out;
  for (const QString& w : words.split(' ', Qt::SkipEmptyParts)) {
    QStringList kv = w.split('=');
    // A word without "=" gets an empty alias. Repeated ids are passed on as they are, so it is the
    // model that has to deal with them.
    out.push_back({kv[0], kv.size() > 1 ? kv[1] : QString()});
  }
  return out;
}
QString shown(const PeerRows& m) {
  QStringList out;
  // Reads through data() as a view would, not from the stored records.
  for (int i = 0; i < m.rowCount(); ++i) out << m.data(m.index(i), Qt::DisplayRole).toString();
  return out.join(' ');
}

// The model tester reports through Qt's log; any report fails the test.
class TesterReports {
 public:
  // Qt takes a plain function pointer as handler, so the lambda cannot capture this and finds the
  // object through a static pointer. That allows one instance at a time. The pointer is set before
  // the handler is installed, so no message meets a null one. Messages that do not match are
  // dropped while it is in place.
  TesterReports() {
    self() = this;
    previous_ = qInstallMessageHandler([](QtMsgType t, const QMessageLogContext& c, const QString& m) {
      if (QByteArray(c.category ? c.category : "").startsWith("qt.modeltest") && t >= QtWarningMsg)
        self()->reports << m;
    });
  }
  ~TesterReports() {
    // The old handler goes back before the pointer is cleared, for the same reason.
    qInstallMessageHandler(previous_);
    self() = nullptr;
  }
  QStringList reports;

 private:
  static TesterReports*& self() {
    static TesterReports* s = nullptr;
    return s;
  }
  QtMessageHandler previous_;
};

TEST(ListModel, EachChangeSignalsOnlyWhatChanged) {
  app();
  TesterReports reports;
  PeerRows m;
  // In warning mode the tester logs a broken model rule and the test runs on. The reports object
  // is created earlier, so it also catches what the tester finds at the start.
  QAbstractItemModelTester tester(&m, QAbstractItemModelTester::FailureReportingMode::Warning);
  SignalLog log(&m);

  struct Step {
    const char* assign;  // the new list
    QStringList signals_;
    const char* after;   // what the rows show
  };
  // Row numbers are those at the moment of the signal. From "c x y a z" to "z y", a goes first as
  // row 3, then c and x as rows 0-1; that leaves "y z", where z moves from 1 to 0. Removing from
  // the back keeps the lower row numbers valid.
  const Step steps[] = {
      {"a b c", {"ins 0-2"}, "a b c"},
      {"a b=Bob c", {"chg 1"}, "a Bob c"},
      {"a b=Bob c", {}, "a Bob c"},
      {"a c", {"rem 1-1"}, "a c"},
      {"c a", {"mov 1->0"}, "c a"},
      {"c x y a z", {"ins 1-2", "ins 4-4"}, "c x y a z"},
      {"z y", {"rem 3-3", "rem 0-1", "mov 1->0"}, "z y"},
      {"z y z=Zed", {}, "z y"},  // a repeated key keeps its first row
      {"q z=Zed y", {"ins 0-0", "chg 1"}, "q Zed y"},
      {"", {"rem 0-2"}, ""},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.assign);
    m.assign(peers(s.assign));
    EXPECT_EQ(log.take(), s.signals_);
    EXPECT_EQ(shown(m), s.after);
  }

  m.assign(peers("a b c d"));
  // Drops the insert signal of the new list, which would otherwise be counted against the first
  // edit.
  log.take();
  struct Edit {
    const char* label;
    std::function<void()> run;
    QStringList signals_;
    const char* after;
  };
  // upsert changes a known row in place or appends, while insert refuses a known key. An insert at
  // 99 into six rows lands at the end, as row 6. Removing "Cy" fails because that is the alias of
  // c, not its key. With six rows left, removeAt(6) is one past the last and does nothing.
  const Edit edits[] = {
      {"update", [&] { EXPECT_TRUE(m.update("c", [](Peer& p) { p.alias = "Cy"; })); }, {"chg 2"}, "a b Cy d"},
      {"update_same", [&] { EXPECT_TRUE(m.update("c", [](Peer& p) { p.alias = "Cy"; })); }, {}, "a b Cy d"},
      {"update_missing", [&] { EXPECT_FALSE(m.update("n", [](Peer&) {})); }, {}, "a b Cy d"},
      {"upsert_changed", [&] { m.upsert({"b", "Bo"}); }, {"chg 1"}, "a Bo Cy d"},
      {"upsert_same", [&] { m.upsert({"b", "Bo"}); }, {}, "a Bo Cy d"},
      {"upsert_new", [&] { m.upsert({"e", ""}); }, {"ins 4-4"}, "a Bo Cy d e"},
      {"insert_front", [&] { EXPECT_TRUE(m.insert(0, {"f", ""})); }, {"ins 0-0"}, "f a Bo Cy d e"},
      {"insert_known", [&] { EXPECT_FALSE(m.insert(0, {"a", "again"})); }, {}, "f a Bo Cy d e"},
      {"insert_past_end", [&] { EXPECT_TRUE(m.insert(99, {"g", ""})); }, {"ins 6-6"}, "f a Bo Cy d e g"},
      {"remove", [&] { EXPECT_TRUE(m.remove("Cy") == false && m.remove("c")); }, {"rem 3-3"}, "f a Bo d e g"},
      {"remove_at_out_of_range", [&] { m.removeAt(6); }, {}, "f a Bo d e g"},
      {"clear", [&] { m.clear(); }, {"reset"}, ""},
      {"clear_empty", [&] { m.clear(); }, {}, ""},
  };
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.label);
    e.run();
    EXPECT_EQ(log.take(), e.signals_);
    EXPECT_EQ(shown(m), e.after);
  }
  EXPECT_EQ(m.indexOf("a"), std::nullopt);
  m.assign(peers("k l m"));
  EXPECT_EQ(m.indexOf("m"), 2);
  EXPECT_EQ(m.find("l")->id, "l");
  EXPECT_EQ(m.find("n"), nullptr);
  // Three rows end at index 2, so this index is invalid and must give no value.
  EXPECT_FALSE(m.data(m.index(3, 0), Qt::DisplayRole).isValid());
  EXPECT_EQ(reports.reports, QStringList());
}

// Records the rows it paints.
class CountingDelegate : public ListDelegate {
 public:
  CountingDelegate() : ListDelegate(24) {}
  // Mutable because painting is a const method.
  mutable std::vector<int> painted;

 protected:
  void paintContent(QPainter* p, const QRect& r, const QStyleOptionViewItem& o, const QModelIndex& i) const override {
    painted.push_back(i.row());
    ListDelegate::paintContent(p, r, o, i);
  }
};

// A row list view whose pending layout (some changes wait up to a tenth of a second) can be
// run at once, so that only the change under test paints.
class SettlingListView : public RowListView {
 public:
  using RowListView::RowListView;
  using QAbstractItemView::executeDelayedItemsLayout;
};

class RowLists : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    app();
    installApplicationStyle();
    window = std::make_unique<QWidget>();
    window->resize(300, 400);
    applyTheme(window.get(), GetParam());
    // The window is the parent and deletes the view, so a plain pointer is enough.
    view = new SettlingListView(window.get());
    view->setGeometry(window->rect());
    view->setItemDelegate(&delegate);
    view->setModel(&model);
    std::vector<Peer> rows;
    // Ten rows of 24 pixels take 240 of the 400 available, so they all fit without scrolling and
    // the wait for ten paints can succeed.
    for (int i = 0; i < 10; ++i) rows.push_back({QString("p%1").arg(i), QString("Peer %1").arg(i)});
    model.assign(rows);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    ASSERT_TRUE(pumpUntil([&] { return delegate.painted.size() >= 10; }));
    settle();
  }
  // Until a round of events paints nothing more (bounded).
  void settle() {
    view->executeDelayedItemsLayout();
    for (int i = 0; i < 50; ++i) {
      // Emptied before the events run, so an empty list afterwards means that this round painted
      // nothing.
      delegate.painted.clear();
      pump();
      if (delegate.painted.empty()) return;
    }
    ADD_FAILURE() << "the view keeps painting";
  }
  // The rows painted after `change`, once the view has painted again.
  std::set<int> repaintedBy(const std::function<void()>& change) {
    // Clears away paints still due from earlier, which would be taken for the effect of the
    // change.
    settle();
    change();
    EXPECT_TRUE(pumpUntil([&] { return !delegate.painted.empty(); }));
    // Runs the remaining events after the first paint, so a row repainted needlessly a little
    // later is caught too. The returned set folds repeated paints of a row into one.
    pump();
    return {delegate.painted.begin(), delegate.painted.end()};
  }

  CountingDelegate delegate;
  PeerRows model;
  std::unique_ptr<QWidget> window;  // goes first
  SettlingListView* view = nullptr;
};

TEST_P(RowLists, OneRowsChangeRepaintsThatRowOnly) {
  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
  EXPECT_EQ(repaintedBy([&] { model.update("p3", [](Peer& p) { p.alias = "Online"; }); }), std::set<int>{3});
  // Asserted, because the next lines read the first signal and need it to exist.
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(changed[0][0].value<QModelIndex>().row(), 3);
  EXPECT_EQ(changed[0][1].value<QModelIndex>().row(), 3);
  // A freshly read list with one difference does the same.
  std::vector<Peer> next = model.rows();
  // The copy differs from the model in this one alias, so assign has to find the difference
  // itself.
  next[6].alias = "Away";
  EXPECT_EQ(repaintedBy([&] { model.assign(next); }), std::set<int>{6});
  EXPECT_EQ(model.data(model.index(6), Qt::DisplayRole).toString(), "Away");
}

TEST_P(RowLists, TheDelegatePaintsTheThemesSelectionAndRowHeight) {
  const ThemeData& t = GetParam() ? MyTheme::darkTheme() : MyTheme::lightTheme();
  EXPECT_EQ(view->visualRect(model.index(1)).height(), 24);
  view->selectionModel()->select(model.index(1), QItemSelectionModel::Select);
  pump();
  QImage shot = view->viewport()->grab().toImage();
  const QRect r1 = view->visualRect(model.index(1));
  // Sampled near the right edge at mid-height, away from the short text at the left, so the pixel
  // shows the selection fill and not a letter.
  EXPECT_EQ(shot.pixelColor(r1.right() - 3, r1.center().y()).rgb(), t.colors.highlight.rgb());
  const QRect r2 = view->visualRect(model.index(2));
  EXPECT_NE(shot.pixelColor(r2.right() - 3, r2.center().y()).rgb(), t.colors.highlight.rgb());
  // Rounded: the corner of the selected row is not filled.
  EXPECT_NE(shot.pixelColor(r1.topRight()).rgb(), t.colors.highlight.rgb());
  saveShot(window.get(), GetParam() ? "list-dark" : "list-light");
}

// The parameter is the dark flag, and the name function makes the runs show up as dark and light.
INSTANTIATE_TEST_SUITE_P(Themes, RowLists, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "dark" : "light"; });

}  // namespace
}  // namespace korvane::testing
