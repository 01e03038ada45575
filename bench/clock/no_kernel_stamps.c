// SPDX-License-Identifier: MIT
// Preloaded into a time server run under libfaketime: refuses the socket options that
// ask the kernel to stamp datagrams, so the server falls back to reading its own
// (faked) clock for every timestamp it sends. Without it the receive stamp would come
// from the kernel's real clock and the transmit stamp from the faked one.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>
#include <sys/socket.h>

__attribute__((visibility("default"))) int setsockopt(int fd, int level, int name, const void *value, socklen_t length) {
  static int (*next)(int, int, int, const void *, socklen_t) = NULL;
  if (next == NULL) next = (int (*)(int, int, int, const void *, socklen_t))dlsym(RTLD_NEXT, "setsockopt");
  if (next == NULL) {
    errno = ENOSYS;
    return -1;
  }
  if (level == SOL_SOCKET &&
      (name == SO_TIMESTAMP || name == SO_TIMESTAMPNS || name == SO_TIMESTAMPING)) {
    errno = ENOPROTOOPT;
    return -1;
  }
  return next(fd, level, name, value, length);
}
