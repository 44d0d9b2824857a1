// Document keys and the sealed envelope of vault entries.
#include "dovecask_core/entries.hpp"

#include <cstring>

#include "base/crypto/hash.hpp"
#include "base/secret_codec.hpp"

namespace dovecask::core {
namespace {

// Computes the document key that a vault entry is stored under, and seals and opens the entry
// itself in a versioned envelope. The MAC key and the record key both come from the MetaKey secret
// under different labels and are derived afresh for each call, so no derived key is kept as state.
// The document key enters the seal as associated data, which binds an envelope to the place it was
// sealed for. Opening proves that binding; the checked open also recomputes the key from the
// decoded content and refuses an entry that belongs elsewhere.
RecordError key_error(KeyError e) { return RecordError(RecordError::Key, std::move(e)); }

std::expected<SecretBytes, RecordError> derive(const MetaKey& meta, std::string_view label) {
  auto k = meta.secret().derive(label);
  if (!k) return std::unexpected(key_error(k.error()));
  return std::move(*k);
}

// Builds the 51 bytes of associated data, 19 of prefix and 32 of document key. A shorter key would
// leave zeros at the end, so open_entry refuses other lengths before it calls this.
std::array<uint8_t, 19 + 32> record_ad(std::span<const uint8_t> doc_key) {
  std::array<uint8_t, 19 + 32> ad{};
  // The sizes and the offset below are literals, so a prefix of another length has to stop the
  // build.
  static_assert(kAdRecordPrefix.size() == 19);
  std::memcpy(ad.data(), kAdRecordPrefix.data(), kAdRecordPrefix.size());
  std::memcpy(ad.data() + 19, doc_key.data(), std::min<size_t>(doc_key.size(), 32));
  return ad;
}

}  // namespace

// The HMAC input is prefix, kind, slash, id; for a 16-byte file id that is 18 + 4 + 1 + 16 = 39
// bytes. The kinds used here contain no slash, so the separator marks where the kind ends.
std::expected<EntryKey, RecordError> MetaKey::entry_key(std::span<const uint8_t> kind,
                                                        std::span<const uint8_t> id) const {
  auto mac_key = derive(*this, kLabelEntryMac);
  if (!mac_key) return std::unexpected(mac_key.error());
  static constexpr uint8_t kSlash = '/';
  base::crypto::HmacSha256 mac(mac_key->bytes());
  mac.update(label_bytes(kEntryKeyPrefix)).update(kind).update({&kSlash, 1}).update(id);
  return mac.finish();
}

std::expected<EntryKey, RecordError> MetaKey::file_entry_key(const FileId& id) const {
  return entry_key(label_bytes(kEntryKindFile), id.bytes());
}
std::expected<EntryKey, RecordError> MetaKey::folder_entry_key(const FolderId& id) const {
  return entry_key(label_bytes(kEntryKindFolder), id.bytes());
}
std::expected<EntryKey, RecordError> MetaKey::cert_entry_key(std::span<const uint8_t, 32> device) const {
  return entry_key(label_bytes(kEntryKindCert), device);
}
std::expected<EntryKey, RecordError> MetaKey::revocation_entry_key(std::span<const uint8_t, 32> device) const {
  return entry_key(label_bytes(kEntryKindRevocation), device);
}

// A body that is not a folder is taken to be a file, so a further kind of body needs its own
// branch before the dereference.
std::expected<EntryKey, RecordError> MetaKey::expected_entry_key(const RecordBody& body) const {
  if (auto* f = body.folder()) return folder_entry_key(f->id);
  return file_entry_key(body.file()->file_id);
}

// Works from the ids the entry itself claims and verifies no signature. A match says that the
// entry sits under the key it names, not who wrote it.
std::expected<EntryKey, RecordError> MetaKey::expected_entry_key(const VaultEntry& entry) const {
  if (auto* r = std::get_if<SignedRecord>(&entry.value)) {
    auto body = RecordBody::decode(r->body);
    if (!body) return std::unexpected(body.error());
    return expected_entry_key(*body);
  }
  if (auto* c = std::get_if<SignedDeviceCert>(&entry.value)) {
    auto device = c->claimed_device();
    if (!device) return std::unexpected(RecordError(RecordError::Identity, device.error()));
    return cert_entry_key(device->bytes());
  }
  // std::get throws if the variant holds another type, so a new alternative needs a branch above
  // this line.
  auto device = std::get<SignedDeviceRevocation>(entry.value).claimed_device();
  if (!device) return std::unexpected(RecordError(RecordError::Identity, device.error()));
  return revocation_entry_key(device->bytes());
}

// Does not compare doc_key with the entry's own id, so the caller must pass the matching key.
std::expected<std::vector<uint8_t>, RecordError> MetaKey::seal_entry(std::span<const uint8_t, 32> doc_key,
                                                                     const VaultEntry& entry) const {
  auto record_key = derive(*this, kLabelRecordEnc);
  if (!record_key) return std::unexpected(record_key.error());
  // Written once into a buffer of its exact size, which is zeroed when released.
  const auto plain = base::encode_secret([&](base::codec::Writer& w) { entry.encode(w); });
  // Envelope: 1 + 24 + varint + ciphertext; refuse before sealing what cannot fit.
  const size_t ct_len = plain.size() + SealedBox::kTagSize;
  // With a 3-byte length, 65492 plain bytes give 1 + 24 + 3 + 65508 = 65536 and still fit; one
  // more is refused.
  if (1 + SealedBox::kNonceSize + base::codec::varint_size(ct_len) + ct_len > kMaxEntryBytes)
    return std::unexpected(RecordError::TooLarge);
  auto box = SealedBox::seal(record_key->bytes(), record_ad(doc_key), plain.bytes());
  if (!box) return std::unexpected(key_error(box.error()));
  std::vector<uint8_t> out;
  out.reserve(1 + SealedBox::kNonceSize + 3 + box->ciphertext.size());
  out.push_back(kEntryVersion);
  base::codec::Writer ow(out);
  box->encode(ow);
  return out;
}

std::expected<VaultEntry, RecordError> MetaKey::open_entry(std::span<const uint8_t> doc_key,
                                                           std::span<const uint8_t> value) const {
  if (value.size() > kMaxEntryBytes) return std::unexpected(RecordError::TooLarge);
  base::codec::Reader r(value);
  auto version = r.byte();
  if (!version) return std::unexpected(RecordError(RecordError::Encoding, version.error()));
  auto box = SealedBox::decode(r);
  if (!box) return std::unexpected(RecordError(RecordError::Encoding, box.error()));
  // Judged after the box has parsed, so a truncated value reports an encoding error whatever its
  // version byte says.
  if (*version != kEntryVersion) return std::unexpected(RecordError::unsupported_version(*version));
  // Every key this module makes is 32 bytes; anything else cannot have sealed the value.
  if (doc_key.size() != 32) return std::unexpected(key_error(KeyError::Unwrap));
  auto record_key = derive(*this, kLabelRecordEnc);
  if (!record_key) return std::unexpected(record_key.error());
  auto plain = box->open(record_key->bytes(), record_ad(doc_key));
  if (!plain) return std::unexpected(key_error(plain.error()));
  return VaultEntry::decode(plain->bytes());
}

std::expected<VaultEntry, RecordError> MetaKey::open_entry_checked(std::span<const uint8_t> doc_key,
                                                                   std::span<const uint8_t> value) const {
  auto entry = open_entry(doc_key, value);
  if (!entry) return entry;
  auto expected = expected_entry_key(*entry);
  if (!expected) return std::unexpected(expected.error());
  if (!base::ct_equal(*expected, doc_key)) return std::unexpected(RecordError::inconsistent(kInconsistentEntryKey));
  return entry;
}

}  // namespace dovecask::core
