#include <csignal>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "bridge/detail/cancellation.hpp"
#include "bridge/run_state.hpp"
#include "halvane_ros2_bridge/robot/config.hpp"
#include "halvane_ros2_bridge/bridge/ws_client.hpp"

namespace halvane_ros2_bridge {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto reconnect_pause = 5s;
// After _run has ended, what is left (close handshakes, cancelled command runs) gets this
// long before the loop is stopped anyway.
constexpr auto shutdown_grace = 10s;

// Cancels the run's own tasks however _run is left.
struct CancelTasksOnExit {
  std::shared_ptr<RunState> state;
  ~CancelTasksOnExit() { state->cancel_tasks(); }
};

}  // namespace

DeviceBridge::DeviceBridge(std::string device_id_, std::string gateway_url_, std::string api_key_,
                           std::string mode_)
    : DeviceBridge(std::move(device_id_), std::move(gateway_url_), std::move(api_key_), std::move(mode_),
                   Collaborators::bound()) {}

DeviceBridge::DeviceBridge(std::string device_id_, std::string gateway_url_, std::string api_key_,
                           std::string mode_, std::shared_ptr<const Collaborators> collaborators)
    : device_id(std::move(device_id_)),
      gateway_url(std::move(gateway_url_)),
      api_key(std::move(api_key_)),
      mode(std::move(mode_)),
      collaborators_(std::move(collaborators)) {
  if (!collaborators_) throw std::invalid_argument("DeviceBridge needs its collaborators");
}

DeviceBridge DeviceBridge::from_env() {
  const Settings& settings = Config::shared().settings();
  return DeviceBridge(settings.DEVICE_ID, settings.GATEWAY_URL, settings.API_KEY, settings.MODE);
}

void DeviceBridge::run() {
  Config& cfg = Config::shared();
  cfg.log.info("Bridge v2 starting: device=" + device_id + " mode=" + mode);

  asio::io_context loop(1);
  asio::cancellation_signal stop;
  asio::signal_set signals(loop, SIGINT, SIGTERM);
  bool interrupted = false;
  bool finished = false;

  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    interrupted = true;
    // Back to the default disposition: a second signal while shutting down ends the process.
    boost::system::error_code ignored;
    signals.clear(ignored);
    stop.emit(asio::cancellation_type::terminal);
  });

  std::exception_ptr outcome;
  asio::co_spawn(loop, _run(), asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e) {
                   outcome = e;
                   finished = true;
                   boost::system::error_code ignored;
                   signals.cancel(ignored);
                 }));
  while (!finished && loop.run_one() > 0) {
  }
  // What _run left behind (close handshakes, cancelled command runs) may finish, briefly.
  loop.run_for(shutdown_grace);
  if (outcome && !(interrupted && detail::is_cancellation(outcome))) std::rethrow_exception(outcome);
}

asio::awaitable<void> DeviceBridge::_run() {
  auto state = std::make_shared<RunState>(*this, collaborators_);
  const CancelTasksOnExit cancel_tasks{state};
  co_await state->start_up();
  for (;;) {
    std::exception_ptr failure;
    try {
      co_await state->serve_one_connection();
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) continue;  // the receive loop ended: reconnect at once
    if (detail::is_cancellation(failure)) std::rethrow_exception(failure);
    Config::shared().log.warning("Disconnected: " + detail::describe(failure) + ", reconnecting in 5s...");
    co_await pause(reconnect_pause);
  }
}

}  // namespace halvane_ros2_bridge
