#include "halvane_ros2_msgs/dds/participant.hpp"

#include <dds/dds.h>

#include <cstdlib>
#include <stdexcept>

namespace halvane_ros2_msgs::dds {

namespace {

// id="any": a Domain element with a fixed id is silently skipped for every other id, and
// Cyclone's defaults (multicast on the network interface) would apply. Shared memory stays
// off: without its daemon, participant creation blocks for a minute and then aborts.
// MaxAutoParticipantIndex bounds the participants of one domain on this host: a robot that
// runs navigation has more than 20 (ROS 2 has one per process); 60 is as many as the port
// range holds on domain 232. Every announcement goes to each of those indices' ports; one
// every 0.8 s brings a peer that announces itself only by multicast (Fast DDS's defaults, ROS
// 2's localhost-only mode), which we do not hear, to answer within a second instead of the 8 s
// of Cyclone's default. Multicast discovery on lo would find it in milliseconds for nothing,
// but only where lo has MULTICAST (not Linux's default) and the peer multicasts on lo.
// GenerateKeyhash: Fast DDS drops a disposal without a key hash (our readers' and
// participant's when they go) and goes on sending to the reader for ever, or until the lease.
// For a small board: one receive thread instead of two, and receive buffers allocated
// 256 KiB at a time instead of 1 MiB (each 128 KiB chunk still holds the largest UDP
// datagram a peer may send); with 100-600 KB images at 10 Hz nothing is lost, and a
// subscriber keeps about 1.4 MB less resident and one thread fewer.
constexpr std::string_view loopback_xml =
    R"(<CycloneDDS xmlns="https://cdds.io/config"><Domain id="any">)"
    R"(<General><Interfaces><NetworkInterface name="lo"/></Interfaces>)"
    R"(<AllowMulticast>false</AllowMulticast></General>)"
    R"(<Discovery><ParticipantIndex>auto</ParticipantIndex><MaxAutoParticipantIndex>60</MaxAutoParticipantIndex>)"
    R"(<Peers><Peer address="127.0.0.1"/></Peers><SPDPInterval>0.8s</SPDPInterval></Discovery>)"
    R"(<SharedMemory><Enable>false</Enable></SharedMemory>)"
    R"(<Internal><MultipleReceiveThreads>false</MultipleReceiveThreads>)"
    R"(<GenerateKeyhash>true</GenerateKeyhash></Internal>)"
    R"(<Sizing><ReceiveBufferSize>256KiB</ReceiveBufferSize></Sizing>)"
    R"(</Domain></CycloneDDS>)";

}  // namespace

std::string_view loopback_config() noexcept { return loopback_xml; }

std::string config_from_environment() {
  const char* uri = std::getenv("CYCLONEDDS_URI");
  if (uri != nullptr && *uri != '\0') return uri;
  return std::string(loopback_xml);
}

std::string with_max_sample_size(const std::string& config, std::size_t bytes) {
  if (bytes > 0x7fffffff) throw std::invalid_argument("a DDS sample size bound must be below 2 GiB");
  return R"(<CycloneDDS xmlns="https://cdds.io/config"><Domain id="any"><Internal><MaxSampleSize>)" +
         std::to_string(bytes) + R"( B</MaxSampleSize></Internal></Domain></CycloneDDS>,)" + config;
}

Participant::Participant(std::uint32_t domain_id, const std::string& config) : domain_id_(domain_id) {
  const std::string where = "DDS domain " + std::to_string(domain_id);
  const dds_entity_t domain = dds_create_domain(domain_id, config.c_str());
  if (domain == DDS_RETCODE_PRECONDITION_NOT_MET) {
    throw Error(where + ": cannot create it (this process has a participant on it already)", domain);
  }
  domain_ = Entity(checked(domain, where + ": cannot create it"));
  participant_ = Entity(checked(dds_create_participant(domain_id, nullptr, nullptr),
                                where + ": cannot create a participant"));
}

Participant::Participant(std::uint32_t domain_id) : Participant(domain_id, config_from_environment()) {}

}  // namespace halvane_ros2_msgs::dds
