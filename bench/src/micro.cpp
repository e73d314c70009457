// Micro benchmarks of the wire pieces that every telemetry pass and command goes through.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "halvane_ros2_bridge/robot/sensors.hpp"
#include "halvane_ros2_bridge/wire/base64.hpp"
#include "halvane_ros2_bridge/wire/json_reader.hpp"
#include "halvane_ros2_bridge/wire/json_writer.hpp"

namespace {

namespace json = boost::json;
namespace wire = halvane_ros2_bridge::wire;

// The random seed is fixed, so each run encodes the same bytes. The string gets its capacity
// before the loop, and clearing keeps it, which leaves the encoding as the timed work instead of
// allocation.
void Base64IntoReservedString(benchmark::State& state) {
  std::mt19937 random(7);
  std::vector<std::uint8_t> image(static_cast<std::size_t>(state.range(0)));
  for (auto& b : image) b = static_cast<std::uint8_t>(random());
  std::string text;
  text.reserve(wire::base64_size(image.size()));
  for (auto _ : state) {
    text.clear();
    wire::append_base64(text, image);
    benchmark::DoNotOptimize(text.data());
  }
  // Throughput counts image bytes, not the longer text: 1000000 per iteration for the larger size,
  // though its padded base64 has 1333336 characters.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(Base64IntoReservedString)->Arg(100000)->Arg(1000000);

// The message is built once, outside the timing. A fresh string is made and freed in each
// iteration, so its allocation is part of the result.
void StatusUpdateToJson(benchmark::State& state) {
  json::object status;
  status["device_id"] = "bench-robot";
  status["timestamp"] = std::int64_t{1766068200123};
  const json::value sim = halvane_ros2_bridge::sensors::get_sim_data(42);
  for (const auto& [key, value] : sim.as_object()) status[key] = value;
  json::object object;
  object["type"] = "status_update";
  object["data"] = std::move(status);
  const json::value message(std::move(object));
  for (auto _ : state) {
    std::string text = wire::to_json(message);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(StatusUpdateToJson);

// The parsed value is destroyed at the end of each iteration, so the time covers freeing it as
// well as parsing.
void ParseEchoCommand(benchmark::State& state) {
  const std::string text =
      R"({"type": "command", "data": {"command_type": "ECHO", "command_id": 1000042, "text": "ping"}})";
  for (auto _ : state) {
    json::value value = wire::parse(text);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(ParseEchoCommand);

}  // namespace

BENCHMARK_MAIN();
