/*
 * Chooses a Cyclone configuration and opens a domain and then a participant with it. A
 * CYCLONEDDS_URI that is set and not empty replaces the built-in configuration. The domain comes
 * first because creating a participant on a domain that does not exist yet would make one without
 * this configuration.
 */
#include "halvane_ros2_msgs/dds/participant.hpp"

#include <dds/dds.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace halvane_ros2_msgs::dds {

std::string config_from_environment() {
  const char* uri = std::getenv("CYCLONEDDS_URI");
  if (uri != nullptr && *uri != '\0') return uri;
  return std::string(loopback_config());
}

std::string config_from_environment(const Discovery& discovery) {
  const char* uri = std::getenv("CYCLONEDDS_URI");
  if (uri != nullptr && *uri != '\0') return uri;
  return builtin_config(discovery, static_cast<long>(::getpid()));
}

std::string with_max_sample_size(const std::string& config, std::size_t bytes) {
  if (bytes > 0x7fffffff) throw std::invalid_argument("a DDS sample size bound must be below 2 GiB");
  // The bound goes in front of config because a later fragment overrides an earlier one: a
  // MaxSampleSize that config sets itself wins.
  return R"(<CycloneDDS xmlns="https://cdds.io/config"><Domain id="any"><Internal><MaxSampleSize>)" +
         std::to_string(bytes) + R"( B</MaxSampleSize></Internal></Domain></CycloneDDS>,)" + config;
}

Participant::Participant(std::uint32_t domain_id, const std::string& config, std::string_view user_data)
    : domain_id_(domain_id) {
  const std::string where = "DDS domain " + std::to_string(domain_id);
  const dds_entity_t domain = dds_create_domain(domain_id, config.c_str());
  if (domain == DDS_RETCODE_PRECONDITION_NOT_MET) {
    throw Error(where + ": cannot create it (this process has a participant on it already)", domain);
  }
  domain_ = Entity(checked(domain, where + ": cannot create it"));
  // The QoS is freed on return and also when creating the participant throws; domain_ then deletes
  // the domain.
  const std::unique_ptr<dds_qos_t, void (*)(dds_qos_t*)> qos(dds_create_qos(), dds_delete_qos);
  if (!user_data.empty()) dds_qset_userdata(qos.get(), user_data.data(), user_data.size());
  participant_ =
      Entity(checked(dds_create_participant(domain_id, qos.get(), nullptr), where + ": cannot create a participant"));
}

Participant::Participant(std::uint32_t domain_id) : Participant(domain_id, config_from_environment()) {}

}  // namespace halvane_ros2_msgs::dds
