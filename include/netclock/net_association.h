// SPDX-License-Identifier: MIT
// QNNetAssociation: one NTP client conversation with one server address, and the
// delegate interface through which it reports.
//
// Ownership: made by initWithServerName() and held by std::shared_ptr (the clock's
// pool holds its associations). The association owns its socket and its polling
// timer; the timer and the socket refer back to it weakly, so an association that
// nobody holds any more is destroyed, its timer removed and its socket closed.
// Threads: enable(), finish() and every getter may be called from any thread; the
// timer, the socket's replies (read, screened and decoded there) and the reports to
// the delegate all run on the main run loop.
// The protocol itself (what a poll, a reply, a time-out or a kiss-o'-death does) is an
// internal core without I/O (ntp/association_core.h); this class feeds it the events
// and the clocks' readings, and carries out the actions it answers.
#ifndef NETCLOCK_NET_ASSOCIATION_H
#define NETCLOCK_NET_ASSOCIATION_H

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "netclock/export.h"
#include "netclock/ntp_time.h"
#include "netclock/reply_fate.h"
#include "netclock/scheduling.h"
#include "netclock/wire_stamp.h"

class QNNetAssociation;
namespace netclock::ntp {
struct NtsClockLink;
struct PollLink;
struct SourceModel;
}

// The receiver of an association's reports; the clock adopts it.
class NETCLOCK_API QNNetAssociationDelegate {
 public:
  virtual ~QNNetAssociationDelegate();
  // Called on the main loop after every reply that answered the last request.
  virtual void netAssociationDidFinishGetTime(
      const std::shared_ptr<QNNetAssociation>& association) = 0;
};

class NETCLOCK_API QNNetAssociation : public std::enable_shared_from_this<QNNetAssociation> {
  struct ConstructionKey {
    explicit ConstructionKey() = default;
  };

 public:
  using Date = std::chrono::system_clock::time_point;

  // Polling intervals in seconds, indexed by pollingIntervalIndex().
  static const std::array<double, 18> pollIntervals;

  // A new association for a numeric server address; it sends nothing until enable().
  static std::shared_ptr<QNNetAssociation> initWithServerName(const std::string& serverName);
  // A new NTS association (Network Time Security) with the NTS-KE server keHost (a
  // name or an IP literal, verified against its certificate) on kePort. enable()
  // starts the key exchange on the main loop; requests go to the NTP server
  // that it negotiates, and only replies authenticated with its keys count. server()
  // is keHost. None in a build without NTS.
  static std::shared_ptr<QNNetAssociation> initWithNtsServer(const std::string& keHost,
                                                             std::uint16_t kePort = 4460);
  // Use initWithServerName().
  NETCLOCK_LOCAL QNNetAssociation(const std::string& serverName, ConstructionKey);
  ~QNNetAssociation();
  QNNetAssociation(const QNNetAssociation&) = delete;
  QNNetAssociation& operator=(const QNNetAssociation&) = delete;

  // Starts polling: the first request leaves netclock::firstRequestDelay() (2 s by
  // default) times a factor of 0.75 to 1.25 later; after a finish(), the current
  // polling interval times such a factor. A server that
  // answered with a kiss-o'-death DENY or RSTR is never polled again.
  void enable();
  // Stops polling, whatever thread calls it and whatever the timer is doing;
  // active() turns false, trusty() and offset() keep their last values. A reply to
  // the last request that arrives afterwards is still decoded: it enters the filter
  // and turns active() on again (polling stays stopped), so a finished association
  // that a pool still holds counts in the clock's offset again.
  void finish();

  // The polling timer's action: sends a request and schedules the next one. Within
  // 15 s of the last request to the server it sends nothing and waits out the rest;
  // until the server first answers, its first four requests follow one another about
  // 3 s apart instead (at least 2.25 s: a start burst, as ntpd's iburst).
  void queryTimeServer();
  void sendTimeQuery();
  // The 48-byte request; records its transmit time as the client send time.
  std::array<unsigned char, 48> createPacket();
  // Handles one received datagram that arrived at receiveTime (T4); the socket's
  // replies take this road on the main loop, once their sender and origin are checked.
  // The first reply that answers the last request is used; later copies of it are
  // dropped as duplicates. The overload without a time takes the current time as T4.
  void decodePacket(std::span<const unsigned char> datagram, const ntpTimestamp& receiveTime);
  void decodePacket(std::span<const unsigned char> datagram);
  // Pushes the published offset() into the eight-sample filter as one more sample,
  // as if a reply had measured it, and decides trust anew; active() is left as it
  // is. Each call therefore fills another slot of the filter with that offset.
  void calculateTrusty();
  Date dateFromNetworkTime(const ntpTimestamp* networkTime) const;
  // "↑ [192.0.2.1] stratum=2; offset=12.3±12.5mS"
  std::string description() const;
  std::string prettyPrintTimers() const;
  void registerObservations();

