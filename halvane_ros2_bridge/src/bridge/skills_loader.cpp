#include "halvane_ros2_bridge/bridge/skills_loader.hpp"

#include <dlfcn.h>

#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include "bridge/detail/regular_file.hpp"
#include "halvane_ros2_bridge/bridge/skills_api.hpp"
#include "halvane_ros2_bridge/robot/config.hpp"

namespace halvane_ros2_bridge {

namespace {

std::string loader_reason() {
  const char* reason = ::dlerror();
  return reason ? reason : "unknown reason";
}

template <class Function>
Function* find_symbol(void* library, const char* name) {
  return reinterpret_cast<Function*>(::dlsym(library, name));
}

template <class Function>
Function* required_symbol(void* library, const std::string& path, const char* name, bool first_open) {
  ::dlerror();  // a null symbol is an error only when the loader says so
  if (auto* found = find_symbol<Function>(library, name)) return found;
  std::string reason = loader_reason();
  if (first_open) ::dlclose(library);  // nothing refers into it yet
  throw SkillsLoadError("skills plugin " + path + " lacks " + name + ": " + reason);
}

void run_setup(skills_api::Setup* setup) {
  try {
    setup();
  } catch (const std::exception& e) {
    throw SkillsSetupError(std::string("skills set-up failed: ") + e.what());
  } catch (...) {
    throw SkillsSetupError("skills set-up failed: unknown exception");
  }
}

}  // namespace

Skills load_skills(const std::string& path) {
  if (path.empty()) return {};
  std::error_code missing;
  if (!std::filesystem::exists(path, missing) && !missing) {
    Config::shared().log.warning("Skills plugin not found: " + path + "; running without skills");
    return {};
  }
  // dlopen would wait for ever on a FIFO.
  if (!detail::is_regular_file(path.c_str()))
    throw SkillsLoadError("skills plugin " + path + " cannot be opened: not a regular file");
  // Never closed: coroutine frames and function pointers into the plugin may outlive any
  // owner we could name. Opened before by this process: its set-up has run already.
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  const bool first_open = library == nullptr;
  if (first_open) library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) throw SkillsLoadError("skills plugin " + path + " cannot be opened: " + loader_reason());

  auto* handle_command =
      required_symbol<skills_api::HandleCommand>(library, path, skills_api::handle_command_symbol, first_open);
  auto* should_capture = required_symbol<skills_api::ShouldCaptureKeyframe>(
      library, path, skills_api::should_capture_keyframe_symbol, first_open);
  auto* capture =
      required_symbol<skills_api::CaptureKeyframe>(library, path, skills_api::capture_keyframe_symbol, first_open);
  auto* maybe_upload = required_symbol<skills_api::MaybeUploadKeyframeBatch>(
      library, path, skills_api::maybe_upload_keyframe_batch_symbol, first_open);

  if (auto* setup = find_symbol<skills_api::Setup>(library, skills_api::setup_symbol); setup && first_open) {
    try {
      run_setup(setup);
    } catch (const SkillsSetupError&) {
      ::dlclose(library);  // nothing refers into it yet; a later attempt sets it up afresh
      throw;
    }
  }

  Skills skills;
  skills.handle_command = handle_command;
  skills.should_capture_keyframe = should_capture;
  skills.capture_keyframe = capture;
  skills.maybe_upload_keyframe_batch = maybe_upload;
  return skills;
}

std::string default_skills_library() {
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return (executable.parent_path() / HALVANE_DEFAULT_SKILLS_LIBRARY).string();
}

}  // namespace halvane_ros2_bridge
