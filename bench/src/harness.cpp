/*
 * Starts a Gateway and a bridge inside the bench's own process and follows the traffic between
 * them from the Gateway's side. GatewayRun and BridgeRun build their objects through
 * EventLoop::call, so construction happens on the thread that runs them. The bridge's log sink and
 * sensor cache live in one process-wide state; the sink keeps the latest problem under a mutex,
 * and the timeouts raised by the session coroutines quote it. Those coroutines sort messages by
 * their leading type field.
 */
#include <cmath>
#include <mutex>
#include <random>
#include <stdexcept>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>

#include "bench.hpp"
#include "halvane_ros2_bridge/base/log.hpp"
#include "halvane_ros2_bridge/robot/sensors.hpp"

namespace halvane_bench {

using namespace std::chrono_literals;
using halvane_ros2_bridge::ImageBytes;
using halvane_ros2_bridge::LogLevel;
using halvane_ros2_bridge::SharedState;
using halvane_ros2_bridge::SkillsPlugin;
namespace cache_key = halvane_ros2_bridge::cache_key;

namespace {

std::mutex problem_mutex;
std::string problem;

}  // namespace

SharedState& bench_state() {
  static SharedState* const state = new SharedState();  // never destroyed: a DDS thread may still log at exit
  return *state;
}

void quiet_bridge_log() {
  bench_state().log.set_sink([](LogLevel level, std::string_view line) {
    // Whatever is not info replaces the line kept before, so an error report shows the latest one.
    if (level == LogLevel::info) return;
    const std::lock_guard lock(problem_mutex);
    problem = std::string(line);
  });
}

std::string last_bridge_problem() {
  const std::lock_guard lock(problem_mutex);
  return problem;
}

GatewayRun::GatewayRun(EventLoop& loop, GatewayOptions options) : loop_(loop) {
  // The three steps share one handler, and an exception from any of them travels through the
  // future back to this constructor.
  base_url_ = loop_.call([&] {
    gateway_ = std::make_unique<Gateway>(loop_.executor(), std::move(options));
    gateway_->start();
    return gateway_->base_url();
  });
}

GatewayRun::~GatewayRun() {
  try {
    loop_.call([&] {
      gateway_->stop();
      gateway_.reset();
    });
  } catch (...) {
    // The loop is stuck; its thread is joined when the process ends.
  }
}

BridgeRun::BridgeRun(EventLoop& loop, Settings settings, std::shared_ptr<const Collaborators> collaborators)
    : loop_(loop), done_(finished_.get_future()) {
  loop_.call([&] {
    // The shared_ptr gets a deleter that does nothing, because bench_state() keeps ownership of
    // the state and outlives the bridge.
    bridge_ = std::make_unique<halvane_ros2_bridge::DeviceBridge>(
        std::move(settings),
        halvane_ros2_bridge::BridgeParts{bench_state().logger(),
                                         std::shared_ptr<SharedState>(&bench_state(), [](SharedState*) {}),
                                         std::move(collaborators)});
    // The completion handler drops the exception and fulfils the promise either way: done_ says
    // that _run() has ended, not that it ended well.
    boost::asio::co_spawn(loop_.io(), bridge_->_run(),
                          boost::asio::bind_cancellation_slot(
                              cancel_.slot(), [this](const std::exception_ptr&) { finished_.set_value(); }));
  });
}

void BridgeRun::stop() {
  // get_within() consumes done_, so the flag keeps the destructor from reading the future again
  // after an explicit stop().
  if (stopped_) return;
  stopped_ = true;
  // Emitted on the loop's thread, since an Asio cancellation signal must not race with the
  // coroutine it cancels.
  loop_.call([&] { cancel_.emit(boost::asio::cancellation_type::terminal); });
  get_within(done_, 10s, "stopping the bridge");
}

BridgeRun::~BridgeRun() {
  try {
    stop();
  } catch (...) {}
}

Settings bench_settings(const std::string& gateway_url, double interval) {
  Settings s;
  s.DEVICE_ID = "bench-robot";
  s.GATEWAY_URL = gateway_url;
  s.API_KEY = "bench-key";
  s.MODE = "sim";
  s.INTERVAL = interval;
  return s;
}

std::shared_ptr<Collaborators> sim_collaborators() {
  auto c = std::make_shared<Collaborators>();
  c->get_ros2_data = [](const SharedState&) { return json::value(); };
  c->get_sim_data = halvane_ros2_bridge::sensors::get_sim_data;
  return c;
}

const SkillsPlugin& sample_skills() {
  static const SkillsPlugin skills = halvane_ros2_bridge::load_skills_plugin(HALVANE_SKILLS_PLUGIN);
  return skills;
}

// The closing quote is checked too, so "frame" does not match a payload of type "frame_data". The
// order of the tests matters: substr() throws past the end, and each starts_with() proves the
// length that the next substr() needs.
bool is_type(std::string_view payload, std::string_view type) {
  // The bridge writes "type" first, in its fixed form.
  constexpr std::string_view head = R"({"type": ")";
  return payload.starts_with(head) && payload.substr(head.size()).starts_with(type) &&
         payload.substr(head.size() + type.size()).starts_with("\"");
}

