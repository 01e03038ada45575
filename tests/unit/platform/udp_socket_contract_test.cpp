// SPDX-License-Identifier: MIT
// The UDP socket's contract, run against the POSIX socket over loopback and against
// the simulated network, for IPv4 and IPv6: delivery on the delegate queue with the
// source address and the time of arrival, the stamp of a sent datagram ahead of its
// reply, a socket that cannot open, the bound on datagrams waiting for the delegate,
// a delegate that is gone, and the end of a socket.
//
// Where the simulation differs from Linux:
// - Times of arrival and departure. Linux stamps a datagram with the kernel's receive
//   or software transmit timestamp on the real wall clock; the simulation with the
//   virtual wall-clock instant at which it reached or left the host.
// - A socket that cannot open. Linux is made to run out of descriptors (EMFILE) by a
//   lowered limit; the simulation is told which error its sends meet.
// - Servers and sources. Linux talks to a real socket on 127.0.0.1 or ::1; the
//   simulation to a scripted server at a documentation address, and its client
//   sockets send from the simulated host's addresses (192.0.2.100, 2001:db8::100).
// - Losses. Over loopback the kernel itself may drop datagrams of a flood before the
//   socket reads them, so only a bound holds there: delivered plus dropped is at
//   most what was sent. The simulation loses nothing it was not told to, and drops
//   exactly what exceeds kMaxPendingDatagrams.
// - close(). Both stop queuing deliveries when close() returns, and a destroyed
//   socket delivers nothing more. A delivery already queued when close() is called
//   still reaches the delegate on Linux; the simulation drops it.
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
#include "platform/dispatch.h"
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

// A delegate queue in front of a real one: while shut it holds what it is given,
// and once open it passes that on in order. It counts what it was given and what
// ran, and tells a task which queue it runs on.
class GateQueue final : public DispatchQueue, public std::enable_shared_from_this<GateQueue> {
 public:
  explicit GateQueue(std::shared_ptr<DispatchQueue> inner) : inner_(std::move(inner)) {}

  void async(Task task) override {
    std::lock_guard lock(mutex_);
    ++given_;
    // Holds the gate while it runs: a worker may still be inside the task when the
    // test that made the gate ends.
    Task marked = [self = shared_from_this(), task = std::move(task)] {
      current_ = self.get();
      task();
      current_ = nullptr;
      ++self->ran_;
    };
    if (open_) {
      inner_->async(std::move(marked));
    } else {
      held_.push_back(std::move(marked));
    }
  }
  const std::string& label() const override { return inner_->label(); }

  void shut() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    for (Task& task : held_) inner_->async(std::move(task));
    held_.clear();
  }
  std::size_t given() const {
    std::lock_guard lock(mutex_);
    return given_;
  }
  // True when every task given so far has run.
  bool idle() const { return ran_.load() == given(); }
  static const GateQueue* current() { return current_; }

 private:
  static inline thread_local const GateQueue* current_ = nullptr;
  const std::shared_ptr<DispatchQueue> inner_;
  mutable std::mutex mutex_;
  bool open_ = true;
  std::deque<Task> held_;
  std::size_t given_ = 0;
  std::atomic<std::size_t> ran_{0};
};

// Each exchange's query is stamped as it leaves: one more task for the delegate queue.
constexpr std::size_t kStampsPerExchange = 1;
constexpr long kQueryTag = 7;

struct Delivery {
  Bytes data;
  std::string host;
  std::uint16_t port = 0;
  timespec arrival{};
  StampSource arrivalSource = StampSource::None;
  bool onDelegateQueue = false;
  int sequence = 0;  // the order of all callbacks
};

// A send report: a stamp (osError 0) or a failure.
struct SendReport {
  long tag = 0;
  timespec sent{};
  StampSource source = StampSource::None;
  int osError = 0;
  bool onDelegateQueue = false;
  int sequence = 0;
};

