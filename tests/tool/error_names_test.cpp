// SPDX-License-Identifier: MIT
// Every error code that qvlib.h names has the same name in the C++ interface's table, which
// qvtool prints, so that the tool never calls one of the library's own codes unknown.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>

#include "errors.h"

namespace {

TEST(ErrorNamesTest, EveryCodeOfTheHeaderHasItsName) {
  std::ifstream header(QVLIB_HEADER);
  ASSERT_TRUE(header) << QVLIB_HEADER;
  std::stringstream text;
  text << header.rdbuf();
  const std::string source = text.str();
  const std::regex define(
      R"(#define QV_((?:ERROR|WAIT|SEC|SCARD)_[A-Z_0-9]+) (0x[0-9A-Fa-f]+|[0-9]+)u)");
  int codes = 0;
  for (std::sregex_iterator match(source.begin(), source.end(), define), end; match != end;
       ++match) {
    const std::uint32_t code = static_cast<std::uint32_t>(std::stoul((*match)[2], nullptr, 0));
    const qvtool::ErrorDescription description = qvtool::DescribeError(code);
    EXPECT_EQ(description.name, (*match)[1].str()) << "code " << code;
    EXPECT_NE(std::string_view(description.meaning), "") << (*match)[1];
    ++codes;
  }
  EXPECT_GT(codes, 0) << "no error code found in " << QVLIB_HEADER;
}

TEST(ErrorNamesTest, FormatsSmallCodesInDecimalAndLargeOnesInHex) {
  EXPECT_EQ(qvtool::FormatError(4),
            "ERROR_TOO_MANY_OPEN_FILES (4): " + std::string(qvtool::DescribeError(4).meaning));
  EXPECT_EQ(qvtool::FormatError(0x8010000C, "none here"),
            "SCARD_E_NO_SMARTCARD (0x8010000C): none here");
  EXPECT_EQ(std::string_view(qvtool::DescribeError(12345).name), "UNKNOWN_ERROR");
}

}  // namespace
