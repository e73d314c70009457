#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// The page shows a camera frame only if it is a JPEG: the frame's Base64 must decode, and
// libjpeg-turbo must read a JPEG header with a size from the bytes.
namespace halvane_gateway_sim::web {

// RFC 4648 with the standard alphabet and "=" padding, as the bridge sends it; nullopt for
// anything else (other characters, line breaks, a length that is not a multiple of 4).
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text);

struct JpegSize {
  int width = 0;
  int height = 0;
};

class JpegChecker {
 public:
  JpegChecker();
  ~JpegChecker();
  JpegChecker(const JpegChecker&) = delete;
  JpegChecker& operator=(const JpegChecker&) = delete;

  // The image's size when `base64` holds a JPEG whose header decodes; nullopt otherwise.
  std::optional<JpegSize> size_of(std::string_view base64);

 private:
  void* handle_;  // tjhandle
};

}  // namespace halvane_gateway_sim::web
