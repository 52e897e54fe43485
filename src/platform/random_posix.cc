// Random bytes on POSIX: getrandom, else /dev/urandom.
#include "platform/random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vyn::platform {
namespace {

bool fill_from_getrandom(std::vector<unsigned char>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // One call may give fewer bytes than asked, so each pass requests the rest: with 256 of 300
    // done, 44 more at offset 256.
    ssize_t got = ::getrandom(bytes.data() + done, bytes.size() - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool fill_from_urandom(std::vector<unsigned char>& bytes) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (got < 0 && errno == EINTR) continue;
    // Breaks rather than returns, so the descriptor still gets closed; the short count then yields
    // false.
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return done == bytes.size();
}

}  // namespace

bool fill_from_system(std::vector<unsigned char>& bytes) {
  // The fallback starts again at byte 0, overwriting a partial getrandom fill; an empty vector
  // succeeds without any system call.
  return fill_from_getrandom(bytes) || fill_from_urandom(bytes);
}

}  // namespace vyn::platform
