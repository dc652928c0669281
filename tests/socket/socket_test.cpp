// The WebSocket wrapper against a real TLS WebSocket server and real proxies on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "common/net/proxy.h"
#include "common/net/url.h"
#include "common/socket/connection.h"
#include "common/socket/server.h"
#include "common/sync/tasks.h"
#include "tests/fixtures/gateway_test.h"
#include "tests/fixtures/proxy.h"
#include "tests/fixtures/util.h"
#include "tests/fixtures/ws_server.h"

namespace gw::socket {
namespace {

using gw::testing::Frame;
using gw::testing::TestProxy;
using gw::testing::WsServer;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

int countOpcode(const std::vector<Frame>& frames, int opcode) {
  int n = 0;
  for (const auto& f : frames) n += f.opcode == opcode;
  return n;
}

int closeCode(const Frame& f) {
  if (f.payload.size() < 2) return 0;
  return static_cast<unsigned char>(f.payload[0]) << 8 | static_cast<unsigned char>(f.payload[1]);
}

// A JSON text of exactly `n` bytes (n >= 2): a string of n-2 letters in quotes.
json::Value textOfSize(size_t n, char letter = 'a') { return json::Value{std::string(n - 2, letter)}; }

void clearProxyEnvironment() {
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) unsetenv(name);
  net::ResetProxyEnvironmentForTest();
}

class WebsocketTest : public gw::testing::GatewayTest {
 protected:
  void SetUp() override {
    clearProxyEnvironment();
    GatewayTest::SetUp();
  }
  void TearDown() override {
    ws_.Close();
    clearProxyEnvironment();
    GatewayTest::TearDown();
  }

  Header header() { return {{"X-Token", {server_.token()}}}; }
  bool connect(const std::string& path = "/signal/connector") { return ws_.Connect(server_.Url(path), header(), false); }
  // True once the server's current connection has received a pong (so a read is in progress).
  bool waitPongs(int n) {
    return server_.WaitFrames([n](const std::vector<Frame>& f) { return countOpcode(f, 10) >= n; });
  }
  // A server of its own that ws_ is connected to and that takes 16 KiB a second through a receive
  // buffer of 16 KiB: a large message stays in progress for minutes.
  std::unique_ptr<WsServer> slowReader() {
    auto reader = std::make_unique<WsServer>(smallReceiveBuffer());
    EXPECT_TRUE(ws_.Connect(reader->Url(), header(), false));
    reader->SetReadRate(16384);
    return reader;
  }
  static WsServer::Options smallReceiveBuffer() {
    WsServer::Options options;
    options.receiveBuffer = 16384;
    return options;
  }
  // True once the first frame of a message has reached `reader`: its write is in progress.
  static bool writing(WsServer& reader) {
    return reader.WaitFrames([](const std::vector<Frame>& f) { return !f.empty(); }, 30s);
  }
  // A read without a time limit, on a thread of its own (in progress: it answers a ping), is still
  // waiting well past `past`, and then returns the message that comes.
  void expectReadWithoutLimitWaits(std::chrono::milliseconds past) {
    std::pair<std::string, int> result;
    std::atomic<bool> returned{false};
    std::thread reader([&] {
      result = ws_.ReadMessage(0ns);
      returned = true;
    });
    server_.Ping("r");
    EXPECT_TRUE(waitPongs(1));
    EXPECT_FALSE(gw::testing::WaitFor([&] { return returned.load(); }, past));
    server_.SendText("late");
    reader.join();
    EXPECT_EQ(result, std::make_pair(std::string("late"), ReadOk));
  }

