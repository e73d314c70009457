#include "transport/frame_mask.hpp"

#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using halvane_ros2_bridge::transport::mask_in_place;
using halvane_ros2_bridge::transport::MaskKeys;
using halvane_ros2_bridge::transport::detail::runnable_maskers;

namespace {

std::vector<unsigned char> plainly_masked(std::vector<unsigned char> bytes, std::size_t from, std::size_t size,
                                          std::uint32_t key) {
  unsigned char pattern[4];
  std::memcpy(pattern, &key, 4);
  for (std::size_t i = 0; i < size; ++i) bytes[from + i] ^= pattern[i % 4];
  return bytes;
}

// Each masking loop this processor runs against a byte-by-byte one: every length up to 300
// and a few large ones, from every alignment, random bytes and keys; the bytes on either
// side of the payload stay as they were.
TEST(FrameMask, EveryLoopOfThisProcessorMatchesAPlainOne) {
  std::mt19937 random(6455);
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (const std::size_t n : {4096u, 65539u, 135048u}) lengths.push_back(n);
  const auto maskers = runnable_maskers();
  ASSERT_EQ(maskers.back().name, "portable");
  for (const auto& masker : maskers) {
    SCOPED_TRACE(masker.name);
    for (const std::size_t n : lengths) {
      for (std::size_t offset = 0; offset < 64; ++offset) {
        std::vector<unsigned char> bytes(offset + n + 64);
        for (auto& b : bytes) b = static_cast<unsigned char>(random());
        const auto key = static_cast<std::uint32_t>(random());
        const auto expected = plainly_masked(bytes, offset, n, key);
        masker.mask(bytes.data() + offset, n, key);
        ASSERT_EQ(bytes, expected) << n << " bytes at +" << offset << ", key " << key;
      }
    }
  }
}

// The frame's own entry point, with the processor's loop, on a payload of a frame's size.
TEST(FrameMask, APayloadInItsString) {
  std::mt19937 random(1455);
  std::string payload(135047, '\0');
  for (auto& c : payload) c = static_cast<char>(random());
  const std::vector<unsigned char> bytes(payload.begin(), payload.end());
  mask_in_place(payload, 0x9abcdef1);
  EXPECT_EQ(std::vector<unsigned char>(payload.begin(), payload.end()),
            plainly_masked(bytes, 0, bytes.size(), 0x9abcdef1));
}

// Keys across several batches of the kernel's generator: a new batch is drawn, not the last
// one again, and two connections' keys are their own. (Random 32-bit keys repeat among a
// thousand with a chance near 1e-4; the bound leaves room for that.)
TEST(FrameMask, MaskingKeysComeFreshFromBatchToBatch) {
  MaskKeys keys;
  std::vector<std::uint32_t> drawn;
  for (int i = 0; i < 1000; ++i) drawn.push_back(keys.next());
  EXPECT_GE(std::set<std::uint32_t>(drawn.begin(), drawn.end()).size(), 990u);
  MaskKeys other;
  std::vector<std::uint32_t> others;
  for (int i = 0; i < 8; ++i) others.push_back(other.next());
  EXPECT_NE(others, std::vector<std::uint32_t>(drawn.begin(), drawn.begin() + 8));
}

}  // namespace
