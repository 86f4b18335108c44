// Drives the browser test bridge of a running server with scripted pages.
// Usage: bridge_bench PORT PID MODE [ARG]
//   rtt [N]        one page answering at once; N (200) browser_test eval calls through
//                  POST /api/tool/call, each timed; a call that ends before reaching the page
//                  (an unknown action) timed alike as the floor
//   flood [SECS]   16 pages, each sending 1,000 console lines a second for SECS (10); the
//                  server's CPU time over the window from /proc/PID/stat
//   abuse [ROUNDS] (2 rounds) one page sends 100,000 console lines, a reply storm of 100,000 replies to
//                  commands that timed out or never were, then one 10 MB message; the
//                  server's resident memory after each step (and its peak)
// Prints one "key value" line per figure.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

namespace {

int port = 0;
int serverPid = 0;

class httpConn {
 public:
  httpConn() : sock_(io_) {
    sock_.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    sock_.set_option(tcp::no_delay(true));
  }
  std::string Do(http::verb method, const std::string& target, const std::string& body = "") {
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    req.keep_alive(true);
    if (!body.empty()) {
      req.set(http::field::content_type, "application/json");
      req.body() = body;
      req.prepare_payload();
    }
    http::write(sock_, req);
    http::response<http::string_body> res;
    http::read(sock_, buf_, res);
    return res.body();
  }

 private:
  asio::io_context io_;
  tcp::socket sock_;
  beast::flat_buffer buf_;
};

class page {
 public:
  page() : ws_(io_) {
    std::string wsURL = json::parse(httpConn().Do(http::verb::get, "/api/test/snippet"))["ws_url"];
    std::string target = wsURL.substr(wsURL.find("/api/"));
    tcp::socket& s = ws_.next_layer();
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    s.set_option(tcp::no_delay(true));
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& r) {
      r.set(http::field::origin, "http://app.test");
    }));
    ws_.handshake("127.0.0.1:" + std::to_string(port), target);
    ws_.text(true);
    ws_.read_message_max(64u << 20);
    Send(R"({"type":"hello","url":"http://app.test/","title":"Bench"})");
    id_ = json::parse(Read())["session_id"];
  }
  void Send(const std::string& text) { ws_.write(asio::buffer(text)); }
  std::string Read() {
    buf_.consume(buf_.size());
    ws_.read(buf_);
    return beast::buffers_to_string(buf_.data());
  }
  const std::string& id() const { return id_; }
  websocket::stream<tcp::socket>& ws() { return ws_; }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buf_;
  std::string id_;
};

double cpuSeconds() {
  std::ifstream f("/proc/" + std::to_string(serverPid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), {});
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string x; rest >> x;) fields.push_back(x);
  // Fields 14 and 15 of the file (utime, stime) are 11 and 12 after the name.
  return (std::stod(fields[11]) + std::stod(fields[12])) / sysconf(_SC_CLK_TCK);
}

