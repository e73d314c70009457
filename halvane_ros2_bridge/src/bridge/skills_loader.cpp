#include "halvane_ros2_bridge/bridge/skills_loader.hpp"

#include <dlfcn.h>

#include <exception>
#include <filesystem>
#include <system_error>

#include "halvane_ros2_bridge/bridge/skills_api.hpp"

namespace halvane_ros2_bridge {

namespace {

template <class Function>
Function* find_symbol(void* library, const char* name) {
  return reinterpret_cast<Function*>(::dlsym(library, name));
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
  // Never closed: coroutine frames and function pointers into the plugin may outlive any
  // owner we could name. Opened before by this process: its set-up has run already.
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  const bool first_open = library == nullptr;
  if (first_open) library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return {};

  auto* handle_command = find_symbol<skills_api::HandleCommand>(library, skills_api::handle_command_symbol);
  auto* should_capture =
      find_symbol<skills_api::ShouldCaptureKeyframe>(library, skills_api::should_capture_keyframe_symbol);
  auto* capture = find_symbol<skills_api::CaptureKeyframe>(library, skills_api::capture_keyframe_symbol);
  auto* maybe_upload =
      find_symbol<skills_api::MaybeUploadKeyframeBatch>(library, skills_api::maybe_upload_keyframe_batch_symbol);
  if (!handle_command || !should_capture || !capture || !maybe_upload) return {};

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
