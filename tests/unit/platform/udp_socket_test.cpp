// SPDX-License-Identifier: MIT
// Tests of the Linux asynchronous UDP socket over the loopback interface, beyond its
// contract (udp_socket_contract_test.cpp): descriptors, families, failures, a loop
// on a thread of its own, a full kernel buffer.
#include "platform/linux/posix_udp_socket.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <thread>

#include "network_test_support.h"
#include "platform/linux/epoll_run_loop.h"
#include "runtime_test_support.h"
#include "tests/support/sanitizers.h"

namespace netclock::platform {
namespace {

using testing::bytes;
using testing::HostDrivenLoop;
using testing::RecordingDelegate;
using testing::udpDescriptorBoundTo;
using testing::UdpServer;

class UdpSocketTest : public ::testing::TestWithParam<int> {
 protected:
  // Sends a query and answers where it came from, so that the socket has a local
  // port; gives the client's address as the server saw it.
  std::optional<SocketAddress> exchangeQuery(UdpSocket& client) {
    client.sendData(bytes("query"), server.host(), server.port(), 0);
    client.beginReceiving();
    auto query = server.receive();
    if (!query || query->data != bytes("query")) return std::nullopt;
    return query->from;
  }

  HostDrivenLoop host;
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  UdpServer server{GetParam()};
  PosixNetwork network{host.loop()};
  std::unique_ptr<UdpSocket> socket = network.createUdpSocket(delegate);
};

TEST_P(UdpSocketTest, QueryReachesTheServerAndTheReplyTheDelegateOnTheHostsThread) {
  ASSERT_TRUE(server.ready());
  const auto client = exchangeQuery(*socket);
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(hostFromAddress(*client), server.host());

  ASSERT_TRUE(server.sendTo(*client, bytes("reply")));
  const auto received = delegate->waitFor(1, host);
  ASSERT_TRUE(received.has_value());
  const testing::Received& reply = received->front();
  EXPECT_EQ(reply.data, bytes("reply"));
  EXPECT_EQ(reply.thread, host.thread());
  EXPECT_EQ(hostFromAddress(reply.from), server.host());
  EXPECT_EQ(portOf(reply.from), server.port());
}

TEST_P(UdpSocketTest, ReplyThatCameBeforeReceivingBeganIsDeliveredOnceItBegins) {
  ASSERT_TRUE(server.ready());
  socket->sendData(bytes("query"), server.host(), server.port(), 0);
  const auto query = server.receive();
  ASSERT_TRUE(query.has_value());
  ASSERT_TRUE(server.sendTo(query->from, bytes("early")));
  host.settle();
  EXPECT_EQ(delegate->count(), 0u);

  EXPECT_TRUE(socket->beginReceiving());
  const auto received = delegate->waitFor(1, host);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->front().data, bytes("early"));
}

TEST_P(UdpSocketTest, ClosingReleasesTheLocalDescriptor) {
  ASSERT_TRUE(server.ready());
  // Each socket's own descriptor, known by the address that its query came from.
  auto destroyed = network.createUdpSocket(delegate);
  const auto destroyedFrom = exchangeQuery(*destroyed);
  ASSERT_TRUE(destroyedFrom.has_value());
  EXPECT_TRUE(udpDescriptorBoundTo(*destroyedFrom));
  destroyed.reset();
  EXPECT_FALSE(udpDescriptorBoundTo(*destroyedFrom));

  auto closed = network.createUdpSocket(delegate);
  const auto closedFrom = exchangeQuery(*closed);
  ASSERT_TRUE(closedFrom.has_value());
  EXPECT_TRUE(udpDescriptorBoundTo(*closedFrom));
  closed->close();
  EXPECT_FALSE(udpDescriptorBoundTo(*closedFrom));
  EXPECT_FALSE(closed->beginReceiving());
}

// With the loop on a thread of its own, close() from another thread waits for a
// handler that is delivering: once it returns, nothing more reaches the delegate.
TEST_P(UdpSocketTest, NothingIsDeliveredAfterCloseReturnsOnAnotherThread) {
  ASSERT_TRUE(server.ready());
  EpollRunLoop looping;
  PosixNetwork threaded(looping);
  auto flooded = threaded.createUdpSocket(delegate);
  const auto client = exchangeQuery(*flooded);
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(looping.startThread());

  std::atomic<bool> stop{false};
  std::jthread flood([&] {
    const auto datagram = bytes("flood");
    for (int sent = 0; sent < 200000 && !stop.load(); ++sent) server.sendTo(*client, datagram);
  });
  const auto first = delegate->waitFor(1);
  ASSERT_TRUE(first.has_value());
  EXPECT_NE(first->front().thread, std::this_thread::get_id()) << "on the loop's own thread";
  flooded->close();
  const std::size_t deliveredAtClose = delegate->count();
  stop = true;
  flood.join();
  // A pass of the loop's thread after the flood ended.
  std::atomic<bool> passed{false};
  looping.post([&] { passed = true; });
  ASSERT_TRUE(testing::waitFor([&] { return passed.load(); }));
  looping.stopThread();
  EXPECT_EQ(delegate->count(), deliveredAtClose);
}

TEST_P(UdpSocketTest, LargeDatagramsArriveWhole) {
  ASSERT_TRUE(server.ready());
  std::vector<unsigned char> large(60000);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<unsigned char>(i * 7);
  socket->sendData(large, server.host(), server.port(), 0);
  socket->beginReceiving();
  const auto query = server.receive();
  ASSERT_TRUE(query.has_value());
  EXPECT_EQ(query->data, large);

  ASSERT_TRUE(server.sendTo(query->from, large));
  const auto received = delegate->waitFor(1, host);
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
  socket->sendData(bytes("nobody"), server.host(), closedPort, 1);
  socket->sendData(std::vector<unsigned char>(70000), server.host(), server.port(), 2);
  socket->sendData(bytes("port zero"), server.host(), 0, 3);

  const auto client = exchangeQuery(*socket);
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(server.sendTo(*client, bytes("still here")));
  const auto received = delegate->waitFor(1, host);
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->front().data, bytes("still here"));
  // Told on the loop, never inside the send.
  const auto failures = delegate->failures();
  EXPECT_TRUE(std::find(failures.begin(), failures.end(), std::pair<long, int>{2, EMSGSIZE}) !=
              failures.end());
}

