// SPDX-License-Identifier: MIT
// The main bundle on Linux: the application identifier and the resource directory
// beside the running executable.
#include "platform/bundle.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <system_error>

#include "platform/fork_generation.h"
#include "platform/linux/unique_fd.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "platform/no_destructor.h"
#include "platform/paths.h"

namespace netclock::platform {
namespace {

struct BundleSettings {
  Mutex mutex;
  std::string identifier GUARDED_BY(mutex);         // empty: the program's name
  std::string resourceDirectory GUARDED_BY(mutex);  // empty: the rule beside the executable
  ForkLock forkLock{mutex, ForkLockRank::kLeaf};
};

BundleSettings& settings() {
  static NoDestructor<BundleSettings> instance;
  return *instance;
}

// Made when the library is loaded: a first use on one of the host's threads while
// another forks would leave the child this object half made, and the child's first use
// would wait for it for good.
[[maybe_unused]] const bool madeAtLoad = (settings(), true);

std::string executablePath() {
  char buffer[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return {};
  return std::string(buffer, static_cast<std::size_t>(length));
}

std::string programName() {
  if (program_invocation_short_name != nullptr && program_invocation_short_name[0] != '\0') {
    return program_invocation_short_name;
  }
  std::string path = executablePath();
  const auto slash = path.find_last_of('/');
  if (slash != std::string::npos) path.erase(0, slash + 1);
  return path.empty() ? std::string("netclock") : path;
}

bool isDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A single path component: no separator, no NUL, not "." or "..".
bool isPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

}  // namespace

std::string applicationIdentifier() {
  try {
    BundleSettings& s = settings();
    {
      MutexLock guard(s.mutex);
      if (!s.identifier.empty()) return s.identifier;
    }
    return programName();
  } catch (const std::bad_alloc&) {
    logMessage(LogLevel::Error, "bundle", "out of memory: no application identifier");
    return {};
  }
}

void setApplicationIdentifier(std::string identifier) {
  BundleSettings& s = settings();
  MutexLock guard(s.mutex);
  s.identifier = std::move(identifier);
}

std::string resourceDirectory() {
  try {
    BundleSettings& s = settings();
    {
      MutexLock guard(s.mutex);
      if (!s.resourceDirectory.empty()) return s.resourceDirectory;
    }
    // readlink gives an absolute path, so its parent is a directory, never ".".
    const std::string executable = executablePath();
    if (executable.empty()) return {};
    const std::string executableDirectory = parentOf(executable);
    const std::string identifier = applicationIdentifier();
    if (isPlainName(identifier)) {
      std::string prefix = parentOf(executableDirectory);
      if (prefix == "/") prefix.clear();
      std::string share = prefix + "/share/" + identifier;
      if (isDirectory(share)) return share;
    }
    return executableDirectory;
  } catch (const std::bad_alloc&) {
    logMessage(LogLevel::Error, "bundle", "out of memory: no resource directory");
    return {};
  }
}

void setResourceDirectory(std::string directory) {
  BundleSettings& s = settings();
  MutexLock guard(s.mutex);
  s.resourceDirectory = std::move(directory);
}

std::optional<std::string> pathForResource(const std::string& name) {
  try {
    if (!isPlainName(name)) return std::nullopt;
    const std::string directory = resourceDirectory();
    if (directory.empty()) return std::nullopt;
    std::string path = directory;
    if (path.back() != '/') path += '/';
    path += name;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return path;
  } catch (const std::bad_alloc&) {
    logMessage(LogLevel::Error, "bundle", "out of memory: a resource was not found");
    return std::nullopt;
  }
}

std::optional<std::vector<unsigned char>> contentsAtPath(const std::string& path,
                                                         std::size_t maxBytes,
                                                         std::string* whyNot) {
  const auto fail = [whyNot](const char* reason, int error) {
    try {
      if (whyNot) *whyNot = error != 0 ? std::generic_category().message(error) : reason;
    } catch (const std::bad_alloc&) {
    }
    return std::nullopt;
  };
  // O_NONBLOCK keeps a FIFO or device at that path from blocking the open; only a
  // regular file is read.
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) return fail(nullptr, errno);
  const int fd = file.get();
  try {
    const std::string tooLarge = "larger than " + std::to_string(maxBytes) + " bytes";
    struct stat info {};
    if (::fstat(fd, &info) != 0) return fail(nullptr, errno);
    if (!S_ISREG(info.st_mode)) return fail("not a regular file", 0);
    if (static_cast<std::uintmax_t>(info.st_size) > maxBytes) return fail(tooLarge.c_str(), 0);
    std::vector<unsigned char> bytes;
    // The size is only a hint: the file may grow or shrink while it is read.
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    unsigned char chunk[16384];
    for (;;) {
      const ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got < 0) {
        if (errno == EINTR) continue;
        return fail(nullptr, errno);
      }
      if (got == 0) break;
      if (static_cast<std::size_t>(got) > maxBytes - bytes.size()) {
        return fail(tooLarge.c_str(), 0);
      }
      bytes.insert(bytes.end(), chunk, chunk + got);
    }
    return bytes;
  } catch (const std::bad_alloc&) {
    return fail("out of memory", 0);
  }
}

}  // namespace netclock::platform
