// The demo's terminal lines: within the width, whatever the width and the device sent.
#include "demo/terminal_summary.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using halvane_gateway_sim::demo::fit_line;

// Counts the bytes that do not have the form 10xxxxxx, which is one per UTF-8 sequence: é (2
// bytes) and … (3 bytes) each count as one column.
std::size_t columns(const std::string& text) {
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

TEST(FitLine, TakesTheMembersThatFitAndMarksTheRest) {
  const std::vector<std::string> members{"x=1.5", "y=-2.0", "battery=99.5", "note=\"caf\xc3\xa9\""};
  struct Case {
    std::size_t width;
    const char* line;
  };
  // The full line takes 44 columns. At 43 the note goes, leaving 32 columns plus a space and the
  // mark, 34 in all. Widths 14 and 8 are filled exactly, and at 4 the label itself is cut to three
  // letters and the mark.
  const Case cases[] = {
      {80, "robot: x=1.5 y=-2.0 battery=99.5 note=\"caf\xc3\xa9\""},
      {44, "robot: x=1.5 y=-2.0 battery=99.5 note=\"caf\xc3\xa9\""},  // the é takes one column
      {43, "robot: x=1.5 y=-2.0 battery=99.5 \xe2\x80\xa6"},
      {22, "robot: x=1.5 y=-2.0 \xe2\x80\xa6"},
      {14, "robot: x=1.5 \xe2\x80\xa6"},
      {8, "robot: \xe2\x80\xa6"},
      {4, "rob\xe2\x80\xa6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    const std::string line = fit_line("robot:", members, c.width);
    EXPECT_EQ(line, c.line);
    EXPECT_LE(columns(line), c.width);
  }
}

}  // namespace
