// The end signals (SIGTERM, SIGHUP, SIGINT): each makes the end request's descriptor readable,
// and the handler leaves errno as it found it, also when its write fails (the pipe full of
// earlier requests), since the signal may have come between a failed call and the look at its
// errno.

#include "Check.h"

#include "end_signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace
{

bool readableNow(int fd)
{
    pollfd p = { fd, POLLIN, 0 };
    return ::poll(&p, 1, 0) == 1;
}

void drain(int fd)
{
    char bytes[4096];
    while (::read(fd, bytes, sizeof bytes) > 0) {
    }
}

int queued(int fd)
{
    int bytes = -1;
    ::ioctl(fd, FIONREAD, &bytes);
    return bytes;
}

TEST(endSignals)
{
    ombrix::posix::watchEndSignals();
    const int fd = ombrix::posix::endRequestDescriptor();
    CHECK(fd >= 0);
    if (fd < 0) {
        return;
    }
    for (const int signal : { SIGTERM, SIGHUP, SIGINT }) {
        CASE(std::to_string(signal));
        drain(fd);
        CHECK(!readableNow(fd));
        errno = EDOM;
        CHECK(::raise(signal) == 0);
        CHECK(errno == EDOM);
        CHECK(readableNow(fd));
    }

    CASE("with the pipe full");
    // Requests until the pipe takes no more.
    int before = -1;
    for (int i = 0; i < (1 << 22) && queued(fd) != before; ++i) {
        before = queued(fd);
        ::raise(SIGTERM);
    }
    CHECK(before > 0 && queued(fd) == before);
    for (const int signal : { SIGTERM, SIGHUP, SIGINT }) {
        errno = EDOM;
        CHECK(::raise(signal) == 0);
        CHECK(errno == EDOM);
    }
    drain(fd);
}

} // namespace

int main()
{
    return check::runAll();
}
