#include "halvane_ros2_bridge/wire/json_reader.hpp"

#include "base/utf8.hpp"

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

#include <boost/container/small_vector.hpp>
#include <boost/json/value_stack.hpp>

// A strict reader of our own: it reads what Python's json module reads (the grammar of
// RFC 8259 plus NaN, Infinity and -Infinity; numbers correctly rounded; a \u escape of a
// lone surrogate kept), which no JSON library at hand does. It is iterative: a deep document
// costs heap, never call stack. Boost.JSON's value_stack builds the value and keeps the last
// of duplicate keys in the first one's place, as Python's dict does.
namespace halvane_ros2_bridge::wire {
namespace {

namespace json = boost::json;

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A code point, surrogates included, as (generalized) UTF-8: a lone surrogate becomes its
// three-byte form, which the writer turns back into its \u escape.
std::size_t encode_utf8(std::uint32_t code, char* out) noexcept {
  if (code < 0x80) {
    out[0] = static_cast<char>(code);
    return 1;
  }
  if (code < 0x800) {
    out[0] = static_cast<char>(0xc0 | (code >> 6));
    out[1] = static_cast<char>(0x80 | (code & 0x3f));
    return 2;
  }
  if (code < 0x10000) {
    out[0] = static_cast<char>(0xe0 | (code >> 12));
    out[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out[2] = static_cast<char>(0x80 | (code & 0x3f));
    return 3;
  }
  out[0] = static_cast<char>(0xf0 | (code >> 18));
  out[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3f));
  out[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3f));
  out[3] = static_cast<char>(0x80 | (code & 0x3f));
  return 4;
}

constexpr double exact_powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                          1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Whether a number that double cannot hold is too large (rather than too small): the
// decimal exponent of its first significant digit decides. `whole` and `fraction` are the
// digits before and after the point; JSON gives `whole` no leading zero unless it is "0".
bool overflows(std::string_view whole, std::string_view fraction, std::int64_t exponent) noexcept {
  std::int64_t leading = static_cast<std::int64_t>(whole.size()) - 1;
  if (whole == "0") {
    const std::size_t first = fraction.find_first_not_of('0');
    leading = -static_cast<std::int64_t>(first == std::string_view::npos ? fraction.size() : first) - 1;
  }
  return leading + exponent >= 0;
}

// The top bit of each of the eight bytes that ends a plain run inside a string: a quote, a
// backslash, a control or the start of a multi-byte character. A byte above a flagged one
// may be flagged falsely (a borrow), the lowest flag never.
constexpr std::uint64_t string_run_stops(std::uint64_t word) noexcept {
  constexpr std::uint64_t ones = 0x0101010101010101u;
  constexpr std::uint64_t tops = 0x8080808080808080u;
  const auto zero_bytes = [](std::uint64_t v) { return (v - ones) & ~v & tops; };
  const std::uint64_t below_space = (word - 0x20 * ones) & ~word & tops;
  return below_space | (word & tops) | zero_bytes(word ^ ('"' * ones)) | zero_bytes(word ^ ('\\' * ones));
}

class Reader {
 public:
  explicit Reader(std::string_view text) noexcept
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  json::value document() {
    stack_.reset();
    while (value_opens() || value_follows()) {}
    skip_space();
    if (p_ != end_) fail("unexpected data after the document");
    return stack_.release();
  }

 private:
  // One open container and how many values it holds so far.
  struct Open {
    bool object;
    std::size_t size;
  };

  // The message says where and what went wrong, never what the text holds.
  [[noreturn]] void fail(const char* what) const {
    throw ParseError(std::string("invalid JSON: ") + what + " (at byte " + std::to_string(offset()) + ")");
  }
  std::size_t offset() const noexcept { return static_cast<std::size_t>(p_ - begin_); }
  bool at_end() const noexcept { return p_ == end_; }

