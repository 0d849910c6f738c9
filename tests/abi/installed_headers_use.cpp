// SPDX-License-Identifier: MIT
// A program that uses each installed C++ header as an application does, compiled (not run) with
// optimisation and every warning an error: the inlined header code must be clean in users'
// builds, where -O2 brings the warnings that need the optimiser's view.
#include <cstdio>
#include <string>

#include "qviso15693.hpp"
#include "qvlib.h"
#include "qvlib.hpp"
#include "qvndef.hpp"
#include "qvndef_tags.hpp"

namespace {

std::size_t RecordsRoundTrip() {
  const qv::ndef::Bytes content{'h', 'i'};
  const qv::ndef::Record records[] = {
      qv::ndef::MakeUriRecord("https://example.com"),
      qv::ndef::MakeUriRecord("x"),
      qv::ndef::MakeTextRecord({"en", "hello", false}),
      qv::ndef::MakeTextRecord({"de-CH", "Grüezi", true}),
      qv::ndef::MakeMimeRecord("text/plain", content),
  };
  const qv::ndef::Bytes message = qv::ndef::BuildMessage(records);
  std::size_t seen = 0;
  for (const qv::ndef::Record& record : qv::ndef::ParseMessage(message)) {
    if (const auto uri = qv::ndef::UriOf(record)) seen += uri->size();
    if (const auto text = qv::ndef::TextOf(record)) seen += text->text.size();
  }
  const qv::ndef::Bytes tlv = qv::ndef::EncodeNdefTlv(message, 1024);
  return seen + qv::ndef::FindNdefTlv(tlv).messageLength +
         qv::ndef::BuildMessage(qv::ndef::MakeUriRecord("tel:+41")).size();
}

std::size_t TagsOf(const qv::Reader& reader) {
  std::size_t total = 0;
  for (const ISO15693TagEntry& entry : reader.ListISO15693Tags()) {
    const qv::ndef::Type5Tag tag(reader, qv::Reader::TagUidOf(entry));
    total += tag.ReadMessage().size();
    tag.WriteMessage(qv::ndef::BuildMessage(qv::ndef::MakeUriRecord("https://example.com/5")));
    tag.Format();
  }
  if (const auto card = reader.ListCard()) {
    const qv::Card connection = reader.ConnectCard(*card);
    const qv::ndef::Type4Tag tag(connection);
    total += tag.ReadMessage().size();
    tag.WriteMessage(qv::ndef::BuildMessage(qv::ndef::MakeTextRecord({"en", "4", false})));
    const std::vector<std::uint8_t> select{0x00, 0xA4, 0x04, 0x00, 0x00};
    total += qv::StatusWord(qv::apdu::TransmitWhole(connection, select));
    qv::Reader::CardSerial serial{};
    const qv::ndef::MifareClassicTag classic(reader, serial, 16);
    total += classic.ReadMessage().size();
    classic.Format(qv::ndef::mifare::kTransportKey);
  }
  const std::uint8_t answer[] = {0x00, 0x0F, 1, 2, 3, 4, 5, 6, 7, 8, 0x00, 0x00, 0x1B, 0x03, 0x01};
  if (const auto info = qv::iso15693::ParseSystemInformation(answer)) total += *info->blockCount;
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t total = RecordsRoundTrip();
  if (argc > 1) {
    try {
      const qv::Reader reader(qv::Family::kQV7200, argv[1]);
      total += TagsOf(reader);
    } catch (const qv::Error& error) {
      std::printf("%s\n", error.what());
    } catch (const qv::ndef::Error& error) {
      std::printf("%s (%s)\n", error.what(), qv::ndef::ErrorKindName(error.kind()));
    }
  }
  return total > 0 ? 0 : 1;
}
