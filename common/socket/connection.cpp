// The client connection over Boost.Beast's async API on its own I/O thread. The wrapper's blocking
// calls post here and wait on a promise, a send on its Written; each step of the opening is one
// coroutine step bounded by one dial deadline. Pings are taken out by the PingTap layer and
// answered by the wrapper (the reader thread runs its handler while the read waits), so pongs go
// out under the wrapper's write lock.
#include "common/socket/connection.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "common/net/dialer.h"
#include "common/net/url.h"
#include "common/socket/ping_tap.h"
#include "common/text/text.h"

namespace gw::socket {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using tcp = asio::ip::tcp;

constexpr const char* kUserAgent = "tarnivell-gateway";

std::atomic<long long> _writeTimeoutMs{std::chrono::milliseconds(kWriteTimeout).count()};
std::atomic<long long> _dialTimeoutMs{std::chrono::milliseconds(kDialTimeout).count()};
std::atomic<bool> _holdReads{false};
std::atomic<int> _readsHeld{0};
// A read held for the test waits here for a reader or for the end of the hold; the flag changes
// under the mutex, so the wake-up cannot fall between the holder's check and its wait.
std::mutex _holdMutex;
std::condition_variable _holdChanged;

// Why this process ended a read or a write itself.
enum class Cause { ReadTimeout = 1, WriteTimeout, ClosedHere, PingFailed };

class CauseCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "gw.socket"; }
  std::string message(int cause) const override {
    switch (static_cast<Cause>(cause)) {
      case Cause::ReadTimeout: return "i/o timeout";
      case Cause::WriteTimeout: return kWriteTimeoutText;
      case Cause::ClosedHere: return "use of closed network connection";
      case Cause::PingFailed: return "ping handler failed";
    }
    return "unknown";
  }
};

error_code make(Cause cause) {
  static const CauseCategory category;
  return {static_cast<int>(cause), category};
}

// What a write that never began because of the close reports.
Error closedHere() { return {Error::Closed, make(Cause::ClosedHere).message()}; }

