// The display form of IDs, its inverse, the ID field model and the formatter that regroups
// a field while it is typed into.
#include <gtest/gtest.h>

#include <QProcess>

#include "common/formatter/id_formatter.hpp"

namespace korvane {
namespace {

struct FormatCase {
  const char* input;
  const char* want;
};

// GoogleTest picks this overload up to name the parameter in its output; without it the struct
// would be shown as raw bytes.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << '"' << c.input << '"'; }

class FormatIdTable : public ::testing::TestWithParam<FormatCase> {};

// The input is decoded as UTF-8 because one row holds digits of another script, which must come
// back ungrouped.
TEST_P(FormatIdTable, GroupsDigitsInThrees) {
  EXPECT_EQ(formatID(QString::fromUtf8(GetParam().input)).toStdString(), GetParam().want);
}

// Rows worth tracing: "1234 /r" loses its space first, so the marker is found and "1 234" gets it
// back. In "1234/r/r" only one marker is taken off, and the "1234/r" left is no number, so the
// input returns unchanged. A leading tab passes the number check but still counts as a character:
// "\t1234" has five, so the first group is the tab and the 1. The "x" of "0x1F" is grouped like a
// digit.
INSTANTIATE_TEST_SUITE_P(
    Table, FormatIdTable,
    ::testing::Values(
        FormatCase{"123456789", "123 456 789"}, FormatCase{"1234567890", "1 234 567 890"},
        FormatCase{"12345", "12 345"}, FormatCase{"1234", "1 234"}, FormatCase{"123", "123"},
        FormatCase{"12 34 56", "123 456"}, FormatCase{"123456789/r", "123 456 789/r"},
        FormatCase{"1234 /r", "1 234/r"}, FormatCase{"abc def", "abc def"},
        // Leading zeros are digits like any other (no octal reading).
        FormatCase{"0123456789", "0 123 456 789"},
        // The signed 64-bit limit: one more is not a number any longer.
        FormatCase{"9223372036854775807", "9 223 372 036 854 775 807"},
        FormatCase{"9223372036854775808", "9223372036854775808"},
        FormatCase{"-9223372036854775808", "-9 223 372 036 854 775 808"},
        FormatCase{"12345678901234567890", "12345678901234567890"},
        FormatCase{"1234\\r", "1 234\\r"}, FormatCase{"/r", "/r"}, FormatCase{"\\r", "\\r"},
        FormatCase{"12a456", "12a456"}, FormatCase{"12 a456", "12 a456"}, FormatCase{"+12345", "+12 345"},
        FormatCase{"0x1F", "0 x1F"}, FormatCase{"0x", "0x"}, FormatCase{"", ""}, FormatCase{" ", " "},
        FormatCase{"12", "12"}, FormatCase{"1\t234", "1\t234"}, FormatCase{"\t1234", "\t1 234"}, FormatCase{"١٢٣٤", "١٢٣٤"},
        FormatCase{"1234/r/r", "1234/r/r"}));

TEST(WholeNumber, AgreesWithPythonsIntegerReading) {
  // Python's int(text, 10) and int(text[2:], 16) are an independent reading of the same rule.
  const std::vector<QString> texts = {"0",   "007",  "+1",    "-1",     "0x10", "-0xff", "0xg",  "0x", "",
                                      "+",   "1.5",  "1e3",   " 12 ",   "\t9",  "12a",   "9223372036854775807",
                                      "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
                                      "0x7fffffffffffffff", "0x8000000000000000", "--1"};
  // The script checks each character against the allowed set before it calls int(), because int()
  // alone would also take underscores and digits of other scripts. The range is tested on the
  // signed value, so -2^63 passes and 2^63 does not. In "--1" only the first minus is taken as the
  // sign; the second fails the character check.
  QStringList script{"-c",
                     "import sys\n"
                     "def whole(t):\n"
                     "  t=t.strip(); s=1\n"
                     "  if t[:1] in ('+','-'): s=-1 if t[0]=='-' else 1; t=t[1:]\n"
                     "  base=16 if t.startswith('0x') else 10\n"
                     "  d=t[2:] if base==16 else t\n"
                     "  ok=set('0123456789abcdefABCDEF'[:10 if base==10 else 22])\n"
                     "  if not d or any(c not in ok for c in d): return 0\n"
                     "  v=s*int(d,base)\n"
                     "  return int(-2**63<=v<2**63)\n"
                     "for line in sys.stdin.read().split('\\x1f'): print(whole(line))\n"};
  QProcess py;
  py.start(KORVANE_SYSTEM_PYTHON, script);
  ASSERT_TRUE(py.waitForStarted(30000));
  QStringList joined;
  for (const QString& t : texts) joined << t;
  // U+001F separates the texts because blanks and tabs occur inside them and one text is empty.
  py.write(joined.join(QChar(0x1f)).toUtf8());
  // The script reads its input to the end, so it prints nothing until this channel is closed.
  py.closeWriteChannel();
  ASSERT_TRUE(py.waitForFinished(60000));
  // Each text, the empty one included, yields a line "0" or "1", so skipping empty parts drops
  // only the piece after the last line break.
  const QStringList answers = QString::fromUtf8(py.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
  // Stops the test here if the script failed or printed too little, since the loop below indexes
  // answers by the position in texts.
  ASSERT_EQ(answers.size(), qsizetype(texts.size()));
  for (std::size_t i = 0; i < texts.size(); ++i)
    EXPECT_EQ(readsAsWholeNumber(texts[i]), answers[qsizetype(i)] == "1") << texts[i].toStdString();
}

// The inverse holds for IDs written without spaces, as all the samples are. Formatting twice
// changes nothing because formatID strips the spaces before it groups. The last two lines show
// that only U+0020 goes: a tab stays.
TEST(FormatIdProperties, TrimAndFormatAreInverseForNumbers) {
  for (QString id : {"1", "12", "123", "1234", "123456789", "0000000001", "1234567890/r", "55\\r"}) {
    EXPECT_EQ(trimID(formatID(id)), id);
    EXPECT_EQ(formatID(formatID(id)), formatID(id));
  }
  EXPECT_EQ(trimID("1 234/r"), "1234/r");
  EXPECT_EQ(trimID("1\t2 3"), "1\t23");
}

TEST(IdController, IdReadsAndWritesTheDisplayForm) {
  IDTextEditingController c;
  int heard = 0;
  c.addListener([&] { ++heard; });
  c.setId("987654321");
  EXPECT_EQ(c.text, "987 654 321");
  EXPECT_EQ(c.id(), "987654321");
  EXPECT_EQ(heard, 1);
}

// One edit: newCursor is the position in newText before regrouping, wantCursor the one in
// wantText, which may be negative.
struct EditCase {
  const char* label;
  const char* oldText;
  const char* newText;
  int newCursor;
  const char* wantText;
  int wantCursor;
};

void PrintTo(const EditCase& c, std::ostream* os) { *os << c.label; }

class FormatterTable : public ::testing::TestWithParam<EditCase> {};

TEST_P(FormatterTable, KeepsTheCursorsDistanceFromTheEnd) {
  const EditCase& c = GetParam();
  TextEditingValue oldValue{c.oldText, int(strlen(c.oldText)), int(strlen(c.oldText))};
  // The composing range 2 to 3 differs from the default -1, so a formatter that dropped it would
  // fail the checks below.
  TextEditingValue newValue{c.newText, c.newCursor, c.newCursor, 2, 3};
  TextEditingValue got = IDTextInputFormatter::formatEditUpdate(oldValue, newValue);
  EXPECT_EQ(got.text.toStdString(), c.wantText);
  EXPECT_EQ(got.selectionBase, c.wantCursor);
  EXPECT_EQ(got.selectionExtent, c.wantCursor);
  // The composing range passes through.
  EXPECT_EQ(got.composingStart, 2);
  EXPECT_EQ(got.composingEnd, 3);
}

// In "delete_digit" the cursor at 1 in "1 34" has 3 characters behind it; the result "134" has 3
// in all, so it lands at 0. In "spaces_before" all 5 characters lie behind the cursor and 3
// remain, which gives -2. The "letters" row is no number, so both text and cursor stay.
INSTANTIATE_TEST_SUITE_P(
    Table, FormatterTable,
    ::testing::Values(EditCase{"type_1", "", "1", 1, "1", 1}, EditCase{"type_2", "1", "12", 2, "12", 2},
                      EditCase{"type_3", "12", "123", 3, "123", 3}, EditCase{"type_4", "123", "1234", 4, "1 234", 5},
                      EditCase{"insert_9", "123 456", "1239 456", 4, "1 239 456", 5},
                      EditCase{"paste", "", "123 456 789", 11, "123 456 789", 11},
                      EditCase{"letters", "12a45", "12a 456", 7, "12a 456", 7},
                      EditCase{"marker", "1234", "1234\\r", 6, "1 234\\r", 7},
                      EditCase{"marker_space", "1234", "1234 /r", 7, "1 234/r", 7},
                      EditCase{"delete_digit", "1 234", "1 34", 1, "134", 0},
                      EditCase{"spaces_before", "123", "  123", 0, "123", -2}));

// The moved selection has different ends, 0 and 3. Had the text gone through regrouping, both
// would come back as 3, so this shows that equal texts return early.
TEST(Formatter, EmptyAndUnchangedTextsPassThrough) {
  TextEditingValue old{"1 234", 5, 5};
  TextEditingValue emptied{"", 0, 0, -1, -1};
  EXPECT_EQ(IDTextInputFormatter::formatEditUpdate(old, emptied), emptied);
  // A move of the selection alone is left as it came.
  TextEditingValue moved{"1 234", 0, 3, -1, -1};
  EXPECT_EQ(IDTextInputFormatter::formatEditUpdate(old, moved), moved);
}

}  // namespace
}  // namespace korvane
