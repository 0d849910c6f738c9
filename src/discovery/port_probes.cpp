// SPDX-License-Identifier: MIT
#include "discovery/port_probes.h"

#include "platform/platform.h"
#include "qvlib.h"

namespace qv {
namespace {

// The family's open succeeds on the probe's path; the reader is closed again at once.
void Probe(Family family, PortProbe& probe) {
  const bool qv8800 = family == Family::kQV8800;
  QVReaderHandle reader = qv8800 ? QV8800_OpenReader(probe.path) : QV7200_OpenReader(probe.path);
  probe.answered = reader != nullptr;
  probe.openError = probe.answered ? 0 : platform::GetLastError();
  if (!probe.answered) return;
  if (qv8800) {
    QV8800_CloseReader(reader);
  } else {
    QV7200_CloseReader(reader);
  }
}

struct ProbeTask {
  Family family;
  PortProbe* probe;
  platform::Thread* thread = nullptr;
};

void ProbeThreadMain(void* parameter) {
  auto* task = static_cast<ProbeTask*>(parameter);
  Probe(task->family, *task->probe);
}

}  // namespace

void ProbePorts(Family family, PortProbe* probes, std::size_t count) {
  ProbeTask tasks[kPortsProbedAtOnce];
  const std::size_t n = count < kPortsProbedAtOnce ? count : kPortsProbedAtOnce;
  // Every probe but the first runs on a thread of its own; the first, and any whose thread
  // cannot be had, on the calling thread.
  for (std::size_t i = 1; i < n; ++i) {
    tasks[i] = {family, &probes[i]};
    if (platform::CreateThread(ProbeThreadMain, &tasks[i], &tasks[i].thread) != 0)
      tasks[i].thread = nullptr;
  }
  if (n > 0) Probe(family, probes[0]);
  for (std::size_t i = 1; i < n; ++i) {
    if (tasks[i].thread == nullptr) {
      Probe(family, probes[i]);
      continue;
    }
    platform::WaitForThread(tasks[i].thread, platform::kInfinite);
    platform::CloseThread(tasks[i].thread);
  }
  // A full registry fails an open before the device is touched; with the other probes over,
  // the port gets the slot that a probe of its own would have had.
  for (std::size_t i = 0; i < n; ++i) {
    if (probes[i].openError == QV_ERROR_TOO_MANY_OPEN_FILES) Probe(family, probes[i]);
  }
}

}  // namespace qv