auto withError(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

const char* closeName(int code) {
  switch (code) {
    case 1000: return " (normal)";
    case 1001: return " (going away)";
    case 1002: return " (protocol error)";
    case 1003: return " (unsupported data)";
    case 1005: return " (no status)";
    case 1006: return " (abnormal closure)";
    case 1007: return " (invalid payload data)";
    case 1008: return " (policy violation)";
    case 1009: return " (message too big)";
    case 1010: return " (mandatory extension missing)";
    case 1011: return " (internal server error)";
    case 1012: return " (service restart)";
    case 1013: return " (try again later)";
    case 1015: return " (TLS handshake error)";
  }
  return "";
}

std::string closeText(int code, const std::string& reason) {
  std::string text = "websocket: close " + std::to_string(code) + closeName(code);
  if (!reason.empty()) text += ": " + reason;
  return text;
}

// The gateway offers no extension, so a response that names one must fail the connection
// (RFC 6455, 4.1); the client would otherwise take up whatever deflate settings it names.
Error unofferedExtension(const websocket::response_type& response) {
  const auto field = response.find(beast::http::field::sec_websocket_extensions);
  if (field == response.end()) return {};
  constexpr size_t kShown = 64;
  std::string named(field->value().substr(0, kShown));
  if (field->value().size() > kShown) named += "...";
  return net::Failure("websocket: bad handshake: the server named an extension that was not offered: " + named);
}

// A header value as it goes on the wire: line breaks become blanks, blanks at both ends go.
std::string cleanValue(std::string value) {
  for (char& c : value) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return std::string(text::Trim(value));
}

// A dynamic buffer over a std::string that the finished message is moved out of. Unlike Asio's
// string buffer it neither shrinks on commit nor fills the prepared space anew on every read, so a
// large message is filled in place; growth at least doubles.
class MessageBuffer {
 public:
  using const_buffers_type = asio::const_buffer;
  using mutable_buffers_type = asio::mutable_buffer;

  MessageBuffer(std::string& out, std::size_t maxSize) : out_(out), max_(maxSize) { out_.clear(); }
  std::size_t size() const noexcept { return size_; }
  std::size_t max_size() const noexcept { return max_; }
  std::size_t capacity() const noexcept { return out_.size(); }
  const_buffers_type data() const noexcept { return {out_.data(), size_}; }
  mutable_buffers_type prepare(std::size_t n) {
    if (n > max_ - size_) throw std::length_error("message buffer overflow");
    if (size_ + n > out_.size()) out_.resize(std::max(size_ + n, std::min(max_, 2 * out_.size())));
    return {out_.data() + size_, n};
  }
  void commit(std::size_t n) noexcept { size_ += std::min(n, out_.size() - size_); }
  void consume(std::size_t n) noexcept {
    n = std::min(n, size_);
    out_.erase(0, n);
    size_ -= n;
  }
  // Cuts the string to the message.
  void finish() { out_.resize(size_); }

 private:
  std::string& out_;
  std::size_t max_;
  std::size_t size_ = 0;
};

// The deadline of one operation on the I/O thread. `Start` arms it, `Progress` pushes it back by
// its whole length (a bound on no progress rather than on the whole operation), `Stop` disarms it.
// `expired` runs at most once per start; `Fired` tells afterwards whether it did.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Deadline(asio::io_context& io) : timer_(io) {}

  void Start(Clock::duration length, std::function<void()> expired) {
    ++generation_;
    length_ = length;
    at_ = Clock::now() + length;
    expired_ = std::move(expired);
    fired_ = false;
    wait();
  }
  // Cheap: the timer is not touched; when it fires early it waits again for the rest.
  void Progress() { at_ = Clock::now() + length_; }
  void Stop() {
    ++generation_;
    expired_ = nullptr;
    timer_.cancel();
  }
  bool Fired() const { return fired_; }

 private:
  void wait() {
    timer_.expires_at(at_);
    timer_.async_wait([this, generation = generation_](error_code ec) {
      if (ec || generation != generation_) return;
      if (Clock::now() < at_) return wait();
      fired_ = true;
      std::function<void()> expired = std::move(expired_);
      expired_ = nullptr;
      if (expired) expired();
    });
  }

  asio::steady_timer timer_;
  Clock::duration length_{};
  Clock::time_point at_{};
  std::function<void()> expired_;
  std::uint64_t generation_ = 0;
  bool fired_ = false;
};

template <class Transport>
constexpr bool kTls = std::is_same_v<Transport, net::TlsStream>;

template <class Transport>
class Impl final : public Connection {
 public:
  using Stream = websocket::stream<detail::PingTap<Transport>>;

  explicit Impl(bool secure)
      : work_(io_.get_executor()), tls_(asio::ssl::context::tls_client), resolver_(io_), dial_(io_), read_(io_),
        write_(io_), pong_(io_), closeNotify_(io_) {
    net::ConfigureTls(tls_, secure);
    if constexpr (kTls<Transport>) {
      ws_ = std::make_unique<Stream>(io_, tls_);
    } else {
      ws_ = std::make_unique<Stream>(io_);
    }
    closed_ = closedPromise_.get_future().share();
    thread_ = std::thread([this] { io_.run(); });
  }

  ~Impl() override {
    asio::post(io_, [this] { stopAll(); });
    work_.reset();
    thread_.join();
    for (Queued& q : queue_) finish(q, closedHere());
  }

  // Runs the opening on the I/O thread and waits for it.
  Error Open(const net::WsUrl& url, const Header& header, bool secure) {
    std::promise<Error> done;
    asio::co_spawn(io_, open(url, header, secure), [&done](std::exception_ptr e, Error error) {
      if (e) error = net::Failure("websocket: dial failed");
      done.set_value(std::move(error));
    });
    return done.get_future().get();
  }

