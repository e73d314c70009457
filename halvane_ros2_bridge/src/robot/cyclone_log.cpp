#include "robot/cyclone_log.hpp"

#include <dds/dds.h>

#include <algorithm>
#include <exception>
#include <utility>

namespace halvane_ros2_bridge::robot {

namespace {

constexpr std::size_t max_key_chars = 64;
constexpr std::string_view shared_key = "(other topics and kinds)";

LogLevel level_of(std::uint32_t category) {
  if ((category & DDS_LC_FATAL) != 0) return LogLevel::error;
  if ((category & (DDS_LC_ERROR | DDS_LC_WARNING)) == 0 && (category & DDS_LC_INFO) != 0) return LogLevel::info;
  return LogLevel::warning;
}

// The first `chars` characters of `text`, "..." after them when there were more.
std::string cut(std::string_view text, std::size_t chars) {
  const std::string_view head = first_characters(text, chars);
  return head.size() < text.size() ? std::string(head) + "..." : std::string(head);
}

// ROS 2's prefixes of the DDS names of topics, service requests and replies.
bool is_ros_name(std::string_view token) {
  return token.starts_with("rt/") || token.starts_with("rq/") || token.starts_with("rr/");
}

void write_line(Logger& log, LogLevel level, const std::string& line) {
  switch (level) {
    case LogLevel::error:
      log.error(line);
      break;
    case LogLevel::info:
      log.info(line);
      break;
    default:
      log.warning(line);
      break;
  }
}

// Cyclone's log sink; on its threads, under a lock of its own, which no line may ask for again.
void sink(void* cyclone_log, const dds_log_data_t* data) {
  static_cast<CycloneLog*>(cyclone_log)->write(data->priority, std::string_view(data->message, data->size));
}

}  // namespace

std::string cyclone_line_key(std::string_view message) {
  for (std::size_t at = 0; at < message.size();) {
    const std::size_t end = std::min(message.find(' ', at), message.size());
    std::string_view token = message.substr(at, end - at);
    if (is_ros_name(token)) {
      // "rt/<topic>/<type>": the type, whose name has "::" in it, is not the topic's.
      const std::size_t slash = token.rfind('/');
      if (slash > 2 && token.substr(slash).find("::") != std::string_view::npos) token = token.substr(0, slash);
      return std::string(first_characters(token, max_key_chars));
    }
    at = end + 1;
  }
  return std::string(first_characters(message.substr(0, message.find_first_of("0123456789")), max_key_chars));
}

void CycloneLog::write(std::uint32_t category, std::string_view message, Clock::time_point now) noexcept {
  try {
    while (message.ends_with('\n')) message.remove_suffix(1);
    std::string key = cyclone_line_key(message);
    const std::lock_guard lock(mutex_);
    auto it = windows_.find(key);
    if (it == windows_.end() && windows_.size() >= max_keys) {
      key = shared_key;
      it = windows_.find(key);
    }
    if (it != windows_.end() && now - it->second.start < window) {
      ++it->second.left_out;
      return;
    }
    if (it == windows_.end()) {
      it = windows_.emplace(std::move(key), Window{now, 0}).first;
    } else {
      if (it->second.left_out > 0) report(it->first, it->second);
      it->second = Window{now, 0};
    }
    std::string line = "Cyclone DDS: " + cut(message, max_line_chars);
    // The bound is the bridge's own setting (Internal/MaxSampleSize in Cyclone's terms).
    if (message.starts_with("dropping oversize")) line += "; the bound is MAX_CAMERA_BYTES";
    write_line(*log_, level_of(category), line);
  } catch (const std::exception&) {
    // Out of memory: the line is lost; a line of Cyclone's must never end its thread.
  }
}

void CycloneLog::report_left_out(Clock::time_point now) noexcept {
  try {
    const std::lock_guard lock(mutex_);
    for (auto it = windows_.begin(); it != windows_.end();) {
      if (now - it->second.start < window) {
        ++it;
        continue;
      }
      if (it->second.left_out > 0) report(it->first, it->second);
      it = windows_.erase(it);  // the next line of its kind is written again
    }
  } catch (const std::exception&) {
    // As above: the count is lost.
  }
}

void CycloneLog::report(const std::string& key, const Window& w) {
  const std::string what = is_ros_name(key) ? "about " + key : "like '" + key + "...'";
  log_->warning("Cyclone DDS: " + std::to_string(w.left_out) + " more lines " + what +
                " in the last minute, not written");
}

void CycloneLog::route_to(std::shared_ptr<Logger> log) noexcept {
  const std::lock_guard lock(mutex_);
  log_ = log.get();
  owner_ = std::move(log);
}

CycloneLog& route_cyclone_log(std::shared_ptr<Logger> log) {
  static CycloneLog* const routed = [&log] {
    auto* cyclone_log = new CycloneLog(*log);
    dds_set_log_sink(&sink, cyclone_log);
    return cyclone_log;
  }();
  routed->route_to(std::move(log));
  return *routed;
}

}  // namespace halvane_ros2_bridge::robot
