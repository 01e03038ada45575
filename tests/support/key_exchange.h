// SPDX-License-Identifier: MIT
// One NTS-KE exchange run to its end for tests and benchmarks: started over a TLS
// connector, with the given main loop driven on the calling thread until the result
// comes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "nts/ke_client.h"
#include "platform/run_loop.h"

namespace netclock::test {

inline nts::KeResult exchangeKeys(platform::TlsConnector& tls, platform::RunLoop& loop,
                                  const std::string& host, std::uint16_t port,
                                  const nts::KeSettings& settings) {
  std::optional<nts::KeResult> result;
  auto exchange = nts::startKeyExchange(tls, host, port, settings,
                                        [&result](nts::KeResult r) { result = std::move(r); });
  while (!result) loop.driveOnce(std::chrono::seconds(1));
  return std::move(*result);
}

}  // namespace netclock::test
