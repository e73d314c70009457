// Opens a skills plugin as the bridge does and prints its answer to one ECHO command.
//   outside_loader <plugin.so>     exit 1 when the plugin does not load or the answer is none
#include <cstdio>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>

#include "halvane_ros2_bridge/bridge/skills_loader.hpp"
#include "halvane_ros2_bridge/wire/json_reader.hpp"
#include "halvane_ros2_bridge/wire/json_writer.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: outside_loader <plugin.so>\n");
    return 2;
  }
  const auto skills = halvane_ros2_bridge::load_skills(argv[1]);
  if (!skills.present()) {
    std::fprintf(stderr, "outside_loader: %s did not load as a skills plugin\n", argv[1]);
    return 1;
  }
  boost::json::object message = halvane_ros2_bridge::wire::parse(
      R"({"type": "command", "data": {"command_type": "ECHO", "command_id": 1, "text": "from outside"}})").as_object();
  boost::asio::io_context loop;
  boost::json::value answer;
  std::exception_ptr failure;
  boost::asio::co_spawn(loop, skills.handle_command(message), [&](std::exception_ptr e, boost::json::value v) {
    failure = e;
    answer = std::move(v);
  });
  loop.run();
  if (failure) std::rethrow_exception(failure);
  std::printf("%s\n", halvane_ros2_bridge::wire::to_json(answer).c_str());
  return answer.is_null() ? 1 : 0;
}
