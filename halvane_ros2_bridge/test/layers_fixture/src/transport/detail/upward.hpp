// For the test of the layer check: a subfolder of a layer is that layer.
#include "robot/config.hpp"
