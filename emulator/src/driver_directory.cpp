#include "driver_directory.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "unix_socket.h"

namespace qvemu {

namespace {

void makeDirectory(const std::string& path) {
  if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return;
  if (errno == ENOENT) {
    const auto slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
      makeDirectory(path.substr(0, slash));
      if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return;
    }
  }
  throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
}

}  // namespace

std::string standardDriverDirectory() {
  if (const char* dir = std::getenv("QVLIB_DRIVER_DIR"); dir && *dir) return dir;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
    return std::string(runtime) + "/qvlib";
  return "/tmp/qvlib-" + std::to_string(getuid());
}

void prepareDriverDirectory(const std::string& directory) {
  makeDirectory(directory);
  struct stat info {};
  if (stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    throw std::runtime_error(directory + " is not a directory");
  // Another user's directory could hand our readers to that user, or theirs to us.
  if (info.st_uid != getuid()) throw std::runtime_error(directory + " belongs to another user");
  makeDirectory(directory + "/usb");
  makeDirectory(directory + "/serial");
}

void claimSocketPath(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return;
  if (!S_ISSOCK(info.st_mode)) throw std::runtime_error(path + " exists and is not a socket");
  if (socketIsServed(path)) throw std::runtime_error(path + " is served by another driver");
  unlink(path.c_str());
}

}  // namespace qvemu
