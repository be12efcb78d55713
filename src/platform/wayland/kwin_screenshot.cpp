// KWin's own screenshot interface (org.kde.KWin.ScreenShot2 on the session bus), as KDE's own
// capture tool uses it: the area asked for, from a frame that KWin draws for the request, written
// raw into a pipe that we hand over. KWin grants it without a dialog to programs whose installed
// desktop entry names the interface in X-KDE-DBUS-Restricted-Interfaces, and refuses everyone
// else ("NoAuthorized"); a refusal leaves the portal's screen cast to do the work.

#include "wayland_screen.h"

#include "compositor_frame.h"
#include "portal_client.h"

#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace ombrix::wayland
{

namespace
{

using Clock = std::chrono::steady_clock;

constexpr const char* kKWin = "org.kde.KWin";
constexpr const char* kPath = "/org/kde/KWin/ScreenShot2";
constexpr const char* kInterface = "org.kde.KWin.ScreenShot2";
constexpr auto kAskAtMost = std::chrono::milliseconds(1000);
// KWin's answer to a program that its desktop entry does not allow.
constexpr const char* kRefused = "org.kde.KWin.ScreenShot2.Error.NoAuthorized";

// The most device pixels per layout pixel that KWin's word is taken for: past that, a picture
// of the area would be one no screen draws.
constexpr double kMostScale = 4;
// What a row may hold past its pixels: QImage pads none at 32 bits a pixel, a buffer made for a
// graphics card aligns its rows to at most some hundred bytes.
constexpr uint64_t kMostRowPadding = 256;

// QImage's formats that KWin sends: 32 bits a pixel, blue first in memory. Opaque screens make
// premultiplied and straight alpha the same.
constexpr uint32_t kFormatRgb32 = 4;
constexpr uint32_t kFormatArgb32 = 5;
constexpr uint32_t kFormatArgb32Premultiplied = 6;

[[noreturn]] void fail(const std::string& what)
{
    throw PlatformError(Failure::ScreenUnreadable, "KWin's screenshot: " + what);
}

// A file descriptor closed when it goes.
class Fd
{
public:
    Fd() = default;
    explicit Fd(int fd)
      : fd_(fd)
    {
    }
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset() noexcept
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// What KWin says of the picture it writes.
struct Described {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t stride = 0;
    uint32_t format = 0;
    double scale = 1;
    std::string type = "raw";
};

int readDescription(sd_bus_message* m, Described& into)
{
    return portal::forEachEntry(m, [&](const std::string& key) -> int {
        uint32_t* number = key == "width"    ? &into.width
                           : key == "height" ? &into.height
                           : key == "stride" ? &into.stride
                           : key == "format" ? &into.format
                                             : nullptr;
        if (number) {
            const int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, "u");
            if (r <= 0) {
                return r < 0 ? r : portal::skipValue(m);
            }
            const int read = sd_bus_message_read_basic(m, SD_BUS_TYPE_UINT32, number);
            return read < 0 ? read : sd_bus_message_exit_container(m);
        }
        if (key == "scale") {
            const int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, "d");
            if (r <= 0) {
                return r < 0 ? r : portal::skipValue(m);
            }
            const int read = sd_bus_message_read_basic(m, SD_BUS_TYPE_DOUBLE, &into.scale);
            return read < 0 ? read : sd_bus_message_exit_container(m);
        }
        if (key == "type") {
            return portal::readText(m, into.type) < 0 ? -EBADMSG : 0;
        }
        return portal::skipValue(m);
    });
}

// Reads the pipe to its end into `into`, at most `size` bytes, until `until`.
void readAll(int fd, std::vector<uint8_t>& into, size_t size, Clock::time_point until)
{
    into.resize(size);
    size_t got = 0;
    for (;;) {
        const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) {
            fail("the picture did not come in time");
        }
        pollfd p{ fd, POLLIN, 0 };
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            fail(std::string("reading the picture: ") + std::strerror(errno));
        }
        if (ready == 0) {
            continue;
        }
        if (got == size) {
            // All there: only the end may follow.
            uint8_t extra = 0;
            const ssize_t n = ::read(fd, &extra, 1);
            if (n == 0) {
                return;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            fail(n > 0 ? "the picture is larger than KWin said"
                       : std::string("reading the picture: ") + std::strerror(errno));
        }
        const ssize_t n = ::read(fd, into.data() + got, size - got);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n < 0) {
            fail(std::string("reading the picture: ") + std::strerror(errno));
        }
        if (n == 0) {
            fail("the picture ended early");
        }
        got += static_cast<size_t>(n);
    }
}

} // namespace

struct KWinScreenShot::Session {
    portal::Connection bus;
    bool checked = false; // the interface is there
};

KWinScreenShot::KWinScreenShot() = default;
KWinScreenShot::~KWinScreenShot() = default;

