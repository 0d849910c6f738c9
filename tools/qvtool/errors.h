// SPDX-License-Identifier: MIT
// Naming and explaining the library's error codes, and the failures that carry one out of a
// subcommand.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "qvlib.hpp"

namespace qvtool {

// The library's names and meanings of its codes; unknown ones get the name "UNKNOWN_ERROR".
// "NAME (code): meaning", the code in decimal below 0x10000 and in hex above, as Win32 writes
// them.
using qv::DescribeError;
using qv::ErrorDescription;
using qv::FormatError;

// "NAME (code): `meaning`", for a failure whose cause is known better than the code says.
std::string FormatError(std::uint32_t code, std::string_view meaning);

// A failed library call that the tool can explain better than its code's table: what it means
// here and notes on why and what to try (a failed open, a refused card or tag command).
// `nothingPresent`: the failure means that the card or tag asked for is not there, which exits
// with the no-card status whatever the code.
class ExplainedError : public qv::Error {
 public:
  ExplainedError(const qv::Error& error, std::string meaning, std::vector<std::string> notes,
                 bool nothingPresent = false);
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& meaning() const { return meaning_; }
  const std::vector<std::string>& notes() const { return notes_; }
  bool nothingPresent() const { return nothingPresent_; }

 private:
  std::string meaning_;
  std::vector<std::string> notes_;
  std::string message_;
  bool nothingPresent_;
};

// What the failure means: an ExplainedError's meaning, else the table's.
std::string MeaningOf(const qv::Error& error);

// An ExplainedError's notes; none for another failure.
std::vector<std::string> NotesOf(const qv::Error& error);

// The exit status of a failed call: kNothingPresent for no card or tag in the field (also when
// an ExplainedError says which card was missing), kLibraryFailure otherwise.
int ExitStatusOf(const qv::Error& error);

// A command line that names something the tool cannot use (a reader index beyond the listing,
// no reader at all): reported as a usage error.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// With the trace on, each library call that the C++ interface makes is written to standard
// error with its result, so that -v shows what the tool asked of the library; the library's frame
// trace (QVLIB_TRACE) is turned on too, to standard error unless QVLIB_TRACE already names a place.
void SetCallTrace(bool on);
bool CallTraceOn();

}  // namespace qvtool
