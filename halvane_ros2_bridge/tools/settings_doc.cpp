/*
 * Turns the bridge's table of settings into documentation and holds hand-kept files against it.
 * settings_table() is the one source: settings_markdown() makes the README's table from it and
 * with_settings_table() puts that in place of the old one, while manual_page() sets the same rows
 * in roff between fixed passages. settings_file_problems() goes the other way, reading a settings
 * file line by line and reporting where it departs from the table. The texts in the rows are
 * Markdown, so whatever enters the manual page from them passes through roff_text().
 */
#include "settings_doc.hpp"

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>

#include "halvane_ros2_bridge/bridge/settings.hpp"

namespace halvane_ros2_bridge::tools {

namespace {

// Both written and searched for: settings_table_in() finds the old table by this exact line. After
// a change here, a README with the former header is no longer recognised until its header is
// changed too.
constexpr std::string_view table_header = "| Variable | Default | Meaning |\n";

// A "|" in a cell would end it.
std::string cell(std::string_view text) {
  std::string out;
  for (char c : text) {
    // The backslash goes in ahead of the bar, so a|b becomes a\|b.
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

// A setting's default in Markdown: its value as code, or what applies when it is unset.
std::string default_markdown(const SettingRow& row) {
  // A value wins over the two texts for an unset setting, and of those the Markdown one wins over
  // the plain one.
  if (row.value) return std::string("`") + row.value + "`";
  return row.unset_md ? row.unset_md : row.unset;
}

}  // namespace

std::string settings_markdown() {
  std::string table(table_header);
  table += "|---|---|---|\n";
  for (const SettingRow& row : settings_table()) {
    // Escaping is done per cell, after the backticks are added, so the bars that separate the
    // columns stay as they are. A row without a meaning of its own shows its help text.
    table += "| `" + cell(row.name) + "` | " + cell(default_markdown(row)) + " | " +
             cell(row.meaning ? row.meaning : row.help) + " |\n";
  }
  return table;
}

// The result is a view into readme, not a copy, so it lives only as long as that text;
// with_settings_table() relies on this to learn the table's position.
std::string_view settings_table_in(std::string_view readme) {
  std::size_t start = readme.find(table_header);
  // A header counts only at the start of a line. One quoted in the middle of a sentence is passed
  // over, and the search goes on one character later.
  while (start != std::string_view::npos && start != 0 && readme[start - 1] != '\n')
    start = readme.find(table_header, start + 1);
  if (start == std::string_view::npos)
    throw std::runtime_error("no table of settings (\"| Variable | Default | Meaning |\")");
  std::size_t end = start;
  // The table ends at the first line that does not start with a bar. The newline of its last row
  // belongs to it, as settings_markdown() ends its rows with one too; a table that ends the text
  // without a newline runs to the end.
  while (end < readme.size() && readme[end] == '|') {
    const std::size_t line_end = readme.find('\n', end);
    end = line_end == std::string_view::npos ? readme.size() : line_end + 1;
  }
  return readme.substr(start, end - start);
}

std::string with_settings_table(std::string_view readme) {
  const std::string_view table = settings_table_in(readme);
  // The two pointers may be subtracted because the table is a view into the same characters.
  const auto start = static_cast<std::size_t>(table.data() - readme.data());
  std::string updated(readme.substr(0, start));
  updated += settings_markdown();
  updated += readme.substr(start + table.size());
  return updated;
}

namespace {

// The code point that starts at text[at] and the bytes it takes.
struct CodePoint {
  char32_t value;
  std::size_t size;
};

// Needs at < text.size(). The lead byte gives the length and the first bits, and each further byte
// adds six: for C3 A9, 0x03 shifted by six is 0xC0, and with 0x29 it makes 0xE9.
CodePoint code_point_at(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  // Stays 0 for a byte that can start no character: ASCII, which roff_text() handles itself, a
  // stray continuation byte, C0, C1, or anything above F4. The check below then throws.
  std::size_t size = 0;
  char32_t value = 0;
  if (lead >= 0xF0) {
    if (lead <= 0xF4) size = 4;
    value = lead & 0x07u;
  } else if (lead >= 0xE0) {
    size = 3;
    value = lead & 0x0Fu;
  } else if (lead >= 0xC2) {
    size = 2;
    value = lead & 0x1Fu;
  }
  // Comes before the loop, which would otherwise read past the end of a character cut short.
  if (size == 0 || at + size > text.size()) throw std::invalid_argument("a text of the table is not UTF-8");
  for (std::size_t i = 1; i < size; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0u) != 0x80u) throw std::invalid_argument("a text of the table is not UTF-8");
    value = (value << 6) | (next & 0x3Fu);
  }
  return {value, size};
}

// groff's name for a character: \[u00E9].
std::string named_character(char32_t value) {
  // Enough for six hex digits: \[u10FFFF] takes ten characters and the closing NUL. Shorter values
  // are padded to four digits.
  char name[16];
  std::snprintf(name, sizeof name, "\\[u%04X]", static_cast<unsigned>(value));
  return name;
}

void append_environment(std::string& page) {
  for (const SettingRow& row : settings_table()) {
    const std::string_view meaning = row.meaning ? row.meaning : row.help;
    page += ".TP\n.B " + roff_text(row.name) + "\n";
    // Adds the full stop that a meaning lacks, so that none ends up with two.
    page += roff_text(meaning) + (meaning.ends_with('.') ? "\n" : ".\n");
    page += ".br\nDefault: " + roff_text(default_markdown(row)) + ".\n";
  }
}

}  // namespace

// Walks the text once with two pieces of state: whether it is between backticks, and whether the
// next character starts a line. Backticks are not copied but switch to bold and back. The first
// character counts as the start of a line, so a text beginning with a dot is protected wherever
// the caller puts it.
std::string roff_text(std::string_view markdown) {
  std::string out;
  bool code = false;
  bool line_start = true;
  for (std::size_t at = 0; at < markdown.size();) {
    const char c = markdown[at];
    // A line that starts with . or ' would be a request.
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    // Set only after the test above, so a newline affects the character that follows it and not
    // itself.
    line_start = c == '\n';
    if (static_cast<unsigned char>(c) >= 0x80) {
      const CodePoint point = code_point_at(markdown, at);
      out += named_character(point.value);
      at += point.size;
      // The position has already moved by the whole character, so the step at the end of the loop
      // must be skipped.
      continue;
    }
    switch (c) {
      case '`':
        out += code ? "\\fR" : "\\fB";
        code = !code;
        break;
      case '\\':
        // \e prints a backslash; a bare one would start an escape.
        out += "\\e";
        break;
      // As typed in code; a hyphen in prose.
      case '-':
        out += code ? "\\-" : "-";
        break;
      case '\'':
        out += code ? "\\(aq" : "'";
        break;
      // Else groff sets them as accents.
      case '~':
        out += "\\(ti";
        break;
      case '^':
        out += "\\(ha";
        break;
      default:
        out += c;
    }
    ++at;
  }
  // A backtick left open would otherwise keep the rest of the page bold.
  if (code) out += "\\fR";
  return out;
}

// Joins fixed passages, the rows of the settings table and the given facts. The raw strings are
// roff already and must not go through roff_text(), which would print their backslashes as text;
// the facts are plain text and must.
std::string manual_page(const ManualFacts& facts) {
  const std::string plugin_dir = roff_text(facts.plugin_dir);
  std::string page = ".\\\" Written by halvane-settings-table --man from the table of settings\n";
  page += ".TH HALVANE\\-BRIDGE 8 \"" + roff_text(facts.date) + "\" \"halvane\\-bridge " + roff_text(facts.version) +
          "\" \"System Administration\"\n";
  // Left-aligned and never hyphenated: the page is full of names and paths.
  page += R"(.ad l
.nh
.SH NAME
halvane\-bridge \- keeps a ROS 2 robot connected to the Halvane Gateway
.SH SYNOPSIS
.B halvane\-bridge
.RB [ \-\-help " | " \-\-version ]
.SH DESCRIPTION
.B halvane\-bridge
is the robot-side gateway client. It keeps one ROS 2 robot connected to the Gateway over
one WebSocket (ws:// or wss://): it authenticates with the robot's API key, streams
telemetry and camera frames, runs the Gateway's commands on the skills plugin and answers
them, passes the robot's service calls to the Gateway, and reconnects for ever.
.PP
Its settings come from the environment (see
.BR ENVIRONMENT ).
Settings that are missing or unusable stop it before it connects, all of them at once, one
line each. It logs to standard error, one line per event; under journald a line starts
with its priority, and journald stamps the time. SIGINT or SIGTERM closes the connection
with a close frame and ends it.
.PP
The package runs it as the systemd service
.BR halvane\-bridge.service ,
which reads
.I /etc/halvane\-bridge/bridge.env
and hands it the API key as the credential
.BR api_key .
A first install leaves the service off:
.B systemctl enable \-\-now halvane\-bridge
starts it once the settings are in place.
.SH OPTIONS
.TP
.BR \-h ", " \-\-help
Print the settings with their defaults, and exit.
.TP
.B \-\-version
Print the version, and exit.
.SH ENVIRONMENT
Every setting, with its default:
)";
  // The passage before ends with a newline and the one after starts with a request, so the entries
  // stand on lines of their own in between.
  append_environment(page);
  page += R"(.PP
Under systemd the bridge also reads
.B CREDENTIALS_DIRECTORY
(the key in the credential
.BR api_key ,
when neither
.B API_KEY
nor
.B API_KEY_FILE
is set),
.B NOTIFY_SOCKET
and
.B WATCHDOG_USEC
(readiness and the watchdog), and
.B JOURNAL_STREAM
(its lines in journald's form).
.SH FILES
.TP
.I /etc/halvane\-bridge/bridge.env
The service's settings, one VARIABLE=value a line, each of them listed with its default.
After a change:
.BR "systemctl restart halvane\-bridge" .
.TP
.I /etc/credstore/halvane\-bridge.api_key
The API key, one line, owned by root with mode 600; the service receives it as the
credential
.BR api_key .
.TP
.I /lib/systemd/system/halvane\-bridge.service
The unit. Changes belong in a drop-in
.RB ( "systemctl edit halvane\-bridge" ),
for example
.B PrivateDevices=no
for a skills plugin that needs a device.
.TP
)";
  // A raw string cannot take in a value, so the text is broken off at each path. The piece before
  // ends with .TP, which makes the next line, the path, the tag of its paragraph; nothing may come
  // between the two.
  page += ".I " + plugin_dir + "/libhalvane_ros2_skills.so\n";
  page += R"(The sample skills plugin, the default
.BR SKILLS_LIBRARY .
.TP
)";
  page += ".I " + plugin_dir + "/libhalvane_bridge_tls.so\n";
  page += R"(The TLS module, opened on the first wss:// connection. It must come from the same build
as the library.
.TP
)";
  page += ".I " + plugin_dir + "/libhalvane_bridge_ros2.so\n";
  page += R"(The ROS 2 module, opened when
