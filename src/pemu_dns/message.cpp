// DNS message codec.
#include "pemu_dns/message.hpp"

#include "base/endian.hpp"

#include <unordered_map>

namespace pemu_dns {

// Turns DNS messages into wire bytes and back. encode() drives a Writer that appends to one
// growing buffer and remembers where each name suffix was written, so that later names can point
// back to it. decode() drives a Reader that moves one cursor over the caller's bytes and checks
// each length before reading. Both go through the header, questions, answers, authorities and
// additionals in that order, since nothing but the four header counts tells the sections apart.
// The first error ends either run, and no partial result is returned.
std::string_view describe(MessageErrorKind kind) {
  switch (kind) {
    case MessageErrorKind::Truncated: return "DNS message truncated";
    case MessageErrorKind::LabelTooLong: return "DNS label longer than 63 bytes";
    case MessageErrorKind::NameTooLong: return "DNS name longer than 255 bytes";
    case MessageErrorKind::BadPointer: return "invalid DNS name compression pointer";
    case MessageErrorKind::BadLabelType: return "invalid DNS label type";
    case MessageErrorKind::BadRdata: return "invalid DNS record data";
    case MessageErrorKind::StringTooLong: return "DNS character string longer than 255 bytes";
    case MessageErrorKind::MessageTooLong: return "DNS message longer than 65535 bytes";
    case MessageErrorKind::EmptyLabel: return "empty DNS label";
  }
  return "DNS message error";
}

// Splitting keeps empty pieces: "a..b" becomes "a", "", "b", which encode() later refuses with
// EmptyLabel. Only one final dot is dropped, so ".." still gives two empty labels. No length is
// checked here.
Name Name::from_text(std::string_view text) {
  Name n;
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.empty()) return n;
  for (;;) {
    const auto dot = text.find('.');
    n.labels.emplace_back(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return n;
}

// Dots inside a label are not escaped, so a decoded label that holds a dot does not survive a trip
// through text() and from_text().
std::string Name::text() const {
  std::string out;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i != 0) out += '.';
    out += labels[i];
  }
  return out;
}

namespace {

// Builds one message. The suffix offsets count from the start of out, so out must begin with the
// message header and bytes already written must not move.
class Writer {
 public:
  std::vector<std::uint8_t> out;

  // High byte first, as DNS puts its integers on the wire: 0x1234 becomes 0x12, 0x34.
  void u16(std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }

  std::expected<void, MessageError> name(const Name& n) {
    // Starts at 1 for the root's zero byte. The limit applies to the uncompressed length, so a
    // name that would shrink to a pointer is still refused when too long. All checks run before
    // the first byte is written.
    std::size_t wire = 1;
    for (const auto& l : n.labels) {
      if (l.empty()) return std::unexpected(MessageError::EmptyLabel);
      if (l.size() > kMaxLabelLen) return std::unexpected(MessageError::LabelTooLong);
      wire += 1 + l.size();
    }
    if (wire > kMaxNameLen) return std::unexpected(MessageError::NameTooLong);
    // The wire form of every suffix, longest first; the first one seen before is replaced by a pointer.
    for (std::size_t i = 0; i < n.labels.size(); ++i) {
      // With "a.example.test" at offset 12, the suffixes are recorded at 12, 14 and 22. A later
      // "b.example.test" writes its own label "b" and then 0xc00e, a pointer to 14. A pointer ends
      // the name, so no zero byte follows it.
      const std::string key = suffix_key(n, i);
      if (auto it = offsets_.find(key); it != offsets_.end()) {
        u16(static_cast<std::uint16_t>(0xc000 | it->second));
        return {};
      }
      // A pointer has 14 bits for the offset, so suffixes that start at 0x4000 or later are
      // written out but cannot be targets. Without this test the offset would run into the two
      // marker bits.
      if (out.size() < 0x4000) offsets_.emplace(key, static_cast<std::uint16_t>(out.size()));
      out.push_back(static_cast<std::uint8_t>(n.labels[i].size()));
      out.insert(out.end(), n.labels[i].begin(), n.labels[i].end());
    }
    out.push_back(0);
    return {};
  }

