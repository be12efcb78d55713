#pragma once
// The command channel: how a command program (`ombrix --copy` ...) reaches a running Ombrix. A
// local channel that only the same user's programs in the same session reach. Each running
// program listens on a channel of its own; a command goes to the one that started last. Messages
// are whole byte strings (UTF-8 text for the program), any content, sent and received whole.
//
// POSIX: a Unix socket per running program in a folder of the user's own (mode 0700) under
// $XDG_RUNTIME_DIR (or /tmp/ombrix-<uid> without one), one folder per display. Windows: a named
// pipe per running program that only the user's own account may open, found through a folder of
// the user's own (%LOCALAPPDATA%\Ombrix\instances\<session>).
//
// The conversation itself is the same on every system (command_channel.cpp); each system gives
// only its transport (command_transport.h).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace ombrix::channel
{

// The longest message either way; a longer length on the channel means it is broken. Requests
// and answers are a few lines of text: a larger limit would only let a command program make the
// running program hold and parse more.
constexpr std::size_t kLongestMessage = 64 * 1024;

// One command program's request and the answers to it. The listener's thread makes it; the
// program answers from whichever thread it likes, as often as it likes; the conversation ends
// (the command program reads the end) when the last reference to it goes.
class Conversation
{
public:
    virtual ~Conversation() = default;
    virtual const std::string& request() const = 0;
    // Sends one message; false when the command program has gone (nothing else happens then),
    // or the message is longer than kLongestMessage (the conversation goes on). A command program
    // that has not taken the whole message within two seconds counts as gone, so that the caller
    // is never held up longer. Safe from any thread.
    virtual bool answer(const std::string& message) = 0;
};

// The listening end, for as long as it lives: it takes requests on a thread of its own and
// hands each conversation to `handler` on that thread, so the program's own thread is never
// held up by a command program (one that never sends, sends slowly, or goes away). The
// destructor stops the thread and removes the channel's name, so that commands go to the
// program that started before it, if one still runs.
class Listener
{
public:
    virtual ~Listener() = default;
    // Where command programs reach it, for the log: the socket's path, or the pipe's name.
    virtual std::string address() const = 0;
};

using Handler = std::function<void(std::shared_ptr<Conversation>)>;
// Told, on the listener's thread, that the listener stopped on its own because the system failed
// it; its name is gone by then, so that commands go to an older program. `why` is plain English,
// for the log.
using Stopped = std::function<void(const std::string& why)>;

// Starts listening; nullptr with `error` (plain English, for the log) when that cannot be done
// (the folder belongs to someone else, or is open to others).
std::unique_ptr<Listener> listen(Handler handler, std::string* error, Stopped stopped = {});

// How a command ended.
enum class Outcome {
    Answered,       // the program answered, and ended the conversation
    NothingRunning, // no program of this user in this session listens
    NoAnswer,       // the newest program took the request but said nothing within the time
    Unsafe,         // the channels' folder is not the user's alone (another's, or open to others)
    Broken,         // the program ended the conversation before it answered, or the channel broke
};

// Sends `request` to the newest running program and passes each answer to `onAnswer` until the
// program ends the conversation. The first answer must come within `firstAnswer` (counted from
// the call: finding the program, connecting and sending count); later ones are waited
// for as long as the program takes. Channels left by programs that ended without removing them
// are removed on the way, and the next newest is tried. Unless the outcome is Answered, `error`
// (may be null) says what happened, in plain English, for the log. When it is Unsafe, `folder`
// (may be null) is the folder that was refused.
Outcome send(const std::string& request,
             std::chrono::milliseconds firstAnswer,
             const std::function<void(const std::string&)>& onAnswer,
             std::string* error,
             std::string* folder = nullptr);

} // namespace ombrix::channel