INSTANTIATE_TEST_SUITE_P(Loopback, UdpSocketTest, ::testing::Values(AF_INET, AF_INET6),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == AF_INET ? std::string("IPv4") : std::string("IPv6");
                         });

TEST(UdpSocket, KeepsOneLocalSocketPerFamily) {
  HostDrivenLoop host;
  auto delegate = std::make_shared<RecordingDelegate>();
  UdpServer v4(AF_INET);
  UdpServer v6(AF_INET6);
  ASSERT_TRUE(v4.ready() && v6.ready());
  PosixNetwork network(host.loop());
  auto socket = network.createUdpSocket(delegate);
  socket->beginReceiving();

  socket->sendData(bytes("to v4"), v4.host(), v4.port(), 0);
  socket->sendData(bytes("to v6"), v6.host(), v6.port(), 0);
  socket->sendData(bytes("to v4 again"), v4.host(), v4.port(), 0);

  // One descriptor per family, the second IPv4 datagram leaving from the first's.
  const auto first = v4.receive();
  const auto second = v4.receive();
  const auto other = v6.receive();
  ASSERT_TRUE(first && second && other);
  EXPECT_EQ(portOf(first->from), portOf(second->from));
  EXPECT_TRUE(udpDescriptorBoundTo(first->from));
  EXPECT_TRUE(udpDescriptorBoundTo(other->from));
  ASSERT_TRUE(v4.sendTo(first->from, bytes("from v4")));
  ASSERT_TRUE(v6.sendTo(other->from, bytes("from v6")));

  const auto received = delegate->waitFor(2, host);
  ASSERT_TRUE(received.has_value());
  std::set<std::string> sources;
  for (const auto& datagram : *received)
    sources.insert(hostFromAddress(datagram.from).value_or(""));
  EXPECT_EQ(sources, (std::set<std::string>{"127.0.0.1", "::1"}));
}

// What the child of the test below found, as its exit status.
enum FullBufferOutcome : int { kFailedAtOnce = 0, kNeverFull = 10, kWrongErrno, kNoNamespace = 77 };

// In a network namespace of its own, whose loopback holds every datagram back (a
// token bucket of 8 bit/s), until the kernel's send buffer is full.
int fillSendBufferInChild() {
  if (::unshare(CLONE_NEWNET) != 0) return kNoNamespace;
  if (std::system("ip link set lo up && tc qdisc add dev lo root tbf rate 8bit burst 1600 "
                  "limit 100000000 >/dev/null 2>&1") != 0) {
    return kNoNamespace;
  }
  HostDrivenLoop host;
  PosixNetwork network(host.loop());
  auto delegate = std::make_shared<RecordingDelegate>();
  auto socket = network.createUdpSocket(delegate);
  constexpr long kSends = 20000;
  for (long tag = 1; tag <= kSends; ++tag)
    socket->sendData(bytes("held back"), "127.0.0.1", 9, tag);
  if (!host.driveUntil([&] { return !delegate->failures().empty(); })) return kNeverFull;
  for (const auto& [tag, error] : delegate->failures()) {
    if (error != EAGAIN && error != ENOBUFS) return kWrongErrno;
  }
  return kFailedAtOnce;
}

// A datagram the kernel cannot take at once is not kept for later: its send fails,
// and the delegate hears the errno on the loop.
TEST(UdpSocket, ADatagramTheKernelCannotTakeAtOnceFailsWithTheErrno) {
  if (netclock::testing::kUnderThreadSanitizer) {
    GTEST_SKIP() << "ThreadSanitizer does not support fork in a threaded test";
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(fillSendBufferInChild());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoNamespace) {
    GTEST_SKIP() << "no network namespace with tc's token bucket here (needs root and iproute2)";
  }
  EXPECT_EQ(WEXITSTATUS(status), kFailedAtOnce);
}

}  // namespace
}  // namespace netclock::platform
