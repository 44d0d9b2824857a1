// File manifests, folder records, record signatures and vault entries.
#include "dovecask_core/records.hpp"

#include <cstring>

#include "base/secret_codec.hpp"
#include "base/text.hpp"

namespace dovecask::core {
namespace {

using base::codec::Reader;
using base::codec::Writer;

// Codec errors travel unchanged through the nested decoders and are wrapped here, where a decoder
// that starts from a byte span reports to its caller as a RecordError.
RecordError record_encoding(base::AnyError cause) { return RecordError(RecordError::Encoding, std::move(cause)); }
RecordError record_key_error(KeyError e) { return RecordError(RecordError::Key, std::move(e)); }

// prefix || the 16 raw id bytes
template <size_t N>
std::array<uint8_t, N + 16> id_ad(std::string_view prefix, const std::array<uint8_t, 16>& id) {
  // N is the length of the prefix, so the prefix must hold at least N bytes; the callers below
  // take N from the same constant they pass. The id has a fixed width, so no separator or length
  // is needed: a prefix of 20 bytes would give 36 bytes, with the id at offset 20.
  std::array<uint8_t, N + 16> ad;
  std::memcpy(ad.data(), prefix.data(), N);
  std::memcpy(ad.data() + N, id.data(), 16);
  return ad;
}
// Sealing and opening both go through these helpers, because a box has to be opened with the same
// bytes it was sealed with. They tie a box to its purpose and its id, so a box moved to another
// record does not open there.
auto info_ad(const FileId& id) { return id_ad<kAdFileInfoPrefix.size()>(kAdFileInfoPrefix, id.bytes()); }
auto thumbnail_ad(const FileId& id) { return id_ad<kAdThumbnailPrefix.size()>(kAdThumbnailPrefix, id.bytes()); }
auto folder_name_ad(const FolderId& id) {
  return id_ad<kAdFolderNamePrefix.size()>(kAdFolderNamePrefix, id.bytes());
}

std::expected<SecretBytes, RecordError> file_metadata_key(const FolderKey& folder_key, const SealedBox& wrapped,
                                                          const FileId& id) {
  // Two steps lead from the folder key to the metadata key: unwrap the file's own key, then derive
  // from it under a label. The file information and the thumbnail share the result; it is
  // recomputed on demand and is not a field of the manifest.
  auto dek = folder_key.unwrap_file_dek(wrapped, id);
  if (!dek) return std::unexpected(record_key_error(dek.error()));
  auto meta = dek->derive(kLabelFileMeta);
  if (!meta) return std::unexpected(record_key_error(meta.error()));
  return std::move(*meta);
}

// A counted string that must be valid UTF-8.
std::expected<std::string, RecordError> read_string(Reader& r) {
  auto b = r.bytes();
  if (!b) return std::unexpected(record_encoding(b.error()));
  std::string s(b->begin(), b->end());
  if (!base::is_valid_utf8(s)) return std::unexpected(record_encoding(base::AnyError("string is not valid UTF-8")));
  return s;
}

// T has to be named at the call, since it appears only in the return type. The error stays a
// CodecError so that decoders can nest.
template <class T>
base::codec::Result<T> fail(base::codec::CodecError e) {
  return std::unexpected(std::move(e));
}

}  // namespace

std::string_view describe(RecordErrorKind kind) {
  switch (kind) {
    case RecordErrorKind::Key: return "";       // shows the KeyError unchanged
    case RecordErrorKind::Identity: return "";  // shows the IdentityError unchanged
    case RecordErrorKind::Encoding: return "record encoding error";
    case RecordErrorKind::UnsupportedVersion: return "unsupported record version";
    case RecordErrorKind::TooLarge: return "record too large";
    // The limit is spelled out as text here while create() checks kMaxThumbnailBytes, so a change
    // to one needs a change to the other.
    case RecordErrorKind::ThumbnailTooLarge: return "thumbnail is larger than 20440 bytes";
    case RecordErrorKind::Inconsistent: return "inconsistent record";
  }
  // Reached only by a value outside the listed enumerators. The switch has no default, which lets
  // the compiler warn when a new kind is not handled.
  return "record error";
}

RecordError RecordError::unsupported_version(uint8_t version) {
  // to_string takes the byte as an integer, so version 2 reads "2" and not a control character.
  return RecordError(UnsupportedVersion, "unsupported record version " + std::to_string(version));
}

RecordError RecordError::inconsistent(std::string_view what) {
  return RecordError(Inconsistent, "inconsistent record: " + std::string(what));
}

// --- FileInfo ---

namespace {
// Replaces a field's text, wiping the old text first so that a buffer freed by the assignment holds nothing.
void replace_text(std::string& field, std::string_view with) {
  // The field is cleared before `with` is read, so `with` must not point into the same field.
  base::secure_clear(field);
  field.assign(with);
}
void clear_tags(std::vector<std::string>& tags) {
  // The strings are wiped one by one first: clearing the vector alone would release their buffers
  // with the text still in them.
  for (auto& t : tags) base::secure_clear(t);
  tags.clear();
}
}  // namespace

FileInfo::FileInfo(const FileInfo&) = default;
// The declared destructor suppresses the implicit moves. Without this line, moving a FileInfo
// would silently copy it and leave a second plaintext to wipe.
FileInfo::FileInfo(FileInfo&& o) noexcept = default;
FileInfo& FileInfo::operator=(const FileInfo& o) {
  if (this != &o) {
    // The default assignment could free or overwrite the old buffers without wiping them, so the
    // fields are replaced by hand. A field added to FileInfo must be added here, in the move
    // assignment and in wipe().
    replace_text(name, o.name);
    replace_text(mime, o.mime);
    clear_tags(tags);
    tags = o.tags;
    replace_text(text, o.text);
  }
  return *this;
}
FileInfo& FileInfo::operator=(FileInfo&& o) noexcept {
  if (this != &o) {
    // Wiping comes first because the string moves below may release the old buffers. The
    // self-check matters: without it, assigning an object to itself would erase it.
    wipe();
    name = std::move(o.name);
    mime = std::move(o.mime);
    tags = std::move(o.tags);
    text = std::move(o.text);
  }
  return *this;
}
FileInfo::~FileInfo() { wipe(); }

void FileInfo::wipe() {
  base::secure_clear(name);
  base::secure_clear(mime);
  clear_tags(tags);
  base::secure_clear(text);
}

// The copy is a temporary, so the call picks the && overload below and does not recurse. The
// original stays unchanged; the same holds for the other two pairs.
FileInfo FileInfo::with_mime(std::string_view m) const& { return FileInfo(*this).with_mime(m); }
FileInfo FileInfo::with_mime(std::string_view m) && {
  replace_text(mime, m);
  return std::move(*this);
}
FileInfo FileInfo::with_tags(std::vector<std::string> t) const& { return FileInfo(*this).with_tags(std::move(t)); }
FileInfo FileInfo::with_tags(std::vector<std::string> t) && {
  clear_tags(tags);
  tags = std::move(t);
  return std::move(*this);
}
FileInfo FileInfo::with_text(std::string_view t) const& { return FileInfo(*this).with_text(t); }
FileInfo FileInfo::with_text(std::string_view t) && {
  // Text that is too long is shortened without an error, and the cut falls between characters: if
  // the limit lands on the second byte of a three-byte character, the whole character is dropped.
  // Name, mime and tags are not limited here.
  replace_text(text, base::cut_at_char_boundary(t, kMaxFileInfoText));
  return std::move(*this);
}

void FileInfo::encode(Writer& w) const {
  // decode() reads in exactly this order. With the tags "a" and "b" the sequence is name, mime, 2,
  // "a", "b", text.
  w.str(name);
  w.str(mime);
  w.varint(tags.size());
  for (const auto& t : tags) w.str(t);
  w.str(text);
}

std::expected<FileInfo, RecordError> FileInfo::decode(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  // Filled field by field, so that on an early error return the destructor wipes what has been
  // read so far.
  FileInfo info;
  auto name = read_string(r);
  if (!name) return std::unexpected(name.error());
  info.name = std::move(*name);
  auto mime = read_string(r);
  if (!mime) return std::unexpected(mime.error());
  info.mime = std::move(*mime);
  auto count = r.count(1);
  if (!count) return std::unexpected(record_encoding(count.error()));
  // Room for the tags is made at once. Growing step by step would move them to a new array and
  // free the old one, which may still hold the characters of short tags stored inside the string
  // objects.
  info.tags.reserve(*count);
  for (size_t i = 0; i < *count; ++i) {
    auto tag = read_string(r);
    if (!tag) return std::unexpected(tag.error());
    info.tags.push_back(std::move(*tag));
  }
  auto text = read_string(r);
  if (!text) return std::unexpected(text.error());
  info.text = std::move(*text);
  return info;
}

// --- FileManifest ---

std::expected<FileManifest, RecordError> FileManifest::create(const FolderKey& folder_key, const FolderId& folder_id,
                                                              const ImportedFile& file, const FileInfo& info,
                                                              std::optional<std::span<const uint8_t>> thumbnail,
                                                              uint64_t now_ms, const DevicePublicKey& device) {
  // The key comes first: a wrong folder key is the answer whatever else is wrong.
  auto meta = file_metadata_key(folder_key, file.wrapped_key, file.file_id);
  if (!meta) return std::unexpected(meta.error());

  FileManifest m;
  {
    // Written once into a buffer of its exact size, which is zeroed when released.
    const auto plain = base::encode_secret([&](Writer& w) { info.encode(w); });
    // Sealed under the metadata key and bound to the file id, which is why read_info() needs the
    // same wrapped key and file id that are copied into the manifest below.
    auto sealed = SealedBox::seal(meta->bytes(), info_ad(file.file_id), plain.bytes());
    if (!sealed) return std::unexpected(record_key_error(sealed.error()));
    m.info = std::move(*sealed);
  }
  // A thumbnail of exactly the limit is accepted. An empty span is still a thumbnail: it is sealed
  // and later read back as present with no bytes, unlike nullopt.
  if (thumbnail && thumbnail->size() > kMaxThumbnailBytes) return std::unexpected(RecordError::ThumbnailTooLarge);
  if (thumbnail) {
    auto sealed = SealedBox::seal(meta->bytes(), thumbnail_ad(file.file_id), *thumbnail);
    if (!sealed) return std::unexpected(record_key_error(sealed.error()));
    m.thumbnail = std::move(*sealed);
  }
  // verify() accepts only version 1 for a manifest, so the two places must change together.
  m.version = 1;
  m.file_id = file.file_id;
  m.folder_id = folder_id;
  m.blob_hash = file.blob_hash;
  m.size = file.size;
  m.stored_size = file.stored_size;
  m.wrapped_key = file.wrapped_key;
  m.modified_at = now_ms;
  m.modified_by = device;
  return m;
}

std::expected<SecretBytes, RecordError> FileManifest::metadata_key(const FolderKey& folder_key) const {
  return file_metadata_key(folder_key, wrapped_key, file_id);
}

std::expected<FileInfo, RecordError> FileManifest::read_info(const FolderKey& folder_key) const {
  auto meta = metadata_key(folder_key);
  if (!meta) return std::unexpected(meta.error());
  auto plain = info.open(meta->bytes(), info_ad(file_id));
  if (!plain) return std::unexpected(record_key_error(plain.error()));
  // A wrong key shows up as a Key error from the steps above; an Encoding error from here means
  // that the box opened but its content did not parse.
  return FileInfo::decode(plain->bytes());
}

std::expected<std::optional<base::SecretVec>, RecordError> FileManifest::read_thumbnail(
    const FolderKey& folder_key) const {
  // Having no thumbnail is a success with an empty optional. The folder key is not tried in this
  // case, so the result says nothing about whether it fits.
  if (!thumbnail) return std::optional<base::SecretVec>{};
  auto meta = metadata_key(folder_key);
  if (!meta) return std::unexpected(meta.error());
  auto plain = thumbnail->open(meta->bytes(), thumbnail_ad(file_id));
  if (!plain) return std::unexpected(record_key_error(plain.error()));
  return std::optional<base::SecretVec>(std::move(*plain));
}

FileManifest FileManifest::reattributed(const DevicePublicKey& device) const {
  // Only the device changes; modified_at and the sealed boxes stay as they are, so the folder key
  // still opens them. sign() refuses a manifest whose modified_by is not the signer, so another
  // device calls this before signing.
  FileManifest m = *this;
  m.modified_by = device;
  return m;
}

ImportedFile FileManifest::imported_file() const {
  // Gives back the input that create() takes, so new information can be sealed for the same blob
  // under the same file key.
  return ImportedFile{wrapped_key, file_id, blob_hash, size, stored_size};
}

void FileManifest::encode(Writer& w) const {
  // These bytes are what gets signed and stored, and decode() mirrors them step by step. Ids are
  // written raw because their length is fixed; the thumbnail is preceded by a flag and written
  // only when there is one.
  w.byte(version);
  w.raw(file_id.bytes());
  w.raw(folder_id.bytes());
  blob_hash.encode(w);
  w.varint(size);
  w.varint(stored_size);
  wrapped_key.encode(w);
  info.encode(w);
  w.boolean(thumbnail.has_value());
  if (thumbnail) thumbnail->encode(w);
  w.varint(modified_at);
  w.raw(modified_by.bytes());
}

base::codec::Result<FileManifest> FileManifest::decode(Reader& r) {
  FileManifest m;
  auto version = r.byte();
  if (!version) return fail<FileManifest>(version.error());
  // Kept without judging it; verify() refuses other versions once the whole manifest has been
  // decoded.
  m.version = *version;
  auto fid = r.array<16>();
  if (!fid) return fail<FileManifest>(fid.error());
  m.file_id = FileId::from_bytes(*fid);
  auto did = r.array<16>();
  if (!did) return fail<FileManifest>(did.error());
  m.folder_id = FolderId::from_bytes(*did);
  auto hash = pemu::blobs::Hash::decode(r);
  if (!hash) return fail<FileManifest>(hash.error());
  m.blob_hash = *hash;
  auto size = r.varint();
  if (!size) return fail<FileManifest>(size.error());
  m.size = *size;
  auto stored = r.varint();
  if (!stored) return fail<FileManifest>(stored.error());
  m.stored_size = *stored;
  auto wrapped = SealedBox::decode(r);
  if (!wrapped) return fail<FileManifest>(wrapped.error());
  m.wrapped_key = std::move(*wrapped);
  auto info = SealedBox::decode(r);
  if (!info) return fail<FileManifest>(info.error());
  m.info = std::move(*info);
  auto has_thumb = r.boolean();
  if (!has_thumb) return fail<FileManifest>(has_thumb.error());
  if (*has_thumb) {
    auto thumb = SealedBox::decode(r);
    if (!thumb) return fail<FileManifest>(thumb.error());
    m.thumbnail = std::move(*thumb);
  }
  auto at = r.varint();
  if (!at) return fail<FileManifest>(at.error());
  m.modified_at = *at;
  auto by = r.array<32>();
  if (!by) return fail<FileManifest>(by.error());
  m.modified_by = DevicePublicKey(*by);
  return m;
}

// --- FolderRecord ---

namespace {
std::expected<SecretBytes, RecordError> folder_name_key(const FolderKey& key) {
  // The name is sealed under a derived key and not under the folder key itself, which keeps the
  // two uses apart.
  auto k = key.secret().derive(kLabelFolderNameKey);
  if (!k) return std::unexpected(record_key_error(k.error()));
  return std::move(*k);
}
}  // namespace

std::expected<FolderRecord, RecordError> FolderRecord::create(const FolderRootKey& root, const FolderId& id,
                                                              const FolderKey& key, std::string_view name,
                                                              uint64_t now_ms) {
  // An overlong name is shortened at a character boundary, not refused.
  const std::string_view cut = base::cut_at_char_boundary(name, kMaxFolderNameBytes);
  auto name_key = folder_name_key(key);
  if (!name_key) return std::unexpected(name_key.error());
  auto sealed = SealedBox::seal(name_key->bytes(), folder_name_ad(id), label_bytes(cut));
  if (!sealed) return std::unexpected(record_key_error(sealed.error()));
  // The folder key protects the name and the root key protects the folder key. A holder of the
  // root gets to the name through folder_key() and then read_name().
  auto wrapped = root.wrap_folder_key(key);
  if (!wrapped) return std::unexpected(record_key_error(wrapped.error()));
  // The wrapped key and the name have the same type, so swapping them would still compile; the
  // order must follow the struct's fields.
  return FolderRecord{id, std::move(*wrapped), std::move(*sealed), now_ms};
}

std::expected<base::SecretString, RecordError> FolderRecord::read_name(const FolderKey& key) const {
  auto name_key = folder_name_key(key);
  if (!name_key) return std::unexpected(name_key.error());
  auto plain = name.open(name_key->bytes(), folder_name_ad(id));
  if (!plain) return std::unexpected(record_key_error(plain.error()));
  base::SecretString text(std::move(*plain));
  // create() only cuts the name, so whether it is valid UTF-8 is checked here, after opening.
  if (!base::is_valid_utf8(text.view())) return std::unexpected(RecordError::inconsistent(kInconsistentFolderName));
  return text;
}

std::expected<FolderKey, RecordError> FolderRecord::folder_key(const FolderRootKey& root) const {
  auto k = root.unwrap_folder_key(wrapped_key);
  if (!k) return std::unexpected(record_key_error(k.error()));
  return std::move(*k);
}

void FolderRecord::encode(Writer& w) const {
  // Unlike a manifest, a folder record carries no version byte of its own.
  w.raw(id.bytes());
  wrapped_key.encode(w);
  name.encode(w);
  w.varint(created_at);
}

base::codec::Result<FolderRecord> FolderRecord::decode(Reader& r) {
  FolderRecord f;
  auto id = r.array<16>();
  if (!id) return fail<FolderRecord>(id.error());
  f.id = FolderId::from_bytes(*id);
  auto wrapped = SealedBox::decode(r);
  if (!wrapped) return fail<FolderRecord>(wrapped.error());
  f.wrapped_key = std::move(*wrapped);
  auto name = SealedBox::decode(r);
  if (!name) return fail<FolderRecord>(name.error());
  f.name = std::move(*name);
  auto at = r.varint();
  if (!at) return fail<FolderRecord>(at.error());
  f.created_at = *at;
  return f;
}

// --- RecordBody ---

void RecordBody::encode(Writer& w) const {
  // The tag is the position in the variant: 0 for a folder record, 1 for a file manifest.
  // Reordering the alternatives would change the meaning of stored and signed bytes.
  w.variant(value.index());
  std::visit([&](const auto& v) { v.encode(w); }, value);
}

std::vector<uint8_t> RecordBody::to_bytes() const {
  Writer w;
  encode(w);
  return w.take();
}

std::expected<RecordBody, RecordError> RecordBody::decode(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  // Anything but 0 is read as a manifest below, so this relies on the reader to refuse tags of 2
  // and above.
  auto tag = r.variant(2);
  if (!tag) return std::unexpected(record_encoding(tag.error()));
  if (*tag == 0) {
    auto f = FolderRecord::decode(r);
    if (!f) return std::unexpected(record_encoding(f.error()));
    return RecordBody{std::move(*f)};
  }
  auto m = FileManifest::decode(r);
  if (!m) return std::unexpected(record_encoding(m.error()));
  return RecordBody{std::move(*m)};
}

// --- SignedRecord ---

std::expected<SignedRecord, RecordError> SignedRecord::sign(const RecordBody& body, const DeviceSigningKey& key) {
  const DevicePublicKey signer = key.public_key();
  // file() gives null for a folder record, which names no device and so has nothing to compare.
  // Checking here keeps a device from signing a manifest that verify() would reject.
  if (auto* m = body.file(); m && m->modified_by != signer)
    return std::unexpected(RecordError::inconsistent(kInconsistentModifiedBy));
  SignedRecord out;
  out.version = 1;
  out.signer = signer;
  // The encoded bytes are stored as signed, so that verify() checks them directly and does not
  // depend on encoding the body again.
  out.body = body.to_bytes();
  auto sig = key.sign(kLabelRecordSignature, out.body);
  out.signature.assign(sig.begin(), sig.end());
  return out;
}

std::expected<RecordBody, RecordError> SignedRecord::verify() const {
  if (version != 1) return std::unexpected(RecordError::unsupported_version(version));
  // The signature is checked before the body is parsed, so bytes that the signer did not sign do
  // not reach the decoder.
  if (auto v = verify_ed25519(signer.bytes(), kLabelRecordSignature, body, signature); !v)
    return std::unexpected(RecordError(RecordError::Identity, v.error()));
  auto decoded = RecordBody::decode(body);
  if (!decoded) return decoded;
  if (auto* m = decoded->file()) {
    // A valid signature shows only who signed; this also makes the device named inside the
    // manifest the same one.
    if (m->modified_by != signer) return std::unexpected(RecordError::inconsistent(kInconsistentModifiedBy));
    if (m->version != 1) return std::unexpected(RecordError::unsupported_version(m->version));
  }
  return decoded;
}

void SignedRecord::encode(Writer& w) const {
  w.byte(version);
  w.raw(signer.bytes());
  // Body and signature vary in length as far as the format goes, so they are written with a count,
  // unlike the signer's 32 raw bytes.
  w.bytes(body);
  w.bytes(signature);
}

base::codec::Result<SignedRecord> SignedRecord::decode(Reader& r) {
  // Decoding checks the layout only. The version, the signature and the body are left to verify(),
  // which has to succeed before the content is used.
  SignedRecord s;
  auto version = r.byte();
  if (!version) return fail<SignedRecord>(version.error());
  s.version = *version;
  auto signer = r.array<32>();
  if (!signer) return fail<SignedRecord>(signer.error());
  s.signer = DevicePublicKey(*signer);
  auto body = r.bytes();
  if (!body) return fail<SignedRecord>(body.error());
  s.body.assign(body->begin(), body->end());
  auto sig = r.bytes();
  if (!sig) return fail<SignedRecord>(sig.error());
  s.signature.assign(sig->begin(), sig->end());
  return s;
}

// --- VaultEntry ---

void VaultEntry::encode(Writer& w) const {
  // As in RecordBody, the position in the variant is the stored tag, so alternatives must keep
  // their places.
  w.variant(value.index());
  std::visit([&](const auto& v) { v.encode(w); }, value);
}

std::expected<VaultEntry, RecordError> VaultEntry::decode(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  auto tag = r.variant(3);
  if (!tag) return std::unexpected(record_encoding(tag.error()));
  switch (*tag) {
    case 0: {
      auto s = SignedRecord::decode(r);
      if (!s) return std::unexpected(record_encoding(s.error()));
      return VaultEntry{std::move(*s)};
    }
    case 1: {
      auto c = SignedDeviceCert::decode(r);
      if (!c) return std::unexpected(record_encoding(c.error()));
      return VaultEntry{std::move(*c)};
    }
    // Tag 2, a revocation. It is the default so that every path returns; larger tags are left to
    // the reader's limit of 3 above.
    default: {
      auto v = SignedDeviceRevocation::decode(r);
      if (!v) return std::unexpected(record_encoding(v.error()));
      return VaultEntry{std::move(*v)};
    }
  }
}

}  // namespace dovecask::core