class RecordingDelegate final : public UdpSocketDelegate {
 public:
  explicit RecordingDelegate(const GateQueue* queue) : queue_(queue) {}
  void udpSocketDidReceiveData(std::span<const unsigned char> datagram, const SocketAddress& from,
                               const WireStamp& arrival) override {
    std::lock_guard lock(mutex_);
    deliveries_.push_back({{datagram.begin(), datagram.end()},
                           hostFromAddress(from).value_or("?"),
                           portOf(from),
                           arrival.time,
                           arrival.provenance.source,
                           GateQueue::current() == queue_,
                           ++calls_});
  }
  void udpSocketDidSend(long tag, const WireStamp& sent) override {
    std::lock_guard lock(mutex_);
    reports_.push_back(
        {tag, sent.time, sent.provenance.source, 0, GateQueue::current() == queue_, ++calls_});
  }
  void udpSocketDidFail(long tag, int osError) override {
    std::lock_guard lock(mutex_);
    reports_.push_back(
        {tag, {}, StampSource::None, osError, GateQueue::current() == queue_, ++calls_});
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
  const GateQueue* const queue_;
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

// The POSIX socket of the process's I/O thread, against a plain loopback server.
template <typename Family>
class LinuxUdp {
 public:
  // How long the test holds a delivery back.
  static constexpr std::chrono::milliseconds kHold{200};

  bool ready() const { return server_.ready(); }
  Network& network() { return network_; }
  std::shared_ptr<DispatchQueue> makeSerialQueue() {
    return systemDispatcher().makeSerialQueue("contract.delegate");
  }
  std::string serverHost() const { return server_.host(); }
  std::uint16_t serverPort() const { return server_.port(); }

  // Sends a query from the socket, which begins receiving, and has the server
  // answer it with the replies; false when the query did not arrive whole.
  bool exchange(UdpSocket& socket, const std::vector<Bytes>& replies) {
    socket.sendData(bytes("query"), server_.host(), server_.port(), 2.0, kQueryTag);
    socket.beginReceiving();
    const auto query = server_.receive();
    if (!query || query->data != bytes("query")) return false;
    for (const Bytes& reply : replies) {
      if (!server_.sendTo(query->from, reply)) return false;
    }
    return true;
  }
  // The I/O thread and the worker pool run by themselves: this only waits.
  template <typename Done>
  bool driveUntil(Done done) {
    return testing::waitFor(done);
  }
  void pass(std::chrono::nanoseconds span) { std::this_thread::sleep_for(span); }
  timespec wallNow() const {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
  }
  // The process runs out of descriptors until the driver ends: the lowest free one
  // becomes the limit. A socket of the family is opened first, so that the shared I/O
  // thread already runs. Not under a sanitizer, whose checks open descriptors too.
  static constexpr bool kCanExhaustDescriptors = !netclock::testing::kUnderSanitizer;
  void exhaustDescriptors() {
    warm_ = network_.createUdpSocket({}, makeSerialQueue());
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
  PosixNetwork network_;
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
  std::shared_ptr<DispatchQueue> makeSerialQueue() {
    return scheduler_.makeSerialQueue("contract.delegate");
  }
  std::string serverHost() const {
    return Family::kFamily == AF_INET ? "198.51.100.1" : "2001:db8::1";
  }
  std::uint16_t serverPort() const { return 123; }

  bool exchange(UdpSocket& socket, const std::vector<Bytes>& replies) {
    replies_ = replies;
    const int before = queries_;
    socket.sendData(bytes("query"), serverHost(), serverPort(), 2.0, kQueryTag);
    socket.beginReceiving();
    scheduler_.runUntilIdle();
    return queries_ == before + 1;
  }
  template <typename Done>
  bool driveUntil(Done done) {
    for (int events = 0; !done() && events < 1'000'000; ++events) {
      if (!scheduler_.step()) break;
    }
    return done();
  }
  void pass(std::chrono::nanoseconds span) { scheduler_.runFor(span); }
  timespec wallNow() const { return clock_.wallClock(); }
  static constexpr bool kCanExhaustDescriptors = true;
  void exhaustDescriptors() { network_.setSocketError(EMFILE); }

 private:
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
  // Lets go of what a failed test left held at the gate.
  void TearDown() override { queue->open(); }

  // Whatever the gate was given has run.
  bool settle() {
    return driver.driveUntil([&] { return queue->idle(); });
  }

  Driver driver;
  std::shared_ptr<GateQueue> queue = std::make_shared<GateQueue>(driver.makeSerialQueue());
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>(queue.get());
  std::unique_ptr<UdpSocket> socket = driver.network().createUdpSocket(delegate, queue);
};

using Implementations =
    ::testing::Types<LinuxUdp<IPv4>, LinuxUdp<IPv6>, SimulatedUdp<IPv4>, SimulatedUdp<IPv6>>;
TYPED_TEST_SUITE(UdpSocketContract, Implementations);

TYPED_TEST(UdpSocketContract, AReplyReachesTheDelegateOnItsQueueWithItsSource) {
  ASSERT_TRUE(this->driver.exchange(*this->socket, {bytes("reply")}));
  ASSERT_TRUE(this->driver.driveUntil([&] { return this->delegate->count() == 1; }));
  const Delivery got = this->delegate->deliveries().front();
  EXPECT_EQ(got.data, bytes("reply"));
  EXPECT_TRUE(got.onDelegateQueue);
  EXPECT_EQ(got.host, this->driver.serverHost());
  EXPECT_EQ(got.port, this->driver.serverPort());
}

TYPED_TEST(UdpSocketContract, DatagramsArriveInTheirOrderEachOnce) {
  ASSERT_TRUE(this->driver.exchange(*this->socket, {bytes("one"), bytes("two"), bytes("three")}));
  EXPECT_TRUE(this->socket->beginReceiving()) << "beginning again changes nothing";
  ASSERT_TRUE(this->driver.driveUntil([&] { return this->delegate->count() >= 3; }));
  ASSERT_TRUE(this->settle());
  const auto got = this->delegate->deliveries();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].data, bytes("one"));
  EXPECT_EQ(got[1].data, bytes("two"));
  EXPECT_EQ(got[2].data, bytes("three"));
}

// The time of arrival travels with the datagram: a delegate queue that was busy
// does not make it later.
TYPED_TEST(UdpSocketContract, TheArrivalTimeIsWhenTheDatagramArrivedNotWhenTheQueueRanIt) {
  this->queue->shut();
  const timespec sent = this->driver.wallNow();
  ASSERT_TRUE(this->driver.exchange(*this->socket, {bytes("reply")}));
  ASSERT_TRUE(
      this->driver.driveUntil([&] { return this->queue->given() == 1 + kStampsPerExchange; }));
  this->driver.pass(TypeParam::kHold);
  const timespec released = this->driver.wallNow();
  this->queue->open();
  ASSERT_TRUE(this->driver.driveUntil([&] { return this->delegate->count() == 1; }));
  const Delivery got = this->delegate->deliveries().front();
  EXPECT_EQ(got.arrivalSource, StampSource::Kernel);
  const std::int64_t arrival = nanosecondsOf(got.arrival);
  EXPECT_GE(arrival, nanosecondsOf(sent) - 1'000'000);
  EXPECT_LT(arrival,
            nanosecondsOf(released) -
                std::chrono::duration_cast<std::chrono::nanoseconds>(TypeParam::kHold).count() / 2)
      << "stamped when the queue let it through";
}

// A query's stamp is the time it left, between the readings just before and after
// the send, and it reaches the delegate under the query's tag ahead of the reply.
TYPED_TEST(UdpSocketContract, ASentDatagramIsStampedAsItLeftAheadOfItsReply) {
  const timespec before = this->driver.wallNow();
  ASSERT_TRUE(this->driver.exchange(*this->socket, {bytes("reply")}));
  ASSERT_TRUE(this->driver.driveUntil([&] { return this->delegate->count() == 1; }));
  ASSERT_TRUE(this->settle());
  const auto reports = this->delegate->reports();
  ASSERT_EQ(reports.size(), 1u);
  const SendReport& sent = reports.front();
  const Delivery reply = this->delegate->deliveries().front();
  EXPECT_EQ(sent.tag, kQueryTag);
  EXPECT_EQ(sent.osError, 0);
  EXPECT_EQ(sent.source, StampSource::Kernel);
  EXPECT_TRUE(sent.onDelegateQueue);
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
  this->socket->sendData(bytes("query"), this->driver.serverHost(), this->driver.serverPort(), 2.0,
                         kQueryTag);
  ASSERT_TRUE(this->driver.driveUntil([&] { return !this->delegate->reports().empty(); }));
  const SendReport failed = this->delegate->reports().front();
  EXPECT_EQ(failed.tag, kQueryTag);
  EXPECT_EQ(failed.osError, EMFILE);
  EXPECT_TRUE(failed.onDelegateQueue);
}

// Names are resolved before a send: a host that is no numeric address is refused,
// under the datagram's tag, and the socket goes on with the next send.
TYPED_TEST(UdpSocketContract, AHostThatIsNoNumericAddressIsRefused) {
  this->socket->sendData(bytes("by name"), "time.example", this->driver.serverPort(), 2.0,
                         kQueryTag + 1);
  ASSERT_TRUE(this->driver.exchange(*this->socket, {bytes("reply")}));
  ASSERT_TRUE(this->driver.driveUntil([&] { return this->delegate->count() == 1; }));
  ASSERT_TRUE(this->settle());
  const auto reports = this->delegate->reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].tag, kQueryTag + 1);
  EXPECT_EQ(reports[0].osError, EINVAL);
  EXPECT_TRUE(reports[0].onDelegateQueue);
  EXPECT_EQ(reports[1].tag, kQueryTag);
  EXPECT_EQ(reports[1].osError, 0);
}