long statusKB(const char* key) {
  std::ifstream f("/proc/" + std::to_string(serverPid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(line.find(':') + 1));
  }
  return -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void rtt(int n) {
  page p;
  std::thread answer([&] {
    try {
      for (;;) {
        json cmd = json::parse(p.Read());
        if (!cmd.contains("action")) continue;
        p.Send(json{{"type", "reply"}, {"id", cmd["id"]}, {"data", {{"ok", true}, {"value", 42}}}}
                   .dump());
      }
    } catch (const std::exception&) {
    }
  });
  httpConn api;
  std::string call = R"({"tool":"browser_test","args":{"action":"eval","expr":"6*7"}})";
  // The floor: the same route with a tool that answers at once, without a page.
  std::string none = R"({"tool":"browser_test","args":{"action":"Fly"}})";
  std::vector<double> tool, info;
  for (int i = 0; i < n + 10; ++i) {
    auto t0 = Clock::now();
    std::string out = api.Do(http::verb::post, "/api/tool/call", call);
    auto t1 = Clock::now();
    api.Do(http::verb::post, "/api/tool/call", none);
    auto t2 = Clock::now();
    if (i == 0 && out.find("\\\"value\\\": 42") == std::string::npos) {
      std::fprintf(stderr, "unexpected tool answer: %s\n", out.c_str());
      std::exit(1);
    }
    if (i < 10) continue;  // warm-up
    tool.push_back(ms(t1 - t0));
    info.push_back(ms(t2 - t1));
  }
  std::printf("eval_round_trip_median_ms %.3f\n", median(tool));
  std::printf("tool_call_without_page_median_ms %.3f\n", median(info));
  std::printf("eval_beyond_tool_call_ms %.3f\n", median(tool) - median(info));
  std::sort(tool.begin(), tool.end());
  std::printf("eval_round_trip_p90_ms %.3f\n", tool[tool.size() * 9 / 10]);
  beast::error_code ec;
  p.ws().next_layer().shutdown(tcp::socket::shutdown_both, ec);
  answer.join();
}

void flood(int secs) {
  constexpr int kPages = 16, kRate = 1000;
  std::vector<std::unique_ptr<page>> pages;
  for (int i = 0; i < kPages; ++i) pages.push_back(std::make_unique<page>());
  std::atomic<long> sent{0};
  double cpu0 = cpuSeconds();
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (auto& pg : pages) {
    threads.emplace_back([&, p = pg.get()] {
      // Ten lines every 10 ms: 1,000 a second, paced against the clock.
      auto next = start;
      for (int tick = 0; tick < secs * 100; ++tick) {
        for (int k = 0; k < 10; ++k) {
          p->Send(json{{"type", "console"},
                       {"level", "log"},
                       {"text", "line " + std::to_string(tick * 10 + k) +
                                    " of a page that logs a lot while it is tested"}}
                      .dump());
          ++sent;
        }
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Let the server drain what is queued before reading its clock.
  httpConn().Do(http::verb::get, "/api/test/sessions");
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu = cpuSeconds() - cpu0;
  std::printf("flood_lines %ld\n", sent.load());
  std::printf("flood_lines_per_second %.0f\n", sent.load() / wall);
  std::printf("flood_server_cpu_percent_of_one_core %.2f\n", 100 * cpu / wall);
  std::printf("flood_rss_kb %ld\n", statusKB("VmRSS"));
}

void abuse(int round) {
  std::printf("round %d\n", round);
  std::printf("rss_start_kb %ld\n", statusKB("VmRSS"));
  {
    page p;
    std::string line(20000, 'x');  // past the 8 KiB cut of a line
    for (int i = 0; i < 100000; ++i) {
      p.Send(json{{"type", "console"}, {"level", "log"}, {"text", std::to_string(i) + line}}.dump());
    }
    httpConn().Do(http::verb::get, "/api/test/console/" + p.id());
    std::printf("rss_after_100k_console_lines_kb %ld\n", statusKB("VmRSS"));
    std::string c = httpConn().Do(http::verb::get, "/api/test/console/" + p.id());
    std::printf("console_entries_kept %zu\n", json::parse(c)["console"].size());
    std::string big = "\"" + std::string(1u << 20, 'r') + "\"";
    for (int i = 0; i < 100000; ++i) {
      p.Send(R"({"type":"reply","id":")" + std::to_string(i) + R"(","data":)" +
             (i % 1000 == 0 ? big : std::string("1")) + "}");
    }
    httpConn().Do(http::verb::get, "/api/test/sessions");
    std::printf("rss_after_reply_storm_kb %ld\n", statusKB("VmRSS"));
    beast::error_code ec;
    p.ws().write(asio::buffer(std::string(10u << 20, 'z')), ec);
    try {
      p.Read();
      std::printf("ten_mb_message cut_off=no\n");
    } catch (const beast::system_error& e) {
      std::printf("ten_mb_message cut_off=yes (%s, close code %d)\n", e.code().message().c_str(),
                  p.ws().reason().code);
    }
  }
  usleep(200000);
  std::printf("sessions_after %zu\n",
              json::parse(httpConn().Do(http::verb::get, "/api/test/sessions"))["sessions"].size());
  std::printf("rss_end_kb %ld\n", statusKB("VmRSS"));
  std::printf("rss_peak_kb %ld\n", statusKB("VmHWM"));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bridge_bench PORT PID rtt|flood|abuse [ARG]\n");
    return 2;
  }
  port = std::atoi(argv[1]);
  serverPid = std::atoi(argv[2]);
  std::string mode = argv[3];
  int arg = argc > 4 ? std::atoi(argv[4]) : 0;
  if (mode == "rtt") rtt(arg > 0 ? arg : 200);
  else if (mode == "flood") flood(arg > 0 ? arg : 10);
  else if (mode == "abuse") {
    // Twice: memory that a second round does not raise is bounded by the caps, not by
    // what the page sent.
    for (int i = 1; i <= (arg > 0 ? arg : 2); ++i) abuse(i);
  }
  else return 2;
  return 0;
}
