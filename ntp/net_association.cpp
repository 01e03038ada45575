// QNNetAssociation: wires the reply decoder and the sample filter to the polling
// timer, the socket and the queues.
#include "netclock/net_association.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <utility>

#include "netclock/settings.h"
#include "ntp/association_keys.h"
#include "ntp/packet.h"
#include "ntp/poll_schedule.h"
#include "ntp/reply_decoder.h"
#include "ntp/sample_filter.h"
#include "platform/dispatch.h"
#include "platform/run_loop.h"
#include "platform/services.h"
#include "platform/time_source.h"
#include "platform/udp_socket.h"

namespace {

using netclock::ntp::Fate;

constexpr double kQueryTimeoutSeconds = 2.0;
constexpr double kTimerToleranceSeconds = 1.0;
constexpr int kPollingIndexAfterEnable = 4;

bool sameTimestamp(const ntpTimestamp& a, const ntpTimestamp& b) {
  return a.wholeSeconds == b.wholeSeconds && a.fractSeconds == b.fractSeconds;
}

double newWobbleFactor() {
  return netclock::ntp::wobbleFactor(std::rand());
}

QNNetAssociation::Date dateAfterNow(double seconds) {
  return netclock::platform::wallDateNow() +
         std::chrono::duration_cast<QNNetAssociation::Date::duration>(
             std::chrono::duration<double>(seconds));
}

}  // namespace

QNNetAssociationDelegate::~QNNetAssociationDelegate() = default;

// Receives the socket's datagrams for the association without owning it.
class SocketReceiver final : public netclock::platform::UdpSocketDelegate {
 public:
  explicit SocketReceiver(std::weak_ptr<QNNetAssociation> association)
      : association_(std::move(association)) {}

  void udpSocketDidReceiveData(std::span<const unsigned char> datagram,
                               const netclock::platform::SocketAddress& from) override {
    auto association = association_.lock();
    if (!association) return;
    // Only the server that was asked may answer.
    const auto source = netclock::platform::hostFromAddress(from.get());
    if (!source || *source != association->server()) return;
    association->decodePacket(datagram);
  }

 private:
  std::weak_ptr<QNNetAssociation> association_;
};

struct QNNetAssociation::Private {
  // Guards the filter, the timestamps, the timer and the delegate. Never held
  // while calling out of the association.
  mutable std::mutex mutex;
  netclock::ntp::FilterState filter{};
  ntpTimestamp ntpClientSendTime{};
  ntpTimestamp ntpServerRecvTime{};
  ntpTimestamp ntpServerSendTime{};
  ntpTimestamp ntpClientRecvTime{};
  ntpTimestamp ntpServerBaseTime{};
  std::weak_ptr<QNNetAssociationDelegate> delegate;
  std::shared_ptr<netclock::platform::Timer> repeatingTimer;
  std::atomic<Fate> lastFate{Fate::NoReply};

  std::shared_ptr<netclock::platform::DispatchQueue> queue;
  std::shared_ptr<SocketReceiver> receiver;
  std::shared_ptr<netclock::platform::UdpSocket> socket;

  // Pushes a sample through the filter and publishes the finished result.
  static void applySample(QNNetAssociation& self, double sample) {
    const netclock::ntp::FilterResult result = netclock::ntp::filterSample(self.d_->filter, sample);
    self.offset_.store(result.offset, std::memory_order_release);
    self.trusty_.store(result.trusty, std::memory_order_release);
    self.setPollingIntervalIndex(
        netclock::ntp::stratumPollIndex(self.stratum(), self.pollingIntervalIndex()));
  }
};

const std::array<double, 18> QNNetAssociation::pollIntervals = netclock::ntp::pollIntervals;

std::shared_ptr<QNNetAssociation> QNNetAssociation::initWithServerName(
    const std::string& serverName) {
  try {
    auto association = std::make_shared<QNNetAssociation>(serverName, ConstructionKey{});
    Private& d = *association->d_;
    d.queue = netclock::platform::services().dispatch->makeSerialQueue(serverName);
    d.receiver = std::make_shared<SocketReceiver>(association);
    d.socket = netclock::platform::services().network->createUdpSocket(d.receiver, d.queue);
    if (!d.queue || !d.socket) return nullptr;
    association->registerObservations();
    return association;
  } catch (...) {
    return nullptr;
  }
}