  WsServer server_;
  Websocket ws_;
};

TEST_F(WebsocketTest, NothingHeldReadsAndSendsNothing) {
  EXPECT_FALSE(ws_.IsConnect());
  EXPECT_EQ(ws_.ReadMessage(0ns), std::make_pair(std::string(), ReadNoConnection));
  EXPECT_FALSE(ws_.SendJson(json::Value{std::string("x")}));
  ASSERT_TRUE(connect());
  ws_.Close();
  EXPECT_EQ(ws_.ReadMessage(0ns).second, ReadNoConnection);
  EXPECT_EQ(logs(), "");
}

TEST_F(WebsocketTest, RefusedOpeningFailsWithBadHandshake) {
  struct Case {
    WsServer::Upgrade upgrade;
    std::string token;
  } cases[] = {{WsServer::Upgrade::Refuse, server_.token()},
               {WsServer::Upgrade::WrongAccept, server_.token()},
               {WsServer::Upgrade::Accept, "wrong-token"}};
  for (const auto& c : cases) {
    server_.SetUpgrade(c.upgrade);
    EXPECT_FALSE(ws_.Connect(server_.Url(), {{"X-Token", {c.token}}}, false));
    EXPECT_FALSE(ws_.IsConnect());
  }
  const std::string text = logs();
  const std::string line = "\tERROR\tConnect         failed to connect to " + server_.Url() + ": websocket: bad handshake\r\n";
  size_t n = 0;
  for (size_t pos = 0; (pos = text.find(line, pos)) != std::string::npos; pos += line.size()) ++n;
  EXPECT_EQ(n, 3u) << text;
  EXPECT_FALSE(contains(text, server_.token()));
  EXPECT_EQ(server_.Connections(), 0);
}

TEST_F(WebsocketTest, MalformedUrlsFailBeforeAnyDial) {
  const std::string port = std::to_string(server_.port());
  for (const std::string& url : {"https://127.0.0.1:" + port + "/", "wss://user:pw@127.0.0.1:" + port + "/",
                                std::string("127.0.0.1:") + port, std::string("wss:///path")}) {
    EXPECT_FALSE(ws_.Connect(url, header(), false)) << url;
    EXPECT_TRUE(contains(logs(), "failed to connect to " + url + ": malformed ws or wss URL")) << url;
  }
  EXPECT_EQ(server_.Connections(), 0);
}

TEST_F(WebsocketTest, CertificateIsCheckedOnlyWhenSecure) {
  WsServer::Options otherOptions;
  otherOptions.altName = "DNS:other.test";
  WsServer other(otherOptions);
  // Trust both test certificates as if they were in the system store.
  const std::string bundle = installed().path("trusted.pem");
  gw::testing::WriteFile(bundle, gw::testing::ReadFile(server_.certFile()) + gw::testing::ReadFile(other.certFile()));
  setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  EXPECT_FALSE(ws_.Connect(other.Url(), header(), true));
  EXPECT_TRUE(contains(logs(), "failed to connect to " + other.Url() + ": tls: failed to verify certificate")) << logs();
  EXPECT_TRUE(ws_.Connect(other.Url(), {{"X-Token", {other.token()}}}, false));
  ws_.Close();
  EXPECT_TRUE(ws_.Connect(server_.Url(), header(), true)) << logs();
  ws_.Close();
  unsetenv("SSL_CERT_FILE");
  // Not trusted at all: refused when secure.
  EXPECT_FALSE(ws_.Connect(server_.Url(), header(), true));
}

// Names are checked against the subject alternative names only, never the subject's CN.
TEST_F(WebsocketTest, SecureDialMatchesTheHostOnlyAgainstAlternativeNames) {
  struct Case {
    const char* name;
    std::string altName;
    bool accepted;
  } cases[] = {{"CN=localhost and no alternative name", "", false},
               {"CN=localhost and DNS:localhost", "DNS:localhost", true},
               {"CN=localhost and DNS:other.test", "DNS:other.test", false}};
  for (const Case& c : cases) {
    WsServer::Options options;
    options.altName = c.altName;
    options.commonName = "localhost";
    WsServer server(options);
    setenv("SSL_CERT_FILE", server.certFile().c_str(), 1);
    const std::string url = "wss://localhost:" + std::to_string(server.port()) + "/signal/connector";
    EXPECT_EQ(ws_.Connect(url, header(), true), c.accepted) << c.name << ": " << logs();
    unsetenv("SSL_CERT_FILE");
    if (!c.accepted) {
      EXPECT_TRUE(contains(logs(), "failed to connect to " + url + ": tls: failed to verify certificate")) << c.name << logs();
    }
    ws_.Close();
  }
}

// The gateway offers no extension: a response that names one fails the dial.
TEST_F(WebsocketTest, ResponseNamingAnExtensionFailsTheDial) {
  for (const std::string& extension : {std::string("permessage-deflate"),
                                       std::string("permessage-deflate; client_no_context_takeover; server_no_context_takeover"),
                                       std::string("x-webkit-deflate-frame")}) {
    WsServer::Options options;
    options.responseFields = "Sec-WebSocket-Extensions: " + extension + "\r\n";
    WsServer server(options);
    EXPECT_FALSE(ws_.Connect(server.Url(), header(), false)) << extension;
    EXPECT_FALSE(ws_.IsConnect());
    EXPECT_TRUE(contains(logs(), "failed to connect to " + server.Url() +
                                     ": websocket: bad handshake: the server named an extension that was not offered: " +
                                     extension.substr(0, 64)))
        << logs();
  }
}

// The opening's own bound, as the gateway dials: 45 s.
TEST_F(WebsocketTest, OpeningGivesUpAfterFortyFiveSeconds) {
  server_.SetUpgrade(WsServer::Upgrade::Silent);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(connect());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 45s);
  EXPECT_LT(took, 45s + 60s);
  EXPECT_TRUE(contains(logs(), "failed to connect to " + server_.Url() + ": websocket handshake: i/o timeout\r\n")) << logs();
}

TEST_F(WebsocketTest, OneBoundCoversTheWholeOpening) {
  SetDialTimeoutForTest(500ms);
  server_.SetUpgrade(WsServer::Upgrade::Silent);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(connect());
  const auto took = std::chrono::steady_clock::now() - start;
  SetDialTimeoutForTest(kDialTimeout);
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(contains(logs(), "failed to connect to " + server_.Url() + ": websocket handshake: i/o timeout\r\n")) << logs();
  EXPECT_FALSE(ws_.IsConnect());
}

TEST_F(WebsocketTest, OpeningRequestCarriesHostTokenAndNothingElse) {
  Header h = header();
  h["X-Extra"] = {" one\r\ntwo ", "second"};
  ASSERT_TRUE(ws_.Connect(server_.Url("/signal/connector?a=1"), h, false));
  EXPECT_EQ(server_.RequestTarget(), "/signal/connector?a=1");
  const auto fieldsCopy = server_.RequestFields();
  const std::multimap<std::string, std::string> fields(fieldsCopy.begin(), fieldsCopy.end());
  EXPECT_EQ(fields.find("Host")->second, "127.0.0.1:" + std::to_string(server_.port()));
  EXPECT_EQ(fields.find("X-Token")->second, server_.token());
  EXPECT_EQ(fields.count("X-Extra"), 2u);
  EXPECT_EQ(fields.find("X-Extra")->second, "one  two");
  EXPECT_EQ(fields.count("User-Agent"), 1u);
  EXPECT_EQ(fields.find("Sec-WebSocket-Version")->second, "13");
  for (const auto& [name, value] : fieldsCopy) {
    EXPECT_NE(name, "Origin");
    EXPECT_NE(name, "Sec-WebSocket-Extensions");
    EXPECT_NE(name, "Sec-WebSocket-Protocol");
    EXPECT_NE(name, "Cookie");
  }
}

