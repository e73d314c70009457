#include "halvane_jpeg_camera/jpeg_encoder.hpp"
#include "halvane_jpeg_camera/test_pattern.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <stdexcept>

namespace halvane_jpeg_camera {
namespace {

// Decodes with libjpeg-turbo: what a Gateway viewer would do with the frame.
RgbImage decode(const std::vector<std::uint8_t>& jpeg) {
  tjhandle decoder = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  if (tjDecompressHeader3(decoder, jpeg.data(), jpeg.size(), &width, &height, &subsampling, &colourspace) != 0) {
    tjDestroy(decoder);
    throw std::runtime_error("not a JPEG file");
  }
  RgbImage image(width, height);
  const int rc = tjDecompress2(decoder, jpeg.data(), jpeg.size(), image.pixels.data(), width, 0, height, TJPF_RGB, 0);
  tjDestroy(decoder);
  if (rc != 0) throw std::runtime_error("JPEG data does not decode");
  return image;
}

double mean_abs_difference(const RgbImage& a, const RgbImage& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) sum += std::abs(a.pixels[i] - b.pixels[i]);
  return sum / static_cast<double>(a.pixels.size());
}

TEST(RobotCamera, EncodesTheTestPatternAsAJpegThatDecodesBackToIt) {
  RgbImage pattern(320, 240);
  render_test_pattern(pattern, 7);
  JpegEncoder encoder(75);
  const JpegBytes jpeg = encoder.encode(pattern);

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

TEST(RobotCamera, PatternMovesFromFrameToFrame) {
  RgbImage first(320, 240), second(320, 240);
  render_test_pattern(first, 0);
  render_test_pattern(second, 1);
  EXPECT_GT(mean_abs_difference(first, second), 1.0);

  JpegEncoder encoder;
  const JpegBytes a = encoder.encode(first);
  const JpegBytes b = encoder.encode(second);
  EXPECT_NE(a.get(), b.get());  // every frame a buffer of its own
  EXPECT_NE(*a, *b);
}

TEST(RobotCamera, PublishedFramesStayUnchangedWhenTheEncoderGoesOn) {
  RgbImage pattern(320, 240);
  JpegEncoder encoder;
  render_test_pattern(pattern, 3);
  const JpegBytes published = encoder.encode(pattern);
  const std::vector<std::uint8_t> before = *published;
  for (int frame = 4; frame < 10; ++frame) {
    render_test_pattern(pattern, frame);
    encoder.encode(pattern);
  }
  EXPECT_EQ(*published, before);
}

TEST(RobotCamera, RefusesAnImageWhosePixelsDoNotMatchItsSize) {
  RgbImage image(320, 240);
  image.pixels.resize(100);
  JpegEncoder encoder;
  EXPECT_THROW(encoder.encode(image), std::invalid_argument);
}

}  // namespace
}  // namespace halvane_jpeg_camera
