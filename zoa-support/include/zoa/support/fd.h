// An owned file descriptor: closed when its owner goes, never copied.
#pragma once

#include <unistd.h>

#include <expected>
#include <utility>

#include "zoa/support/error.h"

namespace zoa {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  // Close errors on this path are not actionable; a writer that must see them calls close().
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }

  int get() const { return fd_; }

  // Closes now and reports the error, for writes whose failure may only show at close.
  std::expected<void, SystemError> close() {
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return std::unexpected(SystemError::last());
    return {};
  }

 private:
  int fd_;
};

}  // namespace zoa
