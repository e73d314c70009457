#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <thread>

#include "halvane_ros2_bridge/base/log.hpp"

// A logger's lines on their way to its file descriptor: written at once, or gathered on one
// thread for the turn of its event loop (Logger::batch_on_this_thread in
// halvane_ros2_bridge/base/log.hpp says when they go). The logger's lock guards it.
namespace halvane_ros2_bridge::base {

class LineBatch {
 public:
  explicit LineBatch(int fd) : fd_(fd) {}

  // Where the next line is built: at the end of the lines that wait, where it would go anyway,
  // so that no line costs a buffer of its own.
  std::string& lines() noexcept { return pending_; }
  // Keeps the first `size` bytes: what came after is a line that is not to be written.
  void take_back(std::size_t size);
  // After a line has been built at the end of lines(): what waits is written unless this
  // thread gathers and the batch is within its bound. True when the turn's flush must be
  // posted now.
  bool line_added();
  // The posted flush has come: true when it must be posted again (lines came since);
  // otherwise what waits is written.
  bool turn_ended();
  // Writes what waits.
  void write();

  // Gathers this thread's lines, posting each turn's flush with `post`; false while another
  // thread gathers.
  bool start(Logger::Post post);
  // Writes what waits and gathers no more.
  void stop();
  const Logger::Post& post() const noexcept { return post_; }

 private:
  void forget_burst();

  const int fd_;
  // Gathering: the thread, how to post the flush, whether a flush is posted.
  std::optional<std::thread::id> thread_;
  Logger::Post post_;
  std::string pending_;  // the lines not yet written
  bool flush_posted_ = false;
  bool lines_since_check_ = false;  // lines gathered since the flush was posted or put off
  int deferrals_ = 0;
};

}  // namespace halvane_ros2_bridge::base
