#include "PrivateBus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

// The process's own environment, copied at construction into each child's environment before the
// settings are applied.
extern char** environ;

namespace testbus
{

namespace
{

// The program to run: `preferred` where it can be run, else the first `name` on PATH; empty when
// there is none.
std::string program(const std::string& name, const std::string& preferred = {})
{
    // An explicit path wins as long as it is executable; otherwise PATH is searched in order.
    if (!preferred.empty() && access(preferred.c_str(), X_OK) == 0) {
        return preferred;
    }
    const char* path = std::getenv("PATH");
    // An unset PATH counts as empty, so the loop below finds nothing and the result is empty.
    const std::string dirs = path ? path : "";
    // Using `<=` lets a trailing entry with no ':' after it be tried: for "/a:/b", at=0 gives
    // "/a", then at=3 gives "/b" with end clamped to the size.
    for (size_t at = 0; at <= dirs.size();) {
        const size_t end = std::min(dirs.find(':', at), dirs.size());
        const std::string candidate = dirs.substr(at, end - at) + "/" + name;
        // Empty entries ("::" or a leading ':') have end == at and are skipped, so a bare "/name"
        // is never tried.
        if (end > at && access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        at = end + 1;
    }
    return {};
}

// The Python that has Debian's python3-dbus and python3-gi, whatever else PATH holds.
std::string python()
{
    // /usr/bin/python3 is taken over any other python3 that comes earlier on PATH.
    return program("python3", "/usr/bin/python3");
}

} // namespace

Child::Child(const std::vector<std::string>& argv, const Settings& settings, Output output)
{
    // Everything the child needs is made before the fork: between fork and exec it may only make
    // system calls.
    std::vector<std::string> env;
    // Any inherited entry whose name is about to be set is dropped, so each name in `settings`
    // appears once, with the given value.
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const bool replaced = std::any_of(settings.begin(), settings.end(), [&](const auto& s) {
            // A prefix test on "NAME=": for the setting DBUS_SESSION_BUS_ADDRESS, an inherited
            // DBUS_SESSION_BUS_ADDRESS=... entry is removed, but a longer name that merely starts
            // the same way is kept.
            return entry.rfind(s.first + "=", 0) == 0;
        });
        if (!replaced) {
            env.push_back(entry);
        }
    }
    for (const auto& [name, value] : settings) {
        env.push_back(name + "=" + value);
    }
    // The raw pointers point into `argv` and `env`, which outlive the fork; the forked child gets
    // its own copy of that memory for execve.
    std::vector<char*> args, envp;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    for (const std::string& e : env) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
    // An empty argv leaves only the terminating null, so nothing is started: pid_ stays -1 and
    // line() returns empty at once.
    if (args.size() < 2) {
        return;
    }
    int out[2] = { -1, -1 };
    // For Lines, a pipe's write end becomes the child's stdout; for Dropped, it is /dev/null, and
    // out[0] stays -1, so out_ is -1 and nothing is ever read.
    if (output == Output::Lines ? pipe2(out, O_CLOEXEC) != 0
                                : (out[1] = open("/dev/null", O_WRONLY | O_CLOEXEC)) < 0) {
        return;
    }
    // The parent's pid is taken before the fork so the child can tell whether the parent has
    // already gone.
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        // The child is killed when the test process dies; the check that follows covers a parent
        // that died before the prctl took effect.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) {
            _exit(1);
        }
        // dup2 clears close-on-exec on the new stdout, so stdout survives execve while the
        // original pipe descriptors close at exec.
        dup2(out[1], STDOUT_FILENO);
        execve(args[0], args.data(), envp.data());
        // 127 is the exit status if execve fails.
        _exit(127);
    }
    // The parent closes its copy of the write end; otherwise the read end would never see POLLHUP
    // when the child exits.
    close(out[1]);
    out_ = out[0];
}

Child::~Child()
{
    // stop() must come before closing the pipe, so the child is killed and reaped first.
    stop();
    if (out_ >= 0) {
        close(out_);
    }
}