  void skip_space() noexcept {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool take(char c) noexcept {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  bool take(std::string_view word) noexcept {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // Reads one value. Returns true when it opened a container that holds something, so that
  // its first value comes next; false when the value is complete.
  bool value_opens() {
    skip_space();
    if (at_end()) fail("unexpected end of text");
    switch (*p_) {
      case '{':
      case '[': {
        const bool object = *p_ == '{';
        if (open_.size() == max_depth) fail("nesting is too deep");
        ++p_;
        skip_space();
        if (take(object ? '}' : ']')) {
          if (object) stack_.push_object(0);
          else stack_.push_array(0);
          return false;
        }
        open_.push_back({object, 0});
        if (object) key();
        return true;
      }
      case '"':
        ++p_;
        string(false);
        return false;
      case 't':
        if (!take("true")) fail("invalid literal");
        stack_.push_bool(true);
        return false;
      case 'f':
        if (!take("false")) fail("invalid literal");
        stack_.push_bool(false);
        return false;
      case 'n':
        if (!take("null")) fail("invalid literal");
        stack_.push_null();
        return false;
      case 'N':
        if (!take("NaN")) fail("invalid literal");
        stack_.push_double(std::numeric_limits<double>::quiet_NaN());
        return false;
      case 'I':
        if (!take("Infinity")) fail("invalid literal");
        stack_.push_double(std::numeric_limits<double>::infinity());
        return false;
      default:
        if (*p_ != '-' && !is_digit(*p_)) fail("unexpected character");
        number();
        return false;
    }
  }

  // After a complete value: closes the containers that end here. Returns true when another
  // value follows in the innermost open one, false when the document's value is complete.
  bool value_follows() {
    for (;;) {
      skip_space();
      if (open_.empty()) return false;
      Open& top = open_.back();
      ++top.size;
      if (take(',')) {
        if (top.object) key();
        return true;
      }
      if (!take(top.object ? '}' : ']')) {
        if (at_end()) fail("unexpected end of text");
        fail(top.object ? "expected ',' or '}' after an object member" : "expected ',' or ']' after an array element");
      }
      if (top.object) stack_.push_object(top.size);
      else stack_.push_array(top.size);
      open_.pop_back();
    }
  }

  void key() {
    skip_space();
    if (!take('"')) fail(at_end() ? "unexpected end of text" : "expected a string as object key");
    string(true);
    skip_space();
    if (!take(':')) fail(at_end() ? "unexpected end of text" : "expected ':' after an object key");
  }

  // The rest of a string after its opening quote. Plain runs go to the value stack as they
  // stand; escapes are decoded into a small buffer.
  void string(bool is_key) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(begin_);
    const std::size_t n = static_cast<std::size_t>(end_ - begin_);
    const char* run = p_;
    for (;;) {
      if constexpr (std::endian::native == std::endian::little) {
        while (end_ - p_ >= 8) {
          std::uint64_t word;
          std::memcpy(&word, p_, sizeof word);
          const std::uint64_t stops = string_run_stops(word);
          if (stops != 0) {
            p_ += std::countr_zero(stops) / 8;
            break;
          }
          p_ += 8;
        }
      }
      if (at_end()) fail("unexpected end of text in a string");
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c < 0x20) fail("control character in a string");
      if (c < 0x80 && c != '\\') {
        ++p_;
        continue;
      }
      if (c >= 0x80) {
        std::uint32_t code = 0;
        const std::size_t length = base::decode_utf8(bytes, offset(), n, code);
        if (length == 0) fail("text is not valid UTF-8");
        p_ += length;
        continue;
      }
      stack_.push_chars({run, static_cast<std::size_t>(p_ - run)});
      char buffer[4];
      stack_.push_chars({buffer, escape(buffer)});
      run = p_;
    }
    const std::string_view last(run, static_cast<std::size_t>(p_ - run));
    ++p_;
    if (is_key) stack_.push_key(last);
    else stack_.push_string(last);
  }

  // One escape at the backslash; writes its UTF-8 into `out` and returns the length.
  std::size_t escape(char* out) {
    ++p_;
    if (at_end()) fail("unexpected end of text in a string");
    const char c = *p_++;
    switch (c) {
      case '"':
        *out = '"';
        return 1;
      case '\\':
        *out = '\\';
        return 1;
      case '/':
        *out = '/';
        return 1;
      case 'b':
        *out = '\b';
        return 1;
      case 'f':
        *out = '\f';
        return 1;
      case 'n':
        *out = '\n';
        return 1;
      case 'r':
        *out = '\r';
        return 1;
      case 't':
        *out = '\t';
        return 1;
      case 'u':
        break;
      default:
        --p_;
        fail("invalid escape in a string");
    }
    std::uint32_t code = hex4();
    // A high surrogate takes a low one that follows as its pair; anything else leaves it
    // alone, and what follows is read on its own.
    if (code >= 0xd800 && code <= 0xdbff && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
      const char* pair = p_;
      p_ += 2;
      const std::uint32_t low = hex4();
      if (low >= 0xdc00 && low <= 0xdfff) code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
      else p_ = pair;
    }
    return encode_utf8(code, out);
  }

  std::uint32_t hex4() {
    std::uint32_t code = 0;
    for (int k = 0; k < 4; ++k) {
      const int digit = at_end() ? -1 : hex_value(*p_);
      if (digit < 0) fail("invalid \\u escape in a string");
      code = code << 4 | static_cast<std::uint32_t>(digit);
      ++p_;
    }
    return code;
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)? or -Infinity; the token is then converted
  // exactly: an integer that 64 bits hold keeps its value, anything else becomes the nearest
  // double (beyond its range, an infinity or a zero).
  void number() {
    const char* start = p_;
    const bool negative = take('-');
    if (negative && !at_end() && *p_ == 'I') {
      if (!take("Infinity")) fail("invalid literal");
      stack_.push_double(-std::numeric_limits<double>::infinity());
      return;
    }
    const char* whole = p_;
    if (!take('0')) {
      if (at_end() || *p_ < '1' || *p_ > '9') fail("invalid number");
      skip_digits();
    }
    const std::string_view whole_digits(whole, static_cast<std::size_t>(p_ - whole));
    std::string_view fraction_digits;
    bool integer = true;
    if (take('.')) {
      integer = false;
      const char* fraction = p_;
      if (!skip_digits()) fail("invalid number");
      fraction_digits = {fraction, static_cast<std::size_t>(p_ - fraction)};
    }
    std::int64_t exponent = 0;
    if (take('e') || take('E')) {
      integer = false;
      const bool exponent_negative = take('-');
      if (!exponent_negative) take('+');
      if (at_end() || !is_digit(*p_)) fail("invalid number");
      // Saturated: far below this bound every double is already out of reach.
      constexpr std::int64_t ceiling = std::int64_t{1} << 40;
      for (; !at_end() && is_digit(*p_); ++p_) {
        if (exponent < ceiling) exponent = exponent * 10 + (*p_ - '0');
      }
      if (exponent_negative) exponent = -exponent;
    }
    const char* end = p_;

    // Up to 15 digits and a power of ten up to 10^22 are both exact doubles, so one
    // multiplication or division rounds correctly (Clinger's fast path): most numbers on
    // the wire need no from_chars.
    const std::int64_t scale = exponent - static_cast<std::int64_t>(fraction_digits.size());
    if (whole_digits.size() + fraction_digits.size() <= 15 && scale >= -22 && scale <= 22) {
      std::int64_t mantissa = 0;
      for (const char c : whole_digits) mantissa = mantissa * 10 + (c - '0');
      for (const char c : fraction_digits) mantissa = mantissa * 10 + (c - '0');
      if (integer) {
        stack_.push_int64(negative ? -mantissa : mantissa);
        return;
      }
      double d = static_cast<double>(mantissa);
      d = scale < 0 ? d / exact_powers_of_ten[-scale] : d * exact_powers_of_ten[scale];
      stack_.push_double(negative ? -d : d);
      return;
    }
    if (integer) {
      std::int64_t i = 0;
      if (std::from_chars(start, end, i).ec == std::errc()) {
        stack_.push_int64(i);
        return;
      }
      std::uint64_t u = 0;
      if (!negative && std::from_chars(start, end, u).ec == std::errc()) {
        stack_.push_uint64(u);
        return;
      }
    }
    double d = 0;
    const auto result = std::from_chars(start, end, d, std::chars_format::general);
    if (result.ec == std::errc::result_out_of_range) {
      d = overflows(whole_digits, fraction_digits, exponent) ? std::numeric_limits<double>::infinity() : 0.0;
      if (negative) d = -d;
    } else if (result.ec != std::errc() || result.ptr != end) {
      fail("invalid number");
    }
    stack_.push_double(d);
  }

  // Skips a run of digits; false when there was none.
  bool skip_digits() noexcept {
    const char* start = p_;
    while (!at_end() && is_digit(*p_)) ++p_;
    return p_ != start;
  }

  const char* const begin_;
  const char* p_;
  const char* const end_;
  // The value stack's working memory and the open containers of a command-sized document
  // stay on the call stack; only a larger or deeper one takes heap.
  alignas(json::value) unsigned char stack_memory_[1024];
  json::value_stack stack_{{}, stack_memory_, sizeof stack_memory_};
  boost::container::small_vector<Open, 16> open_;
};

}  // namespace

json::value parse(std::string_view text) { return Reader(text).document(); }

}  // namespace halvane_ros2_bridge::wire
