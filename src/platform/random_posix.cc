// Random bytes on POSIX: getrandom, else /dev/urandom.
#include "platform/random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <vector>

namespace vyn::platform {
namespace {

bool fill_from_getrandom(std::vector<unsigned char>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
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
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return done == bytes.size();
}

void fill_from_random_device(std::vector<unsigned char>& bytes) {
  std::random_device device;
  for (auto& byte : bytes) byte = static_cast<unsigned char>(device());
}

}  // namespace

std::string random_hex(std::size_t count) {
  std::vector<unsigned char> bytes(count);
  if (!fill_from_getrandom(bytes) && !fill_from_urandom(bytes)) fill_from_random_device(bytes);
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  text.reserve(count * 2);
  for (unsigned char byte : bytes) {
    text.push_back(DIGITS[byte >> 4]);
    text.push_back(DIGITS[byte & 0xF]);
  }
  return text;
}

}  // namespace vyn::platform
