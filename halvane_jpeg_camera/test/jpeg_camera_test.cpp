/*
 * Draws test patterns, encodes them and decodes the result with turbojpeg to compare pixels, or
 * hands the encoder views whose sizes do not fit and expects std::invalid_argument. The global
 * operator new is replaced for the whole test program, so that one test can zero a counter, call
 * the encoder and read the largest single request made in between. Other tests watch the encoder's
 * reusable output pages grow, stay and go as frames of different sizes pass through one encoder.
 */
#include "halvane_jpeg_camera/jpeg_encoder.hpp"
#include "halvane_jpeg_camera/test_pattern.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

// The largest allocation through operator new since the last reset, process-wide: what the
// encoder allocates for an image it refuses.
namespace {
// Atomic because operator new serves every thread of the process. Its initialisation is constant,
// so allocations made by other static initialisers before main already find it usable.
std::atomic<std::size_t> largest_allocation{0};
}  // namespace

void* operator new(std::size_t bytes) {
  std::size_t seen = largest_allocation.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`, so the loop ends once another thread has recorded something
  // at least as large: with 300 to record over 100, a concurrent 500 makes the exchange fail and
  // 300 > 500 stops it.
  while (bytes > seen && !largest_allocation.compare_exchange_weak(seen, bytes, std::memory_order_relaxed)) {}
  // malloc(0) may return null, which would be taken for exhausted memory; operator new must return
  // a pointer for a size of 0.
  if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) return p;
  throw std::bad_alloc();
}
// Both forms go with the malloc above; the compiler may choose the sized one, so replacing one
// alone is not enough.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace halvane_jpeg_camera {
namespace {

// Decodes with libjpeg-turbo: what a Gateway viewer would do with the frame.
RgbImage decode(const std::vector<std::uint8_t>& jpeg) {
  tjhandle decoder = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  // The header gives the dimensions that size the image before any pixel is decoded. The handle is
  // a plain C resource, so it is destroyed by hand before each throw.
  if (tjDecompressHeader3(decoder, jpeg.data(), jpeg.size(), &width, &height, &subsampling, &colourspace) != 0) {
    tjDestroy(decoder);
    throw std::runtime_error("not a JPEG file");
  }
  RgbImage image(width, height);
  // A pitch of 0 means packed rows to turbojpeg, here width * 3 bytes, which is RgbImage's layout.
  const int rc = tjDecompress2(decoder, jpeg.data(), jpeg.size(), image.pixels.data(), width, 0, height, TJPF_RGB, 0);
  tjDestroy(decoder);
  if (rc != 0) throw std::runtime_error("JPEG data does not decode");
  return image;
}

// The average is in levels per channel. Both images must have the same size, as `b` is indexed by
// `a`'s length, and must not be empty. The bytes are promoted to int before the subtraction, so 10
// - 20 is -10 and does not wrap to 246.
double mean_abs_difference(const RgbImage& a, const RgbImage& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) sum += std::abs(a.pixels[i] - b.pixels[i]);
  return sum / static_cast<double>(a.pixels.size());
}

TEST(JpegCamera, EncodesTheTestPatternAsAJpegThatDecodesBackToIt) {
  RgbImage pattern(320, 240);
  render_test_pattern(pattern, 7);
  JpegEncoder encoder(75);
  const JpegBytes jpeg = encoder.encode(pattern);

  // Fatal checks, since the lines below dereference the pointer and read the first two bytes.
  ASSERT_TRUE(jpeg);
  ASSERT_GT(jpeg->size(), 2u);
  EXPECT_EQ((*jpeg)[0], 0xFF);  // SOI marker
  EXPECT_EQ((*jpeg)[1], 0xD8);
  const RgbImage decoded = decode(*jpeg);
  ASSERT_EQ(decoded.width, 320);
  ASSERT_EQ(decoded.height, 240);
  // Lossy, but the same picture: quality 75 stays within a few levels on average.
  EXPECT_LT(mean_abs_difference(pattern, decoded), 12.0);
}

TEST(JpegCamera, PatternMovesFromFrameToFrame) {
  RgbImage first(320, 240), second(320, 240);
  render_test_pattern(first, 0);
  render_test_pattern(second, 1);
  EXPECT_GT(mean_abs_difference(first, second), 1.0);

  JpegEncoder encoder;
  const JpegBytes a = encoder.encode(first);
  const JpegBytes b = encoder.encode(second);
  // Both results are still held here, so the second cannot have been given the first one's address
  // again.
  EXPECT_NE(a.get(), b.get());  // every frame a buffer of its own
  EXPECT_NE(*a, *b);
}

TEST(JpegCamera, PublishedFramesStayUnchangedWhenTheEncoderGoesOn) {
  RgbImage pattern(320, 240);
  JpegEncoder encoder;
  render_test_pattern(pattern, 3);
  const JpegBytes published = encoder.encode(pattern);
  const std::vector<std::uint8_t>& before = *published;
  for (int frame = 4; frame < 10; ++frame) {
    render_test_pattern(pattern, frame);
    encoder.encode(pattern);
  }
  EXPECT_EQ(*published, before);
}

TEST(JpegCamera, RefusesAnImageWhosePixelsDoNotMatchItsSize) {
  RgbImage image(320, 240);
  // Width and height still claim 320 x 240. The encoder derives a pitch of 960 from the width and
  // finds 100 bytes, less than a single row.
  image.pixels.resize(100);
  JpegEncoder encoder;
  EXPECT_THROW(encoder.encode(image), std::invalid_argument);

  const std::vector<std::uint8_t> bytes(64 * 3 * 16);
  // The buffer holds exactly 16 rows of 64 RGB pixels, 3072 bytes. With 17 rows, (3072 - 192) /
  // 192 = 15 further rows fit where 16 are needed; with a pitch of 256 only 11 fit where 15 are
  // needed.
  const PixelView bad[] = {
      {bytes, 64, 17, 64 * 3, PixelFormat::rgb},  // one row too many
      {bytes, 64, 16, 64 * 2, PixelFormat::rgb},  // rows shorter than their pixels
      {bytes, 0, 16, 64 * 3, PixelFormat::rgb},   // no width
      {bytes, 64, 16, 64 * 4, PixelFormat::bgr},  // padded rows that run past the end
      {{}, 1, 1, 1, PixelFormat::gray},           // nothing at all
  };
  for (const PixelView& view : bad) EXPECT_THROW(encoder.encode(view), std::invalid_argument);
  EXPECT_TRUE(encoder.encode(PixelView{bytes, 64, 48, 64, PixelFormat::gray}));  // the same bytes as grey
}

struct DimensionCase {
  const char* what;
  int width, height;
  std::size_t pitch;
  PixelFormat format;
};

TEST(JpegCamera, RefusesDimensionsJpegCannotHoldBeforeAllocatingAnything) {
  // Big enough for the grey cases to pass the check of rows against bytes, which leaves their
  // dimensions as the only reason to refuse them.
  const std::vector<std::uint8_t> bytes(10'000'000, 0x80);
  const DimensionCase cases[] = {
      {"10,000,000 x 1 grey, all of its bytes there", 10'000'000, 1, 10'000'000, PixelFormat::gray},
      {"1 x 10,000,000 grey, all of its bytes there", 1, 10'000'000, 1, PixelFormat::gray},
      {"one over JPEG's width", 65501, 1, 65501, PixelFormat::gray},
      {"one over JPEG's height", 1, 65501, 1, PixelFormat::gray},
      // width * 3 is 2**32 + 2: in 32 bits, rows of 2 bytes that fit.
      {"a width whose rows wrap in 32 bits", 1431655766, 1, 2, PixelFormat::rgb},
  };
  JpegEncoder encoder;
  for (const DimensionCase& c : cases) {
    // Reset for each case, after the test's own 10 MB buffer has been allocated.
    largest_allocation = 0;
    try {
      encoder.encode(PixelView{bytes, c.width, c.height, c.pitch, c.format});
      ADD_FAILURE() << c.what << ": encoded";
    } catch (const std::invalid_argument& e) {
      // Rows that do not fit throw the same exception type, so the message is what shows that the
      // dimension check refused the image.
      EXPECT_NE(std::string(e.what()).find("more than JPEG allows (65500 x 65500)"), std::string::npos) << e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.what << ": " << e.what();
    }
    EXPECT_LT(largest_allocation.load(), 4096u) << c.what;  // the message, no more
    // Output pages come from mmap and bypass operator new, so they need a check of their own.
    EXPECT_EQ(encoder.scratch_bytes(), 0u) << c.what;
  }
  // The largest that JPEG holds is encoded.
  EXPECT_TRUE(encoder.encode(PixelView{bytes, 65500, 1, 65500, PixelFormat::gray}));
  EXPECT_TRUE(encoder.encode(PixelView{bytes, 1, 65500, 1, PixelFormat::gray}));
}

TEST(JpegCamera, KeepsItsOutputPagesForFramesOfUsualSizeAndGivesBackThoseOfALargeOne) {
  JpegEncoder encoder;
  RgbImage usual(320, 240);
  render_test_pattern(usual, 1);
  encoder.encode(usual);
  const std::size_t kept = encoder.scratch_bytes();
  EXPECT_GE(kept, static_cast<std::size_t>(tjBufSize(320, 240, TJSAMP_420)));
  encoder.encode(usual);
  // A mapping that is already large enough is reused as it is.
  EXPECT_EQ(encoder.scratch_bytes(), kept);

  // 12 megapixels of grey: a bound of 24 MB, given back once the frame is encoded.
  const std::vector<std::uint8_t> large(4000 * 3000, 0x40);
  const JpegBytes jpeg = encoder.encode(PixelView{large, 4000, 3000, 4000, PixelFormat::gray});
  EXPECT_EQ(decode(*jpeg).width, 4000);
  EXPECT_EQ(encoder.scratch_bytes(), 0u);
  encoder.encode(usual);
  // The next usual frame maps pages for its own bound again, not for the large frame's.
  EXPECT_EQ(encoder.scratch_bytes(), kept);
}

// The pattern as ROS 2's bgr8 lays it out, with `padding` bytes after every row.
std::vector<std::uint8_t> as_bgr(const RgbImage& image, std::size_t padding) {
  std::vector<std::uint8_t> bgr;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const std::uint8_t* rgb = &image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 3];
      bgr.insert(bgr.end(), {rgb[2], rgb[1], rgb[0]});
    }
    // Filler that is not zero, so that padding read as pixels would alter the picture.
    bgr.insert(bgr.end(), padding, 0xAB);
  }
  return bgr;
}

TEST(JpegCamera, EncodesBgrWithPaddedRowsAsTheSamePicture) {
  RgbImage pattern(320, 240);
  render_test_pattern(pattern, 5);
  JpegEncoder encoder(75);
  const std::vector<std::uint8_t> bgr = as_bgr(pattern, 8);
  const JpegBytes from_bgr = encoder.encode(PixelView{bgr, 320, 240, 320 * 3 + 8, PixelFormat::bgr});
  // Byte for byte, with no tolerance: size, quality and subsampling are equal, so only a wrong
  // channel order or pitch could make the files differ.
  EXPECT_EQ(*from_bgr, *encoder.encode(pattern));  // the same colours in the same places
}

TEST(JpegCamera, EncodesGreyAsGrey) {
  constexpr int width = 64, height = 48;
  std::vector<std::uint8_t> grey(width * height);
  // A horizontal ramp: i % 64 is the column, and 63 * 4 = 252 still fits a byte.
  for (std::size_t i = 0; i < grey.size(); ++i) grey[i] = static_cast<std::uint8_t>((i % width) * 4);
  JpegEncoder encoder(90);
  const JpegBytes jpeg = encoder.encode(PixelView{grey, width, height, width, PixelFormat::gray});

  tjhandle decoder = tjInitDecompress();
  // Start at -1 because 0 is a valid value for both the subsampling and the colourspace.
  int w = 0, h = 0, subsampling = -1, colourspace = -1;
  ASSERT_EQ(tjDecompressHeader3(decoder, jpeg->data(), jpeg->size(), &w, &h, &subsampling, &colourspace), 0);
  std::vector<std::uint8_t> decoded(grey.size());
  ASSERT_EQ(tjDecompress2(decoder, jpeg->data(), jpeg->size(), decoded.data(), width, 0, height, TJPF_GRAY, 0), 0);
  tjDestroy(decoder);
  EXPECT_EQ(w, width);
  EXPECT_EQ(h, height);
  EXPECT_EQ(colourspace, TJCS_GRAY);
  double difference = 0;
  for (std::size_t i = 0; i < grey.size(); ++i) difference += std::abs(grey[i] - decoded[i]);
  EXPECT_LT(difference / static_cast<double>(grey.size()), 4.0);
}

}  // namespace
}  // namespace halvane_jpeg_camera
