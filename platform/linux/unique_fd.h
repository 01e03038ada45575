// SPDX-License-Identifier: MIT
// The one owner of a file descriptor in the library: closes it exactly once.
#pragma once

#include <fcntl.h>
#include <unistd.h>

namespace netclock::platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Puts a new open file in place of this one under the same number, so that a host
  // that watches the number goes on watching; false (and `fd` closed) when it cannot.
  bool replaceWith(int fd) noexcept {
    if (fd < 0) return false;
    const bool replaced = ::dup3(fd, fd_, O_CLOEXEC) == fd_;
    ::close(fd);
    return replaced;
  }

  void reset() noexcept {
    if (fd_ >= 0) {
      // Even when close reports EINTR the descriptor is gone on Linux; retrying could
      // close a descriptor that another thread has just been given.
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_ = -1;
};

}  // namespace netclock::platform
