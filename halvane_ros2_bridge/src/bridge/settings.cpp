/*
 * Turns settings given as text, from the environment or another lookup, into a checked Settings
 * value, and its members back into text. One table, rows, ties a setting's name to its reader,
 * default and help. A Settings starts from the defaults, which its constructor puts through the
 * table's readers; read_settings then walks the rows in order and overwrites what the lookup
 * provides. Parsers refuse with std::invalid_argument, parsed turns that into a SettingError with
 * the setting's name, and read_settings throws all problems as one. Row order matters:
 * RECONNECT_MAX_DELAY is checked against the RECONNECT_DELAY read before it.
 */
#include "halvane_ros2_bridge/bridge/settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <type_traits>
#include <utility>

#include "bridge/detail/regular_file.hpp"
#include "halvane_ros2_bridge/robot/ros2_node.hpp"
#include "halvane_ros2_bridge/wire/json_writer.hpp"
#include "transport/joined_text.hpp"
#include "transport/proxy.hpp"
#include "transport/tls_module.hpp"
#include "transport/websocket_url.hpp"

namespace halvane_ros2_bridge {

namespace {

// Folds the problems into one line: "a" and "b" give "a; b". The empty case returns first because
// front() and std::next need an element. client_identity uses transport::joined instead, whose
// using-declaration hides this one there.
std::string joined(const std::vector<std::string>& problems) {
  if (problems.empty()) return {};
  return std::accumulate(std::next(problems.begin()), problems.end(), problems.front(),
                         [](std::string text, const std::string& next) { return std::move(text) + "; " + next; });
}

}  // namespace

// The base class is initialised before the member, so joined reads the list before the move
// empties it.
SettingError::SettingError(std::vector<std::string> problems)
    : std::runtime_error(joined(problems)), problems_(std::move(problems)) {}

namespace {

// Throws a SettingError with a single problem, such as "setting INTERVAL: not a number". Being
// [[noreturn]], it can end a function that has a value to return, as in parsed and api_key_from.
[[noreturn]] void bad_setting(const char* name, const char* why) {
  throw SettingError({std::string("setting ") + name + ": " + why});
}

// Chosen when the name or the reason is a std::string; both outlive the inner call, so their
// c_str() pointers hold for it.
[[noreturn]] void bad_setting(const std::string& name, const std::string& why) {
  bad_setting(name.c_str(), why.c_str());
}

// The parsers: each takes a setting's text (set, not empty) and gives its value, or refuses
// it with std::invalid_argument saying why; the reader puts the setting's name before it.

[[noreturn]] void refuse(const char* why) { throw std::invalid_argument(why); }

// Lets MODE and SKILLS_LIBRARY go through the same readers as the settings that have a rule. A
// MODE that nobody knows is therefore no error here.
std::string any_text(const std::string& text) { return text; }

// Text that goes out as a JSON string (the device id in every message, the key in the auth).
void check_utf8(const std::string& text) {
  // The JSON writer itself is the judge: the text is encoded into a scratch string that is thrown
  // away, so what passes here is what the writer can encode later. Its EncodeError becomes the
  // refusal that parsed and api_key expect.
  try {
    std::string scratch;
    wire::append_json_string(scratch, text);
  } catch (const wire::EncodeError&) {
    refuse("is not valid UTF-8");
  }
}

// Gives the text back unchanged once both checks have passed; the path is checked first, so a text
// that breaks both rules is refused for its path.
std::string device_id(const std::string& text) {
  // It stands in the endpoint's path unescaped: nothing that ends the path, or that a server
  // would resolve to another one.
  if (!transport::is_device_path(text))
    refuse(
        "must stand in the endpoint's path as it is: no space, control character, \"?\" or \"#\", and no "
        "\".\" or \"..\" between slashes");
  check_utf8(text);  // every status update and frame carries it
  return text;
}

// Parsed for the check alone: the result is dropped and the text is kept as it was written.
std::string gateway_url(const std::string& text) {
  transport::parse_websocket_url(text);
  return text;
}

// Reads a decimal number without regard to the locale. The whole text must be the number: "0.5"
// and "1e3" pass, while " 5" and "+5" do not, since from_chars skips no space and takes no plus
// sign. The other floating-point parsers here build on this one and add their ranges.
double number(const std::string& text) {
  double value = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  const auto [end, ec] = std::from_chars(first, last, value);
  // Three ways to fail: ec for no number at all or one out of range ("1e999"), end != last for
  // text after it ("5s"), and isfinite for "inf" and "nan", which from_chars does read.
  if (ec != std::errc() || end != last || !std::isfinite(value)) refuse("not a number");
  return value;
}

double interval(const std::string& text) {
  // Both ends are allowed, so 0.001 and 3600 pass; 0 and negative numbers are refused.
  const double value = number(text);
  // Shorter passes spin the loop; longer ones are a typo, not a telemetry rate.
  if (!(value >= 0.001 && value <= 3600)) refuse("must be between 0.001 and 3600 seconds");
  return value;
}

// The pause before a reconnection: shorter ones would hammer a Gateway that refuses.
double reconnect_delay(const std::string& text) {
  // RECONNECT_MAX_DELAY is read with this parser too, so the first pause and its ceiling share one
  // range, with 0.1 and 3600 included.
  const double value = number(text);
  if (!(value >= 0.1 && value <= 3600)) refuse("must be between 0.1 and 3600 seconds");
  return value;
}

double share(const std::string& text) {
  // Both ends count: "0" and "1" pass, "1.5" and "-0.1" do not. A percentage such as "50" is
  // refused rather than scaled.
  const double value = number(text);
  if (!(value >= 0 && value <= 1)) refuse("must be a number from 0 to 1");
  return value;
}

// A whole number of at least 1.
std::size_t count(const std::string& text) {
  // For an unsigned type from_chars takes no minus sign, so "-1" is refused instead of wrapping
  // round to a huge count. "1.5" and "1e3" stop at the first character that is no digit and fail
  // on end != last. A number too large for std::size_t sets ec, and "0" parses but fails on value
  // < 1.
  std::size_t value = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  const auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || end != last || value < 1) refuse("must be a whole number of at least 1");
  return value;
}

// The words are compared exactly and in lower case. "TRUE" or "enabled" matches neither list and
// is refused, so a misspelt word is not quietly taken for off.
bool on_or_off(const std::string& text) {
  for (const char* yes : {"1", "true", "yes", "on"})
    if (text == yes) return true;
  for (const char* no : {"0", "false", "no", "off"})
    if (text == no) return false;
  refuse("expected 1/0, true/false, yes/no or on/off");
}

// Checks the file and gives back its path, not its content; whoever uses the setting opens the
// file later. A file that is missing and one without read permission get the same message.
std::string readable_file(const std::string& path) {
  if (::access(path.c_str(), R_OK) != 0) refuse("file cannot be read");
  if (!detail::is_regular_file(path.c_str())) refuse("not a regular file");
  return path;
}

// An unknown name gives an empty optional, which must be refused before it is dereferenced below.
LogLevel log_level(const std::string& text) {
  const auto parsed = parse_log_level(text);
  if (!parsed) refuse("expected DEBUG, INFO, WARNING or ERROR");
  return *parsed;
}

// A bound on DDS samples: Cyclone holds it in 31 bits, and below 64 KiB it would drop
// discovery data as well.
std::size_t sample_bytes(const std::string& text) {
  // Both bounds pass: 65536 is 64 KiB and 2147483647 is 2^31 - 1, the most that 31 bits hold. As
  // in count, a sign, a fraction or a unit after the digits ("8M") is refused.
  std::size_t value = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  const auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || end != last || value < 65536 || value > 2147483647)
    refuse("must be a whole number from 65536 to 2147483647");
  return value;
}

