// SPDX-License-Identifier: MIT
// Fuzzes the NTS-KE response parser: whatever the bytes, it ends in one status, and a
// complete response holds exactly what its records said.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "nts/ke_records.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using netclock::nts::KeParseStatus;
  const std::span<const unsigned char> message(data, size);
  const auto parse = netclock::nts::parseKeResponse(message);
  require(netclock::nts::keParseStatusName(parse.status)[0] != '\0');
  if (size > netclock::nts::kMaxKeMessageSize) require(parse.status == KeParseStatus::Oversize);
  if (parse.status != KeParseStatus::Complete) return 0;

  // End of Message is the last record, so a message cut anywhere before it is not
  // complete, and the cookies' bytes all come from the message.
  require(size >= 4 && data[size - 4] == 0x80 && data[size - 3] == 0 && data[size - 2] == 0 &&
          data[size - 1] == 0);
  require(netclock::nts::parseKeResponse(message.first(size - 1)).status !=
          KeParseStatus::Complete);
  std::size_t cookieBytes = 0;
  for (const auto& cookie : parse.response.cookies) cookieBytes += cookie.size() + 4;
  require(cookieBytes <= size);
  if (parse.response.server) {
    require(!parse.response.server->empty() && parse.response.server->size() <= 255);
  }
  return 0;
}