  ReadResult Read(std::chrono::nanoseconds timeout, const std::function<Error(const std::string&)>& onPing) override {
    std::unique_lock lock(slot_.mutex);
    if (slot_.ready.empty() && timeout.count() > 0) {
      asio::post(io_, [this, timeout, taken = slot_.taken] { boundRead(timeout, taken); });
    }
    for (;;) {
      ++slot_.waiting;
      if (slot_.held) wakeHolderForTest(lock);
      slot_.changed.wait(lock, [&] { return slot_.ping || !slot_.ready.empty(); });
      --slot_.waiting;
      if (!slot_.ready.empty()) {
        ReadResult out = std::move(slot_.ready.front());
        slot_.ready.pop_front();
        ++slot_.taken;
        slot_.readyBytes -= heldBytes(out);
        // Reading ahead stopped for room: with room again, the next message is read while this
        // one is handled.
        const bool restart = slot_.stalled && slot_.readyBytes < kReadAheadBytes;
        if (restart) slot_.stalled = false;
        lock.unlock();
        if (restart) asio::post(io_, [this] { startRead(); });
        return out;
      }
      const std::string payload = std::move(*slot_.ping);
      slot_.ping.reset();
      lock.unlock();
      Error error = onPing(payload);
      asio::post(io_, [this, error = std::move(error)] { resumeAfterPing(error); });
      lock.lock();
    }
  }

  void Send(std::string text, std::shared_ptr<Written> written) override {
    asio::post(io_, [this, q = Queued{std::move(text), std::move(written)}]() mutable {
      queue_.push_back(std::move(q));
      writeNext();
    });
  }

  Error Pong(const std::string& payload) override {
    std::promise<Error> done;
    asio::post(io_, [&] { startPong(payload, done); });
    return done.get_future().get();
  }

  void Close() override {
    {
      std::lock_guard lock(closeMutex_);
      if (!closeStarted_) {
        closeStarted_ = true;
        asio::post(io_, [this] { startClose(); });
      }
    }
    closed_.wait();
  }

 private:
  // Where the I/O thread leaves what the reader takes: a ping to answer, or the outcomes of the
  // reads ahead in wire order. The I/O thread goes on reading while the messages not yet taken
  // hold less than kReadAheadBytes, so a burst of small commands costs no round trip per message
  // while a large one is never joined by another; a ping pauses the read until a reader answers it.
  struct ReadSlot {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::string> ping;
    std::deque<ReadResult> ready;  // a failed outcome comes last: no read follows it
    std::size_t readyBytes = 0;
    bool stalled = false;  // reading ahead stopped for room; the reader that makes room restarts it
    int waiting = 0;       // readers waiting, so the I/O thread wakes one only when there is one
    std::uint64_t taken = 0;  // outcomes taken by readers so far
    bool held = false;        // HoldReadsForTest keeps an outcome back until a reader waits
  };

  // What one outcome held in the slot counts towards kReadAheadBytes: its bytes, plus a little for
  // the entry itself, so a flood of empty messages is bounded too.
  static std::size_t heldBytes(const ReadResult& out) { return out.data.size() + 64; }

  struct Queued {
    std::string text;
    std::shared_ptr<Written> written;
  };

  tcp::socket& lowest() { return beast::get_lowest_layer(*ws_); }
  detail::PingTap<Transport>& tap() { return ws_->next_layer(); }

  // Ends the transport's operations in progress; `cause` is what the read reports.
  void abortIo(Cause cause) {
    tap().Abort(make(cause));
    error_code ignored;
    lowest().cancel(ignored);
  }

