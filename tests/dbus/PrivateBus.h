#pragma once
// What the tests of the desktop-bus clients share: a session bus of the test's own, with the
// stand-ins of tests/wayland/ on it, in processes that die with the test. Plain C++ and POSIX, so
// that the platform tests (no Qt) and the Qt tests both use it.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace testbus
{

using Clock = std::chrono::steady_clock;
inline constexpr Clock::duration kDeadline = std::chrono::seconds(10);

// A process that dies with the test, even when the test is killed or crashes. Its errors go to
// the test's; what it prints is read line by line, or thrown away for a chatty service.
class Child
{
public:
    using Settings = std::vector<std::pair<std::string, std::string>>;
    enum class Output { Lines, Dropped };

    // `settings` are put into the test's environment for it.
    explicit Child(const std::vector<std::string>& argv,
                   const Settings& settings = {},
                   Output output = Output::Lines);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The next line it prints; empty when none came within `within`, or it ended.
    std::string line(Clock::duration within = kDeadline);
    // Kills it and waits for its end.
    void stop();

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string pending_;
};

// A session bus of the test's own (tests/dbus/session.conf), which starts no service on demand:
// with the user's session bus, the machine's own portal or KWin would answer in place of the
// stand-in, or of none.
class PrivateBus
{
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // Empty, or why it could not start.
    std::string start();
    // The bus's D-Bus address.
    const std::string& address() const { return address_; }
    // Ends the bus: every connection to it is lost.
    void stop();

    // Starts a stand-in of tests/wayland/ (`script`, run by the system's Python) on this bus and
    // waits until it says "ready". Null, with why in `error`, when it does not.
    std::unique_ptr<Child> standIn(const std::string& script, std::string& error) const;

private:
    std::string folder_; // where the bus's socket is
    std::unique_ptr<Child> daemon_;
    std::string address_;
};

} // namespace testbus
