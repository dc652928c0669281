// The connection's reads ahead and the replies handed over without waiting, against the real TLS
// WebSocket server of the fixtures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/logger/logger.h"
#include "common/os/os.h"
#include "common/socket/connection.h"
#include "common/socket/server.h"
#include "tests/fixtures/util.h"
#include "tests/fixtures/ws_server.h"

namespace gw::socket {
namespace {

using gw::testing::Frame;
using gw::testing::TempDir;
using gw::testing::WsServer;
using namespace std::chrono_literals;

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

json::Value textOfSize(size_t n) { return json::Value{std::string(n - 2, 'q')}; }

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    os::SetExecutablePathForTest(dir_.path() + "/gateway");
    logger::ResetForTest();
    devNull_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    logger::SetStdoutForTest(devNull_);
    ASSERT_TRUE(ws_.Connect(server_.Url(), {{"X-Token", {server_.token()}}}, false));
  }
  void TearDown() override {
    ws_.Close();
    SetWriteTimeoutForTest(kWriteTimeout);
    logger::ResetForTest();
    os::ResetExecutablePathForTest();
    ::close(devNull_);
  }
  std::string logs() { return gw::testing::ReadLogs(dir_.path()); }
  // Polls the log until `line` occurs `n` times, at most 20 s.
  bool waitLines(const std::string& line, int n) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (count(logs(), line) < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  TempDir dir_;
  int devNull_ = -1;
  WsServer server_;
  Websocket ws_;
};

// Messages are read while nobody reads them yet, so the server's close behind a burst is answered
// at once; the messages still come out whole and in order before the close.
TEST_F(QueueTest, CloseBehindABurstIsEchoedBeforeAnyReadAndComesAfterTheMessages) {
  const std::vector<std::string> sent = {"first", "second", std::string(5000, 'x'), "last"};
  for (const std::string& m : sent) server_.SendText(m);
  server_.Close(1000, "bye");
  ASSERT_TRUE(server_.WaitFrames([](const std::vector<Frame>& frames) {
    for (const Frame& f : frames) {
      if (f.opcode == 8) return true;
    }
    return false;
  }));
  for (const std::string& m : sent) EXPECT_EQ(ws_.ReadMessage(0ns), std::make_pair(m, ReadOk));
  EXPECT_EQ(ws_.ReadMessage(0ns).second, ReadFailed);
  EXPECT_EQ(count(logs(), "failed to read message websocket: close 1000 (normal): bye\r\n"), 1) << logs();
  EXPECT_FALSE(ws_.IsConnect());
}

// A queued send returns while its write cannot end, and logs its failure as a waiting one does,
// once the write has ended; past the bound of unwaited bytes a send waits for its own write.
TEST_F(QueueTest, QueuedSendsReturnAtOnceAndLogTheirFailureWhenTheWriteEnds) {
  SetWriteTimeoutForTest(1s);
  server_.StopReading();
  const auto start = std::chrono::steady_clock::now();
  int queued = 0;
  // Each queued send returns at once until more than the bound waits; then one waits for its
  // write, which fails at the write bound once the server's buffers are full.
  while (ws_.QueueJson(textOfSize(kUnwaitedBytes / 4))) ++queued;
  EXPECT_GT(queued, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  const std::string line = "failed to send JSON message websocket: write timeout\r\n";
  EXPECT_GE(count(logs(), line), 1) << logs();
  // A send handed over after the failure fails too, logged by the connection once it is taken
  // from the queue.
  const int before = count(logs(), line);
  EXPECT_TRUE(ws_.QueueJson(json::Value{std::string("late")}));
  EXPECT_TRUE(waitLines(line, before + 1)) << logs();
  EXPECT_TRUE(ws_.IsConnect());
}

// Queued and waiting sends from several threads go out whole, each thread's in its own order.
TEST_F(QueueTest, QueuedAndWaitingSendsKeepTheirHandOverOrder) {
  constexpr int kEach = 150;
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        const json::Value v{std::to_string(t) + ":" + std::to_string(i) + std::string(i * 37 % 9000, '.')};
        const bool ok = (t + i) % 3 == 0 ? ws_.SendJson(v) : ws_.QueueJson(v);
        EXPECT_TRUE(ok);
      }
    });
  }
  std::vector<int> next(4, 0);
  for (int n = 0; n < 4 * kEach; ++n) {
    const auto m = server_.PopMessage(20s);
    ASSERT_TRUE(m) << n;
    const int t = (*m)[1] - '0';
    ASSERT_TRUE(t >= 0 && t < 4) << *m;
    const int i = std::stoi(m->substr(3));
    EXPECT_EQ(i, next[t]) << *m;
    next[t] = i + 1;
    const std::string head = std::to_string(t) + ":" + std::to_string(i);
    EXPECT_EQ(m->size(), 2 + head.size() + i * 37 % 9000) << head;  // whole
  }
  for (std::thread& s : senders) s.join();
  EXPECT_EQ(logs(), "");
}

}  // namespace
}  // namespace gw::socket
