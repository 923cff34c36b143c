#include "connection/line_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quor_inverter_driver {
namespace {

using Step = LineSplitter::Step;

// What the splitter makes of an answer that arrives in the given pieces and then ends: the lines,
// each verdict other than kLine and kMore as "!<verdict>", and "cut" after a line the close cut.
std::vector<std::string> split(const std::vector<std::string>& pieces) {
  LineSplitter s;
  std::vector<std::string> out;
  for (const std::string& p : pieces) {
    std::string_view piece = p;
    while (!piece.empty()) {
      std::string_view line;
      const Step step = s.next(piece, line);
      if (step == Step::kLine) out.emplace_back(line);
      if (step == Step::kTooLong || step == Step::kTooLongAtEnd) {
        out.emplace_back(step == Step::kTooLong ? "!too long" : "!too long at end");
        return out;
      }
    }
  }
  std::string_view last;
  if (s.close(last) == Step::kTooLongAtClose) {
    out.emplace_back("!too long at close");
    return out;
  }
  out.emplace_back(last);
  if (s.cut()) out.emplace_back("cut");
  return out;
}

std::string bytes(std::size_t n) {
  return std::string(n, 'x');
}

TEST(LineSplitterTest, LineRules) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
  } cases[] = {
      {{"a\r\nb\n"}, {"a\r\n", "b\n", "\n"}},
      {{"a\n\nb\r\n\r\n"}, {"a\n\n", "b\r\n", "\r\n", "\n"}},  // LF LF absorbs the empty line
      {{"a\r\n\n"}, {"a\r\n", "\n", "\n"}},                    // CR LF does not
      {{"a\r", "\nb"}, {"a\r\n", "b\n", "cut"}},               // CR LF across pieces
      {{"a\n", "\nb\n"}, {"a\n", "\n", "b\n", "\n"}},          // LF LF across pieces is two
      {{"a\r", "\n\n"}, {"a\r\n\n", "\n"}},                    // a held CR is content
      {{"a\rb\n"}, {"a\rb\n", "\n"}},                          // a lone CR too
      {{"ab", "c", "d\n"}, {"abcd\n", "\n"}},
      {{""}, {"\n"}},  // an empty answer still ends with a line
      {{"x"}, {"x\n", "cut"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split(c.pieces), c.lines) << testing::PrintToString(c.pieces);
  }
}

TEST(LineSplitterTest, LengthLimits) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
  } cases[] = {
      {{bytes(4093) + "\r\n"}, {bytes(4093) + "\r\n", "\n"}},  // the longest line
      {{bytes(4093) + "\n\n"}, {bytes(4093) + "\n\n", "\n"}},
      {{bytes(4094) + "\r\n"}, {"!too long at end"}},
      {{bytes(4095) + "\n"}, {"!too long at end"}},
      {{bytes(4096) + "\n"}, {"!too long"}},
      {{bytes(2000), bytes(2000), bytes(96)}, {"!too long"}},  // no terminator needed
      {{bytes(4093) + "\r", "\n"}, {"!too long at end"}},      // the held CR counts as content
      {{bytes(4094)}, {bytes(4094) + "\n", "cut"}},
      {{bytes(4095)}, {"!too long at close"}},
      {{"ok\n", bytes(5000)}, {"ok\n", "!too long"}},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> got = split(c.pieces);
    EXPECT_EQ(got, c.lines) << c.pieces.front().size() << " bytes first";
  }
}

TEST(LineSplitterTest, ResetDropsTheHeldPart) {
  LineSplitter s;
  std::string_view piece = "partial";
  std::string_view line;
  EXPECT_EQ(s.next(piece, line), Step::kMore);
  EXPECT_EQ(s.held(), 7u);
  s.reset();
  piece = "b\n";
  ASSERT_EQ(s.next(piece, line), Step::kLine);
  EXPECT_EQ(line, "b\n");
}

}  // namespace
}  // namespace quor_inverter_driver