  const std::string& server() const;
  bool active() const;
  bool trusty() const;
  // Local clock minus the server's clock now, in seconds: the filter's line through
  // its samples (offset and rate, against the monotonic clock) at the moment of
  // reading, so that it follows a drift between polls and a step of the local clock at
  // once; +infinity until a sample.
  double offset() const;
  // How far offset() may be from the server's clock, in seconds: the largest error
  // of the samples the line is drawn through, each half its round trip and at least
  // 1 ms (a sample held up on its way weighs next to nothing and does not count).
  // NaN while the filter holds no good sample. Written with offset(), read apart.
  double offsetError() const;
  // active(), trusty() and offset() as one filter pass (or finish) left them,
  // never a mix of two; the offset is the line at the moment of reading.
  struct Reading {
    bool active;
    bool trusty;
    double offset;
  };
  Reading reading() const;
  // The server's root dispersion from its last datagram, in milliseconds.
  double dispersion() const;
  // Round-trip delay of the last accepted reply, in seconds.
  double roundtrip() const;

  // What the server's last datagram said of itself and how well it is heard: the
  // figures of `chronyc sources` and `ntpdig`. Times are in seconds; NaN where no
  // datagram (or, for the bound, no accepted reply) measured it.
  struct ServerFacts {
    // At stratum 0 and 1 the four ASCII characters of the source ("GPS", "PPS", a kiss
    // code), trailing NULs dropped; above, the upstream server's IPv4 address (for an
    // IPv6 upstream the first four bytes of its address's MD5 digest, dotted alike).
    // Empty before a datagram.
    std::string referenceId;
    double rootDelay;
    double rootDispersion;
    // The leap indicator: 0 none, 1 a leap second inserted, 2 one deleted at the end
    // of the day, 3 the server is not synchronised; -1 before a datagram.
    int leap;
    // The nominal interval between two requests now (the wobble aside): the stratum's
    // start (16, 35 or 72 s) at first, growing to 1024 s while the samples come as
    // predicted.
    double pollInterval;
    // Bit 0 is the last settled request, bit 7 the eighth-last: set when an accepted
    // reply answered it, clear when it was refused or had no reply within its time-out.
    std::uint8_t reach;
    double sinceLastReply;
    // RFC 5905's synchronisation distance of the last accepted reply: half its round
    // trip plus the root distance (half the root delay plus the root dispersion).
    double errorBound;
  };
  ServerFacts serverFacts() const;
  // The filter's model of the server's clock for the clock's selection (internal, see
  // ntp/source_model.h): its line against the monotonic clock, the root distance of
  // the newest reply, the samples' spread about the line, and whether it may be used.
  // Read whole, from any thread.
  NETCLOCK_LOCAL netclock::ntp::SourceModel sourceModel() const;

  std::shared_ptr<QNNetAssociationDelegate> delegate() const;
  void setDelegate(std::weak_ptr<QNNetAssociationDelegate> delegate);

  int pollingIntervalIndex() const;
  void setPollingIntervalIndex(int index);
  int stratum() const;
  void setStratum(int stratum);
  double timerWobbleFactor() const;
  void setTimerWobbleFactor(double factor);
  std::int16_t fifoIndex() const;
  void setFifoIndex(std::int16_t index);

  std::shared_ptr<netclock::UdpSocket> socket() const;
  std::shared_ptr<netclock::Timer> repeatingTimer() const;

  // Key-value access to the numeric properties by name ("dispersion", "offset",
  // "roundtrip", "stratum", "active", "trusty", ...); none for an unknown key.
  std::optional<double> valueForKey(std::string_view key) const;

  // What became of the last datagram from the server.
  netclock::ReplyFate replyFate() const;
  // Its text: "no reply yet", "accepted", "duplicate", a kiss code ("kiss RATE"), the
  // name of the test that rejected it (netclock::replyFateText), or for a request that
  // could not leave "socket error: " and the system's reason ("Too many open files
  // (EMFILE)").
  std::string lastReplyFate() const;
  // Where the times of the last exchange that had an answer were read: its request's
  // departure (T1) and its reply's arrival (T4). None before the first answer.
  netclock::StampProvenance transmitStamp() const;
  netclock::StampProvenance arrivalStamp() const;
  // Datagrams the socket dropped because too many were waiting to be decoded.
  std::uint64_t droppedDatagrams() const;

  // True for an NTS association once a key exchange has succeeded: its samples come
  // only from replies authenticated with the keys of one. False for a plain one.
  bool authenticated() const;
  // What became of the NTS key exchange: empty for a plain association, "pending"
  // before the first has finished, "ok", or "KE: <fate>: <detail>" for the last
  // one that failed ("KE: certificate rejected: unable to get local issuer ...").
  std::string keyExchangeFate() const;

 private:
  struct Private;
  friend struct Private;
  // The clock's way of passing network time to the key exchanges (internal).
  friend struct netclock::ntp::NtsClockLink;
  // The clock's view of the reach register and its say in the polling (internal).
  friend struct netclock::ntp::PollLink;

  // All state lives here, so that the class's layout never changes.
  std::unique_ptr<Private> d_;
};

#endif
