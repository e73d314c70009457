#include "halvane_ros2_bridge/wire/base64.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using halvane_ros2_bridge::wire::append_base64;
using halvane_ros2_bridge::wire::base64_size;

namespace {

std::string encode(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  append_base64(out, bytes);
  EXPECT_EQ(out.size(), base64_size(bytes.size()));
  return out;
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(WireBase64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) EXPECT_EQ(encode(bytes_of(plain)), encoded) << plain;
}

TEST(WireBase64, EveryByteValue) {
  std::vector<std::uint8_t> bytes(256);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(encode(bytes),
            "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+"
            "P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9"
            "fn+AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8"
            "vb6/wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v8PHy8/T19vf4+fr7"
            "/P3+/w==");
}

TEST(WireBase64, AppendsAfterExistingText) {
  std::string out = R"({"image_base64": ")";
  append_base64(out, std::vector<std::uint8_t>{0xff, 0xfe});
  EXPECT_EQ(out, R"({"image_base64": "//4=)");
}

// The encoder works through a buffer of its own in chunks: lengths around a chunk's edge
// and across several, with a remainder of zero, one and two bytes, against a plain encoder.
TEST(WireBase64, LengthsAcrossChunks) {
  const auto reference = [](const std::vector<std::uint8_t>& bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
      const std::size_t left = bytes.size() - i;
      const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | (left > 1 ? std::uint32_t{bytes[i + 1]} << 8 : 0) |
                              (left > 2 ? bytes[i + 2] : 0);
      text += alphabet[v >> 18];
      text += alphabet[(v >> 12) & 63];
      text += left > 1 ? alphabet[(v >> 6) & 63] : '=';
      text += left > 2 ? alphabet[v & 63] : '=';
    }
    return text;
  };
  for (const std::size_t n : {3071u, 3072u, 3073u, 3074u, 3075u, 6143u, 6144u, 6145u, 101040u}) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7919 >> 3);
    std::string out = "head";
    append_base64(out, bytes);
    EXPECT_EQ(out, "head" + reference(bytes)) << n;
  }
}

}  // namespace
