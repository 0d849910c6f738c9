// SPDX-License-Identifier: MIT
// Keeps the table of error codes in docs/errors.md and the Python package's table the C++
// interface's own table, and makes sure the document names every code of qvlib.h.
//   errors_doc --check DOC HEADER   exit 1, with the table it expects, when DOC differs
//   errors_doc --write DOC          writes the table into DOC between its markers
//   errors_doc --check-python FILE  exit 1 when FILE is not the Python table it should be
//   errors_doc --write-python FILE  writes the Python table (python/qvlib/_errors.py)
#include <cstdio>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>

#include "qvlib.hpp"

namespace {

constexpr const char* kBegin = "<!-- error table: generated from include/qvlib.hpp -->\n";
constexpr const char* kEnd = "<!-- end of error table -->\n";

std::string CodeText(std::uint32_t code) {
  char text[32];
  if (code < 0x10000)
    std::snprintf(text, sizeof text, "%u", unsigned{code});
  else
    std::snprintf(text, sizeof text, "0x%08X", unsigned{code});
  return text;
}

std::string Table() {
  std::string table = "| Code | Name | Meaning |\n|---|---|---|\n";
  for (const qv::ErrorDescription& entry : qv::detail::kLibraryErrors) {
    table += "| " + CodeText(entry.code) + " | `" + entry.name + "` | " + entry.meaning + " |\n";
  }
  return table;
}

// A Python string literal of `text`.
std::string PythonString(std::string_view text) {
  std::string literal = "\"";
  for (const char c : text) {
    if (c == '\\' || c == '"') literal += '\\';
    literal += c;
  }
  return literal + '"';
}

template <typename Table>
std::string PythonRows(const Table& table) {
  std::string rows;
  for (const qv::ErrorDescription& entry : table) {
    rows += "    (" + CodeText(entry.code) + ", " + PythonString(entry.name) + ", " +
            PythonString(entry.meaning) + "),\n";
  }
  return rows;
}

// The whole of python/qvlib/_errors.py: the codes as an enumeration that type checkers see, and
// the table of names and meanings.
std::string PythonTable() {
  std::string members;
  for (const qv::ErrorDescription& entry : qv::detail::kLibraryErrors)
    members += std::string("    ") + entry.name + " = " + CodeText(entry.code) + "\n";
  return "# SPDX-License-Identifier: MIT\n"
         "# Generated from the error table of include/qvlib.h by the update_errors_doc target: do "
         "not edit.\n"
         "\"\"\"The error codes of the library, with their names and meanings as in "
         "qvlib.h.\"\"\"\n"
         "\n"
         "import enum\n"
         "\n"
         "\n"
         "class ErrorCode(enum.IntEnum):\n"
         "    \"\"\"Every code the library names; Error.code compares equal to these.\"\"\"\n"
         "\n" +
         members +
         "\n"
         "\n"
         "# (code, name, meaning) of every code the library names.\n"
         "LIBRARY_ERRORS = (\n" +
         PythonRows(qv::detail::kLibraryErrors) + ")\n";
}

std::string ReadAll(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The document with its generated part replaced by `table`; empty when it has no markers.
std::string WithTable(const std::string& doc, const std::string& table) {
  const std::size_t begin = doc.find(kBegin);
  const std::size_t end = doc.find(kEnd);
  if (begin == std::string::npos || end == std::string::npos || end < begin) return {};
  const std::size_t start = begin + std::string(kBegin).size();
  return doc.substr(0, start) + table + doc.substr(end);
}

int Check(const std::string& docPath, const std::string& headerPath) {
  const std::string doc = ReadAll(docPath);
  const std::string expected = WithTable(doc, Table());
  int status = 0;
  if (expected.empty() || expected != doc) {
    std::cerr << docPath << ": the error table is not the C++ interface's; it should read:\n"
              << Table() << "(run the update_errors_doc target to write it)\n";
    status = 1;
  }
  const std::string header = ReadAll(headerPath);
  const std::regex define(
      R"(#define QV_((?:ERROR|WAIT|SEC|SCARD)_[A-Z_0-9]+) (0x[0-9A-Fa-f]+|[0-9]+)u)");
  for (std::sregex_iterator match(header.begin(), header.end(), define), end; match != end;
       ++match) {
    if (doc.find("`" + (*match)[1].str() + "`") == std::string::npos) {
      std::cerr << docPath << " does not name " << (*match)[1] << " of " << headerPath << '\n';
      status = 1;
    }
  }
  return status;
}

int CheckPython(const std::string& path) {
  if (ReadAll(path) == PythonTable()) return 0;
  std::cerr << path << " is not the C++ interface's error table; it should read:\n"
            << PythonTable() << "(run the update_errors_doc target to write it)\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[1] : "";
  if (mode == "--check" && argc == 4) return Check(argv[2], argv[3]);
  if (mode == "--check-python" && argc == 3) return CheckPython(argv[2]);
  if (mode == "--write-python" && argc == 3) {
    std::ofstream(argv[2]) << PythonTable();
    return 0;
  }
  if (mode == "--write" && argc == 3) {
    const std::string updated = WithTable(ReadAll(argv[2]), Table());
    if (updated.empty()) {
      std::cerr << argv[2] << " has no error table markers\n";
      return 1;
    }
    std::ofstream(argv[2]) << updated;
    return 0;
  }
  std::cerr << "usage: errors_doc --check DOC HEADER | --write DOC | --check-python FILE |"
               " --write-python FILE\n";
  return 2;
}
