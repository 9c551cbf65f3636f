#pragma once

#include <string>
#include <utility>

#include "common/error.hpp"

namespace wgk {

// Owns one file descriptor and closes it when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Opens `path` read-only; "open PATH: reason" with the errno as code.
Result<UniqueFd> openForReading(const std::string& path);

// Everything from `fd` up to its end; "read PATH: reason" with the errno as code.
Result<std::string> readAll(int fd, const std::string& path);

// Both of the above: a whole file, the error saying which step failed.
Result<std::string> readFile(const std::string& path);

}  // namespace wgk
