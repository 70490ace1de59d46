/*
 * Feeds a line cutter from tables of reads and compares the pieces it hands back, byte for byte,
 * with the expected ones. The table tests drain next_line() after each read before feeding the
 * next, because what is buffered at that moment decides whether a carriage return ends a line.
 * finish() comes last and gives up the unterminated rest. One table runs with the default limit,
 * the other with 8 bytes; two single tests then check the default limit and the state after
 * finish().
 */
#include "server/line_cutter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvanta {
namespace {

struct CutCase {
  const char* name;
  std::vector<std::string> reads;
  std::vector<std::string> lines;  // Every event, the unterminated rest at end of stream last.
};

// The inner loop must empty the cutter before the next feed. {"a\r", "\nb\n"} gives "a\r", "\n",
// "b\n" this way, but the same bytes buffered together would begin with "a\r\n".
std::vector<std::string> cut(const std::vector<std::string>& reads) {
  LineCutter cutter;
  std::vector<std::string> lines;
  for (const std::string& read : reads) {
    cutter.feed(read);
    while (auto line = cutter.next_line()) lines.push_back(std::move(*line));
  }
  // Input that ends in a terminator leaves nothing buffered, so no empty last entry is added.
  if (auto rest = cutter.finish()) lines.push_back(std::move(*rest));
  return lines;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of CutCase.
// Failures then show the case name.
void PrintTo(const CutCase& c, std::ostream* os) {
  *os << c.name;
}

class LineCutterTest : public testing::TestWithParam<CutCase> {};

TEST_P(LineCutterTest, CutsAsTheServerOutputRulesSay) {
  EXPECT_EQ(cut(GetParam().reads), GetParam().lines);
}

// Fed as 8192 and 11808 bytes, and well below the default limit, so it has to come out in one
// piece.
const std::string kLong(20000, 'x');

// The lambda at the end turns each name into a test name, so names must be unique and hold only
// letters, digits and underscores. The NUL case gives its length, 5, because a string built from
// the bare literal would stop at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Table, LineCutterTest,
    testing::Values(
        CutCase{"LineFeeds", {"one\ntwo\n"}, {"one\n", "two\n"}},
        CutCase{"CarriageReturns", {"one\rtwo\r"}, {"one\r", "two\r"}},
        CutCase{"CrLfIsOneLine", {"one\r\ntwo\r\n"}, {"one\r\n", "two\r\n"}},
        CutCase{"LineFeedSearchedBeforeCarriageReturn", {"a\rb\n"}, {"a\rb\n"}},
        CutCase{"LineFeedWinsOverEarlierCarriageReturns",
                {"1%\r2%\r3%\rdone\n"},
                {"1%\r2%\r3%\rdone\n"}},
        CutCase{"ProgressFigureAlone", {"12%\r"}, {"12%\r"}},
        CutCase{"CarriageReturnsAfterTheLastLineFeed", {"a\nb\rc\r"}, {"a\n", "b\r", "c\r"}},
        CutCase{"ProgressThenLineInLaterReads",
                {"12%\r", "50%\r", "done\n"},
                {"12%\r", "50%\r", "done\n"}},
        CutCase{"UnterminatedRestAtEnd", {"a\nrest"}, {"a\n", "rest"}},
        CutCase{"OnlyUnterminatedData", {"rest"}, {"rest"}}, CutCase{"NothingAtAll", {}, {}},
        CutCase{"EmptyRead", {""}, {}}, CutCase{"EmptyLines", {"\n\n\r\n"}, {"\n", "\n", "\r\n"}},
        CutCase{"LoneCarriageReturns", {"\r\r"}, {"\r", "\r"}},
        CutCase{"LineSplitAcrossReads", {"hel", "lo", "\nwor", "ld\n"}, {"hello\n", "world\n"}},
        // A read that ends between CR and LF has no line feed yet, so the CR ends a line.
        CutCase{"CrLfSplitAcrossReads", {"a\r", "\nb\n"}, {"a\r", "\n", "b\n"}},
        CutCase{"CarriageReturnBeforeLineFeedInLaterRead", {"a\rb", "c\n"}, {"a\r", "bc\n"}},
        CutCase{"NoTerminatorAcrossManyReads", {"a", "b", "c", "d"}, {"abcd"}},
        CutCase{"LongerThanOneReadBuffer",
                {kLong.substr(0, 8192), kLong.substr(8192), "\n"},
                {kLong + "\n"}},
        CutCase{"LongUnterminated", {kLong.substr(0, 8192), kLong.substr(8192)}, {kLong}},
        CutCase{
            "NulAndHighBytesKept", {std::string("a\0b\xff\n", 5)}, {std::string("a\0b\xff\n", 5)}}),
    [](const testing::TestParamInfo<CutCase>& info) { return info.param.name; });

struct PieceCase {
  const char* name;
  std::vector<std::string> reads;
  std::vector<std::string> pieces;
};

void PrintTo(const PieceCase& c, std::ostream* os) {
  *os << c.name;
}

class LineLimitTest : public testing::TestWithParam<PieceCase> {};

// With a limit of 8 bytes. A piece never splits a UTF-8 sequence and never ends in white space
// (the log would trim it), so the pieces keep every byte and character.
TEST_P(LineLimitTest, LongLinesComeInPiecesThatKeepEveryByte) {
  // The terminator counts towards the limit: "abcdefg\n" just fits, while "abcdefgh\n" leaves "\n"
  // as a piece of its own.
  LineCutter cutter(8);
  std::vector<std::string> pieces;
  std::string input;
  for (const std::string& read : GetParam().reads) {
    input += read;
    cutter.feed(read);
    while (auto piece = cutter.next_line()) pieces.push_back(std::move(*piece));
  }
  if (auto rest = cutter.finish()) pieces.push_back(std::move(*rest));
  EXPECT_EQ(pieces, GetParam().pieces);
  // These checks don't depend on the expected pieces, so a table entry that itself drops a byte or
  // exceeds the limit fails too.
  std::string joined;
  for (const std::string& piece : pieces) {
    EXPECT_LE(piece.size(), 8u);
    joined += piece;
  }
  EXPECT_EQ(joined, input);
}

// In "abcde   fgh\n" the first 8 bytes end in three spaces, which move on and leave "abcde". Ten
// spaces offer no such earlier end, so the cut falls at 8. The no-break space fits whole into
// bytes 7 and 8 but still moves on, being white space.
INSTANTIATE_TEST_SUITE_P(
    Table, LineLimitTest,
    testing::Values(
        PieceCase{"LineOfExactlyTheLimit", {"abcdefg\n"}, {"abcdefg\n"}},
        PieceCase{"OneOver", {"abcdefgh\n"}, {"abcdefgh", "\n"}},
        PieceCase{"ManyPiecesAcrossReads",
                  {"0123456", "789abcdefghij", "klmnopq\nz\n"},
                  {"01234567", "89abcdef", "ghijklmn", "opq\n", "z\n"}},
        PieceCase{"UnterminatedRestAtEnd", {"0123456789"}, {"01234567", "89"}},
        // The euro sign (3 bytes) would be split at byte 8: the piece ends before it.
        PieceCase{"MultiByteCharacterStaysWhole",
                  {"abcdef\xE2\x82\xAC!\n"},
                  {"abcdef", "\xE2\x82\xAC!\n"}},
        PieceCase{"FourByteCharacterStaysWhole",
                  {"abcde\xF0\x9F\x98\x80xy\n"},
                  {"abcde", "\xF0\x9F\x98\x80xy\n"}},
        PieceCase{"TrailingSpacesGoToTheNextPiece", {"abcde   fgh\n"}, {"abcde", "   fgh\n"}},
        PieceCase{
            "NoBreakSpaceGoesToTheNextPiece", {"abcdef\xC2\xA0xyz\n"}, {"abcdef", "\xC2\xA0xyz\n"}},
        PieceCase{"OnlyWhiteSpaceIsCutAtTheLimit", {"          x\n"}, {"        ", "  x\n"}},
        PieceCase{"InvalidBytesAreCutAtTheLimit",
                  {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\n"},
                  {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", "\xFF\n"}},
        // A carriage return ends a line only when no line feed is buffered; past the limit it is
        // kept like any byte.
        PieceCase{"CarriageReturnWithinTheLimitStillEndsALine",
                  {"ab\rcdefghijk"},
                  {"ab\r", "cdefghij", "k"}},
        PieceCase{"LineFeedBeyondTheLimitDoesNotAllowALongerLine",
                  {"a\rbcdefghij\n"},
                  {"a\rbcdefg", "hij\n"}}),
    [](const testing::TestParamInfo<PieceCase>& info) { return info.param.name; });

TEST(LineCutter, DefaultLimitIsOneMebibyte) {
  LineCutter cutter;
  const std::string chunk(8192, 'x');
  std::size_t fed = 0;
  std::vector<std::size_t> sizes;
  // The 5 extra bytes force one more chunk after 384 chunks have made exactly 3 MiB. The loop ends
  // at 385 chunks, so finish() has 8192 bytes to return.
  while (fed < 3 * LineCutter::kDefaultLimit + 5) {
    cutter.feed(chunk);
    fed += chunk.size();
    while (auto piece = cutter.next_line()) sizes.push_back(piece->size());
  }
  // Written as a number instead of kDefaultLimit, so changing the constant fails here.
  EXPECT_EQ(sizes, (std::vector<std::size_t>(3, 1024 * 1024)));
  EXPECT_EQ(cutter.finish()->size(), fed - 3 * LineCutter::kDefaultLimit);
}

TEST(LineCutter, FinishEmptiesTheCutter) {
  LineCutter cutter;
  cutter.feed("abc");
  EXPECT_FALSE(cutter.next_line());
  // An empty optional compares unequal to the text, so a missing rest is a plain failure.
  EXPECT_EQ(cutter.finish(), "abc");
  EXPECT_FALSE(cutter.finish());
  // Feeding after finish() starts a new line: the result is "x\n", not "abcx\n".
  cutter.feed("x\n");
  EXPECT_EQ(cutter.next_line(), "x\n");
  EXPECT_FALSE(cutter.next_line());
}

}  // namespace
}  // namespace corvanta
