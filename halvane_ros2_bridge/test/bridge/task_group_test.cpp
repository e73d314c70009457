#include "bridge/detail/task_group.hpp"

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace {

namespace asio = boost::asio;
using halvane_ros2_bridge::detail::TaskGroup;

// What a task's on_done was told: "" for a normal end, what() otherwise.
std::string outcome_text(std::exception_ptr outcome) {
  if (!outcome) return "";
  try {
    std::rethrow_exception(outcome);
  } catch (const std::exception& e) {
    return e.what();
  }
}

asio::awaitable<void> wait_for_ever() {
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

// Each task's outcome reaches its on_done; cancel_all() ends those still running, as
// cancelled; a finished task no longer counts.
TEST(TaskGroup, CancelAllEndsTheRunningTasksAndEachOutcomeIsReported) {
  asio::io_context io;
  auto tasks = std::make_shared<TaskGroup>();
  std::vector<std::string> outcomes;
  const auto record = [&](std::exception_ptr outcome) { outcomes.push_back(outcome_text(outcome)); };
  tasks->spawn(
      io.get_executor(), []() -> asio::awaitable<void> { co_return; }(), record);
  tasks->spawn(
      io.get_executor(),
      []() -> asio::awaitable<void> {
        throw std::runtime_error("failed");
        co_return;
      }(),
      record);
  tasks->spawn(io.get_executor(), wait_for_ever(), record);
  EXPECT_EQ(tasks->running(), 3u);
  io.poll();
  EXPECT_EQ(tasks->running(), 1u);
  EXPECT_EQ(outcomes, (std::vector<std::string>{"", "failed"}));
  tasks->cancel_all();
  io.restart();
  io.poll();
  EXPECT_EQ(tasks->running(), 0u);
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_NE(outcomes[2].find("Operation canceled"), std::string::npos) << outcomes[2];
  EXPECT_TRUE(io.stopped());
}

// A task spawned from on_done of another (a command run that starts the next) is not
// freed with the one that ended, and is cancelled with the rest.
TEST(TaskGroup, ATaskSpawnedWhenAnotherEndsRunsAndIsCancelledWithTheRest) {
  asio::io_context io;
  auto tasks = std::make_shared<TaskGroup>();
  std::string second;
  tasks->spawn(
      io.get_executor(), []() -> asio::awaitable<void> { co_return; }(),
      [&](std::exception_ptr) {
        tasks->spawn(io.get_executor(), wait_for_ever(),
                     [&](std::exception_ptr outcome) { second = outcome_text(outcome); });
      });
  io.poll();
  EXPECT_EQ(tasks->running(), 1u);
  tasks->cancel_all();
  io.restart();
  io.poll();
  EXPECT_EQ(tasks->running(), 0u);
  EXPECT_NE(second.find("Operation canceled"), std::string::npos) << second;
}

}  // namespace
