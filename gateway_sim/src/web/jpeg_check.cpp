/*
 * Checks a frame in two steps: a strict Base64 decoder yields the bytes, then libjpeg-turbo reads
 * only the header for the dimensions, so no pixels are decompressed. One decompressor handle
 * serves every call on a checker until its destructor releases it.
 */
#include "web/jpeg_check.hpp"

#include <array>
#include <new>

#include <turbojpeg.h>

namespace halvane_gateway_sim::web {

namespace {

// Decoded digits stop at 63, so this marker cannot collide with one.
constexpr std::uint8_t invalid = 0xFF;

constexpr std::array<std::uint8_t, 256> decoding_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(invalid);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return table;
}

constexpr auto table = decoding_table();

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Only the last group may be short; an earlier "=" is looked up as a digit and rejected.
    // "TWE=" has digits 19, 22 and 4, so group is 0x4D6100 and two bytes come out, 0x4D and 0x61.
    const std::size_t digits = last ? 4 - padding : 4;
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      std::uint8_t sextet = 0;
      if (j < digits) {
        sextet = table[static_cast<unsigned char>(text[i + j])];
        if (sextet == invalid) return std::nullopt;
      }
      group = group << 6 | sextet;
    }
    bytes.push_back(static_cast<std::uint8_t>(group >> 16));
    if (digits > 2) bytes.push_back(static_cast<std::uint8_t>(group >> 8 & 0xFF));
    if (digits > 3) bytes.push_back(static_cast<std::uint8_t>(group & 0xFF));
  }
  return bytes;
}

JpegChecker::JpegChecker() : handle_(tjInitDecompress()) {
  // Throwing here means the destructor never sees a null handle.
  if (handle_ == nullptr) throw std::bad_alloc();
}

JpegChecker::~JpegChecker() { tjDestroy(static_cast<tjhandle>(handle_)); }

std::optional<JpegSize> JpegChecker::size_of(std::string_view base64) {
  const auto bytes = decode_base64(base64);
  // Empty text decodes successfully to no bytes, hence the second test.
  if (!bytes || bytes->empty()) return std::nullopt;
  JpegSize size;
  int subsampling = 0;
  int colourspace = 0;
  if (tjDecompressHeader3(static_cast<tjhandle>(handle_), bytes->data(), static_cast<unsigned long>(bytes->size()),
                          &size.width, &size.height, &subsampling, &colourspace) != 0) {
    return std::nullopt;
  }
  if (size.width <= 0 || size.height <= 0) return std::nullopt;
  return size;
}

}  // namespace halvane_gateway_sim::web
