// SPDX-License-Identifier: MIT
// The UDP socket's contract, run against the POSIX socket over loopback and against
// the simulated network, for IPv4 and IPv6: delivery on the main loop's thread with
// the source address and the time of arrival, the stamp of a sent datagram ahead of
// its reply, a socket that cannot open, the bound on datagrams waiting for the loop,
// a delegate that is gone, and the end of a socket.
//
// Where the simulation differs from Linux:
// - The loop. Linux's is a loop of the test's own that the test drives as a host does,
//   waiting on its descriptor and calling dispatch(); the simulation's is the
//   scheduler, which the test steps.
// - Times of arrival and departure. Linux stamps a datagram with the kernel's receive
//   or software transmit timestamp on the real wall clock; the simulation with the
//   virtual wall-clock instant at which it reached or left the host. The simulated
//   loop is never busy, so only Linux shows an arrival time earlier than the loop's
//   reading of the datagram.
// - A socket that cannot open. Linux is made to run out of descriptors (EMFILE) by a
//   lowered limit; the simulation is told which error its sends meet.
// - Servers and sources. Linux talks to a real socket on 127.0.0.1 or ::1; the
//   simulation to a scripted server at a documentation address, and its client
//   sockets send from the simulated host's addresses (192.0.2.100, 2001:db8::100).
// - Losses. Linux's datagrams wait in the kernel's receive buffer, sized for about
//   kMaxPendingDatagrams small ones, and the kernel drops and counts the rest; the
//   simulation keeps exactly kMaxPendingDatagrams for the loop.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "network_test_support.h"
#include "platform/linux/posix_udp_socket.h"
#include "platform/linux/system.h"
#include "platform/sim/scheduler.h"
#include "platform/sim/sim_network.h"
#include "platform/sim/virtual_clock.h"
#include "platform/socket_address.h"
#include "platform/udp_socket.h"
#include "runtime_test_support.h"
#include "tests/support/sanitizers.h"

