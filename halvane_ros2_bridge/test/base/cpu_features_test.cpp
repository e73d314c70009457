/*
 * Checks how a kernel is chosen for a set of processor features. One small table goes through
 * first_runnable and all_runnable with several feature sets, and the names and counts that come
 * back are compared.
 */
#include "base/cpu_features.hpp"

#include <string_view>

#include <gtest/gtest.h>

namespace {

using halvane_ros2_bridge::base::all_runnable;
using halvane_ros2_bridge::base::CpuFeature;
using halvane_ros2_bridge::base::CpuFeatures;
using halvane_ros2_bridge::base::first_runnable;
using halvane_ros2_bridge::base::KernelChoice;

constexpr unsigned bit(CpuFeature feature) { return static_cast<unsigned>(feature); }

// Order is preference: the earliest row whose feature is present wins. The last row needs no
// feature, so even an empty set has a choice.
constexpr KernelChoice<int> table[] = {
    {"avx2", CpuFeature::avx2, 2},
    {"ssse3", CpuFeature::ssse3, 1},
    {"portable", CpuFeature::none, 0},
};

TEST(CpuFeatures, TheFirstKernelThatTheProcessorRunsIsChosen) {
  const struct {
    unsigned bits;
    std::string_view chosen;
    // One feature does not imply another: with avx2 alone the avx2 and portable rows run, so 2,
    // not 3.
    std::size_t runnable;
  } cases[] = {
      {0, "portable", 1},
      {bit(CpuFeature::ssse3), "ssse3", 2},
      {bit(CpuFeature::avx2), "avx2", 2},
      {bit(CpuFeature::avx2) | bit(CpuFeature::ssse3), "avx2", 3},
      {bit(CpuFeature::neon), "portable", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    EXPECT_EQ(first_runnable(table, CpuFeatures(c.bits)).name, c.chosen);
    const auto runnable = all_runnable(table, CpuFeatures(c.bits));
    EXPECT_EQ(runnable.size(), c.runnable);
    EXPECT_EQ(runnable.back().name, "portable");
  }
  static_assert(first_runnable(table, CpuFeatures()).kernel == 0);  // chosen at compile time too
}

}  // namespace
