// SPDX-License-Identifier: MIT
#include "mifare/exchange.h"

#include "qvlib.h"

namespace qv {

std::uint32_t SendMifareCommand(Reader& reader, const LinkRequest& request,
                                LinkResponse& response) {
  if (std::uint32_t error = Transact(reader, request, response)) return error;
  return response.status == 0 ? 0 : QV_SCARD_F_COMM_ERROR;
}

std::uint32_t SendMifareCommand(Reader& reader, const LinkRequest& request) {
  LinkResponse response;
  return SendMifareCommand(reader, request, response);
}

}  // namespace qv