// A speed limit, either way: a positive number.
double speed_limit(const std::string& text) {
  // "0" does not switch the limit off, it is refused; leaving the setting unset is what means no
  // limit. The value is a magnitude, so a negative number is refused as well.
  const double value = number(text);
  if (!(value > 0)) refuse("must be a positive number");
  return value;
}

// The rules for ROS 2 settings live in ros2_node. This function and its neighbours give them the
// form that parsed calls: one const std::string& in, the member's value out.
std::uint32_t domain_id(const std::string& text) { return ros2_node::parse_domain_id(text); }

// A ROS 2 topic name.
std::string topic(const std::string& text) {
  // The check returns nothing, so the name is kept as written; one without a leading "/" is not
  // resolved against ROS_NAMESPACE here.
  ros2_node::check_topic_name(text);
  return text;
}

// ROS_LOCALHOST_ONLY as ROS 2 writes it.
bool zero_or_one(const std::string& text) {
  // Narrower than on_or_off: "true" or "yes" is refused here.
  if (text == "1") return true;
  if (text == "0") return false;
  refuse("expected 1 or 0");
}

std::string discovery_range(const std::string& text) {
  // Checked here but kept as text.
  ros2_node::check_discovery_range(text);
  return text;
}

// The result is a list, not the text; the text_of overload for a list joins it with ";" again for
// display.
std::vector<std::string> static_peers(const std::string& text) { return ros2_node::parse_static_peers(text); }

// Kept as written once the check has passed, and without the namespace, which is a setting of its
// own.
std::string node_name(const std::string& text) {
  ros2_node::check_node_name(text);
  return text;
}

// Keeps what the ros2_node function returns, not the text itself. The qualifier is needed: without
// it the function would call itself without end.
std::string node_namespace(const std::string& text) { return ros2_node::node_namespace(text); }

std::string ros_distro(const std::string& text) {
  // Called for what it refuses, not for its result: the size is dropped, with the cast to show
  // that this is meant, and the release's name is what is stored.
  static_cast<void>(ros2_node::gid_size_for(text));
  return text;
}

// Shared by the four QoS settings (ODOM_QOS, BATTERY_QOS, CAMERA_QOS and CMD_VEL_QOS). The profile
// stays text in Settings, so it is taken apart again where it is used.
std::string topic_qos(const std::string& text) {
  ros2_node::check_topic_qos(text);
  return text;
}

// Text that goes out in DDS strings, which ROS 2's tools read as UTF-8.
std::string utf8_text(const std::string& text) {
  // The same check as for the device id, without the rules for a path.
  check_utf8(text);
  return text;
}

// Runs the parser given as a template argument and puts the setting's name before its refusal:
// "not a number" for INTERVAL becomes "setting INTERVAL: not a number". A new parser must refuse
// with std::invalid_argument: another exception type passes through here and through read_settings
// too, which collects SettingError alone, and so would end the reading at that row.
template <auto parse>
auto parsed(const char* name, const std::string& text) {
  try {
    return parse(text);
  } catch (const std::invalid_argument& e) {
    bad_setting(name, e.what());
  }
}

// A member's value as text, as it would stand in the environment.
std::optional<std::string> text_of(const std::string& value) {
  // An empty text counts as unset, as it does when it is read, so it gives no value rather than an
  // empty one.
  if (value.empty()) return std::nullopt;
  return value;
}
// "1" and "0" are words that both on_or_off and zero_or_one read back.
std::optional<std::string> text_of(bool value) { return value ? "1" : "0"; }
// Uses the JSON writer's form, because the fixed six decimals of std::to_string would show
// 0.0000001 as zero.
std::optional<std::string> text_of(double value) { return wire::to_json(boost::json::value(value)); }
std::optional<std::string> text_of(const std::optional<double>& value) {
  // A member that holds no number gives no text, which keeps "not set" apart from 0.
  if (!value) return std::nullopt;
  return text_of(*value);
}
// Shows the JSON form, so a string held in such a member would appear with its quotes.
std::optional<std::string> text_of(const boost::json::value& value) { return wire::to_json(value); }
std::optional<std::string> text_of(LogLevel value) { return std::string(level_name(value)); }
// A list as ROS 2 writes one in a variable (ROS_STATIC_PEERS): ";" between the entries.
std::optional<std::string> text_of(const std::vector<std::string>& values) {
  // Without this return, front() and std::next below would run on an empty list. Two peers "a" and
  // "b" give "a;b", with no space after the separator, unlike the list of problems in joined.
  if (values.empty()) return std::nullopt;
  std::string text = values.front();
  for (auto it = std::next(values.begin()); it != values.end(); ++it) text += ";" + *it;
  return text;
}
// Takes the integer members of whatever width, such as the counts. A bool is an integral type too,
// but the plain overload above wins for it, since a function that is no template is preferred when
// both match equally well.
template <class Integer>
requires std::is_integral_v<Integer> std::optional<std::string> text_of(Integer value) { return std::to_string(value); }

