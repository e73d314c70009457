#pragma once

#include <string>

namespace halvane_fastdds_robot::test {

// Moves the calling thread, and the threads and processes it starts from then on, into a new
// network namespace whose loopback interface is up with multicast on: DDS multicast on
// loopback stays among the processes of one test. Needs CAP_SYS_ADMIN (root). Returns the
// reason when it cannot, else an empty string.
std::string enter_network_namespace();

}  // namespace halvane_fastdds_robot::test