TEST_F(WebsocketTest, PingGetsOnePongWithItsPayloadAndTheReadGoesOn) {
  ASSERT_TRUE(connect());
  EXPECT_EQ(ws_.LastPing(), 0);
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  server_.Ping("abc");
  server_.Ping("");
  server_.SendText("after the pings");
  EXPECT_EQ(ws_.ReadMessage(0ns), std::make_pair(std::string("after the pings"), ReadOk));
  ASSERT_TRUE(waitPongs(2));
  std::vector<Frame> pongs;
  for (const auto& f : server_.Frames()) {
    if (f.opcode == 10) pongs.push_back(f);
  }
  ASSERT_EQ(pongs.size(), 2u);
  EXPECT_EQ(pongs[0].payload, "abc");
  EXPECT_EQ(pongs[1].payload, "");
  for (const auto& p : pongs) {
    EXPECT_TRUE(p.masked);
    EXPECT_TRUE(p.fin);
  }
  EXPECT_GE(ws_.LastPing(), before);
  EXPECT_EQ(logs(), "");
}

TEST_F(WebsocketTest, OutgoingMessagesAreSplitInMaskedFramesOf4096Bytes) {
  struct Case {
    size_t size;
    std::vector<std::uint64_t> frames;
  } cases[] = {{2, {2}}, {4096, {4096}}, {4097, {4096, 1}}, {8193, {4096, 4096, 1}}};
  ASSERT_TRUE(connect());
  size_t seen = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(ws_.SendJson(textOfSize(c.size)));
    ASSERT_TRUE(server_.WaitFrames([&](const std::vector<Frame>& f) { return f.size() >= seen + c.frames.size(); }));
    const std::vector<Frame> frames = server_.Frames();
    ASSERT_EQ(frames.size(), seen + c.frames.size()) << c.size;
    for (size_t i = 0; i < c.frames.size(); ++i) {
      const Frame& f = frames[seen + i];
      EXPECT_EQ(f.length, c.frames[i]) << c.size;
      EXPECT_EQ(f.opcode, i == 0 ? 1 : 0) << c.size;
      EXPECT_EQ(f.fin, i + 1 == c.frames.size()) << c.size;
      EXPECT_TRUE(f.masked);
    }
    seen = frames.size();
    EXPECT_EQ(server_.PopMessage()->size(), c.size);
  }
}

TEST_F(WebsocketTest, DataMessagesOfEitherTypeAreReturnedWhole) {
  struct Case {
    std::string wire;
    std::string message;
  } cases[] = {
      {gw::testing::MakeFrame(2, true, std::string("\x00\xff\x01", 3)), std::string("\x00\xff\x01", 3)},
      {gw::testing::MakeFrame(1, true, ""), ""},
      {gw::testing::MakeFrame(1, false, "ab") + gw::testing::MakeFrame(0, false, "cd") + gw::testing::MakeFrame(0, true, "ef"),
       "abcdef"},
      {gw::testing::MakeFrame(1, false, "fragments ") + gw::testing::MakeFrame(9, true, "p") +
           gw::testing::MakeFrame(0, true, "around a ping"),
       "fragments around a ping"},
      {gw::testing::MakeFrame(1, true, std::string(70000, 'z')), std::string(70000, 'z')},
      // Text that is not valid UTF-8 is returned as it came, whole or split inside a character.
      {gw::testing::MakeFrame(1, true, "{\"command\":7,\"x\":\"\xff\xfe\"}"), "{\"command\":7,\"x\":\"\xff\xfe\"}"},
      {gw::testing::MakeFrame(1, false, "a\xc3") + gw::testing::MakeFrame(0, true, "\x28\xed\xa0\x80"),
       "a\xc3\x28\xed\xa0\x80"},
      {gw::testing::MakeFrame(1, false, "split \xe2\x82") + gw::testing::MakeFrame(0, true, "\xac end"),
       "split \xe2\x82\xac end"},
  };
  ASSERT_TRUE(connect());
  for (const auto& c : cases) {
    server_.SendRaw(c.wire);
    EXPECT_EQ(ws_.ReadMessage(0ns), std::make_pair(c.message, ReadOk));
  }
  EXPECT_TRUE(ws_.IsConnect());
}

// Frame headers no server may send end the read with a failure, and the pong for a well-formed
// ping is never sent for one that is not: a length near 2^64 once wrapped the frame walk to a
// size of 0 and spun the I/O thread for ever; a ping with a 16-bit length was answered.
TEST_F(WebsocketTest, MalformedFrameHeadersFailTheRead) {
  const std::string cases[] = {
      std::string("\x82\x7f\xff\xff\xff\xff\xff\xff\xff\xf6", 10),
      std::string("\x82\x7f\xff\xff\xff\xff\xff\xff\xff\xff", 10) + "abc",
      std::string("\x89\x7e\x00\x03", 4) + "abc",
  };
  for (const std::string& wire : cases) {
    ASSERT_TRUE(connect());
    server_.SendRaw(wire);
    EXPECT_EQ(ws_.ReadMessage(0ns).second, ReadFailed);
    EXPECT_FALSE(ws_.IsConnect());
  }
  EXPECT_EQ(countOpcode(server_.Frames(), 10), 0) << "a pong went out";
}