// The way back from member to text. With the member as a template argument, each instance is a
// plain function that the table can hold; the overload of text_of follows from the member's type.
template <auto member>
std::optional<std::string> show(const Settings& settings) {
  return text_of(settings.*member);
}

// The readers of the table: a setting that may be left unset (or empty) keeps its default.
template <auto member, auto parse>
void read_optional(const char* name, Settings& settings, const Settings::Lookup& lookup) {
  // Unset and empty are treated alike: with INTERVAL= in the environment the member keeps 0.5, the
  // default the constructor gave it. A text of spaces is not empty and goes to the parser. When
  // the parser refuses, the exception leaves before the assignment, so the member keeps its
  // default then too.
  const auto text = lookup(name);
  if (text && !text->empty()) settings.*member = parsed<parse>(name, *text);
}

// For settings without a default: their rows have no .value, so the Settings constructor passes
// over them and does not trip over the refusal below.
template <auto member, auto parse>
void read_required(const char* name, Settings& settings, const Settings::Lookup& lookup) {
  const auto text = lookup(name);
  // An empty value is refused here with the unset one, so that the parser receives text, as its
  // contract says.
  if (!text || text->empty()) bad_setting(name, "required but not set");
  settings.*member = parsed<parse>(name, *text);
}

// Puts reader and display together for one member, so a row cannot read into one member and show
// another. Both are function templates instantiated for that member, which lets the whole table be
// constexpr.
template <auto member, auto parse>
constexpr SettingRow::Read optional{read_optional<member, parse>, show<member>};
template <auto member, auto parse>
constexpr SettingRow::Read required{read_required<member, parse>, show<member>};

// Far more than any key; a bound so that a wrong path (a log) is not read whole.
constexpr std::size_t max_key_file_bytes = 64 * 1024;
// The name under which systemd passes the key (LoadCredential=api_key:...).
constexpr const char* api_key_credential = "api_key";

// Closes a descriptor when its scope ends.
struct Descriptor {
  // Negative when open failed. The object owns the descriptor and must not be copied, since each
  // copy would close it.
  int fd;
  ~Descriptor() {
    // Runs on the exceptions of bad_setting as well, so each way out of key_from_file closes the
    // file. A failed open leaves nothing to close.
    if (fd >= 0) ::close(fd);
  }
};

// The key in a file: its content less one line end. What the file holds is never shown.
// Opened without blocking and checked to be a regular file before it is read: a FIFO
// would otherwise hold start-up until something writes to it.
std::string key_from_file(const std::string& path, const char* setting) {
  // O_CLOEXEC keeps the open key file from being inherited by a program that this process might
  // start.
  const Descriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) bad_setting(setting, "file cannot be read");
  // Checked on the open descriptor, not on the path, so the file that is checked is the file that
  // is read even if the path is replaced in between.
  if (!detail::is_regular_file(file.fd)) bad_setting(setting, "not a regular file");
  // One byte more than is allowed, to tell a full file from one that is too large: 65536 bytes
  // pass, while 65537 or more fill the buffer and are refused below without reading the rest.
  std::string key(max_key_file_bytes + 1, '\0');
  std::size_t size = 0;
  // A read may return fewer bytes than asked for, so the loop goes on until the buffer is full or
  // a read returns 0, the end of the file.
  while (size < key.size()) {
    const ssize_t got = ::read(file.fd, key.data() + size, key.size() - size);
    // A signal interrupted the read before it gave any data; this is no failure of the file, so
    // the read is tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) bad_setting(setting, "file cannot be read");
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
  }
  // Cuts off the zero bytes that no read has filled; they would otherwise become part of the key.
  key.resize(size);
  if (key.size() > max_key_file_bytes) bad_setting(setting, "file is too large for a key");
  // The order matters: "k\r\n" loses first the "\n" and then the "\r". One line end goes, no more,
  // so "k\n\n" still holds a "\n" and is refused below. Spaces at either end are kept as part of
  // the key.
  if (key.ends_with('\n')) key.pop_back();
  if (key.ends_with('\r')) key.pop_back();
  if (key.find_first_of("\r\n") != std::string::npos) bad_setting(setting, "file holds more than one line");
  // May be empty, for an empty file or one with a line end alone. The caller decides what that
  // means: an error for API_KEY_FILE, no key for the credential.
  return key;
}

// API_KEY itself, or read from the file API_KEY_FILE names, or from the systemd credential
// api_key, so that the key need not stand in an environment file. An empty credential counts
// as none.
// The key as API_KEY, API_KEY_FILE or the credential gives it; then checked, naming the setting
// without its value.
void api_key_from(const char* name, Settings& settings, const Settings::Lookup& lookup);

// Checks after api_key_from has chosen the source, so one check covers all three. The message
// names API_KEY even when the key came from a file or the credential.
void api_key(const char* name, Settings& settings, const Settings::Lookup& lookup) {
  api_key_from(name, settings, lookup);
  try {
    check_utf8(settings.API_KEY);  // the auth message carries it
  } catch (const std::invalid_argument& e) {
    bad_setting(name, e.what());
  }
}

void api_key_from(const char* name, Settings& settings, const Settings::Lookup& lookup) {
  const auto key = lookup(name);
  // API_KEY_FILE has a row without a reader in the table, so this is the place where it takes
  // effect.
  const auto file = lookup("API_KEY_FILE");
  const bool has_key = key && !key->empty();
  const bool has_file = file && !file->empty();
  // The two explicit settings have no order of precedence, so setting both is an error. The
  // credential ranks below them: it is looked at when neither is set, and having it beside one of
  // them is no conflict.
  if (has_key && has_file) bad_setting(name, "set either API_KEY or API_KEY_FILE, not both");
  if (has_key) {
    settings.API_KEY = *key;
    // Tells where the key came from, not the key, and is set together with it in each of the three
    // branches.
    settings.api_key_source = "API_KEY";
    return;
  }
  if (has_file) {
    std::string from_file = key_from_file(*file, "API_KEY_FILE");
    // The setting names this file outright, so an empty one is an error here, while an empty
    // credential below is passed over.
    if (from_file.empty()) bad_setting("API_KEY_FILE", "file is empty");
    settings.API_KEY = std::move(from_file);
    settings.api_key_source = "the file " + *file + " (API_KEY_FILE)";
    return;
  }
  // systemd sets this variable for a service that is given credentials. It is asked of the same
  // lookup as the settings, so a caller with a lookup of its own decides about the credential too.
  if (const auto credentials = lookup("CREDENTIALS_DIRECTORY"); credentials && !credentials->empty()) {
    const std::string path = *credentials + "/" + api_key_credential;
    // F_OK asks whether the file exists, not whether it can be read. A credential that is there
    // but unreadable thus reaches key_from_file and is reported, instead of passing for a missing
    // one.
    if (::access(path.c_str(), F_OK) == 0) {
      std::string from_credential = key_from_file(path, "API_KEY (credential api_key)");
      if (!from_credential.empty()) {
        settings.API_KEY = std::move(from_credential);
        settings.api_key_source = "the systemd credential api_key";
        return;
      }
    }
  }
  // Reached when no source gave a key, which includes a credential that exists but is empty.
  bad_setting(name, "required but not set (nor API_KEY_FILE, nor the credential api_key)");
}

