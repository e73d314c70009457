#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace halvane_test_support {

// A named pipe for one test, removed with it: opening it for reading waits for a writer.
class Fifo {
 public:
  Fifo();                           // in the test's temporary directory
  explicit Fifo(std::string path);  // at `path`
  ~Fifo();
  Fifo(const Fifo&) = delete;
  Fifo& operator=(const Fifo&) = delete;

  const std::string& path() const noexcept { return path_; }

  // Runs `call` (which must not throw) on a thread of its own, where it may open the pipe; true when it returned within `limit`. Otherwise
  // opens the pipe's writing end, so that a reader waiting on it goes on and `call` returns
  // (the test does not hang), and gives false.
  bool returns_within(const std::function<void()>& call, std::chrono::milliseconds limit) const;

 private:
  std::string path_;
};

}  // namespace halvane_test_support
