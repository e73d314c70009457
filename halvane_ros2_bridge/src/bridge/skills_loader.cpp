#include <dlfcn.h>

#include <exception>
#include <filesystem>
#include <system_error>

#include "halvane_ros2_bridge/bridge/collaborators.hpp"
#include "halvane_ros2_bridge/robot/config.hpp"
#include "halvane_ros2_bridge/robot/ros2_node.hpp"
#include "halvane_ros2_bridge/robot/sensors.hpp"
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
  // owner we could name.
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return {};

  auto* handle_command = find_symbol<skills_api::HandleCommand>(library, skills_api::handle_command_symbol);
  auto* should_capture =
      find_symbol<skills_api::ShouldCaptureKeyframe>(library, skills_api::should_capture_keyframe_symbol);
  auto* capture = find_symbol<skills_api::CaptureKeyframe>(library, skills_api::capture_keyframe_symbol);
  auto* maybe_upload =
      find_symbol<skills_api::MaybeUploadKeyframeBatch>(library, skills_api::maybe_upload_keyframe_batch_symbol);
  if (!handle_command || !should_capture || !capture || !maybe_upload) return {};

  if (auto* setup = find_symbol<skills_api::Setup>(library, skills_api::setup_symbol)) run_setup(setup);

  Skills skills;
  skills.handle_command = handle_command;
  skills._should_capture_keyframe = should_capture;
  skills._capture_keyframe = capture;
  skills._maybe_upload_keyframe_batch = maybe_upload;
  return skills;
}

std::string default_skills_library() {
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return (executable.parent_path() / ".." / "lib" / "libhalvane_ros2_skills.so").string();
}

std::shared_ptr<const Collaborators> Collaborators::bound() {
  static const std::shared_ptr<const Collaborators> collaborators = [] {
    auto made = std::make_shared<Collaborators>();
    made->_ros2_spin_thread = ros2_node::_ros2_spin_thread;
    made->get_ros2_data = sensors::get_ros2_data;
    made->get_sim_data = sensors::get_sim_data;
    const std::string configured = Config::shared().skills_library();
    made->skills = load_skills(configured.empty() ? default_skills_library() : configured);
    return std::shared_ptr<const Collaborators>(std::move(made));
  }();
  return collaborators;
}

}  // namespace halvane_ros2_bridge
