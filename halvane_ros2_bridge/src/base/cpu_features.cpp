#include "base/cpu_features.hpp"

#if defined(__arm__)
#include <sys/auxv.h>
#endif

namespace halvane_ros2_bridge::base {
namespace {

CpuFeatures read_this_processor() noexcept {
  unsigned bits = 0;
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("ssse3")) bits |= static_cast<unsigned>(CpuFeature::ssse3);
  if (__builtin_cpu_supports("avx2")) bits |= static_cast<unsigned>(CpuFeature::avx2);
#elif defined(__arm__)
  if (getauxval(AT_HWCAP) & HWCAP_ARM_NEON) bits |= static_cast<unsigned>(CpuFeature::neon);
#endif
  return CpuFeatures(bits);
}

}  // namespace

const CpuFeatures& this_processor() noexcept {
  static const CpuFeatures features = read_this_processor();
  return features;
}

}  // namespace halvane_ros2_bridge::base
