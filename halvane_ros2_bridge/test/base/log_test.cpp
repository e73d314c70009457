#include "halvane_ros2_bridge/base/log.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace halvane_ros2_bridge;

// "2026-12-18T14:30:00.123Z ": digits where the pattern has 'd'.
bool starts_with_timestamp(const std::string& line) {
  constexpr std::string_view pattern = "dddd-dd-ddTdd:dd:dd.dddZ ";
  if (line.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (pattern[i] == 'd' ? !digit : line[i] != pattern[i]) return false;
  }
  return true;
}

TEST(Log, EscapesWhatCouldSplitOrForgeALine) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text / with \"quotes\"", "plain text / with \"quotes\""},
      {"two\nlines\r\n", "two\\nlines\\r\\n"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0bell\x07", 9), "nul\\x00bell\\x07"},
      {"esc\x1b[31mred", "esc\\x1b[31mred"},
      {"del\x7f", "del\\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},  // printable UTF-8 stays
      {"c1 \xc2\x9b", "c1 \\u009b"},                  // a C1 control (CSI)
      {"bad \xff\xc3", "bad \\xff\\xc3"},             // not UTF-8
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
      {"kept lone surrogate \xed\xb0\x80", "kept lone surrogate \\xed\\xb0\\x80"},  // as the JSON reader keeps \udc00
      // Bidirectional controls reorder what follows; the separators end a line in some viewers.
      {"user \xe2\x80\xae"
       "gnp.exe",
       "user \\u202egnp.exe"},  // U+202E right-to-left override
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", "\\u202a\\u202b\\u202c\\u202d"},
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u2066\\u2067\\u2068\\u2069"},  // isolates
      {"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "\\u200e\\u200f\\u061c"},                         // marks
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c",
       "a\\u2028b\\u2029c"},  // line and paragraph separators
      {"\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xe2\x80\xb0",
       "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xe2\x80\xb0"},  // neighbours stay
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escape_control_characters(in), out) << out;
}

// Plain text is scanned by the word: any byte, at any place in a word or after it, is seen.
TEST(Log, EscapesAByteWhereverItStandsInPlainText) {
  const std::string plain(24, 'x');
  for (int value = 0; value < 256; ++value) {
    const std::string alone = escape_control_characters(std::string(1, static_cast<char>(value)));
    for (std::size_t at = 0; at <= plain.size(); ++at) {
      std::string in = plain;
      in.insert(at, 1, static_cast<char>(value));
      EXPECT_EQ(escape_control_characters(in), plain.substr(0, at) + alone + plain.substr(at)) << value << " at " << at;
    }
  }
}

TEST(Log, FirstCharactersCountsCodePointsNotBytes) {
  EXPECT_EQ(first_characters("abcdef", 3), "abc");
  EXPECT_EQ(first_characters("ab", 3), "ab");
  EXPECT_EQ(first_characters("", 3), "");
  EXPECT_EQ(first_characters("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9");
  EXPECT_EQ(first_characters("\xf0\x9f\x98\x80x", 1), "\xf0\x9f\x98\x80");
  EXPECT_EQ(first_characters("\xff\xfe", 1), "\xff");  // a stray byte counts as one
  EXPECT_EQ(first_characters("ab\xc3\xa9\xc3\xa9", 3), "ab\xc3\xa9");
  EXPECT_EQ(first_characters("abc\xc3\xa9", 3), "abc");
}

// The C library's own reading of the same clock, in the log's form.
std::string iso_time(std::chrono::system_clock::time_point at) {
  const auto millis = std::chrono::time_point_cast<std::chrono::milliseconds>(at);
  const std::time_t seconds = std::chrono::system_clock::to_time_t(millis);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03dZ", static_cast<int>(millis.time_since_epoch().count() % 1000));
  return std::string(text) + fraction;
}

TEST(Log, TimestampIsTheCurrentUtcTime) {
  const auto before = std::chrono::system_clock::now();
  const std::string stamp = utc_timestamp_now();
  const auto after = std::chrono::system_clock::now();
  // The form sorts as time does.
  EXPECT_LE(iso_time(before), stamp);
  EXPECT_LE(stamp, iso_time(after));
}

TEST(Log, LinesAreTimestampLevelMessage) {
  Logger log;
  std::vector<std::string> lines;
  log.set_sink([&](LogLevel, std::string_view line) { lines.emplace_back(line); });
  log.info("Auth message sent");
  log.warning("Welcome message timeout");
  log.error("Command execution error: x\ny");
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) EXPECT_TRUE(starts_with_timestamp(line)) << line;
  EXPECT_TRUE(lines[0].ends_with(" INFO Auth message sent\n"));
  EXPECT_TRUE(lines[1].ends_with(" WARNING Welcome message timeout\n"));
  EXPECT_TRUE(lines[2].ends_with(" ERROR Command execution error: x\\ny\n"));
}

