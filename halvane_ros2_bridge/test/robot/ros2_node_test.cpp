// The ROS 2 node against halvane-robot-sim, a process of its own, over DDS on loopback; each
// test case on a DDS domain of its own.
#include "halvane_ros2_bridge/robot/ros2_node.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "halvane_robot_sim_test/robot_sim_process.hpp"
#include "halvane_ros2_bridge/robot/sensors.hpp"
#include "halvane_ros2_bridge/robot/shared_state.hpp"
#include "halvane_test_support/eventually.hpp"
#include "halvane_test_support/run_bounded.hpp"
#include "halvane_test_support/scoped_environment.hpp"
#include "halvane_test_support/sensor_cache.hpp"
#include "halvane_test_support/threads.hpp"
#include "robot/spin_thread.hpp"

namespace halvane_ros2_bridge {
namespace {

namespace json = boost::json;
using halvane_robot_sim::test::RobotSimProcess;
using halvane_test_support::cached_image;
using namespace std::chrono_literals;

// Each test takes a number of its own, 0 to 7 so far. Two tests sharing one and running at the
// same time would hear each other's robots.
constexpr std::uint32_t domain(std::uint32_t n) { return TEST_DOMAIN_BASE + n; }

// Every wait is bounded; emulated (armhf) and sanitized runs are slower, hence generous.
constexpr auto patience = 30s;

bool eventually(std::function<bool()> condition, std::chrono::milliseconds limit = patience) {
  // The inner wait gives up at the limit and returns false. The outer bound is ten seconds longer,
  // 40 s by default, so it only strikes when the wait itself hangs.
  return halvane_test_support::run_bounded(halvane_test_support::eventually(std::move(condition), limit), limit + 10s);
}

ros2_node::NodeOptions on_domain(std::uint32_t n) {
  ros2_node::NodeOptions options;
  options.domain_id = domain(n);
  return options;
}

std::unique_ptr<RobotSimProcess> robot_on(std::uint32_t n, std::vector<std::string> options) {
  return RobotSimProcess::on_domain(domain(n), std::move(options));
}

// The node's log lines, as they come from its threads.
class LogLines {
 public:
  explicit LogLines(Logger& logger) : logger_(logger) {
    logger_.set_sink([this](LogLevel, std::string_view line) {
      const std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogLines() { logger_.set_sink({}); }
  bool contains(std::string_view text) const { return count(text) > 0; }
  std::size_t count(std::string_view text) const {
    const std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(
        lines_.begin(), lines_.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
  }

 private:
  Logger& logger_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

double number_at(const json::object& s, const char* group, const char* member) {
  return s.at(group).at(member).to_number<double>();
}
double number_at(const json::object& s, const char* member) { return s.at(member).to_number<double>(); }

// One poll of a wait: publishes again, as a motion command does while it runs, since the
// robot's reader may not have matched the node's writer yet when the first one goes out.
bool drive_until(CmdVelPublisher& cmd_vel, double linear, double angular, const std::function<bool()>& reached) {
  cmd_vel.publish(linear, angular);
  return reached();
}

// Each case with a bridge state of its own, which its node fills.
class RobotNode : public ::testing::Test {
 protected:
  // The node's spin thread, stopped and joined when this goes, as _run does.
  std::unique_ptr<robot::SpinThread> start_node(const ros2_node::NodeOptions& options) {
    return std::make_unique<robot::SpinThread>(
        [options](std::stop_token stop, std::shared_ptr<SharedState> shared) {
          ros2_node::_ros2_spin_thread(stop, options, std::move(shared));
        },
        state);
  }

  SharedState& cfg() { return *state; }
  bool node_ready() { return cfg().cmd_vel.load() != nullptr; }

  json::object status() {
    const json::value s = sensors::get_ros2_data(*state);
    return s.is_object() ? s.get_object() : json::object();
  }

  double speed() {
    const json::object s = status();
    return s.empty() ? -1.0 : number_at(s, "linear_velocity");
  }

  void switch_on(const char* key, bool on) { cfg().set_cache(key, json::value(on)); }
  ImageBytes camera_frame() { return cached_image(*state, cache_key::camera_frame); }

  const std::shared_ptr<SharedState> state = std::make_shared<SharedState>();
};
using SpinThread = RobotNode;

struct JpegHeader {
  // -1 is none of TurboJPEG's colour spaces, so a value that was never filled in cannot pass for
  // one.
  int width = 0, height = 0, colourspace = -1;
};
JpegHeader header_of(const std::vector<std::uint8_t>& jpeg) {
  tjhandle decoder = tjInitDecompress();
  JpegHeader h;
  int subsampling = 0;
  const int rc =
      tjDecompressHeader3(decoder, jpeg.data(), jpeg.size(), &h.width, &h.height, &subsampling, &h.colourspace);
  tjDestroy(decoder);
  if (rc != 0) throw std::runtime_error("not a JPEG file");
  return h;
}

TEST_F(RobotNode, StatusComesFromTheRobotsOdometryAndBattery) {
  const auto robot = robot_on(0, {"--camera", "off"});
  const auto node = start_node(on_domain(0));
  ASSERT_TRUE(eventually([&] { return node_ready(); }));
  ASSERT_TRUE(eventually([&] { return status().contains("battery"); })) << robot->log();
  const json::object s = status();
  std::vector<std::string> keys;
  for (const auto& member : s) keys.emplace_back(member.key());
  // The layout of the simulated status, in the same order.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"position", "orientation", "linear_velocity", "angular_velocity", "battery"}));
  EXPECT_EQ(number_at(s, "position", "x"), 0.0);
  EXPECT_EQ(number_at(s, "orientation", "yaw"), 0.0);
  EXPECT_EQ(number_at(s, "linear_velocity"), 0.0);
  EXPECT_GT(number_at(s, "battery"), 99.0);  // the robot's 0-1 fraction, in percent
  EXPECT_LE(number_at(s, "battery"), 100.0);
}

TEST_F(RobotNode, TheRobotFollowsThePublishedVelocity) {
  const auto robot = robot_on(1, {"--camera", "off"});
  const auto node = start_node(on_domain(1));
  ASSERT_TRUE(eventually([&] { return node_ready(); }));
  ASSERT_TRUE(eventually([&] { return !status().empty(); })) << robot->log();
  CmdVelPublisher& cmd_vel = *cfg().cmd_vel.load();

  EXPECT_TRUE(eventually([&] {
    return drive_until(cmd_vel, 0.5, 0.0,
                       [&] { return speed() == 0.5 && number_at(status(), "position", "x") > 0.05; });
  }));
  EXPECT_EQ(number_at(status(), "position", "y"), 0.0);  // straight ahead along yaw 0

  cmd_vel.publish(0.0, 1.0);
  EXPECT_TRUE(eventually([&] {
    const json::object s = status();
    return number_at(s, "angular_velocity") == 1.0 && number_at(s, "orientation", "yaw") > 0.1;
  }));

  cmd_vel.publish(0.0, 0.0);
  ASSERT_TRUE(eventually([&] { return number_at(status(), "angular_velocity") == 0.0; }));
  const json::object stopped = status();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(status().at("position"), stopped.at("position"));
  EXPECT_EQ(status().at("orientation"), stopped.at("orientation"));
}

TEST_F(RobotNode, CameraIsTakenOnlyWhileTheStreamOrKeyframeCaptureIsOn) {
  const auto robot = robot_on(2, {"--width", "160", "--height", "120", "--fps", "20"});
  const auto node = start_node(on_domain(2));
  ASSERT_TRUE(eventually([&] { return node_ready(); }));
  ASSERT_TRUE(eventually([&] { return !status().empty(); })) << robot->log();
  std::this_thread::sleep_for(500ms);  // ten of the robot's frames
  EXPECT_EQ(camera_frame(), nullptr);

  switch_on(cache_key::camera_stream, true);
  ASSERT_TRUE(eventually([&] { return camera_frame() != nullptr; }));
  const ImageBytes first = camera_frame();
  const std::vector<std::uint8_t> first_bytes = *first;
  const JpegHeader header = header_of(first_bytes);
  EXPECT_EQ(header.width, 160);
  EXPECT_EQ(header.height, 120);
  ASSERT_TRUE(eventually([&] { return camera_frame() != first; }));
  EXPECT_NE(*camera_frame(), first_bytes);  // the pattern moved
  EXPECT_EQ(*first, first_bytes);           // and the earlier frame was left as it was

  // Off: the subscription goes, and with it the last picture.
  switch_on(cache_key::camera_stream, false);
  ASSERT_TRUE(eventually([&] { return camera_frame() == nullptr; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(camera_frame(), nullptr);

  switch_on(cache_key::keyframe_capture, true);
  EXPECT_TRUE(eventually([&] { return camera_frame() != nullptr; }));
}

TEST_F(RobotNode, RawImagesAreEncodedToJpegAtMostAtTheStreamsRate) {
  const auto robot = robot_on(3, {"--camera", "raw", "--width", "160", "--height", "120", "--fps", "20"});
  ros2_node::NodeOptions options = on_domain(3);
  options.camera_raw_topic = "/camera/image_raw";
  const auto node = start_node(options);
  ASSERT_TRUE(eventually([&] { return node_ready(); }));
  ASSERT_TRUE(eventually([&] { return !status().empty(); })) << robot->log();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(camera_frame(), nullptr);  // not encoded while nobody watches

  cfg().set_cache(cache_key::camera_stream_fps, json::value(2));
  switch_on(cache_key::camera_stream, true);
  ASSERT_TRUE(eventually([&] { return camera_frame() != nullptr; }));
  const JpegHeader header = header_of(*camera_frame());
  EXPECT_EQ(header.width, 160);
  EXPECT_EQ(header.height, 120);
  EXPECT_EQ(header.colourspace, TJCS_YCbCr);

  // The robot sends 20 images a second; the stream asks for 2.
  std::set<const void*> encoded;
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < until) {
    encoded.insert(camera_frame().get());
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_LE(encoded.size(), 2u * 2 + 2);
}

TEST_F(RobotNode, NoStatusBeforeOdometryAndAStaleOneOnceTheRobotHasGone) {
  const LogLines log(cfg().log);
  const auto node = start_node(on_domain(4));
  ASSERT_TRUE(eventually([&] { return node_ready(); }));  // on the graph, with no robot there
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(sensors::get_ros2_data(*state).is_null());

  auto robot = robot_on(4, {"--camera", "off"});  // a robot that starts late
  ASSERT_TRUE(eventually([&] { return !status().empty(); })) << robot->log();
  EXPECT_FALSE(status().contains("stale"));
  EXPECT_TRUE(eventually([&] { return log.contains("INFO ROS 2 node: odometry arriving on /odom"); }));

  EXPECT_EQ(robot->stop(patience), 0);
  const json::object last = status();
  ASSERT_TRUE(eventually([&] { return status().contains("stale"); }, 10s));
  json::object stale = status();
  EXPECT_EQ(stale.at("stale"), true);
  stale.erase("stale");
  EXPECT_EQ(stale, last);  // the last data, aged, not replaced
  EXPECT_TRUE(eventually([&] { return log.contains("WARNING ROS 2 node: no odometry on /odom for 2 s"); }));
}

TEST_F(RobotNode, AParticipantThatCannotBeCreatedIsLoggedWithCyclonesReasonAndTheNodeIsNeverReady) {
  const LogLines log(cfg().log);
  const halvane_test_support::ScopedEnvironment config(
      {{"CYCLONEDDS_URI",
        R"(<CycloneDDS><Domain id="any"><General><Interfaces><NetworkInterface name="halvane-none0"/>)"
        R"(</Interfaces></General></Domain></CycloneDDS>)"}});
  const auto node = start_node(on_domain(5));
  ASSERT_TRUE(eventually([&] { return log.contains("ERROR ROS 2 node not started: "); }));
  EXPECT_TRUE(log.contains("ERROR ROS 2 node not started: DDS domain " + std::to_string(domain(5)) +
                           ": cannot create it: Error; the status stays simulated"));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(node_ready());
  EXPECT_TRUE(sensors::get_ros2_data(*state).is_null());
}

// Holds the discovery ports of every participant index that the node's configuration allows
// on a domain, as the participants of a crowded robot do: Cyclone finds no free index.
class TakenParticipantIndices {
 public:
  explicit TakenParticipantIndices(std::uint32_t domain_id) {
    for (int index = 0; index <= 60; ++index) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd < 0) throw std::runtime_error("no socket");
      sockets_.push_back(fd);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_ANY);
      // RTPS's well-known ports: 7400 + 250 * domain + 10 + 2 * index for discovery.
      address.sin_port = htons(static_cast<std::uint16_t>(7410 + 250 * domain_id + 2 * index));
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("a participant port is taken already");
    }
  }
  ~TakenParticipantIndices() { release(); }
  void release() {
    for (const int fd : sockets_) ::close(fd);
    sockets_.clear();
  }

 private:
  std::vector<int> sockets_;
};

TEST_F(RobotNode, AParticipantThatCannotBeCreatedIsTriedAgainUntilItIs) {
  const LogLines log(cfg().log);
  TakenParticipantIndices taken(domain(8));
  const auto node = start_node(on_domain(8));
  const std::string refused = "ERROR ROS 2 node not started: DDS domain " + std::to_string(domain(8)) +
                              ": cannot create it: Error; the status stays simulated, trying again every 5 s";
  ASSERT_TRUE(eventually([&] { return log.contains(refused); }));
  std::this_thread::sleep_for(6s);  // one more attempt, for the same reason: not logged again
  EXPECT_EQ(log.count("ERROR ROS 2 node not started"), 1u);
  EXPECT_FALSE(node_ready());

  taken.release();
  ASSERT_TRUE(eventually([&] { return node_ready(); }));
  EXPECT_TRUE(eventually([&] { return log.contains("INFO ROS 2 node started after "); }));
  EXPECT_TRUE(log.contains("INFO ROS 2 node on DDS domain " + std::to_string(domain(8))));
}

TEST_F(RobotNode, StopsLeavingNoThreadWithdrawsThePublisherAndForgetsTheRobot) {
  const auto robot = robot_on(6, {"--width", "160", "--height", "120"});
  switch_on(cache_key::camera_stream, true);
  const std::size_t threads_before = halvane_test_support::thread_count_at_rest();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    {
      const auto node = start_node(on_domain(6));
      ASSERT_TRUE(eventually([&] { return node_ready(); }));
      ASSERT_TRUE(eventually([&] { return !status().empty() && camera_frame() != nullptr; })) << robot->log();
      EXPECT_GT(halvane_test_support::thread_count(), threads_before + 3);  // Cyclone's and the spin thread
    }
    EXPECT_FALSE(node_ready());
    EXPECT_TRUE(sensors::get_ros2_data(*state).is_null());
    EXPECT_EQ(camera_frame(), nullptr);
    // Joined threads leave the process's task list at once, or very nearly so.
    EXPECT_TRUE(eventually([&] { return halvane_test_support::thread_count() <= threads_before; }, 5s))
        << halvane_test_support::thread_count() << " threads, " << threads_before << " before";
  }
}

TEST_F(RobotNode, ANodeThatStopsDuringAMotionStopsTheRobot) {
  const auto robot = robot_on(7, {"--camera", "off"});
  std::shared_ptr<CmdVelPublisher> held;
  {
    const auto node = start_node(on_domain(7));
    ASSERT_TRUE(eventually([&] { return node_ready(); }));
    held = cfg().cmd_vel.load();
    ASSERT_TRUE(eventually([&] { return drive_until(*held, 0.4, 0.0, [&] { return speed() == 0.4; }); }))
        << robot->log();
  }
  // A command still holding the publisher: a stop is fine, a motion is refused.
  EXPECT_NO_THROW(held->publish(0.0, 0.0));
  EXPECT_THROW(held->publish(0.4, 0.0), std::runtime_error);

  const auto next = start_node(on_domain(7));
  ASSERT_TRUE(eventually([&] { return !status().empty(); }));
  EXPECT_EQ(speed(), 0.0);  // the first node's last word was a stop
}

// A body deaf to the stop, as the spin thread is while Cyclone waits to read a FIFO named by
// CYCLONEDDS_URI: stopping gives up on it after a while, and the body still has what it uses.
TEST_F(SpinThread, StoppingLeavesABodyThatDoesNotEndAfterABoundedWait) {
  const LogLines log(cfg().log);
  const auto release = std::make_shared<std::atomic<bool>>(false);
  const auto ended = std::make_shared<std::atomic<bool>>(false);
  auto stopping = std::async(std::launch::async, [&] {
    const robot::SpinThread thread(
        [release, ended](std::stop_token, std::shared_ptr<SharedState>) {
          while (!release->load()) std::this_thread::sleep_for(10ms);
          ended->store(true);
        },
        state);
  });
  ASSERT_EQ(stopping.wait_for(patience), std::future_status::ready);
  EXPECT_TRUE(log.contains("WARNING ROS 2 node still running 3 s after the stop; leaving it"));
  EXPECT_FALSE(ended->load());
  release->store(true);
  EXPECT_TRUE(eventually([&] { return ended->load(); }));
}

}  // namespace
}  // namespace halvane_ros2_bridge
