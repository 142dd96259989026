// The overwrite dialog of a file transfer in a session window: its texts (the peer's path
// shown as plain text), the check box reported to the file model, the three buttons and
// the Enter and Escape keys, and the hooks a file session takes from the dialog manager.
#include <QCheckBox>
#include <QLabel>

#include "common/widgets/dialog/file_confirm_dialog.hpp"
#include "dialog_fixture.hpp"

namespace korvane::testing {
namespace {

class FileConfirmDialogTest : public DialogTest {
 protected:
  void SetUp() override {
    DialogTest::SetUp();
    open({"multi_window", "1", R"({"type":2,"id":"p"})"}, 1);
  }
  // What one dialog reports back. The members are shared pointers because the task ends after
  // show() has returned, and its copy of this struct must write to the same places as the
  // caller's.
  struct Shown {
    std::shared_ptr<bool> done = std::make_shared<bool>(false);
    // Three answers: true for OK, false for Cancel, nullopt for Skip. nullopt is also the starting
    // value, so `done` must be checked before this is read.
    std::shared_ptr<std::optional<bool>> result = std::make_shared<std::optional<bool>>();
    std::shared_ptr<std::vector<bool>> remembered = std::make_shared<std::vector<bool>>();
  };
  Shown show(bool identical, std::string path = "/peer/a.txt") {
    Shown s;
    file_model::OverwriteDialogRequest r{"Overwrite", std::move(path), true, identical};
    auto remembered = s.remembered;
    // The lambda captures nothing and takes all it needs as parameters. Those are copied into the
    // coroutine frame, while captures would vanish with the temporary lambda at the end of this
    // statement.
    detach([](OverlayDialogManager* m, file_model::OverwriteDialogRequest req, Shown out) -> QCoro::Task<> {
      // Holds its own reference to the list, so a late click on the check box still has somewhere
      // to write.
      auto remember = [list = out.remembered](bool on) { list->push_back(on); };
      auto t = showFileConfirmDialog(*m, std::move(req), remember);
      *out.result = co_await t;
      *out.done = true;
    }(manager, std::move(r), s));
    pump();
    return s;
  }
  QString label(const char* name) {
    auto* l = topFrame() ? topFrame()->findChild<QLabel*>(name) : nullptr;
    // The marker tells a missing label from one whose text is empty.
    return l ? l->text() : QString("<none>");
  }
};

TEST_F(FileConfirmDialogTest, TextsButtonsAndTheCheckBox) {
  Shown s = show(true, "/peer/<b>bold</b>.txt");
  CustomAlertDialog* f = topFrame();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(buttonNames(f), (std::vector<QString>{"Cancel", "Skip", "OK"}));
  EXPECT_EQ(label("FileConfirmPath"), "/peer/<b>bold</b>.txt");
  // QLabel's default format would render the bold tags, and text() would still return the same
  // string, so the check above cannot show the difference.
  EXPECT_EQ(f->findChild<QLabel*>("FileConfirmPath")->textFormat(), Qt::PlainText);
  EXPECT_TRUE(f->findChild<QLabel*>("FileConfirmQuestion")->font().bold());
  EXPECT_NE(label("FileConfirmIdentical"), "<none>");
  auto* titleRow = f->findChild<QWidget*>("FileConfirmTitle");
  ASSERT_NE(titleRow, nullptr);
  // Searched inside the title row, so a sign elsewhere in the dialog does not count.
  EXPECT_NE(titleRow->findChild<QLabel*>("WarningSign"), nullptr);
  auto tr = translated();
  for (const char* k : {"This file exists, skip or overwrite this file?", "identical_file_tip", "Do this for all conflicts"})
    EXPECT_NE(std::find(tr.begin(), tr.end(), QString(k)), tr.end()) << k;
  auto* box = f->findChild<QCheckBox*>("FileConfirmForAll");
  ASSERT_NE(box, nullptr);
  click(box);
  pump();
  // The tick is reported at once, before a button is pressed.
  EXPECT_EQ(*s.remembered, std::vector<bool>{true});
  saveShot(window, "file-overwrite-dialog");
  click(button(f, "OK"));
  ASSERT_TRUE(pumpUntil([&] { return *s.done; }));
  EXPECT_EQ(*s.result, std::optional<bool>(true));
  EXPECT_EQ(openDialogs(), 0);

  Shown skip = show(false);
  // The note on identical files is missing from the dialog altogether, not just empty.
  EXPECT_EQ(label("FileConfirmIdentical"), "<none>");
  click(button(topFrame(), "Skip"));
  ASSERT_TRUE(pumpUntil([&] { return *skip.done; }));
  EXPECT_EQ(*skip.result, std::nullopt);
  // A box that was never touched reports nothing, not even false.
  EXPECT_TRUE(skip.remembered->empty());
}

TEST_F(FileConfirmDialogTest, EnterIsOkEscapeIsCancelAndTheSessionHooks) {
  Shown enter = show(false);
  key(Qt::Key_Return);
  ASSERT_TRUE(pumpUntil([&] { return *enter.done; }));
  EXPECT_EQ(*enter.result, std::optional<bool>(true));
  Shown escape = show(false);
  key(Qt::Key_Escape);
  ASSERT_TRUE(pumpUntil([&] { return *escape.done; }));
  // Escape stops with false. Were it nullopt, the file model could not tell it from Skip.
  EXPECT_EQ(*escape.result, std::optional<bool>(false));
  Shown cancel = show(false);
  click(button(topFrame(), "Cancel"));
  ASSERT_TRUE(pumpUntil([&] { return *cancel.done; }));
  EXPECT_EQ(*cancel.result, std::optional<bool>(false));

  // The hooks: a dismissal closes an open question as Skip.
  file_model::FileSession files;
  files.sessionId = session;
  bindFileSessionDialogs(files, *manager);
  // The rest of the test calls these hooks, so a missing one has to end it here.
  ASSERT_TRUE(files.showOverwriteDialog && files.dismissAllDialogs && files.msgBox && files.translate);
  bool done = false;
  // Starts as true, so the nullopt expected later can only come from the dismissed dialog.
  std::optional<bool> result = true;
  // The task writes through pointers to locals of this test, so the wait for `done` below must
  // succeed before they go out of scope.
  detach([](file_model::FileSession* s, bool* d, std::optional<bool>* out) -> QCoro::Task<> {
    auto t = s->showOverwriteDialog({"Overwrite", "/p", true, false}, [](bool) {});
    *out = co_await t;
    *d = true;
  }(&files, &done, &result));
  pump();
  EXPECT_EQ(openDialogs(), 1);
  files.dismissAllDialogs();
  ASSERT_TRUE(pumpUntil([&] { return done; }));
  EXPECT_EQ(result, std::nullopt);
  files.msgBox("custom-nocancel", "Error", "one-way-file-transfer-tip");
  pump();
  EXPECT_EQ(openDialogs(), 1);
  saveShot(window, "file-one-way-tip");
}

}  // namespace
}  // namespace korvane::testing
