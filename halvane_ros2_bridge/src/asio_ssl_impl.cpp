// Asio's SSL layer, compiled for what uses TLS: the TLS module and the library's internals.
#include <boost/asio/ssl/impl/src.hpp>
