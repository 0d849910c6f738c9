// SPDX-License-Identifier: MIT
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

// Creates `path` and its missing parents, adding each folder it created to `created`.
void makeDirectory(const std::string& path, std::vector<std::string>& created) {
  if (mkdir(path.c_str(), 0700) == 0) return created.push_back(path);
  if (errno == EEXIST) return;
  if (errno == ENOENT) {
    const auto slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
      makeDirectory(path.substr(0, slash), created);
      if (mkdir(path.c_str(), 0700) == 0) return created.push_back(path);
      if (errno == EEXIST) return;
    }
  }
  throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
}

// The target of the symbolic link at `path`, or "" when it is not one.
std::string linkTarget(const std::string& path) {
  char target[4096];
  const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
  return length < 0 ? std::string() : std::string(target, static_cast<std::size_t>(length));
}

}  // namespace

std::string standardDriverDirectory() {
  if (const char* dir = std::getenv("QVLIB_DRIVER_DIR"); dir && *dir) return dir;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
    return std::string(runtime) + "/qvlib";
  return "/tmp/qvlib-" + std::to_string(getuid());
}

std::vector<std::string> prepareDriverDirectory(const std::string& directory) {
  std::vector<std::string> created;
  makeDirectory(directory, created);
  struct stat info {};
  if (stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    throw std::runtime_error(directory + " is not a directory");
  // Another user's directory could hand our readers to that user, or theirs to us.
  if (info.st_uid != getuid()) throw std::runtime_error(directory + " belongs to another user");
  makeDirectory(directory + "/usb", created);
  makeDirectory(directory + "/serial", created);
  return created;
}

void removeEmptyFolders(const std::vector<std::string>& folders) {
  for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) rmdir(folder->c_str());
}

void claimSocketPath(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return;
  if (!S_ISSOCK(info.st_mode)) throw std::runtime_error(path + " exists and is not a socket");
  if (socketIsServed(path)) throw std::runtime_error(path + " is served by another driver");
  unlink(path.c_str());
}

void claimSerialLink(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return;
  if (!S_ISLNK(info.st_mode)) throw std::runtime_error(path + " exists and is not a link");
  const std::string terminal = linkTarget(path);
  // A pseudo-terminal's node goes when its emulator closes it, so a link to a node that is
  // still there is another driver's.
  if (stat(path.c_str(), &info) == 0 && S_ISCHR(info.st_mode))
    throw std::runtime_error(path + " is served by another driver (it links to " + terminal + ")");
  unlink(path.c_str());
}

void removeOwnSerialLink(const std::string& path, const std::string& terminal) {
  if (linkTarget(path) == terminal) unlink(path.c_str());
}

}  // namespace qvemu