  asio::awaitable<Error> open(net::WsUrl url, Header header, bool secure) {
    dial_.Start(std::chrono::milliseconds(_dialTimeoutMs.load()), [this] {
      resolver_.cancel();
      error_code ignored;
      lowest().close(ignored);
    });
    std::string step = "dial tcp " + url.host + ":" + url.port;
    Error error = co_await net::OpenTcp(resolver_, lowest(), url);
    error_code ec;
    if constexpr (kTls<Transport>) {
      if (error.ok()) {
        step = "tls handshake";
        Transport& tls = tap().next_layer();
        error = net::PrepareTls(tls, url.host, secure);
        if (error.ok()) {
          co_await tls.async_handshake(asio::ssl::stream_base::client, withError(ec));
          if (ec) error = net::Failure(net::TlsErrorText(tls, ec));
        }
      }
    }
    if (error.ok()) {
      step = "websocket handshake";
      configure(header);
      websocket::response_type response;
      co_await ws_->async_handshake(response, url.hostHeader, url.target, withError(ec));
      if (ec) {
        error = net::Failure(ec == websocket::condition::handshake_failed || ec.category() == beast::http::make_error_code(beast::http::error::bad_version).category()
                                 ? std::string("websocket: bad handshake")
                                 : ec.message());
      } else {
        error = unofferedExtension(response);
      }
    }
    dial_.Stop();
    if (dial_.Fired()) error = {Error::Timeout, step + ": i/o timeout"};
    if (error.ok()) {
      // From here on the only deadline is that of the close frames the client writes by itself.
      websocket::stream_base::timeout opt{kCloseFrameTimeout, websocket::stream_base::none(), false};
      ws_->set_option(opt);
      tap().SetReadLimit(kReadLimitBytes);
      tap().SetFiltering(true);
      tap().OnPing([this](std::string payload) {
        std::lock_guard lock(slot_.mutex);
        slot_.ping = std::move(payload);
        slot_.changed.notify_all();
      });
      startRead();
    }
    co_return error;
  }

