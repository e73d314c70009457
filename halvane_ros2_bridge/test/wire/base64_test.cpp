#include "halvane_ros2_bridge/wire/base64.hpp"

#include "wire/base64_encoders.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using halvane_ros2_bridge::wire::append_base64;
using halvane_ros2_bridge::wire::base64_size;
using halvane_ros2_bridge::wire::detail::NamedGroupEncoder;
using halvane_ros2_bridge::wire::detail::runnable_group_encoders;

namespace {

std::string encode(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  append_base64(out, bytes);
  EXPECT_EQ(out.size(), base64_size(bytes.size()));
  return out;
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// A plain encoder, one character at a time.
std::string reference(std::span<const std::uint8_t> bytes) {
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
}

std::vector<std::uint8_t> random_bytes(std::size_t n, std::mt19937& random) {
  std::vector<std::uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

TEST(WireBase64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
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
  for (const std::size_t n : {3071u, 3072u, 3073u, 3074u, 3075u, 6143u, 6144u, 6145u, 101040u}) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7919 >> 3);
    std::string out = "head";
    append_base64(out, bytes);
    EXPECT_EQ(out, "head" + reference(bytes)) << n;
  }
}

// Pages with an inaccessible page on either side: bytes placed against one of them show a read
// before the start or past the end of the input as a crash.
class GuardedBytes {
 public:
  GuardedBytes() : page_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))), size_(page_ * 4) {
    void* at = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) throw std::runtime_error("mmap failed");
    base_ = static_cast<std::uint8_t*>(at);
    mprotect(base_, page_, PROT_NONE);
    mprotect(base_ + size_ - page_, page_, PROT_NONE);
  }
  ~GuardedBytes() { munmap(base_, size_); }
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;

  std::span<const std::uint8_t> at_start(std::span<const std::uint8_t> bytes) { return place(base_ + page_, bytes); }
  std::span<const std::uint8_t> at_end(std::span<const std::uint8_t> bytes) {
    return place(base_ + size_ - page_ - bytes.size(), bytes);
  }
  std::size_t capacity() const { return size_ - 2 * page_; }

 private:
  static std::span<const std::uint8_t> place(std::uint8_t* to, std::span<const std::uint8_t> bytes) {
    if (!bytes.empty()) std::memcpy(to, bytes.data(), bytes.size());
    return {to, bytes.size()};
  }
  std::size_t page_;
  std::size_t size_;
  std::uint8_t* base_ = nullptr;
};

// One encoder's text of whole groups, written into a buffer with room to spare: what lies past
// the text must stay untouched.
std::string encode_groups(const NamedGroupEncoder& encoder, std::span<const std::uint8_t> groups) {
  const std::size_t length = groups.size() / 3 * 4;
  std::string text(length + 64, '~');
  const char* end = encoder.encode(text.data(), groups.data(), groups.size());
  EXPECT_EQ(end, text.data() + length) << encoder.name << ", " << groups.size() << " bytes";
  EXPECT_EQ(text.substr(length), std::string(64, '~')) << encoder.name << ", " << groups.size() << " bytes";
  text.resize(length);
  return text;
}

// Each vector encoder this processor runs, and the portable one, against the plain encoder:
// random bytes of every length up to 300 and a few large ones, from every alignment, and
// against an inaccessible page before and after.
TEST(WireBase64, EveryEncoderOfThisProcessorMatchesAPlainOne) {
  std::mt19937 random(20261219);
  GuardedBytes guarded;
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 300; n += 3) lengths.push_back(n);
  for (const std::size_t n : {3072u, 3075u, 4095u, 8190u, 100911u}) lengths.push_back(n);
  const auto encoders = runnable_group_encoders();
  ASSERT_EQ(encoders.back().name, "portable");
  for (const auto& encoder : encoders) {
    SCOPED_TRACE(encoder.name);
    for (const std::size_t n : lengths) {
      const auto bytes = random_bytes(n, random);
      const std::string expected = reference(bytes);
      std::vector<std::uint8_t> shifted(n + 64);
      for (std::size_t offset = 0; offset < 64; ++offset) {
        if (n > 0) std::memcpy(shifted.data() + offset, bytes.data(), n);  // no data() of an empty vector
        ASSERT_EQ(encode_groups(encoder, {shifted.data() + offset, n}), expected) << n << " bytes at +" << offset;
      }
      if (n > guarded.capacity()) continue;
      EXPECT_EQ(encode_groups(encoder, guarded.at_start(bytes)), expected) << n << " bytes after a guard page";
      EXPECT_EQ(encode_groups(encoder, guarded.at_end(bytes)), expected) << n << " bytes before a guard page";
    }
  }
}

// append_base64 itself (with the processor's encoder) and its padding, at every length.
TEST(WireBase64, EveryLengthAgainstAPlainEncoder) {
  std::mt19937 random(4648);
  GuardedBytes guarded;
  for (std::size_t n = 0; n <= 300; ++n) {
    const auto bytes = random_bytes(n, random);
    std::string out = "head";
    append_base64(out, guarded.at_end(bytes));
    EXPECT_EQ(out, "head" + reference(bytes)) << n;
  }
}

}  // namespace
