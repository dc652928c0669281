// Reads one 128 MiB message through the WebSocket wrapper and drops it, printing resident memory
// idle, at its peak during the read and afterwards, and the read throughput beside a plain
// Boost.Beast reader on the same server and the same message. Then small messages answered at
// once through the wrapper, 32 in flight, as commands that need no directory are.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "common/logger/logger.h"
#include "common/os/os.h"
#include "common/socket/connection.h"
#include "common/socket/server.h"
#include "tests/fixtures/util.h"
#include "tests/fixtures/ws_server.h"

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;

// The raw reader sets read_message_max to the same value, so both read one message of this size.
constexpr std::uint64_t kMessageBytes = gw::socket::kReadLimitBytes;

// The second field of /proc/self/statm is resident pages; times the page size and divided by 2^20
// it gives MiB. For example, 25,600 pages of 4,096 bytes is 100 MiB.
double residentMiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Samples resident memory every millisecond while it lives; keeps the highest figure.
class PeakSampler {
 public:
  // The thread starts in the initializer list. stop_ and peak_ are declared before thread_, so
  // they are already initialized when it first runs.
  PeakSampler() : thread_([this] {
      while (!stop_) {
        const double now = residentMiB();
        // Only the sampler thread writes peak_, so the compare-then-store cannot lose a higher
        // value.
        if (now > peak_) peak_ = now;
        std::this_thread::sleep_for(1ms);
      }
    }) {}
  // Stop checks joinable, so calling it first and then again from the destructor joins only once.
  ~PeakSampler() { Stop(); }
  double Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<double> peak_{0};
  std::thread thread_;
};

double mbPerSecond(std::chrono::steady_clock::duration d) {
  // Uses decimal megabytes: 134,217,728 bytes in 1 s gives about 134.2 MB/s.
  return static_cast<double>(kMessageBytes) / 1e6 / std::chrono::duration<double>(d).count();
}

// The plain Beast reader: a synchronous TLS WebSocket client reading into a flat buffer.
double rawBeastRead(gw::testing::WsServer& server, int connectionsBefore) {
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_none);
  websocket::stream<asio::ssl::stream<asio::ip::tcp::socket>> ws(io, ctx);
  asio::ip::tcp::resolver resolver(io);
  asio::connect(ws.next_layer().next_layer(), resolver.resolve("127.0.0.1", std::to_string(server.port())));
  ws.next_layer().handshake(asio::ssl::stream_base::client);
  // The decorator must be set before handshake so the upgrade request carries the server's token.
  ws.set_option(websocket::stream_base::decorator(
      [&](websocket::request_type& req) { req.set("X-Token", server.token()); }));
  // Raises Beast's message limit so the 128 MiB message is not refused.
  ws.read_message_max(kMessageBytes);
  ws.handshake("127.0.0.1:" + std::to_string(server.port()), "/signal/connector");
  // Waits until the server has counted this connection before asking it to send.
  server.WaitConnections(connectionsBefore + 1);
  server.SendBig(kMessageBytes);
  boost::beast::flat_buffer buffer;
  // The timer brackets only ws.read, not the connect or SendBig.
  const auto start = std::chrono::steady_clock::now();
  ws.read(buffer);
  const auto took = std::chrono::steady_clock::now() - start;
  if (buffer.size() != kMessageBytes) std::fprintf(stderr, "raw reader got %zu bytes\n", buffer.size());
  boost::system::error_code ec;
  // Closes the TCP socket directly, without a WebSocket close, and ignores any error through ec.
  ws.next_layer().next_layer().close(ec);
  return mbPerSecond(took);
}

