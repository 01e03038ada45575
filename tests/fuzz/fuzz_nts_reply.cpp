// SPDX-License-Identifier: MIT
// Fuzzes the NTS reply check with arbitrary datagrams, and with datagrams that a
// server sealed and the fuzzer then changed: nothing unsealed is ever authentic.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nts/extension_fields.h"

namespace {

using netclock::nts::AeadKey;
using netclock::nts::ReplyFate;
using netclock::nts::UniqueId;

void require(bool condition) {
  if (!condition) std::abort();
}

// An authentic reply for `id` under `key`, carrying `cookies` 100-byte cookies.
std::vector<unsigned char> sealedReply(const UniqueId& id, const AeadKey& key,
                                       std::size_t cookies) {
  std::vector<unsigned char> packet(48, 0);
  packet[0] = 0x24;
  netclock::nts::appendField(packet, netclock::nts::FieldType::UniqueIdentifier, id);
  std::vector<unsigned char> plaintext;
  for (std::size_t i = 0; i < cookies; ++i) {
    netclock::nts::appendField(plaintext, netclock::nts::FieldType::Cookie,
                               std::vector<unsigned char>(100, static_cast<unsigned char>(i)));
  }
  const std::vector<unsigned char> nonce(16, 0x4e);
  std::vector<unsigned char> sealed(16 + plaintext.size());
  const netclock::nts::ByteView parts[] = {packet, nonce};
  require(netclock::nts::seal(key, parts, plaintext, sealed));
  std::vector<unsigned char> body = {0, 16, static_cast<unsigned char>(sealed.size() >> 8),
                                     static_cast<unsigned char>(sealed.size())};
  body.insert(body.end(), nonce.begin(), nonce.end());
  body.insert(body.end(), sealed.begin(), sealed.end());
  netclock::nts::appendField(packet, netclock::nts::FieldType::Authenticator, body);
  return packet;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  UniqueId id;
  id.fill(0x75);
  AeadKey key;
  key.fill(0x52);

  // The raw bytes: no key material is in them, so they can never be authentic.
  const auto raw = netclock::nts::verifyReply({data, size}, id, key);
  require(raw.fate != ReplyFate::Authentic);
  require(raw.cookies.empty());
  require(netclock::nts::replyFateName(raw.fate)[0] != '\0');

  // A sealed reply with the fuzzer's bytes XOR-ed in from an offset: authentic only
  // if nothing changed.
  if (size < 3) return 0;
  auto reply = sealedReply(id, key, data[0] % 9);
  const std::size_t at = data[1] % reply.size();
  bool changed = false;
  for (std::size_t i = 2; i < size && at + i - 2 < reply.size(); ++i) {
    reply[at + i - 2] ^= data[i];
    changed = changed || data[i] != 0;
  }
  const auto verified = netclock::nts::verifyReply(reply, id, key);
  require((verified.fate == ReplyFate::Authentic) == !changed);
  if (!changed) require(verified.cookies.size() == std::min<std::size_t>(data[0] % 9, 8));
  return 0;
}