// The systemd credential that may hold the client certificate's key (LoadCredential=client_key:...).
constexpr const char* client_key_credential = "client_key";

// GATEWAY_CLIENT_CERT and its key, GATEWAY_CLIENT_KEY or the credential client_key, both or
// none. Checked as a connection would load them, and for expiry, by the TLS module (it alone
// has OpenSSL; a client certificate is of use to wss:// only, which opens it anyway), so that
// they are refused at start with the other settings rather than at every connection.
void client_identity(const char* name, Settings& settings, const Settings::Lookup& lookup) {
  using transport::joined;
  // Both values are paths of files, and a setting that is empty counts as not given.
  // GATEWAY_CLIENT_KEY is read here because its own row has no reader.
  const auto certificate = lookup(name);
  std::optional<std::string> key = lookup("GATEWAY_CLIENT_KEY");
  // The name that messages give the key's source. It is extended when the credential is used, to
  // "GATEWAY_CLIENT_KEY (credential client_key)", so that a person knows which file is meant.
  std::string key_setting = "GATEWAY_CLIENT_KEY";
  const bool has_certificate = certificate && !certificate->empty();
  bool has_key = key && !key->empty();
  // An explicit GATEWAY_CLIENT_KEY wins, and the credential is then not looked at. Having both is
  // no error, unlike API_KEY together with API_KEY_FILE.
  if (const auto credentials = lookup("CREDENTIALS_DIRECTORY"); !has_key && credentials && !credentials->empty()) {
    std::string path = joined({*credentials, "/", client_key_credential});
    if (::access(path.c_str(), F_OK) == 0) {
      // Stores the path of the credential, as GATEWAY_CLIENT_KEY would give it; api_key_from
      // stores the content instead.
      key = std::move(path);
      has_key = true;
      key_setting = joined({key_setting, " (credential ", client_key_credential, ")"});
    }
  }
  // Without either there is no client identity, and the TLS module is not loaded for the check.
  if (!has_certificate && !has_key) return;
  // A client_key credential on its own leads here too: a service that is given one must also set
  // GATEWAY_CLIENT_CERT.
  if (!has_certificate) bad_setting(name, joined({"required with ", key_setting}));
  if (!has_key) bad_setting("GATEWAY_CLIENT_KEY", "required with GATEWAY_CLIENT_CERT");
  transport::ClientIdentityProblems problems;
  try {
    // Dereferencing both is valid here: the tests above have returned or thrown unless certificate
    // and key are present.
    problems = transport::load_tls_module().check_client_identity(*certificate, *key);
  } catch (const transport::ConnectionError& e) {
    // A ConnectionError is no SettingError, so without this conversion it would leave
    // read_settings at once and hide the problems of the other settings.
    bad_setting(name, joined({"cannot be checked: ", e.what()}));
  }
  // Certificate and key can both be at fault. Each problem goes under its own setting's name and
  // they are thrown together, which bad_setting, with its single problem, cannot do.
  std::vector<std::string> found;
  if (!problems.certificate.empty()) found.push_back(joined({"setting ", name, ": ", problems.certificate}));
  if (!problems.key.empty()) found.push_back(joined({"setting ", key_setting, ": ", problems.key}));
  if (!found.empty()) throw SettingError(std::move(found));
  // Assigned last, after all checks, so this function sets both members or neither.
  settings.GATEWAY_CLIENT_CERT = *certificate;
  settings.GATEWAY_CLIENT_KEY = *key;
}

// A variable as curl reads its proxy settings: the lower-case name first, then the upper-case
// one; an empty value counts as unset. The name it was found under, and its value.
std::optional<std::pair<std::string, std::string>> either_case(const char* upper, const Settings::Lookup& lookup) {
  // Makes "http_proxy" from "HTTP_PROXY": only A to Z change and the underscore stays. The string
  // must live as long as the loop below, which holds a pointer into it.
  std::string lower = upper;
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  // An empty lower-case variable does not hide the upper-case one: with http_proxy set to nothing
  // and HTTP_PROXY set, the latter is used. When both hold text, the lower-case one wins.
  for (const char* name : {lower.c_str(), upper}) {
    if (auto text = lookup(name); text && !text->empty()) return std::pair{std::string(name), std::move(*text)};
  }
  return std::nullopt;
}

// HTTP_PROXY (ws://) or HTTPS_PROXY (wss://): checked here, parsed again when it is used.
// Unlike curl, HTTP_PROXY counts in upper case too: curl leaves it out because a CGI
// program's environment carries a request's "Proxy:" header under that name, and the bridge
// never runs as one.
std::string proxy_text(const char* name, const Settings::Lookup& lookup) {
  // No variable, or an empty one, gives an empty text, which stands for no proxy.
  auto found = either_case(name, lookup);
  if (!found) return {};
  try {
    transport::parse_proxy_url(found->second);
  } catch (const std::invalid_argument& e) {
    // Names the variable that was found, so an error in http_proxy is not blamed on HTTP_PROXY.
    bad_setting(found->first, e.what());
  }
  // The explicit move is needed because a member of found is not moved by a return on its own, as
  // a local variable would be.
  return std::move(found->second);
}

// One reader for HTTP_PROXY and HTTPS_PROXY, told apart by the member. It assigns in any case, so
// an unset variable stores an empty text.
template <auto member>
void proxy(const char* name, Settings& settings, const Settings::Lookup& lookup) {
  settings.*member = proxy_text(name, lookup);
}

