// The command channel on POSIX systems: a Unix stream socket per listening program, in a folder
// of the user's own for the session's display ($XDG_RUNTIME_DIR/ombrix/<display>/, or
// /tmp/ombrix-<uid>/<display>/ without a usable runtime folder). Socket names sort by the time
// each program started listening, so a command program tries the newest first.

#include "command_channel.h"
#include "command_frames.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace ombrix::commands
{

namespace
{

using Clock = std::chrono::steady_clock;

// How long a command program may take to send its whole request once connected.
constexpr auto kRequestTime = std::chrono::seconds(2);
// How long an answer may wait for a command program that reads nothing.
constexpr auto kStalledReader = std::chrono::seconds(2);
// Command programs whose requests are read at the same time; more wait in the socket's backlog.
constexpr std::size_t kMostPending = 32;
constexpr std::size_t kReadChunk = 64 * 1024;

std::string describe(const std::string& what, int code)
{
    return what + ": " + std::system_category().message(code);
}

void setError(std::string* error, const std::string& text)
{
    if (error) {
        *error = text;
    }
}

class Fd
{
public:
    explicit Fd(int fd = -1)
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
    void reset(int fd = -1)
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_;
};

// Milliseconds left until `deadline` for poll(), rounded up so that a wait never ends early;
// 0 once it has passed.
int millisecondsUntil(Clock::time_point deadline)
{
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
        return 0;
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<long long>(ms, 24 * 60 * 60 * 1000));
}

// Whether the program at the other end of a connected socket runs as this user.
bool peerIsThisUser(int fd)
{
#ifdef SO_PEERCRED
    ucred peer = {};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        return false;
    }
    return peer.uid == ::geteuid();
#else
    uid_t uid = 0;
    gid_t gid = 0;
    return ::getpeereid(fd, &uid, &gid) == 0 && uid == ::geteuid();
#endif
}

// ---- Where the channels are

// Characters that are safe in a file name, others as '_'.
std::string fileNameSafe(const std::string& text)
{
    std::string out;
    for (char c : text) {
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        out += safe ? c : '_';
    }
    return out;
}

bool allDigits(const std::string& text)
{
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An X display as a file name, the same for every way of writing it: the screen number does not
// count (":0" and ":0.0"), nor does "unix" (the local display: "unix:0" is ":0"); a host's
// display keeps the host ("host:10.0" is "host-x10").
std::string xDisplayName(const std::string& display)
{
    const std::size_t colon = display.rfind(':');
    if (colon == std::string::npos) {
        return "x-" + fileNameSafe(display);
    }
    const std::string host = display.substr(0, colon);
    std::string number = display.substr(colon + 1);
    number = number.substr(0, number.find('.'));
    if (allDigits(number)) {
        number.erase(0, std::min(number.find_first_not_of('0'), number.size() - 1));
    } else {
        number = fileNameSafe(number);
    }
    if (host.empty() || host == "unix") {
        return "x" + number;
    }
    return fileNameSafe(host) + "-x" + number;
}

// The session's display as the name of its folder; long names are cut and told apart by a hash
// of the whole, so that socket paths stay within what a Unix socket's address holds.
std::string displayFolderName()
{
    std::string name = "none";
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (x && *x) {
        name = xDisplayName(x);
    } else if (wayland && *wayland) {
        name = "wl-" + fileNameSafe(wayland);
    }
    constexpr std::size_t kLongest = 40;
    if (name.size() > kLongest) {
        std::uint64_t hash = 14695981039346656037ull; // FNV-1a, the same in every build
        for (unsigned char c : name) {
            hash = (hash ^ c) * 1099511628211ull;
        }
        char tail[24];
        std::snprintf(tail, sizeof tail, "-%016llx", static_cast<unsigned long long>(hash));
        name = name.substr(0, kLongest - std::strlen(tail)) + tail;
    }
    return name;
}

// $XDG_RUNTIME_DIR when it is an absolute path to a folder of this user's that no one else may
// write to.
std::optional<std::string> runtimeFolder()
{
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    struct stat st = {};
    if (!dir || dir[0] != '/' || ::stat(dir, &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
        ::access(dir, W_OK | X_OK) != 0) {
        return std::nullopt;
    }
    return std::string(dir);
}

enum class FolderState { Ready, Missing, Refused };

// Checks that `path` is a folder of this user's that only the user may enter (never following a
// symbolic link), making it first when `make` is set.
FolderState ownFolder(const std::string& path, bool make, std::string* error)
{
    struct stat st = {};
    if (::lstat(path.c_str(), &st) != 0) {
        const int lookError = errno;
        if (lookError != ENOENT) {
            setError(error, describe("cannot look at the folder " + path, lookError));
            return FolderState::Refused;
        }
        if (!make) {
            setError(error, "the folder " + path + " does not exist");
            return FolderState::Missing;
        }
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
            setError(error, describe("cannot make the folder " + path, errno));
            return FolderState::Refused;
        }
        if (::lstat(path.c_str(), &st) != 0) {
            setError(error, describe("cannot look at the folder " + path, errno));
            return FolderState::Refused;
        }
    }
    if (!S_ISDIR(st.st_mode)) {
        setError(error, path + " is not a folder");
        return FolderState::Refused;
    }
    if (st.st_uid != ::geteuid()) {
        setError(error, "the folder " + path + " belongs to another user");
        return FolderState::Refused;
    }
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        setError(error,
                 "the folder " + path + " is open to other users (mode " + mode + ", not 0700)");
        return FolderState::Refused;
    }
    return FolderState::Ready;
}