// Every line a logger writes, whole.
struct CapturedLogger {
  CapturedLogger() {
    log.set_sink([this](LogLevel, std::string_view line) { lines.emplace_back(line); });
  }
  Logger log;
  std::vector<std::string> lines;
};

TEST(Log, ThresholdKeepsItsLevelAndTheMoreSevere) {
  const std::pair<LogLevel, std::vector<std::string>> cases[] = {
      {LogLevel::debug, {"DEBUG d", "INFO i", "WARNING w", "ERROR e"}},
      {LogLevel::info, {"INFO i", "WARNING w", "ERROR e"}},
      {LogLevel::warning, {"WARNING w", "ERROR e"}},
      {LogLevel::error, {"ERROR e"}},
  };
  for (const auto& [threshold, expected] : cases) {
    CapturedLogger captured;
    captured.log.set_threshold(threshold);
    captured.log.debug("d");
    captured.log.info("i");
    captured.log.warning("w");
    captured.log.error("e");
    ASSERT_EQ(captured.lines.size(), expected.size()) << level_name(threshold);
    for (std::size_t i = 0; i < expected.size(); ++i)
      EXPECT_TRUE(captured.lines[i].ends_with(" " + expected[i] + "\n")) << captured.lines[i];
  }
  EXPECT_EQ(CapturedLogger().lines.size(), 0u);
  CapturedLogger by_default;
  by_default.log.debug("d");
  by_default.log.info("i");
  EXPECT_EQ(by_default.lines.size(), 1u);  // info and above unless told otherwise
}

TEST(Log, LevelNamesParseInAnyCase) {
  EXPECT_EQ(parse_log_level("DEBUG"), LogLevel::debug);
  EXPECT_EQ(parse_log_level("info"), LogLevel::info);
  EXPECT_EQ(parse_log_level("Warning"), LogLevel::warning);
  EXPECT_EQ(parse_log_level("ERROR"), LogLevel::error);
  for (const char* bad : {"", "WARN", "ERR", "verbose", "INFO ", "3"}) EXPECT_FALSE(parse_log_level(bad)) << bad;
}

TEST(Log, JournalLinesCarryThePriorityInsteadOfATimestamp) {
  CapturedLogger captured;
  captured.log.set_line_form(LineForm::journal);
  captured.log.set_threshold(LogLevel::debug);
  captured.log.debug("Watchdog every 15000 ms");
  captured.log.info("Auth message sent");
  captured.log.warning("Welcome message timeout");
  captured.log.error("Command execution error: x\ny");
  EXPECT_EQ(captured.lines, (std::vector<std::string>{
                                "<7>DEBUG Watchdog every 15000 ms\n", "<6>INFO Auth message sent\n",
                                "<4>WARNING Welcome message timeout\n", "<3>ERROR Command execution error: x\\ny\n"}));
}

