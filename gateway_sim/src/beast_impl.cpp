// Beast and Asio's SSL layer, compiled once, when the test Gateway is built against the
// installed bridge library (which keeps its own Beast inside and has no TLS of its own).
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
