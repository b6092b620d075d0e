// The pki_config line syntax: comments, entries, errors and their positions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pki/config/config_document.h"

namespace pki::config {
namespace {

// errorPosition is -1 for lines without an error; key and value are compared only for entries.
struct LineCase {
  const char* name;
  std::string text;
  bool comment;
  bool error;
  int64_t errorPosition;
  std::string key;
  std::string value;
};

class ClassifyLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(ClassifyLineTest, Classifies) {
  const LineCase& c = GetParam();
  const ConfigLine line = ClassifyLine(c.text);
  EXPECT_EQ(line.text, c.text);
  EXPECT_EQ(line.comment, c.comment);
  EXPECT_EQ(line.error, c.error);
  EXPECT_EQ(line.errorPosition, c.errorPosition);
  // A line carries an entry exactly when it is neither a comment nor an error.
  const bool isEntry = !c.comment && !c.error;
  ASSERT_EQ(line.entry.has_value(), isEntry);
  if (isEntry) {
    EXPECT_EQ(line.entry->key, c.key);
    EXPECT_EQ(line.entry->value, c.value);
  }
}

// The error position is the index where a value was expected but the line ended or a comment
// began: 11 for "LdapTimeout", 12 for the '#' in "LdapTimeout # = 5", 13 at the end of
// "LdapTimeout =". Blanks alone make a comment line, an empty key is still an entry, only the
// first '=' splits, a CR ends the value and is trimmed from the key, and case is kept.
INSTANTIATE_TEST_SUITE_P(
    Lines, ClassifyLineTest,
    ::testing::Values(
        LineCase{"TrailingComment", "LdapTimeout = 20 # twenty seconds", false, false, -1, "LdapTimeout", "20"},
        LineCase{"OnlyCommentAfterEquals", "LdapTimeout = # twenty seconds", false, true, 14, "", ""},
        LineCase{"BlanksThenHash", "   # a note", true, false, -1, "", ""},
        LineCase{"TabOnly", "\t", true, false, -1, "", ""},
        LineCase{"Empty", "", true, false, -1, "", ""},
        LineCase{"HashFirst", "#LdapTimeout = 5", true, false, -1, "", ""},
        LineCase{"KeyWithoutEquals", "LdapTimeout", false, true, 11, "", ""},
        LineCase{"KeyWithoutEqualsBeforeComment", "LdapTimeout # = 5", false, true, 12, "", ""},
        LineCase{"NothingAfterEquals", "LdapTimeout =", false, true, 13, "", ""},
        LineCase{"BlanksAndTabAfterEquals", "Key= \t", false, true, 6, "", ""},
        LineCase{"EmptyKey", "= 5", false, false, -1, "", "5"},
        LineCase{"SpacingTrimmed", " \tKey \t =  a b \t", false, false, -1, "Key", "a b"},
        LineCase{"NoBlanks", "Key=v", false, false, -1, "Key", "v"},
        LineCase{"SecondEqualsInValue", "Key = a=b", false, false, -1, "Key", "a=b"},
        LineCase{"ValueEndsAtCr", "Key = v\rw", false, false, -1, "Key", "v"},
        LineCase{"KeyLosesTrailingCr", "Key\r = v", false, false, -1, "Key", "v"},
        LineCase{"LowerCaseKeyKept", "ldaptimeout = 5", false, false, -1, "ldaptimeout", "5"}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

// Only commas split items; blanks, tabs and CR are trimmed from each item and empty items are
// dropped, so "10 99" stays one item and an input of only separators gives none.
TEST(SplitListTest, TrimsAndDropsEmptyItems) {
  EXPECT_EQ(SplitList("ldap://a, ,\t , ldap://b ,"), (std::vector<std::string>{"ldap://a", "ldap://b"}));
  EXPECT_EQ(SplitList("10, 99"), (std::vector<std::string>{"10", "99"}));
  EXPECT_EQ(SplitList("10 99"), (std::vector<std::string>{"10 99"}));
  EXPECT_EQ(SplitList("a\r, b"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(SplitList("").empty());
  EXPECT_TRUE(SplitList(" , ,").empty());
}

TEST(ConfigDocumentTest, EmptyLinesAreDroppedAndDoNotCount) {
  const ConfigDocument doc = ConfigDocument::Parse("\n\nLdapTimeout\n");
  ASSERT_EQ(doc.Lines().size(), 1u);
  const auto error = doc.FirstError();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->line, 1u);
  EXPECT_EQ(error->position, 11);
}

TEST(ConfigDocumentTest, LoneCrIsAKeptEmptyLine) {
  const ConfigDocument crlf = ConfigDocument::Parse("a = 1\r\n\r\nb\r\n");
  ASSERT_EQ(crlf.Lines().size(), 3u);
  EXPECT_TRUE(crlf.Lines()[1].comment);
  EXPECT_EQ(crlf.Lines()[1].text, "");
  ASSERT_TRUE(crlf.FirstError().has_value());
  EXPECT_EQ(crlf.FirstError()->line, 3u);

  const ConfigDocument lf = ConfigDocument::Parse("a = 1\n\nb\n");
  ASSERT_EQ(lf.Lines().size(), 2u);
  EXPECT_EQ(lf.FirstError()->line, 2u);
}

TEST(ConfigDocumentTest, CommentLinesCountForTheErrorLine) {
  const ConfigDocument doc = ConfigDocument::Parse("# head\n\t\nLdapTimeout = 20\nbroken\nalso broken\n");
  const auto error = doc.FirstError();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->line, 4u);
  EXPECT_EQ(error->position, 6);
}

TEST(ConfigDocumentTest, LastLineWithoutLfIsRead) {
  const ConfigDocument doc = ConfigDocument::Parse("# c\nLdapTimeout = 7");
  ASSERT_NE(doc.Find("LdapTimeout"), nullptr);
  EXPECT_EQ(doc.Find("LdapTimeout")->entry->value, "7");
}

// The first line has no value and is an error, so the second line's value is found; all three
// lines are still kept.
TEST(ConfigDocumentTest, FirstGoodLineOfAKeyCounts) {
  const ConfigDocument doc = ConfigDocument::Parse("LdapTimeout = \nLdapTimeout = 1\nLdapTimeout = 2\n");
  ASSERT_NE(doc.Find("LdapTimeout"), nullptr);
  EXPECT_EQ(doc.Find("LdapTimeout")->entry->value, "1");
  EXPECT_EQ(doc.Lines().size(), 3u);
}

TEST(ConfigDocumentTest, KeysAreCaseSensitive) {
  const ConfigDocument doc = ConfigDocument::Parse("ldaptimeout = 5\n");
  EXPECT_EQ(doc.Find("LdapTimeout"), nullptr);
  EXPECT_NE(doc.Find("ldaptimeout"), nullptr);
}

// Removing drops the line, replacing keeps its place, appending goes to the end, and the line
// ending is chosen when serializing rather than taken from the input.
TEST(ConfigDocumentTest, SerializeWritesKeptLinesInOrder) {
  ConfigDocument doc = ConfigDocument::Parse("# c\r\n\r\nA = 1\r\nB = 2\r\n");
  doc.RemoveKey("A");
  doc.ReplaceKey("B", "3");
  doc.AppendKey("C", "4");
  EXPECT_EQ(doc.Serialize("\r\n"), "# c\r\n\r\nB = 3\r\nC = 4\r\n");
  EXPECT_EQ(doc.Serialize("\n"), "# c\n\nB = 3\nC = 4\n");
}

}  // namespace
}  // namespace pki::config