// Messages are read while nobody reads them yet, so the server's close behind a burst is answered
// at once; the messages still come out whole and in order before the close.
TEST_F(WebsocketTest, CloseBehindABurstIsEchoedBeforeAnyReadAndComesAfterTheMessages) {
  ASSERT_TRUE(connect());
  const std::vector<std::string> sent = {"first", "second", std::string(5000, 'x'), "last"};
  for (const std::string& m : sent) server_.SendText(m);
  server_.Close(1000, "bye");
  ASSERT_TRUE(server_.WaitFrames([](const std::vector<Frame>& f) { return countOpcode(f, 8) >= 1; }));
  for (const std::string& m : sent) EXPECT_EQ(ws_.ReadMessage(0ns), std::make_pair(m, ReadOk));
  EXPECT_EQ(ws_.ReadMessage(0ns).second, ReadFailed);
  const std::string line = "failed to read message websocket: close 1000 (normal): bye\r\n";
  const std::string all = logs();
  EXPECT_EQ(all.find(line), all.rfind(line)) << all;
  EXPECT_TRUE(contains(all, line)) << all;
  EXPECT_FALSE(ws_.IsConnect());
}

TEST_F(WebsocketTest, ReadLimitIs128MiB) {
  if (kSanitized) GTEST_SKIP() << "128 MiB messages are too slow under sanitizers";
  constexpr size_t kLimit = 134217728;
  ASSERT_TRUE(connect());
  server_.SendBig(kLimit);
  auto [data, code] = ws_.ReadMessage(0ns);
  EXPECT_EQ(code, ReadOk);
  EXPECT_EQ(data.size(), kLimit);
  data = std::string();
  server_.SendBig(kLimit + 1);
  EXPECT_EQ(ws_.ReadMessage(0ns).second, ReadFailed);
  EXPECT_FALSE(ws_.IsConnect());
  EXPECT_TRUE(contains(logs(), "\tWARN\tWebsocket       failed to read message websocket: read limit exceeded\r\n")) << logs();
  ASSERT_TRUE(server_.WaitFrames([](const std::vector<Frame>& f) { return countOpcode(f, 8) == 1; }));
  for (const auto& f : server_.Frames()) {
    if (f.opcode == 8) {
      EXPECT_EQ(closeCode(f), 1009);
    }
  }
}

TEST_F(WebsocketTest, ServersCloseIsEchoedAndEndsTheConnection) {
  ASSERT_TRUE(connect());
  server_.Close(1000);
  EXPECT_EQ(ws_.ReadMessage(0ns), std::make_pair(std::string(), ReadFailed));
  EXPECT_FALSE(ws_.IsConnect());
  EXPECT_TRUE(contains(logs(), "failed to read message websocket: close 1000 (normal)\r\n")) << logs();
  ASSERT_TRUE(server_.WaitFrames([](const std::vector<Frame>& f) { return countOpcode(f, 8) == 1; }));
  const Frame close = server_.Frames().back();
  EXPECT_EQ(close.opcode, 8);
  EXPECT_EQ(close.payload, gw::testing::ClosePayload(1000));
  EXPECT_TRUE(close.masked);
}

TEST_F(WebsocketTest, DroppedConnectionFailsTheRead) {
  ASSERT_TRUE(connect());
  server_.Drop();
  EXPECT_EQ(ws_.ReadMessage(0ns).second, ReadFailed);
  EXPECT_FALSE(ws_.IsConnect());
  EXPECT_TRUE(contains(logs(), "failed to read message ")) << logs();
  // The worker dials anew.
  ASSERT_TRUE(connect());
  EXPECT_EQ(server_.Connections(), 2);
}

TEST_F(WebsocketTest, CloseUnderABlockedReadEndsItQuietly) {
  ASSERT_TRUE(connect());
  std::pair<std::string, int> result{"unset", 99};
  std::thread reader([&] { result = ws_.ReadMessage(0ns); });
  server_.Ping("r");  // answered only while the read runs
  ASSERT_TRUE(waitPongs(1));
  const auto start = std::chrono::steady_clock::now();
  ws_.Close();
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(result, std::make_pair(std::string(), ReadClosed));
  EXPECT_FALSE(ws_.IsConnect());
  EXPECT_EQ(logs(), "");
  ASSERT_TRUE(server_.WaitEnded());
  EXPECT_EQ(countOpcode(server_.Frames(), 8), 0);
  EXPECT_TRUE(server_.SawCloseNotify());
}

TEST_F(WebsocketTest, ReadTimeoutClosesAndLeavesNoDeadlineBehind) {
  ASSERT_TRUE(connect());
  EXPECT_EQ(ws_.ReadMessage(300ms), std::make_pair(std::string(), ReadTimeout));
  EXPECT_FALSE(ws_.IsConnect());
  EXPECT_TRUE(contains(logs(), "\tWARN\tWebsocket       timeout to read message ")) << logs();

  ASSERT_TRUE(connect());
  server_.SendText("in time");
  EXPECT_EQ(ws_.ReadMessage(300ms), std::make_pair(std::string("in time"), ReadOk));
  // Well past the former deadline.
  expectReadWithoutLimitWaits(800ms);
}

// A bounded read whose message was read while it asked for it: the bound must not pass on to the
// read ahead, which the next read, without a bound, waits on. The message is held on the
// connection's thread until the reader waits, so the bound reaches that thread only after the
// message was handed over and the read ahead began.
TEST_F(WebsocketTest, BoundedReadLeavesNoBoundOnTheReadAhead) {
  struct Hold {
    Hold() { HoldReadsForTest(true); }
    ~Hold() { HoldReadsForTest(false); }
  } hold;
  ASSERT_TRUE(connect());
  server_.SendText("first");
  ASSERT_TRUE(gw::testing::WaitFor([] { return ReadsHeldForTest() == 1; }, 10s));
  EXPECT_EQ(ws_.ReadMessage(1ms), std::make_pair(std::string("first"), ReadOk));
  // Far past the 1 ms.
  expectReadWithoutLimitWaits(500ms);
  EXPECT_FALSE(contains(logs(), "timeout to read message")) << logs();
}

