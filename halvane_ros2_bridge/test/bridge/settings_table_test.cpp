// The table of settings: the README shows it as it is, the manual page and the packaged
// settings file list every setting, and each row is whole.
//
// When the README's table differs, refresh it from the table:
//   cmake --build build --target halvane-settings-table && build/bin/halvane-settings-table --update README.md
#include "settings_doc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "halvane_ros2_bridge/bridge/settings.hpp"

namespace {

using halvane_ros2_bridge::Settings;
using halvane_ros2_bridge::settings_table;
namespace tools = halvane_ros2_bridge::tools;

// A file that cannot be opened gives an empty string and no error, so the tests assert that the
// text is not empty before they compare it. Binary mode keeps the line ends as they are in the
// file.
std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string read_readme() { return read_file(HALVANE_README); }

// Ends every entry with a newline and turns an empty list into "". Comparing with "" therefore
// means "no problems", and a failure prints the problems themselves.
std::string joined_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

TEST(SettingsTable, TheReadmeShowsTheTableAsItIs) {
  const std::string readme = read_readme();
  // Separates a README that could not be read from one whose table is out of date.
  ASSERT_FALSE(readme.empty()) << HALVANE_README;
  const std::string expected = tools::settings_markdown();
  EXPECT_EQ(std::string(tools::settings_table_in(readme)), expected)
      << "README.md's table of settings is not the table in src/bridge/settings.cpp. Refresh it with\n"
         "  cmake --build build --target halvane-settings-table && build/bin/halvane-settings-table --update "
         "README.md\n"
         "or put these rows in its place:\n"
      << expected;
}

TEST(SettingsTable, UpdatingTheReadmeReplacesItsTableAlone) {
  const std::string readme =
      "# Title\n\n| Variable | Default | Meaning |\n|---|---|---|\n| `OLD` | `1` | gone |\n\nAfter.\n";
  // The heading before the table and the text after it must come back unchanged around the new
  // rows.
  EXPECT_EQ(tools::with_settings_table(readme), "# Title\n\n" + tools::settings_markdown() + "\nAfter.\n");
  // Without a table to replace, the update throws and does not add one.
  EXPECT_THROW(tools::with_settings_table("# No table\n"), std::runtime_error);
}

TEST(SettingsTable, EachSettingHasANameOnceAHelpAndADefault) {
  std::set<std::string> names;
  for (const auto& row : settings_table()) {
    SCOPED_TRACE(row.name);
    // insert() returns false in second when the name is already in the set, which is how a
    // duplicate row is found.
    EXPECT_TRUE(names.insert(row.name).second);
    // Must stop the test here, since the next line builds a std::string from the pointer, which is
    // undefined for null.
    ASSERT_NE(row.help, nullptr);
    // file_of_defaults() puts the help behind a single "# ", so a second line would end up in the
    // file without a comment sign.
    EXPECT_EQ(std::string(row.help).find('\n'), std::string::npos);
    // A default is a value that is read like any other, or a text that says what applies.
    EXPECT_NE(row.value == nullptr, row.unset == nullptr);
    // A default that is a value has to be readable, so such a row needs a reader; a row that only
    // has an unset text may do without.
    if (row.value) {
      EXPECT_NE(row.read, nullptr);
    }
    // The same holds for a row marked bridge_text: it must have a reader too.
    EXPECT_FALSE(row.bridge_text && !row.read);
  }
}

TEST(SettingsTable, DefaultsAreTheTablesValuesRead) {
  // Each row's value, set in the environment, gives what a Settings holds by default.
  const Settings defaults;
  // The lookup plays an environment in which each row that has a value is set to exactly that
  // value. Rows without one come back as nullopt, as if the variable were not set.
  const Settings read = Settings::optional_from_lookup([](const char* name) -> std::optional<std::string> {
    for (const auto& row : settings_table())
      if (row.value && std::string(row.name) == name) return std::string(row.value);
    return std::nullopt;
  });
  EXPECT_EQ(read.MODE, "rclpy");  // a bridge text: optional_from_lookup leaves it at its default
  EXPECT_EQ(read.INTERVAL, defaults.INTERVAL);
  EXPECT_EQ(read.ROTATION_SCALE, defaults.ROTATION_SCALE);
  EXPECT_EQ(read.MAX_CONTEXT_BYTES, defaults.MAX_CONTEXT_BYTES);
  EXPECT_EQ(read.CAMERA_TOPIC, defaults.CAMERA_TOPIC);
  EXPECT_EQ(read.LOG_LEVEL, defaults.LOG_LEVEL);
  // The comparisons above show only that the table and Settings agree with each other. These check
  // the defaults against fixed values, so a change made to both sides is noticed.
  EXPECT_EQ(defaults.ROTATION_SCALE, boost::json::value(1.0));
  EXPECT_EQ(defaults.LOG_LEVEL, halvane_ros2_bridge::LogLevel::info);
  EXPECT_EQ(defaults.SKILLS_LIBRARY, "");
  EXPECT_EQ(defaults.CAMERA_RAW_TOPIC, "");
}

// ---- The manual page --------------------------------------------------------------------

const tools::ManualFacts facts{
    .version = "1.2.3", .date = "2027-01-04", .plugin_dir = "/usr/lib/x/halvane_ros2_bridge"};

TEST(ManualPage, TextsOfTheTableBecomeRoffText) {
  struct Case {
    const char* markdown;
    const char* roff;
  };
  // A dot or an apostrophe starts a request only at the beginning of a line, so it gets \& in
  // front there, also after a newline within the text, and stays as it is elsewhere. Hyphens are
  // escaped inside backticks and left alone in plain words. Characters beyond ASCII are written by
  // code point: the bytes C3 A9 decode to U+00E9 and become \[u00E9]. A backtick that is never
  // closed makes the rest of the text bold, and the bold is still ended.
  const Case cases[] = {
      {"plain words, 0.001 to 3600", "plain words, 0.001 to 3600"},
      {"`--help` prints", "\\fB\\-\\-help\\fR prints"},
      {"a hyphen-ated word", "a hyphen-ated word"},
      {".starts like a request", "\\&.starts like a request"},
      {"'starts like one too", "\\&'starts like one too"},
      {"one\n.two", "one\n\\&.two"},
      {"in the middle. 'fine'", "in the middle. 'fine'"},
      {"`it's`", "\\fBit\\(aqs\\fR"},
      {"a back\\slash", "a back\\eslash"},
      {"~ and ^", "\\(ti and \\(ha"},
      {"caf\xc3\xa9, \xe2\x80\xae, \xf0\x9f\x98\x80", "caf\\[u00E9], \\[u202E], \\[u1F600]"},
      {"`never closed", "\\fBnever closed\\fR"},
      {"`{\"status\": \"error\"}`", "\\fB{\"status\": \"error\"}\\fR"},
  };
  for (const auto& c : cases) EXPECT_EQ(tools::roff_text(c.markdown), c.roff) << c.markdown;
  // Each is malformed UTF-8 in its own way: a byte that cannot start a character, a character cut
  // short, a first byte followed by a plain "(", and F5 80 80 80, which would be 0x140000 and lies
  // above the highest code point 0x10FFFF.
  for (const char* broken : {"\xff", "caf\xc3", "\xc3(", "\xf5\x80\x80\x80"})
    EXPECT_THROW(tools::roff_text(broken), std::invalid_argument) << broken;
}

// The page's lines in order.
std::vector<std::string> page_lines() {
  std::vector<std::string> lines;
  std::istringstream page(tools::manual_page(facts));
  for (std::string line; std::getline(page, line);) lines.push_back(line);
  return lines;
}

TEST(ManualPage, HasItsSectionsInOrder) {
  const auto lines = page_lines();
  std::vector<std::string> sections;
  // ".SH " is four characters long, so substr(4) leaves the bare title.
  for (const auto& line : lines)
    if (line.starts_with(".SH ")) sections.push_back(line.substr(4));
  EXPECT_EQ(sections, (std::vector<std::string>{"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "ENVIRONMENT", "FILES",
                                                "EXIT STATUS", "SEE ALSO"}));
  const auto title = std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with(".TH "); });
  ASSERT_NE(title, lines.end());
  // Version and date come from facts. The title, the section number 8 and the name of the manual
  // are the page's own.
  EXPECT_EQ(*title, ".TH HALVANE\\-BRIDGE 8 \"2027-01-04\" \"halvane\\-bridge 1.2.3\" \"System Administration\"");
  // The line that whatis and apropos read.
  const auto name = std::find(lines.begin(), lines.end(), ".SH NAME");
  ASSERT_NE(name, lines.end());
  // Guards name[1] below, which would read past the end if the heading were the last line.
  ASSERT_NE(name + 1, lines.end());
  EXPECT_TRUE(name[1].starts_with("halvane\\-bridge \\- ")) << name[1];
}

