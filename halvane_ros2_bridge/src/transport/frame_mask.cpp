/*
 * XORs client payloads with a four-byte key and draws such keys in batches from getrandom(). The
 * first mask_in_place() call picks a loop from a table by what the processor supports, and later
 * calls reuse it. The vector loops take whole blocks and leave the rest to the portable loop, so
 * the bytes come out the same whichever runs.
 */
#include "transport/frame_mask.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__arm__)
#include <arm_neon.h>
#endif

#include "base/cpu_features.hpp"

namespace halvane_ros2_bridge::transport {
namespace detail {
namespace {

void mask_portable(unsigned char* bytes, std::size_t size, std::uint32_t key) {
  // The key twice over, copied as bytes, so that one 64-bit XOR masks eight bytes in the key's
  // memory order on either endianness.
  unsigned char pattern[8];
  std::memcpy(pattern, &key, 4);
  std::memcpy(pattern + 4, &key, 4);
  std::uint64_t wide;
  std::memcpy(&wide, pattern, 8);
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, bytes + i, 8);
    chunk ^= wide;
    std::memcpy(bytes + i, &chunk, 8);
  }
  // Here i is a multiple of 8, so i & 3 starts at the key's first byte: of 13 bytes, the last five
  // take key bytes 0, 1, 2, 3, 0.
  for (; i < size; ++i) bytes[i] ^= pattern[i & 3];
}

// The vector loops step by multiples of four bytes, so the portable one finishes the tail
// with the key in the same phase.
#if defined(__x86_64__)

__attribute__((target("avx2"))) void mask_avx2(unsigned char* bytes, std::size_t size, std::uint32_t key) {
  const __m256i pattern = _mm256_set1_epi32(static_cast<int>(key));
  const auto at = [bytes](std::size_t i) { return reinterpret_cast<__m256i*>(bytes + i); };
  std::size_t i = 0;
  // Of 300 bytes, two rounds here mask 256, one 32-byte step reaches 288, and the portable loop
  // does the last 12. Unaligned loads and stores let the payload start at any address.
  for (; i + 128 <= size; i += 128) {
    const __m256i a = _mm256_loadu_si256(at(i));
    const __m256i b = _mm256_loadu_si256(at(i + 32));
    const __m256i c = _mm256_loadu_si256(at(i + 64));
    const __m256i d = _mm256_loadu_si256(at(i + 96));
    _mm256_storeu_si256(at(i), _mm256_xor_si256(a, pattern));
    _mm256_storeu_si256(at(i + 32), _mm256_xor_si256(b, pattern));
    _mm256_storeu_si256(at(i + 64), _mm256_xor_si256(c, pattern));
    _mm256_storeu_si256(at(i + 96), _mm256_xor_si256(d, pattern));
  }
  for (; i + 32 <= size; i += 32) _mm256_storeu_si256(at(i), _mm256_xor_si256(_mm256_loadu_si256(at(i)), pattern));
  mask_portable(bytes + i, size - i, key);
}

#elif defined(__arm__)

// Built with NEON whatever the flags of the rest, so it may run only where the processor has it;
// the table's feature entry guards that.
__attribute__((target("fpu=neon"))) void mask_neon(unsigned char* bytes, std::size_t size, std::uint32_t key) {
  const uint8x16_t pattern = vreinterpretq_u8_u32(vdupq_n_u32(key));
  std::size_t i = 0;
  for (; i + 32 <= size; i += 32) {
    const uint8x16_t a = vld1q_u8(bytes + i);
    const uint8x16_t b = vld1q_u8(bytes + i + 16);
    vst1q_u8(bytes + i, veorq_u8(a, pattern));
    vst1q_u8(bytes + i + 16, veorq_u8(b, pattern));
  }
  mask_portable(bytes + i, size - i, key);
}

#endif

// Fastest first.
constexpr base::KernelChoice<Masker> maskers[] = {
#if defined(__x86_64__)
    {"avx2", base::CpuFeature::avx2, mask_avx2},
#elif defined(__arm__)
    {"neon", base::CpuFeature::neon, mask_neon},
#endif
    {"portable", base::CpuFeature::none, mask_portable},
};

}  // namespace

Masker best_masker(base::CpuFeatures cpu) noexcept { return base::first_runnable(maskers, cpu).kernel; }

std::vector<NamedMasker> runnable_maskers() {
  std::vector<NamedMasker> runnable;
  for (const auto& choice : base::all_runnable(maskers, base::this_processor()))
    runnable.push_back({choice.name, choice.kernel});
  return runnable;
}

}  // namespace detail

void MaskKeys::refill() {
  auto* bytes = reinterpret_cast<unsigned char*>(keys_.data());
  std::size_t filled = 0;
  while (filled < sizeof keys_) {
    const ssize_t n = getrandom(bytes + filled, sizeof keys_ - filled, 0);
    if (n < 0) {
      // A signal interrupted the call before it gave any bytes; ask again.
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(n);
  }
  // Reset only once the batch is whole: if getrandom() fails, next_ stays at the end and next()
  // tries again rather than hand out used keys.
  next_ = 0;
}

void mask_in_place(std::string& payload, std::uint32_t key) {
  // The processor's best loop, chosen once.
  static const detail::Masker mask = detail::best_masker(base::this_processor());
  mask(reinterpret_cast<unsigned char*>(payload.data()), payload.size(), key);
}

}  // namespace halvane_ros2_bridge::transport
