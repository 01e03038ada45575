// Tests of the Linux asynchronous UDP socket over the loopback interface.
#include "platform/linux/posix_udp_socket.h"

#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <future>
#include <set>
#include <thread>

#include "network_test_support.h"
#include "platform/linux/io_thread.h"
#include "platform/resolver.h"
#include "platform/services.h"

namespace netclock::platform {
namespace {

using testing::bytes;
using testing::kDeadline;
using testing::MarkedQueue;
using testing::openDescriptorCount;
using testing::RecordingDelegate;
using testing::UdpServer;

// Waits for a condition that another thread makes true.
template <typename Condition>
bool eventually(Condition condition) {
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class UdpSocketTest : public ::testing::TestWithParam<int> {
 protected:
  // Sends a query and answers where it came from, so that the socket has a local
  // port; gives the client's address as the server saw it.
  std::optional<SocketAddress> exchangeQuery(UdpSocket& client) {
    client.sendData(bytes("query"), server.host(), server.port(), 2.0, 0);
    client.beginReceiving();
    auto query = server.receive();
    if (!query || query->data != bytes("query")) return std::nullopt;
    return query->from;
  }

  std::shared_ptr<MarkedQueue> queue = testing::makeMarkedQueue("test.delegate");
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>(queue.get());
  UdpServer server{GetParam()};
  PosixNetwork network;
  std::unique_ptr<UdpSocket> socket = network.createUdpSocket(delegate, queue);
};

TEST_P(UdpSocketTest, QueryReachesTheServerAndTheReplyTheDelegateQueue) {
  ASSERT_TRUE(server.ready());
  const auto client = exchangeQuery(*socket);
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(hostFromAddress(*client), server.host());

  ASSERT_TRUE(server.sendTo(*client, bytes("reply")));
  const auto received = delegate->waitFor(1);
  ASSERT_TRUE(received.has_value());
  const testing::Received& reply = received->front();
  EXPECT_EQ(reply.data, bytes("reply"));
  EXPECT_TRUE(reply.onDelegateQueue);
  EXPECT_EQ(hostFromAddress(reply.from), server.host());
  EXPECT_EQ(portOf(reply.from), server.port());
}

TEST_P(UdpSocketTest, BeginReceivingTwiceDeliversEachDatagramOnce) {
  ASSERT_TRUE(server.ready());
  const auto client = exchangeQuery(*socket);
  ASSERT_TRUE(client.has_value());
  EXPECT_TRUE(socket->beginReceiving());
  for (const char* text : {"one", "two", "three"}) ASSERT_TRUE(server.sendTo(*client, bytes(text)));

  ASSERT_TRUE(delegate->waitFor(3).has_value());
  ASSERT_TRUE(queue->drain());
  const auto received = *delegate->waitFor(3);
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].data, bytes("one"));
  EXPECT_EQ(received[1].data, bytes("two"));
  EXPECT_EQ(received[2].data, bytes("three"));
}

TEST_P(UdpSocketTest, ReplyThatCameBeforeReceivingBeganIsDeliveredOnceItBegins) {
  ASSERT_TRUE(server.ready());
  socket->sendData(bytes("query"), server.host(), server.port(), 2.0, 0);
  const auto query = server.receive();
  ASSERT_TRUE(query.has_value());
  ASSERT_TRUE(server.sendTo(query->from, bytes("early")));
  ASSERT_TRUE(queue->drain());
  EXPECT_EQ(delegate->count(), 0u);

  EXPECT_TRUE(socket->beginReceiving());
  const auto received = delegate->waitFor(1);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->front().data, bytes("early"));
}

class CountingDelegate final : public UdpSocketDelegate {
 public:
  explicit CountingDelegate(std::shared_ptr<std::atomic<int>> calls) : calls_(std::move(calls)) {}
  void udpSocketDidReceiveData(std::span<const unsigned char>, const SocketAddress&,
                               const timespec&) override {
    ++*calls_;
  }

 private:
  std::shared_ptr<std::atomic<int>> calls_;
};

TEST_P(UdpSocketTest, DelegateThatIsGoneIsNotCalled) {
  ASSERT_TRUE(server.ready());
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto counting = std::make_shared<CountingDelegate>(calls);
  auto client = network.createUdpSocket(counting, queue);
  const auto from = exchangeQuery(*client);
  ASSERT_TRUE(from.has_value());

  counting.reset();
  const int queuedBefore = queue->queued();
  ASSERT_TRUE(server.sendTo(*from, bytes("reply")));
  ASSERT_TRUE(eventually([&] { return queue->queued() > queuedBefore; }));
  ASSERT_TRUE(queue->drain());
  EXPECT_EQ(calls->load(), 0);
}