QNNetAssociation::QNNetAssociation(const std::string& serverName, ConstructionKey)
    : server_(serverName),
      offset_(std::numeric_limits<double>::infinity()),
      d_(std::make_unique<Private>()) {
  setPollingIntervalIndex(0);
}

QNNetAssociation::~QNNetAssociation() {
  if (d_->repeatingTimer) d_->repeatingTimer->invalidate();
  if (d_->socket) d_->socket->close();
}

void QNNetAssociation::enable() {
  std::shared_ptr<netclock::platform::Timer> previous;
  std::weak_ptr<QNNetAssociation> weakSelf = weak_from_this();
  std::shared_ptr<netclock::platform::Timer> timer;
  try {
    timer = netclock::platform::services().mainLoop->scheduleTimer(
        netclock::platform::kDistantFutureSeconds, true, [weakSelf](netclock::platform::Timer&) {
          if (auto self = weakSelf.lock()) self->queryTimeServer();
        });
  } catch (const std::bad_alloc&) {
  }
  // Without a timer the association cannot poll; it stays as it was.
  if (!timer) return;
  timer->setTolerance(kTimerToleranceSeconds);
  {
    std::lock_guard guard(d_->mutex);
    netclock::ntp::fillEmpty(d_->filter);
    previous = std::exchange(d_->repeatingTimer, timer);
  }
  // A second enable replaces the first timer rather than leaving two polling.
  if (previous) previous->invalidate();
  // The first request's send time must not include opening the socket.
  d_->socket->openLocalSocketFor(server_);
  setTimerWobbleFactor(newWobbleFactor());
  timer->setFireDate(dateAfterNow(timerWobbleFactor() *
                                  pollIntervals[static_cast<std::size_t>(pollingIntervalIndex())]));
  setPollingIntervalIndex(kPollingIndexAfterEnable);
}

void QNNetAssociation::finish() {
  if (auto timer = repeatingTimer()) timer->setFireDateDistantFuture();
  std::lock_guard guard(d_->mutex);
  netclock::ntp::fillEmpty(d_->filter);
  active_.store(false, std::memory_order_release);
}

void QNNetAssociation::queryTimeServer() {
  sendTimeQuery();
  setTimerWobbleFactor(newWobbleFactor());
  if (auto timer = repeatingTimer()) {
    timer->setFireDate(dateAfterNow(
        timerWobbleFactor() * pollIntervals[static_cast<std::size_t>(pollingIntervalIndex())]));
  }
}

void QNNetAssociation::sendTimeQuery() {
  const auto packet = createPacket();
  d_->socket->sendData(std::vector<unsigned char>(packet.begin(), packet.end()), server_,
                       netclock::ntpPort(), kQueryTimeoutSeconds, 0);
  d_->socket->beginReceiving();
}

std::array<unsigned char, 48> QNNetAssociation::createPacket() {
  ntpTimestamp sendTime;
  ntp_time_now(&sendTime);
  {
    std::lock_guard guard(d_->mutex);
    d_->ntpClientSendTime = sendTime;
  }
  return netclock::ntp::buildRequest(sendTime);
}