// Many threads send at once while the server pings: every message arrives whole, each thread's
// messages in the order it sent them, and no pong lands inside a message.
TEST_F(WebsocketTest, ConcurrentSendsGoOutWholeOneAfterTheOther) {
  ASSERT_TRUE(connect());
  std::thread reader([&] {
    while (ws_.ReadMessage(0ns).second == ReadOk) {
    }
  });
  constexpr int kThreads = 8;
  constexpr int kEach = 12;
  constexpr size_t kSizes[] = {40, 5000, 20000};  // one frame, two, five
  // "<thread>:<seq>:" then the thread's letter up to the size.
  auto message = [&](int t, int i) {
    const std::string head = std::to_string(t) + ":" + std::to_string(i) + ":";
    return head + std::string(kSizes[i % 3] - head.size(), static_cast<char>('a' + t));
  };
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(ws_.SendJson(json::Value{message(t, i)}));
    });
  }
  for (int i = 0; i < 20; ++i) server_.Ping(std::to_string(i));
  for (auto& s : senders) s.join();
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kEach; ++n) {
    const auto m = server_.PopMessage();
    ASSERT_TRUE(m);
    ASSERT_GE(m->size(), 2u);
    const std::string text = m->substr(1, m->size() - 2);  // without the quotes
    const int t = std::stoi(text);
    ASSERT_TRUE(t >= 0 && t < kThreads) << text.substr(0, 20);
    EXPECT_EQ(text, message(t, next[t])) << "thread " << t << " out of order or cut";
    ++next[t];
  }
  ASSERT_TRUE(waitPongs(20));
  ws_.Close();
  reader.join();
  bool open = false;
  for (const auto& f : server_.Frames()) {
    if (f.opcode == 10) {
      EXPECT_FALSE(open) << "pong inside a message";
      continue;
    }
    EXPECT_EQ(f.opcode, open ? 0 : 1);
    open = !f.fin;
  }
  EXPECT_FALSE(open);
}

// A reset while a write and the read are both in the transport: the read's line names the
// transport's failure, not the cancellation the client gives the second of the two.
TEST_F(WebsocketTest, ResetDuringAWriteIsNamedInTheReadsLine) {
  const std::unique_ptr<WsServer> reader = slowReader();
  std::pair<std::string, int> read{"unset", 99};
  std::thread readerThread([&] { read = ws_.ReadMessage(0ns); });
  bool sent = true;
  std::thread sender([&] { sent = ws_.SendJson(textOfSize(16 << 20)); });
  EXPECT_TRUE(writing(*reader));
  reader->StopReading();
  reader->Reset();
  sender.join();
  readerThread.join();
  EXPECT_FALSE(sent);
  EXPECT_EQ(read.second, ReadFailed);
  EXPECT_FALSE(ws_.IsConnect());
  EXPECT_TRUE(contains(logs(), "\tWARN\tWebsocket       failed to read message read: Connection reset by peer\r\n")) << logs();
  EXPECT_FALSE(contains(logs(), "Operation canceled")) << logs();
}

// A stop while a large message is being written to a reader that takes it slowly waits for that
// message, which arrives whole; the sends queued behind it fail as sends after a close do (false,
// no line). So from threads of their own, and from tasks of the pool.
TEST_F(WebsocketTest, CloseWaitsForTheMessageBeingWrittenAndFailsTheQueuedOnes) {
  constexpr size_t kBig = 16 << 20;
  for (const bool fromTasks : {false, true}) {
    SCOPED_TRACE(fromTasks ? "from tasks" : "from threads");
    const std::unique_ptr<WsServer> slow = slowReader();
    WsServer& reader = *slow;
    std::atomic<int> sent{0}, failed{0};
    std::vector<std::thread> threads;
    const auto start = [&](std::function<void()> send) {
      if (fromTasks) {
        sync::Go(std::move(send));
      } else {
        threads.emplace_back(std::move(send));
      }
    };
    start([&] { (ws_.SendJson(textOfSize(kBig, 'b')) ? sent : failed) += 1; });
    // At this rate it cannot end for many minutes.
    ASSERT_TRUE(writing(reader));
    constexpr int kQueued = 12;
    for (int i = 0; i < kQueued; ++i) {
      start([&] { failed += !ws_.SendJson(textOfSize(100, 'q')); });
    }
    EXPECT_TRUE(ws_.IsConnect());  // the send in progress does not hold the lock
    std::atomic<bool> closed{false};
    std::thread closer([&] {
      ws_.Close();
      closed = true;
    });
    EXPECT_FALSE(gw::testing::WaitFor([&] { return closed.load(); }, 1s)) << "the close cut the message off";
    reader.SetReadRate(0);  // the rest of the message may go now
    closer.join();
    for (auto& t : threads) t.join();
    ASSERT_TRUE(sync::WaitIdle(30s));
    EXPECT_FALSE(ws_.IsConnect());
    EXPECT_EQ(sent.load(), 1);
    // A queued send may have come after the close and found no connection: false either way.
    EXPECT_EQ(failed.load(), kQueued);
    // Generous: the server reads and unmasks 16 MiB, slowly under a sanitizer on a busy machine.
    const auto m = reader.PopMessage(300s);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->size(), kBig);
    EXPECT_FALSE(reader.PopMessage(0ms)) << "a queued message went out";
    ASSERT_TRUE(reader.WaitEnded(60s));
    EXPECT_TRUE(reader.SawCloseNotify());
  }
  EXPECT_FALSE(contains(logs(), "failed to send JSON message")) << logs();
}

