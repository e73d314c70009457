// For each file named on the command line, one line: "= " and its round trip (read, then
// written in the wire form), or "! refused". json_differential.py compares it with Python's.
#include "halvane_ros2_bridge/wire/json_reader.hpp"
#include "halvane_ros2_bridge/wire/json_writer.hpp"

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

namespace wire = halvane_ros2_bridge::wire;

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream file(argv[i], std::ios::binary);
    if (!file) {
      std::cerr << "cannot read " << argv[i] << '\n';
      return 2;
    }
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    std::string line;
    try {
      line = "= " + wire::to_json(wire::parse(text));
    } catch (const wire::ParseError&) {
      line = "! refused";
    }
    std::cout << line << '\n';
  }
  return 0;
}
