#include "base/ascii.hpp"

#include <string_view>

#include <gtest/gtest.h>

namespace {

using halvane_ros2_bridge::base::equal_ignoring_case;

TEST(Ascii, OnlyTheLettersOfAsciiLoseTheirCase) {
  const struct {
    std::string_view a;
    std::string_view b;
    bool equal;
  } cases[] = {
      {"WSS", "wss", true},
      {"Warning", "WARNING", true},
      {"", "", true},
      {"ws", "wss", false},
      {"@[`{", "`{@[", false},          // the neighbours of the letters are no letters
      {"\xc3\x89", "\xc3\xa9", false},  // É and é: UTF-8, not ASCII
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equal_ignoring_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(equal_ignoring_case(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

}  // namespace