// The folder of this user's channels on this display, made when `make` is set.
FolderState channelFolder(bool make, std::string* folder, std::string* error)
{
    const std::optional<std::string> runtime = runtimeFolder();
    const std::string mine =
      runtime ? *runtime + "/ombrix" : "/tmp/ombrix-" + std::to_string(::geteuid());
    for (const std::string& path : { mine, mine + "/" + displayFolderName() }) {
        const FolderState state = ownFolder(path, make, error);
        if (state != FolderState::Ready) {
            return state;
        }
        *folder = path;
    }
    return FolderState::Ready;
}

// A count that grows for every listener this machine starts, also across processes: the time
// since the machine started (which no clock setting moves), one more than the last when two
// listeners of this process would get the same.
std::uint64_t startTime()
{
    timespec now = {};
#ifdef CLOCK_BOOTTIME
    ::clock_gettime(CLOCK_BOOTTIME, &now);
#else
    ::clock_gettime(CLOCK_MONOTONIC, &now);
#endif
    std::uint64_t stamp = static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
                          static_cast<std::uint64_t>(now.tv_nsec);
    static std::atomic<std::uint64_t> last{ 0 };
    std::uint64_t previous = last.load();
    do {
        stamp = std::max(stamp, previous + 1);
    } while (!last.compare_exchange_weak(previous, stamp));
    return stamp;
}

bool socketAddress(const std::string& path, sockaddr_un* address, std::string* error)
{
    *address = {};
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof address->sun_path) {
        setError(error, "the socket path " + path + " is too long for a Unix socket");
        return false;
    }
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// ---- Sending whole messages

enum class Sent { Whole, Late, Failed };

// Sends the header and the message on a non-blocking socket; Late when the other end took
// nothing until `deadline`, or for `stall` at a time when `deadline` is not given.
Sent sendMessage(int fd,
                 const std::string& message,
                 std::optional<Clock::time_point> deadline,
                 Clock::duration stall,
                 int* failure)
{
    std::string header = frameHeader(message.size());
    iovec parts[2] = { { header.data(), header.size() },
                       { const_cast<char*>(message.data()), message.size() } };
    std::size_t first = 0;
    while (first < 2) {
        msghdr msg = {};
        msg.msg_iov = parts + first;
        msg.msg_iovlen = 2 - first;
        const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                *failure = errno;
                return Sent::Failed;
            }
            pollfd p = { fd, POLLOUT, 0 };
            const int wait = millisecondsUntil(deadline.value_or(Clock::now() + stall));
            const int ready = ::poll(&p, 1, wait);
            if (ready < 0 && errno != EINTR) {
                *failure = errno;
                return Sent::Failed;
            }
            if (ready == 0) {
                return Sent::Late;
            }
            continue;
        }
        std::size_t done = static_cast<std::size_t>(n);
        while (first < 2 && done >= parts[first].iov_len) {
            done -= parts[first].iov_len;
            ++first;
        }
        if (first < 2) {
            parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + done;
            parts[first].iov_len -= done;
        }
    }
    return Sent::Whole;
}

