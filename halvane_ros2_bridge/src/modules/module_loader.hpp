#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

// Parts of the library that only some bridges need (TLS, the ROS 2 node) are modules of their
// own beside it, in the skills plugin's directory, opened when first needed: a bridge that
// never needs one keeps its code, and the libraries that code links, out of memory.
namespace halvane_ros2_bridge::modules {

// Why a module could not be opened: the loader's reason, or what is wrong with the module.
class ModuleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Opens the module at `path` (once per process, then kept open: code of it may run until the
// process ends), calls its entry point, the extern "C" function named `entry`, and checks the
// build that the returned table names first. Returns the table. Throws ModuleError.
const void* open_module_at(const std::string& path, const char* entry, std::string_view build);

// The same for `relative_path` from the directory of the library that holds this code. The
// module takes symbols from that library, which is made global first: a process that opened it
// with RTLD_LOCAL (a plugin host, an interpreter) would hide them.
const void* open_module_beside_library(std::string_view relative_path, const char* entry, std::string_view build);

// A module's table, whose first member is `const char* build`.
template <class Module>
const Module& open_module_beside_library(std::string_view relative_path, const char* entry, std::string_view build) {
  static_assert(std::is_standard_layout_v<Module> && std::is_same_v<decltype(Module::build), const char*> &&
                offsetof(Module, build) == 0);
  return *static_cast<const Module*>(open_module_beside_library(relative_path, entry, build));
}

}  // namespace halvane_ros2_bridge::modules
