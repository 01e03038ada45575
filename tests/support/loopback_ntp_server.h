// SPDX-License-Identifier: MIT
// An NTP responder on 127.0.0.1 on a thread of its own: answers every request with a
// clock a fixed offset ahead of the local one. It answers any process that sends to
// its port, forked children of the test included.
#pragma once

#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "netclock/ntp_time.h"
#include "platform/socket_address.h"
#include "tests/support/ntp_reply.h"
#include "tests/unit/platform/network_test_support.h"

namespace netclock::testing {

class LoopbackNtpServer {
 public:
  explicit LoopbackNtpServer(double aheadSeconds)
      : ahead_(aheadSeconds), thread_([this] { serve(); }) {}
  ~LoopbackNtpServer() {
    stop_ = true;
    // A datagram of our own wakes the server from its wait.
    platform::testing::UdpServer waker{AF_INET};
    const std::uint8_t nudge[1] = {0};
    waker.sendTo(*platform::numericAddress("127.0.0.1", server_.port()), nudge);
    thread_.join();
  }
  LoopbackNtpServer(const LoopbackNtpServer&) = delete;
  LoopbackNtpServer& operator=(const LoopbackNtpServer&) = delete;

  std::uint16_t port() const { return server_.port(); }

 private:
  void serve() {
    while (!stop_) {
      const auto request = server_.receive();
      if (!request || request->data.size() < 48) continue;
      ReplyFields fields;
      fields.origin = requestTransmitTime(request->data.data());
      timespec now;
      ::clock_gettime(CLOCK_REALTIME, &now);
      timeval tv{now.tv_sec, static_cast<suseconds_t>(now.tv_nsec / 1000)};
      ntpTimestamp local;
      unix2ntp(&tv, &local);
      fields.receive = fields.transmit = addSeconds(local, ahead_);
      fields.reference = addSeconds(fields.transmit, -16.0);
      server_.sendTo(request->from, encodeReply(fields));
    }
  }

  const double ahead_;
  platform::testing::UdpServer server_{AF_INET};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace netclock::testing