TEST_P(UdpSocketTest, ClosingReleasesTheLocalDescriptor) {
  ASSERT_TRUE(server.ready());
  ASSERT_NE(net::IoThread::instance(), nullptr);

  const std::size_t before = openDescriptorCount();
  auto destroyed = network.createUdpSocket(delegate, queue);
  ASSERT_TRUE(exchangeQuery(*destroyed).has_value());
  EXPECT_EQ(openDescriptorCount(), before + 1);
  destroyed.reset();
  EXPECT_EQ(openDescriptorCount(), before);

  auto closed = network.createUdpSocket(delegate, queue);
  ASSERT_TRUE(exchangeQuery(*closed).has_value());
  closed->close();
  EXPECT_EQ(openDescriptorCount(), before);
  EXPECT_FALSE(closed->beginReceiving());
}

TEST_P(UdpSocketTest, NoDeliveryIsQueuedAfterCloseReturns) {
  ASSERT_TRUE(server.ready());
  const auto client = exchangeQuery(*socket);
  ASSERT_TRUE(client.has_value());

  std::atomic<bool> stop{false};
  std::jthread flood([&] {
    const auto datagram = bytes("flood");
    for (int sent = 0; sent < 200000 && !stop.load(); ++sent) server.sendTo(*client, datagram);
  });
  ASSERT_TRUE(delegate->waitFor(1).has_value());
  socket->close();
  const int queuedAtClose = queue->queued();
  stop = true;
  flood.join();

  ASSERT_TRUE(queue->drain());
  EXPECT_EQ(queue->queued(), queuedAtClose);
}

TEST_P(UdpSocketTest, LargeDatagramsArriveWhole) {
  ASSERT_TRUE(server.ready());
  std::vector<unsigned char> large(60000);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<unsigned char>(i * 7);
  socket->sendData(large, server.host(), server.port(), 2.0, 0);
  socket->beginReceiving();
  const auto query = server.receive();
  ASSERT_TRUE(query.has_value());
  EXPECT_EQ(query->data, large);

  ASSERT_TRUE(server.sendTo(query->from, large));
  const auto received = delegate->waitFor(1);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->front().data, large);
}

TEST_P(UdpSocketTest, FailedSendsLeaveTheSocketWorking) {
  ASSERT_TRUE(server.ready());
  uint16_t closedPort = 0;
  {
    UdpServer gone(GetParam());
    ASSERT_TRUE(gone.ready());
    closedPort = gone.port();
  }
  socket->sendData(bytes("nobody"), server.host(), closedPort, 2.0, 0);
  socket->sendData(std::vector<unsigned char>(70000), server.host(), server.port(), 2.0, 0);
  socket->sendData(bytes("port zero"), server.host(), 0, 2.0, 0);

  const auto client = exchangeQuery(*socket);
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(server.sendTo(*client, bytes("still here")));
  const auto received = delegate->waitFor(1);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->front().data, bytes("still here"));
}