void QNNetAssociation::decodePacket(std::span<const unsigned char> datagram) {
  // A short datagram is dropped before it changes anything.
  if (datagram.size() < netclock::ntp::kPacketSize) return;
  ntpTimestamp receiveTime;
  ntp_time_now(&receiveTime);
  const std::optional<netclock::ntp::Reply> reply = netclock::ntp::parseReply(datagram);
  if (!reply) return;
  {
    std::lock_guard guard(d_->mutex);
    d_->ntpClientRecvTime = receiveTime;
    setStratum(reply->stratum);
    dispersion_.store(reply->dispersionMs, std::memory_order_release);
    d_->ntpServerBaseTime = reply->reference;
    if (!sameTimestamp(reply->origin, d_->ntpClientSendTime)) {
      d_->lastFate.store(Fate::OriginMismatch, std::memory_order_relaxed);
      return;
    }
    d_->ntpServerRecvTime = reply->receive;
    d_->ntpServerSendTime = reply->transmit;
    const netclock::ntp::Verdict verdict =
        netclock::ntp::judgeReply(*reply, d_->ntpClientSendTime, receiveTime);
    d_->lastFate.store(verdict.fate, std::memory_order_relaxed);
    double sample = std::numeric_limits<double>::infinity();
    if (verdict.fate == Fate::Accepted) {
      sample = verdict.offset;
      roundtrip_.store(verdict.roundtrip, std::memory_order_release);
    }
    Private::applySample(*this, sample);
    if (verdict.fate == Fate::Accepted) active_.store(true, std::memory_order_release);
  }
  // The task holds the association until it has run.
  auto self = shared_from_this();
  netclock::platform::services().dispatch->mainQueue().async([self] {
    if (auto delegate = self->delegate()) delegate->netAssociationDidFinishGetTime(self);
  });
}

void QNNetAssociation::calculateTrusty() {
  std::lock_guard guard(d_->mutex);
  Private::applySample(*this, offset());
}

QNNetAssociation::Date QNNetAssociation::dateFromNetworkTime(
    const ntpTimestamp* networkTime) const {
  const double seconds = ntpDiffSeconds(&NTP_1970, networkTime);
  return Date(std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(seconds)));
}

std::string QNNetAssociation::description() const {
  char text[256];
  std::snprintf(text, sizeof text, "%s [%s] stratum=%i; offset=%3.1f\u00B1%3.1fmS",
                trusty() ? "\u2191" : "\u2193", server_.c_str(), stratum(), offset() * 1000.0,
                dispersion());
  return text;
}

std::string QNNetAssociation::prettyPrintTimers() const {
  char text[512];
  std::snprintf(text, sizeof text,
                "time server addr: [%s]\n round trip time: %7.3f (mS)\n    clock offset: %7.3f "
                "(mS)\n\n",
                server_.c_str(), roundtrip() * 1000.0, offset() * 1000.0);
  return std::string("prettyPrintTimers\n\n") + text;
}

void QNNetAssociation::registerObservations() {}

std::shared_ptr<QNNetAssociationDelegate> QNNetAssociation::delegate() const {
  std::lock_guard guard(d_->mutex);
  return d_->delegate.lock();
}

void QNNetAssociation::setDelegate(std::weak_ptr<QNNetAssociationDelegate> delegate) {
  std::lock_guard guard(d_->mutex);
  d_->delegate = std::move(delegate);
}

void QNNetAssociation::setPollingIntervalIndex(int index) {
  pollingIntervalIndex_.store(index, std::memory_order_release);
}

void QNNetAssociation::setStratum(int stratum) {
  stratum_.store(stratum, std::memory_order_release);
}

void QNNetAssociation::setTimerWobbleFactor(double factor) {
  timerWobbleFactor_.store(factor, std::memory_order_release);
}

std::int16_t QNNetAssociation::fifoIndex() const {
  std::lock_guard guard(d_->mutex);
  return d_->filter.fifoIndex;
}

void QNNetAssociation::setFifoIndex(std::int16_t index) {
  std::lock_guard guard(d_->mutex);
  d_->filter.fifoIndex = index;
}

std::shared_ptr<netclock::platform::UdpSocket> QNNetAssociation::socket() const {
  return d_->socket;
}

std::shared_ptr<netclock::platform::Timer> QNNetAssociation::repeatingTimer() const {
  std::lock_guard guard(d_->mutex);
  return d_->repeatingTimer;
}

std::optional<double> QNNetAssociation::valueForKey(std::string_view key) const {
  auto property = netclock::ntp::associationProperty(key);
  if (!property) return std::nullopt;
  return property(*this);
}

std::string QNNetAssociation::lastReplyFate() const {
  return netclock::ntp::fateName(d_->lastFate.load(std::memory_order_relaxed));
}
