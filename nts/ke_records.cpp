// SPDX-License-Identifier: MIT
// Encoding of the NTS-KE request and record-by-record reading of the response.
#include "nts/ke_records.h"

#include <algorithm>

#include "nts/wire.h"

namespace netclock::nts {
namespace {

using wire::appendU16;
using wire::readU16;

// Writes the client's fixed request and reads a server's response as a run of records. The reader
// walks the buffer with one offset and puts each record through the same checks in order: framing,
// known type, critical bit, body length, then storage in the response. Later steps rely on earlier
// ones, since the storing step reads words from a body without testing its size. Nothing is kept
// between calls, so a longer prefix is read again from its first byte. A failure returns its
// status with an empty response.
void appendRecord(std::vector<unsigned char>& out, KeRecordType type, bool critical,
                  std::span<const std::uint16_t> words) {
  appendU16(out, static_cast<std::uint16_t>(static_cast<std::uint16_t>(type) |
                                            (critical ? kCriticalBit : 0)));
  // The length field counts bytes, so one word gives 2. It can describe at most 32767 words; the
  // callers here pass one or none.
  appendU16(out, static_cast<std::uint16_t>(words.size() * 2));
  for (const std::uint16_t word : words) appendU16(out, word);
}

std::vector<std::uint16_t> wordsOf(std::span<const unsigned char> body) {
  std::vector<std::uint16_t> words;
  words.reserve(body.size() / 2);
  // Testing at + 1 keeps both bytes of the read in range; a lone last byte would be ignored, but
  // odd lengths are refused before this runs.
  for (std::size_t at = 0; at + 1 < body.size(); at += 2) words.push_back(readU16(body, at));
  return words;
}

bool printableName(std::span<const unsigned char> body) {
  // all_of is true for an empty range, so emptiness needs its own test. Both character bounds are
  // exclusive: 0x21 to 0x7e pass, while a space, a NUL or a byte of 0x80 and above fails.
  return !body.empty() && body.size() <= kMaxServerNameLength &&
         std::all_of(body.begin(), body.end(),
                     [](unsigned char c) { return c > 0x20 && c < 0x7f; });
}

// What each known type demands of its critical bit: must be set, must be clear, or
// either (AEAD, Server and Port, which servers send both ways).
enum class CriticalRule { Set, Clear, Either };

CriticalRule criticalRule(KeRecordType type) {
  switch (type) {
    case KeRecordType::NewCookie:
      return CriticalRule::Clear;
    case KeRecordType::AeadAlgorithm:
    case KeRecordType::Server:
    case KeRecordType::Port:
      return CriticalRule::Either;
    // Covers End of Message, Next Protocol, Error and Warning; unknown types never get this far.
    default:
      return CriticalRule::Set;
  }
}

// Must pass before takeRecord(), which reads a word at offset 0 of Error, Warning and Port bodies
// unchecked.
bool bodyLengthAllowed(KeRecordType type, std::size_t length) {
  switch (type) {
    case KeRecordType::EndOfMessage:
      return length == 0;
    case KeRecordType::Error:
    case KeRecordType::Warning:
    case KeRecordType::Port:
      return length == 2;
    case KeRecordType::NextProtocol:
    case KeRecordType::AeadAlgorithm:
      // Zero passes too: the list is then present but empty, which differs from a record that
      // never came.
      return length % 2 == 0;
    default:
      return true;
  }
}

// Takes one known record into the response; none when it is accepted.
std::optional<KeParseStatus> takeRecord(KeRecordType type, std::span<const unsigned char> body,
                                        KeResponse& response) {
  // Tests whether the optional is engaged, not its value, so an empty list or port 0 still makes a
  // second record a duplicate.
  const auto once = [](auto& slot, auto value) -> std::optional<KeParseStatus> {
    if (slot) return KeParseStatus::DuplicateRecord;
    slot = std::move(value);
    return std::nullopt;
  };
  switch (type) {
    case KeRecordType::NextProtocol:
      return once(response.nextProtocols, wordsOf(body));
    case KeRecordType::AeadAlgorithm:
      return once(response.aeadAlgorithms, wordsOf(body));
    case KeRecordType::Error:
      response.errors.push_back(readU16(body, 0));
      return std::nullopt;
    case KeRecordType::Warning:
      response.warnings.push_back(readU16(body, 0));
      return std::nullopt;
    case KeRecordType::NewCookie:
      response.cookies.emplace_back(body.begin(), body.end());
      return std::nullopt;
    case KeRecordType::Server:
      // The name is judged before the duplicate test, so a malformed second Server record reports
      // BadServerName.
      if (!printableName(body)) return KeParseStatus::BadServerName;
      return once(response.server, std::string(body.begin(), body.end()));
    case KeRecordType::Port:
      return once(response.port, readU16(body, 0));
    case KeRecordType::EndOfMessage:
      return std::nullopt;
  }
  return std::nullopt;
}

bool knownType(std::uint16_t type) {
  // A single comparison is enough because the enumerators run from 0 to Port without a gap; a new
  // type must keep that so.
  return type <= static_cast<std::uint16_t>(KeRecordType::Port);
}

}  // namespace

std::vector<unsigned char> encodeKeRequest() {
  std::vector<unsigned char> out;
  out.reserve(16);
  const std::uint16_t ntp[] = {kNextProtocolNtpV4};
  const std::uint16_t aead[] = {kAeadAesSivCmac256};
  // In bytes: 80 01 00 02 00 00, then 80 04 00 02 00 0f, then 80 00 00 00, which is 6 + 6 + 4 =
  // 16.
  appendRecord(out, KeRecordType::NextProtocol, true, ntp);
  appendRecord(out, KeRecordType::AeadAlgorithm, true, aead);
  appendRecord(out, KeRecordType::EndOfMessage, true, {});
  return out;
}

KeParse parseKeResponse(std::span<const unsigned char> message) {
  KeParse parse{KeParseStatus::Incomplete, {}};
  if (message.size() > kMaxKeMessageSize) return {KeParseStatus::Oversize, {}};
  std::size_t at = 0;
  // The offset never passes the end, so this unsigned subtraction cannot wrap. A leftover of one
  // to three bytes ends the loop as Incomplete.
  while (message.size() - at >= kKeRecordHeaderSize) {
    const std::uint16_t word = readU16(message, at);
    const std::size_t length = readU16(message, at + 2);
    // With a header that announces 100 bytes and only 60 present, the record is left for a later
    // call on a longer prefix.
    if (message.size() - at - kKeRecordHeaderSize < length) break;
    const auto body = message.subspan(at + kKeRecordHeaderSize, length);
    at += kKeRecordHeaderSize + length;
    const bool critical = (word & kCriticalBit) != 0;
    // For example, 0x8001 splits into critical and type 1.
    const std::uint16_t rawType = word & static_cast<std::uint16_t>(~kCriticalBit);
    if (!knownType(rawType)) {
      if (critical) return {KeParseStatus::UnknownCriticalRecord, {}};
      // The offset has already moved past the body, so skipping goes straight to the next record.
      continue;
    }
    const auto type = static_cast<KeRecordType>(rawType);
    const CriticalRule rule = criticalRule(type);
    if ((rule == CriticalRule::Set && !critical) || (rule == CriticalRule::Clear && critical)) {
      return {KeParseStatus::BadCriticalBit, {}};
    }
    if (!bodyLengthAllowed(type, length)) return {KeParseStatus::BadBodyLength, {}};
    if (const auto failure = takeRecord(type, body, parse.response)) return {*failure, {}};
    if (type == KeRecordType::EndOfMessage) {
      // Reached with the offset just past the End of Message header, so anything left over is
      // trailing data.
      if (at != message.size()) return {KeParseStatus::DataAfterEnd, {}};
      parse.status = KeParseStatus::Complete;
      return parse;
    }
  }
  // Records accepted so far are dropped, as the next call collects them again.
  return {KeParseStatus::Incomplete, {}};
}

const char* keParseStatusName(KeParseStatus status) noexcept {
  switch (status) {
    case KeParseStatus::Complete:
      return "complete";
    case KeParseStatus::Incomplete:
      return "incomplete";
    case KeParseStatus::Oversize:
      return "oversize message";
    case KeParseStatus::BadBodyLength:
      return "bad record body length";
    case KeParseStatus::BadCriticalBit:
      return "bad critical bit";
    case KeParseStatus::UnknownCriticalRecord:
      return "unknown critical record";
    case KeParseStatus::DuplicateRecord:
      return "duplicate record";
    case KeParseStatus::BadServerName:
      return "bad server name";
    case KeParseStatus::DataAfterEnd:
      return "data after end of message";
  }
  return "unknown";
}

}  // namespace netclock::nts
