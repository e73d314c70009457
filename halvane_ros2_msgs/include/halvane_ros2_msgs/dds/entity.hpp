#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace halvane_ros2_msgs::dds {

// A failed Cyclone call: what we tried, then Cyclone's reason (dds_strretcode).
class Error : public std::runtime_error {
 public:
  Error(const std::string& action, std::int32_t return_code);
  std::int32_t return_code() const noexcept { return return_code_; }

 private:
  std::int32_t return_code_;
};

// Owns one Cyclone entity (a dds_entity_t) and deletes it, with its children, when it goes.
// Deleting an entity whose parent went first does nothing.
class Entity {
 public:
  Entity() noexcept = default;
  explicit Entity(std::int32_t handle) noexcept : handle_(handle) {}
  ~Entity() { reset(); }
  Entity(Entity&& other) noexcept : handle_(other.release()) {}
  Entity& operator=(Entity&& other) noexcept;
  Entity(const Entity&) = delete;
  Entity& operator=(const Entity&) = delete;

  std::int32_t get() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return handle_ > 0; }
  void reset() noexcept;
  std::int32_t release() noexcept;

 private:
  std::int32_t handle_ = 0;
};

// The DDS GUID of an entity (participant, reader, writer): its participant's prefix, then
// the entity id, as RTPS sends it. Throws Error.
using Guid = std::array<std::uint8_t, 16>;
Guid guid_of(std::int32_t entity);

// `result` when it is a valid handle; else throws Error naming `action`.
std::int32_t checked(std::int32_t result, const std::string& action);

}  // namespace halvane_ros2_msgs::dds