// ---- The listening end

class PosixConversation final : public Conversation
{
public:
    PosixConversation(Fd socket, std::string request)
      : socket_(std::move(socket))
      , request_(std::move(request))
    {
    }

    const std::string& request() const override { return request_; }

    bool answer(const std::string& message) override
    {
        if (message.size() > kLongestMessage) {
            return false;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (gone_) {
            return false;
        }
        int failure = 0;
        if (sendMessage(socket_.get(), message, std::nullopt, kStalledReader, &failure) !=
            Sent::Whole) {
            // However much of the message went, the rest of the stream would be read as
            // nonsense: the conversation is over.
            gone_ = true;
            ::shutdown(socket_.get(), SHUT_RDWR);
            return false;
        }
        return true;
    }

private:
    Fd socket_;
    const std::string request_;
    std::mutex mutex_;
    bool gone_ = false;
};

class PosixListener final : public Listener
{
public:
    PosixListener(Handler handler, Fd socket, std::string path, Fd wakeRead, Fd wakeWrite)
      : handler_(std::move(handler))
      , socket_(std::move(socket))
      , path_(std::move(path))
      , wakeRead_(std::move(wakeRead))
      , wakeWrite_(std::move(wakeWrite))
    {
    }

    void start()
    {
        thread_ = std::thread([this] { run(); });
    }

    ~PosixListener() override
    {
        // The name goes first, so that command programs go to the one that started before.
        ::unlink(path_.c_str());
        if (thread_.joinable()) {
            const char byte = 1;
            [[maybe_unused]] const ssize_t n = ::write(wakeWrite_.get(), &byte, 1);
            thread_.join();
        }
    }

    std::string address() const override { return path_; }

private:
    // A command program whose request is still coming.
    struct Pending {
        Fd socket;
        Clock::time_point deadline;
        FrameReader frames;
    };

