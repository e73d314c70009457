// halvane-settings-table: the bridge's table of settings as documents show it.
//   halvane-settings-table                     prints the README's table (Markdown)
//   halvane-settings-table --update README.md  writes it into README.md in place of the old one
//   halvane-settings-table --man [FILE]        prints the manual page halvane-bridge(8), or writes FILE
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "settings_doc.hpp"

namespace {

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("cannot read ") + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write " + temporary);
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot replace " + path);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace halvane_ros2_bridge::tools;
  try {
    if (argc == 1) {
      std::cout << settings_markdown();
      return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "--update") == 0) {
      const std::string readme = read_file(argv[2]);
      const std::string updated = with_settings_table(readme);
      if (updated != readme) write_file(argv[2], updated);
      return 0;
    }
    if ((argc == 2 || argc == 3) && std::strcmp(argv[1], "--man") == 0) {
      const std::string page = manual_page(
          {.version = HALVANE_VERSION, .date = HALVANE_MANUAL_DATE, .plugin_dir = HALVANE_PACKAGE_PLUGIN_DIR});
      if (argc == 2) std::cout << page;
      else write_file(argv[2], page);
      return 0;
    }
    std::cerr << "usage: halvane-settings-table [--update README.md | --man [FILE]]\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "halvane-settings-table: " << e.what() << "\n";
    return 1;
  }
}