// One reader hands each message to one of 8 sender threads, which answer it at once; the server
// keeps 32 messages in flight. Returns answers per second.
double roundTrips(gw::testing::WsServer& server) {
  constexpr int kTotal = 20000, kInFlight = 32, kSenders = 8;
  gw::socket::Websocket ws;
  // A failed connect returns 0 answers per second.
  if (!ws.Connect(server.Url(), {{"X-Token", {server.token()}}}, false)) return 0;
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::string> work;
  bool done = false;
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back([&] {
      for (;;) {
        std::unique_lock lock(mutex);
        // The predicate covers spurious wakeups. A sender returns only when the queue is empty,
        // after done has been set.
        ready.wait(lock, [&] { return done || !work.empty(); });
        if (work.empty()) return;
        std::string m = std::move(work.front());
        work.pop_front();
        // The lock is released before sending, so the reader and the other senders are not held up
        // by a send.
        lock.unlock();
        ws.SendJson(gw::json::Value{std::move(m)});
      }
    });
  }
  std::thread reader([&] {
    for (;;) {
      // The reader leaves on the first result other than ReadOk, for example after ws.Close below.
      auto [m, code] = ws.ReadMessage(0ns);
      if (code != gw::socket::ReadOk) return;
      std::lock_guard lock(mutex);
      work.push_back(std::move(m));
      ready.notify_one();
    }
  });
  const std::string text = R"({"command":7,"other":{}})";
  const auto start = std::chrono::steady_clock::now();
  int sent = 0;
  // Primes 32 messages. Each answer popped below releases one more until 20,000 have been sent,
  // which keeps 32 outstanding.
  for (; sent < kInFlight; ++sent) server.SendText(text);
  for (int got = 0; got < kTotal; ++got) {
    if (!server.PopMessage(10s)) {
      std::fprintf(stderr, "round trips: no answer after %d\n", got);
      break;
    }
    if (sent < kTotal) {
      server.SendText(text);
      ++sent;
    }
  }
  const auto took = std::chrono::steady_clock::now() - start;
  {
    std::lock_guard lock(mutex);
    done = true;
    ready.notify_all();
  }
  // Senders finish before ws.Close. The reader is joined after it, since its loop ends only when
  // ReadMessage stops returning ReadOk.
  for (auto& t : senders) t.join();
  ws.Close();
  reader.join();
  return kTotal / std::chrono::duration<double>(took).count();
}

}  // namespace

int main() {
  gw::testing::TempDir dir;
  gw::os::SetExecutablePathForTest(dir.path() + "/gateway");
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  gw::logger::SetStdoutForTest(devNull);

  gw::testing::WsServer server;
  gw::socket::Websocket ws;
  if (!ws.Connect(server.Url(), {{"X-Token", {server.token()}}}, false)) {
    std::fprintf(stderr, "cannot connect\n");
    return 1;
  }
  // The 200 ms pause lets the new connection settle before the idle figure is taken.
  std::this_thread::sleep_for(200ms);
  const double idle = residentMiB();

  double peak;
  std::chrono::steady_clock::duration took;
  {
    // The sampler's lifetime covers both SendBig and the read, so peak includes the server side of
    // this process.
    PeakSampler sampler;
    server.SendBig(kMessageBytes);
    const auto start = std::chrono::steady_clock::now();
    auto [data, code] = ws.ReadMessage(0ns);
    took = std::chrono::steady_clock::now() - start;
    if (code != gw::socket::ReadOk || data.size() != kMessageBytes) {
      std::fprintf(stderr, "wrapper read failed: code %d, %zu bytes\n", code, data.size());
      return 1;
    }
    peak = sampler.Stop();
  }  // the message is dropped here
  const double after = residentMiB();
  // malloc_trim(0) hands free heap pages back to the system, which separates memory still held by
  // the allocator from memory truly in use.
  malloc_trim(0);
  const double trimmed = residentMiB();
  ws.Close();

  // The current count is passed so rawBeastRead waits for its own connection, one past it.
  const double raw = rawBeastRead(server, server.Connections());

  std::printf("one message of %llu bytes (128 MiB) read through the wrapper and dropped\n",
              static_cast<unsigned long long>(kMessageBytes));
  std::printf("%-44s %10.1f MiB\n", "resident memory idle before", idle);
  std::printf("%-44s %10.1f MiB\n", "resident memory peak during the read", peak);
  std::printf("%-44s %10.1f MiB\n", "resident memory after the message dropped", after);
  std::printf("%-44s %10.1f MiB\n", "resident memory after malloc_trim(0)", trimmed);
  std::printf("%-44s %10.1f MB/s\n", "read throughput, wrapper", mbPerSecond(took));
  std::printf("%-44s %10.1f MB/s\n", "read throughput, plain Beast reader", raw);
  std::printf("%-44s %10.0f /s\n", "small messages answered, 32 in flight", roundTrips(server));
  ::close(devNull);
  return 0;
}
