// SPDX-License-Identifier: MIT
// Helpers of the NTS tests: hexadecimal byte strings, KE records, and a reply sealed as
// an NTS server seals one.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "nts/aead.h"
#include "nts/extension_fields.h"
#include "nts/ke_records.h"
#include "nts/wire.h"

namespace netclock::nts::test {

using Bytes = std::vector<unsigned char>;

inline Bytes hex(std::string_view text) {
  Bytes out;
  int high = -1;
  for (const char c : text) {
    if (c == ' ') continue;
    const int nibble = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    if (high < 0) {
      high = nibble;
    } else {
      out.push_back(static_cast<unsigned char>(high * 16 + nibble));
      high = -1;
    }
  }
  return out;
}

inline Bytes& operator+=(Bytes& a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes operator+(Bytes a, const Bytes& b) {
  return a += b;
}

// One KE record: type word (critical bit included) and body.
inline Bytes record(std::uint16_t word, const Bytes& body) {
  Bytes out(kKeRecordHeaderSize + body.size());
  wire::writeU16(out, 0, word);
  wire::writeU16(out, 2, static_cast<std::uint16_t>(body.size()));
  std::copy(body.begin(), body.end(), out.begin() + kKeRecordHeaderSize);
  return out;
}

// The records every good KE response carries: End of Message, next protocol NTPv4
// and AEAD 15, each critical.
inline const Bytes kEnd = record(0x8000, {});
inline const Bytes kNtp = record(0x8001, hex("0000"));
inline const Bytes kSiv = record(0x8004, hex("000f"));

inline Bytes cookieOf(std::size_t size, unsigned char fill) {
  return Bytes(size, fill);
}

inline AeadKey keyOf(unsigned char fill) {
  AeadKey key;
  key.fill(fill);
  return key;
}

// A reply as chronyd builds one: server header answering T1, the unique identifier
// copied, and an authenticator (16-byte nonce) whose plaintext holds the cookies.
struct ServerReply {
  UniqueId uniqueId{};
  std::vector<Cookie> cookies{cookieOf(100, 0xc1)};
  AeadKey s2c = keyOf(0x52);
  Bytes nonce = Bytes(16, 0x4e);
  Bytes clearFieldsAfterId;  // extra fields between the id and the authenticator
  Bytes plaintextOverride;   // when not empty, sealed in place of the cookie fields
  std::size_t extraPadding = 0;

  Bytes header() const {
    Bytes h(48, 0);
    h[0] = 0x24;  // leap 0, version 4, mode 4
    h[1] = 2;
    h[9] = 0x01;  // root dispersion
    for (std::size_t i = 24; i < 48; ++i) h[i] = static_cast<unsigned char>(i);
    return h;
  }

  Bytes build() const {
    Bytes packet = header();
    appendField(packet, FieldType::UniqueIdentifier, uniqueId);
    packet += clearFieldsAfterId;
    Bytes plaintext = plaintextOverride;
    if (plaintext.empty()) {
      for (const auto& c : cookies) appendField(plaintext, FieldType::Cookie, c);
    }
    Bytes sealed(kAeadTagSize + plaintext.size());
    const ByteView associated[] = {ByteView(packet), ByteView(nonce)};
    seal(s2c, associated, plaintext, sealed);
    Bytes body;
    wire::appendU16(body, static_cast<std::uint16_t>(nonce.size()));
    wire::appendU16(body, static_cast<std::uint16_t>(sealed.size()));
    body += nonce;
    body.resize((body.size() + 3) & ~std::size_t{3}, 0);
    body += sealed;
    body.resize(((body.size() + 3) & ~std::size_t{3}) + extraPadding, 0);
    appendField(packet, FieldType::Authenticator, body);
    return packet;
  }
};

}  // namespace netclock::nts::test