namespace netclock::platform::contract {

using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;
using testing::bytes;

std::int64_t nanosecondsOf(const timespec& t) {
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

constexpr long kQueryTag = 7;

struct Delivery {
  Bytes data;
  std::string host;
  std::uint16_t port = 0;
  timespec arrival{};
  StampSource arrivalSource = StampSource::None;
  bool onLoopThread = false;
  int sequence = 0;  // the order of all callbacks
};

// A send report: a stamp (osError 0) or a failure.
struct SendReport {
  long tag = 0;
  timespec sent{};
  StampSource source = StampSource::None;
  int osError = 0;
  bool onLoopThread = false;
  int sequence = 0;
};

class RecordingDelegate final : public UdpSocketDelegate {
 public:
  explicit RecordingDelegate(std::thread::id loopThread) : loopThread_(loopThread) {}
  void udpSocketDidReceiveData(std::span<const unsigned char> datagram, const SocketAddress& from,
                               const WireStamp& arrival) override {
    std::lock_guard lock(mutex_);
    deliveries_.push_back({{datagram.begin(), datagram.end()},
                           hostFromAddress(from).value_or("?"),
                           portOf(from),
                           arrival.time,
                           arrival.provenance.source,
                           std::this_thread::get_id() == loopThread_,
                           ++calls_});
  }
  void udpSocketDidSend(long tag, const WireStamp& sent) override {
    std::lock_guard lock(mutex_);
    reports_.push_back({tag, sent.time, sent.provenance.source, 0,
                        std::this_thread::get_id() == loopThread_, ++calls_});
  }
  void udpSocketDidFail(long tag, int osError) override {
    std::lock_guard lock(mutex_);
    reports_.push_back(
        {tag, {}, StampSource::None, osError, std::this_thread::get_id() == loopThread_, ++calls_});
  }
  std::vector<Delivery> deliveries() const {
    std::lock_guard lock(mutex_);
    return deliveries_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return deliveries_.size();
  }
  std::vector<SendReport> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  const std::thread::id loopThread_;
  mutable std::mutex mutex_;
  int calls_ = 0;
  std::vector<Delivery> deliveries_;
  std::vector<SendReport> reports_;
};

struct IPv4 {
  static constexpr int kFamily = AF_INET;
};
struct IPv6 {
  static constexpr int kFamily = AF_INET6;
};

// The POSIX socket on a loop that the test drives as a host does, against a plain
// loopback server.
template <typename Family>
class LinuxUdp {
 public:
  // How long the test holds the loop back.
  static constexpr std::chrono::milliseconds kHold{200};
  static constexpr bool kLoopCanBeHeld = true;
  static constexpr bool kExactWaitingBound = false;

  bool ready() const { return server_.ready(); }
  Network& network() { return network_; }
  std::thread::id loopThread() const { return host_.thread(); }
  std::string serverHost() const { return server_.host(); }
  std::uint16_t serverPort() const { return server_.port(); }

  // Sends a query from the socket, which begins receiving, and has the server
  // answer it with the replies; false when the query did not arrive whole.
  bool exchange(UdpSocket& socket, const std::vector<Bytes>& replies) {
    socket.sendData(bytes("query"), server_.host(), server_.port(), kQueryTag);
    socket.beginReceiving();
    const auto query = server_.receive();
    if (!query || query->data != bytes("query")) return false;
    for (const Bytes& reply : replies) {
      if (!server_.sendTo(query->from, reply)) return false;
    }
    return true;
  }
  template <typename Done>
  bool driveUntil(Done done) {
    return host_.driveUntil(done);
  }
  // Runs what the loop has, until it has nothing.
  void settle() { host_.settle(); }
  // Until a datagram waits for the loop, which does not run meanwhile.
  bool awaitArrival() { return host_.awaitWork(); }
  void hold(std::chrono::nanoseconds span) { std::this_thread::sleep_for(span); }
  timespec wallNow() const {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
  }
  // The process runs out of descriptors until the driver ends: the lowest free one
  // becomes the limit. A socket of the family is opened first. Not under a sanitizer,
  // whose checks open descriptors too.
  static constexpr bool kCanExhaustDescriptors = !netclock::testing::kUnderSanitizer;
  void exhaustDescriptors() {
    warm_ = network_.createUdpSocket({});
    warm_->openLocalSocketFor(server_.host());
    const int lowestFree = ::dup(0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    limited_ = true;
  }
  ~LinuxUdp() {
    if (limited_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  testing::UdpServer server_{Family::kFamily};
  testing::HostDrivenLoop host_;
  PosixNetwork network_{host_.loop()};
  std::unique_ptr<UdpSocket> warm_;
  rlimit saved_{};
  bool limited_ = false;
};

// The simulated network with one scripted server that answers each query with the
// replies the test gave it.
template <typename Family>
class SimulatedUdp {
 public:
  static constexpr std::chrono::milliseconds kHold{200};
  static constexpr bool kLoopCanBeHeld = false;
  static constexpr bool kExactWaitingBound = true;

  SimulatedUdp() {
    network_.addServer(serverHost(), serverPort(),
                       [this](const sim::SimRequest& request, sim::SimReplier& replier) {
                         if (request.bytes != bytes("query")) return;
                         ++queries_;
                         for (Bytes& reply : replies_) replier.send(std::move(reply));
                         replies_.clear();
                       });
  }

  bool ready() const { return true; }
  Network& network() { return network_; }
  std::thread::id loopThread() const { return thread_; }
  std::string serverHost() const {
    return Family::kFamily == AF_INET ? "198.51.100.1" : "2001:db8::1";
  }
  std::uint16_t serverPort() const { return 123; }

  // Steps until the server has answered; its replies are still on their way.
  bool exchange(UdpSocket& socket, const std::vector<Bytes>& replies) {
    replies_ = replies;
    const int before = queries_;
    socket.sendData(bytes("query"), serverHost(), serverPort(), kQueryTag);
    socket.beginReceiving();
    driveUntil([&] { return queries_ == before + 1; });
    return queries_ == before + 1;
  }
  template <typename Done>
  bool driveUntil(Done done) {
    for (int events = 0; !done() && events < 1'000'000; ++events) {
      if (!scheduler_.step()) break;
    }
    return done();
  }
  void settle() { scheduler_.runUntilIdle(); }
  bool awaitArrival() {
    const std::uint64_t before = network_.stats().arrivedAtClients;
    return driveUntil([&] { return network_.stats().arrivedAtClients > before; });
  }
  void hold(std::chrono::nanoseconds) {}
  timespec wallNow() const { return clock_.wallClock(); }
  static constexpr bool kCanExhaustDescriptors = true;
  void exhaustDescriptors() { network_.setSocketError(EMFILE); }

 private:
  const std::thread::id thread_ = std::this_thread::get_id();
  sim::VirtualClock clock_;
  sim::Scheduler scheduler_{clock_};
  sim::SimNetwork network_{scheduler_, 1};
  std::vector<Bytes> replies_;
  int queries_ = 0;
};

template <typename Driver>
class UdpSocketContract : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(driver.ready()); }

  Driver driver;
  std::shared_ptr<RecordingDelegate> delegate =
      std::make_shared<RecordingDelegate>(driver.loopThread());
  std::unique_ptr<UdpSocket> socket = driver.network().createUdpSocket(delegate);
};

using Implementations =
    ::testing::Types<LinuxUdp<IPv4>, LinuxUdp<IPv6>, SimulatedUdp<IPv4>, SimulatedUdp<IPv6>>;
TYPED_TEST_SUITE(UdpSocketContract, Implementations);

TYPED_TEST(UdpSocketContract, AReplyReachesTheDelegateOnTheLoopsThreadWithItsSource) {
  ASSERT_TRUE(this->driver.exchange(*this->socket, {bytes("reply")}));
  ASSERT_TRUE(this->driver.driveUntil([&] { return this->delegate->count() == 1; }));
  const Delivery got = this->delegate->deliveries().front();
  EXPECT_EQ(got.data, bytes("reply"));
  EXPECT_TRUE(got.onLoopThread);
  EXPECT_EQ(got.host, this->driver.serverHost());
  EXPECT_EQ(got.port, this->driver.serverPort());
}

TYPED_TEST(UdpSocketContract, DatagramsArriveInTheirOrderEachOnce) {
  ASSERT_TRUE(this->driver.exchange(*this->socket, {bytes("one"), bytes("two"), bytes("three")}));
  EXPECT_TRUE(this->socket->beginReceiving()) << "beginning again changes nothing";
  ASSERT_TRUE(this->driver.driveUntil([&] { return this->delegate->count() >= 3; }));
  this->driver.settle();
  const auto got = this->delegate->deliveries();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].data, bytes("one"));
  EXPECT_EQ(got[1].data, bytes("two"));
  EXPECT_EQ(got[2].data, bytes("three"));
}

// The time of arrival travels with the datagram: a loop that was busy does not make
// it later.
TYPED_TEST(UdpSocketContract, TheArrivalTimeIsWhenTheDatagramArrivedNotWhenTheLoopReadIt) {
  if (!TypeParam::kLoopCanBeHeld) GTEST_SKIP() << "the simulated loop is never busy";
  const timespec sent = this->driver.wallNow();
  ASSERT_TRUE(this->driver.exchange(*this->socket, {bytes("reply")}));
  ASSERT_TRUE(this->driver.awaitArrival());
  this->driver.hold(TypeParam::kHold);
  const timespec released = this->driver.wallNow();
  ASSERT_TRUE(this->driver.driveUntil([&] { return this->delegate->count() == 1; }));
  const Delivery got = this->delegate->deliveries().front();
  EXPECT_EQ(got.arrivalSource, StampSource::Kernel);
  const std::int64_t arrival = nanosecondsOf(got.arrival);
  EXPECT_GE(arrival, nanosecondsOf(sent) - 1'000'000);
  EXPECT_LT(arrival,
            nanosecondsOf(released) -
                std::chrono::duration_cast<std::chrono::nanoseconds>(TypeParam::kHold).count() / 2)
      << "stamped when the loop read it";
}

// A query's stamp is the time it left, between the readings just before and after
// the send, and it reaches the delegate on the loop under the query's tag ahead of the
// reply.
TYPED_TEST(UdpSocketContract, ASentDatagramIsStampedAsItLeftAheadOfItsReply) {
  const timespec before = this->driver.wallNow();
  ASSERT_TRUE(this->driver.exchange(*this->socket, {bytes("reply")}));
  ASSERT_TRUE(this->driver.driveUntil([&] { return this->delegate->count() == 1; }));
  this->driver.settle();
  const auto reports = this->delegate->reports();
  ASSERT_EQ(reports.size(), 1u);
  const SendReport& sent = reports.front();
  const Delivery reply = this->delegate->deliveries().front();
  EXPECT_EQ(sent.tag, kQueryTag);
  EXPECT_EQ(sent.osError, 0);
  EXPECT_EQ(sent.source, StampSource::Kernel);
  EXPECT_TRUE(sent.onLoopThread);
  EXPECT_LT(sent.sequence, reply.sequence);
  EXPECT_GE(nanosecondsOf(sent.sent), nanosecondsOf(before));
  EXPECT_LE(nanosecondsOf(sent.sent), nanosecondsOf(reply.arrival));
}

// A socket that cannot be opened tells the delegate why, under the datagram's tag.
TYPED_TEST(UdpSocketContract, ASocketThatCannotOpenReportsTheSystemsError) {
  if (!TypeParam::kCanExhaustDescriptors) {
    GTEST_SKIP() << "the sanitizers' own checks need descriptors (UBSan opens a pipe)";
  }
  this->driver.exhaustDescriptors();
  this->socket->sendData(bytes("query"), this->driver.serverHost(), this->driver.serverPort(),
                         kQueryTag);
  ASSERT_TRUE(this->driver.driveUntil([&] { return !this->delegate->reports().empty(); }));
  const SendReport failed = this->delegate->reports().front();
  EXPECT_EQ(failed.tag, kQueryTag);
  EXPECT_EQ(failed.osError, EMFILE);
  EXPECT_TRUE(failed.onLoopThread);
}

// Names are resolved before a send: a host that is no numeric address is refused,
// under the datagram's tag, on the loop and not inside the send, and the socket goes
// on with the next send.
TYPED_TEST(UdpSocketContract, AHostThatIsNoNumericAddressIsRefused) {
  this->socket->sendData(bytes("by name"), "time.example", this->driver.serverPort(),
                         kQueryTag + 1);
  EXPECT_TRUE(this->delegate->reports().empty()) << "told inside the send";
  ASSERT_TRUE(this->driver.exchange(*this->socket, {bytes("reply")}));
  ASSERT_TRUE(this->driver.driveUntil([&] { return this->delegate->count() == 1; }));
  this->driver.settle();
  const auto reports = this->delegate->reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].tag, kQueryTag + 1);
  EXPECT_EQ(reports[0].osError, EINVAL);
  EXPECT_TRUE(reports[0].onLoopThread);
  EXPECT_EQ(reports[1].tag, kQueryTag);
  EXPECT_EQ(reports[1].osError, 0);
}

