/*
 * The constructor records each variable's former value before overwriting it, and the destructor
 * writes the records back.
 */
#include "halvane_test_support/scoped_environment.hpp"

#include <cstdlib>

namespace halvane_test_support {

ScopedEnvironment::ScopedEnvironment(std::initializer_list<std::pair<std::string, std::string>> values) {
  for (const auto& [name, value] : values) {
    const char* before = std::getenv(name.c_str());
    // Copied before setenv can invalidate the pointer; nullopt marks a variable that was unset, so
    // it is removed again rather than left empty.
    saved_.emplace_back(name, before ? std::optional<std::string>(before) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
}

ScopedEnvironment::~ScopedEnvironment() {
  for (const auto& [name, before] : saved_) {
    if (before) ::setenv(name.c_str(), before->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
}

}  // namespace halvane_test_support