  std::expected<void, MessageError> record(const Record& r) {
    if (auto ok = name(r.name); !ok) return ok;
    u16(r.type);
    u16(r.klass);
    u32(r.ttl);
    // The data length is known only once the data is written, so two zero bytes hold its place and
    // are filled in below.
    const std::size_t len_at = out.size();
    u16(0);
    if (auto* a = std::get_if<std::array<std::uint8_t, 4>>(&r.data)) {
      out.insert(out.end(), a->begin(), a->end());
    } else if (auto* a6 = std::get_if<std::array<std::uint8_t, 16>>(&r.data)) {
      out.insert(out.end(), a6->begin(), a6->end());
    } else if (auto* t = std::get_if<TxtData>(&r.data)) {
      for (const auto& s : t->strings) {
        // A string's length goes in a single byte. 256 would be stored as 0 and its text read as
        // further strings.
        if (s.size() > 255) return std::unexpected(MessageError::StringTooLong);
        out.push_back(static_cast<std::uint8_t>(s.size()));
        out.insert(out.end(), s.begin(), s.end());
      }
    } else {
      const auto& raw = std::get<RawData>(r.data).bytes;
      out.insert(out.end(), raw.begin(), raw.end());
    }
    // The 2 takes off the length field itself, leaving only the data bytes.
    const std::size_t len = out.size() - len_at - 2;
    if (len > 0xffff) return std::unexpected(MessageError::MessageTooLong);
    out[len_at] = static_cast<std::uint8_t>(len >> 8);
    out[len_at + 1] = static_cast<std::uint8_t>(len);
    return {};
  }

 private:
  // Each label is preceded by its length, so labels that themselves contain dots or run together
  // cannot give the same key: "ab","c" and "a","bc" differ. Letter case counts, so "Test" and
  // "test" are not shared.
  static std::string suffix_key(const Name& n, std::size_t from) {
    std::string k;
    for (std::size_t i = from; i < n.labels.size(); ++i) {
      k += static_cast<char>(n.labels[i].size());
      k += n.labels[i];
    }
    return k;
  }
  std::unordered_map<std::string, std::uint16_t> offsets_;
};

// A cursor over bytes it does not own; the span must outlive it. at_ never passes the end of b_,
// which keeps the subtraction in left() from wrapping. A failed integer read leaves the cursor
// where it was.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}

  std::size_t left() const { return b_.size() - at_; }
  std::expected<std::uint16_t, MessageError> u16() {
    if (left() < 2) return std::unexpected(MessageError::Truncated);
    const auto v = base::endian::load_be<std::uint16_t>(b_.data() + at_);
    at_ += 2;
    return v;
  }
  std::expected<std::uint32_t, MessageError> u32() {
    if (left() < 4) return std::unexpected(MessageError::Truncated);
    const auto v = base::endian::load_be<std::uint32_t>(b_.data() + at_);
    at_ += 4;
    return v;
  }

  // A name at the current position; pointers must point before the label that holds them.
  std::expected<Name, MessageError> name() {
    Name n;
    // pos walks the labels and may jump back, while at_ moves only once, to just after the first
    // pointer or after the closing zero byte. Reading then goes on behind the name as it stands in
    // the record, not behind the place a pointer led to.
    std::size_t pos = at_;
    std::size_t wire = 1;
    std::size_t pointers = 0;
    bool jumped = false;
    for (;;) {
      if (pos >= b_.size()) return std::unexpected(MessageError::Truncated);
      const std::uint8_t len = b_[pos];
      if ((len & 0xc0) == 0xc0) {
        if (pos + 1 >= b_.size()) return std::unexpected(MessageError::Truncated);
        const std::size_t target = static_cast<std::size_t>(len & 0x3f) << 8 | b_[pos + 1];
        // The target must lie before the pointer itself, but labels read from there can lead
        // forward to the same pointer again. The pointer count and the name length limit together
        // make the loop end.
        if (target >= pos || ++pointers > kMaxPointers) return std::unexpected(MessageError::BadPointer);
        if (!jumped) at_ = pos + 2;
        jumped = true;
        pos = target;
        continue;
      }
      // The two top bits are clear from here on, so len is at most 63 and needs no separate label
      // length check.
      if ((len & 0xc0) != 0) return std::unexpected(MessageError::BadLabelType);
      if (len == 0) {
        if (!jumped) at_ = pos + 1;
        return n;
      }
      if (pos + 1 + len > b_.size()) return std::unexpected(MessageError::Truncated);
      // Labels reached through pointers count too, which keeps a small message from unfolding into
      // a huge name.
      wire += 1 + len;
      if (wire > kMaxNameLen) return std::unexpected(MessageError::NameTooLong);
      n.labels.emplace_back(reinterpret_cast<const char*>(b_.data() + pos + 1), len);
      pos += 1 + len;
    }
  }

