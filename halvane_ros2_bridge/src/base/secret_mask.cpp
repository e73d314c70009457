#include "base/secret_mask.hpp"

#include "base/json_string.hpp"
#include "base/url.hpp"
#include "halvane_ros2_bridge/base/log.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace halvane_ros2_bridge {
namespace {

// A cut secret shorter than this at the end of a message is not masked: too short to tell
// from ordinary text, and too short to give much away.
constexpr std::size_t min_masked_prefix = 4;

// What shows in place of a secret.
constexpr std::string_view stars = "***";
// The reading of a line longer than this is not kept for the next line.
constexpr std::size_t max_kept_read = 4096;

// Length of the longest beginning of `secret`, at least min_masked_prefix long and shorter
// than the whole, that ends `text` and starts at `not_before` or later; 0 when none does.
std::size_t cut_secret_at_end(std::string_view text, std::string_view secret, std::size_t not_before = 0) {
  if (secret.size() <= min_masked_prefix || text.size() < not_before + min_masked_prefix) return 0;
  const std::size_t longest = std::min(secret.size() - 1, text.size() - not_before);
  for (std::size_t length = longest; length >= min_masked_prefix; --length) {
    if (text.back() == secret[length - 1] && text.ends_with(secret.substr(0, length))) return length;
  }
  return 0;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// How `count` hex digits at text[at] read: the value, or -1 when one is not a digit, or -2
// when the text ends before them and what there is are digits (an escape the line cut).
long read_hex(std::string_view text, std::size_t at, std::size_t count) {
  long value = 0;
  for (std::size_t k = 0; k < count; ++k) {
    if (at + k >= text.size()) return -2;
    const int digit = hex_digit(text[at + k]);
    if (digit < 0) return -1;
    value = value << 4 | digit;
  }
  return value;
}

// One step of reading the text of a JSON string as written in a line: `taken` bytes of the
// line that read as `size` bytes; `taken` 0 for an escape that the line's end cuts.
struct ReadStep {
  std::size_t taken = 0;
  std::size_t size = 0;
  std::array<char, 4> bytes{};
};

ReadStep one_byte(std::size_t taken, char byte) {
  ReadStep step{taken, 1, {}};
  step.bytes[0] = byte;
  return step;
}

// UTF-8 of `code`; a lone surrogate in its three-byte form, as the JSON reader keeps it.
ReadStep code_point(std::size_t taken, std::uint32_t code) {
  ReadStep step{taken, 0, {}};
  const auto put = [&step](std::uint32_t byte) { step.bytes[step.size++] = static_cast<char>(byte); };
  if (code < 0x80) {
    put(code);
  } else if (code < 0x800) {
    put(0xC0 | code >> 6);
    put(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    put(0xE0 | code >> 12);
    put(0x80 | (code >> 6 & 0x3F));
    put(0x80 | (code & 0x3F));
  } else {
    put(0xF0 | code >> 18);
    put(0x80 | (code >> 12 & 0x3F));
    put(0x80 | (code >> 6 & 0x3F));
    put(0x80 | (code & 0x3F));
  }
  return step;
}

// Reads what starts at text[i]: a byte as it stands, or an escape of JSON (\" \\ \/ \b \f
// \n \r \t \uXXXX, a surrogate pair as one character) or of the line itself (\xNN for a
// byte, \n, \r, \t). A backslash that starts neither stands for itself.
ReadStep read_step(std::string_view text, std::size_t i) {
  if (text[i] != '\\') return one_byte(1, text[i]);
  if (i + 1 == text.size()) return {};
  const char c = text[i + 1];
  switch (c) {
    case '"':
    case '\\':
    case '/':
      return one_byte(2, c);
    case 'b':
      return one_byte(2, '\b');
    case 'f':
      return one_byte(2, '\f');
    case 'n':
      return one_byte(2, '\n');
    case 'r':
      return one_byte(2, '\r');
    case 't':
      return one_byte(2, '\t');
    case 'x': {
      const long value = read_hex(text, i + 2, 2);
      if (value == -2) return {};
      return value < 0 ? one_byte(1, '\\') : one_byte(4, static_cast<char>(value));
    }
    case 'u': {
      const long high = read_hex(text, i + 2, 4);
      if (high == -2) return {};
      if (high < 0) return one_byte(1, '\\');
      if (high < 0xD800 || high > 0xDBFF) return code_point(6, static_cast<std::uint32_t>(high));
      // A high surrogate: with the low one that follows, one character.
      const std::size_t next = i + 6;
      const std::string_view rest = text.substr(next, 2);
      if (rest.size() < 2 ? rest == std::string_view("\\u").substr(0, rest.size()) : rest == "\\u") {
        const long low = read_hex(text, next + 2, 4);
        if (low == -2 || rest.size() < 2) return {};
        if (low >= 0xDC00 && low <= 0xDFFF)
          return code_point(12, 0x10000 + ((static_cast<std::uint32_t>(high) - 0xD800) << 10) +
                                    (static_cast<std::uint32_t>(low) - 0xDC00));
      }
      return code_point(6, static_cast<std::uint32_t>(high));
    }
    default:
      return one_byte(1, '\\');
  }
}

// What text[begin, end) reads as, in `buffer` (made large enough: no escape reads as more
// bytes than it takes, and the buffer only grows, so that a line costs no allocation).
std::string_view read_into(std::string& buffer, std::string_view text, std::size_t begin, std::size_t end) {
  if (buffer.size() < end - begin) buffer.resize(end - begin);
  char* const out = buffer.data();
  std::size_t size = 0;
  for (std::size_t i = begin; i < end;) {
    const void* found = std::memchr(text.data() + i, '\\', end - i);
    const std::size_t escape = found ? static_cast<std::size_t>(static_cast<const char*>(found) - text.data()) : end;
    std::memcpy(out + size, text.data() + i, escape - i);
    size += escape - i;
    if (escape == end) break;
    const ReadStep step = read_step(text, escape);
    if (step.taken == 0) break;  // cut: nothing read
    std::memcpy(out + size, step.bytes.data(), step.size);
    size += step.size;
    i = escape + step.taken;
  }
  return {out, size};
}

// The stretch of text[begin, end) that reads as bytes [from, to) of what it reads as,
// widened to whole escapes.
std::pair<std::size_t, std::size_t> written_stretch(std::string_view text, std::size_t begin, std::size_t end,
                                                    std::size_t from, std::size_t to) {
  std::size_t read = 0;
  std::size_t start = end;
  for (std::size_t i = begin; i < end;) {
    const ReadStep step = read_step(text, i);
    if (step.taken == 0) break;
    if (start == end && read + step.size > from) start = i;
    read += step.size;
    i += step.taken;
    if (read >= to) return {start, i};
  }
  return {start, end};
}

// Masks, in line[from, ...), what shows `secret` once JSON escapes are read. The text is
// taken apart at the quotes that no escape takes: from the start, every other stretch is a
// string literal. A literal that reads as holding the secret, or that the end cuts once what
// it reads as so far holds it or ends in a beginning of it, is written as "***" between its
// quotes. Between literals (or where quotes do not pair up as the JSON's did) only what reads
// as the secret goes, as the secret itself does; the stretches there without escapes are
// left to the masking of the text as written.
void mask_json_strings(std::string& line, std::size_t from, std::string_view secret, std::string& read) {
  const std::string_view text(line);
  std::vector<std::pair<std::size_t, std::size_t>> masked;
  bool literal = false;
  for (std::size_t begin = from;;) {
    std::size_t end = begin;
    bool escapes = false;
    while (end < text.size() && text[end] != '"') {
      if (text[end] != '\\') {
        ++end;
        continue;
      }
      escapes = true;
      const std::size_t taken = read_step(text, end).taken;
      end = taken == 0 ? text.size() : end + taken;
    }
    const bool cut = end == text.size();
    const std::string_view reads_as = escapes ? read_into(read, text, begin, end) : text.substr(begin, end - begin);
    if (literal) {
      if (reads_as.find(secret) != std::string_view::npos || (cut && cut_secret_at_end(reads_as, secret) > 0))
        masked.emplace_back(begin, end);
    } else if (escapes) {
      std::size_t after = 0;
      for (std::size_t at = reads_as.find(secret); at != std::string_view::npos; at = reads_as.find(secret, after)) {
        after = at + secret.size();
        masked.push_back(written_stretch(text, begin, end, at, after));
      }
      if (const std::size_t length = cut ? cut_secret_at_end(reads_as, secret, after) : 0; length > 0)
        masked.emplace_back(written_stretch(text, begin, end, reads_as.size() - length, reads_as.size()).first, end);
    }
    if (cut) break;
    begin = end + 1;
    literal = !literal;
  }
  // In order; two that share an escape go as one.
  for (std::size_t k = masked.size(); k-- > 0;) {
    auto [begin, end] = masked[k];
    while (k > 0 && masked[k - 1].second > begin) begin = masked[--k].first;
    line.replace(begin, end - begin, stars);
  }
}

}  // namespace

namespace base {

std::optional<SecretMasks::Secret> SecretMasks::prepare(std::string_view secret) {
  if (first_characters(secret, Logger::min_secret_characters - 1).size() == secret.size()) return std::nullopt;
  // As lines write them: escaped, as it stands and as the inside of a JSON string.
  Secret prepared{std::string(secret), {escape_control_characters(secret)}};
  // Text that is not UTF-8 has no JSON form: the JSON writer refuses to write it.
  if (std::string json; append_json_string_text(json, secret) == std::string_view::npos) {
    json = escape_control_characters(json);
    if (json != prepared.forms.front()) prepared.forms.push_back(std::move(json));
  }
  return prepared;
}

std::uint64_t SecretMasks::add(Secret secret) {
  secrets_.push_back({next_id_++, std::move(secret)});
  return secrets_.back().id;
}

void SecretMasks::remove(std::uint64_t id) {
  std::erase_if(secrets_, [id](const Entry& entry) { return entry.id == id; });
}

void SecretMasks::mask(std::string& line, std::size_t from) {
  // Quotes are not escapes: what the whole text reads as holds what each of its JSON strings
  // reads as. Without a backslash it reads as it is written, as nearly every line does.
  const bool escapes = std::memchr(line.data() + from, '\\', line.size() - from) != nullptr;
  bool read_is_stale = true;
  std::string_view read;
  const auto reads_as = [&] {
    if (!escapes) return std::string_view(line).substr(from);
    if (read_is_stale) read = read_into(read_, line, from, line.size());
    read_is_stale = false;
    return read;
  };
  for (const Entry& entry : secrets_) {
    const Secret& secret = entry.secret;
    if (!escapes) {
      // Not shown as it stands: nor in its other forms, which hold a backslash.
      const std::string_view text = std::string_view(line).substr(from);
      const std::string_view form = secret.forms.front();
      if (text.find(form) == std::string_view::npos && cut_secret_at_end(text, form) == 0) continue;
    }
    const std::string_view text = reads_as();
    if (text.find(secret.value) != std::string_view::npos || cut_secret_at_end(text, secret.value) > 0) {
      mask_json_strings(line, from, secret.value, read_);
      read_is_stale = true;
    }
    for (const std::string& form : secret.forms) {
      for (std::size_t at = line.find(form, from); at != std::string::npos; at = line.find(form, at + stars.size())) {
        line.replace(at, form.size(), stars);
        read_is_stale = true;
      }
      // A beginning of the secret that ends the line: the rest was cut off.
      if (const std::size_t length = cut_secret_at_end(std::string_view(line).substr(from), form); length > 0) {
        line.replace(line.size() - length, length, stars);
        read_is_stale = true;
      }
    }
  }
  // The reading of a long line is not kept.
  if (read_.size() > max_kept_read) std::string().swap(read_);
}

}  // namespace base

std::string url_without_secrets(std::string_view url) {
  const base::UrlParts parts = base::split_url(url);
  std::string out;
  out.reserve(url.size());
  const auto append_through = [&](std::string_view part) {
    out.append(url.substr(0, static_cast<std::size_t>(part.data() - url.data()) + part.size()));
  };

  // scheme://[user[:password]@]host...: the password goes.
  const auto userinfo = parts.authority ? base::split_userinfo(*parts.authority) : base::UserinfoParts{};
  if (userinfo.password) {
    append_through(*userinfo.user);
    out += ':';
    out += stars;
    out += '@';
    out.append(userinfo.host_and_port);
    out.append(parts.path);
  } else {
    append_through(parts.path);
  }

  // ?name=value&...: each value goes, and so does an item without a name.
  if (parts.query) {
    out += '?';
    std::string_view items = *parts.query;
    for (bool first = true;; first = false) {
      const std::size_t end = std::min(items.find('&'), items.size());
      const std::string_view item = items.substr(0, end);
      if (!first) out += '&';
      const std::size_t equals = item.find('=');
      if (equals != std::string_view::npos) {
        out.append(item.substr(0, equals + 1));
        if (equals + 1 < item.size()) out += stars;
      } else if (!item.empty()) {
        out += stars;
      }
      if (end == items.size()) break;
      items.remove_prefix(end + 1);
    }
  }
  if (parts.fragment) {
    out += '#';
    out.append(*parts.fragment);
  }
  return out;
}

}  // namespace halvane_ros2_bridge
