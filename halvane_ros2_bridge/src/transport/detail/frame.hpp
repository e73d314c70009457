#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <boost/asio/buffer.hpp>

#include "transport/frame_mask.hpp"

// Client frames as RFC 6455 has them, built by hand: final, masked, the length in its
// shortest form. The writer builds text frames and pings so, and hands a batch of them to
// the kernel in one write (impl/write.hpp).
namespace halvane_ros2_bridge::transport::detail {

constexpr std::size_t max_frame_header = 14;
constexpr unsigned char opcode_text = 0x1;
constexpr unsigned char opcode_ping = 0x9;

using FrameHeader = std::array<unsigned char, max_frame_header>;

// Writes the header of a frame of `length` payload bytes into `out`; returns its size.
inline std::size_t frame_header(unsigned char* out, unsigned char opcode, std::size_t length, std::uint32_t key) {
  out[0] = static_cast<unsigned char>(0x80 | opcode);
  std::size_t at = 2;
  if (length < 126) {
    out[1] = static_cast<unsigned char>(0x80 | length);
  } else if (length <= 0xFFFF) {
    out[1] = 0x80 | 126;
    out[2] = static_cast<unsigned char>(length >> 8);
    out[3] = static_cast<unsigned char>(length);
    at = 4;
  } else {
    out[1] = 0x80 | 127;
    const auto wide = static_cast<std::uint64_t>(length);
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<unsigned char>(wide >> (56 - 8 * i));
    at = 10;
  }
  std::memcpy(out + at, &key, 4);
  return at + 4;
}

// A text frame of `payload`, masked in place with `key`, as `add` takes buffers: its header
// (built in `header`, which must outlive the write) and the payload unless it is empty.
template <class Add>
void text_frame(FrameHeader& header, std::string& payload, std::uint32_t key, Add&& add) {
  add(boost::asio::buffer(header.data(), frame_header(header.data(), opcode_text, payload.size(), key)));
  mask_in_place(payload, key);
  if (!payload.empty()) add(boost::asio::buffer(payload));
}

// An empty ping, likewise.
template <class Add>
void ping_frame(FrameHeader& header, std::uint32_t key, Add&& add) {
  add(boost::asio::buffer(header.data(), frame_header(header.data(), opcode_ping, 0, key)));
}

}  // namespace halvane_ros2_bridge::transport::detail
