// SPDX-License-Identifier: MIT
// A C++ program that includes the C++ interface: compiled as C++17 it must stop at once with the
// interface's own message, not deep inside it.
#include "qvlib.hpp"

int main() {
  return qv::DescribeError(QV_ERROR_SUCCESS).code == 0 ? 0 : 1;
}
