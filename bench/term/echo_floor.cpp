// The floor under any terminal server's echo latency: a WebSocket server that answers each
// "input" frame at once with an "output" frame of the same text, with no terminal behind it.
// What termbench measures against it is the cost of the client and the loopback alone.
// Usage: echo_floor PORT   (0: any free port; the port is printed on standard output)
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

void serve(tcp::socket socket) {
  try {
    socket.set_option(tcp::no_delay(true));
    websocket::stream<tcp::socket> ws(std::move(socket));
    ws.accept();
    ws.text(true);
    beast::flat_buffer buf;
    ws.read(buf);  // the first frame chooses a shell: answer with a prompt
    buf.consume(buf.size());
    std::string prompt = R"({"type":"output","data":"$ "})";
    ws.write(asio::buffer(prompt));
    for (;;) {
      ws.read(buf);
      auto in = nlohmann::json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
      buf.consume(buf.size());
      if (!in.is_object() || in.value("type", "") != "input") continue;
      nlohmann::json out = {{"type", "output"}, {"data", in.value("data", "")}};
      std::string text = out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      ws.write(asio::buffer(text));
    }
  } catch (const std::exception&) {
    // The client went away.
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: echo_floor PORT\n");
    return 2;
  }
  asio::io_context ioc;
  tcp::acceptor acceptor(
      ioc, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::atoi(argv[1]))});
  std::printf("%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);
  for (;;) std::thread(serve, acceptor.accept()).detach();
}
