#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The secrets that a logger's lines must not show, and how a line is cleared of them
// (Logger::mask_secret in halvane_ros2_bridge/base/log.hpp says what goes).
namespace halvane_ros2_bridge::base {

class SecretMasks {
 public:
  // A secret and the forms in which a line writes it, made before it is added.
  struct Secret {
    std::string value;               // as given, for text read back from its escapes
    std::vector<std::string> forms;  // escaped as in a line
  };
  // nullopt for a secret too short to be masked (Logger::min_secret_characters).
  static std::optional<Secret> prepare(std::string_view secret);

  // Masks `secret` from now on; the id that removes it.
  std::uint64_t add(Secret secret);
  void remove(std::uint64_t id);
  bool empty() const noexcept { return secrets_.empty(); }

  // Writes "***" for whatever shows a secret in line[from, ...), the text as written.
  void mask(std::string& line, std::size_t from);

 private:
  struct Entry {
    std::uint64_t id;
    Secret secret;
  };
  std::vector<Entry> secrets_;
  std::uint64_t next_id_ = 1;
  std::string read_;  // what a line reads as, its escapes read, for masking
};

}  // namespace halvane_ros2_bridge::base