// While the loop does not run, what arrives waits, up to the bound; the rest is
// dropped and counted, and every datagram of the flood is one or the other.
TYPED_TEST(UdpSocketContract, DatagramsBeyondTheWaitingBoundAreDroppedAndCounted) {
  constexpr std::size_t kFlood = 200;
  ASSERT_TRUE(this->driver.exchange(*this->socket, std::vector<Bytes>(kFlood, bytes("copy"))));
  ASSERT_TRUE(this->driver.awaitArrival());
  ASSERT_TRUE(this->driver.driveUntil(
      [&] { return this->delegate->count() + this->socket->droppedDatagrams() >= kFlood; }));
  this->driver.settle();
  const std::uint64_t dropped = this->socket->droppedDatagrams();
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(this->delegate->count() + dropped, kFlood);
  if (TypeParam::kExactWaitingBound) {
    EXPECT_EQ(this->delegate->count(), kMaxPendingDatagrams);
  }
  ASSERT_TRUE(this->driver.exchange(*this->socket, {bytes("after")}));
  ASSERT_TRUE(this->driver.driveUntil([&] { return this->delegate->count() + dropped > kFlood; }));
  EXPECT_EQ(this->delegate->deliveries().back().data, bytes("after"));
  EXPECT_EQ(this->socket->droppedDatagrams(), dropped) << "nothing more once the loop runs";
}

