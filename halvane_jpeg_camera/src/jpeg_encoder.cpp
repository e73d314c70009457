/*
 * Compresses raw pixel rows into a JPEG file in memory through the TurboJPEG API. Both encode
 * overloads end in the PixelView one, which checks the geometry, compresses into the encoder's
 * scratch buffer and copies the result out. Handle and scratch buffer carry over from call to
 * call, so two calls on one encoder must not overlap.
 */
#include "halvane_jpeg_camera/jpeg_encoder.hpp"

#include <turbojpeg.h>

#include <climits>
#include <stdexcept>
#include <string>

namespace halvane_jpeg_camera {

namespace {

// The last row needs only its pixels, not a full pitch. For 17 RGB rows of 64 pixels in 3072
// bytes, row is 192 and (3072 - 192) / 192 = 15, less than the 16 further rows needed, so it
// throws.
void check_fits(const PixelView& pixels) {
  const std::size_t row = static_cast<std::size_t>(pixels.width) * bytes_per_pixel(pixels.format);
  const auto rows = static_cast<std::size_t>(pixels.height);
  // Each step is checked before the next one can overflow.
  const bool fits = pixels.width > 0 && pixels.height > 0 && pixels.pitch >= row && pixels.pitch <= INT_MAX &&
                    pixels.bytes.size() >= row && (pixels.bytes.size() - row) / pixels.pitch >= rows - 1;
  if (!fits) throw std::invalid_argument("JPEG encoder: the image's rows do not fit its pixels");
}

}  // namespace

std::size_t bytes_per_pixel(PixelFormat format) noexcept { return format == PixelFormat::gray ? 1 : 3; }

JpegEncoder::JpegEncoder(int quality) : handle_(tjInitCompress()), quality_(quality) {
  if (handle_ == nullptr) throw std::runtime_error(std::string("JPEG encoder: ") + tjGetErrorStr2(nullptr));
}

JpegEncoder::~JpegEncoder() { tjDestroy(handle_); }

JpegBytes JpegEncoder::encode(const PixelView& pixels) {
  check_fits(pixels);
  const bool gray = pixels.format == PixelFormat::gray;
  const int subsampling = gray ? TJSAMP_GRAY : TJSAMP_420;
  const int pixel_format = gray ? TJPF_GRAY : pixels.format == PixelFormat::bgr ? TJPF_BGR : TJPF_RGB;
  scratch_.resize(tjBufSize(pixels.width, pixels.height, subsampling));
  unsigned char* out = scratch_.data();
  // Goes in as the buffer's capacity and comes back as the length of the JPEG.
  unsigned long size = scratch_.size();
  if (tjCompress2(handle_, pixels.bytes.data(), pixels.width, static_cast<int>(pixels.pitch), pixels.height,
                  pixel_format, &out, &size, subsampling, quality_, TJFLAG_NOREALLOC | TJFLAG_FASTDCT) != 0) {
    throw std::runtime_error(std::string("JPEG encoder: ") + tjGetErrorStr2(handle_));
  }
  // One exact-size copy, so a published frame holds no slack.
  return std::make_shared<const std::vector<std::uint8_t>>(scratch_.begin(),
                                                           scratch_.begin() + static_cast<std::ptrdiff_t>(size));
}

// A negative width would become a huge pitch, so it counts as 0 here and check_fits then rejects
// the view.
JpegBytes JpegEncoder::encode(const RgbImage& image) {
  return encode(PixelView{image.pixels, image.width, image.height,
                          static_cast<std::size_t>(image.width > 0 ? image.width : 0) * 3, PixelFormat::rgb});
}

}  // namespace halvane_jpeg_camera
