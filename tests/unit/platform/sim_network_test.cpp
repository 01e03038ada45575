// SPDX-License-Identifier: MIT
// Tests of the simulated network beyond the UDP socket's contract
// (udp_socket_contract_test.cpp): link delays, loss, jitter, replay from the seed,
// server replies, and the client socket's receiving and closing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/sim/scheduler.h"
#include "platform/sim/sim_network.h"
#include "platform/sim/virtual_clock.h"

namespace netclock::platform::sim {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Runs a simulated UDP network in virtual time: a test registers server handlers, sends numbered
// datagrams from client sockets and runs the scheduler, then compares what both ends recorded. A
// request crosses the link to the handler, whose replier sends an answer back; the answer waits in
// the socket until beginReceiving() has been called and a main loop task hands it to the delegate.
// Clock, scheduler and network share one time line that moves when the scheduler runs, so expected
// times are exact. Loss and jitter are drawn from the network's seed, which makes a run
// repeatable.
constexpr std::uint16_t kPort = 123;
const std::string kServer = "198.51.100.1";

// Writes the number as four bytes, highest first: 258 becomes 0, 0, 1, 2. The number lets a test
// recognise a datagram at either end.
std::vector<unsigned char> numbered(std::uint32_t n) {
  return {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
          static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
}

// Reverses numbered(). A datagram shorter than four bytes makes at() throw rather than yield a
// wrong number.
std::uint32_t numberOf(const std::vector<unsigned char>& bytes) {
  return static_cast<std::uint32_t>(bytes.at(0)) << 24 |
         static_cast<std::uint32_t>(bytes.at(1)) << 16 |
         static_cast<std::uint32_t>(bytes.at(2)) << 8 | static_cast<std::uint32_t>(bytes.at(3));
}

// One datagram as seen at either end, with the virtual time at which it was recorded. The
// defaulted comparison covers all four fields, so an expected list also pins the times; googletest
// calls PrintTo() to show a mismatch.
struct Arrival {
  std::uint32_t number;
  std::string host;
  std::uint16_t port;
  nanoseconds at;
  bool operator==(const Arrival&) const = default;
  friend void PrintTo(const Arrival& a, std::ostream* os) {
    *os << "#" << a.number << " " << a.host << ":" << a.port << "@" << a.at.count() << "ns";
  }
};

// Keeps a reference to the clock, which therefore has to outlive the delegate's use.
class RecordingDelegate final : public UdpSocketDelegate {
 public:
  explicit RecordingDelegate(const VirtualClock& clock) : clock_(clock) {}
  void udpSocketDidReceiveData(std::span<const unsigned char> datagram, const SocketAddress& from,
                               const WireStamp& arrival) override {
    // The clock is read at the hand-over, which can be later than the arrival at the socket if the
    // datagram had to wait. The network's own arrival stamp goes into a separate list below.
    received.push_back({numberOf({datagram.begin(), datagram.end()}),
                        hostFromAddress(from).value_or("?"), portOf(from), clock_.monotonic()});
    arrivals.push_back(arrival.time);
  }
  void udpSocketDidSend(long tag, const WireStamp& sent) override {
    sends.emplace_back(tag, sent.time);
  }
  std::vector<Arrival> received;
  std::vector<timespec> arrivals;  // the wall-clock arrival times the network passed
  std::vector<std::pair<long, timespec>> sends;  // the tags and stamps of sent datagrams

 private:
  const VirtualClock& clock_;
};

class SimNetworkTest : public ::testing::Test {
 protected:
  // The default seed gives googletest the constructor without arguments that it needs, while a
  // derived class can pass a seed of its own.
  explicit SimNetworkTest(std::uint64_t seed = 1) : network(scheduler, seed) {}

  // Records each request and answers it with its own bytes after `processing`.
  void addEcho(const std::string& host, nanoseconds processing = {}) {
    network.addServer(
        host, kPort, [this, processing](const SimRequest& request, SimReplier& replier) {
          requests.push_back(request);
          serverArrivals.push_back(
              {numberOf(request.bytes), request.toHost, request.toPort, clock.monotonic()});
          // Echoing the request's bytes gives the reply the request's number, so arrivals at the
          // client can be matched to what was sent.
          replier.send(request.bytes, processing);
        });
  }
  std::unique_ptr<UdpSocket> openSocket() { return network.createUdpSocket(delegate); }

  // The order of these members matters: the scheduler is built on the clock, the network on the
  // scheduler and the delegate on the clock. Destruction runs the other way, so none loses what it
  // refers to.
  VirtualClock clock;
  Scheduler scheduler{clock};
  SimNetwork network;
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>(clock);
  std::vector<SimRequest> requests;
  std::vector<Arrival> serverArrivals;
};

// toServer and backAtClient are both counted from the moment of sending; backAtClient includes
// both directions and the processing time.
struct DelayCase {
  const char* name;
  LinkConfig link;
  nanoseconds processing;
  nanoseconds toServer;
  nanoseconds backAtClient;
};

class LinkDelayTest : public SimNetworkTest, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(LinkDelayTest, DelaysByExactlyTheConfiguredPath) {
  addEcho(kServer, GetParam().processing);
  network.setLink(kServer, GetParam().link);
  auto socket = openSocket();
  // Moves the clock off zero first, so that a delay counted from the start of the simulation
  // instead of from the sending would show up.
  scheduler.runFor(1s);
  socket->sendData(numbered(7), kServer, kPort, 0);
  socket->beginReceiving();
  scheduler.runUntilIdle();
  ASSERT_EQ(serverArrivals.size(), 1u);
  EXPECT_EQ(serverArrivals[0].at, 1s + GetParam().toServer);
  ASSERT_EQ(delegate->received.size(), 1u);
  EXPECT_EQ(delegate->received[0], (Arrival{7, kServer, kPort, 1s + GetParam().backAtClient}));
}

// Half the asymmetry is added on the way out and taken off on the way back. SlowerOut: 20 + 2 = 22
// ms out, 20 - 2 = 18 ms back, 40 ms in all. SlowerBackWithProcessing: 5 - 1 = 4 ms out, 1 ms
// processing, 6 ms back, 11 ms in all. In the last case the way back would be 1 - 2 = -1 ms; it is
// held at 0, so the reply arrives at 3 ms, together with the request.
INSTANTIATE_TEST_SUITE_P(
    Links, LinkDelayTest,
    ::testing::Values(
        DelayCase{"Symmetric", {.delaySeconds = 0.010}, 0ns, 10ms, 20ms},
        DelayCase{"SlowerOut", {.delaySeconds = 0.020, .asymmetrySeconds = 0.004}, 0ns, 22ms, 40ms},
        DelayCase{"SlowerBackWithProcessing",
                  {.delaySeconds = 0.005, .asymmetrySeconds = -0.002},
                  1ms,
                  4ms,
                  11ms},
        DelayCase{"AsymmetryBeyondTheDelay",
                  {.delaySeconds = 0.001, .asymmetrySeconds = 0.004},
                  0ns,
                  3ms,
                  3ms}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimNetworkTest, TheDefaultLinkServesServersWithoutOne) {
  addEcho(kServer);
  // Applies in both directions, hence 2 * 50 = 100 ms for the round trip.
  network.setDefaultLink({.delaySeconds = 0.050});
  auto socket = openSocket();
  socket->sendData(numbered(1), kServer, kPort, 0);
  socket->beginReceiving();
  scheduler.runUntilIdle();
  ASSERT_EQ(delegate->received.size(), 1u);
  EXPECT_EQ(delegate->received[0].at, 100ms);
}

TEST_F(SimNetworkTest, RequestsCarryTheClientAddressAndItsOwnPort) {
  addEcho(kServer);
  addEcho("2001:db8::3");
  auto first = openSocket();
  auto second = openSocket();
  first->sendData(numbered(1), kServer, kPort, 0);
  // Written in capitals on purpose: the server is found by its address and not by its spelling,
  // and the request then carries the text used at registration.
  second->sendData(numbered(2), "2001:DB8::3", kPort, 0);
  scheduler.runUntilIdle();
  ASSERT_EQ(requests.size(), 2u);
  // The client's source address follows the family of the destination, IPv4 here and IPv6 below.
  EXPECT_EQ(hostFromAddress(requests[0].from), "192.0.2.100");
  EXPECT_EQ(hostFromAddress(requests[1].from), "2001:db8::100");
  EXPECT_EQ(requests[1].toHost, "2001:db8::3") << "the registered text";
  EXPECT_EQ(requests[1].toPort, kPort);
  // 49152 is where the range of dynamic ports begins.
  EXPECT_GE(portOf(requests[0].from), 49152);
  EXPECT_NE(portOf(requests[0].from), portOf(requests[1].from));

  // New local addresses apply to sockets that are already open, and a socket keeps its port across
  // the change.
  network.setLocalAddresses("203.0.113.5", "2001:db8::5");
  first->sendData(numbered(3), kServer, kPort, 0);
  scheduler.runUntilIdle();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(hostFromAddress(requests[2].from), "203.0.113.5");
  EXPECT_EQ(portOf(requests[2].from), portOf(requests[0].from));
}

TEST_F(SimNetworkTest, LossDropsEachDirectionWithTheConfiguredProbability) {
  addEcho(kServer);
  // The loss is drawn separately for each direction: 10,000 * 0.7 = 7,000 requests arrive, and
  // 7,000 * 0.7 = 4,900 replies return.
  network.setLink(kServer, {.lossProbability = 0.3});
  auto socket = openSocket();
  socket->beginReceiving();
  // One at a time, so that no datagram waits behind another for the loop.
  for (std::uint32_t i = 0; i < 10'000; ++i) {
    socket->sendData(numbered(i), kServer, kPort, 0);
    scheduler.runFor(1us);
  }
  scheduler.runUntilIdle();
  const auto stats = network.stats();
  EXPECT_EQ(stats.sent, 10'000u);
  // Expected 7000 and 4900; each band reaches over six standard deviations either way.
  EXPECT_GT(stats.deliveredToServers, 6'700u);
  EXPECT_LT(stats.deliveredToServers, 7'300u);
  EXPECT_GT(stats.deliveredToClients, 4'600u);
  EXPECT_LT(stats.deliveredToClients, 5'200u);
  // A datagram lost on either leg counts once. With the expected figures, 3,000 lost requests and
  // 2,100 lost replies make 5,100, which is 10,000 - 4,900.
  EXPECT_EQ(stats.dropped, stats.sent - stats.deliveredToClients);
  EXPECT_EQ(delegate->received.size(), stats.deliveredToClients);
  EXPECT_EQ(network.sentTo(kServer), 10'000u) << "lost requests count as sent";
  EXPECT_EQ(network.sentTo("198.51.100.2"), 0u);
}

TEST_F(SimNetworkTest, JitterSpreadsAndReordersDatagrams) {
  addEcho(kServer);
  network.setLink(kServer, {.delaySeconds = 0.010, .jitterSeconds = 0.005});
  auto socket = openSocket();
  // All are sent at the same virtual instant, so any spread or change of order among the arrivals
  // comes from the jitter.
  for (std::uint32_t i = 0; i < 50; ++i) socket->sendData(numbered(i), kServer, kPort, 0);
  scheduler.runUntilIdle();
  ASSERT_EQ(serverArrivals.size(), 50u);
  std::vector<std::uint32_t> order;
  for (const auto& arrival : serverArrivals) {
    EXPECT_GE(arrival.at, 10ms);
    // Jitter only adds to the delay: from nothing up to, but not including, 5 ms.
    EXPECT_LT(arrival.at, 15ms);
    order.push_back(arrival.number);
  }
  EXPECT_FALSE(std::is_sorted(order.begin(), order.end()));
}

// Who got what when, for a lossy, jittery exchange of 200 datagrams.
std::vector<Arrival> deliveryTrace(std::uint64_t seed) {
  // Deriving from the fixture gives this helper the network and its recorders outside a TEST_F.
  // TestBody() is pure virtual in googletest's base class and needs a definition before the class
  // can be created.
  class Run : public SimNetworkTest {
   public:
    explicit Run(std::uint64_t s) : SimNetworkTest(s) {}
    void TestBody() override {}
    std::vector<Arrival> trace() {
      addEcho(kServer, 100us);
      network.setLink(kServer,
                      {.delaySeconds = 0.02, .jitterSeconds = 0.01, .lossProbability = 0.2});
      auto socket = openSocket();
      socket->beginReceiving();
      for (std::uint32_t i = 0; i < 200; ++i) {
        // Sends are 1 ms apart while the jitter reaches 10 ms, so neighbours can overtake each
        // other. The socket is captured by reference, which holds because runUntilIdle() runs
        // these events before the socket goes out of scope.
        scheduler.after(nanoseconds(i * 1'000'000),
                        [&socket, i] { socket->sendData(numbered(i), kServer, kPort, 0); });
      }
      scheduler.runUntilIdle();
      // Server arrivals come first, followed by the client's, so a difference in either direction
      // changes the trace.
      auto all = serverArrivals;
      all.insert(all.end(), delegate->received.begin(), delegate->received.end());
      return all;
    }
  } run(seed);
  return run.trace();
}

TEST(SimNetworkReplay, TheSameSeedRepeatsTheTraceAndAnotherDiffers) {
  const auto first = deliveryTrace(11);
  EXPECT_EQ(first, deliveryTrace(11));
  EXPECT_NE(first, deliveryTrace(12));
  // Guards against two empty traces passing as equal. About 200 * 0.8 = 160 requests and 160 * 0.8
  // = 128 replies are expected, some 288 entries.
  EXPECT_GT(first.size(), 200u);
}

TEST_F(SimNetworkTest, RepliesMayComeTwiceAndFromAnotherAddress) {
  // The first reply returns after the default 10 ms each way, at 20 ms. The second leaves 5 ms
  // later under another source address and arrives at 25 ms. The third names a source that cannot
  // be turned into an address and is counted as dropped.
  network.addServer(kServer, kPort, [](const SimRequest& request, SimReplier& replier) {
    replier.send(request.bytes);
    replier.send(request.bytes, 5ms, std::string("198.51.100.99"));
    replier.send(request.bytes, 1ms, std::string("not-an-address"));
  });
  auto socket = openSocket();
  socket->sendData(numbered(4), kServer, kPort, 0);
  socket->beginReceiving();
  scheduler.runUntilIdle();
  EXPECT_EQ(delegate->received,
            (std::vector<Arrival>{{4, kServer, kPort, 20ms}, {4, "198.51.100.99", kPort, 25ms}}));
  EXPECT_EQ(network.stats().dropped, 1u) << "a source that is not numeric";
}

TEST_F(SimNetworkTest, ARemovedServerIsSilent) {
  addEcho(kServer);
  auto socket = openSocket();
  socket->beginReceiving();
  socket->sendData(numbered(1), kServer, kPort, 0);
  // The server is looked up when the request arrives, not when it is sent, so a request already
  // under way is lost as well. Together with the one sent afterwards that makes two drops.
  network.removeServer(kServer, kPort);  // while the request is on its way
  scheduler.runUntilIdle();
  socket->sendData(numbered(2), kServer, kPort, 0);
  scheduler.runUntilIdle();
  EXPECT_TRUE(requests.empty());
  EXPECT_TRUE(delegate->received.empty());
  EXPECT_EQ(network.stats().dropped, 2u);
}

TEST_F(SimNetworkTest, DatagramsToNobodyAreDropped) {
  addEcho(kServer);
  auto socket = openSocket();
  socket->sendData(numbered(1), "198.51.100.2", kPort, 0);
  // A known host at the wrong port: a server is identified by both together.
  socket->sendData(numbered(2), kServer, kPort + 1, 0);
  scheduler.runUntilIdle();
  const auto stats = network.stats();
  EXPECT_EQ(stats.sent, 2u);
  EXPECT_EQ(stats.dropped, 2u);
  EXPECT_EQ(stats.deliveredToServers, 0u);
  // Servers are registered by numeric address; a host name is refused.
  EXPECT_FALSE(network.addServer("time.example", kPort, {}));
}

TEST_F(SimNetworkTest, RepliesBeforeBeginReceivingWaitForIt) {
  addEcho(kServer);
  auto socket = openSocket();
  socket->sendData(numbered(1), kServer, kPort, 0);
  socket->sendData(numbered(2), kServer, kPort, 0);
  // The replies reach the socket long before this second is over and wait there, so the delegate's
  // record shows 1 s, the time of the hand-over.
  scheduler.runFor(1s);
  EXPECT_TRUE(delegate->received.empty());
  EXPECT_TRUE(socket->beginReceiving());
  // Asking again succeeds and has no further effect: the list below holds each reply once.
  EXPECT_TRUE(socket->beginReceiving());
  scheduler.runUntilIdle();
  EXPECT_EQ(delegate->received,
            (std::vector<Arrival>{{1, kServer, kPort, 1s}, {2, kServer, kPort, 1s}}));
}

struct CloseCase {
  const char* name;
  bool destroy;  // destroy the socket instead of closing it
};

// Runs the same check for both ways of giving up a socket, as either must discard what is still on
// its way to it.
class SocketCloseTest : public SimNetworkTest, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(SocketCloseTest, LaterRepliesAreDropped) {
  addEcho(kServer);
  auto socket = openSocket();
  // A second socket stays open throughout, so the count must fall from 2 to 1 and not to 0.
  auto other = openSocket();
  EXPECT_EQ(network.stats().openSockets, 2u);
  socket->sendData(numbered(1), kServer, kPort, 0);
  socket->beginReceiving();
  // The request arrives at 10 ms and the reply is due at 20 ms, which puts 15 ms between the two.
  scheduler.runFor(15ms);  // the reply is on its way back
  ASSERT_EQ(requests.size(), 1u);
  if (GetParam().destroy) {
    socket.reset();
  } else {
    socket->close();
    // Closing a second time is allowed and changes nothing.
    socket->close();
    EXPECT_FALSE(socket->beginReceiving());
    socket->sendData(numbered(2), kServer, kPort, 0);
  }
  scheduler.runUntilIdle();
  EXPECT_TRUE(delegate->received.empty());
  const auto stats = network.stats();
  EXPECT_EQ(stats.sent, 1u) << "a closed socket sends nothing";
  // The one drop is the reply that found its socket gone; the send attempted after close() adds
  // neither a sent nor a dropped datagram.
  EXPECT_EQ(stats.dropped, 1u);
  EXPECT_EQ(stats.openSockets, 1u);
}

INSTANTIATE_TEST_SUITE_P(Ways, SocketCloseTest,
                         ::testing::Values(CloseCase{"Closed", false},
                                           CloseCase{"Destroyed", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The virtual wall times of departure and arrival travel with the datagram.
TEST_F(SimNetworkTest, StampsAreTheVirtualInstantsOfDepartureAndArrival) {
  addEcho(kServer);
  network.setLink(kServer, {.delaySeconds = 0.010});
  auto socket = openSocket();
  socket->beginReceiving();
  // Virtual time stands still between this line and the send, so the departure stamp must equal it
  // exactly.
  const timespec sent = clock.wallClock();
  socket->sendData(numbered(1), kServer, kPort, 5);
  scheduler.runUntilIdle();
  ASSERT_EQ(delegate->arrivals.size(), 1u);
  ASSERT_EQ(delegate->sends.size(), 1u);
  // Whole nanoseconds in 64 bits keep the comparison exact, which a floating-point number of
  // seconds would not.
  const auto nanos = [](const timespec& t) {
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
  };
  EXPECT_EQ(delegate->sends[0].first, 5);
  EXPECT_EQ(nanos(delegate->sends[0].second), nanos(sent));
  // 10 ms in each direction make 20,000,000 ns between departure and arrival.
  EXPECT_EQ(nanos(delegate->arrivals[0]) - nanos(sent), 20'000'000);
}

TEST_F(SimNetworkTest, DatagramsBeyondTheWaitingBoundAreDroppedAndCounted) {
  addEcho(kServer);
  auto socket = openSocket();
  socket->beginReceiving();
  // All answered at one instant: they reach the socket before the loop runs any.
  for (std::uint32_t i = 0; i < 100; ++i) socket->sendData(numbered(i), kServer, kPort, 0);
  scheduler.runUntilIdle();
  // The first kMaxPendingDatagrams replies fill the socket's queue, and the rest are turned away
  // and counted on the socket.
  EXPECT_EQ(socket->droppedDatagrams(), 100u - kMaxPendingDatagrams);
  EXPECT_EQ(delegate->received.size(), kMaxPendingDatagrams);
  // The bound concerns receiving alone: all 100 sends are still reported to the delegate.
  EXPECT_EQ(delegate->sends.size(), 100u);
}

// A datagram that has reached the socket waits for a task of the main loop; a socket
// closed meanwhile gets nothing.
TEST_F(SimNetworkTest, DeliveryIsATaskOfTheMainLoop) {
  addEcho(kServer);
  auto socket = openSocket();
  socket->beginReceiving();
  socket->sendData(numbered(1), kServer, kPort, 0);
  socket->sendData(numbered(2), kServer, kPort, 0);
  // Single steps stop right after the event that brings the second reply to the socket, before its
  // delivery task can run. step() returns false when no event is left, which keeps the loop from
  // running on forever.
  while (network.stats().arrivedAtClients < 2 && scheduler.step()) {
  }
  ASSERT_EQ(network.stats().arrivedAtClients, 2u);
  EXPECT_LT(delegate->received.size(), 2u) << "handed over inside the arrival";
  scheduler.runUntilIdle();
  EXPECT_EQ(delegate->received.size(), 2u);
  EXPECT_EQ(network.stats().deliveredToClients, 2u);

  socket->sendData(numbered(3), kServer, kPort, 0);
  while (network.stats().arrivedAtClients < 3 && scheduler.step()) {
  }
  ASSERT_EQ(network.stats().arrivedAtClients, 3u);
  // The third reply has been counted as arrived, but its delivery task finds the socket closed, so
  // the delegate's list stays at two.
  socket->close();  // after the datagram reached the socket
  scheduler.runUntilIdle();
  EXPECT_EQ(delegate->received.size(), 2u);
}

TEST(SimNetworkLifetime, SocketsOutliveTheNetwork) {
  VirtualClock clock;
  Scheduler scheduler(clock);
  auto delegate = std::make_shared<RecordingDelegate>(clock);
  std::unique_ptr<UdpSocket> socket;
  {
    // The inner scope destroys the network while a request is still on its way, leaving the socket
    // and the scheduler behind.
    SimNetwork network(scheduler, 3);
    network.addServer(kServer, kPort, [](const SimRequest& request, SimReplier& replier) {
      replier.send(request.bytes);
    });
    socket = network.createUdpSocket(delegate);
    socket->beginReceiving();
    socket->sendData(numbered(1), kServer, kPort, 0);
  }
  // Events left by the destroyed network may still come up here; they must pass without using it
  // and without reaching the delegate.
  scheduler.runUntilIdle();
  socket->sendData(numbered(2), kServer, kPort, 0);
  // Without its network the socket still keeps its own open and closed states: receiving is
  // accepted until close() and refused afterwards.
  EXPECT_TRUE(socket->beginReceiving());
  socket->close();
  EXPECT_FALSE(socket->beginReceiving());
  EXPECT_TRUE(delegate->received.empty());
  // The send made after the network was gone must not have scheduled anything.
  EXPECT_EQ(scheduler.pendingEvents(), 0u);
}

}  // namespace
}  // namespace netclock::platform::sim