  std::expected<Record, MessageError> record() {
    Record r;
    auto nm = name();
    if (!nm) return std::unexpected(nm.error());
    r.name = std::move(*nm);
    auto type = u16();
    auto klass = u16();
    if (!type || !klass) return std::unexpected(MessageError::Truncated);
    auto ttl = u32();
    auto len = u16();
    if (!ttl || !len) return std::unexpected(MessageError::Truncated);
    if (left() < *len) return std::unexpected(MessageError::Truncated);
    r.type = *type;
    r.klass = *klass;
    r.ttl = *ttl;
    const std::span<const std::uint8_t> data = b_.subspan(at_, *len);
    // The cursor passes the whole data block before its content is parsed, so the next record
    // starts where the length says, whatever the type.
    at_ += *len;
    // The typed forms apply to class IN only. A record of type A in another class keeps its bytes
    // as RawData, with no check of their size.
    if (r.klass == kClassIn && r.type == kTypeA) {
      if (data.size() != 4) return std::unexpected(MessageError::BadRdata);
      std::array<std::uint8_t, 4> a;
      std::copy(data.begin(), data.end(), a.begin());
      r.data = a;
    } else if (r.klass == kClassIn && r.type == kTypeAaaa) {
      if (data.size() != 16) return std::unexpected(MessageError::BadRdata);
      std::array<std::uint8_t, 16> a;
      std::copy(data.begin(), data.end(), a.begin());
      r.data = a;
    } else if (r.klass == kClassIn && r.type == kTypeTxt) {
      TxtData t;
      std::size_t p = 0;
      while (p < data.size()) {
        const std::size_t n = data[p];
        // A string must end inside this record's data, even if the message has more bytes. Empty
        // data gives an empty list of strings.
        if (p + 1 + n > data.size()) return std::unexpected(MessageError::BadRdata);
        t.strings.emplace_back(reinterpret_cast<const char*>(data.data() + p + 1), n);
        p += 1 + n;
      }
      r.data = std::move(t);
    } else {
      r.data = RawData{std::vector<std::uint8_t>(data.begin(), data.end())};
    }
    return r;
  }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t at_ = 0;
};

// Questions take at least 5 bytes on the wire, records at least 11: a count larger than the bytes left allow
// is refused before it sizes anything.
std::expected<void, MessageError> read_records(Reader& r, std::size_t count, std::vector<Record>& out) {
  // With 25 bytes left a count of 2 passes and 3 is refused. The 11 is a one-byte root name plus
  // type, class, ttl and data length.
  if (count > r.left() / 11) return std::unexpected(MessageError::Truncated);
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto rec = r.record();
    if (!rec) return std::unexpected(rec.error());
    out.push_back(std::move(*rec));
  }
  return {};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, MessageError> encode(const Message& m) {
  Writer w;
  w.u16(m.id);
  w.u16(m.flags);
  // The order of this list fixes the order of the counts in the header and must match the order in
  // which the sections are written below.
  for (std::size_t n : {m.questions.size(), m.answers.size(), m.authorities.size(), m.additionals.size()}) {
    if (n > 0xffff) return std::unexpected(MessageError::MessageTooLong);
    w.u16(static_cast<std::uint16_t>(n));
  }
  for (const auto& q : m.questions) {
    if (auto ok = w.name(q.name); !ok) return std::unexpected(ok.error());
    w.u16(q.type);
    w.u16(q.klass);
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals})
    for (const auto& rec : *section)
      if (auto ok = w.record(rec); !ok) return std::unexpected(ok.error());
  // Checked on the finished bytes, so compression can bring a message under the limit.
  if (w.out.size() > kMaxMessageLen) return std::unexpected(MessageError::MessageTooLong);
  // out is a member of w, so without the move the whole buffer would be copied.
  return std::move(w.out);
}

std::expected<Message, MessageError> decode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxMessageLen) return std::unexpected(MessageError::MessageTooLong);
  Reader r(bytes);
  Message m;
  auto id = r.u16();
  auto flags = r.u16();
  auto qd = r.u16();
  auto an = r.u16();
  auto ns = r.u16();
  auto ar = r.u16();
  // The six reads are checked together: once one fails for lack of bytes, the later ones fail as
  // well.
  if (!id || !flags || !qd || !an || !ns || !ar) return std::unexpected(MessageError::Truncated);
  m.id = *id;
  m.flags = *flags;
  // The smallest question is a root name of one byte plus two bytes each for type and class.
  if (*qd > r.left() / 5) return std::unexpected(MessageError::Truncated);
  m.questions.reserve(*qd);
  for (std::size_t i = 0; i < *qd; ++i) {
    auto nm = r.name();
    if (!nm) return std::unexpected(nm.error());
    auto type = r.u16();
    auto klass = r.u16();
    if (!type || !klass) return std::unexpected(MessageError::Truncated);
    m.questions.push_back(Question{std::move(*nm), *type, *klass});
  }
  if (auto ok = read_records(r, *an, m.answers); !ok) return std::unexpected(ok.error());
  if (auto ok = read_records(r, *ns, m.authorities); !ok) return std::unexpected(ok.error());
  if (auto ok = read_records(r, *ar, m.additionals); !ok) return std::unexpected(ok.error());
  // Bytes after the last record are not read.
  return m;
}

}  // namespace pemu_dns
