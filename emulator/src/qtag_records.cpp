// SPDX-License-Identifier: MIT
#include "qtag_records.h"

namespace qvemu {

namespace {

void appendTagHeader(Bytes& out, const FieldObject& tag) {
  out.insert(out.end(), tag.uid.begin(), tag.uid.end());
  out.push_back(tag.signal);
}

// Empty data still writes its length byte, 0.
void appendBandData(Bytes& out, const Bytes& data) {
  out.push_back(static_cast<std::uint8_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
}

}  // namespace

Bytes singleBandRecords(const std::vector<const FieldObject*>& tags, std::uint8_t band) {
  Bytes out;
  for (const FieldObject* tag : tags) {
    appendTagHeader(out, *tag);
    // A tag without this band keeps its record, with length 0, so there is one record for each tag
    // passed in.
    const auto found = tag->bands.find(band);
    appendBandData(out, found == tag->bands.end() ? Bytes{} : found->second);
  }
  return out;
}

Bytes fullBandRecords(const std::vector<const FieldObject*>& tags) {
  Bytes out;
  for (const FieldObject* tag : tags) {
    appendTagHeader(out, *tag);
    out.push_back(static_cast<std::uint8_t>(tag->bands.size()));
    // Bands 1 (AA BB) and 4 (empty) give 02, then 01 02 AA BB, then 04 00.
    for (const auto& [band, data] : tag->bands) {
      out.push_back(band);
      appendBandData(out, data);
    }
  }
  return out;
}

Bytes scanResultRecords(const std::vector<const FieldObject*>& tags) {
  Bytes out{static_cast<std::uint8_t>(tags.size())};
  for (const FieldObject* tag : tags) {
    appendTagHeader(out, *tag);
    // Bit n stands for band n: bands 0 and 3 give 0x0009, sent as 09 00. A band listed with empty
    // data sets its bit too.
    std::uint16_t mask = 0;
    for (const auto& entry : tag->bands)
      mask = static_cast<std::uint16_t>(mask | 1u << entry.first);
    appendLe16(out, mask);
  }
  return out;
}

}  // namespace qvemu
