// Beast, compiled for the TLS module, which keeps a copy of its own inside.
#include <boost/beast/src.hpp>
