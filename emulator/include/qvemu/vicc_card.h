// SPDX-License-Identifier: MIT
// An external ISO 7816 card for the APDU relay: vicc (package vsmartcard-vpicc) in reversed
// mode, listening on a free loopback port, for as long as the object lives. The tests and
// `qvtool demo` relay a card's APDUs to it.
//
//   qvemu::ViccCard vicc;
//   if (!vicc.start()) GTEST_SKIP() << vicc.whyNot();
//   ... "apdu": {"relay": "127.0.0.1:" + std::to_string(vicc.port())} ...
//
// Its iso7816 card answers SELECT of the MF without response data (00 A4 00 0C 02 3F 00) with
// 90 00 and GET CHALLENGE (00 84 00 00 08) with 8 random bytes and 90 00. (Debian 12's vicc
// dies on a SELECT that asks for the FCI, 00 A4 00 00 ...: a Python 3.11 incompatibility.)
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace qvemu {

// A TCP socket listening on a free loopback port (stored in `port`); the caller closes it.
inline int listenOnLoopback(int* port) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listener, 1);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  *port = ntohs(address.sin_port);
  return listener;
}

class ViccCard {
 public:
  static constexpr const char* kProgram = "/usr/bin/vicc";
  // Debian installs the Python package outside python3's path.
  static constexpr const char* kModuleDirectory = "/usr/lib/python3/site-packages/virtualsmartcard";

  ViccCard() = default;
  ViccCard(const ViccCard&) = delete;
  ViccCard& operator=(const ViccCard&) = delete;
  ~ViccCard() { stop(); }

  // Starts vicc and waits until it listens; false (see whyNot) when it is missing or mute.
  bool start() {
    if (access(kProgram, X_OK) != 0 || !std::filesystem::exists(kModuleDirectory)) {
      why_ = "vicc is not installed (apt install vsmartcard-vpicc python3-pycryptodome)";
      return false;
    }
    port_ = freePort();
    writeCryptoAlias();
    // Everything the child needs is made before fork: the test process may run threads.
    std::vector<std::string> environment{"PYTHONPATH=" + aliasDirectory_ + ":" + kModuleDirectory};
    for (char** variable = environ; *variable; ++variable)
      if (std::string(*variable).rfind("PYTHONPATH=", 0) != 0) environment.emplace_back(*variable);
    std::vector<char*> envp;
    for (std::string& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    const std::string port = std::to_string(port_);
    const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_ = fork();
    if (pid_ == 0) {
      // Its banner and log go nowhere: the test reads the card through the relay only.
      dup2(quiet, STDOUT_FILENO);
      dup2(quiet, STDERR_FILENO);
      execle(kProgram, kProgram, "-t", "iso7816", "--reversed", "-P", port.c_str(),
             static_cast<char*>(nullptr), envp.data());
      _exit(127);
    }
    if (quiet >= 0) close(quiet);
    if (pid_ < 0 || !waitUntilListening()) {
      why_ = "vicc did not start listening on port " + std::to_string(port_);
      stop();
      return false;
    }
    return true;
  }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    if (!aliasDirectory_.empty()) std::filesystem::remove_all(aliasDirectory_);
    aliasDirectory_.clear();
  }

  int port() const { return port_; }
  std::string relay() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& whyNot() const { return why_; }

 private:
  static int freePort() {
    int port = 0;
    close(listenOnLoopback(&port));
    return port;
  }

  // vicc imports Crypto (PyCrypto); Debian ships the same API as Cryptodome.
  void writeCryptoAlias() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vicc-XXXXXX").string();
    aliasDirectory_ = mkdtemp(pattern.data());
    std::ofstream(aliasDirectory_ + "/Crypto.py")
        << "import sys, Cryptodome, Cryptodome.Hash.SHA1\n"
           "sys.modules['Crypto'], sys.modules['Crypto.Hash.SHA'] = Cryptodome, "
           "Cryptodome.Hash.SHA1\n";
  }

  // Asks for the ATR over a connection of its own: once it comes, vicc has accepted (its
  // backlog is empty again) and goes back to accepting when this connection closes.
  bool waitUntilListening() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return false;
      const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<std::uint16_t>(port_));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      timeval wait{2, 0};
      setsockopt(probe, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      const unsigned char getAtr[] = {0, 1, 4};
      unsigned char atr[2 + 255];
      bool up = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                send(probe, getAtr, sizeof getAtr, MSG_NOSIGNAL) == 3 &&
                recv(probe, atr, 2, MSG_WAITALL) == 2 && atr[0] == 0;
      // The whole ATR is read: data left unread would reset the connection, and vicc dies of
      // a reset.
      up = up && recv(probe, atr + 2, atr[1], MSG_WAITALL) == atr[1];
      close(probe);
      if (up) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  pid_t pid_ = -1;
  int port_ = 0;
  std::string aliasDirectory_;
  std::string why_;
};

}  // namespace qvemu
