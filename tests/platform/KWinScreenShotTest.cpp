// KWin's screenshot as a screen source, against a stand-in KWin
// (tests/wayland/fake-kwin-screenshot.py) on a D-Bus daemon of the test's own: the pattern read
// pixel for pixel in each format and scale that KWin sends, what is asked of KWin, and every way a
// capture can fail: a refusal, which is for good, another error, a picture shorter or longer than
// said, larger than the area asked for or in a format we cannot take, a KWin that never writes,
// and no KWin at all.

#include "Check.h"
#include "HeapCount.h"
#include "PrivateBus.h"
#include "platform.h"
#include "wayland_screen.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ombrix::Failure;
using ombrix::Pixels;
using ombrix::PlatformError;
using ombrix::Rect;
using ombrix::wayland::KWinScreenShot;

namespace
{

constexpr auto kDeadline = 10s;
constexpr const char* kControl = "org.ombrix.FakeKWin";
constexpr const char* kPath = "/org/kde/KWin/ScreenShot2";
// No pointer in the picture, and the screen's own pixels where an output is scaled.
constexpr const char* kOptions = "include-cursor=0 native-resolution=1";
// Crosses x = 256 and y = 256, where the pattern's blue changes, and its picture is larger than a
// pipe's buffer.
const Rect kArea{ 200, 230, 300, 80 };

// A session bus of the test's own with the stand-in KWin on it, made the session bus of this
// process: the source connects to the default one.
class StandIn
{
public:
    // Empty, or why it could not start.
    std::string start()
    {
        std::string why = bus_.start();
        if (!why.empty()) {
            return why;
        }
        kwin_ = bus_.standIn(FAKE_KWIN_SCREENSHOT, why);
        if (!kwin_) {
            return why;
        }
        int r = sd_bus_new(&control_);
        if (r >= 0) {
            r = sd_bus_set_address(control_, bus_.address().c_str());
        }
        if (r >= 0) {
            r = sd_bus_set_bus_client(control_, 1);
        }
        if (r >= 0) {
            r = sd_bus_start(control_);
        }
        if (r < 0) {
            return std::string("no control connection: ") + std::strerror(-r);
        }
        setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
        return {};
    }

    ~StandIn() { sd_bus_flush_close_unref(control_); }

    bool reset() { return call("Reset", nullptr, ""); }
    bool set(const char* what, const char* text)
    {
        return call("Set", nullptr, "sv", what, "s", text);
    }
    bool set(const char* what, uint32_t number)
    {
        return call("Set", nullptr, "sv", what, "u", number);
    }
    bool set(const char* what, double number)
    {
        return call("Set", nullptr, "sv", what, "d", number);
    }
    bool set(const char* what, bool on) { return call("Set", nullptr, "sv", what, "b", int(on)); }

    // What KWin was asked, in order: "Version", "CaptureArea x y width height options".
    std::vector<std::string> events()
    {
        sd_bus_message* reply = nullptr;
        std::vector<std::string> got;
        if (call("Events", &reply, "")) {
            char** list = nullptr;
            if (sd_bus_message_read_strv(reply, &list) >= 0 && list) {
                for (char** s = list; *s; ++s) {
                    got.emplace_back(*s);
                    free(*s);
                }
                free(list);
            }
        }
        sd_bus_message_unref(reply);
        return got;
    }

private:
    template<typename... Args>
    bool call(const char* method, sd_bus_message** reply, const char* types, Args... args)
    {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        const int r = sd_bus_call_method(
          control_, kControl, kPath, kControl, method, &error, reply, types, args...);
        if (r < 0) {
            std::printf("the stand-in's %s failed: %s\n",
                        method,
                        error.message ? error.message : std::strerror(-r));
        }
        sd_bus_error_free(&error);
        return r >= 0;
    }