// "<device>:<inode>" of an open file, as systemd writes JOURNAL_STREAM.
std::string device_and_inode(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

TEST(Log, JournalStreamMustNameTheVeryFile) {
  const std::string path = ::testing::TempDir() + "journal-stream-" + std::to_string(::getpid());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const int other = ::open((path + "-other").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(other, 0);
  const std::string here = device_and_inode(fd);
  EXPECT_TRUE(is_journal_stream(here.c_str(), fd));
  EXPECT_FALSE(is_journal_stream(here.c_str(), other));  // stderr redirected elsewhere by hand
  for (const std::string& bad :
       {std::string(""), std::string("12"), here + "x", ":" + here, here + ":1", std::string("a:b")})
    EXPECT_FALSE(is_journal_stream(bad.c_str(), fd)) << bad;
  EXPECT_FALSE(is_journal_stream(nullptr, fd));
  ::close(fd);
  ::close(other);
  ::unlink(path.c_str());
  ::unlink((path + "-other").c_str());
}

TEST(Log, ALoggerStartedUnderJournaldWritesTheJournalForm) {
  const char* before = std::getenv("JOURNAL_STREAM");
  const std::string saved = before ? before : "";
  ::setenv("JOURNAL_STREAM", device_and_inode(STDERR_FILENO).c_str(), 1);
  CapturedLogger under_journald;
  ::setenv("JOURNAL_STREAM", "1:1", 1);
  CapturedLogger elsewhere;
  if (before) ::setenv("JOURNAL_STREAM", saved.c_str(), 1);
  else ::unsetenv("JOURNAL_STREAM");
  under_journald.log.info("Auth message sent");
  elsewhere.log.info("Auth message sent");
  EXPECT_EQ(under_journald.lines.at(0), "<6>INFO Auth message sent\n");
  EXPECT_TRUE(starts_with_timestamp(elsewhere.lines.at(0))) << elsewhere.lines.at(0);
}

// The messages of the lines, timestamps and levels cut off.
std::vector<std::string> messages_of(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) out.push_back(line.substr(line.find(' ', line.find(' ') + 1) + 1));
  return out;
}

TEST(Log, ASecretIsMaskedWhereverItStandsWhileItsMaskLives) {
  // Long, with a character that JSON escapes: an echo of the auth message carries that form.
  const std::string key = "k3y-\xc3\xa9-\"" + std::string(150, 'x') + "-end";
  const std::string json_key = "k3y-\\u00e9-\\\"" + std::string(150, 'x') + "-end";
  const std::pair<std::string, std::string> cases[] = {
      {"key " + key + " and " + key, "key *** and ***"},
      {R"(WS RECV: {"type": "auth", "data": {"api_key": ")" + json_key + R"("}})",
       R"(WS RECV: {"type": "auth", "data": {"api_key": "***"}})"},
      // Cut to a length: the beginning of the key that ends the message goes too ...
      {"WS RECV: {\"api_key\": \"" + json_key.substr(0, 40), "WS RECV: {\"api_key\": \"***"},
      {"WS RECV: " + key.substr(0, 4), "WS RECV: ***"},
      // ... but not three characters, nor a beginning that does not end it.
      {"WS RECV: k3y", "WS RECV: k3y"},
      {"k3y-\xc3\xa9 k3y-\\u00e9-", "k3y-\xc3\xa9 ***"},
      {"nothing here", "nothing here"},
  };
  CapturedLogger captured;
  {
    const auto mask = captured.log.mask_secret(key);
    const auto nothing = captured.log.mask_secret("");  // no key: nothing to mask
    for (const auto& [in, out] : cases) captured.log.info(in);
  }
  captured.log.info(key);
  const auto messages = messages_of(captured.lines);
  ASSERT_EQ(messages.size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(messages[i], cases[i].second + "\n");
  EXPECT_EQ(messages.back(), key + "\n");  // the mask has ended
}

TEST(Log, SecretsAreMaskedInTheTextAsWritten) {
  CapturedLogger captured;
  const auto first = captured.log.mask_secret("line\nbreak");
  auto second = captured.log.mask_secret(
      "\xe2\x80\xae"
      "evil-key");
  const auto third = captured.log.mask_secret("fuzz-key");
  captured.log.info(
      "a line\nbreak b \xe2\x80\xae"
      "evil-key c");
  captured.log.info(
      "\xff"
      "uzz-key");  // the escape's last digit completes the key
  second = {};
  captured.log.info(
      "\xe2\x80\xae"
      "evil-key");
  EXPECT_EQ(messages_of(captured.lines),
            (std::vector<std::string>{"a *** b *** c\n", "\\xf***\n", "\\u202eevil-key\n"}));
}

// Bytes that are not UTF-8 have no JSON form to mask (the JSON writer refuses them): the
// secret is masked as lines write it, and taking it in is no failure.
TEST(Log, ASecretThatIsNotUtf8IsMaskedAsLinesWriteIt) {
  CapturedLogger captured;
  const std::string key = "bad-\xff-secret";
  std::optional<Logger::SecretMask> mask;
  ASSERT_NO_THROW(mask.emplace(captured.log.mask_secret(key)));
  EXPECT_TRUE(*mask);
  captured.log.info("key " + key + " end");
  EXPECT_EQ(messages_of(captured.lines), (std::vector<std::string>{"key *** end\n"}));
}

// Letters of a short key stand in ordinary words too: masking them would garble every line.
TEST(Log, ASecretTooShortToMaskIsNotMaskedAndItsHandleSaysSo) {
  const std::pair<std::string, bool> cases[] = {
      {"k", false},
      {"abc1234", false},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", false},  // seven characters in 14 bytes
      {"abc12345", true},
  };
  for (const auto& [key, masked] : cases) {
    CapturedLogger captured;
    const auto mask = captured.log.mask_secret(key);
    EXPECT_EQ(static_cast<bool>(mask), masked) << key;
    captured.log.info("Command response sent: ok " + key);
    EXPECT_EQ(messages_of(captured.lines).at(0), "Command response sent: ok " + (masked ? "***" : key) + "\n");
  }
  CapturedLogger captured;
  const auto mask = captured.log.mask_secret("k");
  const std::vector<std::string> lines{"Command response sent: ok", "WebSocket handshake failed",
                                       R"(WS RECV: {"params": {"location": "kitchen"}})"};
  for (const auto& line : lines) captured.log.info(line);
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(messages_of(captured.lines).at(i), lines[i] + "\n");
}

// A Gateway may write the key in escapes of its own: a JSON string literal is read as JSON
// reads it, and one that holds the key (or that the line cuts inside it) is written as
// "***" between its quotes.
TEST(Log, AJsonStringThatReadsAsTheSecretIsMaskedWhateverItsEscaping) {
  // A slash, an ampersand, a letter, a two-byte character and one beyond the BMP.
  const std::string key = "Ab/c&d\xc3\xa9\xf0\x9f\x98\x80-3f9c2a7e";
  const std::pair<std::string, std::string> cases[] = {
      {R"(WS RECV: {"type": "auth", "data": {"api_key": "\u0041b\/c\u0026d\u00E9\uD83D\uDE00-3f9c2a7e"}})",
       R"(WS RECV: {"type": "auth", "data": {"api_key": "***"}})"},
      {R"({"api_key": "Ab\/c&d)"
       "\xc3\xa9\xf0\x9f\x98\x80"
       R"(-3f9c2a7e"})",
       R"({"api_key": "***"})"},
      {R"({"api_key": "Ab/c\u0026d)"
       "\xc3\xa9\xf0\x9f\x98\x80"
       R"(-3f9c2a7e"})",
       R"({"api_key": "***"})"},
      {R"({"api_key": "\u0041b/c&d)"
       "\xc3\xa9\xf0\x9f\x98\x80"
       R"(-3f9c2a7e"})",
       R"({"api_key": "***"})"},
      {R"({"api_key": "Ab/c&d\u00e9\ud83d\ude00-3f9c2a7e"})", R"({"api_key": "***"})"},
      // The whole literal goes, with what stands beside the key in it, escaped or not.
      {R"({"error": "bad key \"\u0041b/c&d\u00e9\ud83d\ude00-3f9c2a7e\" for robot-1", "code": 401})",
       R"({"error": "***", "code": 401})"},
      {"{\"error\": \"bad key " + key + " for robot-1\"}", R"({"error": "***"})"},
      {R"({"path": "C:\\", "api_key": "\u0041b/c&d\u00e9\ud83d\ude00-3f9c2a7e"})",
       R"({"path": "C:\\", "api_key": "***"})"},
      // Cut by the line: the key so far, or all of it and more, or cut inside an escape.
      {R"(WS RECV: {"api_key": "\u0041b\/c)", R"(WS RECV: {"api_key": "***)"},
      {R"(WS RECV: {"api_key": "\u0041b\/c\u00)", R"(WS RECV: {"api_key": "***)"},
      {R"(WS RECV: {"api_key": "\u0041b/c&d\u00e9\ud83d\ude)", R"(WS RECV: {"api_key": "***)"},
      {R"(WS RECV: {"note": "\u0041b/c&d\u00e9\ud83d\ude00-3f9c2a7e and mo)", R"(WS RECV: {"note": "***)"},
      // Outside a literal what reads as the key goes, and only that; quotes that do not pair
      // up as the JSON's own do not hide it.
      {R"(Connection closed by the Gateway: 1008 (policy violation) bad key \u0041b\/c&d\u00e9\ud83d\ude00-3f9c2a7e!)",
       R"(Connection closed by the Gateway: 1008 (policy violation) bad key ***!)"},
      {R"(Command refused: "odd, {"api_key": "\u0041b\/c&d\u00e9\ud83d\ude00-3f9c2a7e"})",
       R"(Command refused: "odd, {"api_key": "***"})"},
      // A beginning in a literal that the line does not cut, or another text, stands.
      {R"({"api_key": "\u0041b\/c"})", R"({"api_key": "\u0041b\/c"})"},
      {R"({"params": {"location": "kitchen"}, "text": "caf\u00e9 \/ \"bar\""})",
       R"({"params": {"location": "kitchen"}, "text": "caf\u00e9 \/ \"bar\""})"},
  };
  CapturedLogger captured;
  const auto mask = captured.log.mask_secret(key);
  for (const auto& [in, out] : cases) captured.log.info(in);
  const auto messages = messages_of(captured.lines);
  ASSERT_EQ(messages.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(messages[i], cases[i].second + "\n") << cases[i].first;
}

