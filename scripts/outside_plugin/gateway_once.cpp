// A Gateway for one device connection, for checks of an installed bridge: prints the port it
// listens on (127.0.0.1), takes the device's auth, sends the welcome, then sends each command
// given and prints the command_response that follows it, one line each; then closes.
//   gateway_once <welcome-json> <command-json>...     ends by itself after 60 s
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: gateway_once <welcome-json> <command-json>...\n");
    return 2;
  }
  ::alarm(60);
  try {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::printf("%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
    std::fflush(stdout);
    beast::websocket::stream<tcp::socket> ws(acceptor.accept());
    ws.accept();
    beast::flat_buffer buffer;
    ws.read(buffer);  // the auth
    ws.text(true);
    ws.write(asio::buffer(std::string(argv[1])));
    for (int i = 2; i < argc; ++i) {
      ws.write(asio::buffer(std::string(argv[i])));
      for (;;) {
        buffer.clear();
        ws.read(buffer);
        const std::string text = beast::buffers_to_string(buffer.data());
        if (text.find(R"("type": "command_response")") == std::string::npos) continue;
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
        break;
      }
    }
    ws.close(beast::websocket::close_code::normal);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gateway_once: %s\n", e.what());
    return 1;
  }
}
