#pragma once
// What each system gives the command channel: where this user's channels are, a connection to
// one, and a listening end under a name. The conversation over them (the newest listener first,
// what the end of a stream means, when a command program counts as gone) is command_channel.cpp's,
// the same on every system. POSIX: Unix sockets in a folder (command_channel_posix.cpp); Windows:
// named pipes found through a folder of markers (command_channel_win.cpp).

#include "command_channel.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::channel
{

using Clock = std::chrono::steady_clock;

// How a transfer on a connection went.
enum class Io {
    Done,   // the bytes went, or some came
    Ended,  // the other end has closed the connection: nothing more will come
    Late,   // the time ran out first; a read that was started goes on, for the next call
    Failed, // the system refused; `error` says why
};

// One end of a connection between a command program and a listener: a connected Unix socket, a
// pipe's instance. Closing it (its destructor) ends the stream: the other end reads what was sent,
// then the end. One thread at a time.
class Connection
{
public:
    virtual ~Connection() = default;
    // Sends all of `bytes` before `deadline`; Late when the other end has not taken them by then
    // (part of them may have gone). Never Ended: a reader that has gone is Failed.
    virtual Io write(std::string_view bytes, Clock::time_point deadline, std::string* error) = 0;
    // Waits until `deadline` (none: as long as it takes) for bytes and adds what came to `into`.
    virtual Io read(std::string& into,
                    std::optional<Clock::time_point> deadline,
                    std::string* error) = 0;
    // Ends the connection now, both ways; what the other end has not read yet is lost.
    virtual void cut() = 0;
};

// What a listening end's wait saw; all empty when its time ran out, or the system woke it for
// nothing.
struct Heard {
    bool stopped = false; // stop() was called
    std::string failure;  // the listening end cannot go on: why
    // Command programs that connected: this user's, in this session; the others were refused.
    std::vector<std::unique_ptr<Connection>> arrived;
    // The watched connections (their places in the list given) whose next read does not wait.
    std::vector<std::size_t> readable;
};

// A listener's end under its name. Its thread calls wait(); stop() and unname() may come from
// any thread.
class Endpoint
{
public:
    virtual ~Endpoint() = default;
    virtual std::string address() const = 0;
    // Waits for stop(), for command programs (at most `room` are taken), for bytes or the end on
    // one of `watched` (connections that this end made), or for `deadline` (none: no limit).
    virtual Heard wait(const std::vector<Connection*>& watched,
                       std::size_t room,
                       std::optional<Clock::time_point> deadline) = 0;
    // The wait under way, and every later one, returns with `stopped`.
    virtual void stop() = 0;
    // Removes the name that command programs find it by, so that they go to an older listener;
    // again is harmless.
    virtual void unname() = 0;
};

// Whether the channels' place is there and the user's alone.
enum class Place { Ready, Missing, Unsafe, Failed };

// How connecting to a channel went.
enum class Reached {
    Yes,
    Stale,  // no program listens under that name any more (it ended without removing it)
    Late,   // the listener took no connection before the deadline (busy, or stopped)
    Refused // the system refused, or the listener runs as another user or in another session
};

// The system's side of the channels of this user in this session.
class Transport
{
public:
    virtual ~Transport() = default;
    // Finds the channels' place (making it when `make` is set). `folder` is the place's folder,
    // or the folder that was refused (Unsafe); `error` says why when not Ready.
    virtual Place open(bool make, std::string* folder, std::string* error) = 0;
    // After open(): the names in the place, in any order, channels' and others'.
    virtual std::vector<std::string> names() = 0;
    virtual Reached connect(const std::string& name,
                            Clock::time_point deadline,
                            std::unique_ptr<Connection>* connection,
                            std::string* error) = 0;
    // Removes a stale channel's name.
    virtual void remove(const std::string& name) = 0;
    // Listens under `name`; nullptr with `error` when that cannot be done.
    virtual std::unique_ptr<Endpoint> listen(const std::string& name, std::string* error) = 0;
    // A count that grows on this machine, the same for every process (for the channels' names).
    virtual std::uint64_t machineTime() = 0;
    virtual long processId() = 0;
};

// The system's own transport (command_channel_posix.cpp or command_channel_win.cpp), which
// listen() and send() of command_channel.h use.
std::unique_ptr<Transport> systemTransport();

// listen() and send() of command_channel.h over a given transport.
std::unique_ptr<Listener> listen(Transport& transport,
                                 Handler handler,
                                 std::string* error,
                                 Stopped stopped = {});
Outcome send(Transport& transport,
             const std::string& request,
             std::chrono::milliseconds firstAnswer,
             const std::function<void(const std::string&)>& onAnswer,
             std::string* error,
             std::string* folder = nullptr);

} // namespace ombrix::channel