bool KWinScreenShot::available(std::string& why)
{
    if (refused_) {
        why = refusedWhy_;
        return false;
    }
    if (!session_) {
        try {
            session_ = std::make_unique<Session>();
        } catch (const portal::Error& e) {
            why = std::string("KWin's screenshot: ") + e.what();
            return false;
        }
    }
    if (!session_->checked) {
        try {
            session_->bus.property(kKWin, kPath, kInterface, "Version", kAskAtMost);
        } catch (const portal::Error& e) {
            session_.reset(); // maybe KWin later; a fresh connection then
            why = "KWin's screenshot: not offered here (" + std::string(e.what()) + ")";
            return false;
        }
        session_->checked = true;
        // Whether KWin lets us have it shows only in an answer: a pixel's worth, once, before
        // the first copy counts on it. Only a refusal is an answer here; any other failure is
        // the copy's to meet.
        try {
            Pixels pixel;
            capture(Rect{ 0, 0, 1, 1 }, pixel, Clock::now() + kAskAtMost);
        } catch (const PlatformError&) {
            if (refused_) {
                why = refusedWhy_;
                return false;
            }
        }
    }
    return true;
}

int KWinScreenShot::read(const Rect& area, Pixels& into, Clock::time_point until)
{
    std::string why;
    if (!available(why)) {
        throw PlatformError(Failure::ScreenUnreadable, why);
    }
    if (area.width <= 0 || area.height <= 0) {
        into.resize(0, 0);
        return 1;
    }
    return capture(area, into, until);
}

int KWinScreenShot::capture(const Rect& area, Pixels& into, Clock::time_point until)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        fail(std::string("no pipe: ") + std::strerror(errno));
    }
    Fd from(ends[0]);
    Fd to(ends[1]);
    const auto within =
      std::max(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()),
               std::chrono::milliseconds(1));
    Described d;
    try {
        // A failed answer drops the connection (KWin may have gone): a fresh one then.
        if (!session_) {
            session_ = std::make_unique<Session>();
        }
        const portal::Message reply = session_->bus.callService(
          kKWin,
          kPath,
          kInterface,
          "CaptureArea",
          [&](sd_bus_message* m) {
              int r = sd_bus_message_append(m,
                                            "iiuu",
                                            static_cast<int32_t>(area.x),
                                            static_cast<int32_t>(area.y),
                                            static_cast<uint32_t>(area.width),
                                            static_cast<uint32_t>(area.height));
              // The screen's own pixels where an output is scaled; no pointer in the picture.
              if (r >= 0) {
                  r = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "{sv}");
              }
              if (r >= 0) {
                  r = portal::appendBool(m, "native-resolution", true);
              }
              if (r >= 0) {
                  r = portal::appendBool(m, "include-cursor", false);
              }
              if (r >= 0) {
                  r = sd_bus_message_close_container(m);
              }
              return r < 0 ? r : sd_bus_message_append(m, "h", to.get());
          },
          within);
        // The message kept its own copy of the pipe's end: ours goes, so that the pipe ends
        // when KWin has written.
        to.reset();
        const int r = readDescription(reply.get(), d);
        if (r < 0) {
            fail("an answer that could not be read");
        }
    } catch (const portal::Error& e) {
        if (e.name() == kRefused) {
            refused_ = true;
            refusedWhy_ = "KWin's screenshot: KWin does not allow it to this program (its "
                          "installed desktop entry asks for org.kde.KWin.ScreenShot2)";
            session_.reset();
        } else if (!e.timedOut()) {
            session_.reset(); // KWin gone, or the bus: ask again next time
        }
        fail(e.what());
    }
    if (d.type != "raw") {
        fail("a picture of type " + d.type);
    }
    if (d.format != kFormatRgb32 && d.format != kFormatArgb32 &&
        d.format != kFormatArgb32Premultiplied) {
        fail("a picture in QImage format " + std::to_string(d.format));
    }
    // The buffer is made before a byte comes, from what the answer says: anyone who holds KWin's
    // name on the bus could say any size, and so it must be that of the area asked for.
    char said[200];
    std::snprintf(said,
                  sizeof said,
                  "a picture of %u x %u pixels in rows of %u bytes at scale %g, for an area of "
                  "%d x %d",
                  d.width,
                  d.height,
                  d.stride,
                  d.scale,
                  area.width,
                  area.height);
    if (!(d.scale > 0 && d.scale <= kMostScale)) {
        fail(std::string(said) + ": no screen has that scale");
    }
    const auto most = [&](int side) {
        // A side rounded to device pixels either way.
        return static_cast<uint64_t>(std::ceil(side * d.scale)) + 1;
    };
    const uint64_t row = static_cast<uint64_t>(d.width) * 4;
    if (d.width == 0 || d.height == 0 || d.width > most(area.width) ||
        d.height > most(area.height) || d.stride < row || d.stride > row + kMostRowPadding) {
        fail(std::string(said) + ": not the size asked for");
    }
    std::vector<uint8_t> bytes;
    readAll(from.get(), bytes, static_cast<size_t>(d.stride) * d.height, until);

    // The picture's scale: the outputs' own, where it is whole; a fractional one gives the
    // layout's pixels, each the nearest of the screen's.
    const long whole = std::lround(d.scale);
    const int scale = whole >= 1 && std::abs(d.scale - static_cast<double>(whole)) < 0.01 &&
                          d.width == static_cast<uint32_t>(area.width * whole) &&
                          d.height == static_cast<uint32_t>(area.height * whole)
                        ? static_cast<int>(whole)
                        : 1;
    into.resize(area.width * scale, area.height * scale);
    CompositorFrame frame;
    frame.pixels = bytes.data();
    frame.width = static_cast<int>(d.width);
    frame.height = static_cast<int>(d.height);
    frame.stride = static_cast<int>(d.stride);
    frame.shows = area;
    placeFrame(frame, area, area, scale, into);
    return scale;
}

} // namespace ombrix::wayland