// Any list: curl passes over an entry it cannot use.
void no_proxy(const char* name, Settings& settings, const Settings::Lookup& lookup) {
  // Stored without a check, so a malformed entry does not show up at start. When neither variable
  // holds text the member stays as it was.
  if (const auto found = either_case(name, lookup)) settings.NO_PROXY = found->second;
}

// The ceiling of the back-off, read after RECONNECT_DELAY: it cannot be below it.
void reconnect_max_delay(const char* name, Settings& settings, const Settings::Lookup& lookup) {
  const auto text = lookup(name);
  // Unset or empty leaves the member as it was, and the comparison with RECONNECT_DELAY is
  // skipped.
  if (!text || text->empty()) return;
  const double value = parsed<reconnect_delay>(name, *text);
  // With RECONNECT_DELAY at 10, a ceiling of 8 is refused and one of 10 is accepted. The
  // comparison uses whatever the member holds: with RECONNECT_DELAY unset or refused that is its
  // default of 5.0, so a ceiling of 3 is then refused as well.
  if (value < settings.RECONNECT_DELAY) bad_setting(name, "must not be less than RECONNECT_DELAY");
  settings.RECONNECT_MAX_DELAY = value;
}

using S = Settings;

// Every setting, once. A new one is a member of Settings and a row here, with a parser of
// its own when none above fits; --help, the defaults, the reading and the README's table
// (halvane_ros2_bridge/tools/: the test settings_table_test keeps it equal) follow.
constexpr SettingRow rows[] = {
    {.name = "DEVICE_ID",
     .read = required<&S::DEVICE_ID, device_id>,
     .bridge_text = true,
     .unset = "(required)",
     .unset_md = "required",
     .help = "the robot's identity at the Gateway; it stands in the endpoint's path as it is (\"/\" too)",
     .meaning = "the robot's identity at the Gateway, in UTF-8; it stands unescaped in the endpoint's path, `/` "
                "included (`site-a/robot-1`: `/ws/site-a/robot-1`), so it must not hold a space, a control "
                "character, `?` or `#`, nor be or contain a `.` or `..` segment"},
    {.name = "GATEWAY_URL",
     .read = required<&S::GATEWAY_URL, gateway_url>,
     .bridge_text = true,
     .unset = "(required)",
     .unset_md = "required",
     .help = "the Gateway's base URL, ws://host[:port][/path] or wss://...",
     .meaning = "the Gateway's base URL: `ws://host[:port][/path]` or `wss://...`"},
    {.name = "API_KEY",
     .read = api_key,
     .bridge_text = true,
     .unset = "(required, or API_KEY_FILE)",
     .unset_md = "required (or `API_KEY_FILE`, or the credential)",
     .help = "the key sent in the auth message; never logged (an echo is masked when it has 8 characters or more)",
     .meaning = "sent in the auth message; never logged (an echo of it is masked when it has 8 characters or more)"},
    {.name = "API_KEY_FILE",  // read with API_KEY
     .unset = "the credential api_key, if any",
     .unset_md = "the systemd credential `api_key`, if any",
     .help = "a file that holds the key instead (one line); under systemd, LoadCredential=api_key:...",
     .meaning = "a file that holds the key (one line) instead of `API_KEY`; not both; a regular file (a FIFO or a "
                "device is refused)"},
    {.name = "MODE",
     .read = optional<&S::MODE, any_text>,
     .bridge_text = true,
     .value = "rclpy",
     .help = "rclpy or rosbridge: status from the ROS 2 node; anything else: simulated status",
     .meaning = "`rclpy` or `rosbridge`: start the ROS 2 node and take status from it; any other value: simulated "
                "status only, with a warning at start (`MODE \"rcply\" is neither rclpy nor rosbridge: the status "
                "is simulated`)"},
    {.name = "INTERVAL",
     .read = optional<&S::INTERVAL, interval>,
     .value = "0.5",
     .help = "seconds between telemetry passes (0.001-3600)",
     .meaning = "seconds between telemetry passes, from 0.001 to 3600"},
    {.name = "RECONNECT_DELAY",
     .read = optional<&S::RECONNECT_DELAY, reconnect_delay>,
     .value = "5.0",
     .help = "seconds before a new connection attempt after a failed one (0.1-3600)",
     .meaning = "seconds before the next connection attempt after a failed one, and after a connection that ended "
                "within 5 s of opening (a connection that lived longer is followed by a new one at once); from 0.1 "
                "to 3600"},
    {.name = "RECONNECT_MAX_DELAY",
     .read = {reconnect_max_delay, show<&S::RECONNECT_MAX_DELAY>},
     .unset = "RECONNECT_DELAY (no growth)",
     .unset_md = "`RECONNECT_DELAY`: no growth",
     .help = "seconds: the pause doubles with each failed attempt in a row up to this (from RECONNECT_DELAY to 3600)",
     .meaning = "the ceiling of the back-off, from `RECONNECT_DELAY` to 3600 seconds: each failed attempt in a row "
                "doubles the pause up to it, and a connection that lived 30 s starts again from `RECONNECT_DELAY`"},
    {.name = "RECONNECT_JITTER",
     .read = optional<&S::RECONNECT_JITTER, share>,
     .value = "0.0",
     .help = "0-1: the share of each pause drawn at random, so that a fleet does not reconnect in lockstep",
     .meaning = "from 0 to 1: the share of each pause that is drawn at random, so that robots that lost the Gateway "
                "together do not come back together (`0.5`: from half the pause to all of it; `1`: from none to all "
                "of it)"},
    {.name = "ROTATION_SCALE",
     .read = optional<&S::ROTATION_SCALE, number>,
     .value = "1.0",
     .help = "rotation calibration factor until the Gateway sends one"},
    {.name = "DISTANCE_SCALE",
     .read = optional<&S::DISTANCE_SCALE, number>,
     .value = "1.0",
     .help = "distance calibration factor until the Gateway sends one"},
    {.name = "SKILLS_LIBRARY",
     .read = optional<&S::SKILLS_LIBRARY, any_text>,
     .unset = HALVANE_DEFAULT_SKILLS_LIBRARY " from the executable's directory",
     // This build's path above; the README's holds for every architecture.
     .unset_md = "the sample plugin, `../lib/<triplet>/halvane_ros2_bridge/libhalvane_ros2_skills.so` from the "
                 "executable's directory (`<triplet>` the multiarch one: `x86_64-linux-gnu`, `arm-linux-gnueabihf`)",
     .help = "the skills plugins, paths separated by \":\"; one that is missing or cannot be used is left out",
     .meaning = "the skills plugins, paths separated by `:` (see docs/skills.md); a path that does not exist is left "
                "out with a warning; a plugin that cannot be used (not a regular file, not a shared library, no entry "
                "point, another skills API) is left out with an error line, also in systemd's status, and the bridge "
                "runs without its skills; two plugins that declare one command type stop start-up (exit code 2)"},
    {.name = "GATEWAY_CA_FILE",
     .read = optional<&S::GATEWAY_CA_FILE, readable_file>,
     .unset = "the system's CA store",
     .help = "PEM file of CA certificates for wss://",
     .meaning = "PEM file of CA certificates for `wss://`, a regular file"},
    {.name = "GATEWAY_CLIENT_CERT",
     .read = client_identity,
     .unset = "(none)",
     .unset_md = "none",
     .help = "PEM client certificate (its chain after it) that wss:// shows a Gateway; with GATEWAY_CLIENT_KEY",
     .meaning = "PEM file of the client certificate (its chain after it) that `wss://` shows a Gateway that asks "
                "for one (mutual TLS); with `GATEWAY_CLIENT_KEY`. A file that cannot be read, holds no "
                "certificate, or whose certificate has expired stops start-up (exit code 2)"},
    {.name = "GATEWAY_CLIENT_KEY",  // read with GATEWAY_CLIENT_CERT
     .unset = "the credential client_key, if any",
     .unset_md = "the systemd credential `client_key`, if any",
     .help = "PEM file of its key, without a passphrase; under systemd, LoadCredential=client_key:...",
     .meaning = "PEM file of the key of `GATEWAY_CLIENT_CERT`, without a passphrase; a key that is not that "
                "certificate's stops start-up (exit code 2)"},
    {.name = "HTTP_PROXY",
     .read = proxy<&S::HTTP_PROXY>,
     .unset = "(none)",
     .unset_md = "none",
     .help = "proxy for ws://, http://[user:password@]host[:port]; http_proxy first, as curl reads it",
     .meaning = "an HTTP proxy for `ws://`: `http://[user:password@]host[:port]` (no scheme: `http://`; no "
                "port: 1080), through which a CONNECT tunnel carries the connection; `http_proxy` first, as curl "
                "reads it"},
    {.name = "HTTPS_PROXY",
     .read = proxy<&S::HTTPS_PROXY>,
     .unset = "(none)",
     .unset_md = "none",
     .help = "proxy for wss://, as HTTP_PROXY; https_proxy first",
     .meaning = "an HTTP proxy for `wss://`, as `HTTP_PROXY`; TLS runs inside the tunnel, with the Gateway; "
                "`https_proxy` first"},
    {.name = "NO_PROXY",
     .read = no_proxy,
     .unset = "(none)",
     .unset_md = "none",
     .help = "Gateway hosts reached without a proxy: host names, domains, IP addresses, CIDR networks, or *",
     .meaning = "Gateway hosts reached without a proxy, separated by commas: host names, domains (`example.com` "
                "or `.example.com`: it and the names below it), IP addresses, networks (`10.0.0.0/8`), or `*` "
                "for all; loopback only when listed; `no_proxy` first"},
    {.name = "PERMESSAGE_DEFLATE",
     .read = optional<&S::PERMESSAGE_DEFLATE, on_or_off>,
     .value = "0",
     .help = "1 to offer WebSocket compression (costly for camera frames)",
     .meaning = "`1` offers WebSocket compression; it costs much CPU on camera frames"},
    {.name = "MAX_CONTEXT_BYTES",
     .read = optional<&S::MAX_CONTEXT_BYTES, count>,
     .value = "1048576",
     .help = "the most the merged Gateway context may take as JSON; beyond it a welcome's context replaces it",
     .meaning = "the most the merged Gateway context may take as JSON text; a welcome that would make it larger "
                "replaces it with its own context alone (logged as a warning), which the 1 MiB message bound holds"},
    {.name = "MAX_BACKGROUND_COMMANDS",
     .read = optional<&S::MAX_BACKGROUND_COMMANDS, count>,
     .value = "1000",
     .help = "long commands running at once; one more is answered with an error",
     .meaning = "long commands (MOVE, GO_TO_LOCATION, ...) running at once; one more is answered at once with "
                "`{\"status\": \"error\", \"message\": ...}`"},
    {.name = "MAX_PENDING_SERVICE_REQUESTS",
     .read = optional<&S::MAX_PENDING_SERVICE_REQUESTS, count>,
     .value = "1000",
     .help = "service requests awaiting their answers; one more fails with an error",
     .meaning = "service requests awaiting their answers; one more fails at once with \"service request failed: "
                "...\""},
    {.name = "MAX_OUTBOUND_BYTES",
     .read = optional<&S::MAX_OUTBOUND_BYTES, count>,
     .value = "4194304",
     .help = "what may wait to be sent; over it status and frames are shed, responses wait for room",
     .meaning = "bytes that may wait behind a Gateway that does not read; over it status updates and frames are shed "
                "(only the newest of each is kept), and a command response or service request waits for room, holding "
                "back the command run or call that sent it"},
    {.name = "STOP_ON_DISCONNECT",
     .read = optional<&S::STOP_ON_DISCONNECT, on_or_off>,
     .value = "0",
     .help = "1: when the Gateway connection ends, cancel the commands that drive the robot and stop it",
     .meaning = "`1`: when the Gateway connection ends, every running command that drives the robot (those a "
                "plugin declares so: the sample MOVE and TURN) is cancelled without an answer and a zero velocity "
                "goes out at once; `0` lets a motion run its course without the Gateway"},
    {.name = "ROS_DOMAIN_ID",
     .read = optional<&S::ROS_DOMAIN_ID, domain_id>,
     .value = "0",
     .help = "the DDS domain of the robot's ROS 2 nodes (0-232), the same as theirs",
     .meaning = "the DDS domain of the robot's ROS 2 nodes (0-232): the same value as theirs"},
    {.name = "ROS_LOCALHOST_ONLY",
     .read = optional<&S::ROS_LOCALHOST_ONLY, zero_or_one>,
     .value = "0",
     .help = "1: discovery on this host only, whatever ROS_AUTOMATIC_DISCOVERY_RANGE and ROS_STATIC_PEERS say",
     .meaning = "`1`: discovery `LOCALHOST`, and `ROS_AUTOMATIC_DISCOVERY_RANGE` and `ROS_STATIC_PEERS` are ignored "
                "(with a warning when they say otherwise), as ROS 2 Jazzy does; deprecated there, Humble's only "
                "way"},
    {.name = "ROS_AUTOMATIC_DISCOVERY_RANGE",
     .read = optional<&S::ROS_AUTOMATIC_DISCOVERY_RANGE, discovery_range>,
     .value = "LOCALHOST",
     .help = "LOCALHOST (this host), SUBNET (multicast), OFF (this process) or SYSTEM_DEFAULT (Cyclone DDS's own)",
     .meaning = "how far the node looks for the robot's nodes: `LOCALHOST` this host only (not ROS 2's default, "
                "`SUBNET`: a bridge that talks to the cloud sees its own computer unless told otherwise), `SUBNET` "
                "every host that multicast reaches, `OFF` no other process, `SYSTEM_DEFAULT` Cyclone DDS's defaults "
                "(see Connecting your robot)"},
    {.name = "ROS_STATIC_PEERS",
     .read = optional<&S::ROS_STATIC_PEERS, static_peers>,
     .unset = "(none)",
     .unset_md = "none",
     .help = "hosts or addresses separated by ';' that discovery reaches as well (with LOCALHOST or SUBNET)",
     .meaning = "hosts or addresses separated by `;` (`192.168.1.20;robot.local`) that discovery reaches besides its "
                "range, with `LOCALHOST` and `SUBNET`; ignored with a warning with `OFF` and `SYSTEM_DEFAULT`"},
    {.name = "ROS_NODE_NAME",
     .read = optional<&S::ROS_NODE_NAME, node_name>,
     .value = "halvane_bridge",
     .help = "the node's name as ros2 node list shows it",
     .meaning = "the node's name as `ros2 node list` shows it: letters, digits and `_`, not starting with a digit"},
    {.name = "ROS_NAMESPACE",
     .read = optional<&S::ROS_NAMESPACE, node_namespace>,
     .value = "/",
     .help = "the node's namespace; topic names without a leading / are in it",
     .meaning = "the node's namespace (`/robot1`); topic names without a leading `/` are resolved in it"},
    {.name = "ROS_DISTRO",
     .read = optional<&S::ROS_DISTRO, ros_distro>,
     .value = "jazzy",
     .help = "the robot's ROS 2 release (humble, iron, jazzy, kilted, rolling): the layout of the graph its tools read",
     .meaning = "the robot's ROS 2 release (`humble`, `iron`, `jazzy`, `kilted`, `lyrical`, `rolling`; set in every "
                "sourced ROS 2 environment, not in a service's): up to Humble, ROS 2's tools read 24-byte GIDs on "
                "`ros_discovery_info`, from Iron on 16-byte ones, and a sample of the other layout hides the node "
                "from `ros2 node list`"},
    {.name = "ODOM_TOPIC",
     .read = optional<&S::ODOM_TOPIC, topic>,
     .value = "/odom",
     .help = "nav_msgs/Odometry: the status's pose and velocities",
     .meaning = "`nav_msgs/Odometry`: the status's pose and velocities"},
    {.name = "ODOM_QOS",
     .read = optional<&S::ODOM_QOS, topic_qos>,
     .value = "best_effort,volatile,1",
     .help = "the odometry reader's QoS: reliability,durability,depth",
     .meaning = "the odometry reader's QoS: `reliability,durability,depth`, with `reliable` or `best_effort`, "
                "`volatile` or `transient_local`, and a depth from 1 or `keep_all`"},
    {.name = "BATTERY_TOPIC",
     .read = optional<&S::BATTERY_TOPIC, topic>,
     .value = "/battery_state",
     .help = "sensor_msgs/BatteryState: the status's battery",
     .meaning = "`sensor_msgs/BatteryState`: the status's battery"},
    {.name = "BATTERY_QOS",
     .read = optional<&S::BATTERY_QOS, topic_qos>,
     .value = "best_effort,volatile,1",
     .help = "the battery reader's QoS, as ODOM_QOS"},
    {.name = "CAMERA_TOPIC",
     .read = optional<&S::CAMERA_TOPIC, topic>,
     .value = "/camera/image_raw/compressed",
     .help = "sensor_msgs/CompressedImage (JPEG): the camera",
     .meaning = "`sensor_msgs/CompressedImage` in JPEG: the camera"},
    {.name = "CAMERA_RAW_TOPIC",
     .read = optional<&S::CAMERA_RAW_TOPIC, topic>,
     .unset = "(none)",
     .unset_md = "none",
     .help = "sensor_msgs/Image (rgb8, bgr8, mono8) in place of CAMERA_TOPIC, encoded to JPEG here",
     .meaning = "`sensor_msgs/Image` (rgb8, bgr8, mono8) in place of `CAMERA_TOPIC`, encoded to JPEG by the bridge"},
    {.name = "CAMERA_QOS",
     .read = optional<&S::CAMERA_QOS, topic_qos>,
     .value = "best_effort,volatile,1",
     .help = "the camera reader's QoS, as ODOM_QOS"},
    {.name = "CMD_VEL_TOPIC",
     .read = optional<&S::CMD_VEL_TOPIC, topic>,
     .value = "/cmd_vel",
     .help = "geometry_msgs/Twist: where velocity commands go",
     .meaning = "`geometry_msgs/Twist` (or `TwistStamped`): where velocity commands go"},
    {.name = "CMD_VEL_QOS",
     .read = optional<&S::CMD_VEL_QOS, topic_qos>,
     .value = "reliable,volatile,10",
     .help = "the velocity writer's QoS, as ODOM_QOS",
     .meaning = "the velocity writer's QoS, as `ODOM_QOS`; ROS 2's default profile"},
    {.name = "CMD_VEL_STAMPED",
     .read = optional<&S::CMD_VEL_STAMPED, on_or_off>,
     .value = "0",
     .help = "1: velocities as geometry_msgs/TwistStamped (Jazzy's diff_drive_controller, Nav2)",
     .meaning = "`1`: velocities as `geometry_msgs/TwistStamped`, stamped with the time they are sent, as ROS 2 "
                "Jazzy's diff_drive_controller and Nav2 take them"},
    {.name = "CMD_VEL_FRAME_ID",
     .read = optional<&S::CMD_VEL_FRAME_ID, utf8_text>,
     .value = "base_link",
     .help = "the frame_id of stamped velocities",
     .meaning = "the `header.frame_id` of stamped velocities"},
    {.name = "MAX_CAMERA_BYTES",
     .read = optional<&S::MAX_CAMERA_BYTES, sample_bytes>,
     .value = "8388608",
     .help = "the largest DDS sample the ROS 2 node takes (camera images are the largest); larger ones are dropped",
     .meaning = "the largest DDS sample the ROS 2 node takes, 65536 to 2147483647 bytes; camera images are the "
                "largest, and a larger one is dropped as it arrives, before it is reassembled, with a warning (see "
                "Connecting your robot)"},
    {.name = "MAX_LINEAR_SPEED",
     .read = optional<&S::MAX_LINEAR_SPEED, speed_limit>,
     .unset = "(no limit)",
     .unset_md = "no limit",
     .help = "m/s: the sample skills' MOVE drives no faster, either way",
     .meaning = "m/s: the sample skills' MOVE drives no faster, forward or back (see Connecting your robot)"},
    {.name = "MAX_ANGULAR_SPEED",
     .read = optional<&S::MAX_ANGULAR_SPEED, speed_limit>,
     .unset = "(no limit)",
     .unset_md = "no limit",
     .help = "rad/s: the sample skills' TURN turns no faster, either way"},
    {.name = "CYCLONEDDS_URI",  // read by Cyclone DDS itself
     .unset = "the built-in one",
     .help =
         "Cyclone DDS's own: a configuration (XML or file://) in place of the built-in one and of the ROS_ discovery "
         "settings",
     .meaning = "Cyclone DDS's own variable: a configuration (XML or `file://`) in place of the built-in one, "
                "`ROS_AUTOMATIC_DISCOVERY_RANGE`, `ROS_STATIC_PEERS` and `ROS_LOCALHOST_ONLY` included (see "
                "Connecting your robot)"},
    {.name = "LOG_LEVEL",
     .read = optional<&S::LOG_LEVEL, log_level>,
     .value = "INFO",
     .help = "DEBUG, INFO, WARNING or ERROR: the least severe lines that are written",
     .meaning = "`DEBUG`, `INFO`, `WARNING` or `ERROR`: the least severe lines written"},
};

