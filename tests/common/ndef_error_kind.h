// SPDX-License-Identifier: MIT
// The kind of the NDEF error that a call throws, for tests that expect a refusal.
#pragma once

#include <gtest/gtest.h>

#include "qvndef.hpp"

namespace qv::test {

// The kind of the qv::ndef::Error that `call` throws; a call that throws none is a test failure.
template <typename Call>
ndef::ErrorKind KindOf(Call&& call) {
  try {
    call();
  } catch (const ndef::Error& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no qv::ndef::Error thrown";
  return ndef::ErrorKind::kMalformed;
}

}  // namespace qv::test