// A send from a task of the pool returns once its own write has ended, whatever else waits for a
// thread meanwhile: a command queued behind a full pool (here one that does not end) runs after
// the send's task, never inside its send.
TEST_F(WebsocketTest, ASendFromAPoolTaskReturnsOnceItsOwnWriteEnded) {
  const std::unique_ptr<WsServer> reader = slowReader();
  std::promise<void> release;
  const std::shared_future<void> held = release.get_future().share();
  std::atomic<int> holding{0};
  for (int i = 0; i + 1 < sync::kMaxRunningTasks; ++i) {
    sync::Go([&, held] {
      ++holding;
      held.wait();
    });
  }
  ASSERT_TRUE(gw::testing::WaitFor([&] { return holding.load() + 1 == sync::kMaxRunningTasks; }, 30s));
  std::atomic<bool> sent{false}, returned{false};
  sync::Go([&] {
    sent = ws_.SendJson(textOfSize(16 << 20));
    returned = true;
  });
  ASSERT_TRUE(writing(*reader));
  std::atomic<bool> queuedRan{false};
  sync::Go([&, held] {
    queuedRan = true;
    held.wait();
  });
  reader->SetReadRate(0);
  EXPECT_TRUE(gw::testing::WaitFor([&] { return returned.load(); }, 60s)) << "the send waits for another task";
  EXPECT_TRUE(sent);
  EXPECT_TRUE(gw::testing::WaitFor([&] { return queuedRan.load(); }, 30s));
  release.set_value();
  ASSERT_TRUE(sync::WaitIdle(60s));
  const auto m = reader->PopMessage(30s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), std::size_t{16} << 20);
}

// The close waits for the message being written only as long as that write may take: a reader
// that stops taking it ends the write at the bound, and the close with it.
TEST_F(WebsocketTest, CloseBehindAStuckWriteWaitsForTheWriteBoundOnly) {
  SetWriteTimeoutForTest(2s);
  const std::unique_ptr<WsServer> reader = slowReader();
  bool sent = true;
  std::thread sender([&] { sent = ws_.SendJson(textOfSize(16 << 20)); });
  EXPECT_TRUE(writing(*reader));
  reader->StopReading();
  ws_.Close();
  sender.join();
  SetWriteTimeoutForTest(kWriteTimeout);
  EXPECT_FALSE(sent);
  EXPECT_FALSE(ws_.IsConnect());
  EXPECT_TRUE(contains(logs(), "failed to send JSON message websocket: write timeout\r\n")) << logs();
  EXPECT_FALSE(contains(logs(), "use of closed network connection")) << logs();
}

// The same at the connection itself, where the order of the hand-overs is known: a message handed
// over behind the one being written fails as soon as the close begins, with the text of a write
// after a close, while the one being written goes on to its end; then the close ends.
TEST_F(WebsocketTest, ConnectionCloseFailsTheQueuedWriteAtOnceAndFinishesTheOneInProgress) {
  WsServer reader(smallReceiveBuffer());
  const DialResult dialed = Dial(reader.Url(), header(), false);
  const std::shared_ptr<Connection> conn = dialed.connection;
  ASSERT_TRUE(conn) << dialed.error.text;
  reader.SetReadRate(16384);
  constexpr size_t kBig = 16 << 20;
  const auto big = std::make_shared<Written>();
  conn->Send(std::string(kBig, 'b'), big);
  ASSERT_TRUE(writing(reader));
  const auto queued = std::make_shared<Written>();
  conn->Send("queued", queued);
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    conn->Close();
    closed = true;
  });
  EXPECT_TRUE(gw::testing::WaitFor([&] { return queued->done.Finished(); }, 30s));
  EXPECT_EQ(queued->error.text, "use of closed network connection");
  EXPECT_FALSE(big->done.Finished());
  EXPECT_FALSE(closed.load());
  reader.SetReadRate(0);
  closer.join();
  ASSERT_TRUE(big->done.Finished());
  EXPECT_EQ(big->error.text, "");
  // Generous: the server reads and unmasks 16 MiB, slowly under a sanitizer on a busy machine.
  const auto m = reader.PopMessage(300s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), kBig);
  EXPECT_FALSE(reader.PopMessage(0ms));
  ASSERT_TRUE(reader.WaitEnded(60s));
  EXPECT_TRUE(reader.SawCloseNotify());
}

TEST_F(WebsocketTest, PongsNeverLandInsideASend) {
  ASSERT_TRUE(connect());
  std::pair<std::string, int> last;
  std::thread reader([&] {
    for (;;) {
      last = ws_.ReadMessage(0ns);
      if (last.second != ReadOk || last.first == "end") return;
    }
  });
  constexpr int kMessages = 8;
  std::thread sender([&] {
    for (int i = 0; i < kMessages; ++i) EXPECT_TRUE(ws_.SendJson(textOfSize(300000)));
  });
  for (int i = 0; i < 40; ++i) server_.Ping(std::to_string(i));
  sender.join();
  ASSERT_TRUE(waitPongs(40));
  server_.SendText("end");
  reader.join();
  EXPECT_EQ(last, std::make_pair(std::string("end"), ReadOk));
  bool open = false;
  int pong = 0;
  for (const auto& f : server_.Frames()) {
    if (f.opcode == 10) {
      EXPECT_FALSE(open) << "pong inside a message";
      EXPECT_EQ(f.payload, std::to_string(pong++));
      continue;
    }
    EXPECT_EQ(f.opcode, open ? 0 : 1);
    open = !f.fin;
  }
  EXPECT_EQ(pong, 40);
}

TEST_F(WebsocketTest, FailedRedialWhileConnectedLeavesTheClosedConnectionForTheRead) {
  ASSERT_TRUE(connect());
  server_.SetUpgrade(WsServer::Upgrade::Refuse);
  EXPECT_FALSE(connect());
  EXPECT_TRUE(ws_.IsConnect());
  EXPECT_EQ(ws_.ReadMessage(0ns), std::make_pair(std::string(), ReadClosed));
  EXPECT_FALSE(ws_.IsConnect());
  EXPECT_FALSE(contains(logs(), "failed to read message"));
}

