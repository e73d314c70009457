#include "halvane_jpeg_camera/jpeg_encoder.hpp"

#include <turbojpeg.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace halvane_jpeg_camera {

JpegEncoder::JpegEncoder(int quality) : handle_(tjInitCompress()), quality_(quality) {
  if (handle_ == nullptr) throw std::runtime_error(std::string("JPEG encoder: ") + tjGetErrorStr2(nullptr));
}

JpegEncoder::~JpegEncoder() { tjDestroy(handle_); }

JpegBytes JpegEncoder::encode(const RgbImage& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() < static_cast<std::size_t>(image.width) * image.height * 3) {
    throw std::invalid_argument("JPEG encoder: image size does not match its pixels");
  }
  constexpr int subsampling = TJSAMP_420;
  scratch_.resize(tjBufSize(image.width, image.height, subsampling));
  unsigned char* out = scratch_.data();
  unsigned long size = scratch_.size();
  if (tjCompress2(handle_, image.pixels.data(), image.width, 0, image.height, TJPF_RGB, &out, &size,
                  subsampling, quality_, TJFLAG_NOREALLOC | TJFLAG_FASTDCT) != 0) {
    throw std::runtime_error(std::string("JPEG encoder: ") + tjGetErrorStr2(handle_));
  }
  // One exact-size copy, so a published frame holds no slack.
  return std::make_shared<const std::vector<std::uint8_t>>(scratch_.begin(),
                                                           scratch_.begin() + static_cast<std::ptrdiff_t>(size));
}

}  // namespace halvane_jpeg_camera
