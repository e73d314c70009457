#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

// The instruction sets beyond the build's baseline that this processor runs, read in one
// place, and the choice of a kernel by them: each family of vector kernels (Base64, the
// frame masking) lists its kernels, fastest first, in a constant table with what each needs.
namespace halvane_ros2_bridge::base {

enum class CpuFeature : unsigned {
  none = 0,  // the baseline: every processor of the build's target runs it
  ssse3 = 1u << 0,
  avx2 = 1u << 1,
  neon = 1u << 2,
};

class CpuFeatures {
 public:
  constexpr CpuFeatures() = default;
  constexpr explicit CpuFeatures(unsigned bits) : bits_(bits) {}
  constexpr bool has(CpuFeature feature) const noexcept {
    return (bits_ & static_cast<unsigned>(feature)) == static_cast<unsigned>(feature);
  }

 private:
  unsigned bits_ = 0;
};

// This processor's, read at the first call and never written after.
const CpuFeatures& this_processor() noexcept;

template <class Kernel>
struct KernelChoice {
  std::string_view name;
  CpuFeature needs;
  Kernel kernel;
};

// The first of `table` that `cpu` runs. The table's last entry needs nothing.
template <class Kernel, std::size_t N>
constexpr const KernelChoice<Kernel>& first_runnable(const KernelChoice<Kernel> (&table)[N], CpuFeatures cpu) noexcept {
  static_assert(N > 0);
  for (const KernelChoice<Kernel>& choice : table) {
    if (cpu.has(choice.needs)) return choice;
  }
  return table[N - 1];
}

// Each of `table` that `cpu` runs, in its order: for tests and benches that try them all.
template <class Kernel, std::size_t N>
std::vector<KernelChoice<Kernel>> all_runnable(const KernelChoice<Kernel> (&table)[N], CpuFeatures cpu) {
  std::vector<KernelChoice<Kernel>> runnable;
  for (const KernelChoice<Kernel>& choice : table) {
    if (cpu.has(choice.needs)) runnable.push_back(choice);
  }
  return runnable;
}

}  // namespace halvane_ros2_bridge::base
