// halvane-gateway-sim: a Gateway on loopback for the demo and for trying the bridge by hand,
// with a web page on the same port that shows the devices and sends them commands.
#include <charconv>
#include <chrono>
#include <exception>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/system/system_error.hpp>

#include "demo/terminal_summary.hpp"
#include "halvane_gateway_sim/gateway.hpp"
#include "halvane_ros2_bridge/wire/json_writer.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using halvane_gateway_sim::Gateway;
using halvane_gateway_sim::GatewayOptions;
using halvane_gateway_sim::Session;

constexpr std::string_view usage =
    "usage: halvane-gateway-sim [options]\n"
    "  --port N                      port to listen on (default 8080; 0: any free port)\n"
    "  --address A                   loopback address to listen on (default 127.0.0.1)\n"
    "  --tls-cert FILE --tls-key FILE  serve wss:// with this PEM certificate chain and key\n"
    "  --client-ca FILE              with TLS: require a client certificate issued by a CA of this\n"
    "                                PEM file (of devices and of the web page's browser alike)\n"
    "  --calibration-rotation X      rotation_scale in the welcome's context.calibration\n"
    "  --calibration-distance X      distance_scale in the welcome's context.calibration\n"
    "  --api-key K                   take only devices whose auth carries the API key K; any other\n"
    "                                first message is closed with 1008 (policy violation) and a reason\n"
    "                                (default: any key is taken)\n"
    "  --demo                        drive each device with a demo script and print a live summary\n"
    "                                (every second, and each command and response)\n"
    "  --help                        this text\n";

// Raised for bad command lines only; main() answers it with the usage text and exit code 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Settings {
  std::uint16_t port = 8080;
  std::string address = "127.0.0.1";
  std::string tls_cert;
  std::string tls_key;
  std::string client_ca;
  // Optional rather than defaulted, so that a scale is sent only when its flag was given, whatever
  // its value.
  std::optional<double> rotation_scale;
  std::optional<double> distance_scale;
  std::optional<std::string> api_key;
  bool demo = false;
  bool help = false;
};

double parse_number(std::string_view flag, std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be consumed: "1.5x" stops at the "x" and is refused, as is an empty
  // text.
  if (error != std::errc() || end != text.data() + text.size()) throw UsageError(std::string(flag) + " needs a number");
  return value;
}

std::uint16_t parse_port(std::string_view text) {
  // Wider than a port on purpose: 70000 is read as 70000 and refused, where 16 bits would have no
  // room for it. A minus sign does not parse for an unsigned type.
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value > 65535) {
    throw UsageError("--port needs a number from 0 to 65535");
  }
  return static_cast<std::uint16_t>(value);
}

Settings parse_arguments(int argc, char** argv) {
  Settings settings;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view flag = args[i];
    // Takes the next argument, whatever it looks like, and moves `i` past it so that the loop does
    // not read it as a flag. Each flag calls it at most once.
    auto value = [&]() -> std::string_view {
      if (i + 1 >= args.size()) throw UsageError(std::string(flag) + " needs a value");
      return args[++i];
    };
    if (flag == "--port") {
      settings.port = parse_port(value());
    } else if (flag == "--address") {
      settings.address = std::string(value());
    } else if (flag == "--tls-cert") {
      settings.tls_cert = std::string(value());
    } else if (flag == "--tls-key") {
      settings.tls_key = std::string(value());
    } else if (flag == "--client-ca") {
      settings.client_ca = std::string(value());
    } else if (flag == "--calibration-rotation") {
      settings.rotation_scale = parse_number(flag, value());
    } else if (flag == "--calibration-distance") {
      settings.distance_scale = parse_number(flag, value());
    } else if (flag == "--api-key") {
      settings.api_key = std::string(value());
      // auth_refusal() compares lengths and bytes, so an empty key here would be matched by any
      // device that sends an empty string.
      if (settings.api_key->empty()) throw UsageError("--api-key needs a key that is not empty");
    } else if (flag == "--demo") {
      settings.demo = true;
    } else if (flag == "--help") {
      settings.help = true;
    } else {
      throw UsageError("unknown option " + std::string(flag));
    }
  }
  // A test tool that accepts anything must not be reachable from the network.
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(settings.address, ec);
  if (ec || !address.is_loopback()) throw UsageError("--address must be a loopback address");
  if (settings.tls_cert.empty() != settings.tls_key.empty()) throw UsageError("--tls-cert and --tls-key go together");
  if (!settings.client_ca.empty() && settings.tls_cert.empty())
    throw UsageError("--client-ca needs --tls-cert and --tls-key");
  return settings;
}

