// Link secrets and HPKE-sealed pairing bundles.
#include "dovecask_core/sealing.hpp"

#include <cstring>

#include "base/crypto/hpke.hpp"
#include "base/endian.hpp"
#include "base/random.hpp"
#include "base/secret_codec.hpp"
#include "base/text.hpp"

namespace dovecask::core {
namespace {

// Derives the secrets a member device holds and carries them to a joining device in a sealed
// bundle. The joining device generates a KemSecretKey and sends its public half in a
// PairingRequest; the existing device answers with seal_for, which encodes the bundle and seals it
// to that key. The joining device then calls open, which decrypts, decodes and verifies its
// certificate, in that order. Both ends must use the same device key, context, info label and
// field order, or opening fails.
constexpr uint8_t kBundleVersion = 1;

void put_u32_be(std::vector<uint8_t>& out, uint32_t v) {
  const auto be = base::endian::to_be(v);
  out.insert(out.end(), be.begin(), be.end());
}

// BundleWire: version, account, folder root key, meta key, cert, certs, ticket. Written once into a buffer of
// its exact size that is wiped when released: a growth would leave copies of the keys in freed memory.
base::SecretVec encode_bundle(const PairingBundle& b) {
  return base::encode_secret([&](base::codec::Writer& w) {
    w.byte(kBundleVersion);
    // The three keys are written without lengths, so decode_bundle must read 32 bytes for each in
    // this same order.
    w.raw(b.secrets.account.bytes());
    w.raw(b.secrets.folder_root.bytes());
    w.raw(b.secrets.meta.bytes());
    b.cert.encode(w);
    // The count precedes the certificates, since nothing else tells the decoder where the list
    // ends and the ticket begins.
    w.varint(b.certs.size());
    for (const auto& c : b.certs) c.encode(w);
    w.str(b.ticket);
  });
}

std::unexpected<SealError> malformed() { return std::unexpected(SealError(SealError::Malformed)); }

// Reads the fields in the order encode_bundle writes them and turns any failure into Malformed, so
// the caller does not learn which field was wrong.
std::expected<PairingBundle, SealError> decode_bundle(std::span<const uint8_t> bytes) {
  base::codec::Reader r(bytes);
  auto version = r.byte();
  if (!version) return malformed();
  if (*version != kBundleVersion) return malformed();
  auto account = r.raw(32);
  // Each read happens only if the one before succeeded, and a failure is passed along to meta, so
  // the single test below covers all three.
  auto folder_root = account ? r.raw(32) : account;
  auto meta = folder_root ? r.raw(32) : folder_root;
  if (!meta) return malformed();
  auto cert = SignedDeviceCert::decode(r);
  if (!cert) return malformed();
  auto count = r.count(2);
  if (!count) return malformed();
  std::vector<SignedDeviceCert> certs;
  certs.reserve(*count);
  for (size_t i = 0; i < *count; ++i) {
    auto c = SignedDeviceCert::decode(r);
    if (!c) return malformed();
    certs.push_back(std::move(*c));
  }
  auto ticket = r.bytes();
  if (!ticket) return malformed();
  // This view points into the decrypted buffer, which the caller releases; the returned bundle
  // therefore takes its own string.
  std::string_view ticket_text(reinterpret_cast<const char*>(ticket->data()), ticket->size());
  if (!base::is_valid_utf8(ticket_text)) return malformed();
  // Bytes after the ticket are ignored.
  return PairingBundle{std::move(*cert), std::move(certs), std::string(ticket_text),
                       LinkSecrets{AccountPublicKey::from_bytes(account->first<32>()),
                                   FolderRootKey::from_bytes(folder_root->first<32>()),
                                   MetaKey::from_bytes(meta->first<32>())}};
}

}  // namespace

std::string_view describe(SealErrorKind kind) {
  switch (kind) {
    case SealErrorKind::Random: return "system random number generator unavailable";
    case SealErrorKind::Key: return "";       // transparent: the KeyError's own message
    case SealErrorKind::Identity: return "";  // transparent: the IdentityError's own message
    case SealErrorKind::SealFailed: return "sealing failed";
    case SealErrorKind::OpenFailed: return "cannot open: not for this recipient, wrong context, or corrupted";
    case SealErrorKind::Malformed: return "malformed sealed data";
  }
  // Reached only for a value outside the enumeration; the switch has no default, so a compiler can
  // warn when a new kind is not handled.
  return "sealing error";
}

// All three parts come from the one root key: the public key through the signing key, the other
// two by derivation under separate labels. The same root gives the same secrets each time, so
// changing a label would yield keys that no longer match those already in use.
std::expected<LinkSecrets, SealError> LinkSecrets::from_account(const AccountRootKey& root) {
  auto signing = AccountSigningKey::from_root(root);
  if (!signing) return std::unexpected(SealError(SealError::Identity, signing.error()));
  auto folder_root = root.secret().derive(kLabelFolderRoot);
  if (!folder_root) return std::unexpected(SealError(SealError::Key, folder_root.error()));
  auto meta = root.secret().derive(kLabelMeta);
  // On failure the derived folder root key is released, which zeroes it.
  if (!meta) return std::unexpected(SealError(SealError::Key, meta.error()));
  return LinkSecrets{signing->public_key(), FolderRootKey(std::move(*folder_root)), MetaKey(std::move(*meta))};
}

// The offsets follow from the sizes: format at 0, account at 1, folder root key at 33, meta key at
// 65, ending at 97 = kBytes. from_bytes uses the same numbers.
base::SecretArray<LinkSecrets::kBytes> LinkSecrets::to_bytes() const {
  base::SecretArray<kBytes> out;
  out.data()[0] = kFormat;
  std::memcpy(out.data() + 1, account.bytes().data(), 32);
  std::memcpy(out.data() + 33, folder_root.bytes().data(), 32);
  std::memcpy(out.data() + 65, meta.bytes().data(), 32);
  return out;
}

std::expected<LinkSecrets, SealError> LinkSecrets::from_bytes(std::span<const uint8_t> bytes) {
  // The size is tested first, so an empty input never has its first byte read and the fixed ranges
  // below lie within the data.
  if (bytes.size() != kBytes || bytes[0] != kFormat) return std::unexpected(SealError::Malformed);
  return LinkSecrets{AccountPublicKey::from_bytes(bytes.subspan<1, 32>()),
                     FolderRootKey::from_bytes(bytes.subspan<33, 32>()), MetaKey::from_bytes(bytes.subspan<65, 32>())};
}

// Both halves are derived from one random 32-byte seed, so the seed is the only thing drawn from
// the random source.
std::expected<KemSecretKey, SealError> KemSecretKey::generate() {
  base::SecretArray<32> ikm;
  // A failing random source is reported here as Key with a KeyError inside, unlike in seal, which
  // reports it as Random.
  if (auto r = base::random::fill(ikm.mutable_bytes()); !r)
    return std::unexpected(SealError(SealError::Key, KeyError(KeyError::Random, r.error())));
  auto kp = base::crypto::hpke::derive_key_pair(ikm.bytes());
  if (!kp) return std::unexpected(SealError(SealError::Key, KeyError(KeyError::Derive)));
  return KemSecretKey{kp->secret, kp->public_key};
}

PairingRequest PairingRequest::make(const DevicePublicKey& device, std::span<const uint8_t, 32> kem_public,
                                    std::string_view device_name) {
  PairingRequest r;
  r.device = device;
  std::copy(kem_public.begin(), kem_public.end(), r.kem_public.begin());
  r.device_name = std::string(device_name);
  return r;
}

// Only the name needs a length, as both keys have 32 bytes: "Phone" gives 32 + 32 + 1 + 5 = 70
// bytes.
void PairingRequest::encode(base::codec::Writer& w) const {
  w.raw(device.bytes()).raw(kem_public).str(device_name);
}

std::vector<uint8_t> PairingRequest::to_bytes() const {
  base::codec::Writer w;
  encode(w);
  return w.take();
}

// Stops at the first field that fails and returns the reader's own error; bytes after the name are
// left in the reader.
base::codec::Result<PairingRequest> PairingRequest::decode(base::codec::Reader& r) {
  auto device = r.array<32>();
  if (!device) return std::unexpected(device.error());
  auto kem = r.array<32>();
  if (!kem) return std::unexpected(kem.error());
  auto name = r.bytes();
  if (!name) return std::unexpected(name.error());
  PairingRequest req;
  req.device = DevicePublicKey(*device);
  req.kem_public = *kem;
  req.device_name.assign(name->begin(), name->end());
  return req;
}

void SealedKey::encode(base::codec::Writer& w) const { w.raw(enc).bytes(ciphertext); }

std::vector<uint8_t> SealedKey::to_bytes() const {
  base::codec::Writer w;
  encode(w);
  return w.take();
}

base::codec::Result<SealedKey> SealedKey::decode(base::codec::Reader& r) {
  auto enc = r.array<32>();
  if (!enc) return std::unexpected(enc.error());
  auto ct = r.bytes();
  if (!ct) return std::unexpected(ct.error());
  // The ciphertext is copied, so the result does not depend on the reader's buffer.
  return SealedKey{*enc, {ct->begin(), ct->end()}};
}

// The length in front of each part fixes where the device key ends and the context begins. An
// empty context gives 4 + 32 + 4 = 40 bytes. The context length is written in 32 bits and must
// fit.
std::vector<uint8_t> bundle_associated_data(const DevicePublicKey& device, std::span<const uint8_t> context) {
  std::vector<uint8_t> ad;
  ad.reserve(4 + 32 + 4 + context.size());
  put_u32_be(ad, 32);
  ad.insert(ad.end(), device.bytes().begin(), device.bytes().end());
  put_u32_be(ad, static_cast<uint32_t>(context.size()));
  ad.insert(ad.end(), context.begin(), context.end());
  return ad;
}

std::expected<SealedKey, SealError> seal(std::span<const uint8_t, 32> recipient, std::span<const uint8_t> info,
                                         std::span<const uint8_t> associated_data, std::span<const uint8_t> plaintext) {
  uint8_t probe = 0;
  // The byte drawn is not used. Asking for it first shows whether the random source works, so that
  // its failure is reported as Random with its own error before any sealing starts.
  if (auto r = base::random::fill({&probe, 1}); !r) return std::unexpected(SealError(SealError::Random, r.error()));
  base::crypto::hpke::PublicKey pk;
  std::copy(recipient.begin(), recipient.end(), pk.begin());
  auto sealed = base::crypto::hpke::seal(pk, info, associated_data, plaintext);
  if (!sealed) {
    // The source can still fail inside HPKE, and that stays Random too; other failures, such as an
    // unusable recipient key, become SealFailed.
    if (sealed.error() == base::crypto::hpke::HpkeError::Random)
      return std::unexpected(SealError(SealError::Random, sealed.error()));
    return std::unexpected(SealError(SealError::SealFailed));
  }
  return SealedKey{sealed->enc, std::move(sealed->ciphertext)};
}

std::expected<SealedKey, SealError> PairingBundle::seal_for(const PairingRequest& request,
                                                            std::span<const uint8_t> context) const {
  const auto plaintext = encode_bundle(*this);
  // The device key takes part through the associated data, not the plaintext, so the opener must
  // supply the same key to decrypt at all.
  const auto ad = bundle_associated_data(request.device, context);
  return seal(request.kem_public, label_bytes(kHpkeInfoDeviceLink), ad, plaintext.bytes());
}

std::expected<PairingBundle, SealError> PairingBundle::open(const KemSecretKey& kem, const SealedKey& sealed,
                                                            const DevicePublicKey& own_device,
                                                            std::span<const uint8_t> context, uint64_t now) {
  // Rebuilt from the device's own key and context, not from anything received, so a bundle sealed
  // for another device or context fails to decrypt.
  const auto ad = bundle_associated_data(own_device, context);
  base::crypto::hpke::KeyPair recipient;
  recipient.secret = kem.secret;
  recipient.public_key = kem.public_key;
  // The plaintext is a SecretVec: wiped over its whole capacity on every path.
  auto plaintext = base::crypto::hpke::open(recipient, sealed.enc, label_bytes(kHpkeInfoDeviceLink), ad,
                                            sealed.ciphertext);
  // A wrong key, a different context and changed bytes all end in the same failed authentication,
  // so they share one error.
  if (!plaintext) return std::unexpected(SealError::OpenFailed);
  auto bundle = decode_bundle(plaintext->bytes());
  if (!bundle) return std::unexpected(bundle.error());
  // The certificate must be signed by the account whose secrets came with it and must not have
  // expired at `now`.
  auto cert = bundle->cert.verify(bundle->secrets.account, now);
  if (!cert) return std::unexpected(SealError(SealError::Identity, cert.error()));
  // A valid certificate for some other device is useless to this one and is refused as Malformed.
  if (cert->device != own_device) return std::unexpected(SealError::Malformed);
  return bundle;
}

}  // namespace dovecask::core
