// The command channel's test on POSIX systems: its places in private runtime folders, the child
// through posix_spawn, a raw Unix socket client; and the cases of this system: the folders' modes
// and owners, the display's folder for each way of writing a display, the fallback to /tmp, and
// a listener that the system stops from waiting.

#include "CommandChannelTest.h"

#include "Check.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

// Supplies the POSIX side of the channel test's helpers: private runtime folders, a child listener
// process, a raw socket client and descriptor counts. It also holds the tests that only apply to
// this system. usePrivatePlace makes a fresh mkdtemp folder, points XDG_RUNTIME_DIR at it, sets a
// DISPLAY of this process's own and clears WAYLAND_DISPLAY. The folders are kept in `places` and
// removed when the program ends. ChildListener runs this same program with --child over two pipes,
// and RawClient connects to a listener's socket directly. The tests change the environment between
// listening and asking, so what the asking side sees differs from the listener's view.
extern char** environ;

namespace fs = std::filesystem;
using ombrix::channel::Outcome;

namespace channeltest
{

namespace
{

// Set by setProgramPath and run by ChildListener.
std::string programPath;

// The runtime folders made for this run, removed at its end.
struct Places {
    std::vector<std::string> folders;
    ~Places()
    {
        std::error_code ec;
        for (const std::string& folder : folders) {
            // Every folder gets back owner read, write and search before removal, so a mode a test
            // changed does not stop remove_all.
            fs::permissions(folder, fs::perms::owner_all, ec);
            fs::remove_all(folder, ec);
        }
    }
} places;

// A display of this run's own, so that the /tmp fallback never meets another run's channels.
std::string ownDisplay()
{
    // A process with id 4321 gets "ombrix-test-4321:0", a host name no other run shares.
    return "ombrix-test-" + std::to_string(::getpid()) + ":0";
}

// Polls `fd` for reading until `deadline`.
bool readableBefore(int fd, Clock::time_point deadline)
{
    for (;;) {
        const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p = { fd, POLLIN, 0 };
        // The time left is clamped at zero, so an expired deadline polls once without waiting.
        // poll also reports a hung-up descriptor as ready, which lets endsBefore see the far end
        // close.
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        // Only EINTR retries. Any other error, or a timeout, returns false.
        if (ready >= 0 || errno != EINTR) {
            return ready > 0;
        }
    }
}

} // namespace

void setProgramPath(const char* argv0)
{
    std::error_code ec;
    // /proc/self/exe gives the running program's absolute path, so the spawn works from any
    // working folder. argv0 is used where it cannot be read.
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    programPath = ec ? std::string(argv0) : self.string();
}

void usePrivatePlace()
{
    char folder[] = "/tmp/ombrix-channel-XXXXXX";
    // mkdtemp creates the folder with mode 0700. Without it no later test has a place, so the
    // whole run stops.
    if (!::mkdtemp(folder)) {
        std::printf("cannot make a runtime folder: %s\n", std::strerror(errno));
        std::exit(1);
    }
    places.folders.push_back(folder);
    ::setenv("XDG_RUNTIME_DIR", folder, 1);
    ::setenv("DISPLAY", ownDisplay().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
}

// Collects the entry names two levels under $XDG_RUNTIME_DIR/ombrix, one level per display folder.
// An error ends the listing quietly with whatever was found so far.
std::vector<std::string> channelEntries()
{
    // Every display's folder: the test's place is its own.
    std::vector<std::string> names;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const fs::path ombrix = fs::path(runtime ? runtime : "") / "ombrix";
    std::error_code ec;
    for (fs::directory_iterator display(ombrix, ec), end; !ec && display != end;
         display.increment(ec)) {
        for (fs::directory_iterator it(display->path(), ec); !ec && it != end; it.increment(ec)) {
            names.push_back(it->path().filename().string());
        }
    }
    return names;
}

InUse inUse()
{
    auto count = [](const char* folder) {
        std::error_code ec;
        long n = 0;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            ++n;
        }
        return n;
    };
    // Counts descriptors and threads. The directory iterator's own descriptor is included in every
    // count, so differences between two calls are unaffected.
    return { count("/proc/self/fd"), count("/proc/self/task") };
}

// ---- The child

struct ChildListener::System {
    // pid -1 means there is no child to wait for or signal.
    pid_t pid = -1;
    int input = -1;  // its standard input, ours to write
    int output = -1; // its standard output, ours to read
    bool ready = false;
    bool paused = false;
};

ChildListener::ChildListener()
  : system_(std::make_unique<System>())
{
    int in[2], out[2];
    // O_CLOEXEC keeps every pipe end out of the child except the two that dup2 places on its
    // standard input and output, since dup2 clears the flag on the copy.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char* argv[] = { programPath.data(), const_cast<char*>("--child"), nullptr };
    const int failed =
      ::posix_spawn(&system_->pid, programPath.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    system_->input = in[1];
    system_->output = out[0];
    if (failed != 0) {
        // When the spawn fails, the pid is reset so the destructor does not signal or wait. The
        // pipe ends are still closed there.
        system_->pid = -1;
        return;
    }
    // Its first line says that it listens.
    std::string line;
    const Clock::time_point deadline = Clock::now() + 10s;
    char c = 0;
    // Reads one byte at a time until a newline, end of output or the 10 s deadline, so nothing
    // after the first line is consumed.
    while (readableBefore(system_->output, deadline) && ::read(system_->output, &c, 1) == 1 &&
           c != '\n') {
        line += c;
    }
    // rfind at position 0 tests that the line starts with "ready ".
    system_->ready = line.rfind("ready ", 0) == 0;
    if (!system_->ready) {
        std::printf("the child said: %s\n", line.c_str());
    }
}

ChildListener::~ChildListener()
{
    System& s = *system_;
    if (s.pid > 0) {
        // A stopped child cannot exit, so it is continued before its input is closed.
        if (s.paused) {
            ::kill(s.pid, SIGCONT);
        }
        ::close(s.input);
        s.input = -1;
        // Its output ends when it does.
        const Clock::time_point deadline = Clock::now() + 10s;
        bool ended = false;
        char c;
        while (!ended && readableBefore(s.output, deadline)) {
            ended = ::read(s.output, &c, 1) <= 0;
        }
        // SIGKILL is used only when the output has not ended within 10 s. waitpid then reaps the
        // child either way.
        if (!ended) {
            ::kill(s.pid, SIGKILL);
        }
        ::waitpid(s.pid, nullptr, 0);
    }
    // After the block above, input is already -1, so only the output is closed here.
    for (int fd : { s.input, s.output }) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

bool ChildListener::ready() const
{
    return system_->ready;
}

void ChildListener::kill()
{
    // Reaping here leaves no zombie, and pid -1 makes the destructor skip the child.
    if (system_->pid > 0) {
        ::kill(system_->pid, SIGKILL);
        ::waitpid(system_->pid, nullptr, 0);
        system_->pid = -1;
    }
}

bool ChildListener::pause()
{
    int status = 0;
    // WUNTRACED makes waitpid return only once the child has really stopped, so a true result
    // means it is no longer running.
    if (system_->pid <= 0 || ::kill(system_->pid, SIGSTOP) != 0 ||
        ::waitpid(system_->pid, &status, WUNTRACED) != system_->pid || !WIFSTOPPED(status)) {
        return false;
    }
    system_->paused = true;
    return true;
}

void ChildListener::resume()
{
    // Does not wait for the child to run again.
    if (system_->pid > 0) {
        ::kill(system_->pid, SIGCONT);
        system_->paused = false;
    }
}

// ---- The raw client

struct RawClient::System {
    int fd = -1;
    bool connected = false;
};

RawClient::RawClient(const std::string& address)
  : system_(std::make_unique<System>())
{
    // If the socket cannot be made, fd stays -1 and connected stays false.
    system_->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    // The zeroed address and the size limit of one less keep sun_path terminated.
    std::strncpy(a.sun_path, address.c_str(), sizeof a.sun_path - 1);
    system_->connected =
      system_->fd >= 0 && ::connect(system_->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

RawClient::~RawClient()
{
    if (system_->fd >= 0) {
        ::close(system_->fd);
    }
}

bool RawClient::connected() const
{
    return system_->connected;
}

bool RawClient::sendBytes(const std::string& bytes)
{
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the test.
    // A partial send counts as a failure.
    return ::send(system_->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

bool RawClient::endsBefore(Clock::time_point deadline)
{
    char c;
    while (readableBefore(system_->fd, deadline)) {
        // Data bytes are read and dropped. Only end of stream (0) or a real error ends the loop
        // with true, and reaching the deadline gives false.
        const ssize_t n = ::recv(system_->fd, &c, 1, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            return true;
        }
    }
    return false;
}

} // namespace channeltest

namespace
{

using namespace channeltest;

// Sets an environment variable, or unsets it for null.
void setVariable(const char* name, const char* value)
{
    if (value) {
        ::setenv(name, value, 1);
    } else {
        ::unsetenv(name);
    }
}

TEST(theFoldersAreTheUsersOwn)
{
    usePrivatePlace();
    auto live = answering([](const std::string&) { return std::vector<std::string>{ "live" }; });
    CHECK(live != nullptr);
    if (!live) {
        return;
    }
    // The address is <runtime>/ombrix/<display>/<socket>, so its two parents are the display's
    // folder and the ombrix folder.
    const std::string display = fs::path(live->address()).parent_path().string();
    const std::string ombrix = fs::path(display).parent_path().string();

    CASE("made with mode 0700, this user's");
    for (const std::string& folder : { display, ombrix }) {
        struct stat st = {};
        CHECK(::lstat(folder.c_str(), &st) == 0);
        CHECK(S_ISDIR(st.st_mode));
        // The 07777 mask keeps the setuid, setgid and sticky bits, so any extra bit also fails the
        // check.
        CHECK((st.st_mode & 07777) == 0700);
        CHECK(st.st_uid == ::geteuid());
    }

    // For the link row, the display folder is moved here and a symbolic link takes its place. The
    // target keeps mode 0700, but lstat sees a link.
    const std::string real = display + ".real";
    const struct {
        const char* label;
        std::function<bool()> spoil;
        std::function<void()> mend;
        std::string named; // the folder the error names
        bool rootOnly = false;
    } rows[] = {
        { "the display's folder open to the group",
          [&] { return ::chmod(display.c_str(), 0750) == 0; },
          [&] { ::chmod(display.c_str(), 0700); },
          display },
        { "the display's folder open to others",
          [&] { return ::chmod(display.c_str(), 0701) == 0; },
          [&] { ::chmod(display.c_str(), 0700); },
          display },
        { "the folder above it open to others",
          [&] { return ::chmod(ombrix.c_str(), 0755) == 0; },
          [&] { ::chmod(ombrix.c_str(), 0700); },
          ombrix },
        { "a symbolic link to a private folder",
          [&] {
              return ::rename(display.c_str(), real.c_str()) == 0 &&
                     ::symlink(real.c_str(), display.c_str()) == 0;
          },
          [&] {
              ::unlink(display.c_str());
              ::rename(real.c_str(), display.c_str());
          },
          display },
        { "another user's folder",
          [&] { return ::chown(display.c_str(), 65534, 65534) == 0; },
          [&] { [[maybe_unused]] int r = ::chown(display.c_str(), ::geteuid(), ::getegid()); },
          display,
          true },
    };
    for (const auto& row : rows) {
        CASE(row.label);
        if (row.rootOnly && ::geteuid() != 0) {
            std::printf("note: \"%s\" left out: only root can give a folder away\n", row.label);
            continue;
        }
        // spoil returns false when the change could not be made.
        CHECK(row.spoil());
        std::string error;
        // The check happens while listening: a new listener must refuse the spoilt folder and name
        // it in the error.
        auto refused = ombrix::channel::listen([](auto) {}, &error);
        CHECK(refused == nullptr);
        CHECK(error.find(row.named) != std::string::npos);
        const Asked asked = ask("through a spoilt folder");
        CHECK(asked.outcome == Outcome::Unsafe);
        CHECK_EQ_BYTES(asked.folder, row.named);
        CHECK(asked.error.find(row.named) != std::string::npos);
        row.mend();
        // After mending, the first listener still answers, so a refused listen leaves the existing
        // channel as it was.
        CHECK(ask("mended").answers == std::vector<std::string>{ "live" });
    }
}

TEST(eachDisplayHasItsChannels)
{
    // Longer than a socket's path may be, and alike for their first 100 characters.
    const std::string longHost(150, 'h');
    const std::string longDisplay = longHost + ":0", longScreen = longHost + ":0.0";
    const std::string otherLong = longHost + "a:0", anotherLong = longHost + "b:0";
    const struct {
        const char* label;
        const char* display;    // the listener's
        const char* wayland;    // the listener's
        const char* askDisplay; // the command program's
        const char* askWayland; // the command program's
        bool reaches;
    } rows[] = {
        { ":0 and :0.0", ":0", nullptr, ":0.0", nullptr, true },
        { ":0 and unix:0", ":0", nullptr, "unix:0", nullptr, true },
        { "screens of one display", ":0.0", nullptr, "unix:0.1", nullptr, true },
        { ":0 and :1", ":0", nullptr, ":1", nullptr, false },
        { "a host's display and the local one", "host:10.0", nullptr, ":10", nullptr, false },
        { "a host's display twice", "host:10.0", nullptr, "host:10", nullptr, true },
        { "two hosts", "one:0", nullptr, "two:0", nullptr, false },
        { "Wayland", nullptr, "wayland-1", nullptr, "wayland-1", true },
        { "two Wayland displays", nullptr, "wayland-1", nullptr, "wayland-2", false },
        { "the X display counts when both are set", ":0", "wayland-0", ":0", nullptr, true },
        { "no display", nullptr, nullptr, nullptr, nullptr, true },
        { "no display, and one", nullptr, nullptr, ":0", nullptr, false },
        { "a very long host name",
          longDisplay.c_str(),
          nullptr,
          longScreen.c_str(),
          nullptr,
          true },
        { "two very long host names",
          otherLong.c_str(),
          nullptr,
          anotherLong.c_str(),
          nullptr,
          false },
    };
    for (const auto& row : rows) {
        CASE(row.label);
        // A fresh place for each row, so a listener from an earlier row cannot answer.
        usePrivatePlace();
        setVariable("DISPLAY", row.display);
        setVariable("WAYLAND_DISPLAY", row.wayland);
        auto listener =
          answering([](const std::string&) { return std::vector<std::string>{ "here" }; });
        CHECK(listener != nullptr);
        setVariable("DISPLAY", row.askDisplay);
        setVariable("WAYLAND_DISPLAY", row.askWayland);
        const Asked asked = ask("?");
        // Compared as words, so a failure prints reached or not.
        CHECK_EQ_BYTES(std::string(asked.outcome == Outcome::Answered ? "reached" : "not"),
                       std::string(row.reaches ? "reached" : "not"));
        if (!row.reaches) {
            CHECK(asked.outcome == Outcome::NothingRunning);
        }
    }
    // The rows leave DISPLAY and WAYLAND_DISPLAY changed, so a fresh private place follows.
    usePrivatePlace();
}

TEST(withoutAUsableRuntimeFolder)
{
    usePrivatePlace();
    // With effective uid 1000 this is /tmp/ombrix-1000/.
    const std::string mine = "/tmp/ombrix-" + std::to_string(::geteuid()) + "/";
    // Remembered so that only a folder this test created is removed at the end.
    const bool mineWasThere = ::access(mine.c_str(), F_OK) == 0;
    const std::string openFolder = places.folders.back() + "/open";
    ::mkdir(openFolder.c_str(), 0700);
    ::chmod(openFolder.c_str(), 0777);
    const struct {
        const char* label;
        const char* runtime;
    } rows[] = {
        { "unset", nullptr },
        { "empty", "" },
        { "a relative path", "run/user" },
        { "a folder that does not exist", "/nonexistent/ombrix-test" },
        { "a folder others may write to", openFolder.c_str() },
    };
    std::string used;
    for (const auto& row : rows) {
        CASE(row.label);
        setVariable("XDG_RUNTIME_DIR", row.runtime);
        auto listener =
          answering([](const std::string&) { return std::vector<std::string>{ "in /tmp" }; });
        CHECK(listener != nullptr);
        if (!listener) {
            continue;
        }
        CHECK(listener->address().rfind(mine, 0) == 0);
        // Every row uses the same display, so they all share one folder under `mine`.
        used = fs::path(listener->address()).parent_path().string();
        CHECK(ask("?").answers == std::vector<std::string>{ "in /tmp" });
    }
    // The display's folder was this run's own, and so is the user's folder when it made it.
    if (!used.empty()) {
        // rmdir succeeds only on an empty folder, so this also checks that each listener took its
        // socket away when it was destroyed.
        CHECK(::rmdir(used.c_str()) == 0);
    }
    if (!mineWasThere) {
        ::rmdir(mine.c_str());
    }
    usePrivatePlace();
}

// A listener whose wait the system refuses (here: more descriptors to wait on than the process
// may have) stops, says why, and takes its name away, so that commands are not sent to a
// program that no longer hears them.
TEST(aListenerThatCannotWaitGivesUpItsName)
{
    usePrivatePlace();
    // An earlier listener in the same place, which should answer once the failing one gives up.
    auto older = answering([](const std::string&) { return std::vector<std::string>{ "older" }; });
    CHECK(older != nullptr);
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> reports;
    std::string error;
    // Answers "heard" to each conversation. The third callback receives the reason the listener
    // stopped and wakes the waiting thread.
    auto listener = ombrix::channel::listen(
      [](std::shared_ptr<ombrix::channel::Conversation> conversation) {
          conversation->answer("heard");
      },
      &error,
      [&](const std::string& why) {
          std::lock_guard<std::mutex> lock(mutex);
          reports.push_back(why);
          changed.notify_all();
      });
    CHECK(listener != nullptr);
    if (!listener) {
        return;
    }
    const std::string address = listener->address();
    const long before = inUse().files;
    RawClient client(address);
    CHECK(client.connected());
    // Once the listener has taken it, both ends are descriptors of this process.
    const Clock::time_point deadline = Clock::now() + 10s;
    // The count rises by two: the client's socket and the listener's accepted end.
    while (inUse().files < before + 2 && Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    CHECK(inUse().files == before + 2);

    // The listener now waits on three descriptors (its wake-up pipe, its socket, the client's):
    // with a limit of two, its next poll() fails. A byte from the client wakes it.
    rlimit old = {};
    CHECK(::getrlimit(RLIMIT_NOFILE, &old) == 0);
    rlimit low = old;
    // A soft limit of 2 is below the descriptors already open.
    low.rlim_cur = 2;
    CHECK(::setrlimit(RLIMIT_NOFILE, &low) == 0);
    CHECK(client.sendBytes(std::string(1, '\x01')));
    bool reported = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        reported = changed.wait_for(lock, 10s, [&] { return !reports.empty(); });
    }
    ::setrlimit(RLIMIT_NOFILE, &old);

    CASE("it says why, once");
    CHECK(reported);
    {
        std::lock_guard<std::mutex> lock(mutex);
        // One report only, and it must name the listener's address.
        CHECK(reports.size() == 1);
        CHECK(!reports.empty() && reports[0].find(address) != std::string::npos);
    }
    CASE("its socket is gone: the program that started before it answers");
    CHECK(::access(address.c_str(), F_OK) != 0);
    // Only the older listener's entry remains in the folders.
    CHECK(channelEntries().size() == 1);
    // A 2 s limit is enough, because the older listener answers at once.
    const Asked asked = ask("anyone?", 2s);
    CHECK(asked.outcome == Outcome::Answered);
    CHECK(asked.answers == std::vector<std::string>{ "older" });
}

} // namespace