  void configure(const Header& header) {
    ws_->auto_fragment(true);
    ws_->write_buffer_bytes(kFrameBytes);
    ws_->read_message_max(kReadLimitBytes);
    ws_->text(true);
    websocket::stream_base::timeout opt{websocket::stream_base::none(), websocket::stream_base::none(), false};
    ws_->set_option(opt);
    ws_->set_option(websocket::stream_base::decorator([header](websocket::request_type& req) {
      req.set(beast::http::field::user_agent, kUserAgent);
      for (const auto& [name, values] : header) {
        for (const auto& value : values) req.insert(name, cleanValue(value));
      }
    }));
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) closeReceived_ = true;
    });
  }

  void startRead() {
    reading_ = true;
    if (closedHere_) return finishRead(make(Cause::ClosedHere));
    message_.clear();
    buffer_.emplace(message_, kReadLimitBytes + 1);
    ws_->async_read(*buffer_, [this](error_code ec, std::size_t) {
      read_.Stop();
      noteFailure(ec);
      finishRead(ec);
    });
  }

  // A reader that had taken `taken` outcomes waits with a time limit: it bounds the read in
  // progress from now on, if that is still the read it waits for. Nothing to bound when its
  // outcome has come meanwhile (waiting, or taken already): the read in progress is then the one
  // ahead, which the next reader may wait on without a limit.
  void boundRead(std::chrono::nanoseconds timeout, std::uint64_t taken) {
    {
      std::lock_guard lock(slot_.mutex);
      if (slot_.taken != taken || !slot_.ready.empty()) return;
    }
    if (reading_) read_.Start(timeout, [this] { abortIo(Cause::ReadTimeout); });
  }

  void resumeAfterPing(const Error& error) {
    if (error.ok()) return tap().Resume({});
    pingError_ = error.text;
    tap().Resume(make(Cause::PingFailed));
  }

  void finishRead(error_code ec) {
    reading_ = false;
    ReadResult out;
    // A message that came while the close waited for a write is not handed out.
    if (!ec && !closedHere_) {
      buffer_->finish();
      out.data = std::move(message_);
    } else {
      out.error = classify(ec);
    }
    message_ = std::string();
    buffer_.reset();
    bool more = out.error.ok();
    bool wake = false;
    holdForTest();
    {
      std::lock_guard lock(slot_.mutex);
      slot_.readyBytes += heldBytes(out);
      slot_.ready.push_back(std::move(out));
      if (more && slot_.readyBytes >= kReadAheadBytes) {
        slot_.stalled = true;
        more = false;
      }
      wake = slot_.waiting > 0;
    }
    // After the unlock, so the reader does not wake only to wait for the lock.
    if (wake) slot_.changed.notify_one();
    if (more) startRead();
  }

  // HoldReadsForTest: the outcome waits here, on the I/O thread, until a reader waits. The flag is
  // the one cost of the seam on every read.
  void holdForTest() {
    if (!_holdReads) return;
    std::unique_lock hold(_holdMutex);
    {
      std::lock_guard lock(slot_.mutex);
      slot_.held = true;
    }
    ++_readsHeld;
    _holdChanged.wait(hold, [&] {
      std::lock_guard lock(slot_.mutex);
      return !_holdReads || slot_.waiting > 0;
    });
    --_readsHeld;
    std::lock_guard lock(slot_.mutex);
    slot_.held = false;
  }

  // A reader began to wait while an outcome is held: the holder checks again. Passing through the
  // holder's mutex after the count changed means it is either still to check or already waiting.
  static void wakeHolderForTest(std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    { std::lock_guard hold(_holdMutex); }
    _holdChanged.notify_all();
    lock.lock();
  }

  // Sorts a failed read: our own close first, then the server's close, then the time-outs.
  Error classify(error_code ec) {
    ec = named(ec);
    if (closedHere_) return {Error::Closed, {}};
    if (tap().OverLimit()) return net::Failure("websocket: read limit exceeded");
    if (closeReceived_ || ec == websocket::error::closed) {
      const websocket::close_reason& reason = ws_->reason();
      return net::Failure(closeText(reason.code == websocket::close_code::none ? 1005 : reason.code, std::string(reason.reason.data(), reason.reason.size())));
    }
    if (read_.Fired()) return {Error::Timeout, "read: i/o timeout"};
    if (pong_.Fired() || write_.Fired()) return {Error::Timeout, kWriteTimeoutText};
    if (ec == make(Cause::PingFailed)) return net::Failure(pingError_);
    if (ec == asio::error::timed_out) return {Error::Timeout, "read: " + ec.message()};
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return net::Failure(closeText(1006, "unexpected EOF"));
    if (ec == websocket::condition::protocol_violation) return net::Failure("websocket: " + ec.message());
    return net::Failure("read: " + ec.message());
  }

  std::string writeText(error_code ec) {
    if (closeReceived_ || ec == websocket::error::closed) return kCloseSent;
    return "write: " + named(ec).message();
  }

  // The client hands the transport's first failure to the operation that met it and ends the
  // other one in progress (the read, or a write) with a cancellation; that one is named by the
  // failure too. Our own endings are not failures of the transport.
  void noteFailure(error_code ec) {
    if (!ec || linkFailure_ || ec == asio::error::operation_aborted || ec.category() == make(Cause::ClosedHere).category()) return;
    linkFailure_ = ec;
  }
  error_code named(error_code ec) const {
    return ec == asio::error::operation_aborted && linkFailure_ ? linkFailure_ : ec;
  }

  // Starts the next write once none is in progress: a waiting pong first, then the oldest queued
  // message. Those that cannot be written any more get their result at once.
  void writeNext() {
    if (closedHere_) return closeBehindWrites();
    if (writing_ || ponging_) return;
    if (pongDone_) {
      std::promise<Error>* done = std::exchange(pongDone_, nullptr);
      if (!writeError_.ok()) {
        done->set_value(writeError_);
      } else {
        ponging_ = true;
        pong_.Start(kPongTimeout, [this] { abortIo(Cause::WriteTimeout); });
        ws_->async_pong(websocket::ping_data(pongPayload_.data(), pongPayload_.size()), [this, done](error_code ec) {
          ponging_ = false;
          pong_.Stop();
          noteFailure(ec);
          done->set_value(!ec ? Error{} : pong_.Fired() ? Error{Error::Timeout, kWriteTimeoutText} : net::Failure(writeText(ec)));
          writeNext();
        });
        return;
      }
    }
    while (!queue_.empty()) {
      if (!writeError_.ok()) {
        finishWrite(writeError_);
        continue;
      }
      writing_ = true;
      write_.Start(std::chrono::milliseconds(_writeTimeoutMs.load()), [this] { abortIo(Cause::WriteTimeout); });
      // Every piece that went out restarts the bound: a slow reader is not a stuck one.
      tap().OnWrite([this] { write_.Progress(); });
      ws_->async_write(asio::buffer(queue_.front().text), [this](error_code ec, std::size_t) {
        writing_ = false;
        write_.Stop();
        tap().OnWrite(nullptr);
        noteFailure(ec);
        if (ec) {
          writeError_ = write_.Fired()     ? Error{Error::Timeout, kWriteTimeoutText}
                        : transportEnded_ ? net::Failure(make(Cause::ClosedHere).message())
                                          : net::Failure(writeText(ec));
        }
        finishWrite(ec ? writeError_ : Error{});
        writeNext();
      });
      return;
    }
  }

  // The oldest queued message's write has ended with `result`.
  void finishWrite(Error result) {
    Queued q = std::move(queue_.front());
    queue_.pop_front();
    finish(q, std::move(result));
  }

  static void finish(Queued& q, Error result) {
    q.written->error = std::move(result);
    q.written->done.Finish();
  }

  // After the close: the pong and the messages waiting behind the write in progress fail as
  // writes after the close do; once no write is in progress the transport ends. The message in
  // progress stays where it is: its write reads its bytes in place.
  void closeBehindWrites() {
    if (pongDone_) std::exchange(pongDone_, nullptr)->set_value(net::Failure(kCloseSent));
    const auto behind = queue_.begin() + (writing_ ? 1 : 0);
    std::deque<Queued> waiting(std::make_move_iterator(behind), std::make_move_iterator(queue_.end()));
    queue_.erase(behind, queue_.end());
    for (Queued& q : waiting) finish(q, closedHere());
    if (!writing_ && !ponging_) endTransport();
  }

  // The client would put a pong between two frames of a message; it waits here for the message
  // in progress instead (bounded by that write's own bound), and goes before the next queued one.
  void startPong(const std::string& payload, std::promise<Error>& done) {
    if (closedHere_) return done.set_value(net::Failure(kCloseSent));
    if (!writeError_.ok()) return done.set_value(writeError_);
    pongPayload_ = payload;
    pongDone_ = &done;
    writeNext();
  }

  // The close waits for the write in progress, data or pong, which its own bound ends at the
  // latest: cutting a message off would lose a reply that is nearly out.
  void startClose() {
    closedHere_ = true;
    {
      // Messages read ahead but not yet taken are not handed out after the close; a failure read
      // before it stays. Without a read in progress, nothing else would tell the reader.
      std::lock_guard lock(slot_.mutex);
      std::erase_if(slot_.ready, [](const ReadResult& out) { return out.error.ok(); });
      slot_.readyBytes = 0;
      for (const ReadResult& out : slot_.ready) slot_.readyBytes += heldBytes(out);
      slot_.stalled = false;
      if (!reading_ && slot_.ready.empty()) slot_.ready.push_back(ReadResult{{}, {Error::Closed, {}}});
      slot_.changed.notify_all();
    }
    read_.Stop();
    writeNext();
  }

  // Ends the read in progress and then the transport, once.
  void endTransport() {
    if (std::exchange(transportEnded_, true)) return;
    abortIo(Cause::ClosedHere);
    // The cancelled operations finish first; then the transport is shut.
    asio::post(io_, [this] { shutdownTransport(); });
  }

  void shutdownTransport() {
    if constexpr (kTls<Transport>) {
      // After a write that was cut off the stream stops mid-record: a close-notify could not be
      // read and would only wait behind the full buffers.
      // A write cut off in the transport leaves the TLS stream inside a record.
      midRecord_ = midRecord_ || tap().WriteCutOff();
      if (lowest().is_open() && !midRecord_) {
        Transport& tls = tap().next_layer();
        // Send our close-notify without waiting for the server's.
        SSL_set_shutdown(tls.native_handle(), SSL_RECEIVED_SHUTDOWN);
        closeNotify_.Start(kCloseNotifyTimeout, [this] {
          error_code ignored;
          lowest().close(ignored);
        });
        tls.async_shutdown([this](error_code) {
          closeNotify_.Stop();
          finishClose();
        });
        return;
      }
    } else {
      error_code ignored;
      lowest().shutdown(tcp::socket::shutdown_both, ignored);
    }
    finishClose();
  }

  void finishClose() {
    error_code ignored;
    lowest().close(ignored);
    if (!closeDone_) {
      closeDone_ = true;
      closedPromise_.set_value();
    }
  }

  // Last step before the I/O thread ends: nothing may stay pending.
  void stopAll() {
    closedHere_ = true;
    transportEnded_ = true;
    resolver_.cancel();
    for (Deadline* d : {&dial_, &read_, &write_, &pong_, &closeNotify_}) d->Stop();
    tap().Abort(make(Cause::ClosedHere));
    error_code ignored;
    lowest().close(ignored);
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::ssl::context tls_;
  std::unique_ptr<Stream> ws_;
  tcp::resolver resolver_;
  Deadline dial_, read_, write_, pong_, closeNotify_;

  // I/O thread only.
  std::string message_;
  std::optional<MessageBuffer> buffer_;
  std::string pongPayload_;
  Error writeError_;
  std::string pingError_;
  std::deque<Queued> queue_;  // the front one is being written while writing_
  std::promise<Error>* pongDone_ = nullptr;  // a pong waiting for its turn
  bool writing_ = false;
  bool ponging_ = false;
  bool reading_ = false;
  bool midRecord_ = false;
  bool closedHere_ = false;      // Close began: nothing new is read or written
  bool transportEnded_ = false;  // the transport's operations were ended here
  bool closeReceived_ = false;
  bool closeDone_ = false;
  error_code linkFailure_;  // the transport's first failure

  ReadSlot slot_;

  std::mutex closeMutex_;
  bool closeStarted_ = false;
  std::promise<void> closedPromise_;
  std::shared_future<void> closed_;

  std::thread thread_;
};

template <class Transport>
DialResult dialWith(const net::WsUrl& url, const Header& header, bool secure) {
  auto conn = std::make_shared<Impl<Transport>>(secure);
  Error error = conn->Open(url, header, secure);
  if (!error.ok()) return {nullptr, std::move(error)};
  return {std::move(conn), {}};
}

}  // namespace

DialResult Dial(const std::string& url, const Header& header, bool secure) {
  const std::optional<net::WsUrl> parsed = net::ParseWsUrl(url);
  if (!parsed) return {nullptr, net::Failure(net::kMalformedUrl)};
  if (parsed->tls) return dialWith<net::TlsStream>(*parsed, header, secure);
  return dialWith<tcp::socket>(*parsed, header, secure);
}

void SetWriteTimeoutForTest(std::chrono::milliseconds timeout) { _writeTimeoutMs = timeout.count(); }
void SetDialTimeoutForTest(std::chrono::milliseconds timeout) { _dialTimeoutMs = timeout.count(); }
void HoldReadsForTest(bool on) {
  {
    std::lock_guard hold(_holdMutex);
    _holdReads = on;
  }
  _holdChanged.notify_all();
}
int ReadsHeldForTest() { return _readsHeld; }

}  // namespace gw::socket
