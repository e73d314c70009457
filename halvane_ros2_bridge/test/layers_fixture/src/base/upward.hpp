// For the test of the layer check: the bottom layer may use no other.
#include "wire/json_members.hpp"
