#include "halvane_jpeg_camera/jpeg_encoder.hpp"

#include <sys/mman.h>
#include <turbojpeg.h>

#include <climits>
#include <new>
#include <stdexcept>
#include <string>

namespace halvane_jpeg_camera {

namespace {

// libjpeg's JPEG_MAX_DIMENSION: the largest width or height a JPEG file can hold.
constexpr int max_dimension = 65500;

// Output pages kept between frames: more than a 1080p frame's bound (6.3 MB); a larger
// frame's are given back once it is encoded.
constexpr std::size_t kept_scratch_bytes = 8 * 1024 * 1024;

// The dimensions first: libjpeg would refuse larger ones only after the output had been
// allocated for them, and once they are bounded no product below can overflow (width * 3
// wraps in 32 bits).
void check_dimensions(const PixelView& pixels) {
  if (pixels.width <= 0 || pixels.height <= 0) throw std::invalid_argument("JPEG encoder: the image has no pixels");
  if (pixels.width > max_dimension || pixels.height > max_dimension) {
    throw std::invalid_argument("JPEG encoder: " + std::to_string(pixels.width) + " x " +
                                std::to_string(pixels.height) + " pixels is more than JPEG allows (65500 x 65500)");
  }
}

void check_fits(const PixelView& pixels) {
  check_dimensions(pixels);
  const std::size_t row = static_cast<std::size_t>(pixels.width) * bytes_per_pixel(pixels.format);
  const auto rows = static_cast<std::size_t>(pixels.height);
  // Each step is checked before the next one can overflow.
  const bool fits = pixels.pitch >= row && pixels.pitch <= INT_MAX && pixels.bytes.size() >= row &&
                    (pixels.bytes.size() - row) / pixels.pitch >= rows - 1;
  if (!fits) throw std::invalid_argument("JPEG encoder: the image's rows do not fit its pixels");
}

}  // namespace

std::size_t bytes_per_pixel(PixelFormat format) noexcept { return format == PixelFormat::gray ? 1 : 3; }

unsigned char* JpegEncoder::Scratch::reserve(std::size_t bytes) {
  if (size_ >= bytes) return static_cast<unsigned char*>(pages_);
  release();
  // Mapped, not allocated: untouched pages cost nothing, and unmapped ones are the system's
  // again at once, where the allocator might keep freed memory.
  void* pages = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) throw std::bad_alloc();
  pages_ = pages;
  size_ = bytes;
  return static_cast<unsigned char*>(pages_);
}

void JpegEncoder::Scratch::release() noexcept {
  if (pages_ != nullptr) ::munmap(pages_, size_);
  pages_ = nullptr;
  size_ = 0;
}

JpegEncoder::JpegEncoder(int quality) : handle_(tjInitCompress()), quality_(quality) {
  if (handle_ == nullptr) throw std::runtime_error(std::string("JPEG encoder: ") + tjGetErrorStr2(nullptr));
}

JpegEncoder::~JpegEncoder() { tjDestroy(handle_); }

JpegBytes JpegEncoder::encode(const PixelView& pixels) {
  check_fits(pixels);
  const bool gray = pixels.format == PixelFormat::gray;
  const int subsampling = gray ? TJSAMP_GRAY : TJSAMP_420;
  const int pixel_format = gray ? TJPF_GRAY : pixels.format == PixelFormat::bgr ? TJPF_BGR : TJPF_RGB;
  // turbojpeg's own bound for the frame, so that it never needs to reallocate.
  const unsigned long bound = tjBufSize(pixels.width, pixels.height, subsampling);
  if (bound == static_cast<unsigned long>(-1))
    throw std::runtime_error(std::string("JPEG encoder: ") + tjGetErrorStr2(handle_));
  // An unusually large frame gives its pages back however its encoding ends.
  struct GiveBackIfLarge {
    Scratch& scratch;
    bool large;
    ~GiveBackIfLarge() {
      if (large) scratch.release();
    }
  } const give_back{scratch_, bound > kept_scratch_bytes};
  unsigned char* out = scratch_.reserve(bound);
  unsigned long size = bound;
  if (tjCompress2(handle_, pixels.bytes.data(), pixels.width, static_cast<int>(pixels.pitch), pixels.height,
                  pixel_format, &out, &size, subsampling, quality_, TJFLAG_NOREALLOC | TJFLAG_FASTDCT) != 0) {
    throw std::runtime_error(std::string("JPEG encoder: ") + tjGetErrorStr2(handle_));
  }
  // One exact-size copy, so a published frame holds no slack.
  return std::make_shared<const std::vector<std::uint8_t>>(out, out + size);
}

// A negative width would become a huge pitch, so it counts as 0 here and check_fits then rejects
// the view.
JpegBytes JpegEncoder::encode(const RgbImage& image) {
  return encode(PixelView{image.pixels, image.width, image.height,
                          static_cast<std::size_t>(image.width > 0 ? image.width : 0) * 3, PixelFormat::rgb});
}

}  // namespace halvane_jpeg_camera
