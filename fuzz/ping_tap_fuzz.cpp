// The ping filter under the WebSocket reader, fed a byte stream in chunks and read through buffers
// of sizes the input chooses, checked against a reading of the whole stream at once by the frame
// rules: a ping (final bit, no reserved bits, opcode 9, unmasked, a payload of at most 125 bytes in
// the 7-bit length form) is taken out whole and handed over in order; every other frame, well
// formed or not, goes to the client unchanged, its payload included; what stops the reading is a
// header, or a ping, cut short by the end of the stream. A text frame goes on marked binary (its
// first byte's opcode 1 becomes 2), so the client never checks its bytes. A data frame whose header
// makes its message declare more than the read limit sets the over-limit flag.
#include <boost/asio/io_context.hpp>
#include <boost/asio/error.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "common/socket/ping_tap.h"
#include "fuzz/fuzz_util.h"

namespace {

namespace asio = boost::asio;
using gw::fuzz::Check;

// Sizes 1..max from a small generator, so one input byte picks a whole sequence.
struct Sizes {
  std::uint32_t state;
  std::size_t max;
  std::size_t next() {
    state = state * 1103515245u + 12345u;
    return 1 + (state >> 16) % max;
  }
};

// The transport: hands out the stream in chunks, then the end of the stream.
struct Transport {
  using executor_type = asio::io_context::executor_type;
  asio::io_context& io;
  std::string_view stream;
  Sizes chunks;
  executor_type get_executor() { return io.get_executor(); }
  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    const asio::mutable_buffer b = *asio::buffer_sequence_begin(buffers);
    const std::size_t n = std::min({chunks.next(), stream.size(), b.size()});
    std::memcpy(b.data(), stream.data(), n);
    stream.remove_prefix(n);
    const boost::system::error_code ec = n == 0 ? asio::error::eof : boost::system::error_code{};
    asio::post(io, [h = std::forward<Handler>(handler), ec, n]() mutable { std::move(h)(ec, n); });
  }
  template <class Buffers, class Handler>
  void async_write_some(const Buffers&, Handler&&) {}
};

struct Expected {
  std::string passed;
  std::vector<std::string> pings;
  bool overLimit = false;
};

Expected model(std::string_view s, std::uint64_t limit) {
  Expected e;
  std::uint64_t declared = 0;
  std::size_t pos = 0;
  while (s.size() - pos >= 2) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data() + pos);
    const unsigned len7 = p[1] & 0x7f;
    const bool masked = p[1] & 0x80;
    const std::size_t head = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (masked ? 4 : 0);
    if (s.size() - pos < head) break;
    std::uint64_t len = len7;
    if (len7 >= 126) {
      len = 0;
      for (std::size_t i = 0; i < (len7 == 126 ? 2u : 8u); ++i) len = (len << 8) | p[2 + i];
    }
    const int opcode = p[0] & 0x0f;
    if (p[0] == 0x89 && !masked && len7 <= 125) {
      if (s.size() - pos < head + len) break;
      e.pings.emplace_back(s.substr(pos + head, len));
      pos += head + len;
      continue;
    }
    if (opcode == 1 || opcode == 2) declared = 0;
    if (opcode <= 2) {
      declared = len > UINT64_MAX - declared ? UINT64_MAX : declared + len;
      if (declared > limit) e.overLimit = true;
    }
    const std::uint64_t frame = head + std::min<std::uint64_t>(len, s.size() - pos - head);
    const std::size_t from = e.passed.size();
    e.passed.append(s.substr(pos, frame));
    if (opcode == 1) e.passed[from] = static_cast<char>((p[0] & 0xf0) | 0x2);
    pos += frame;
  }
  return e;
}

struct Client {
  gw::socket::detail::PingTap<Transport>& tap;
  Sizes reads;
  std::string got;
  char buf[128];
  boost::system::error_code end;
  void read() {
    tap.async_read_some(asio::buffer(buf, reads.next()), [this](boost::system::error_code ec, std::size_t n) {
      got.append(buf, n);
      if (ec) {
        end = ec;
        return;
      }
      read();
    });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint64_t limit = data[0] == 0 ? UINT64_MAX : data[0] * 4u;
  const std::string_view stream(reinterpret_cast<const char*>(data + 3), size - 3);

  const Expected want = model(stream, limit);

  asio::io_context io;
  gw::socket::detail::PingTap<Transport> tap(Transport{io, stream, Sizes{data[1], 600}});
  tap.SetReadLimit(limit);
  tap.SetFiltering(true);
  std::vector<std::string> pings;
  tap.OnPing([&](std::string payload) {
    pings.push_back(std::move(payload));
    asio::post(io, [&] { tap.Resume({}); });
  });
  Client client{tap, Sizes{data[2], 128}, {}, {}, {}};
  client.read();
  io.run();

  Check(client.end == asio::error::eof, "the read did not end with the stream");
  Check(client.got == want.passed, "the client got other bytes than the frames that are not pings");
  Check(pings == want.pings, "other pings were taken out");
  Check(tap.OverLimit() == want.overLimit, "read limit flag differs");
  return 0;
}
