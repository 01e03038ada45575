// SPDX-License-Identifier: MIT
// The association on the simulated platform: its schedule, its texts, its dates and
// the datagrams it must ignore.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "netclock/log.h"
#include "netclock/net_association.h"
#include "netclock/settings.h"
#include "ntp/poll_link.h"
#include "platform/run_loop.h"
#include "platform/services.h"
#include "platform/sim/sim_world.h"
#include "platform/udp_socket.h"
#include "tests/support/association_state.h"
#include "tests/support/case_names.h"
#include "tests/support/ntp_reply.h"
#include "tests/support/sim_ntp_server.h"

namespace netclock::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kServer[] = "192.0.2.1";

double secondsOf(std::chrono::nanoseconds t) {
  return std::chrono::duration<double>(t).count();
}

class AssociationTest : public ::testing::Test {
 protected:
  AssociationTest() {
    useTemporaryDefaults("netclock-association-tests");
    world.network.addServer(kServer, 123,
                            [this](const platform::sim::SimRequest&, platform::sim::SimReplier&) {
                              requestTimes.push_back(secondsOf(world.clock.monotonic()));
                            });
  }

  platform::sim::SimWorld world{11};
  std::vector<double> requestTimes;
  std::shared_ptr<QNNetAssociation> association = QNNetAssociation::initWithServerName(kServer);
};

TEST_F(AssociationTest, NewAssociationIsSilentAndUntrusted) {
  world.scheduler.runFor(1h);
  EXPECT_TRUE(requestTimes.empty());
  EXPECT_EQ(association->offset(), INFINITY);
  EXPECT_FALSE(association->active());
  EXPECT_FALSE(association->trusty());
  EXPECT_EQ(association->lastReplyFate(), "no reply yet");
  EXPECT_EQ(association->repeatingTimer(), nullptr);
}

TEST_F(AssociationTest, PollsOnItsScheduleUntilFinished) {
  association->enable();
  EXPECT_EQ(association->pollingIntervalIndex(), 4);
  world.scheduler.runFor(1h);
  ASSERT_GE(requestTimes.size(), 6u);
  EXPECT_GE(requestTimes[0], 1.5);
  EXPECT_LE(requestTimes[0], 2.5);
  // The server never answers: its first four requests are a start burst, 3 s times
  // the wobble apart; the fifth follows at index 4 (16 s times the wobble, at least
  // 15 s), and the later ones back off, but never beyond 1024 s times the wobble.
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_GE(requestTimes[i] - requestTimes[i - 1], 0.75 * 3.0) << i;
    EXPECT_LE(requestTimes[i] - requestTimes[i - 1], 1.25 * 3.0) << i;
  }
  EXPECT_GE(requestTimes[4] - requestTimes[3], 15.0);
  EXPECT_LE(requestTimes[4] - requestTimes[3], 20.0);
  for (std::size_t i = 5; i < requestTimes.size(); ++i) {
    const double interval = requestTimes[i] - requestTimes[i - 1];
    EXPECT_GE(interval, 0.75 / 1.25 * (requestTimes[i - 1] - requestTimes[i - 2])) << i;
    EXPECT_LE(interval, 1.25 * 1024) << i;
  }
  association->finish();
  const std::size_t sent = requestTimes.size();
  world.scheduler.runFor(1h);
  EXPECT_EQ(requestTimes.size(), sent);
  ASSERT_NE(association->repeatingTimer(), nullptr);
  EXPECT_TRUE(association->repeatingTimer()->isValid()) << "the timer stays scheduled";
}

TEST_F(AssociationTest, EnableAfterFinishWaitsTheCurrentIntervalFirst) {
  association->enable();
  world.scheduler.runFor(3s);
  // Heard from, so past its start burst.
  acceptReply(*association, 0.010);
  association->finish();
  requestTimes.clear();
  const double restart = secondsOf(world.clock.monotonic());
  association->enable();
  EXPECT_EQ(association->pollingIntervalIndex(), 4);
  world.scheduler.runFor(25s);
  ASSERT_FALSE(requestTimes.empty());
  // Index 4 (16 s) times a factor of 0.75 to 1.25, and never sooner than 15 s.
  EXPECT_GE(requestTimes[0] - restart, 15.0);
  EXPECT_LE(requestTimes[0] - restart, 20.0);
}