TEST_F(WebsocketTest, ServerThatStopsReadingCannotHoldTheWriteLockForever) {
  SetWriteTimeoutForTest(1s);
  ASSERT_TRUE(connect());
  server_.StopReading();
  const auto start = std::chrono::steady_clock::now();
  std::thread sender([&] {
    while (ws_.SendJson(textOfSize(1 << 20))) {
    }
  });
  sender.join();
  ws_.Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_TRUE(contains(logs(), "failed to send JSON message websocket: write timeout\r\n")) << logs();
  EXPECT_FALSE(ws_.IsConnect());
}

// The write bound is a bound on no progress: a reader that takes the message slowly but steadily
// gets all of it, however long it takes; one that stops reading fails the send at the bound.
TEST_F(WebsocketTest, WriteBoundCountsOnlyTimeWithoutProgress) {
  // The kernel wakes a writer once a third of its send buffer (up to 4 MiB) is free: at the rate
  // below those gaps are under a second, and the bound leaves room for a reader that a busy
  // machine or a sanitizer holds up for several seconds on end (8 s seen under ThreadSanitizer
  // with the whole suite running).
  constexpr auto kBound = 15s;
  SetWriteTimeoutForTest(kBound);
  WsServer::Options options;
  options.receiveBuffer = 16384;
  WsServer reader(options);
  struct Case {
    const char* name;
    std::uint64_t bytesPerSecond;  // 0: stops reading
    size_t size;
  } cases[] = {{"slow but steady", 2 << 20, 40 << 20}, {"stopped", 0, 16 << 20}};
  for (const Case& c : cases) {
    ASSERT_TRUE(ws_.Connect(reader.Url(), header(), false)) << c.name;
    if (c.bytesPerSecond > 0) {
      reader.SetReadRate(c.bytesPerSecond);
    } else {
      reader.StopReading();
    }
    const auto start = std::chrono::steady_clock::now();
    const bool sent = ws_.SendJson(textOfSize(c.size));
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.bytesPerSecond > 0) {
      EXPECT_TRUE(sent) << c.name << ": " << logs();
      // Otherwise the case proves nothing.
      EXPECT_GT(took, kBound) << c.name;
      const auto m = reader.PopMessage(300s);
      ASSERT_TRUE(m) << c.name;
      EXPECT_EQ(m->size(), c.size) << c.name;
    } else {
      EXPECT_FALSE(sent) << c.name;
      EXPECT_GE(took, kBound) << c.name;
      EXPECT_LT(took, kBound + 60s) << c.name;
      EXPECT_TRUE(contains(logs(), "failed to send JSON message websocket: write timeout\r\n")) << logs();
    }
    ws_.Close();
  }
}

TEST_F(WebsocketTest, FailedSendKeepsTheConnectionUntilTheReadFails) {
  SetWriteTimeoutForTest(1s);
  ASSERT_TRUE(connect());
  server_.StopReading();
  while (ws_.SendJson(textOfSize(1 << 20))) {
  }
  EXPECT_TRUE(ws_.IsConnect());
  EXPECT_FALSE(ws_.SendJson(json::Value{std::string("again")}));
  EXPECT_EQ(ws_.ReadMessage(0ns).second, ReadTimeout);
  EXPECT_FALSE(ws_.IsConnect());
}

// ---- Proxies ------------------------------------------------------------------------------------

TestProxy::Options proxyOptions(TestProxy::Kind kind, std::string status = "", std::string user = "", std::string password = "") {
  TestProxy::Options o;
  o.kind = kind;
  if (!status.empty()) o.status = std::move(status);
  o.user = std::move(user);
  o.password = std::move(password);
  return o;
}

class ProxyTest : public WebsocketTest {
 protected:
  // A made-up name: only the proxy knows it (as 127.0.0.1), so a direct dial could not succeed.
  std::string farUrl() { return "wss://gateway.test:" + std::to_string(server_.port()) + "/signal/connector"; }
  void useProxy(const std::string& value, const std::string& noProxy = "") {
    setenv("HTTPS_PROXY", value.c_str(), 1);
    if (!noProxy.empty()) setenv("NO_PROXY", noProxy.c_str(), 1);
    net::ResetProxyEnvironmentForTest();
  }
  void roundTrip() {
    server_.SendText("through");
    EXPECT_EQ(ws_.ReadMessage(0ns), std::make_pair(std::string("through"), ReadOk));
    EXPECT_TRUE(ws_.SendJson(json::Value{std::string("back")}));
    EXPECT_EQ(server_.PopMessage(), "\"back\"");
  }
};

TEST_F(ProxyTest, HttpConnectCarriesBasicAuthorization) {
  TestProxy proxy(proxyOptions(TestProxy::Kind::HttpConnect));
  useProxy(proxy.Url("user:p%40ss"));
  ASSERT_TRUE(ws_.Connect(farUrl(), header(), false)) << logs();
  roundTrip();
  const auto reqs = proxy.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].requestLine, "CONNECT gateway.test:" + std::to_string(server_.port()) + " HTTP/1.1");
  // base64("user:p@ss")
  EXPECT_NE(std::find(reqs[0].headerLines.begin(), reqs[0].headerLines.end(), "Proxy-Authorization: Basic dXNlcjpwQHNz"),
            reqs[0].headerLines.end());
}

TEST_F(ProxyTest, ValueWithoutSchemeIsAnHttpProxyWithoutAuthorization) {
  TestProxy proxy(proxyOptions(TestProxy::Kind::HttpConnect));
  useProxy("127.0.0.1:" + std::to_string(proxy.port()));
  ASSERT_TRUE(ws_.Connect(farUrl(), header(), false)) << logs();
  roundTrip();
  const auto reqs = proxy.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  for (const auto& line : reqs[0].headerLines) EXPECT_EQ(line.find("Proxy-Authorization"), std::string::npos);
}