TEST(ManualPage, ItsEnvironmentHoldsEverySettingOnceWithItsDefault) {
  const auto lines = page_lines();
  const auto begin = std::find(lines.begin(), lines.end(), ".SH ENVIRONMENT");
  const auto end = std::find(lines.begin(), lines.end(), ".SH FILES");
  // Fails too when the ENVIRONMENT heading is missing, because begin is then lines.end() and
  // cannot lie before end.
  ASSERT_LT(begin, end);
  for (const auto& row : settings_table()) {
    SCOPED_TRACE(row.name);
    // An entry: .TP, the name, its meaning, .br, its default.
    const std::vector<std::string> entry_start{".TP", std::string(".B ") + row.name};
    auto at = std::search(lines.begin(), lines.end(), entry_start.begin(), entry_start.end());
    ASSERT_NE(at, lines.end());
    // Searching again from one line after the first match finds a second entry for the same
    // setting anywhere in the page.
    EXPECT_EQ(std::search(at + 1, lines.end(), entry_start.begin(), entry_start.end()), lines.end());
    EXPECT_TRUE(at > begin && at < end);
    // Moves from .TP to the line with the name, so that at[1] is the meaning, at[2] the break and
    // at[3] the default. That is why at least four lines must be left in the section.
    ++at;
    ASSERT_GE(end - at, 4);
    EXPECT_EQ(at[2], ".br");
    // The meaning takes precedence over the help when a row has both texts. Only the start is
    // compared, so the page may add to the line.
    EXPECT_TRUE(at[1].starts_with(tools::roff_text(row.meaning ? row.meaning : row.help))) << at[1];
    // A value is set as code: 0.5 gives "Default: \fB0.5\fR." with the closing dot outside the
    // bold. A row without a value shows unset_md if it has one, otherwise unset.
    EXPECT_EQ(at[3], "Default: " +
                         tools::roff_text(row.value ? "`" + std::string(row.value) + "`"
                                                    : std::string(row.unset_md ? row.unset_md : row.unset)) +
                         ".");
  }
}

