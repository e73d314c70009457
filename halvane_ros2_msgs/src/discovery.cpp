#include "halvane_ros2_msgs/dds/discovery.hpp"

#include <array>
#include <stdexcept>
#include <utility>

namespace halvane_ros2_msgs::dds {

namespace {

constexpr std::array<std::pair<std::string_view, DiscoveryRange>, 4> range_names{{
    {"LOCALHOST", DiscoveryRange::localhost},
    {"SUBNET", DiscoveryRange::subnet},
    {"OFF", DiscoveryRange::off},
    {"SYSTEM_DEFAULT", DiscoveryRange::system_default},
}};

// rmw's bound on one peer's text.
constexpr std::size_t max_peer_length = 255;

bool is_peer_char(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
         c == '_' || c == ':' || c == '[' || c == ']';
}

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
constexpr std::string_view head = R"(<CycloneDDS xmlns="https://cdds.io/config"><Domain id="any">)";
constexpr std::string_view loopback_only = R"(<Interfaces><NetworkInterface name="lo"/></Interfaces>)";
constexpr std::string_view no_multicast = R"(<AllowMulticast>false</AllowMulticast>)";
constexpr std::string_view indices =
    R"(<ParticipantIndex>auto</ParticipantIndex><MaxAutoParticipantIndex>60</MaxAutoParticipantIndex>)";
constexpr std::string_view announcements = R"(<SPDPInterval>0.8s</SPDPInterval>)";
constexpr std::string_view ours = R"(<SharedMemory><Enable>false</Enable></SharedMemory>)"
                                  R"(<Internal><MultipleReceiveThreads>false</MultipleReceiveThreads>)"
                                  R"(<GenerateKeyhash>true</GenerateKeyhash></Internal>)"
                                  R"(<Sizing><ReceiveBufferSize>256KiB</ReceiveBufferSize></Sizing>)";
constexpr std::string_view tail = R"(</Domain></CycloneDDS>)";

// LOCALHOST without static peers, the default: built once, handed out as a view.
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

std::string peers(bool with_localhost, const std::vector<std::string>& static_peers) {
  if (!with_localhost && static_peers.empty()) return {};
  std::string xml = "<Peers>";
  if (with_localhost) xml += R"(<Peer address="127.0.0.1"/>)";
  for (const std::string& peer : static_peers) xml += R"(<Peer address=")" + peer + R"("/>)";
  return xml + "</Peers>";
}

}  // namespace

DiscoveryRange parse_discovery_range(std::string_view text) {
  for (const auto& [name, range] : range_names)
    if (text == name) return range;
  throw std::invalid_argument("a discovery range is LOCALHOST, SUBNET, OFF or SYSTEM_DEFAULT, not '" +
                              std::string(text) + "'");
}

std::string_view name_of(DiscoveryRange range) noexcept {
  for (const auto& [name, value] : range_names)
    if (value == range) return name;
  return "?";
}

std::vector<std::string> parse_static_peers(std::string_view text) {
  std::vector<std::string> result;
  while (!text.empty()) {
    const auto end = text.find(';');
    const std::string_view peer = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (peer.empty()) continue;
    if (peer.size() > max_peer_length)
      throw std::invalid_argument("a static peer is at most 255 characters, not '" + std::string(peer.substr(0, 64)) +
                                  "...'");
    for (const char c : peer) {
      if (!is_peer_char(c))
        throw std::invalid_argument("static peer '" + std::string(peer) +
                                    "' is not a host name or address (letters, digits and . - _ : [ ] only)");
    }
    result.emplace_back(peer);
  }
  return result;
}

ResolvedDiscovery resolve_discovery(bool localhost_only, DiscoveryRange range, std::vector<std::string> static_peers) {
  ResolvedDiscovery resolved;
  if (localhost_only) {
    if (range != DiscoveryRange::localhost || !static_peers.empty()) {
      resolved.notes.push_back("ROS_LOCALHOST_ONLY=1 is deprecated but still honored: ROS_AUTOMATIC_DISCOVERY_RANGE=" +
                               std::string(name_of(range)) + " and ROS_STATIC_PEERS are ignored (discovery LOCALHOST)");
    }
    resolved.discovery.range = DiscoveryRange::localhost;
    return resolved;
  }
  resolved.discovery.range = range;
  if (range == DiscoveryRange::off || range == DiscoveryRange::system_default) {
    if (!static_peers.empty()) {
      resolved.notes.push_back("ROS_STATIC_PEERS is ignored: ROS_AUTOMATIC_DISCOVERY_RANGE is " +
                               std::string(name_of(range)));
    }
    return resolved;
  }
  resolved.discovery.static_peers = std::move(static_peers);
  return resolved;
}

std::string builtin_config(const Discovery& discovery, long pid) {
  const auto& static_peers = discovery.static_peers;
  std::string xml(head);
  switch (discovery.range) {
    case DiscoveryRange::localhost:
      if (static_peers.empty()) return std::string(loopback_xml);
      // rmw_cyclonedds's LOCALHOST: no multicast, the local host and the static peers. On lo
      // alone the peers could not be reached, so the interface is Cyclone's choice.
      xml += "<General>" + std::string(no_multicast) + "</General>";
      xml += "<Discovery>" + std::string(indices) + peers(true, static_peers) + std::string(announcements) +
             "</Discovery>";
      break;
    case DiscoveryRange::subnet:
      xml += "<Discovery>" + std::string(indices) + peers(false, static_peers) + std::string(announcements) +
             "</Discovery>";
      break;
    case DiscoveryRange::off:
      // No participant index: ports of the system's choosing, which no announcement of
      // another process is sent to; the tag makes a participant of another process that
      // reaches us anyway (one listing this host's ports as peers) ignore us, and we it.
      xml += "<General>" + std::string(loopback_only) + std::string(no_multicast) + "</General>";
      xml += "<Discovery><ParticipantIndex>none</ParticipantIndex><Tag>ros_discovery_off_" + std::to_string(pid) +
             "</Tag></Discovery>";
      break;
    case DiscoveryRange::system_default:
      break;
  }
  xml += ours;
  xml += tail;
  return xml;
}

std::string_view loopback_config() noexcept { return loopback_xml; }

std::string describe(const Discovery& discovery) {
  std::string text(name_of(discovery.range));
  for (std::size_t i = 0; i < discovery.static_peers.size(); ++i)
    text += (i == 0 ? ", static peers " : ", ") + discovery.static_peers[i];
  return text;
}

std::size_t gid_size_for(std::string_view ros_distro) {
  for (std::string_view old : {"foxy", "galactic", "humble"})
    if (ros_distro == old) return 24;
  for (std::string_view current : {"iron", "jazzy", "kilted", "lyrical", "rolling"})
    if (ros_distro == current) return 16;
  throw std::invalid_argument(
      "a ROS 2 release is humble, iron, jazzy, kilted, lyrical or rolling (or foxy, galactic), "
      "not '" +
      std::string(ros_distro) + "'");
}

}  // namespace halvane_ros2_msgs::dds
