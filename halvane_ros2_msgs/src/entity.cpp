/*
 * Owns DDS handles and turns failures into exceptions: checked throws on a negative result and
 * passes a good one through, so a creation call can be wrapped in it and handed straight to an
 * Entity, which deletes the handle on reset.
 */
#include "halvane_ros2_msgs/dds/entity.hpp"

#include <dds/dds.h>

#include <utility>

namespace halvane_ros2_msgs::dds {

Error::Error(const std::string& action, std::int32_t return_code)
    : std::runtime_error(action + ": " + dds_strretcode(return_code)), return_code_(return_code) {}

Entity& Entity::operator=(Entity&& other) noexcept {
  if (this != &other) {
    reset();
    // release leaves other at 0, so the handle has one owner and is deleted once.
    handle_ = other.release();
  }
  return *this;
}

void Entity::reset() noexcept {
  // Fails only when a parent already took the entity with it, which is fine.
  if (handle_ > 0) static_cast<void>(dds_delete(handle_));
  handle_ = 0;
}

std::int32_t Entity::release() noexcept { return std::exchange(handle_, 0); }

Guid guid_of(std::int32_t entity) {
  dds_guid_t guid{};
  checked(dds_get_guid(entity, &guid), "DDS GUID");
  Guid bytes{};
  static_assert(sizeof guid.v == bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = guid.v[i];
  return bytes;
}

std::int32_t checked(std::int32_t result, const std::string& action) {
  if (result < 0) throw Error(action, result);
  return result;
}

}  // namespace halvane_ros2_msgs::dds
