// SPDX-License-Identifier: MIT
// Opens a reader on a trivial echo peer (a thread of this process) and makes COUNT
// reader-information exchanges on the main thread. Run under `strace -c` (without -f, so the
// peer's calls are not counted), twice with different counts, it gives the system calls of one
// exchange as the difference.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "echo_peer.h"
#include "qvlib.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s pty|socket COUNT\n", argv[0]);
    return 2;
  }
  const bool socket = std::string(argv[1]) == "socket";
  const int count = std::atoi(argv[2]);
  char pattern[] = "/tmp/qvlib-syscalls-XXXXXX";
  const std::string directory = mkdtemp(pattern);
  int failures = 0;
  {
    qv::bench::EchoPeer peer(socket ? qv::bench::EchoPeer::Transport::kDriverSocket
                                    : qv::bench::EchoPeer::Transport::kPty,
                             directory);
    QVReaderHandle reader = QV7200_OpenReader(peer.devicePath().c_str());
    if (reader == nullptr) {
      std::fprintf(stderr, "open failed\n");
      return 1;
    }
    ReaderInfo info;
    for (int i = 0; i < count; ++i) failures += QV7200_GetReaderInfo(reader, &info) != 1;
    QV7200_CloseReader(reader);
  }
  std::filesystem::remove_all(directory);
  if (failures != 0) std::fprintf(stderr, "%d exchanges failed\n", failures);
  return failures == 0 ? 0 : 1;
}