std::string Child::line(Clock::duration within)
{
    // One deadline covers every read in this call, so several short reads together still end
    // within `within`.
    const auto until = Clock::now() + within;
    // A line already buffered from an earlier read is returned without touching the pipe.
    while (pending_.find('\n') == std::string::npos && out_ >= 0) {
        const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd p{ out_, POLLIN, 0 };
        // The time left is recomputed each pass; a poll that timed out leaves revents at 0, and
        // the next pass ends the loop on left <= 0. A poll error also ends the loop.
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) < 0) {
            break;
        }
        char buf[256];
        // Reading on POLLHUP as well drains the last bytes the child wrote before exiting.
        const ssize_t n = (p.revents & (POLLIN | POLLHUP)) ? read(out_, buf, sizeof buf) : 0;
        if (n > 0) {
            pending_.append(buf, static_cast<size_t>(n));
        } else if (p.revents & POLLHUP) {
            break;
        }
    }
    const size_t end = pending_.find('\n');
    // A partial last line without '\n' is never returned; it stays in pending_.
    if (end == std::string::npos) {
        return {};
    }
    std::string got = pending_.substr(0, end);
    // The newline is consumed, and anything after it is kept for the next call: for "ready\nx",
    // the call returns "ready" and leaves "x".
    pending_.erase(0, end + 1);
    return got;
}

void Child::stop()
{
    // Setting pid_ back to -1 makes repeat calls do nothing, as when the destructor runs after an
    // explicit stop().
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        // waitpid reaps the killed child so it does not linger as a zombie.
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

PrivateBus::PrivateBus()
{
    // mkdtemp rewrites the XXXXXX in the string's buffer, so on success `pattern` holds the folder
    // it created.
    std::string pattern = (std::filesystem::temp_directory_path() / "ombrix-bus-XXXXXX").string();
    if (mkdtemp(pattern.data())) {
        // On failure folder_ stays empty, and start() reports that.
        folder_ = pattern;
    }
}

PrivateBus::~PrivateBus()
{
    // The daemon is killed before its socket folder is removed.
    stop();
    if (!folder_.empty()) {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing when removal fails.
        std::filesystem::remove_all(folder_, ec);
    }
}

std::string PrivateBus::start()
{
    const std::string daemon = program("dbus-daemon", "/usr/bin/dbus-daemon");
    if (daemon.empty()) {
        return "no dbus-daemon (scripts/deps test installs it)";
    }
    // Without the folder there is no place for the address below.
    if (folder_.empty()) {
        return "no scratch folder for the bus's socket";
    }
    // The configuration's own address is replaced by one in a folder of this bus's own.
    daemon_ = std::make_unique<Child>(std::vector<std::string>{ daemon,
                                                                "--config-file=" TEST_BUS_CONFIG,
                                                                "--address=unix:dir=" + folder_,
                                                                "--print-address",
                                                                "--nofork" });
    // --print-address makes the address the daemon's first line; --nofork keeps the daemon in the
    // forked process, so stop() kills the daemon itself.
    address_ = daemon_->line();
    if (address_.empty()) {
        // An empty line means the daemon printed nothing within the deadline, or ended first.
        return "dbus-daemon printed no address, see its errors above";
    }
    return {};
}

void PrivateBus::stop()
{
    if (daemon_) {
        daemon_->stop();
    }
}

// The child inherits the test's environment, with its session-bus address set to this bus.
std::unique_ptr<Child> PrivateBus::standIn(const std::string& script, std::string& error) const
{
    const std::string interpreter = python();
    if (interpreter.empty()) {
        error = "no python3 (scripts/deps test installs it)";
        return nullptr;
    }
    // The stand-ins import their common module from the source folder: no compiled copy of it is
    // left there.
    auto child = std::make_unique<Child>(std::vector<std::string>{ interpreter, script },
                                         Child::Settings{ { "DBUS_SESSION_BUS_ADDRESS", address_ },
                                                          { "PYTHONDONTWRITEBYTECODE", "1" } });
    // Only the exact line "ready" counts; on any other outcome, returning null destroys the child,
    // which kills it.
    if (child->line() != "ready") {
        error = "the stand-in " + std::filesystem::path(script).filename().string() +
                " did not start, see its errors above (python3-dbus, python3-gi and "
                "gir1.2-glib-2.0 come with scripts/deps test)";
        return nullptr;
    }
    return child;
}

} // namespace testbus
