// SPDX-License-Identifier: MIT
// qvndef.hpp - NDEF messages (the NFC Forum Data Exchange Format), header-only, standard C++
// only: records with TNF, type, id and payload; building and parsing messages of short and long
// records; URI, text and MIME records; the NDEF message TLV that tags of the block-memory kinds
// store.
//
// Every refusal throws qv::ndef::Error, whose kind() says what was wrong, so that a tool can map
// it to its own messages. Chunked records are refused (ErrorKind::kChunked) rather than joined:
// tags do not use them, and a parser that joined them would have to hold an unbounded message.
#ifndef QVNDEF_HPP
#define QVNDEF_HPP

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::ndef {

using Bytes = std::vector<std::uint8_t>;

enum class ErrorKind {
  kMalformed,           // the bytes are not a well-formed message, record or TLV
  kChunked,             // a chunked record (CF set)
  kInvalidRecord,       // a record that cannot be built (length over its field, bad TNF use)
  kNotFormatted,        // no capability container, NDEF application or NDEF TLV
  kUnsupportedVersion,  // a mapping version this module does not know
  kLengthPastMemory,    // a length that points beyond the tag's memory or file
  kReadOnly,            // the tag allows no writing
  kTooLarge,            // the message does not fit in the tag
  kRefused,             // the tag refused a command of the procedure
};

inline const char* ErrorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kMalformed:
      return "malformed";
    case ErrorKind::kChunked:
      return "chunked";
    case ErrorKind::kInvalidRecord:
      return "invalid-record";
    case ErrorKind::kNotFormatted:
      return "not-formatted";
    case ErrorKind::kUnsupportedVersion:
      return "unsupported-version";
    case ErrorKind::kLengthPastMemory:
      return "length-past-memory";
    case ErrorKind::kReadOnly:
      return "read-only";
    case ErrorKind::kTooLarge:
      return "too-large";
    case ErrorKind::kRefused:
      return "refused";
  }
  return "unknown";
}

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  ErrorKind kind() const noexcept { return kind_; }

 private:
  ErrorKind kind_;
};

// ---- Records -------------------------------------------------------------------------------

enum class Tnf : std::uint8_t {
  kEmpty = 0,
  kWellKnown = 1,
  kMime = 2,
  kAbsoluteUri = 3,
  kExternal = 4,
  kUnknown = 5,
  kUnchanged = 6,  // only in the middle and last chunks of a chunked record
  kReserved = 7,
};

struct Record {
  Tnf tnf = Tnf::kEmpty;
  Bytes type;
  Bytes id;
  Bytes payload;
  bool operator==(const Record&) const = default;
};