    void run() noexcept
    {
        std::vector<Pending> pending;
        std::vector<pollfd> polled;
        for (;;) {
            const Clock::time_point now = Clock::now();
            // Those that took too long to send are dropped: they read the end of the stream.
            std::erase_if(pending, [&](const Pending& p) { return p.deadline <= now; });

            polled.clear();
            polled.push_back({ wakeRead_.get(), POLLIN, 0 });
            const bool room = pending.size() < kMostPending;
            polled.push_back({ room ? socket_.get() : -1, POLLIN, 0 });
            int wait = -1;
            for (const Pending& p : pending) {
                polled.push_back({ p.socket.get(), POLLIN, 0 });
                const int left = millisecondsUntil(p.deadline);
                wait = wait < 0 ? left : std::min(wait, left);
            }
            if (::poll(polled.data(), polled.size(), wait) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            if (polled[0].revents != 0) {
                return;
            }
            std::vector<std::shared_ptr<Conversation>> complete;
            for (std::size_t i = 0; i < pending.size(); ++i) {
                if (polled[i + 2].revents != 0 && !readRequest(pending[i], complete)) {
                    pending[i].socket.reset();
                }
            }
            std::erase_if(pending, [](const Pending& p) { return p.socket.get() < 0; });
            if (room && polled[1].revents != 0) {
                acceptAll(pending);
            }
            for (std::shared_ptr<Conversation>& conversation : complete) {
                hand(std::move(conversation));
            }
        }
    }

    void acceptAll(std::vector<Pending>& pending)
    {
        while (pending.size() < kMostPending) {
            Fd client(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (client.get() < 0) {
                if (errno == EINTR || errno == ECONNABORTED) {
                    continue;
                }
                return;
            }
            if (peerIsThisUser(client.get())) {
                pending.push_back({ std::move(client), Clock::now() + kRequestTime, {} });
            }
        }
    }

    // Reads what the command program sent so far; false when it is to be dropped. A whole
    // request goes to `complete` (and its socket with it).
    static bool readRequest(Pending& p, std::vector<std::shared_ptr<Conversation>>& complete)
    {
        char chunk[kReadChunk];
        for (;;) {
            const ssize_t n = ::read(p.socket.get(), chunk, sizeof chunk);
            if (n < 0) {
                return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
            }
            if (n == 0) {
                return false;
            }
            p.frames.add(chunk, static_cast<std::size_t>(n));
            if (std::optional<std::string> request = p.frames.next()) {
                complete.push_back(
                  std::make_shared<PosixConversation>(std::move(p.socket), std::move(*request)));
                return false;
            }
            if (p.frames.broken()) {
                return false;
            }
        }
    }

    void hand(std::shared_ptr<Conversation> conversation) noexcept
    {
        try {
            handler_(std::move(conversation));
        } catch (...) {
            // Nothing on this thread could show the error, and the listener must go on: the
            // conversation ends, which the command program reads as a broken channel.
        }
    }

    Handler handler_;
    Fd socket_;
    const std::string path_;
    Fd wakeRead_;
    Fd wakeWrite_;
    std::thread thread_;
};

// ---- The command program's end

enum class Connected { Yes, Stale, Late, Failed };

// Connects to the listener at `path` before `deadline`; the backlog of a listener that does not
// accept (a stopped program) may be full, and then the connection waits.
Connected connectTo(const std::string& path,
                    Clock::time_point deadline,
                    Fd* out,
                    std::string* error)
{
    sockaddr_un address;
    if (!socketAddress(path, &address, error)) {
        return Connected::Failed;
    }
    for (;;) {
        Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd.get() < 0) {
            setError(error, describe("cannot make a socket", errno));
            return Connected::Failed;
        }
        const int left = millisecondsUntil(deadline);
        if (left <= 0) {
            return Connected::Late;
        }
        const timeval limit = { left / 1000, (left % 1000) * 1000 };
        ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            *out = std::move(fd);
            return Connected::Yes;
        }
        switch (errno) {
            case EINTR:
                continue;
            case ECONNREFUSED:
            case ENOENT:
                return Connected::Stale;
            case EAGAIN:
            case ETIMEDOUT:
                return Connected::Late;
            default:
                setError(error, describe("cannot connect to " + path, errno));
                return Connected::Failed;
        }
    }
}

// The channel names in `folder`, newest first.
std::vector<std::string> channelsNewestFirst(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            if (isChannelName(entry->d_name)) {
                names.emplace_back(entry->d_name);
            }
        }
        ::closedir(dir);
    }
    std::sort(names.rbegin(), names.rend());
    return names;
}

