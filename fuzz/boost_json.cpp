// Boost.JSON's compiled part, built here (instrumented) instead of linking Debian's library.
#include <boost/json/src.hpp>
