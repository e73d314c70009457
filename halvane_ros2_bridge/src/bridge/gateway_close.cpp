/*
 * Puts the close frame received from the Gateway into words, either as a log line or as text for a
 * caller to use. Both public functions fetch the frame from the connection and share one
 * formatter, so the code and reason read the same in both. Without a frame, one logs nothing and
 * the other returns an empty string.
 */
#include "bridge/gateway_close.hpp"

#include <cstdint>
#include <string>

#include "halvane_ros2_bridge/robot/shared_state.hpp"

namespace halvane_ros2_bridge {

namespace {

// RFC 6455's names of the codes a Gateway may send.
const char* close_code_name(std::uint16_t code) {
  // Null means a code without a name here; the caller then shows the number alone.
  switch (code) {
    case 1000:
      return "normal";
    case 1001:
      return "going away";
    case 1002:
      return "protocol error";
    case 1003:
      return "unsupported data";
    case 1007:
      return "invalid payload";
    case 1008:
      return "policy violation";
    case 1009:
      return "message too big";
    case 1010:
      return "extension required";
    case 1011:
      return "internal error";
    case 1012:
      return "service restart";
    case 1013:
      return "try again later";
    default:
      return nullptr;
  }
}

// "1008 (policy violation) bad key".
std::string close_frame_text(const transport::CloseFrame& frame) {
  // The name and the reason are each optional: code 4001 without a reason gives just "4001", and
  // 1001 without one gives "1001 (going away)".
  std::string text = std::to_string(frame.code);
  if (const char* name = close_code_name(frame.code)) text += std::string(" (") + name + ")";
  if (!frame.reason.empty()) text += " " + frame.reason;
  return text;
}

}  // namespace

std::string describe_gateway_close(const transport::Connection& connection) {
  const auto frame = connection.peer_close_frame();
  return frame ? "closed by the Gateway: " + close_frame_text(*frame) : std::string();
}

void log_gateway_close(const transport::Connection& connection, Logger& log) {
  const auto frame = connection.peer_close_frame();
  if (!frame) return;
  const std::string line = "Connection closed by the Gateway: " + close_frame_text(*frame);
  // A normal end or a restart is news; anything else is the Gateway refusing something.
  if (frame->code == 1000 || frame->code == 1001) log.info(line);
  else log.warning(line);
}

}  // namespace halvane_ros2_bridge