.B MODE
starts the ROS 2 node. It must come from the same build as the library.
.SH EXIT STATUS
.TP
.B 0
Stopped by SIGINT or SIGTERM; or
.B \-\-help
or
.BR \-\-version .
.TP
.B 1
Stopped by a failure, such as a skills plugin that cannot be opened or whose set-up fails.
The service starts it again 5 s later.
.TP
.B 2
Settings that are missing or unusable, each named in one line of the log, or an unknown
argument. No restart mends them, so the service stays failed until they are mended and it
is started again.
.SH SEE ALSO
.BR systemctl (1),
.BR journalctl (1),
.BR systemd.exec (5),
.BR systemd.service (5)
.PP
.I /usr/share/doc/halvane\-bridge/README.md
for the wire form, connecting a robot, and writing skills plugins.
)";
  return page;
}

namespace {

// A setting's line in a settings file, set or commented out.
struct FileLine {
  std::string name;
  std::string value;
  bool commented = false;
};

// A capital letter first, then capitals, digits and underscores. This strictness is what tells a
// commented setting from prose that happens to contain an equals sign.
bool is_setting_name(std::string_view name) {
  if (name.empty() || !(name[0] >= 'A' && name[0] <= 'Z')) return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// NAME=value, or #NAME=value for a commented setting; nullopt for anything else.
std::optional<FileLine> setting_line(std::string_view line) {
  FileLine parsed;
  if (line.starts_with('#')) {
    parsed.commented = true;
    line.remove_prefix(1);
  }
  // The first equals sign splits the line, so a value may contain more of them. "# MODE=x" is
  // prose, since the space after the # becomes part of the name and is refused, while "#MODE=x" is
  // a commented setting.
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos || !is_setting_name(line.substr(0, equals))) return std::nullopt;
  parsed.name = line.substr(0, equals);
  parsed.value = line.substr(equals + 1);
  return parsed;
}

// Returns a pointer to the table's own row, or nullptr for an unknown name. The table therefore
// has to outlive the call.
const SettingRow* row_named(std::string_view name) {
  for (const SettingRow& row : settings_table())
    if (name == row.name) return &row;
  return nullptr;
}

// Why the bridge refuses `value` for `row`; nullopt when it takes it. Settings read by
// another (API_KEY_FILE) or by a library (CYCLONEDDS_URI) cannot be tried here.
std::optional<std::string> refusal(const SettingRow& row, const std::string& value) {
  if (!row.read || value.empty()) return std::nullopt;
  // A scratch object: the row's reader stores into it, and only whether it throws matters.
  Settings settings;
  try {
    // The bridge's own reader is run with a lookup that knows this one setting and reports others
    // as unset. The file is thus judged by the rules the bridge applies at its start, with no
    // second copy of them here.
    row.read(row.name, settings, [&](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == row.name) return value;
      return std::nullopt;
    });
  } catch (const SettingError& e) {
    return e.what();
  }
  return std::nullopt;
}

