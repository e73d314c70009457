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
  // (baseline; colour 4:2:0, grey as grey). Throws std::invalid_argument, before anything is
  // allocated, for a width or height over JPEG's 65500 or a view that does not hold its rows;
  // std::runtime_error with turbojpeg's description.
  JpegBytes encode(const PixelView& pixels);
  JpegBytes encode(const RgbImage& image);

  // The bytes kept for the next frame's output (their pages are resident only where written).
  std::size_t scratch_bytes() const noexcept { return scratch_.size(); }

 private:
  // Pages turbojpeg writes a frame into, mapped for its bound of the frame (so that it never
  // reallocates) and kept for the next one unless unusually large.
  class Scratch {
   public:
    Scratch() = default;
    ~Scratch() { release(); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    // At least `bytes`; maps anew when the pages kept are fewer. Throws std::bad_alloc.
    unsigned char* reserve(std::size_t bytes);
    void release() noexcept;
    std::size_t size() const noexcept { return size_; }

   private:
    void* pages_ = nullptr;
    std::size_t size_ = 0;
  };

  void* handle_;  // tjhandle
  int quality_;
  Scratch scratch_;
};

}  // namespace halvane_jpeg_camera
