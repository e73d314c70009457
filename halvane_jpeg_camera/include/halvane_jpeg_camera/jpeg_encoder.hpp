#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "halvane_jpeg_camera/test_pattern.hpp"

namespace halvane_jpeg_camera {

// The bytes of one JPEG file, never changed once made: holders share it by pointer.
using JpegBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// 8 bits per channel, as ROS 2's image encodings rgb8, bgr8 and mono8 lay them out.
enum class PixelFormat { rgb, bgr, gray };

std::size_t bytes_per_pixel(PixelFormat format) noexcept;

// Pixels that someone else owns: `height` rows top to bottom, each `pitch` bytes after the
// one before (at least width * bytes_per_pixel), all within `bytes`.
struct PixelView {
  std::span<const std::uint8_t> bytes;
  int width = 0;
  int height = 0;
  std::size_t pitch = 0;
  PixelFormat format = PixelFormat::rgb;
};

// A libjpeg-turbo compressor kept for the life of its owner; one thread at a time.
class JpegEncoder {
 public:
  explicit JpegEncoder(int quality = 75);  // throws std::runtime_error when turbojpeg cannot start
  ~JpegEncoder();
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

  // A new, never-changed buffer with the JPEG file of the pixels, read where they are
  // (baseline; colour 4:2:0, grey as grey). Throws std::invalid_argument when the view does
  // not hold its rows, std::runtime_error with turbojpeg's description.
  JpegBytes encode(const PixelView& pixels);
  JpegBytes encode(const RgbImage& image);

 private:
  void* handle_;  // tjhandle
  int quality_;
  std::vector<unsigned char> scratch_;  // worst-case size, so turbojpeg never reallocates
};

}  // namespace halvane_jpeg_camera
