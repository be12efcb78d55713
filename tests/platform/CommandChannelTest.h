#pragma once
// The command channel's test: what its cases share (CommandChannelTest.cpp), and what it does
// differently on each system (CommandChannelPosix.cpp or CommandChannelWin.cpp, whichever CMake
// builds, each with the cases of its own system): a place for the channels of the test's own, a
// copy of the test program that listens in another process, and a command program that connects
// and sends only what it is told to.

#include "command_channel.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace channeltest
{

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- Shared: CommandChannelTest.cpp

// How a command went, as its program saw it.
struct Asked {
    ombrix::channel::Outcome outcome = ombrix::channel::Outcome::Broken;
    std::vector<std::string> answers;
    std::string error;
    std::string folder; // the folder refused, when Unsafe
    Clock::duration took{};
};
Asked ask(const std::string& request, std::chrono::milliseconds firstAnswer = 10s);

// A listener that answers each request with what `answers` gives for it, then ends the
// conversation; nullptr when it cannot listen.
std::unique_ptr<ombrix::channel::Listener> answering(
  std::function<std::vector<std::string>(const std::string&)> answers);

// ---- Each system's: CommandChannelPosix.cpp, CommandChannelWin.cpp

// Points the channels at a fresh place of this run's own (the runtime folder and the display on
// POSIX, the local application data folder on Windows), which goes when the test ends.
void usePrivatePlace();

// The channels' entries in that place (sockets, or the pipes' markers), whatever their state.
std::vector<std::string> channelEntries();

// This test program run again with "--child": it listens, answers each request with "child "
// and the request, and ends when its input closes.
class ChildListener
{
public:
    ChildListener();
    ~ChildListener(); // closes its input and waits for its end (killed after 10 s)
    ChildListener(const ChildListener&) = delete;
    ChildListener& operator=(const ChildListener&) = delete;

    // Whether it said that it listens, within 10 s of its start.
    bool ready() const;
    // Ends it at once, as a crash would: it removes nothing.
    void kill();
    // Stops every thread of it, as a debugger or SIGSTOP would; false where that cannot be done.
    bool pause();
    void resume();

private:
    struct System;
    std::unique_ptr<System> system_;
};

// A command program that connects to a listener's address and sends only what it is told to.
class RawClient
{
public:
    explicit RawClient(const std::string& address);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const;
    bool sendBytes(const std::string& bytes);
    // Whether the listener ends the connection before `deadline` (with nothing sent to it).
    bool endsBefore(Clock::time_point deadline);

private:
    struct System;
    std::unique_ptr<System> system_;
};

// What this process holds: open files (descriptors, handles) and threads.
struct InUse {
    long files = 0;
    long threads = 0;
    bool operator==(const InUse&) const = default;
};
InUse inUse();

// The test program's own path, for ChildListener.
void setProgramPath(const char* argv0);

} // namespace channeltest