// Holds the delegate queue until released, as a busy worker would.
class QueueBlocker {
 public:
  explicit QueueBlocker(DispatchQueue& queue) {
    queue.async([opened = opened_] { opened.wait(); });
  }
  ~QueueBlocker() { release(); }
  void release() {
    if (!released_) opening_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> opening_;
  std::shared_future<void> opened_ = opening_.get_future().share();
  bool released_ = false;
};

double wallSeconds(const timespec& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double wallSecondsNow() {
  timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return wallSeconds(now);
}

// The arrival time is taken when the datagram reaches the host, not when a queue
// that was busy finally hands it over.
TEST_P(UdpSocketTest, ArrivalTimeIsWhenTheDatagramArrivedNotWhenItWasHandedOver) {
  ASSERT_TRUE(server.ready());
  const auto client = exchangeQuery(*socket);
  ASSERT_TRUE(client.has_value());
  QueueBlocker blocker(*queue);
  const double sent = wallSecondsNow();
  ASSERT_TRUE(server.sendTo(*client, bytes("reply")));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double released = wallSecondsNow();
  blocker.release();
  const auto received = delegate->waitFor(1);
  ASSERT_TRUE(received.has_value());
  const double arrival = wallSeconds(received->front().arrival);
  EXPECT_GE(arrival, sent - 0.001);
  EXPECT_LT(arrival, released - 0.1) << "stamped after the queue let it through";
}

TEST_P(UdpSocketTest, DatagramsBeyondTheWaitingBoundAreDroppedAndCounted) {
  ASSERT_TRUE(server.ready());
  const auto client = exchangeQuery(*socket);
  ASSERT_TRUE(client.has_value());
  QueueBlocker blocker(*queue);
  constexpr std::uint64_t kFlood = 500;
  for (std::uint64_t i = 0; i < kFlood; ++i) ASSERT_TRUE(server.sendTo(*client, bytes("copy")));
  // Whatever the kernel kept is read while the queue is held: the rest is dropped.
  EXPECT_TRUE(eventually([&] { return socket->droppedDatagrams() > 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::uint64_t dropped = socket->droppedDatagrams();
  blocker.release();
  ASSERT_TRUE(queue->drain());
  EXPECT_LE(delegate->count(), kMaxPendingDatagrams);
  EXPECT_LE(delegate->count() + dropped, kFlood);
  EXPECT_EQ(socket->droppedDatagrams(), dropped) << "nothing more once the queue moves";
}

INSTANTIATE_TEST_SUITE_P(Loopback, UdpSocketTest, ::testing::Values(AF_INET, AF_INET6),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == AF_INET ? std::string("IPv4") : std::string("IPv6");
                         });

TEST(UdpSocket, KeepsOneLocalSocketPerFamily) {
  auto queue = testing::makeMarkedQueue("test.delegate");
  auto delegate = std::make_shared<RecordingDelegate>(queue.get());
  UdpServer v4(AF_INET);
  UdpServer v6(AF_INET6);
  ASSERT_TRUE(v4.ready() && v6.ready());
  PosixNetwork network;
  auto socket = network.createUdpSocket(delegate, queue);
  socket->beginReceiving();

  // Counted once the I/O thread, which keeps one descriptor of its own, runs.
  ASSERT_NE(net::IoThread::instance(), nullptr);
  const std::size_t before = openDescriptorCount();
  socket->sendData(bytes("to v4"), v4.host(), v4.port(), 2.0, 0);
  socket->sendData(bytes("to v6"), v6.host(), v6.port(), 2.0, 0);
  socket->sendData(bytes("to v4 again"), v4.host(), v4.port(), 2.0, 0);
  EXPECT_EQ(openDescriptorCount(), before + 2);

  const auto first = v4.receive();
  const auto second = v4.receive();
  const auto other = v6.receive();
  ASSERT_TRUE(first && second && other);
  EXPECT_EQ(portOf(first->from), portOf(second->from));
  ASSERT_TRUE(v4.sendTo(first->from, bytes("from v4")));
  ASSERT_TRUE(v6.sendTo(other->from, bytes("from v6")));

  const auto received = delegate->waitFor(2);
  ASSERT_TRUE(received.has_value());
  std::set<std::string> sources;
  for (const auto& datagram : *received)
    sources.insert(hostFromAddress(datagram.from).value_or(""));
  EXPECT_EQ(sources, (std::set<std::string>{"127.0.0.1", "::1"}));
}

// Resolves names from a table, on whichever thread calls it.
class TableResolver final : public Resolver {
 public:
  std::vector<SocketAddress> resolve(const std::string& name) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(name);
    threads_.insert(std::this_thread::get_id());
    if (name == "ntp.test") return {*numericAddress("127.0.0.1", 0)};
    return {};
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool calledOn(std::thread::id thread) {
    std::lock_guard lock(mutex_);
    return threads_.count(thread) != 0;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::set<std::thread::id> threads_;
};

TEST(UdpSocket, HostNamesAreResolvedOffTheCallersThreadAndKeepTheirOrder) {
  TableResolver resolver;
  const ScopedServices installed({.resolver = &resolver});

  auto queue = testing::makeMarkedQueue("test.delegate");
  auto delegate = std::make_shared<RecordingDelegate>(queue.get());
  UdpServer server(AF_INET);
  ASSERT_TRUE(server.ready());
  PosixNetwork network;
  auto socket = network.createUdpSocket(delegate, queue);

  socket->sendData(bytes("lost"), "unknown.test", server.port(), 2.0, 0);
  socket->sendData(bytes("by name"), "ntp.test", server.port(), 2.0, 0);
  socket->sendData(bytes("by number"), "127.0.0.1", server.port(), 2.0, 0);
  socket->beginReceiving();

  const auto first = server.receive();
  const auto second = server.receive();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->data, bytes("by name"));
  EXPECT_EQ(second->data, bytes("by number"));
  EXPECT_EQ(resolver.calls(), (std::vector<std::string>{"unknown.test", "ntp.test"}));
  EXPECT_FALSE(resolver.calledOn(std::this_thread::get_id()));

  ASSERT_TRUE(server.sendTo(first->from, bytes("reply")));
  const auto received = delegate->waitFor(1);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(hostFromAddress(received->front().from), "127.0.0.1");
  socket.reset();
}

TEST(UdpSocket, DatagramWaitingForResolutionPastItsTimeOutIsDropped) {
  TableResolver resolver;
  const ScopedServices installed({.resolver = &resolver});
  UdpServer server(AF_INET);
  ASSERT_TRUE(server.ready());
  auto queue = testing::makeMarkedQueue("test.delegate");
  auto delegate = std::make_shared<RecordingDelegate>(queue.get());
  PosixNetwork network;
  auto socket = network.createUdpSocket(delegate, queue);

  // A time-out of zero has passed by the time the name is resolved.
  socket->sendData(bytes("too late"), "ntp.test", server.port(), 0.0, 0);
  socket->sendData(bytes("in time"), "ntp.test", server.port(), 2.0, 0);
  const auto got = server.receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->data, bytes("in time"));
}

}  // namespace
}  // namespace netclock::platform
