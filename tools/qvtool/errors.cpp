// SPDX-License-Identifier: MIT
#include "errors.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "exit_status.h"

namespace qvtool {

std::string FormatError(std::uint32_t code, std::string_view meaning) {
  char number[16];
  // Both formats take an unsigned int. 65535 prints as "65535" and 65536 as "0x00010000"; either
  // form needs at most 10 characters and the terminator, which fits the buffer.
  std::snprintf(number, sizeof number, code < 0x10000 ? "%u" : "0x%08X", unsigned{code});
  return std::string(DescribeError(code).name) + " (" + number + "): " + std::string(meaning);
}

// Initialisation follows the declaration order in the class, not the order written here. The base
// comes first, so function() and code() work, and meaning_ must stay declared before message_,
// which reads it. An empty `meaning` falls back to the table's text.
ExplainedError::ExplainedError(const qv::Error& error, std::string meaning,
                               std::vector<std::string> notes, bool nothingPresent)
    : qv::Error(error),
      meaning_(meaning.empty() ? std::string(DescribeError(error.code()).meaning)
                               : std::move(meaning)),
      notes_(std::move(notes)),
      message_(function() + " failed: " + FormatError(code(), meaning_)),
      nothingPresent_(nothingPresent) {}

// The cast looks at the object's real type, so pass the caught exception by reference: a copy made
// as a plain qv::Error would lose the meaning, the notes and the nothingPresent flag.
std::string MeaningOf(const qv::Error& error) {
  if (const auto* explained = dynamic_cast<const ExplainedError*>(&error)) {
    return explained->meaning();
  }
  return DescribeError(error.code()).meaning;
}

std::vector<std::string> NotesOf(const qv::Error& error) {
  const auto* explained = dynamic_cast<const ExplainedError*>(&error);
  return explained != nullptr ? explained->notes() : std::vector<std::string>{};
}

int ExitStatusOf(const qv::Error& error) {
  const auto* explained = dynamic_cast<const ExplainedError*>(&error);
  // The flag lets a failure with some other code still exit with kNothingPresent; a plain
  // qv::Error gets there only through its code.
  const bool absent = explained != nullptr && explained->nothingPresent();
  return absent || error.code() == QV_SCARD_E_NO_SMARTCARD ? kNothingPresent : kLibraryFailure;
}

namespace {

bool callTrace = false;

void TraceCall(const char* function, std::uint32_t code) {
  std::fprintf(stderr, "qvtool: call %s: %s\n", function,
               code == 0 ? "ok" : FormatError(code).c_str());
}

}  // namespace

void SetCallTrace(bool on) {
  callTrace = on;
  // Turning the trace off passes a null observer but leaves QVLIB_TRACE as it is in the
  // environment.
  qv::ObserveCalls(on ? TraceCall : nullptr);
  // The library reads QVLIB_TRACE when it opens a reader, which comes after this.
  if (on && std::getenv("QVLIB_TRACE") == nullptr) {
#ifdef _WIN32
    // _putenv_s replaces an existing value, so the getenv test above is what preserves a
    // destination the user has set.
    _putenv_s("QVLIB_TRACE", "stderr");
#else
    setenv("QVLIB_TRACE", "stderr", 0);
#endif
  }
}

bool CallTraceOn() {
  return callTrace;
}

}  // namespace qvtool