// The line's own escapes read back too: a raw line feed is written as JSON's \n (or
// \u000a) reads, and another control as \xNN.
TEST(Log, AJsonStringIsReadWithTheLinesOwnEscapes) {
  CapturedLogger captured;
  const auto first = captured.log.mask_secret("line\nbreak");
  const auto second = captured.log.mask_secret("soh-\x01-key-1");
  captured.log.info(R"({"a": "a line\nbreak b", "b": "line\u000abreak", "c": ")"
                    "a line\nbreak\"}");
  captured.log.info("{\"d\": \"a soh-\x01-key-1 b\"}");
  EXPECT_EQ(messages_of(captured.lines), (std::vector<std::string>{R"({"a": "***", "b": "***", "c": "***"})"
                                                                   "\n",
                                                                   R"({"d": "***"})"
                                                                   "\n"}));
}

TEST(Log, UrlsLoseTheirQueryValuesAndPasswords) {
  const std::pair<std::string, std::string> cases[] = {
      {"wss://gateway.example.com", "wss://gateway.example.com"},
      {"ws://127.0.0.1:8765/base/", "ws://127.0.0.1:8765/base/"},
      {"ws://h/?token=abc", "ws://h/?token=***"},
      {"ws://h/p?token=abc&region=eu&flag&empty=&=v", "ws://h/p?token=***&region=***&***&empty=&=***"},
      {"ws://h?token=abc#frag", "ws://h?token=***#frag"},
      {"ws://h/p?", "ws://h/p?"},
      {"ws://user:pass@h:1/p?k=v", "ws://user:***@h:1/p?k=***"},
      {"ws://user@h/p", "ws://user@h/p"},
      {"ws://h/p@q:r", "ws://h/p@q:r"},  // an @ in the path is no user information
      {"not a url?secret", "not a url?***"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(url_without_secrets(in), out) << in;
}

// A file that a Logger writes to, read back whole.
struct LogFile {
  LogFile() : path(::testing::TempDir() + "log-" + std::to_string(::getpid()) + "-" + std::to_string(counter++)) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    EXPECT_GE(fd, 0);
  }
  ~LogFile() {
    ::close(fd);
    ::unlink(path.c_str());
  }
  std::string text() const {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> lines;
    std::stringstream all(text());
    for (std::string line; std::getline(all, line);) lines.push_back(line);
    return messages_of(lines);
  }
  static inline int counter = 0;
  std::string path;
  int fd = -1;
};

Logger::Post posting_to(boost::asio::io_context& loop) {
  return [&loop](std::function<void()> flush) { boost::asio::post(loop, std::move(flush)); };
}

TEST(Log, TheLinesOfATurnAreWrittenWhenItEnds) {
  LogFile file;
  Logger log(file.fd);
  boost::asio::io_context loop(1);
  const auto batch = log.batch_on_this_thread(posting_to(loop));
  std::vector<std::string> seen_during_turn;
  boost::asio::post(loop, [&] {
    log.info("one");
    log.warning("two");
    seen_during_turn = file.messages();
  });
  boost::asio::post(loop, [&] { log.info("three"); });  // the same turn: queued before the flush
  loop.run();
  EXPECT_TRUE(seen_during_turn.empty());
  EXPECT_EQ(file.messages(), (std::vector<std::string>{"one", "two", "three"}));
}

// Many lines of the loop's thread, in many turns and some past the size that writes at
// once, and of two other threads at the same time: each line whole, each thread's in order.
TEST(Log, LinesStayWholeAndInOrderAcrossThreads) {
  LogFile file;
  Logger log(file.fd);
  constexpr int turns = 300;
  constexpr int thread_lines = 4000;
  const auto padding = [](int i) { return std::string(static_cast<std::size_t>(i * 37 % 400), 'a' + i % 26); };
  const auto line = [&](const std::string& source, int i) {
    return source + " " + std::to_string(i) + " " + padding(i);
  };
  int loop_lines = 0;
  {
    boost::asio::io_context loop(1);
    const auto batch = log.batch_on_this_thread(posting_to(loop));
    for (int turn = 0; turn < turns; ++turn) {
      boost::asio::post(loop, [&, turn] {
        for (int k = 0; k < (turn % 10 == 0 ? 400 : turn % 7 + 1); ++k) log.info(line("loop", loop_lines++));
      });
    }
    std::vector<std::thread> others;
    for (const char* source : {"left", "right"})
      others.emplace_back([&, source] {
        for (int i = 0; i < thread_lines; ++i) log.info(line(source, i));
      });
    loop.run();
    for (auto& other : others) other.join();
  }
  std::map<std::string, int> next;
  const auto messages = file.messages();
  for (const auto& message : messages) {
    const auto space = message.find(' ');
    ASSERT_NE(space, std::string::npos) << message;
    const std::string source = message.substr(0, space);
    const int i = next[source]++;
    ASSERT_EQ(message, line(source, i)) << "line of " << source << " broken or out of order";
  }
  EXPECT_EQ(next["loop"], loop_lines);
  EXPECT_EQ(next["left"], thread_lines);
  EXPECT_EQ(next["right"], thread_lines);
  EXPECT_EQ(messages.size(), static_cast<std::size_t>(loop_lines + 2 * thread_lines));
}

TEST(Log, OneThreadGathersAtATimeAndItsEndWritesWhatIsLeft) {
  LogFile file;
  Logger log(file.fd);
  boost::asio::io_context loop(1);
  auto batch = log.batch_on_this_thread(posting_to(loop));
  std::thread([&] {
    const auto second = log.batch_on_this_thread(posting_to(loop));  // inert: written at once
    log.info("other");
  }).join();
  log.info("gathered");  // no turn runs: only the end of the batch writes it
  EXPECT_EQ(file.messages(), (std::vector<std::string>{"other"}));
  batch = {};
  EXPECT_EQ(file.messages(), (std::vector<std::string>{"other", "gathered"}));
  log.info("direct");
  EXPECT_EQ(file.messages().back(), "direct");
}

// The process ends abruptly while its loop waits: every line logged before the wait is out.
TEST(LogDeathTest, NothingIsLostWhenTheProcessDiesWhileTheLoopWaits) {
  // "fast" (fork without exec): under qemu-user the binary cannot exec itself.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        Logger log;  // standard error, which the test reads
        boost::asio::io_context loop(1);
        const auto batch = log.batch_on_this_thread(posting_to(loop));
        boost::asio::steady_timer later(loop, std::chrono::milliseconds(100));
        boost::asio::post(loop, [&] {
          for (int i = 0; i < 1000; ++i) log.info("line " + std::to_string(i));
          later.expires_after(std::chrono::milliseconds(100));  // from here: the lines may take longer
          later.async_wait([](const boost::system::error_code&) { ::_exit(0); });
        });
        loop.run();
        ::_exit(1);
      },
      ::testing::ExitedWithCode(0), "INFO line 0\n(.*\n)*.* INFO line 999\n$");
}

}  // namespace
