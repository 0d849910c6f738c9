// SPDX-License-Identifier: MIT
#include "interrupt.h"

#include <csignal>

namespace qvtool {
namespace {

volatile std::sig_atomic_t interrupted = 0;

using Handler = void (*)(int);
Handler previousInterrupt = SIG_DFL;
Handler previousTerminate = SIG_DFL;

extern "C" void OnInterrupt(int signal) {
  interrupted = 1;
  // A second Ctrl-C ends the process at once, should the clean stop ever hang.
  std::signal(signal, SIG_DFL);
}

}  // namespace

InterruptFlag::InterruptFlag() {
  interrupted = 0;
  previousInterrupt = std::signal(SIGINT, OnInterrupt);
  previousTerminate = std::signal(SIGTERM, OnInterrupt);
}

InterruptFlag::~InterruptFlag() {
  std::signal(SIGINT, previousInterrupt);
  std::signal(SIGTERM, previousTerminate);
}

bool InterruptFlag::raised() const {
  return interrupted != 0;
}

}  // namespace qvtool