TEST_F(ProxyTest, RefusedConnectFailsWithTheReason) {
  TestProxy proxy(proxyOptions(TestProxy::Kind::HttpConnect, "407 Proxy Authentication Required"));
  useProxy(proxy.Url("user:hidden-pass"));
  EXPECT_FALSE(ws_.Connect(farUrl(), header(), false));
  EXPECT_TRUE(contains(logs(), "failed to connect to " + farUrl() + ": Proxy Authentication Required\r\n")) << logs();
  EXPECT_FALSE(contains(logs(), "hidden-pass"));
  EXPECT_EQ(proxy.Tunnels(), 0);
}

TEST_F(ProxyTest, Socks5PassesUserPasswordAndTheHostName) {
  TestProxy proxy(proxyOptions(TestProxy::Kind::Socks5, "", "alice", "s3cret"));
  useProxy(proxy.Url("alice:s3cret"));
  ASSERT_TRUE(ws_.Connect(farUrl(), header(), false)) << logs();
  roundTrip();
  const auto reqs = proxy.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].user, "alice");
  EXPECT_EQ(reqs[0].password, "s3cret");
  EXPECT_EQ(reqs[0].addressType, 3);
  EXPECT_EQ(reqs[0].host, "gateway.test");
  EXPECT_EQ(reqs[0].port, server_.port());
}

TEST_F(ProxyTest, Socks5WithoutCredentialsOffersNoAuthentication) {
  TestProxy proxy(proxyOptions(TestProxy::Kind::Socks5));
  useProxy(proxy.Url());
  ASSERT_TRUE(ws_.Connect(farUrl(), header(), false)) << logs();
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].methods, std::vector<int>{0});
}

TEST_F(ProxyTest, UnknownSchemeFailsTheDial) {
  useProxy("ftp://127.0.0.1:1");
  EXPECT_FALSE(ws_.Connect(farUrl(), header(), false));
  EXPECT_TRUE(contains(logs(), ": proxy: unknown scheme: ftp\r\n")) << logs();
}

TEST_F(ProxyTest, LoopbackAndNoProxyHostsGoDirect) {
  TestProxy proxy(proxyOptions(TestProxy::Kind::HttpConnect));
  useProxy(proxy.Url(), "gateway.test");
  EXPECT_TRUE(connect());  // 127.0.0.1: always direct
  ws_.Close();
  // NO_PROXY names it: dialled directly, where the made-up name cannot be resolved.
  EXPECT_FALSE(ws_.Connect(farUrl(), header(), false));
  EXPECT_TRUE(contains(logs(), "lookup gateway.test")) << logs();
  EXPECT_EQ(proxy.Requests().size(), 0u);
}

TEST(ProxyEnvironment, IsReadOnceAtTheFirstDial) {
  clearProxyEnvironment();
  const net::WsUrl url = *net::ParseWsUrl("wss://example.test/");
  EXPECT_FALSE(net::ProxyFor(url).proxy);
  setenv("https_proxy", "http://proxy.test:3128", 1);
  EXPECT_FALSE(net::ProxyFor(url).proxy);  // still the first reading
  net::ResetProxyEnvironmentForTest();
  const auto proxy = net::ProxyFor(url).proxy;
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->host, "proxy.test");
  EXPECT_EQ(proxy->port, "3128");
  clearProxyEnvironment();
}

TEST(NoProxy, MatchesHostsDomainsAddressesAndPorts) {
  struct Case {
    std::string noProxy, host, port;
    bool direct;
  } cases[] = {
      {"*", "any.test", "443", true},
      {"example.com", "example.com", "443", true},
      {"example.com", "api.example.com", "443", true},
      {"example.com", "badexample.com", "443", false},
      {".example.com", "example.com", "443", false},
      {".example.com", "api.example.com", "443", true},
      {"*.example.com", "api.example.com", "443", true},
      {" other.test , Example.COM ", "example.com", "443", true},
      {"example.com:8443", "example.com", "443", false},
      {"example.com:8443", "example.com", "8443", true},
      {"10.0.0.0/8", "10.1.2.3", "443", true},
      {"10.0.0.0/8", "11.1.2.3", "443", false},
      {"192.168.1.5", "192.168.1.5", "443", true},
      {"::1", "::1", "443", true},
      {"", "example.com", "443", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(net::NoProxyMatches(c.noProxy, c.host, c.port), c.direct) << c.noProxy << " / " << c.host << ":" << c.port;
  }
}

TEST(WsUrl, PortsHostFieldAndTarget) {
  struct Case {
    std::string url, host, port, hostHeader, target;
    bool tls;
  } cases[] = {
      {"wss://example.test/signal/connector", "example.test", "443", "example.test", "/signal/connector", true},
      {"wss://example.test:8443/a?b=c#frag", "example.test", "8443", "example.test:8443", "/a?b=c", true},
      {"ws://example.test", "example.test", "80", "example.test", "/", false},
      {"WSS://[::1]:9000/x", "::1", "9000", "[::1]:9000", "/x", true},
      {"wss://example.test?q=1", "example.test", "443", "example.test", "/?q=1", true},
  };
  for (const auto& c : cases) {
    const auto u = net::ParseWsUrl(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->hostHeader, c.hostHeader) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
    EXPECT_EQ(u->tls, c.tls) << c.url;
  }
  for (const char* bad : {"http://example.test/", "wss://u@example.test/", "wss://example.test:port/", "wss://", "wss://::1/"}) {
    EXPECT_FALSE(net::ParseWsUrl(bad)) << bad;
  }
}

}  // namespace
}  // namespace gw::socket
