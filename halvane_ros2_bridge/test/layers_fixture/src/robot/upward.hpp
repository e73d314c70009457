// For the test of the layer check: one include that may stand, one that runs up.
#include "base/utf8.hpp"
#include "bridge/gateway_session.hpp"
#include "halvane_ros2_bridge/wire/truth.hpp"