// What the socket hands over is screened on the main loop before it is decoded: a
// datagram from another address or port, or one of another origin (a forgery),
// changes neither the server's facts nor the samples; only the forgery is told, as its
// fate. The server's own answer passes.
struct ScreenCase {
  const char* name;
  std::optional<std::string> fromHost;
  std::optional<std::uint16_t> fromPort;
  std::uint32_t originShift;
  const char* fate;
  bool taken = false;
};

class ScreenTest : public ::testing::TestWithParam<ScreenCase> {
 protected:
  ScreenTest() { useTemporaryDefaults("netclock-association-tests"); }
  platform::sim::SimWorld world{12};
};

TEST_P(ScreenTest, OnlyTheServersAnswerChangesItsFacts) {
  const ScreenCase& screened = GetParam();
  world.network.addServer(
      kServer, 123,
      [&](const platform::sim::SimRequest& request, platform::sim::SimReplier& replier) {
        ReplyFields fields;
        fields.stratum = 5;
        fields.origin = requestTransmitTime(request.bytes.data());
        fields.receive = fields.transmit = fields.reference = fields.origin;
        fields.origin.fractSeconds += screened.originShift;
        replier.send(encodeReply(fields), {}, screened.fromHost, screened.fromPort);
      });
  auto association = QNNetAssociation::initWithServerName(kServer);
  const int stratum = association->stratum();
  association->enable();
  world.scheduler.runFor(3s);
  EXPECT_EQ(association->stratum(), screened.taken ? 5 : stratum);
  EXPECT_EQ(association->fifoIndex(), screened.taken ? 1 : 0);
  EXPECT_EQ(association->lastReplyFate(), screened.fate);
  association->finish();
}

