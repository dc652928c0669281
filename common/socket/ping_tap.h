// A stream layer between the WebSocket client and its transport that takes the server's ping
// frames out of the incoming bytes, so the wrapper answers them itself (under its write lock, on
// the reading task) instead of the client's built-in answer. Text frames pass marked binary, so
// their bytes are not checked for UTF-8; everything else passes unchanged.
// Used only on the connection's I/O thread.
#pragma once

#include <algorithm>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace gw::socket::detail {

// The writes handed to the transport: how many have not completed, and whether one failed.
struct TransportWrites {
  int inTransport = 0;
  bool failed = false;
};

// A write's completion handler that first counts the write as done; every association (executor,
// allocator, cancellation slot) is the wrapped handler's.
template <class Handler>
struct CountedWrite {
  Handler handler;
  TransportWrites* writes;
  void operator()(boost::system::error_code ec, std::size_t n) {
    --writes->inTransport;
    if (ec) writes->failed = true;
    std::move(handler)(ec, n);
  }
};

template <class Next>
class PingTap {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;
  using ReadHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

  template <class... Args>
  explicit PingTap(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  // The most payload bytes one incoming message may declare.
  void SetReadLimit(std::uint64_t bytes) { limit_ = bytes; }
  // True once a frame header made its message declare more than the read limit.
  bool OverLimit() const { return overLimit_; }

  // Off during the opening handshake (the bytes are HTTP then), on afterwards.
  void SetFiltering(bool on) { filtering_ = on; }
  // Called with a ping's payload when the client asks for bytes and a ping is next in line; the
  // read then waits for Resume.
  void OnPing(std::function<void(std::string)> onPing) { onPing_ = std::move(onPing); }

  // Ends the wait for a ping's answer: with no error the read goes on, otherwise it fails with `ec`.
  void Resume(boost::system::error_code ec) {
    if (!paused_) return;
    paused_ = false;
    ping_.reset();
    if (ec) return complete(ec, 0);
    serve();
  }

  // Makes the pending and every later read fail with `ec` (the caller cancels the transport).
  void Abort(boost::system::error_code ec) {
    if (!abort_) abort_ = ec;
    if (handler_ && !lowerPending_) complete(*abort_, 0);
  }

  // Called whenever the client starts writing a piece: the piece before it has gone out.
  void OnWrite(std::function<void()> onWrite) { onWrite_ = std::move(onWrite); }

  // Whether a write handed to the transport is still there or ended in a failure: only then can the
  // TLS stream be inside a record. Asked once the cancelled operations have finished, so a write
  // that went out whole counts as done even when the close came before its completion ran.
  bool WriteCutOff() const { return writes_.inTransport > 0 || writes_.failed; }

  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    if (onWrite_) onWrite_();
    ++writes_.inTransport;
    next_.async_write_some(buffers, CountedWrite<std::decay_t<Handler>>{std::forward<Handler>(handler), &writes_});
  }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(boost::system::error_code, std::size_t)>(
        [this](auto h, const Buffers& b) {
          if (!filtering_) return next_.async_read_some(b, std::move(h));
          handler_.emplace(std::move(h));
          target_ = *boost::asio::buffer_sequence_begin(b);
          serve();
        },
        handler, buffers);
  }

 private:
  struct Head {
    bool whole = false;  // the header (and for a ping its payload) is all there
    bool ping = false;
    size_t headLen = 0;
    std::uint64_t len = 0;
  };

  // Reads the frame header at `data[0, n)`. Only a well-formed ping is taken out; a bad one goes on
  // to the client, which fails the connection as it should.
  static Head parse(const unsigned char* data, size_t n) {
    Head h;
    if (n < 2) return h;
    const bool masked = (data[1] & 0x80) != 0;
    const unsigned len7 = data[1] & 0x7f;
    h.headLen = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (masked ? 4 : 0);
    if (n < h.headLen) return h;
    h.len = len7;
    if (len7 == 126) h.len = (std::uint64_t{data[2]} << 8) | data[3];
    if (len7 == 127) {
      h.len = 0;
      for (int i = 0; i < 8; ++i) h.len = (h.len << 8) | data[2 + i];
    }
    // A control frame's length must stand in the 7-bit form; a longer form is left to the client,
    // which refuses it.
    h.ping = (data[0] & 0x0f) == 0x9 && (data[0] & 0x80) && !(data[0] & 0x70) && !masked && len7 <= 125;
    h.whole = !h.ping || n >= h.headLen + h.len;
    return h;
  }

  // Header plus payload, saturated: a declared length near 2^64 (which no frame may have, and the
  // client refuses) must not wrap to a small or zero size and put the walk out of step.
  static std::uint64_t frameSize(const Head& h) {
    return h.len > UINT64_MAX - h.headLen ? UINT64_MAX : h.headLen + h.len;
  }

  // Serves the pending read: from held bytes, a ping waiting for its answer, or the transport.
  void serve() {
    if (abort_) return complete(*abort_, 0);
    if (ping_) return pause();
    while (!held_.empty()) {
      if (pass_ > 0) {
        const size_t n = static_cast<size_t>(std::min<std::uint64_t>({pass_, held_.size(), target_.size()}));
        std::memcpy(target_.data(), held_.data(), n);
        held_.erase(0, n);
        pass_ -= n;
        return complete({}, n);
      }
      const Head h = parse(reinterpret_cast<const unsigned char*>(held_.data()), held_.size());
      if (!h.whole) return readMore();
      if (h.ping) {
        ping_ = held_.substr(h.headLen, static_cast<size_t>(h.len));
        held_.erase(0, h.headLen + static_cast<size_t>(h.len));
        return pause();
      }
      note(held_[0], h.len);
      pass_ = frameSize(h);
    }
    lowerPending_ = true;
    next_.async_read_some(target_, [this](boost::system::error_code ec, std::size_t n) {
      lowerPending_ = false;
      if (abort_) return complete(*abort_, 0);
      if (ec) return complete(ec, 0);
      const size_t kept = scan(static_cast<unsigned char*>(target_.data()), n);
      if (kept > 0) return complete({}, kept);
      serve();
    });
  }

  // A header or ping is not whole yet: reads more of it into the held bytes.
  void readMore() {
    lowerPending_ = true;
    next_.async_read_some(boost::asio::buffer(scratch_), [this](boost::system::error_code ec, std::size_t n) {
      lowerPending_ = false;
      if (abort_) return complete(*abort_, 0);
      if (ec) return complete(ec, 0);
      held_.append(scratch_, n);
      serve();
    });
  }

  // Walks the frames in `data[0, n)` just read: returns how many leading bytes go to the client.
  // From the first header that is not whole, or the first ping, everything is held back.
  size_t scan(unsigned char* data, size_t n) {
    size_t pos = 0;
    while (pos < n) {
      if (pass_ > 0) {
        const size_t step = static_cast<size_t>(std::min<std::uint64_t>(pass_, n - pos));
        pass_ -= step;
        pos += step;
        continue;
      }
      const Head h = parse(data + pos, n - pos);
      if (!h.whole || h.ping) {
        held_.append(reinterpret_cast<const char*>(data + pos), n - pos);
        return pos;
      }
      note(reinterpret_cast<char&>(data[pos]), h.len);
      pass_ = frameSize(h);
    }
    return pos;
  }

  // Adds a data frame's length to its message's declared size. A text frame is handed on marked
  // binary: the client would end the connection over text that is not valid UTF-8, while the
  // wrapper returns the bytes of either type alike (the replies mend bad bytes themselves).
  void note(char& first, std::uint64_t len) {
    const int opcode = first & 0x0f;
    if (opcode == 1) first = static_cast<char>((first & 0xf0) | 0x2);
    if (opcode == 1 || opcode == 2) declared_ = 0;
    if (opcode > 2) return;
    declared_ = len > UINT64_MAX - declared_ ? UINT64_MAX : declared_ + len;
    if (declared_ > limit_) overLimit_ = true;
  }

  void pause() {
    paused_ = true;
    if (onPing_) onPing_(*ping_);
  }

  void complete(boost::system::error_code ec, size_t n) {
    if (!handler_) return;
    ReadHandler h = std::move(*handler_);
    handler_.reset();
    boost::asio::post(next_.get_executor(), [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
  }

  Next next_;
  bool filtering_ = false;
  std::function<void(std::string)> onPing_;
  std::function<void()> onWrite_;
  TransportWrites writes_;
  std::optional<ReadHandler> handler_;
  boost::asio::mutable_buffer target_;
  bool lowerPending_ = false;
  bool paused_ = false;
  std::optional<boost::system::error_code> abort_;
  std::string held_;                 // bytes read but not yet handed on, in order
  std::optional<std::string> ping_;  // the ping waiting for its answer
  std::uint64_t pass_ = 0;           // bytes of the current frame (header and payload) still to pass
  char scratch_[512];
  std::uint64_t limit_ = UINT64_MAX;
  std::uint64_t declared_ = 0;
  bool overLimit_ = false;
};

template <class Next>
void teardown(boost::beast::role_type role, PingTap<Next>& stream, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, PingTap<Next>& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace gw::socket::detail

template <template <class, class> class Associator, class Handler, class Default>
struct boost::asio::associator<Associator, gw::socket::detail::CountedWrite<Handler>, Default> {
  using type = typename Associator<Handler, Default>::type;
  static type get(const gw::socket::detail::CountedWrite<Handler>& h) noexcept {
    return Associator<Handler, Default>::get(h.handler);
  }
  static auto get(const gw::socket::detail::CountedWrite<Handler>& h, const Default& d) noexcept {
    return Associator<Handler, Default>::get(h.handler, d);
  }
};