std::string line_text(std::size_t number) { return "line " + std::to_string(number) + ": "; }

}  // namespace

// Returns one text per problem, in the order of the lines, then one for each setting of the table
// that has no line. An empty result means that the file agrees with the table. Nothing stops the
// pass early, so one run reports everything it finds.
std::vector<std::string> settings_file_problems(std::string_view text) {
  std::vector<std::string> problems;
  std::map<std::string, std::size_t, std::less<>> seen;  // setting -> its line
  bool explained = false;                                // the line before is a comment of explanation
  std::size_t number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // The last line may lack its newline; removing the whole rest then ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++number;
    const std::optional<FileLine> setting = setting_line(line);
    if (!setting) {
      if (!line.empty() && !line.starts_with('#'))
        problems.push_back(line_text(number) + "\"" + std::string(line) + "\" is neither a comment nor VARIABLE=value");
      // Only the line directly above counts. A blank line or a bare # between the explanation and
      // its setting clears the flag again.
      explained = line.starts_with('#') && line.size() > 1;
      continue;
    }
    const std::string& name = setting->name;
    const SettingRow* row = row_named(name);
    // The order of the branches decides which single problem is reported. An unknown name is never
    // entered in the map. A repeated one is reported as such without a look at its value, and
    // commented and set lines count alike, so #MODE= followed by MODE=x is a repeat.
    if (!row) {
      problems.push_back(line_text(number) + name + " is not a setting of the bridge");
    } else if (const auto [first, inserted] = seen.emplace(name, number); !inserted) {
      problems.push_back(line_text(number) + name + " again (first on line " + std::to_string(first->second) + ")");
    } else if (setting->commented) {
      // A commented line has to show the default as it is in the table; a setting without one must
      // have nothing after the equals sign.
      const std::string default_value = row->value ? row->value : "";
      if (setting->value != default_value)
        problems.push_back(line_text(number) + "#" + name + "=" + setting->value + ": its default is #" + name + "=" +
                           default_value);
    } else if (name == "API_KEY" && !setting->value.empty()) {
      // Unlike the other messages, this one leaves the value out, so the key does not reach the
      // output. The branch stands before refusal(), whose message would include it.
      problems.push_back(line_text(number) + "API_KEY is set: a packaged file must not carry a key");
    } else if (const auto why = refusal(*row, setting->value)) {
      problems.push_back(line_text(number) + name + "=" + setting->value + " is refused: " + *why);
    }
    // Applies to unknown and repeated settings too, in addition to the problem found above.
    if (!explained) problems.push_back(line_text(number) + name + " has no line of explanation above it");
    // Each setting needs its own explanation: of two that follow one comment, the second is
    // reported.
    explained = false;
  }
  // A commented setting counts as present. The message ends with the two lines to paste into the
  // file, written so that they pass the checks above: the help as explanation, then the commented
  // default.
  for (const SettingRow& row : settings_table()) {
    if (seen.contains(row.name)) continue;
    problems.push_back(std::string(row.name) + " is missing; add it with a line of explanation, as\n# " + row.help +
                       "\n#" + row.name + "=" + (row.value ? row.value : ""));
  }
  return problems;
}

}  // namespace halvane_ros2_bridge::tools