// The conversation with a connected listener: the request, then the answers.
Outcome converse(int fd,
                 const std::string& request,
                 Clock::time_point deadline,
                 const std::function<void(const std::string&)>& onAnswer,
                 std::string* error)
{
    if (!peerIsThisUser(fd)) {
        setError(error, "the program that listens there runs as another user");
        return Outcome::Broken;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    int failure = 0;
    switch (sendMessage(fd, request, deadline, Clock::duration::zero(), &failure)) {
        case Sent::Whole:
            break;
        case Sent::Late:
            setError(error, "the running program took no request within the time");
            return Outcome::NoAnswer;
        case Sent::Failed:
            setError(error, describe("the request could not be sent", failure));
            return Outcome::Broken;
    }
    FrameReader frames;
    std::size_t answers = 0;
    std::vector<char> chunk(kReadChunk);
    for (;;) {
        pollfd p = { fd, POLLIN, 0 };
        const int ready = ::poll(&p, 1, answers == 0 ? millisecondsUntil(deadline) : -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            setError(error, describe("cannot wait for the answer", errno));
            return Outcome::Broken;
        }
        if (ready == 0) {
            setError(error, "the running program did not answer within the time");
            return Outcome::NoAnswer;
        }
        ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            if (errno != ECONNRESET) {
                setError(error, describe("cannot read the answer", errno));
                return Outcome::Broken;
            }
            // A reset after the answers is the end of the stream as well.
            n = 0;
        }
        if (n == 0) {
            if (frames.midMessage()) {
                setError(error, "the running program ended the conversation in mid-message");
                return Outcome::Broken;
            }
            if (answers == 0) {
                setError(error, "the running program ended the conversation without an answer");
                return Outcome::Broken;
            }
            return Outcome::Answered;
        }
        frames.add(chunk.data(), static_cast<std::size_t>(n));
        while (std::optional<std::string> answer = frames.next()) {
            ++answers;
            onAnswer(*answer);
        }
        if (frames.broken()) {
            setError(error, "the running program sent a message of an impossible length");
            return Outcome::Broken;
        }
    }
}

} // namespace

std::unique_ptr<Listener> listen(Handler handler, std::string* error)
{
    std::string folder;
    if (channelFolder(true, &folder, error) != FolderState::Ready) {
        return nullptr;
    }
    const std::string name = channelName(startTime(), static_cast<long>(::getpid()));
    const std::string path = folder + "/" + name;
    // Bound under a name that command programs pass over, and renamed once it listens: a command
    // program that found it before it listened would take it for a dead program's and remove it.
    const std::string preparing = folder + "/." + name;
    sockaddr_un address; // the longer of the two names fits, or neither is used
    if (!socketAddress(preparing, &address, error)) {
        return nullptr;
    }
    Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.get() < 0) {
        setError(error, describe("cannot make a socket", errno));
        return nullptr;
    }
    ::unlink(preparing.c_str());
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        setError(error, describe("cannot bind the socket " + preparing, errno));
        return nullptr;
    }
    if (::listen(socket.get(), 64) != 0 || ::rename(preparing.c_str(), path.c_str()) != 0) {
        setError(error, describe("cannot listen on " + path, errno));
        ::unlink(preparing.c_str());
        return nullptr;
    }
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        setError(error, describe("cannot make a pipe", errno));
        ::unlink(path.c_str());
        return nullptr;
    }
    auto listener = std::make_unique<PosixListener>(
      std::move(handler), std::move(socket), path, Fd(wake[0]), Fd(wake[1]));
    try {
        listener->start();
    } catch (const std::system_error& e) {
        setError(error, std::string("cannot start the listener's thread: ") + e.what());
        return nullptr;
    }
    return listener;
}

Outcome send(const std::string& request,
             std::chrono::milliseconds firstAnswer,
             const std::function<void(const std::string&)>& onAnswer,
             std::string* error)
{
    const Clock::time_point deadline = Clock::now() + firstAnswer;
    if (request.size() > kLongestMessage) {
        setError(error, "the request is too long");
        return Outcome::Broken;
    }
    std::string folder;
    switch (channelFolder(false, &folder, error)) {
        case FolderState::Ready:
            break;
        case FolderState::Missing:
            setError(error, "no program listens for commands in this session");
            return Outcome::NothingRunning;
        case FolderState::Refused:
            return Outcome::Broken;
    }
    for (const std::string& name : channelsNewestFirst(folder)) {
        const std::string path = folder + "/" + name;
        Fd fd;
        switch (connectTo(path, deadline, &fd, error)) {
            case Connected::Yes:
                return converse(fd.get(), request, deadline, onAnswer, error);
            case Connected::Stale:
                // A program that ended without removing its socket.
                ::unlink(path.c_str());
                continue;
            case Connected::Late:
                setError(error, "the running program took no connection within the time");
                return Outcome::NoAnswer;
            case Connected::Failed:
                return Outcome::Broken;
        }
    }
    setError(error, "no program listens for commands in this session");
    return Outcome::NothingRunning;
}

} // namespace ombrix::commands