INSTANTIATE_TEST_SUITE_P(
    Datagrams, ScreenTest,
    ::testing::Values(
        ScreenCase{"FromAnotherAddress", std::string("192.0.2.9"), {}, 0, "no reply yet"},
        ScreenCase{"FromAnotherPort", {}, std::uint16_t{124}, 0, "no reply yet"},
        ScreenCase{"OfAnotherOrigin", {}, {}, 1, "origin mismatch"},
        ScreenCase{"TheAnswer", {}, {}, 0, "accepted", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AssociationTest, IgnoresShortDatagramsAndOtherOrigins) {
  association->enable();
  acceptReply(*association, 0.010, 655, 3);
  ASSERT_EQ(association->fifoIndex(), 1);
  const double offset = association->offset();

  // One fraction unit off: the stratum and dispersion change, nothing else.
  const auto request = association->createPacket();
  ReplyFields fields;
  fields.stratum = 5;
  fields.rootDispersion = 1310;
  fields.origin = requestTransmitTime(request.data());
  fields.origin.fractSeconds += 1;
  fields.receive = fields.transmit = fields.reference = fields.origin;
  association->decodePacket(encodeReply(fields));
  EXPECT_EQ(association->fifoIndex(), 1);
  EXPECT_EQ(association->offset(), offset);
  EXPECT_EQ(association->stratum(), 5);
  EXPECT_EQ(association->lastReplyFate(), "origin mismatch");

  // Shorter than a packet: nothing at all changes.
  auto shortened = encodeReply(fields);
  shortened[1] = 7;
  shortened.resize(47);
  association->decodePacket(shortened);
  EXPECT_EQ(association->stratum(), 5);
  EXPECT_EQ(association->fifoIndex(), 1);
}

TEST_F(AssociationTest, DescribesItself) {
  association->enable();
  acceptReply(*association, 0.0123, 819, 2);  // 819 / 65.536 = 12.497 ms
  EXPECT_EQ(association->description(), "\u2191 [192.0.2.1] stratum=2; offset=12.3\u00B112.5mS");
  EXPECT_EQ(association->prettyPrintTimers(),
            "prettyPrintTimers\n\ntime server addr: [192.0.2.1]\n round trip time:   0.000 (mS)\n"
            "    clock offset:  12.300 (mS)\n\n");
  EXPECT_EQ(association->valueForKey("dispersion"), association->dispersion());
  EXPECT_EQ(association->valueForKey("stratum"), 2.0);
  EXPECT_FALSE(association->valueForKey("no such key").has_value());
}

TEST_F(AssociationTest, FirstRequestLeavesAfterTheFirstRequestDelay) {
  struct Case {
    double setting;
    double earliest;
    double latest;
  };
  // The simulated network takes 10 ms to carry a request to the server.
  const Case cases[] = {{0.0, 0.0, 0.02}, {-1.0, 0.0, 0.02}, {NAN, 0.0, 0.02}, {8.0, 6.0, 10.02}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    setFirstRequestDelay(c.setting);
    requestTimes.clear();
    auto fresh = QNNetAssociation::initWithServerName(kServer);
    const double start = secondsOf(world.clock.monotonic());
    fresh->enable();
    world.scheduler.runFor(11s);
    fresh->finish();
    ASSERT_FALSE(requestTimes.empty());
    EXPECT_GE(requestTimes[0] - start, c.earliest);
    EXPECT_LE(requestTimes[0] - start, c.latest);
  }
  setFirstRequestDelay(2.0);
  EXPECT_EQ(firstRequestDelay(), 2.0);
}

// A reply to the association's last request with these fields, received `roundtrip`
// seconds after the request left.
void answer(QNNetAssociation& association, ReplyFields fields, double roundtrip) {
  const auto request = association.createPacket();
  fields.origin = requestTransmitTime(request.data());
  fields.receive = fields.transmit = fields.origin;
  fields.reference = addSeconds(fields.origin, -16.0);
  association.decodePacket(encodeReply(fields), addSeconds(fields.origin, roundtrip));
}

TEST_F(AssociationTest, ServerFactsStartUnmeasured) {
  association->enable();
  const auto facts = association->serverFacts();
  EXPECT_EQ(facts.referenceId, "");
  EXPECT_TRUE(std::isnan(facts.rootDelay));
  EXPECT_TRUE(std::isnan(facts.rootDispersion));
  EXPECT_EQ(facts.leap, -1);
  EXPECT_EQ(facts.pollInterval, 16.0);
  EXPECT_EQ(facts.reach, 0);
  EXPECT_TRUE(std::isnan(facts.sinceLastReply));
  EXPECT_TRUE(std::isnan(facts.errorBound));
}

TEST_F(AssociationTest, ServerFactsComeFromTheLastReply) {
  struct Case {
    std::uint8_t stratum;
    std::uint32_t referenceId;
    std::uint8_t leapVersionMode;
    const char* referenceText;
    int leap;
  };
  const Case cases[] = {
      {1, kissCode("GPS\0"), 0x24, "GPS", 0},
      {1, kissCode("PPS\x01"), 0x64, "PPS?", 1},
      {2, 0xC0000201, 0xA4, "192.0.2.1", 2},
      {9, 0x7F000002, 0x24, "127.0.0.2", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.referenceText);
    auto fresh = QNNetAssociation::initWithServerName(kServer);
    fresh->enable();
    ReplyFields fields;
    fields.stratum = c.stratum;
    fields.referenceId = c.referenceId;
    fields.leapVersionMode = c.leapVersionMode;
    fields.rootDelay = 0x00008000;       // 0.5 s
    fields.rootDispersion = 0x00000800;  // 1/32 s
    answer(*fresh, fields, 0.25);
    world.scheduler.runFor(3s);
    const auto facts = fresh->serverFacts();
    EXPECT_EQ(facts.referenceId, c.referenceText);
    EXPECT_EQ(facts.leap, c.leap);
    EXPECT_DOUBLE_EQ(facts.rootDelay, 0.5);
    EXPECT_DOUBLE_EQ(facts.rootDispersion, 1.0 / 32);
    EXPECT_NEAR(facts.sinceLastReply, 3.0, 1e-6);
    // Half the round trip plus half the root delay plus the root dispersion.
    EXPECT_NEAR(facts.errorBound, 0.125 + 0.25 + 1.0 / 32, 1e-6);
    fresh->finish();
  }
}

TEST_F(AssociationTest, ReachHoldsOneBitPerRequestForItsAcceptedReply) {
  association->enable();
  const ReplyFields good;
  answer(*association, good, 0.01);  // accepted
  rejectReply(*association);         // rejected: stratum 0
  association->createPacket();       // unanswered
  answer(*association, good, 0.01);  // accepted
  EXPECT_EQ(association->serverFacts().reach, 0b1001);
  // A request counts once the next one leaves: the newest of these nine is still out.
  for (int i = 0; i < 8; ++i) association->createPacket();
  EXPECT_EQ(association->serverFacts().reach, 0x80) << "the first answer is the eighth newest";
  association->createPacket();
  EXPECT_EQ(association->serverFacts().reach, 0) << "only the last eight settled requests count";
  // A rejected reply leaves the bound of the last accepted one.
  EXPECT_NEAR(association->serverFacts().errorBound, 0.005 + 0x123 / 65536.0 / 2 + 655 / 65536.0,
              1e-6);
}

// Counts the reports an association sends.
class ReportCounter final : public QNNetAssociationDelegate {
 public:
  void netAssociationDidFinishGetTime(const std::shared_ptr<QNNetAssociation>&) override {
    ++reports;
  }
  int reports = 0;
};

// The fixture's server never answers: the first request's time-out settles it as a
// miss, and the report says the server is counted out; later misses change nothing
// the clock counts, so they are not reported.
TEST_F(AssociationTest, AnUnansweredRequestSettlesAtItsTimeOutAndCountsTheServerOut) {
  auto counter = std::make_shared<ReportCounter>();
  association->setDelegate(counter);
  association->enable();
  world.scheduler.runFor(2500ms);
  ASSERT_EQ(requestTimes.size(), 1u);
  EXPECT_EQ(netclock::ntp::PollLink::reach(*association).settled, 0) << "still waiting";
  world.scheduler.runUntil(std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(requestTimes[0] + 2.0 + 0.001)));
  EXPECT_EQ(netclock::ntp::PollLink::reach(*association).settled, 1);
  EXPECT_FALSE(netclock::ntp::mayYetAnswer(netclock::ntp::PollLink::reach(*association)));
  EXPECT_EQ(counter->reports, 1);
  world.scheduler.runFor(10min);
  EXPECT_GT(netclock::ntp::PollLink::reach(*association).settled, 1);
  EXPECT_EQ(counter->reports, 1);
}

// Accepted samples on the filter's offset, each within the error it predicts, move
// the interval one step longer each once four requests in a row were answered; one
// far off moves it one step back.
TEST_F(AssociationTest, PredictedSamplesLengthenTheIntervalAndASurpriseShortensIt) {
  association->enable();
  for (int i = 0; i < 3; ++i) acceptReply(*association, 0.010);
  EXPECT_EQ(association->pollingIntervalIndex(), 4) << "the schedule's start, three answers";
  for (int expected = 5; expected <= 10; ++expected) {
    acceptReply(*association, 0.010);
    EXPECT_EQ(association->pollingIntervalIndex(), expected);
  }
  acceptReply(*association, 0.010);
  EXPECT_EQ(association->pollingIntervalIndex(), 10) << "1024 s is the longest";
  acceptReply(*association, 0.500);
  EXPECT_EQ(association->pollingIntervalIndex(), 9);
}

TEST_F(AssociationTest, APausedAssociationSendsNothingAndResumesWithinTheShortestInterval) {
  association->enable();
  world.scheduler.runFor(3s);
  ASSERT_EQ(requestTimes.size(), 1u);
  acceptReply(*association, 0.010);
  ASSERT_TRUE(association->active());
  netclock::ntp::PollLink::setPolled(*association, false);
  EXPECT_FALSE(association->active()) << "its samples are forgotten";
  EXPECT_FALSE(netclock::ntp::PollLink::polled(*association));
  world.scheduler.runFor(1h);
  EXPECT_EQ(requestTimes.size(), 1u);
  const double resumed = secondsOf(world.clock.monotonic());
  netclock::ntp::PollLink::setPolled(*association, true);
  world.scheduler.runFor(3s);
  ASSERT_EQ(requestTimes.size(), 2u);
  EXPECT_LE(requestTimes[1] - resumed, 2.5) << "long past the shortest interval";
}

TEST_F(AssociationTest, AResumedAssociationWaitsOutTheShortestIntervalSinceItsLastRequest) {
  association->enable();
  world.scheduler.runFor(2600ms);
  ASSERT_EQ(requestTimes.size(), 1u);
  // Heard from, so past its start burst.
  acceptReply(*association, 0.010);
  netclock::ntp::PollLink::setPolled(*association, false);
  netclock::ntp::PollLink::setPolled(*association, true);
  world.scheduler.runFor(30s);
  ASSERT_GE(requestTimes.size(), 2u);
  EXPECT_GE(requestTimes[1] - requestTimes[0], 15.0);
}

// A network seam whose sockets run a hook inside every send, to force what another
// thread could do at that moment.
class HookedNetwork final : public platform::Network {
 public:
  explicit HookedNetwork(platform::Network& inner) : inner_(inner) {}
  std::unique_ptr<platform::UdpSocket> createUdpSocket(
      std::weak_ptr<platform::UdpSocketDelegate> delegate) override {
    return std::make_unique<Socket>(inner_.createUdpSocket(std::move(delegate)), onSend);
  }
  std::function<void()> onSend;

 private:
  class Socket final : public platform::UdpSocket {
   public:
    Socket(std::unique_ptr<platform::UdpSocket> inner, std::function<void()>& onSend)
        : inner_(std::move(inner)), onSend_(onSend) {}
    void sendData(std::span<const unsigned char> data, const std::string& host, uint16_t port,
                  long tag) override {
      inner_->sendData(data, host, port, tag);
      if (onSend_) onSend_();
    }
    void openLocalSocketFor(const std::string& host) override { inner_->openLocalSocketFor(host); }
    bool beginReceiving() override { return inner_->beginReceiving(); }
    void close() override { inner_->close(); }
    std::uint64_t droppedDatagrams() const override { return inner_->droppedDatagrams(); }

   private:
    std::unique_ptr<platform::UdpSocket> inner_;
    std::function<void()>& onSend_;
  };
  platform::Network& inner_;
};

// A finish that lands after the request is sent and before the next one is
// scheduled is not undone by the rescheduling.
// The times of the requests of one association polling for an hour in a world of
// the given seed.
std::vector<double> requestTimesInWorld(std::uint64_t seed) {
  platform::sim::SimWorld world{seed};
  std::vector<double> times;
  world.network.addServer(kServer, 123,
                          [&](const platform::sim::SimRequest&, platform::sim::SimReplier&) {
                            times.push_back(secondsOf(world.clock.monotonic()));
                          });
  auto association = QNNetAssociation::initWithServerName(kServer);
  association->enable();
  // A silent server backs off to 1024 s: ten hours give some forty requests.
  world.scheduler.runFor(10h);
  association->finish();
  return times;
}

TEST(AssociationWobbleTest, RepeatsFromTheWorldsSeedAloneWhateverTheGlobalRandState) {
  useTemporaryDefaults("netclock-association-tests");
  std::srand(1);
  const std::vector<double> first = requestTimesInWorld(5);
  std::srand(2);
  const std::vector<double> again = requestTimesInWorld(5);
  ASSERT_GE(first.size(), 30u);
  EXPECT_EQ(first, again);
  EXPECT_NE(requestTimesInWorld(6), first) << "another seed wobbles the polls otherwise";
}

TEST_F(AssociationTest, FinishDuringASendStopsPolling) {
  HookedNetwork hooked(world.network);
  platform::ScopedServices installed({.network = &hooked});
  const auto finishing = QNNetAssociation::initWithServerName(kServer);
  hooked.onSend = [&] { finishing->finish(); };
  finishing->enable();
  world.scheduler.runFor(1h);
  EXPECT_EQ(requestTimes.size(), 1u);
  EXPECT_EQ(finishing->repeatingTimer()->fireDate(), platform::Timer::Date::max());
}

// Every reading pairs trust with the offset of the same filter pass: a trusted
// reading never carries the NaN that a later pass publishes with trust withdrawn.
TEST_F(AssociationTest, ReadingsNeverMixTwoFilterPasses) {
  association->enable();
  std::atomic<bool> done{false};
  std::atomic<long> torn{0};
  std::atomic<long> readings{0};
  std::thread reader([&] {
    while (!done.load(std::memory_order_acquire)) {
      const QNNetAssociation::Reading r = association->reading();
      if (r.trusty && !std::isfinite(r.offset)) torn.fetch_add(1, std::memory_order_relaxed);
      readings.fetch_add(1, std::memory_order_relaxed);
    }
  });
  for (int round = 0; round < 20'000; ++round) {
    association->finish();
    acceptReply(*association, 0.010);  // trusted, offset 10 ms
    association->finish();
    for (int i = 0; i < 4; ++i) rejectReply(*association);  // 0.0 three times, then NaN, untrusted
  }
  done.store(true, std::memory_order_release);
  reader.join();
  EXPECT_GT(readings.load(), 0);
  EXPECT_EQ(torn.load(), 0);
}

// A network seam that changes what the simulated socket says of sent datagrams: it
// moves their stamps by `shift`, or withholds them when there is none, as a kernel
// that does not stamp sends would.
class SendStampNetwork final : public platform::Network {
 public:
  explicit SendStampNetwork(platform::Network& inner) : inner_(inner) {}
  std::unique_ptr<platform::UdpSocket> createUdpSocket(
      std::weak_ptr<platform::UdpSocketDelegate> delegate) override {
    auto relay = std::make_shared<Relay>(std::move(delegate), shift);
    return std::make_unique<Socket>(inner_.createUdpSocket(relay), relay);
  }
  std::optional<std::chrono::nanoseconds> shift;

 private:
  class Relay final : public platform::UdpSocketDelegate {
   public:
    Relay(std::weak_ptr<platform::UdpSocketDelegate> target,
          std::optional<std::chrono::nanoseconds> shift)
        : target_(std::move(target)), shift_(shift) {}
    void udpSocketDidReceiveData(std::span<const unsigned char> datagram,
                                 const platform::SocketAddress& from,
                                 const platform::WireStamp& arrival) override {
      if (auto target = target_.lock()) target->udpSocketDidReceiveData(datagram, from, arrival);
    }
    void udpSocketDidSend(long tag, const platform::WireStamp& sent) override {
      auto target = target_.lock();
      if (!target || !shift_) return;
      platform::WireStamp moved = sent;
      const auto nanos =
          std::int64_t{sent.time.tv_sec} * 1'000'000'000 + sent.time.tv_nsec + shift_->count();
      moved.time = {static_cast<time_t>(nanos / 1'000'000'000),
                    static_cast<long>(nanos % 1'000'000'000)};
      target->udpSocketDidSend(tag, moved);
    }

   private:
    const std::weak_ptr<platform::UdpSocketDelegate> target_;
    const std::optional<std::chrono::nanoseconds> shift_;
  };
  // Holds the relay, which the inner socket holds weakly.
  class Socket final : public platform::UdpSocket {
   public:
    Socket(std::unique_ptr<platform::UdpSocket> inner, std::shared_ptr<Relay> relay)
        : inner_(std::move(inner)), relay_(std::move(relay)) {}
    void sendData(std::span<const unsigned char> data, const std::string& host, uint16_t port,
                  long tag) override {
      inner_->sendData(data, host, port, tag);
    }
    void openLocalSocketFor(const std::string& host) override { inner_->openLocalSocketFor(host); }
    bool beginReceiving() override { return inner_->beginReceiving(); }
    void close() override { inner_->close(); }
    std::uint64_t droppedDatagrams() const override { return inner_->droppedDatagrams(); }

   private:
    const std::unique_ptr<platform::UdpSocket> inner_;
    const std::shared_ptr<Relay> relay_;
  };
  platform::Network& inner_;
};

struct SendStampCase {
  const char* name;
  std::optional<std::chrono::nanoseconds> shift;
  StampSource transmitSource;
  double offsetShift;  // what the stamp adds to the measured offset, seconds
};

class AssociationSendStamp : public ::testing::TestWithParam<SendStampCase> {};

// T1 is the socket's stamp of the request leaving, where the socket gives one, and
// the association's own reading otherwise; a stamp 4 ms after the reading moves the
// offset by half of that. The simulated arrival is stamped as the kernel would.
TEST_P(AssociationSendStamp, T1IsTheSendStampWhereThereIsOne) {
  useTemporaryDefaults("netclock-association-tests");
  platform::sim::SimWorld world{3};
  SimServerModel model;
  model.trueOffset = 0.050;
  world.network.addServer(kServer, 123, simNtpServer(world.clock, model));
  SendStampNetwork stamping(world.network);
  stamping.shift = GetParam().shift;
  platform::ScopedServices installed({.network = &stamping});
  const auto association = QNNetAssociation::initWithServerName(kServer);
  EXPECT_EQ(association->transmitStamp().source, StampSource::None);
  association->enable();
  world.scheduler.runFor(5s);
  ASSERT_EQ(association->replyFate(), ReplyFate::Accepted);
  EXPECT_EQ(association->transmitStamp().source, GetParam().transmitSource);
  EXPECT_GT(association->transmitStamp().errorSeconds, 0.0);
  EXPECT_EQ(association->arrivalStamp().source, StampSource::Kernel);
  EXPECT_NEAR(association->offset(), model.trueOffset + GetParam().offsetShift, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(
    Sockets, AssociationSendStamp,
    ::testing::Values(
        SendStampCase{"KernelStamp", std::chrono::nanoseconds{0}, StampSource::Kernel, 0.0},
        SendStampCase{"LaterKernelStamp", std::chrono::milliseconds{4}, StampSource::Kernel, 0.002},
        SendStampCase{"NoStamp", std::nullopt, StampSource::UserSpace, 0.0}),
    [](const auto& info) { return std::string(info.param.name); });

// A request that cannot leave shows why as its fate, until a reply comes again.
TEST_F(AssociationTest, ASocketThatCannotOpenIsTheFateWithTheSystemsReason) {
  association->enable();
  world.network.setSocketError(EMFILE);
  world.scheduler.runFor(5s);
  EXPECT_EQ(association->replyFate(), ReplyFate::SocketError);
  EXPECT_EQ(association->lastReplyFate(), "socket error: Too many open files (EMFILE)");
  EXPECT_FALSE(association->active());
}

// A server that refuses for good says so through the log sink, once.
TEST_F(AssociationTest, AFinalKissIsLogged) {
  std::vector<std::string> lines;
  setLogSink([&](LogLevel level, std::string_view component, std::string_view text) {
    if (level == LogLevel::Info && component == "association") lines.emplace_back(text);
  });
  association->enable();
  const auto request = association->createPacket();
  ReplyFields fields;
  fields.stratum = 0;
  fields.referenceId = kissCode("DENY");
  fields.origin = requestTransmitTime(request.data());
  fields.receive = fields.transmit = fields.reference = fields.origin;
  association->decodePacket(encodeReply(fields));
  setLogSink({});
  EXPECT_EQ(association->replyFate(), ReplyFate::KissDeny);
  EXPECT_EQ(lines, std::vector<std::string>{"192.0.2.1 answered kiss DENY: never asked again"});
}

struct DateCase {
  ntpTimestamp ntp;
  std::int64_t unixSeconds;
};

class DateFromNetworkTime : public ::testing::TestWithParam<DateCase> {};

TEST_P(DateFromNetworkTime, ReadsWholeSecondsAsSigned) {
  platform::sim::SimWorld world(1);
  const auto association = QNNetAssociation::initWithServerName(kServer);
  const auto date = association->dateFromNetworkTime(&GetParam().ntp);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(date.time_since_epoch()).count(),
            GetParam().unixSeconds);
}

INSTANTIATE_TEST_SUITE_P(AcrossTheEras, DateFromNetworkTime,
                         ::testing::Values(DateCase{{2208988800u, 0}, 0},
                                           DateCase{{61505152u, 0}, -2147483648LL},
                                           DateCase{{2208988799u, 0}, -1},
                                           DateCase{{0, 0}, 2085978496LL},
                                           DateCase{{61505151u, 0}, 2147483647LL}),
                         [](const auto& info) {
                           return "Unix" + netclock::testing::numberName(info.param.unixSeconds);
                         });

}  // namespace
}  // namespace netclock::testing
