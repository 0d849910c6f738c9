// SPDX-License-Identifier: MIT
// NDEF messages and the message TLV in a block-memory data area against the tables of byte
// cases that the Python package is checked against too, so that both layers build, parse,
// find, encode and write the same bytes and refuse the same input with the same kind.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "case_table.h"
#include "ndef_error_kind.h"
#include "qvndef.hpp"
#include "qvndef_tags.hpp"

namespace {

using qv::ndef::Bytes;
using qv::ndef::Record;
using qv::test::FromHex;
using qv::test::KindOf;
using qv::test::ReadCases;
using qv::test::ToHex;

std::string Joined(const std::vector<std::string>& words, std::size_t from) {
  std::string text;
  for (std::size_t i = from; i < words.size(); ++i) text += (text.empty() ? "" : " ") + words[i];
  return text;
}

// What a call gives, as a table writes it: its result, or the kind of the error it throws.
std::string Outcome(const std::function<std::string()>& call) {
  try {
    return call();
  } catch (const qv::ndef::Error& e) {
    return qv::ndef::ErrorKindName(e.kind());
  }
}

// The record a "uri", "text" or "mime" line describes, without its message (the last word).
Record RecordOfCase(const std::vector<std::string>& row) {
  if (row[0] == "uri") return qv::ndef::MakeUriRecord(row[1]);
  if (row[0] == "text") {
    const Bytes text = FromHex(row[3]);
    return qv::ndef::MakeTextRecord(
        {row[1], std::string(text.begin(), text.end()), row[2] == "utf16"});
  }
  return qv::ndef::MakeMimeRecord(row[1], FromHex(row[2]));
}

// The parsed record reads back as the line's URI, language and text, or MIME type and content.
void ExpectReadsAsCase(const Record& record, const std::vector<std::string>& row) {
  if (row[0] == "uri") {
    EXPECT_EQ(qv::ndef::UriOf(record), row[1]);
  } else if (row[0] == "text") {
    const Bytes text = FromHex(row[3]);
    const qv::ndef::Text expected{row[1], std::string(text.begin(), text.end()), row[2] == "utf16"};
    EXPECT_EQ(qv::ndef::TextOf(record), expected);
  } else {
    EXPECT_EQ(record.tnf, qv::ndef::Tnf::kMime);
    EXPECT_EQ(std::string(record.type.begin(), record.type.end()), row[1]);
    EXPECT_EQ(record.payload, FromHex(row[2]));
  }
}

// A record as its fields' bytes, so that a mismatch shows which field differs.
std::string Described(const Record& record) {
  return "TNF " + std::to_string(static_cast<int>(record.tnf)) + " type " + ToHex(record.type) +
         " id " + ToHex(record.id) + " payload " + ToHex(record.payload);
}

// One "uri", "text" or "mime" line: the record builds exactly the message, and the message
// parses back to that record, which reads as the line says.
void ExpectBuildsAndParsesBack(const std::vector<std::string>& row) {
  ASSERT_TRUE(row[0] == "uri" || row[0] == "text" || row[0] == "mime");
  ASSERT_EQ(row.size(), row[0] == "text" ? 5u : row[0] == "mime" ? 4u : 3u);
  const Record record = RecordOfCase(row);
  EXPECT_EQ(ToHex(qv::ndef::BuildMessage(record)), row.back());
  const std::vector<Record> parsed = qv::ndef::ParseMessage(FromHex(row.back()));
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(Described(parsed[0]), Described(record));
  ExpectReadsAsCase(parsed[0], row);
}

TEST(NdefCases, messages_are_built_parsed_and_refused_as_the_table_says) {
  for (const auto& row : ReadCases("ndef_messages.txt")) {
    SCOPED_TRACE(Joined(row, 0));
    ASSERT_GE(row.size(), 3u);
    if (row[0] == "refused") {
      ASSERT_EQ(row.size(), 3u);
      const qv::ndef::ErrorKind kind = KindOf([&] { qv::ndef::ParseMessage(FromHex(row[1])); });
      EXPECT_STREQ(qv::ndef::ErrorKindName(kind), row[2].c_str());
      continue;
    }
    try {
      ExpectBuildsAndParsesBack(row);
    } catch (const qv::ndef::Error& e) {
      ADD_FAILURE() << "threw " << qv::ndef::ErrorKindName(e.kind()) << ": " << e.what();
    }
  }
}

// The blocks a write stores, in order, as "NUMBER:DATA,...".
std::string WritesOf(const Bytes& area, std::size_t blockSize, const Bytes& message) {
  std::string writes;
  qv::ndef::WriteMessageInArea(
      area, blockSize, message, [&](std::size_t block, std::span<const std::uint8_t> data) {
        writes += (writes.empty() ? "" : ",") + std::to_string(block) + ":" + ToHex(data);
      });
  return writes;
}

TEST(NdefCases, the_tlv_area_is_found_encoded_and_written_as_the_table_says) {
  for (const auto& row : ReadCases("ndef_areas.txt")) {
    SCOPED_TRACE(Joined(row, 0));
    ASSERT_GE(row.size(), 3u);
    std::string expected = row.back();
    std::string result;
    if (row[0] == "find") {
      ASSERT_TRUE(row.size() == 3u || row.size() == 5u);
      expected = Joined(row, 2);
      result = Outcome([&] {
        const qv::ndef::TlvLocation found = qv::ndef::FindNdefTlv(FromHex(row[1]));
        return std::to_string(found.offset) + " " + std::to_string(found.headerLength) + " " +
               std::to_string(found.messageLength);
      });
    } else if (row[0] == "tlv") {
      ASSERT_EQ(row.size(), 4u);
      result = Outcome(
          [&] { return ToHex(qv::ndef::EncodeNdefTlv(FromHex(row[1]), std::stoul(row[2]))); });
    } else {
      ASSERT_EQ(row[0], "write");
      ASSERT_EQ(row.size(), 5u);
      result =
          Outcome([&] { return WritesOf(FromHex(row[1]), std::stoul(row[2]), FromHex(row[3])); });
    }
    EXPECT_EQ(result, expected);
  }
}

}  // namespace
