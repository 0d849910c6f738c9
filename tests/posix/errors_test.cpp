// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/posix/objects.h"

namespace qv::platform {
namespace {

// Runs ErrorFromErrno over a table of errno values and expected codes. Several values may share a
// code: ENOENT, ENXIO, ENODEV and ECONNREFUSED all give 2. A failure prints the errno number that
// was mapped wrongly.
TEST(ErrnoTableTest, errno_values_map_to_the_codes_a_windows_caller_sees) {
  const struct {
    int error;
    Error code;
  } cases[] = {
      {ENOENT, 2},  {ENXIO, 2},   {ENODEV, 2},       {ECONNREFUSED, 2},   {ENOTDIR, 3},
      {EACCES, 5},  {EPERM, 5},   {EBUSY, 5},        {EBADF, 6},          {ENOMEM, 8},
      {EINVAL, 87}, {EPIPE, 109}, {ECONNRESET, 109}, {ENAMETOOLONG, 206}, {ETIMEDOUT, 1460},
      {EIO, 1117},  {ENOTTY, 1},  {EXDEV, 31},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorFromErrno(c.error), c.code) << c.error;
}

}  // namespace
}  // namespace qv::platform