class CountingDelegate final : public UdpSocketDelegate {
 public:
  explicit CountingDelegate(std::shared_ptr<std::atomic<int>> calls) : calls_(std::move(calls)) {}
  void udpSocketDidReceiveData(std::span<const unsigned char>, const SocketAddress&,
                               const WireStamp&) override {
    ++*calls_;
  }

 private:
  const std::shared_ptr<std::atomic<int>> calls_;
};

// A delegate that is gone before its datagram arrives, or while the datagram waits
// for the loop, is never called; the socket holds it weakly.
TYPED_TEST(UdpSocketContract, ADelegateThatIsGoneGetsNothing) {
  for (const bool goneBeforeArrival : {true, false}) {
    SCOPED_TRACE(goneBeforeArrival ? "gone before arrival" : "gone while waiting");
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto counting = std::make_shared<CountingDelegate>(calls);
    auto socket = this->driver.network().createUdpSocket(counting);
    if (goneBeforeArrival) counting.reset();
    ASSERT_TRUE(this->driver.exchange(*socket, {bytes("reply")}));
    ASSERT_TRUE(this->driver.awaitArrival());
    counting.reset();
    this->driver.settle();
    EXPECT_EQ(calls->load(), 0);
  }
}

TYPED_TEST(UdpSocketContract, ADestroyedSocketDeliversNothingMoreEvenWhatWaits) {
  ASSERT_TRUE(this->driver.exchange(*this->socket, {bytes("reply")}));
  ASSERT_TRUE(this->driver.awaitArrival());
  this->socket.reset();
  this->driver.settle();
  EXPECT_EQ(this->delegate->count(), 0u);
}

TYPED_TEST(UdpSocketContract, CloseEndsReceiving) {
  ASSERT_TRUE(this->driver.exchange(*this->socket, {bytes("reply")}));
  ASSERT_TRUE(this->driver.driveUntil([&] { return this->delegate->count() == 1; }));
  this->socket->close();
  this->socket->close();
  EXPECT_FALSE(this->socket->beginReceiving());
  EXPECT_EQ(this->socket->droppedDatagrams(), 0u);
}

}  // namespace netclock::platform::contract
