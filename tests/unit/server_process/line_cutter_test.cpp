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

std::vector<std::string> cut(const std::vector<std::string>& reads) {
  LineCutter cutter;
  std::vector<std::string> lines;
  for (const std::string& read : reads) {
    cutter.feed(read);
    while (auto line = cutter.next_line()) lines.push_back(std::move(*line));
  }
  if (auto rest = cutter.finish()) lines.push_back(std::move(*rest));
  return lines;
}

void PrintTo(const CutCase& c, std::ostream* os) {
  *os << c.name;
}

class LineCutterTest : public testing::TestWithParam<CutCase> {};

TEST_P(LineCutterTest, CutsAsTheServerOutputRulesSay) {
  EXPECT_EQ(cut(GetParam().reads), GetParam().lines);
}

const std::string kLong(20000, 'x');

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

TEST(LineCutter, FinishEmptiesTheCutter) {
  LineCutter cutter;
  cutter.feed("abc");
  EXPECT_FALSE(cutter.next_line());
  EXPECT_EQ(cutter.finish(), "abc");
  EXPECT_FALSE(cutter.finish());
  cutter.feed("x\n");
  EXPECT_EQ(cutter.next_line(), "x\n");
  EXPECT_FALSE(cutter.next_line());
}

}  // namespace
}  // namespace corvanta