TYPED_TEST(UdpSocketContract, DatagramsBeyondTheWaitingBoundAreDroppedAndCounted) {
  constexpr std::size_t kFlood = 200;
  this->queue->shut();
  ASSERT_TRUE(this->driver.exchange(*this->socket, std::vector<Bytes>(kFlood, bytes("copy"))));
  ASSERT_TRUE(this->driver.driveUntil([&] { return this->socket->droppedDatagrams() > 0; }));
  // Whatever else of the flood reaches the socket meanwhile is dropped too.
  this->driver.pass(100ms);
  const std::uint64_t dropped = this->socket->droppedDatagrams();
  EXPECT_LE(this->queue->given(), kMaxPendingDatagrams + kStampsPerExchange);
  this->queue->open();
  ASSERT_TRUE(this->settle());
  EXPECT_LE(this->delegate->count(), kMaxPendingDatagrams);
  EXPECT_LE(this->delegate->count() + dropped, kFlood);
  EXPECT_EQ(this->socket->droppedDatagrams(), dropped) << "nothing more once the queue moves";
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
// on the delegate queue, is never called; the socket holds it weakly.
TYPED_TEST(UdpSocketContract, ADelegateThatIsGoneGetsNothing) {
  for (const bool goneBeforeArrival : {true, false}) {
    SCOPED_TRACE(goneBeforeArrival ? "gone before arrival" : "gone while waiting");
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto counting = std::make_shared<CountingDelegate>(calls);
    auto socket = this->driver.network().createUdpSocket(counting, this->queue);
    const std::size_t before = this->queue->given();
    this->queue->shut();
    if (goneBeforeArrival) counting.reset();
    ASSERT_TRUE(this->driver.exchange(*socket, {bytes("reply")}));
    ASSERT_TRUE(this->driver.driveUntil(
        [&] { return this->queue->given() >= before + 1 + kStampsPerExchange; }));
    counting.reset();
    this->queue->open();
    ASSERT_TRUE(this->settle());
    EXPECT_EQ(calls->load(), 0);
  }
}

TYPED_TEST(UdpSocketContract, ADestroyedSocketDeliversNothingMoreEvenWhatWaits) {
  this->queue->shut();
  ASSERT_TRUE(this->driver.exchange(*this->socket, {bytes("reply")}));
  ASSERT_TRUE(
      this->driver.driveUntil([&] { return this->queue->given() == 1 + kStampsPerExchange; }));
  this->socket.reset();
  this->queue->open();
  ASSERT_TRUE(this->settle());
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
