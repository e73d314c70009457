#include "settings_doc.hpp"

#include <stdexcept>

#include "halvane_ros2_bridge/bridge/settings.hpp"

namespace halvane_ros2_bridge::tools {

namespace {

constexpr std::string_view table_header = "| Variable | Default | Meaning |\n";

// A "|" in a cell would end it.
std::string cell(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

std::string default_cell(const SettingRow& row) {
  if (row.value) return "`" + cell(row.value) + "`";
  return cell(row.unset_md ? row.unset_md : row.unset);
}

}  // namespace

std::string settings_markdown() {
  std::string table(table_header);
  table += "|---|---|---|\n";
  for (const SettingRow& row : settings_table()) {
    table += "| `" + cell(row.name) + "` | " + default_cell(row) + " | " + cell(row.meaning ? row.meaning : row.help) +
             " |\n";
  }
  return table;
}

std::string_view settings_table_in(std::string_view readme) {
  std::size_t start = readme.find(table_header);
  while (start != std::string_view::npos && start != 0 && readme[start - 1] != '\n')
    start = readme.find(table_header, start + 1);
  if (start == std::string_view::npos) throw std::runtime_error("no table of settings (\"| Variable | Default | Meaning |\")");
  std::size_t end = start;
  while (end < readme.size() && readme[end] == '|') {
    const std::size_t line_end = readme.find('\n', end);
    end = line_end == std::string_view::npos ? readme.size() : line_end + 1;
  }
  return readme.substr(start, end - start);
}

std::string with_settings_table(std::string_view readme) {
  const std::string_view table = settings_table_in(readme);
  const auto start = static_cast<std::size_t>(table.data() - readme.data());
  std::string updated(readme.substr(0, start));
  updated += settings_markdown();
  updated += readme.substr(start + table.size());
  return updated;
}

}  // namespace halvane_ros2_bridge::tools