namespace detail {

namespace header {
inline constexpr std::uint8_t kMessageBegin = 0x80;
inline constexpr std::uint8_t kMessageEnd = 0x40;
inline constexpr std::uint8_t kChunk = 0x20;
inline constexpr std::uint8_t kShortRecord = 0x10;
inline constexpr std::uint8_t kIdLength = 0x08;
inline constexpr std::uint8_t kTnfMask = 0x07;
}  // namespace header

inline Bytes ToBytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

inline void Append(Bytes& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

inline void AppendBe32(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The type, id and payload lengths that a TNF allows.
inline void CheckTnfRules(Tnf tnf, std::size_t typeLength, std::size_t idLength,
                          std::size_t payloadLength, ErrorKind kind) {
  switch (tnf) {
    case Tnf::kEmpty:
      if (typeLength != 0 || idLength != 0 || payloadLength != 0)
        throw Error(kind, "an empty record has no type, id or payload");
      return;
    case Tnf::kWellKnown:
    case Tnf::kMime:
    case Tnf::kAbsoluteUri:
    case Tnf::kExternal:
      if (typeLength == 0) throw Error(kind, "a record of this TNF needs a type");
      return;
    case Tnf::kUnknown:
      if (typeLength != 0) throw Error(kind, "a record of unknown type has no type field");
      return;
    case Tnf::kUnchanged:
      throw Error(kind, "TNF 6 (unchanged) belongs to chunked records, which are not supported");
    case Tnf::kReserved:
      break;
  }
  throw Error(kind, "TNF 7 is reserved");
}

// Reads a message front to back; a read past its end is a malformed message.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool atEnd() const { return at_ == bytes_.size(); }
  std::uint8_t byte() { return take(1)[0]; }
  std::uint32_t be32() {
    const auto four = take(4);
    return std::uint32_t{four[0]} << 24 | std::uint32_t{four[1]} << 16 |
           std::uint32_t{four[2]} << 8 | four[3];
  }
  std::span<const std::uint8_t> take(std::size_t count) {
    if (bytes_.size() - at_ < count)
      throw Error(ErrorKind::kMalformed, "a record's lengths run past the end of the message");
    at_ += count;
    return bytes_.subspan(at_ - count, count);
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

}  // namespace detail

// The message's bytes: MB on the first record, ME on the last, the short form for payloads
// below 256 bytes. A message holds at least one record.
inline Bytes BuildMessage(std::span<const Record> records) {
  if (records.empty())
    throw Error(ErrorKind::kInvalidRecord, "a message holds at least one record");
  Bytes out;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Record& record = records[i];
    detail::CheckTnfRules(record.tnf, record.type.size(), record.id.size(), record.payload.size(),
                          ErrorKind::kInvalidRecord);
    if (record.type.size() > 255 || record.id.size() > 255)
      throw Error(ErrorKind::kInvalidRecord, "a record's type and id hold 255 bytes at most");
    if (record.payload.size() > 0xFFFFFFFFu)
      throw Error(ErrorKind::kInvalidRecord, "a record's payload holds 4 GiB at most");
    const bool shortRecord = record.payload.size() < 256;
    std::uint8_t flags = static_cast<std::uint8_t>(record.tnf);
    if (i == 0) flags |= detail::header::kMessageBegin;
    if (i + 1 == records.size()) flags |= detail::header::kMessageEnd;
    if (shortRecord) flags |= detail::header::kShortRecord;
    if (!record.id.empty()) flags |= detail::header::kIdLength;
    out.push_back(flags);
    out.push_back(static_cast<std::uint8_t>(record.type.size()));
    if (shortRecord)
      out.push_back(static_cast<std::uint8_t>(record.payload.size()));
    else
      detail::AppendBe32(out, static_cast<std::uint32_t>(record.payload.size()));
    if (!record.id.empty()) out.push_back(static_cast<std::uint8_t>(record.id.size()));
    detail::Append(out, record.type);
    detail::Append(out, record.id);
    detail::Append(out, record.payload);
  }
  return out;
}

inline Bytes BuildMessage(const Record& record) {
  return BuildMessage(std::span(&record, 1));
}

// The records of a message. No bytes at all is the empty message of a freshly formatted tag and
// gives no records; anything else must be one well-formed message: MB on the first record only,
// ME on the last, and nothing after it.
inline std::vector<Record> ParseMessage(std::span<const std::uint8_t> bytes) {
  std::vector<Record> records;
  detail::Reader in(bytes);
  bool ended = bytes.empty();
  while (!ended) {
    const std::uint8_t flags = in.byte();
    if (flags & detail::header::kChunk)
      throw Error(ErrorKind::kChunked, "chunked records are not supported");
    const bool begin = (flags & detail::header::kMessageBegin) != 0;
    if (begin != records.empty())
      throw Error(ErrorKind::kMalformed, "the message-begin flag must be on the first record only");
    Record record;
    record.tnf = static_cast<Tnf>(flags & detail::header::kTnfMask);
    const std::size_t typeLength = in.byte();
    const std::uint32_t payloadLength =
        (flags & detail::header::kShortRecord) ? in.byte() : in.be32();
    const std::size_t idLength = (flags & detail::header::kIdLength) ? in.byte() : 0;
    detail::CheckTnfRules(record.tnf, typeLength, idLength, payloadLength, ErrorKind::kMalformed);
    const auto type = in.take(typeLength);
    const auto id = in.take(idLength);
    const auto payload = in.take(payloadLength);
    record.type.assign(type.begin(), type.end());
    record.id.assign(id.begin(), id.end());
    record.payload.assign(payload.begin(), payload.end());
    records.push_back(std::move(record));
    ended = (flags & detail::header::kMessageEnd) != 0;
    if (!ended && in.atEnd())
      throw Error(ErrorKind::kMalformed, "the message ends without a message-end record");
  }
  if (!in.atEnd()) throw Error(ErrorKind::kMalformed, "bytes follow the message-end record");
  return records;
}

// ---- URI records ---------------------------------------------------------------------------

namespace detail {

// The URI record's abbreviations, by code; codes beyond the table are reserved.
inline constexpr std::array<std::string_view, 36> kUriPrefixes{"",
                                                               "http://www.",
                                                               "https://www.",
                                                               "http://",
                                                               "https://",
                                                               "tel:",
                                                               "mailto:",
                                                               "ftp://anonymous:anonymous@",
                                                               "ftp://ftp.",
                                                               "ftps://",
                                                               "sftp://",
                                                               "smb://",
                                                               "nfs://",
                                                               "ftp://",
                                                               "dav://",
                                                               "news:",
                                                               "telnet://",
                                                               "imap:",
                                                               "rtsp://",
                                                               "urn:",
                                                               "pop:",
                                                               "sip:",
                                                               "sips:",
                                                               "tftp:",
                                                               "btspp://",
                                                               "btl2cap://",
                                                               "btgoep://",
                                                               "tcpobex://",
                                                               "irdaobex://",
                                                               "file://",
                                                               "urn:epc:id:",
                                                               "urn:epc:tag:",
                                                               "urn:epc:pat:",
                                                               "urn:epc:raw:",
                                                               "urn:epc:",
                                                               "urn:nfc:"};

inline bool IsWellKnown(const Record& record, std::string_view type) {
  return record.tnf == Tnf::kWellKnown && record.type == ToBytes(type);
}

}  // namespace detail

// A URI record, its text shortened by the longest prefix that has a code.
inline Record MakeUriRecord(std::string_view uri) {
  std::size_t best = 0;
  for (std::size_t code = 1; code < detail::kUriPrefixes.size(); ++code) {
    const std::string_view prefix = detail::kUriPrefixes[code];
    if (uri.starts_with(prefix) && prefix.size() > detail::kUriPrefixes[best].size()) best = code;
  }
  // The payload made at its full size first: growing a one-byte vector by an insert trips a
  // false -Warray-bounds of GCC 12 at -O2 in the users' builds.
  const std::string_view rest = uri.substr(detail::kUriPrefixes[best].size());
  Bytes payload(1 + rest.size());
  payload[0] = static_cast<std::uint8_t>(best);
  std::copy(rest.begin(), rest.end(), payload.begin() + 1);
  return Record{Tnf::kWellKnown, detail::ToBytes("U"), {}, std::move(payload)};
}

// The URI of a URI record (or of an absolute-URI record, whose type is the URI); nullopt for
// any other record. A reserved prefix code or an empty payload is malformed.
inline std::optional<std::string> UriOf(const Record& record) {
  if (record.tnf == Tnf::kAbsoluteUri) return std::string(record.type.begin(), record.type.end());
  if (!detail::IsWellKnown(record, "U")) return std::nullopt;
  if (record.payload.empty()) throw Error(ErrorKind::kMalformed, "a URI record without payload");
  const std::uint8_t code = record.payload[0];
  if (code >= detail::kUriPrefixes.size())
    throw Error(ErrorKind::kMalformed, "URI prefix code " + std::to_string(code) + " is reserved");
  return std::string(detail::kUriPrefixes[code]) +
         std::string(record.payload.begin() + 1, record.payload.end());
}

// ---- Text records --------------------------------------------------------------------------

struct Text {
  std::string language;  // an IANA language tag, e.g. "en" or "de-CH"
  std::string text;      // UTF-8, whatever the record's encoding
  bool utf16 = false;    // the record stores the text as UTF-16
  bool operator==(const Text&) const = default;
};

namespace detail {

inline constexpr std::uint8_t kTextUtf16 = 0x80;
inline constexpr std::uint8_t kTextReserved = 0x40;
inline constexpr std::uint8_t kTextLanguageMask = 0x3F;

inline void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The code points of UTF-8 text; overlong forms, surrogates and cut sequences are refused.
inline std::vector<char32_t> DecodeUtf8(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const int extra = lead < 0x80             ? 0
                      : (lead & 0xE0) == 0xC0 ? 1
                      : (lead & 0xF0) == 0xE0 ? 2
                      : (lead & 0xF8) == 0xF0 ? 3
                                              : -1;
    if (extra < 0 || text.size() - i <= static_cast<std::size_t>(extra))
      throw Error(ErrorKind::kInvalidRecord, "the text is not valid UTF-8");
    char32_t c = extra == 0 ? lead : lead & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      if ((next & 0xC0) != 0x80)
        throw Error(ErrorKind::kInvalidRecord, "the text is not valid UTF-8");
      c = c << 6 | (next & 0x3F);
    }
    constexpr char32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (c < kSmallest[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
      throw Error(ErrorKind::kInvalidRecord, "the text is not valid UTF-8");
    out.push_back(c);
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

// UTF-16 text to UTF-8: big-endian unless a byte-order mark says otherwise.
inline std::string Utf16ToUtf8(std::span<const std::uint8_t> bytes) {
  if (bytes.size() % 2 != 0) throw Error(ErrorKind::kMalformed, "UTF-16 text of odd length");
  bool bigEndian = true;
  std::size_t at = 0;
  auto unit = [&](std::size_t i) -> char32_t {
    return bigEndian ? char32_t(bytes[i] << 8 | bytes[i + 1])
                     : char32_t(bytes[i + 1] << 8 | bytes[i]);
  };
  if (bytes.size() >= 2 &&
      ((bytes[0] == 0xFF && bytes[1] == 0xFE) || (bytes[0] == 0xFE && bytes[1] == 0xFF))) {
    bigEndian = bytes[0] == 0xFE;
    at = 2;
  }
  std::string out;
  for (; at < bytes.size(); at += 2) {
    char32_t c = unit(at);
    if (c >= 0xDC00 && c <= 0xDFFF) throw Error(ErrorKind::kMalformed, "a lone UTF-16 surrogate");
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (at + 4 > bytes.size()) throw Error(ErrorKind::kMalformed, "a lone UTF-16 surrogate");
      const char32_t low = unit(at + 2);
      if (low < 0xDC00 || low > 0xDFFF)
        throw Error(ErrorKind::kMalformed, "a lone UTF-16 surrogate");
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      at += 2;
    }
    AppendUtf8(out, c);
  }
  return out;
}

inline void AppendUtf16Be(Bytes& out, std::string_view utf8) {
  for (char32_t c : DecodeUtf8(utf8)) {
    if (c >= 0x10000) {
      c -= 0x10000;
      const auto high = static_cast<std::uint16_t>(0xD800 + (c >> 10));
      const auto low = static_cast<std::uint16_t>(0xDC00 + (c & 0x3FF));
      out.insert(out.end(), {std::uint8_t(high >> 8), std::uint8_t(high), std::uint8_t(low >> 8),
                             std::uint8_t(low)});
    } else {
      out.insert(out.end(), {std::uint8_t(c >> 8), std::uint8_t(c)});
    }
  }
}

}  // namespace detail

// A text record; the text is given as UTF-8 and stored as UTF-8, or as UTF-16 (big-endian,
// without a byte-order mark) when `text.utf16` is set.
inline Record MakeTextRecord(const Text& text) {
  if (text.language.size() > detail::kTextLanguageMask)
    throw Error(ErrorKind::kInvalidRecord, "a text record's language tag holds 63 bytes at most");
  Record record{Tnf::kWellKnown, detail::ToBytes("T"), {}, {}};
  record.payload.push_back(
      static_cast<std::uint8_t>((text.utf16 ? detail::kTextUtf16 : 0) | text.language.size()));
  record.payload.insert(record.payload.end(), text.language.begin(), text.language.end());
  if (text.utf16) {
    detail::AppendUtf16Be(record.payload, text.text);
  } else {
    detail::DecodeUtf8(text.text);  // refuses text that is not UTF-8
    record.payload.insert(record.payload.end(), text.text.begin(), text.text.end());
  }
  return record;
}

// The text of a text record, as UTF-8; nullopt for any other record.
inline std::optional<Text> TextOf(const Record& record) {
  if (!detail::IsWellKnown(record, "T")) return std::nullopt;
  if (record.payload.empty()) throw Error(ErrorKind::kMalformed, "a text record without payload");
  const std::uint8_t status = record.payload[0];
  const std::size_t languageLength = status & detail::kTextLanguageMask;
  if (status & detail::kTextReserved)
    throw Error(ErrorKind::kMalformed, "a text record's reserved status bit is set");
  if (record.payload.size() < 1 + languageLength)
    throw Error(ErrorKind::kMalformed, "a text record's language runs past its payload");
  Text text;
  text.utf16 = (status & detail::kTextUtf16) != 0;
  text.language.assign(record.payload.begin() + 1,
                       record.payload.begin() + 1 + static_cast<std::ptrdiff_t>(languageLength));
  const auto body = std::span(record.payload).subspan(1 + languageLength);
  if (text.utf16) {
    text.text = detail::Utf16ToUtf8(body);
  } else {
    text.text.assign(body.begin(), body.end());
  }
  return text;
}

// ---- MIME records --------------------------------------------------------------------------

inline Record MakeMimeRecord(std::string_view mimeType, std::span<const std::uint8_t> content) {
  if (mimeType.empty()) throw Error(ErrorKind::kInvalidRecord, "a MIME record needs its type");
  return Record{Tnf::kMime, detail::ToBytes(mimeType), {}, Bytes(content.begin(), content.end())};
}

// ---- Smart Posters -------------------------------------------------------------------------

// A Smart Poster record (well-known type "Sp"): a URI with what a phone shows and does with it,
// all in the nested message of its payload.
struct SmartPoster {
  std::string uri;                     // its one URI record
  std::vector<Text> titles;            // its text records, one a language
  std::optional<std::uint8_t> action;  // "act": 0 do (open), 1 save, 2 open for editing
  std::optional<std::uint32_t> size;   // "s": the size of what the URI refers to, in bytes
  std::optional<std::string> type;     // "t": the MIME type of what the URI refers to
  std::vector<Record> records;         // the nested message, every record (icons among them)
};

namespace detail {
inline constexpr std::size_t kSmartPosterSizeBytes = 4;
}  // namespace detail

// The Smart Poster of a record; nullopt for any other record. One without a URI record is
// malformed.
inline std::optional<SmartPoster> SmartPosterOf(const Record& record) {
  if (!detail::IsWellKnown(record, "Sp")) return std::nullopt;
  SmartPoster poster;
  poster.records = ParseMessage(record.payload);
  bool hasUri = false;
  for (const Record& part : poster.records) {
    if (const auto uri = UriOf(part); uri && part.tnf == Tnf::kWellKnown) {
      if (!hasUri) poster.uri = *uri;
      hasUri = true;
    } else if (const auto title = TextOf(part)) {
      poster.titles.push_back(*title);
    } else if (detail::IsWellKnown(part, "act") && part.payload.size() == 1) {
      poster.action = part.payload[0];
    } else if (detail::IsWellKnown(part, "s") &&
               part.payload.size() == detail::kSmartPosterSizeBytes) {
      poster.size = std::uint32_t{part.payload[0]} << 24 | std::uint32_t{part.payload[1]} << 16 |
                    std::uint32_t{part.payload[2]} << 8 | part.payload[3];
    } else if (detail::IsWellKnown(part, "t")) {
      poster.type = std::string(part.payload.begin(), part.payload.end());
    }
  }
  if (!hasUri) throw Error(ErrorKind::kMalformed, "a Smart Poster without a URI record");
  return poster;
}

// ---- What a record is ----------------------------------------------------------------------

// The name of the kind of a record that readers meet beyond URI, text and Smart Poster: the
// NFC Forum's other well-known types (connection handover, signatures) and the MIME types
// that phones act on (Wi-Fi credentials, Bluetooth pairing, contacts); "" for any other.
inline std::string_view KindOf(const Record& record) {
  struct Known {
    Tnf tnf;
    std::string_view type;
    std::string_view kind;
  };
  static constexpr Known kKnown[] = {
      {Tnf::kWellKnown, "U", "URI"},
      {Tnf::kWellKnown, "T", "text"},
      {Tnf::kWellKnown, "Sp", "Smart Poster"},
      {Tnf::kWellKnown, "Hs", "connection handover select"},
      {Tnf::kWellKnown, "Hr", "connection handover request"},
      {Tnf::kWellKnown, "Hm", "connection handover mediation"},
      {Tnf::kWellKnown, "Hi", "connection handover initiate"},
      {Tnf::kWellKnown, "Hc", "handover carrier"},
      {Tnf::kWellKnown, "ac", "alternative carrier"},
      {Tnf::kWellKnown, "cr", "collision resolution"},
      {Tnf::kWellKnown, "err", "handover error"},
      {Tnf::kWellKnown, "Sig", "signature"},
      {Tnf::kMime, "application/vnd.wfa.wsc", "Wi-Fi Simple Configuration"},
      {Tnf::kMime, "application/vnd.bluetooth.ep.oob", "Bluetooth pairing (BR/EDR)"},
      {Tnf::kMime, "application/vnd.bluetooth.le.oob", "Bluetooth pairing (LE)"},
      {Tnf::kMime, "text/vcard", "vCard"},
      {Tnf::kMime, "text/x-vcard", "vCard"},
  };
  const std::string_view type(reinterpret_cast<const char*>(record.type.data()),
                              record.type.size());
  for (const Known& known : kKnown) {
    // MIME types compare without regard to case.
    const bool same =
        known.tnf == Tnf::kMime
            ? std::ranges::equal(
                  type, known.type,
                  [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; })
            : type == known.type;
    if (record.tnf == known.tnf && same) return known.kind;
  }
  return {};
}

// ---- The NDEF message TLV ------------------------------------------------------------------

// Tags that keep NDEF in block memory (Type 5, Mifare Classic) hold a sequence of TLVs: NULL
// (00, no length), the NDEF message (03), others with a length, and the terminator (FE). A
// length is one byte (00 to FE) or FF and two bytes, big-endian.
namespace tlv {
inline constexpr std::uint8_t kNull = 0x00;
inline constexpr std::uint8_t kNdefMessage = 0x03;
inline constexpr std::uint8_t kTerminator = 0xFE;
inline constexpr std::uint8_t kLongLength = 0xFF;
}  // namespace tlv

// Where an NDEF message TLV is in a data area: its first byte, the length of its T and L
// fields, and the message's length.
struct TlvLocation {
  std::size_t offset = 0;
  std::size_t headerLength = 0;
  std::size_t messageLength = 0;
};

namespace tlv {
// The T and L fields of the TLV (not NULL, not the terminator) that starts at `at`: the
// header's length and the value's; nullopt when `area` ends within them.
struct Header {
  std::size_t headerLength = 2;
  std::size_t length = 0;
};
inline std::optional<Header> HeaderAt(std::span<const std::uint8_t> area, std::size_t at) {
  if (at + 1 >= area.size()) return std::nullopt;
  if (area[at + 1] != kLongLength) return Header{2, area[at + 1]};
  if (at + 3 >= area.size()) return std::nullopt;
  return Header{4, std::size_t{area[at + 2]} << 8 | area[at + 3]};
}
}  // namespace tlv

// The first NDEF message TLV of `area`; kNotFormatted when a terminator or the area's end comes
// first, kLengthPastMemory when a length points beyond the area.
inline TlvLocation FindNdefTlv(std::span<const std::uint8_t> area) {
  std::size_t at = 0;
  while (at < area.size()) {
    const std::uint8_t type = area[at];
    if (type == tlv::kNull) {
      ++at;
      continue;
    }
    if (type == tlv::kTerminator) break;
    const std::optional<tlv::Header> header = tlv::HeaderAt(area, at);
    if (!header) throw Error(ErrorKind::kLengthPastMemory, "a TLV is cut by the memory's end");
    const std::size_t headerLength = header->headerLength;
    const std::size_t length = header->length;
    if (length > area.size() - at - headerLength)
      throw Error(ErrorKind::kLengthPastMemory,
                  "a TLV of " + std::to_string(length) + " bytes runs past the tag's memory");
    if (type == tlv::kNdefMessage) return {at, headerLength, length};
    at += headerLength + length;
  }
  throw Error(ErrorKind::kNotFormatted, "the tag holds no NDEF message TLV");
}

// The NDEF message TLV of `message` followed by the terminator, which is left out when the TLV
// fills `capacity` exactly; kTooLarge when it does not fit.
inline Bytes EncodeNdefTlv(std::span<const std::uint8_t> message, std::size_t capacity) {
  Bytes out{tlv::kNdefMessage};
  if (message.size() < tlv::kLongLength) {
    out.push_back(static_cast<std::uint8_t>(message.size()));
  } else if (message.size() <= 0xFFFF) {
    out.insert(out.end(),
               {tlv::kLongLength, std::uint8_t(message.size() >> 8), std::uint8_t(message.size())});
  } else {
    throw Error(ErrorKind::kTooLarge, "a message TLV holds 65535 bytes at most");
  }
  if (out.size() + message.size() > capacity)
    throw Error(ErrorKind::kTooLarge, "the message (" + std::to_string(message.size()) +
                                          " bytes) does not fit in the tag's " +
                                          std::to_string(capacity) + " bytes");
  detail::Append(out, message);
  if (out.size() < capacity) out.push_back(tlv::kTerminator);
  return out;
}

}  // namespace qv::ndef

#endif  // QVNDEF_HPP