GatewayOptions gateway_options(const Settings& settings) {
  GatewayOptions options;
  options.address = settings.address;
  options.port = settings.port;
  // Left unset without a certificate, which is how Gateway::start() knows to serve unencrypted.
  if (!settings.tls_cert.empty()) options.tls = halvane_gateway_sim::TlsFiles{settings.tls_cert, settings.tls_key};
  options.client_ca = settings.client_ca;
  json::object context;
  // Without either scale the context stays an empty object and has no "calibration" member at all;
  // with one, only that one appears in it.
  if (settings.rotation_scale || settings.distance_scale) {
    json::object calibration;
    if (settings.rotation_scale) calibration.emplace("rotation_scale", *settings.rotation_scale);
    if (settings.distance_scale) calibration.emplace("distance_scale", *settings.distance_scale);
    context.emplace("calibration", std::move(calibration));
  }
  // The welcome is turned into text once, here; later changes to `context` would not reach it.
  options.welcome_text = halvane_gateway_sim::make_welcome(context);
  options.api_key = settings.api_key;
  options.web_page = true;
  return options;
}

// What the demo sends to every device once it has connected: each step `at` after the
// connection, in order.
struct ScriptStep {
  // Counted from the start of the script, not from the step before.
  std::chrono::milliseconds at;
  // A function, so that the JSON is built when the step is due and not when the script is put
  // together.
  std::function<json::object()> message;
};

json::object command(std::string_view type, int id, const json::object& parameters = {}) {
  return halvane_gateway_sim::make_command(type, id, parameters);
}

// The camera on, a trip to a named location (whose service request this Gateway answers),
// then the robot driving a square, a side and a turn every few seconds, for ten minutes.
std::vector<ScriptStep> demo_script() {
  using std::chrono::milliseconds;
  std::vector<ScriptStep> script;
  int id = 0;
  // `n = ++id` runs while the list is built, which fixes the ids in list order: 1, 2 and 3 for
  // these first steps, then 4 and 5 for the first MOVE and TURN. The lambdas hold only their own
  // `n`, since `id` is gone when they are called.
  script.push_back({milliseconds(1500), [n = ++id] { return command("CAMERA_STREAM_START", n, {{"fps", 2}}); }});
  script.push_back({milliseconds(3000), [n = ++id] {
                      return command("GO_TO_LOCATION", n, {{"location", "kitchen"}});
                    }});
  script.push_back({milliseconds(4000), [n = ++id] { return command("ECHO", n, {{"hello", "robot"}}); }});
  for (int step = 0; step < 100; ++step) {
    // Step 0 is due at 6 s, step 1 at 12 s and step 99 at 600 s, each with its TURN 3 s later.
    const milliseconds at(6000 + step * 6000);
    script.push_back({at, [n = ++id] { return command("MOVE", n, {{"speed", 0.3}, {"duration", 2}}); }});
    script.push_back({at + milliseconds(3000), [n = ++id] {
                        return command("TURN", n, {{"angular_speed", 0.785}, {"duration", 2}});
                      }});
  }
  return script;
}

// The demo's script of each device session. The page's STOP ends that device's script, so
// that the next scripted MOVE does not drive the robot on again.
class DemoScripts {
 public:
  void start(const asio::any_io_executor& executor, std::shared_ptr<Session> session) {
    auto run = std::make_shared<Run>(executor);
    // Has to be read before `session` is moved into play() below.
    const Session* key = session.get();
    runs_[key] = run;
    asio::co_spawn(executor, play(std::move(session), demo_script(), run), [this, key, run](std::exception_ptr error) {
      // The script's hold on the session may be gone by now, and a new session may have the same
      // address as key. Comparing the run as well keeps this handler from erasing the entry of
      // that newer script.
      if (const auto found = runs_.find(key); found != runs_.end() && found->second == run) runs_.erase(found);
      report_script_end(error);
    });
  }

  void stop(const Session& session) {
    const auto found = runs_.find(&session);
    // A second STOP, or one for a device whose script has run out, does nothing and prints
    // nothing.
    if (found == runs_.end() || found->second->stopped) return;
    // The flag is set before the cancel and is needed besides it: while play() is inside
    // send_text() there is no wait to cancel, and the script then ends at its next step's time
    // because of the flag.
    found->second->stopped = true;
    found->second->timer.cancel();
    std::cout << "demo: the script for " << halvane_gateway_sim::demo::escaped(session.device_id())
              << " has ended (STOP on the web page)" << std::endl;
  }

 private:
  // Shared between the map, through which stop() reaches it, and the coroutine that waits on its
  // timer.
  struct Run {
    explicit Run(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    bool stopped = false;
  };

  static asio::awaitable<void> play(std::shared_ptr<Session> session, std::vector<ScriptStep> script,
                                    std::shared_ptr<Run> run) {
    const auto start = std::chrono::steady_clock::now();
    for (const ScriptStep& step : script) {
      // Times are absolute from `start`, so slow sends do not add up. A step whose time has passed
      // during a send goes out at once.
      run->timer.expires_at(start + step.at);
      // A stop cancels the wait; the flag, not the error, says that it was ours.
      co_await run->timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (run->stopped || !session->is_open()) co_return;
      std::string text = halvane_ros2_bridge::wire::to_json(step.message());
      // An exception from here ends this script alone and arrives in report_script_end().
      co_await session->send_text(std::move(text));
    }
  }