TEST(ManualPage, NamesThePluginDirectoryItWasGiven) {
  const std::string page = tools::manual_page(facts);
  // The newline at the end makes this path the last thing on its .I line, while the second path
  // may stand anywhere in the page.
  EXPECT_NE(page.find(".I /usr/lib/x/halvane_ros2_bridge/libhalvane_ros2_skills.so\n"), std::string::npos);
  EXPECT_NE(page.find("/usr/lib/x/halvane_ros2_bridge/libhalvane_bridge_tls.so"), std::string::npos);
}

TEST(ManualPage, EveryRequestIsAManMacro) {
  // What the table says can never start a request of its own.
  const std::set<std::string> macros{".TH", ".ad", ".nh", ".SH", ".PP", ".TP",
                                     ".B",  ".BR", ".RB", ".I",  ".br", ".\\\""};
  for (const auto& line : page_lines()) {
    // Lines that start otherwise are plain text to roff and cannot be requests.
    if (!line.starts_with('.') && !line.starts_with('\'')) continue;
    // The name reaches to the first space. A request without arguments, such as .br, has none;
    // find() then gives npos and substr() takes the whole line.
    EXPECT_TRUE(macros.contains(line.substr(0, line.find(' ')))) << line;
  }
}

// ---- The packaged settings file -----------------------------------------------------------

TEST(SettingsFile, ThePackagedOneListsEverySettingWithItsDefault) {
  const std::string file = read_file(HALVANE_SETTINGS_FILE);
  ASSERT_FALSE(file.empty()) << HALVANE_SETTINGS_FILE;
  const auto problems = tools::settings_file_problems(file);
  EXPECT_TRUE(problems.empty()) << HALVANE_SETTINGS_FILE << ":\n" << joined_lines(problems);
}

