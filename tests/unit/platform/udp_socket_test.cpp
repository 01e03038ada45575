// SPDX-License-Identifier: MIT
// Tests of the Linux asynchronous UDP socket over the loopback interface, beyond its
// contract (udp_socket_contract_test.cpp): descriptors, families, failures.
#include "platform/linux/posix_udp_socket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <thread>

#include "network_test_support.h"
#include "platform/linux/io_thread.h"
#include "runtime_test_support.h"

namespace netclock::platform {
namespace {

using testing::bytes;
using testing::MarkedQueue;
using testing::RecordingDelegate;
using testing::udpDescriptorBoundTo;
using testing::UdpServer;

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

TEST_P(UdpSocketTest, ClosingReleasesTheLocalDescriptor) {
  ASSERT_TRUE(server.ready());
  // Each socket's own descriptor, known by the address that its query came from.
  auto destroyed = network.createUdpSocket(delegate, queue);
  const auto destroyedFrom = exchangeQuery(*destroyed);
  ASSERT_TRUE(destroyedFrom.has_value());
  EXPECT_TRUE(udpDescriptorBoundTo(*destroyedFrom));
  destroyed.reset();
  EXPECT_FALSE(udpDescriptorBoundTo(*destroyedFrom));

  auto closed = network.createUdpSocket(delegate, queue);
  const auto closedFrom = exchangeQuery(*closed);
  ASSERT_TRUE(closedFrom.has_value());
  EXPECT_TRUE(udpDescriptorBoundTo(*closedFrom));
  closed->close();
  EXPECT_FALSE(udpDescriptorBoundTo(*closedFrom));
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

// Where the kernel stamps sends (as the contract requires of this machine), every
// datagram waits in the outbox for the I/O thread; one whose time-out has passed by
// then never leaves, and the delegate hears why.
TEST_P(UdpSocketTest, ADatagramWhoseTimeOutPassesBeforeItLeavesIsReportedFailed) {
  ASSERT_TRUE(server.ready());
  constexpr long kLate = 5;
  socket->sendData(bytes("late"), server.host(), server.port(), 0.0, kLate);
  const auto client = exchangeQuery(*socket);
  ASSERT_TRUE(client.has_value()) << "the query after it did not arrive first";
  EXPECT_TRUE(testing::waitFor([&] { return !delegate->failures().empty(); }));
  EXPECT_EQ(delegate->failures(), (std::vector<std::pair<long, int>>{{kLate, ETIMEDOUT}}));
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

  socket->sendData(bytes("to v4"), v4.host(), v4.port(), 2.0, 0);
  socket->sendData(bytes("to v6"), v6.host(), v6.port(), 2.0, 0);
  socket->sendData(bytes("to v4 again"), v4.host(), v4.port(), 2.0, 0);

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

  const auto received = delegate->waitFor(2);
  ASSERT_TRUE(received.has_value());
  std::set<std::string> sources;
  for (const auto& datagram : *received)
    sources.insert(hostFromAddress(datagram.from).value_or(""));
  EXPECT_EQ(sources, (std::set<std::string>{"127.0.0.1", "::1"}));
}

}  // namespace
}  // namespace netclock::platform