    testbus::PrivateBus bus_;
    std::unique_ptr<testbus::Child> kwin_;
    sd_bus* control_ = nullptr;
};

// The stand-in all tests share, reset before each; null when it could not start (reported once).
StandIn* shared()
{
    static std::unique_ptr<StandIn> standIn = [] {
        auto s = std::make_unique<StandIn>();
        const std::string why = s->start();
        if (!why.empty()) {
            check::report(false, __FILE__, __LINE__, why);
            s.reset();
        }
        return s;
    }();
    if (standIn && !standIn->reset()) {
        check::report(false, __FILE__, __LINE__, "the stand-in KWin does not answer");
        return nullptr;
    }
    return standIn.get();
}

bool contains(const std::string& text, const std::string& sought)
{
    return text.find(sought) != std::string::npos;
}

// The stand-in's record of a CaptureArea of `area` with the options the source must send.
std::string capture(const Rect& area)
{
    std::ostringstream s;
    s << "CaptureArea " << area.x << ' ' << area.y << ' ' << area.width << ' ' << area.height << ' '
      << kOptions;
    return s.str();
}

size_t count(const std::vector<std::string>& events, const std::string& prefix)
{
    return static_cast<size_t>(std::count_if(
      events.begin(), events.end(), [&](const auto& e) { return e.rfind(prefix, 0) == 0; }));
}

// The first pixel of `picture` that is not the stand-in's pattern at its place, or empty. The
// pattern gives each pixel its device position: (X, Y) from red, green and blue. A picture of the
// frame's size holds each frame pixel at its own place; a smaller one, the frame pixel at its
// place or a neighbour where that place falls between two.
std::string firstWrong(const Pixels& picture, const Rect& area, double scale)
{
    const double x0 = std::floor(area.x * scale), y0 = std::floor(area.y * scale);
    const double perX = std::floor(area.width * scale) / picture.width;
    const double perY = std::floor(area.height * scale) / picture.height;
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            const uint32_t p = picture.bits()[static_cast<size_t>(y) * picture.width + x];
            const int red = (p >> 16) & 0xFF, green = (p >> 8) & 0xFF, blue = p & 0xFF;
            const int shownX = ((blue >> 4) << 8) | red, shownY = ((blue & 15) << 8) | green;
            const double wantX = x0 + x * perX, wantY = y0 + y * perY;
            if ((p >> 24) != 0xFF || std::abs(shownX - wantX) >= 1 ||
                std::abs(shownY - wantY) >= 1) {
                char text[160];
                std::snprintf(text,
                              sizeof text,
                              "(%d, %d) is %08X: device pixel (%d, %d), not (%g, %g)",
                              x,
                              y,
                              p,
                              shownX,
                              shownY,
                              wantX,
                              wantY);
                return text;
            }
        }
    }
    return {};
}

// What a source did in a process of its own, with a deadline: a crash or a hang of the source is
// then a failed case that says so, and the cases after it still run.
struct Outcome {
    std::string ended; // empty when the process ended by itself, in time
    bool available = false;
    std::string why;
    bool availableAgain = false;
    std::string whyAgain;
    // read()'s end: "returned", "unreadable" (PlatformError, Failure::ScreenUnreadable) or
    // "another failure"; and what it said.
    std::string read;
    std::string said;
    long long readMs = 0;
};

// available() twice, then read() of `area` with `budget`.
Outcome inOwnProcess(const Rect& area, Clock::duration budget)
{
    Outcome outcome;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        outcome.ended = "no pipe";
        return outcome;
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) {
            _exit(1);
        }
        close(out[0]);
        std::string lines;
        const auto add = [&](std::string field) {
            std::replace(field.begin(), field.end(), '\n', ' ');
            lines += field + "\n";
        };
        {
            KWinScreenShot source;
            std::string why;
            add(source.available(why) ? "1" : "0");
            add(why);
            why.clear();
            add(source.available(why) ? "1" : "0");
            add(why);
            Pixels picture;
            const auto began = Clock::now();
            try {
                source.read(area, picture, began + budget);
                add("returned");
                add({});
            } catch (const PlatformError& e) {
                add(e.failure() == Failure::ScreenUnreadable ? "unreadable" : "another failure");
                add(e.what());
            } catch (const std::exception& e) {
                add("another failure");
                add(e.what());
            }
            add(std::to_string(
              std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count()));
        }
        for (size_t at = 0; at < lines.size();) {
            const ssize_t n = write(out[1], lines.data() + at, lines.size() - at);
            if (n <= 0) {
                _exit(1);
            }
            at += static_cast<size_t>(n);
        }
        _exit(0);
    }
    close(out[1]);
    std::string got;
    const auto until = Clock::now() + 2 * kDeadline;
    for (;;) {
        const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd p{ out[0], POLLIN, 0 };
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
            outcome.ended = "did not end in time";
            kill(pid, SIGKILL);
            break;
        }
        char buf[512];
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        got.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (outcome.ended.empty() && WIFSIGNALED(status)) {
        outcome.ended = std::string("killed by ") + strsignal(WTERMSIG(status));
    } else if (outcome.ended.empty() && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
        outcome.ended = "exited with " + std::to_string(WEXITSTATUS(status));
    }
    std::istringstream in(got);
    std::string available, again, ms;
    std::getline(in, available);
    std::getline(in, outcome.why);
    std::getline(in, again);
    std::getline(in, outcome.whyAgain);
    std::getline(in, outcome.read);
    std::getline(in, outcome.said);
    std::getline(in, ms);
    outcome.available = available == "1";
    outcome.availableAgain = again == "1";
    outcome.readMs = ms.empty() ? -1 : std::atoll(ms.c_str());
    return outcome;
}

} // namespace