// Every setting commented out with its default, with its help above it.
std::string file_of_defaults() {
  // The heading and its empty line put a newline in front of the first entry as well. The search
  // in FaultsAreNamed needs one before every line it replaces.
  std::string file = "# Settings\n\n";
  // A row gives its help as a comment and then a line such as "#INTERVAL=0.5". Without a value the
  // line ends at the equals sign, as in "#DEVICE_ID=".
  for (const auto& row : settings_table())
    file += std::string("# ") + row.help + "\n#" + row.name + "=" + (row.value ? row.value : "") + "\n";
  return file;
}

TEST(SettingsFile, FaultsAreNamed) {
  // The unchanged file must have no problems, otherwise one found below might not come from the
  // replacement.
  ASSERT_EQ(joined_lines(tools::settings_file_problems(file_of_defaults())), "");
  struct Case {
    const char* line;         // of file_of_defaults()
    const char* replacement;  // what stands there instead
    const char* problem;      // the start of the problem named; "" for none
  };
  const Case cases[] = {
      // Set on purpose, to what the bridge takes; empty leaves it unset.
      {"#INTERVAL=0.5", "INTERVAL=0.25", ""},
      {"#DEVICE_ID=", "DEVICE_ID=", ""},
      {"#LOG_LEVEL=INFO", "LOG_LEVEL=", ""},
      {"#INTERVAL=0.5", "", "INTERVAL is missing; add it with a line of explanation, as\n# seconds between"},
      {"#INTERVAL=0.5", "#INTERVAL=0.5\n# twice\nINTERVAL=1", "INTERVAL again (first on line"},
      {"#INTERVAL=0.5", "#INTERVAL=1", "#INTERVAL=1: its default is #INTERVAL=0.5"},
      {"#GATEWAY_CA_FILE=", "#GATEWAY_CA_FILE=/etc/ssl/ca.pem",
       "#GATEWAY_CA_FILE=/etc/ssl/ca.pem: its default is "
       "#GATEWAY_CA_FILE="},
      {"#INTERVAL=0.5", "INTERVAL=fast", "INTERVAL=fast is refused: setting INTERVAL: not a number"},
      {"#LOG_LEVEL=INFO", "LOG_LEVEL=LOUD", "LOG_LEVEL=LOUD is refused: setting LOG_LEVEL: expected DEBUG"},
      {"#API_KEY=", "API_KEY=3f199e68e84bde32", "API_KEY is set: a packaged file must not carry a key"},
      {"#LOG_LEVEL=INFO", "#LOG_LEVEL=INFO\n# no such\n#NO_SUCH_SETTING=1", "NO_SUCH_SETTING is not a setting"},
      {"#LOG_LEVEL=INFO", "#LOG_LEVEL=INFO\n\n#INTERVAL=0.5", "INTERVAL again"},
      {"#INTERVAL=0.5", "\n#INTERVAL=0.5", "INTERVAL has no line of explanation above it"},
      {"#INTERVAL=0.5", "#\n#INTERVAL=0.5", "INTERVAL has no line of explanation above it"},
      {"#INTERVAL=0.5", "INTERVAL 0.5", "\"INTERVAL 0.5\" is neither a comment nor VARIABLE=value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.line) + " -> " + c.replacement);
    std::string file = file_of_defaults();
    // The newlines on both sides make this match a whole line and not a part of a longer one. The
    // match begins at the first newline, hence at + 1 in the replacement, which keeps the line's
    // own newline too.
    const std::size_t at = file.find(std::string("\n") + c.line + "\n");
    ASSERT_NE(at, std::string::npos);
    file.replace(at + 1, std::string(c.line).size(), c.replacement);
    const auto problems = tools::settings_file_problems(file);
    // An empty text means that the replacement is allowed, and then no problem at all may be
    // reported.
    if (*c.problem == '\0') {
      EXPECT_EQ(joined_lines(problems), "");
      continue;
    }
    ASSERT_FALSE(problems.empty());
    // One matching problem is enough, wherever in it the text stands; a replacement may lead to
    // others as well.
    const bool named = std::any_of(problems.begin(), problems.end(), [&](const std::string& problem) {
      return problem.find(c.problem) != std::string::npos;
    });
    EXPECT_TRUE(named) << joined_lines(problems);
  }
}

}  // namespace
