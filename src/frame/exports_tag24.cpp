// SPDX-License-Identifier: MIT
// Export wrappers (the top of the library frame): the QV8800's Qtag queries and scan result.
#include "frame/export_helpers.h"
#include "tag24/qtag.h"

namespace qv {
namespace {

// The argument test of the three queries, after the handle: a null length has nowhere to say
// what was stored, and a null buffer that claims room would be written through, so both are
// refused before anything is sent.
bool BufferArgumentsValid(const std::uint8_t* data, const std::uint32_t* length) {
  return length != nullptr && (data != nullptr || *length == 0);
}

template <typename Operation>
std::uint32_t RunQuery(QVReaderHandle handle, const std::uint8_t* data, const std::uint32_t* length,
                       Operation&& operation) {
  return RunOnReader(Family::kQV8800, handle, [&](Reader& reader) {
    return BufferArgumentsValid(data, length) ? operation(reader) : QV_ERROR_INVALID_PARAMETER;
  });
}

}  // namespace
}  // namespace qv

using qv::Reader;

extern "C" {

uint32_t QVAPI QV8800_GetQtagFullBand(QVReaderHandle reader, uint8_t* data, uint32_t* length) {
  return qv::RunQuery(reader, data, length,
                      [&](Reader& r) { return qv::GetQtagFullBand(r, data, length); });
}

uint32_t QVAPI QV8800_GetQtagSingleBand(QVReaderHandle reader, uint32_t band, uint8_t* data,
                                        uint32_t* length) {
  return qv::RunQuery(reader, data, length,
                      [&](Reader& r) { return qv::GetQtagSingleBand(r, band, data, length); });
}

uint32_t QVAPI QV8800_GetScanResult(QVReaderHandle reader, uint8_t* data, uint32_t* length) {
  return qv::RunQuery(reader, data, length,
                      [&](Reader& r) { return qv::GetScanResult(r, data, length); });
}

}  // extern "C"