// The pattern comes out pixel for pixel, whatever the stride's padding, in each 32-bit format
// that KWin sends; at a whole scale the picture has the device pixels and the scale is told, at
// a fractional one it has the layout's. KWin is asked for the area, with the native resolution
// and without the pointer, after one look at its version and a pixel's worth to see whether it
// lets us.
TEST(picturesAreReadPixelForPixel)
{
    const struct {
        const char* label;
        uint32_t format;
        double scale;
        int told; // the scale read() gives
    } rows[] = {
        { "RGB32", 4, 1.0, 1 },
        { "ARGB32", 5, 1.0, 1 },
        { "ARGB32, premultiplied", 6, 1.0, 1 },
        { "scale 2: each layout pixel's four device pixels", 6, 2.0, 2 },
        { "scale 1.5: the layout's pixels", 6, 1.5, 1 },
    };
    for (const auto& row : rows) {
        CASE(row.label);
        StandIn* standIn = shared();
        if (!standIn) {
            return;
        }
        CHECK(standIn->set("format", row.format));
        CHECK(standIn->set("scale", row.scale));
        KWinScreenShot source;
        std::string why;
        CHECK(source.available(why));
        CHECK_EQ_BYTES(why, std::string());
        Pixels picture;
        int scale = 0;
        try {
            scale = source.read(kArea, picture, Clock::now() + kDeadline);
        } catch (const PlatformError& e) {
            CHECK_EQ_BYTES(std::string(e.what()), std::string());
        }
        CHECK(scale == row.told);
        CHECK(picture.width == kArea.width * row.told);
        CHECK(picture.height == kArea.height * row.told);
        if (picture.width > 0 && picture.height > 0 &&
            picture.argb.size() == static_cast<size_t>(picture.width) * picture.height) {
            CHECK_EQ_BYTES(firstWrong(picture, kArea, row.scale), std::string());
        }
        const std::vector<std::string> asked{ "Version", capture({ 0, 0, 1, 1 }), capture(kArea) };
        CHECK(standIn->events() == asked);
    }
}

// Every failure of a capture is PlatformError (the screen unreadable), never a picture half
// filled and called good, nor a wait past the read's deadline. KWin's refusal alone means the
// source is not available, and then for good, without asking KWin again; any other failure is
// the copy's to meet. No KWin on the bus is not available either. Each case runs in a process of
// its own, so that a source that crashes or hangs fails its case and not the run.
TEST(capturesThatFail)
{
    constexpr auto kBudget = 800ms;
    const struct {
        const char* label;
        const char* answer;
        uint32_t format;
        bool present;
        bool available;
        const char* says; // in available()'s reason and read()'s failure
    } rows[] = {
        { "refused", "refuse", 4, true, false, "desktop entry asks for org.kde.KWin.ScreenShot2" },
        { "another error", "fail", 4, true, true, "org.kde.KWin.ScreenShot2.Error.InternalError" },
        { "fewer bytes than said", "short", 4, true, true, "the picture ended early" },
        { "more bytes than said", "long", 4, true, true, "larger than KWin said" },
        { "RGB888, 24 bits a pixel", "picture", 13, true, true, "QImage format 13" },
        { "no picture after the answer", "slow", 4, true, true, "did not come in time" },
        { "no KWin on the bus", "picture", 4, false, false, "not offered here" },
    };
    for (const auto& row : rows) {
        CASE(row.label);
        StandIn* standIn = shared();
        if (!standIn) {
            return;
        }
        CHECK(standIn->set("answer", row.answer));
        CHECK(standIn->set("format", row.format));
        CHECK(standIn->set("present", row.present));
        const Outcome outcome = inOwnProcess(kArea, kBudget);
        CHECK_EQ_BYTES(outcome.ended, std::string());
        if (!outcome.ended.empty()) {
            continue; // what it told before, if anything, says no more
        }
        CHECK(outcome.available == row.available);
        CHECK(outcome.availableAgain == row.available);
        if (!row.available) {
            CHECK(contains(outcome.why, row.says));
            CHECK_EQ_BYTES(outcome.whyAgain, outcome.why);
            // read() fails with the reason as available() gave it, for the log.
            CHECK_EQ_BYTES(outcome.said, outcome.why);
        }
        CHECK_EQ_BYTES(outcome.read, std::string("unreadable"));
        CHECK(contains(outcome.said, row.says));
        if (!contains(outcome.said, row.says)) {
            std::printf("  read() said: %s\n", outcome.said.c_str());
        }
        // A KWin that never writes is given up at the read's deadline, not before and not at
        // the stand-in's 60 s.
        const long long budgetMs = std::chrono::milliseconds(kBudget).count();
        if (std::string(row.answer) == "slow") {
            CHECK(outcome.readMs >= budgetMs - 20);
        }
        CHECK(outcome.readMs >= 0 && outcome.readMs < budgetMs + 2000);

        const std::vector<std::string> asked = standIn->events();
        if (std::string(row.answer) == "refuse") {
            const std::vector<std::string> once{ "Version", capture({ 0, 0, 1, 1 }) };
            CHECK(asked == once);
        }
        if (!row.present) {
            CHECK(asked.empty());
        }
    }
}

