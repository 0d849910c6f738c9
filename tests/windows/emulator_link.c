// SPDX-License-Identifier: MIT
/* The emulator's control channel, reached from inside wine through the USB bridge: one 'C'
 * record per command line, one 'R' record with the reply. */
#include <winsock2.h>

#include <stdio.h>
#include <string.h>

#include "check.h"

// Sends a command line over a loopback TCP connection and judges the reply text. The first command
// opens the connection, so the port must be set before it; later commands reuse the socket. The
// socket and the static reply buffer are shared without a lock, so calls must not overlap.
static SOCKET controlLink = INVALID_SOCKET;
static unsigned short bridgePort;

void SetEmulatorBridgePort(unsigned short port) {
  bridgePort = port;
}

// Loops because a stream may move fewer bytes than asked: a 3-byte header can arrive as 1, then 2.
// A peer's close (0) also fails.
static int Transfer(char* bytes, int length, int sending) {
  while (length > 0) {
    const int done =
        sending ? send(controlLink, bytes, length, 0) : recv(controlLink, bytes, length, 0);
    if (done <= 0) return -1;
    bytes += done;
    length -= done;
  }
  return 0;
}

static int Connect(void) {
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return -1;
  controlLink = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (controlLink == INVALID_SOCKET) return -1;
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(bridgePort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(controlLink, (struct sockaddr*)&address, sizeof address) != 0) {
    closesocket(controlLink);
    // Lets the next command try to connect again.
    controlLink = INVALID_SOCKET;
    return -1;
  }
  return 0;
}

int EmulatorCommand(const char* line) {
  if (controlLink == INVALID_SOCKET && Connect() != 0) {
    Note("  emulator control: no connection to the bridge on port %u", bridgePort);
    return 0;
  }
  char header[3];
  const size_t length = strlen(line);
  header[0] = 'C';
  // Low byte first: length 300 goes out as 0x2C, 0x01.
  header[1] = (char)(length & 0xFF);
  header[2] = (char)(length >> 8);
  static char reply[65536];
  if (Transfer(header, 3, 1) != 0 || Transfer((char*)line, (int)length, 1) != 0 ||
      Transfer(header, 3, 0) != 0) {
    Note("  emulator control: the bridge closed the connection");
    return 0;
  }
  const int replyLength = (unsigned char)header[1] | (unsigned char)header[2] << 8;
  if (Transfer(reply, replyLength, 0) != 0) return 0;
  // Two length bytes give at most 65535, the buffer's last index.
  reply[replyLength] = 0;
  const char* ok = strstr(reply, "ok");
  // The first "ok" must begin a line; testing the reply's start first keeps ok[-1] inside the
  // buffer.
  if (ok == reply || (ok != NULL && ok[-1] == '\n')) return 1;
  Note("  emulator control: \"%s\" answered %s", line, reply);
  return 0;
}
