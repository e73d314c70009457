#include "wire/base64_encoders.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__arm__)
#include <arm_neon.h>
#endif

// Vector encoders (after Muła's and Lemire's method): the bytes of each group are spread so
// that every 6-bit field lands in a byte of its own, and each field becomes its character by
// adding one of five offsets ('A', 'a' - 26, '0' - 52, '+' - 62, '/' - 63), chosen through a
// 16-entry table indexed by a saturating subtraction and a comparison. Each is compiled for
// its instruction set alone (target attributes), so the rest of the build stays on the
// baseline; the last few groups go to the portable encoder.
namespace halvane_ros2_bridge::wire::detail {
namespace {

#if defined(__x86_64__)

// Per 32-bit word the bytes b1 b0 b2 b1 of a group, from the lane's bytes `at` .. `at + 11`.
#define HALVANE_GROUP_SPREAD(at)                                                                                \
  1 + (at), 0 + (at), 2 + (at), 1 + (at), 4 + (at), 3 + (at), 5 + (at), 4 + (at), 7 + (at), 6 + (at), 8 + (at), \
      7 + (at), 10 + (at), 9 + (at), 11 + (at), 10 + (at)
#define HALVANE_ASCII_OFFSETS                                                                                        \
  'A', 'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, \
      '+' - 62, '/' - 63, 0, 0

// Spread groups (b1 b0 b2 b1 per word) to one 6-bit field per byte, then to characters.
__attribute__((target("ssse3"))) __m128i ssse3_characters(__m128i spread) {
  const __m128i high = _mm_mulhi_epu16(_mm_and_si128(spread, _mm_set1_epi32(0x0fc0fc00)), _mm_set1_epi32(0x04000040));
  const __m128i low = _mm_mullo_epi16(_mm_and_si128(spread, _mm_set1_epi32(0x003f03f0)), _mm_set1_epi32(0x01000010));
  const __m128i fields = _mm_or_si128(high, low);
  // The table's index: 0 capitals, 1 small letters, 2..11 digits, 12 '+', 13 '/'.
  __m128i which = _mm_subs_epu8(fields, _mm_set1_epi8(51));
  which = _mm_sub_epi8(which, _mm_cmpgt_epi8(fields, _mm_set1_epi8(25)));
  return _mm_add_epi8(fields, _mm_shuffle_epi8(_mm_setr_epi8(HALVANE_ASCII_OFFSETS), which));
}

__attribute__((target("avx2"))) __m256i avx2_characters(__m256i spread) {
  const __m256i high =
      _mm256_mulhi_epu16(_mm256_and_si256(spread, _mm256_set1_epi32(0x0fc0fc00)), _mm256_set1_epi32(0x04000040));
  const __m256i low =
      _mm256_mullo_epi16(_mm256_and_si256(spread, _mm256_set1_epi32(0x003f03f0)), _mm256_set1_epi32(0x01000010));
  const __m256i fields = _mm256_or_si256(high, low);
  __m256i which = _mm256_subs_epu8(fields, _mm256_set1_epi8(51));
  which = _mm256_sub_epi8(which, _mm256_cmpgt_epi8(fields, _mm256_set1_epi8(25)));
  const __m256i offsets = _mm256_setr_epi8(HALVANE_ASCII_OFFSETS, HALVANE_ASCII_OFFSETS);
  return _mm256_add_epi8(fields, _mm256_shuffle_epi8(offsets, which));
}

// Four groups from a 16-byte load that ends with them (`s` has four bytes before it).
__attribute__((target("ssse3"))) void ssse3_last_twelve(char* d, const std::uint8_t* s) {
  const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s - 4));
  const __m128i text = ssse3_characters(_mm_shuffle_epi8(in, _mm_setr_epi8(HALVANE_GROUP_SPREAD(4))));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d), text);
}

// Twelve bytes of a 16-byte load a step; the last twelve from a load that ends with them,
// so nothing past `n` is read.
__attribute__((target("ssse3"))) char* encode_groups_ssse3(char* d, const std::uint8_t* s, std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 12, d += 16) {
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i text = ssse3_characters(_mm_shuffle_epi8(in, _mm_setr_epi8(HALVANE_GROUP_SPREAD(0))));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), text);
  }
  if (i >= 4 && i + 12 <= n) {
    ssse3_last_twelve(d, s + i);
    i += 12;
    d += 16;
  }
  return encode_groups_portable(d, s + i, n - i);
}

// 24 bytes a step from one 32-byte load that starts four bytes early: the low lane's twelve
// end it, the high lane's twelve start it. The first step, and the last where the four bytes
// after it are not ours, load their lanes apart, which reads exactly their own bytes.
__attribute__((target("avx2"))) __m256i avx2_two_loads(const std::uint8_t* s) {
  const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 8));
  const __m256i in = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
  return avx2_characters(_mm256_shuffle_epi8(in, _mm256_setr_epi8(HALVANE_GROUP_SPREAD(0), HALVANE_GROUP_SPREAD(4))));
}