// Reads each setting of the table in turn and keeps what it refuses, so that one bad
// setting does not hide the next: a person fixes them all in one go.
Settings read_settings(const Settings::Lookup& lookup, bool with_bridge_texts) {
  // Already holds the defaults, put there by the constructor; the loop changes the members for
  // which the lookup has a value.
  Settings settings;
  std::vector<std::string> problems;
  for (const SettingRow& row : rows) {
    // Rows without a reader (API_KEY_FILE, GATEWAY_CLIENT_KEY, CYCLONEDDS_URI) are there for the
    // documentation: the first two are read with another row, the last by Cyclone DDS. Rows marked
    // bridge_text are passed over on request, so that a caller without a Gateway is not asked for
    // the required ones.
    if (!row.read || (row.bridge_text && !with_bridge_texts)) continue;
    try {
      row.read(row.name, settings, lookup);
    } catch (const SettingError& e) {
      // One row can bring several problems, as client_identity does, so the whole list is appended
      // in the order of the table.
      problems.insert(problems.end(), e.problems().begin(), e.problems().end());
    }
  }
  // Settings are returned when no row was refused, and not otherwise, so a caller does not get a
  // half-read set.
  if (!problems.empty()) throw SettingError(std::move(problems));
  return settings;
}

std::optional<std::string> from_environment_variable(const char* name) {
  // Copied into a std::string below because a later change of the environment may invalidate the
  // pointer. A variable that is set but empty gives an empty string, which the readers treat as
  // unset.
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace

// Takes the defaults from the table through the same readers as a user's values. A default must
// therefore pass its own parser, or the construction of any Settings would throw a SettingError.
// Members whose row has no .value keep what their declaration gives them.
Settings::Settings() {
  for (const SettingRow& row : rows) {
    if (!row.read || !row.value) continue;
    const std::string value = row.value;
    // This lookup ignores the name it is asked for and answers with the row's default. That suits
    // a reader that asks for its own name, as the optional ones do; a reader that asks for others
    // too, such as api_key, would get the same text for each, so its row must not have a .value.
    row.read(row.name, *this, [&value](const char*) -> std::optional<std::string> { return value; });
  }
}

// Throws a SettingError when DEVICE_ID, GATEWAY_URL or the API key is missing, together with the
// problems of the other rows.
Settings Settings::from_lookup(const Lookup& lookup) { return read_settings(lookup, true); }

// Leaves out DEVICE_ID, GATEWAY_URL, API_KEY and MODE, the rows marked bridge_text. MODE thus
// keeps its default even when the lookup has a value for it. The other rows are checked as usual
// and can still throw.
Settings Settings::optional_from_lookup(const Lookup& lookup) { return read_settings(lookup, false); }

// Reads the variables at the moment of the call; later changes to the environment do not reach the
// returned Settings.
Settings Settings::from_environment() { return from_lookup(from_environment_variable); }

Settings Settings::optional_from_environment() { return optional_from_lookup(from_environment_variable); }

// The span points at the constexpr table, which exists for the whole run, so callers may keep it.
std::span<const SettingRow> settings_table() { return rows; }

// Finds the row by its exact name and formats the member's present value, which is the default if
// nothing was read. An empty result has three causes: no such setting, a row without a show
// function, or a member that counts as unset.
std::optional<std::string> setting_text(const Settings& settings, std::string_view name) {
  for (const SettingRow& row : rows) {
    // The test is needed because rows such as CYCLONEDDS_URI have nothing to show, and calling a
    // null function would crash.
    if (name == row.name) return row.read.show ? row.read.show(settings) : std::nullopt;
  }
  return std::nullopt;
}

}  // namespace halvane_ros2_bridge
