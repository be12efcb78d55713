/*
 * Owns one file descriptor, closing it when replaced or destroyed; it can only be moved, and a
 * move leaves the source at -1, so each descriptor is closed once.
 */
#pragma once
// A file descriptor that is closed when it goes.

#include <unistd.h>

#include <utility>

namespace ombrix::posix
{

class Fd
{
public:
    Fd() = default;
    explicit Fd(int fd)
      : fd_(fd)
    {
    }
    Fd(Fd&& other) noexcept
      : fd_(std::exchange(other.fd_, -1))
    {
    }
    Fd& operator=(Fd&& other) noexcept
    {
        if (this != &other) {
            reset(std::exchange(other.fd_, -1));
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes the held descriptor, if any, before taking `fd`; called with no argument, it leaves
    // this empty.
    void reset(int fd = -1) noexcept
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

} // namespace ombrix::posix
