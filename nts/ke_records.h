// SPDX-License-Identifier: MIT
// The NTS-KE record codec (RFC 8915 section 4): the client's request and the reading
// of a server's response. Pure functions of bytes; no I/O.
//
// A record is a 16-bit word (bit 15 the critical bit, bits 14..0 the type), a 16-bit
// body length and the body; a message ends with End of Message. The client sends one
// message and reads one back; parseKeResponse() may be called on every prefix read so
// far and says when the message is complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace netclock::nts {

enum class KeRecordType : std::uint16_t {
  EndOfMessage = 0,
  NextProtocol = 1,
  Error = 2,
  Warning = 3,
  AeadAlgorithm = 4,
  NewCookie = 5,
  Server = 6,
  Port = 7,
};

inline constexpr std::uint16_t kCriticalBit = 0x8000;
inline constexpr std::uint16_t kNextProtocolNtpV4 = 0;
inline constexpr std::uint16_t kAeadAesSivCmac256 = 15;
inline constexpr std::size_t kKeRecordHeaderSize = 4;
// A whole response may not exceed this: eight cookies of the largest useful size take
// about 2 KiB, so a longer message is garbage or an attack on memory.
inline constexpr std::size_t kMaxKeMessageSize = 16384;
inline constexpr std::size_t kMaxServerNameLength = 255;

// The request: Next Protocol {NTPv4} and AEAD {AES-SIV-CMAC-256}, both critical, then
// End of Message; 16 bytes, the message chronyd's own client sends.
std::vector<unsigned char> encodeKeRequest();

// What a complete response said, record by record. Records of unknown type without
// the critical bit are skipped.
struct KeResponse {
  std::optional<std::vector<std::uint16_t>> nextProtocols;
  std::optional<std::vector<std::uint16_t>> aeadAlgorithms;
  std::vector<std::vector<unsigned char>> cookies;  // in the order sent, empty ones too
  std::optional<std::string> server;
  std::optional<std::uint16_t> port;
  std::vector<std::uint16_t> errors;
  std::vector<std::uint16_t> warnings;
};

enum class KeParseStatus : std::uint8_t {
  Complete,               // End of Message came last; the response is filled in
  Incomplete,             // well formed so far, but End of Message has not come yet
  Oversize,               // more than kMaxKeMessageSize bytes
  BadBodyLength,          // a body length that its type does not allow
  BadCriticalBit,         // the critical bit clear where it must be set, or the reverse
  UnknownCriticalRecord,  // a record type this client does not know, marked critical
  DuplicateRecord,        // a second Next Protocol, AEAD, Server or Port record
  BadServerName,          // a Server record that is not printable ASCII of 1..255 bytes
  DataAfterEnd,           // bytes after End of Message
};

struct KeParse {
  KeParseStatus status;
  KeResponse response;  // meaningful only when Complete
};

// Reads a response from its first byte. Fails at the first malformed record even if
// the message is not complete yet.
KeParse parseKeResponse(std::span<const unsigned char> message);

const char* keParseStatusName(KeParseStatus status) noexcept;

}  // namespace netclock::nts