  // Keeps a failed send of one script from leaving io.run() and ending the whole program.
  static void report_script_end(std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      std::cerr << "demo script stopped: " << e.what() << std::endl;
    }
  }

  // Keyed by address for identity only; the pointers are not followed.
  std::map<const Session*, std::shared_ptr<Run>> runs_;
};

// Without --demo: a line for each device let in or turned away.
class DeviceLines final : public halvane_gateway_sim::SessionObserver {
 public:
  void opened(const std::shared_ptr<Session>& session) override {
    std::cout << "device connected at " << halvane_gateway_sim::demo::escaped(session->target()) << std::endl;
  }
  void refused(const Session& session, std::string_view reason) override {
    std::cout << "device at " << halvane_gateway_sim::demo::escaped(session.target()) << " refused: " << reason
              << std::endl;
  }
  void received(const Session&, const halvane_gateway_sim::MessageView&) override {}
  void sent(const Session&, const halvane_gateway_sim::MessageView&) override {}
  void ended(const Session&) override {}
};

// Takes every device session, so that none waits untaken, and starts the demo's script on it.
asio::awaitable<void> serve_devices(Gateway& gateway, const bool& stopping, DemoScripts* scripts) {
  // The scripts run on the same executor as this loop, so start(), stop() and the completion
  // handlers that change the map share one io_context.
  const auto executor = co_await asio::this_coro::executor;
  while (!stopping) {
    // The limit makes the loop look at `stopping` again at least about once a second while no
    // device comes.
    auto session = co_await gateway.next_session(std::chrono::seconds(1));
    // Without scripts the session is just dropped here; taking it off the gateway's queue was the
    // point.
    if (session && scripts != nullptr) scripts->start(executor, std::move(session));
  }
}

asio::awaitable<void> print_summary(std::shared_ptr<halvane_gateway_sim::demo::TerminalSummary> summary) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    // Advancing the due time, instead of waiting a second from now, keeps the printing itself from
    // making the interval drift.
    next += std::chrono::seconds(1);
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    summary->print_second();
  }
}

// As a completion handler this lets the exception out of io.run(); without it a coroutine would
// fail unnoticed.
void rethrow_unexpected(std::exception_ptr error) {
  if (error) std::rethrow_exception(error);
}

}  // namespace

// Exit code 2 stands for a bad command line, 1 for a gateway that could not start, 0 for help or a
// normal end by signal.
int main(int argc, char** argv) {
  Settings settings;
  try {
    settings = parse_arguments(argc, argv);
  } catch (const UsageError& e) {
    std::cerr << "halvane-gateway-sim: " << e.what() << "\n" << usage;
    return 2;
  }
  if (settings.help) {
    std::cout << usage;
    return 0;
  }

  // Declared before the scripts and the gateway, both of which hold objects bound to it, and so
  // destroyed after them.
  asio::io_context io;
  DemoScripts scripts;
  GatewayOptions options = gateway_options(settings);
  // Must be set before the options are moved into the Gateway. The lambda refers to `scripts`,
  // which is declared earlier than the gateway and therefore outlives it.
  if (settings.demo) options.stop_requested = [&scripts](const Session& session) { scripts.stop(session); };
  Gateway gateway(io.get_executor(), std::move(options));
  std::shared_ptr<halvane_gateway_sim::demo::TerminalSummary> summary;
  if (settings.demo) {
    summary = std::make_shared<halvane_gateway_sim::demo::TerminalSummary>(std::cout);
    gateway.add_observer(summary);
  } else {
    gateway.add_observer(std::make_shared<DeviceLines>());
  }
  try {
    gateway.start();
  } catch (const boost::system::system_error& e) {
    std::cerr << "halvane-gateway-sim: cannot listen on " << settings.address << ":" << settings.port << ": "
              << e.code().message() << std::endl;
    return 1;
  } catch (const std::invalid_argument& e) {
    std::cerr << "halvane-gateway-sim: " << e.what() << std::endl;
    return 1;
  }
  // Printed only after start(), because with --port 0 the URLs have no real port before that.
  std::cout << "Web page: " << gateway.page_url() << " (open it in a browser)\n"
            << "Devices connect to " << gateway.base_url() << "/ws/<device id>" << std::endl;
  if (summary) summary->print_legend();

  bool stopping = false;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    // Goes before gateway.stop(): next_session() on a stopped gateway returns null without
    // waiting, and serve_devices() would go round without a pause if this flag were still false.
    stopping = true;
    gateway.stop();
    // Needed because print_summary() loops for ever, so run() would not return for lack of work.
    io.stop();
  });
  // `stopping` and `gateway` are passed by reference; they stay valid because main() does not
  // leave this scope while io.run() is running the coroutine.
  asio::co_spawn(io, serve_devices(gateway, stopping, settings.demo ? &scripts : nullptr), rethrow_unexpected);
  if (summary) asio::co_spawn(io, print_summary(summary), rethrow_unexpected);
  io.run();
  return 0;
}