// The answer's size of the picture is what the source allocates before a byte comes, and anyone
// who holds KWin's name on the bus can say any: a picture larger than the area asked for, at a
// scale that no screen has, or with rows longer than their pixels and some padding, is an error
// that says what was said, and no buffer of that size is made.
TEST(aPictureLargerThanAskedForIsRefused)
{
    // Well above the area's picture (300 x 80 pixels, 96,000 bytes), well below any row's.
    constexpr size_t kAtMost = 1 << 20;
    const struct {
        const char* label;
        uint32_t width, height, stride; // 0: as drawn (300, 80 and 1,212)
        double scale;                   // 0: as drawn (1)
        const char* says;
    } rows[] = {
        { "rows of 4 GiB", 0, 0, 0xFFFFFFFC, 0, "not the size asked for" },
        { "rows of 64 KiB", 0, 0, 65536, 0, "not the size asked for" },
        { "32,768 rows", 0, 32768, 0, 0, "not the size asked for" },
        { "32,768 pixels a row", 32768, 0, 131072, 0, "not the size asked for" },
        { "scale 16, with a picture to match", 4800, 1280, 19200, 16, "no screen has that scale" },
    };
    for (const auto& row : rows) {
        CASE(row.label);
        StandIn* standIn = shared();
        if (!standIn) {
            return;
        }
        KWinScreenShot source;
        std::string why;
        // Its look at a pixel is told the truth.
        CHECK(source.available(why));
        CHECK(standIn->set("say_width", row.width));
        CHECK(standIn->set("say_height", row.height));
        CHECK(standIn->set("say_stride", row.stride));
        CHECK(standIn->set("say_scale", row.scale));
        Pixels picture;
        std::string said = "no failure";
        const size_t inUse = heap::restart();
        try {
            source.read(kArea, picture, Clock::now() + kDeadline);
        } catch (const PlatformError& e) {
            said = e.failure() == Failure::ScreenUnreadable ? e.what() : "another failure";
        } catch (const std::exception& e) {
            said = std::string("another failure: ") + e.what();
        }
        const size_t peak = heap::peak - inUse;
        CHECK(contains(said, "KWin's screenshot: a picture of "));
        CHECK(contains(said, row.says));
        if (!contains(said, row.says)) {
            std::printf("  read() said: %s\n", said.c_str());
        }
        check::report(peak < kAtMost,
                      __FILE__,
                      __LINE__,
                      "allocated " + std::to_string(peak) + " bytes at once");
        CHECK(count(standIn->events(), "CaptureArea") == 2);
    }
}

// A refusal at a copy, after KWin let the first look through, is for good as well; no KWin on
// the bus is not: once it is there, the same source reads from it.
TEST(onlyARefusalIsForGood)
{
    StandIn* standIn = shared();
    if (!standIn) {
        return;
    }
    {
        CASE("refused at a copy");
        KWinScreenShot source;
        std::string why;
        CHECK(source.available(why));
        CHECK(standIn->set("answer", "refuse"));
        Pixels picture;
        std::string said;
        try {
            source.read(kArea, picture, Clock::now() + kDeadline);
        } catch (const PlatformError& e) {
            CHECK(e.failure() == Failure::ScreenUnreadable);
            said = e.what();
        }
        CHECK(contains(said, "NoAuthorized"));
        CHECK(!source.available(why));
        CHECK(contains(why, "desktop entry asks for org.kde.KWin.ScreenShot2"));
        CHECK(standIn->set("answer", "picture"));
        CHECK(!source.available(why));
        CHECK(count(standIn->events(), "CaptureArea") == 2);
        CHECK(count(standIn->events(), "Version") == 1);
    }
    {
        CASE("KWin comes later");
        CHECK(standIn->reset());
        CHECK(standIn->set("present", false));
        KWinScreenShot source;
        std::string why;
        CHECK(!source.available(why));
        CHECK(contains(why, "not offered here"));
        CHECK(standIn->set("present", true));
        why.clear();
        CHECK(source.available(why));
        CHECK_EQ_BYTES(why, std::string());
        Pixels picture;
        int scale = 0;
        try {
            scale = source.read(kArea, picture, Clock::now() + kDeadline);
        } catch (const PlatformError& e) {
            CHECK_EQ_BYTES(std::string(e.what()), std::string());
        }
        CHECK(scale == 1);
        CHECK(picture.width == kArea.width && picture.height == kArea.height);
        CHECK_EQ_BYTES(firstWrong(picture, kArea, 1.0), std::string());
    }
}

int main()
{
    return check::runAll();
}