__attribute__((target("avx2"))) __m256i avx2_one_load(const std::uint8_t* s) {
  const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s - 4));
  return avx2_characters(_mm256_shuffle_epi8(in, _mm256_setr_epi8(HALVANE_GROUP_SPREAD(4), HALVANE_GROUP_SPREAD(0))));
}

__attribute__((target("avx2"))) void avx2_store(char* to, __m256i text) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), text);
}

__attribute__((target("avx2"))) char* encode_groups_avx2(char* d, const std::uint8_t* s, std::size_t n) {
  std::size_t i = 0;
  if (n >= 24) {
    avx2_store(d, avx2_two_loads(s));
    i = 24;
    d += 32;
  }
  for (; i + 48 + 4 <= n; i += 48, d += 64) {
    avx2_store(d, avx2_one_load(s + i));
    avx2_store(d + 32, avx2_one_load(s + i + 24));
  }
  if (i + 24 + 4 <= n) {
    avx2_store(d, avx2_one_load(s + i));
    i += 24;
    d += 32;
  }
  if (i + 24 <= n) {
    avx2_store(d, avx2_two_loads(s + i));
    i += 24;
    d += 32;
  }
  if (i >= 4 && i + 12 <= n) {
    ssse3_last_twelve(d, s + i);
    i += 12;
    d += 16;
  }
  return encode_groups_portable(d, s + i, n - i);
}

#undef HALVANE_GROUP_SPREAD
#undef HALVANE_ASCII_OFFSETS

#elif defined(__arm__)

__attribute__((target("fpu=neon"))) uint8x16_t neon_characters(uint8x16_t fields, uint8x8x2_t offsets) {
  uint8x16_t which = vqsubq_u8(fields, vdupq_n_u8(51));
  which = vsubq_u8(which, vcgtq_u8(fields, vdupq_n_u8(25)));
  const uint8x16_t add = vcombine_u8(vtbl2_u8(offsets, vget_low_u8(which)), vtbl2_u8(offsets, vget_high_u8(which)));
  return vaddq_u8(fields, add);
}

// Sixteen groups a step: the loads take the groups' first, second and third bytes apart,
// the stores put the four characters of each group back together.
__attribute__((target("fpu=neon"))) char* encode_groups_neon(char* d, const std::uint8_t* s, std::size_t n) {
  static constexpr std::uint8_t offset_table[16] = {'A',
                                                    'a' - 26,
                                                    '0' - 52 + 256,
                                                    '0' - 52 + 256,
                                                    '0' - 52 + 256,
                                                    '0' - 52 + 256,
                                                    '0' - 52 + 256,
                                                    '0' - 52 + 256,
                                                    '0' - 52 + 256,
                                                    '0' - 52 + 256,
                                                    '0' - 52 + 256,
                                                    '0' - 52 + 256,
                                                    '+' - 62 + 256,
                                                    '/' - 63 + 256,
                                                    0,
                                                    0};
  const uint8x8x2_t offsets = {{vld1_u8(offset_table), vld1_u8(offset_table + 8)}};
  const uint8x16_t six_bits = vdupq_n_u8(63);
  std::size_t i = 0;
  for (; i + 48 <= n; i += 48, d += 64) {
    const uint8x16x3_t in = vld3q_u8(s + i);
    uint8x16x4_t text;
    text.val[0] = neon_characters(vshrq_n_u8(in.val[0], 2), offsets);
    text.val[1] = neon_characters(vandq_u8(vsliq_n_u8(vshrq_n_u8(in.val[1], 4), in.val[0], 4), six_bits), offsets);
    text.val[2] = neon_characters(vandq_u8(vsliq_n_u8(vshrq_n_u8(in.val[2], 6), in.val[1], 2), six_bits), offsets);
    text.val[3] = neon_characters(vandq_u8(in.val[2], six_bits), offsets);
    vst4q_u8(reinterpret_cast<std::uint8_t*>(d), text);
  }
  return encode_groups_portable(d, s + i, n - i);
}

#endif

// Fastest first.
constexpr base::KernelChoice<GroupEncoder> group_encoders[] = {
#if defined(__x86_64__)
    {"avx2", base::CpuFeature::avx2, encode_groups_avx2},
    {"ssse3", base::CpuFeature::ssse3, encode_groups_ssse3},
#elif defined(__arm__)
    {"neon", base::CpuFeature::neon, encode_groups_neon},
#endif
    {"portable", base::CpuFeature::none, encode_groups_portable},
};

}  // namespace

GroupEncoder best_group_encoder(base::CpuFeatures cpu) noexcept {
  return base::first_runnable(group_encoders, cpu).kernel;
}

std::vector<NamedGroupEncoder> runnable_group_encoders() {
  std::vector<NamedGroupEncoder> runnable;
  for (const auto& choice : base::all_runnable(group_encoders, base::this_processor())) {
    runnable.push_back({choice.name, choice.kernel});
  }
  return runnable;
}

}  // namespace halvane_ros2_bridge::wire::detail
