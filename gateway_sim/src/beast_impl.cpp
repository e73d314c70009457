// Beast, compiled once, when the test Gateway is built against the installed bridge library
// (which keeps its own Beast inside).
#include <boost/beast/src.hpp>