boost::asio::awaitable<void> watch_device(Gateway& gateway, std::shared_ptr<DeviceWatch> watch) {
  watch->session = co_await gateway.next_session(20s);
  if (!watch->session) throw std::runtime_error("the bridge did not connect within 20 s: " + last_bridge_problem());
  watch->deflate_offered =
      watch->session->request_header("Sec-WebSocket-Extensions").find("permessage-deflate") != std::string::npos;
  watch->connected = true;
  while (!watch->stop) {
    auto message = co_await watch->session->next_message(100ms);
    if (message && is_type(message->payload, "frame_data")) {
      ++watch->frames;
      watch->frame_bytes += message->payload.size();
    } else if (message && is_type(message->payload, "command_response")) {
      ++watch->responses;
    } else if (message && is_type(message->payload, "status_update") &&
               message->payload.find(R"("simulated": true)") == std::string::npos) {
      watch->robot_seen = true;
    }
    // Tested only after an empty poll, so messages still handed out once the session has closed
    // are counted first.
    if (!message && !watch->session->is_open()) co_return;
  }
}

namespace {

// Parameters are taken by value so that they live in the coroutine frame; send_to_device() returns
// before the write is done.
boost::asio::awaitable<void> write_to(std::shared_ptr<Session> session, std::string text,
                                      std::function<void()> sending) {
  if (sending) sending();
  co_await session->send_text(std::move(text));
}

}  // namespace

void send_to_device(EventLoop& gateway_loop, const std::shared_ptr<DeviceWatch>& watch, std::string text,
                    std::function<void()> sending) {
  gateway_loop.call([&] {
    if (!watch->session) throw std::runtime_error("no device connected to send to");
    boost::asio::co_spawn(gateway_loop.io(), write_to(watch->session, std::move(text), std::move(sending)),
                          [](const std::exception_ptr&) {});
  });
}

boost::asio::awaitable<std::shared_ptr<Session>> ready_session(Gateway& gateway) {
  auto session = co_await gateway.next_session(10s);
  if (!session) throw std::runtime_error("the bridge did not connect within 10 s: " + last_bridge_problem());
  const auto deadline = Clock::now() + 10s;
  for (;;) {
    auto message = co_await session->next_message(1s);
    if (message && is_type(message->payload, "status_update")) co_return session;
    // Checked after a poll of up to 1 s, so the wait can overrun its 10 s by about that much.
    if (Clock::now() > deadline) throw std::runtime_error("no status update within 10 s: " + last_bridge_problem());
  }
}

void stream_every_pass(std::vector<std::uint8_t> image) {
  SharedState& cfg = bench_state();
  cfg.clear_cache();
  cfg.set_cache(cache_key::camera_stream, json::value(true));
  cfg.set_cache(cache_key::camera_stream_fps, json::value(1e9));  // a frame on every pass
  cfg.set_cache(cache_key::camera_frame,
                ImageBytes(std::make_shared<const std::vector<std::uint8_t>>(std::move(image))));
}

void clear_sensor_cache() { bench_state().clear_cache(); }

std::vector<std::uint8_t> random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

// Nearest rank over `us`, which has to be in ascending order already. With 2000 samples p99 is
// 0.99 * 1999 = 1979.01, index 1979, and p50 is 999.5, rounded up to index 1000.
double Latencies::percentile(double p) const {
  if (us.empty()) return 0;
  const auto index = static_cast<std::size_t>(std::llround(p / 100.0 * static_cast<double>(us.size() - 1)));
  return us[std::min(index, us.size() - 1)];
}

}  // namespace halvane_bench
