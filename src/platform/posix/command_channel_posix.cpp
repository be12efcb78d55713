// The command channel's transport on POSIX systems: a Unix stream socket per listening program,
// in a folder of the user's own for the session's display ($XDG_RUNTIME_DIR/ombrix/<display>/,
// or /tmp/ombrix-<uid>/<display>/ without a usable runtime folder).

#include "command_frames.h"
#include "command_transport.h"
#include "fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>
#include <utility>

namespace ombrix::channel
{

namespace
{

using posix::Fd;

// What one read takes at most.
constexpr std::size_t kReadChunk = 16 * 1024;
// How long a listener takes no connection after the system had no descriptor for the last one.
constexpr auto kShortOfDescriptors = std::chrono::milliseconds(100);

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

// Milliseconds left until `deadline` for poll(), rounded up so that a wait never ends early;
// 0 once it has passed, -1 (no limit) without one.
int millisecondsUntil(std::optional<Clock::time_point> deadline)
{
    if (!deadline) {
        return -1;
    }
    const auto left = *deadline - Clock::now();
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

// Checks that `path` is a folder of this user's that only the user may enter (never following a
// symbolic link), making it first when `make` is set.
Place ownFolder(const std::string& path, bool make, std::string* error)
{
    struct stat st = {};
    if (::lstat(path.c_str(), &st) != 0) {
        const int lookError = errno;
        if (lookError != ENOENT) {
            setError(error, describe("cannot look at the folder " + path, lookError));
            return Place::Failed;
        }
        if (!make) {
            setError(error, "the folder " + path + " does not exist");
            return Place::Missing;
        }
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
            setError(error, describe("cannot make the folder " + path, errno));
            return Place::Failed;
        }
        if (::lstat(path.c_str(), &st) != 0) {
            setError(error, describe("cannot look at the folder " + path, errno));
            return Place::Failed;
        }
    }
    if (!S_ISDIR(st.st_mode)) {
        setError(error, path + " is not a folder");
        return Place::Unsafe;
    }
    if (st.st_uid != ::geteuid()) {
        setError(error, "the folder " + path + " belongs to another user");
        return Place::Unsafe;
    }
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        setError(error,
                 "the folder " + path + " is open to other users (mode " + mode + ", not 0700)");
        return Place::Unsafe;
    }
    return Place::Ready;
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

// ---- A connection

class SocketConnection final : public Connection
{
public:
    explicit SocketConnection(Fd socket)
      : socket_(std::move(socket))
    {
        ::fcntl(socket_.get(), F_SETFL, ::fcntl(socket_.get(), F_GETFL) | O_NONBLOCK);
    }

    int fd() const { return socket_.get(); }

    Io write(std::string_view bytes, Clock::time_point deadline, std::string* error) override
    {
        while (!bytes.empty()) {
            const ssize_t n = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n >= 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                setError(error, describe("cannot send", errno));
                return Io::Failed;
            }
            const Io ready = await(POLLOUT, deadline, error);
            if (ready != Io::Done) {
                return ready;
            }
        }
        return Io::Done;
    }

    Io read(std::string& into,
            std::optional<Clock::time_point> deadline,
            std::string* error) override
    {
        for (;;) {
            const std::size_t had = into.size();
            into.resize(had + kReadChunk);
            const ssize_t n = ::read(socket_.get(), into.data() + had, kReadChunk);
            into.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
            if (n > 0) {
                return Io::Done;
            }
            // A reset after what was sent is the end of the stream as well.
            if (n == 0 || errno == ECONNRESET) {
                return Io::Ended;
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                setError(error, describe("cannot read", errno));
                return Io::Failed;
            }
            const Io ready = await(POLLIN, deadline, error);
            if (ready != Io::Done) {
                return ready;
            }
        }
    }

    void cut() override { ::shutdown(socket_.get(), SHUT_RDWR); }

private:
    // Waits until the socket is ready for `events`, or `deadline`.
    Io await(short events, std::optional<Clock::time_point> deadline, std::string* error)
    {
        for (;;) {
            pollfd p = { socket_.get(), events, 0 };
            const int ready = ::poll(&p, 1, millisecondsUntil(deadline));
            if (ready > 0) {
                return Io::Done;
            }
            if (ready == 0) {
                return Io::Late;
            }
            if (errno != EINTR) {
                setError(error, describe("cannot wait on the socket", errno));
                return Io::Failed;
            }
        }
    }

    Fd socket_;
};

// ---- The listening end

class SocketEndpoint final : public Endpoint
{
public:
    SocketEndpoint(Fd socket, std::string path, Fd wakeRead, Fd wakeWrite)
      : socket_(std::move(socket))
      , path_(std::move(path))
      , wakeRead_(std::move(wakeRead))
      , wakeWrite_(std::move(wakeWrite))
    {
    }

    std::string address() const override { return path_; }

    Heard wait(const std::vector<Connection*>& watched,
               std::size_t room,
               std::optional<Clock::time_point> deadline) override
    {
        Heard heard;
        const bool accepting = room > 0 && Clock::now() >= acceptAfter_;
        if (room > 0 && !accepting) {
            deadline = std::min(deadline.value_or(acceptAfter_), acceptAfter_);
        }
        polled_.clear();
        polled_.push_back({ wakeRead_.get(), POLLIN, 0 });
        polled_.push_back({ accepting ? socket_.get() : -1, POLLIN, 0 });
        for (Connection* connection : watched) {
            polled_.push_back({ static_cast<SocketConnection*>(connection)->fd(), POLLIN, 0 });
        }
        if (::poll(polled_.data(), polled_.size(), millisecondsUntil(deadline)) < 0) {
            if (errno != EINTR) {
                heard.failure = describe("cannot wait for command programs on " + path_, errno);
            }
            return heard;
        }
        if (polled_[0].revents != 0) {
            heard.stopped = true;
            return heard;
        }
        for (std::size_t i = 0; i < watched.size(); ++i) {
            if (polled_[i + 2].revents != 0) {
                heard.readable.push_back(i);
            }
        }
        if (accepting && polled_[1].revents != 0) {
            acceptAll(room, heard);
        }
        return heard;
    }

    void stop() override
    {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakeWrite_.get(), &byte, 1);
    }

    void unname() override { ::unlink(path_.c_str()); }

private:
    void acceptAll(std::size_t room, Heard& heard)
    {
        while (heard.arrived.size() < room) {
            Fd client(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!client) {
                switch (errno) {
                    case EINTR:
                    case ECONNABORTED:
                    case EPROTO:
                        continue;
                    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
                    case EWOULDBLOCK:
#endif
                        return;
                    case EMFILE:
                    case ENFILE:
                    case ENOBUFS:
                    case ENOMEM:
                        // The connection stays in the queue, which would wake every wait at
                        // once: it is taken a moment later, when the system may have room.
                        acceptAfter_ = Clock::now() + kShortOfDescriptors;
                        return;
                    default:
                        heard.failure = describe("cannot take command programs on " + path_, errno);
                        return;
                }
            }
            if (peerIsThisUser(client.get())) {
                heard.arrived.push_back(std::make_unique<SocketConnection>(std::move(client)));
            }
        }
    }

    Fd socket_;
    const std::string path_;
    Fd wakeRead_;
    Fd wakeWrite_;
    // The listener's thread's alone:
    std::vector<pollfd> polled_;
    Clock::time_point acceptAfter_{};
};

// ---- The system's side

class SocketTransport final : public Transport
{
public:
    Place open(bool make, std::string* folder, std::string* error) override
    {
        const std::optional<std::string> runtime = runtimeFolder();
        const std::string mine =
          runtime ? *runtime + "/ombrix" : "/tmp/ombrix-" + std::to_string(::geteuid());
        for (const std::string& path : { mine, mine + "/" + displayFolderName() }) {
            *folder = path;
            const Place place = ownFolder(path, make, error);
            if (place != Place::Ready) {
                return place;
            }
        }
        folder_ = *folder;
        return Place::Ready;
    }

    std::vector<std::string> names() override
    {
        std::vector<std::string> names;
        if (DIR* dir = ::opendir(folder_.c_str())) {
            while (const dirent* entry = ::readdir(dir)) {
                names.emplace_back(entry->d_name);
            }
            ::closedir(dir);
        }
        return names;
    }

    // The backlog of a listener that does not accept (a stopped program) may be full, and then
    // the connection waits, until `deadline`.
    Reached connect(const std::string& name,
                    Clock::time_point deadline,
                    std::unique_ptr<Connection>* connection,
                    std::string* error) override
    {
        const std::string path = folder_ + "/" + name;
        sockaddr_un address;
        if (!socketAddress(path, &address, error)) {
            return Reached::Refused;
        }
        for (;;) {
            Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (!fd) {
                setError(error, describe("cannot make a socket", errno));
                return Reached::Refused;
            }
            const int left = millisecondsUntil(deadline);
            if (left <= 0) {
                return Reached::Late;
            }
            const timeval limit = { left / 1000, (left % 1000) * 1000 };
            ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
                0) {
                if (!peerIsThisUser(fd.get())) {
                    setError(error,
                             "the program that listens at " + path + " runs as another user");
                    return Reached::Refused;
                }
                *connection = std::make_unique<SocketConnection>(std::move(fd));
                return Reached::Yes;
            }
            switch (errno) {
                case EINTR:
                    continue;
                case ECONNREFUSED:
                case ENOENT:
                    return Reached::Stale;
                case EAGAIN:
                case ETIMEDOUT:
                    return Reached::Late;
                default:
                    setError(error, describe("cannot connect to " + path, errno));
                    return Reached::Refused;
            }
        }
    }

    void remove(const std::string& name) override { ::unlink((folder_ + "/" + name).c_str()); }

    std::unique_ptr<Endpoint> listen(const std::string& name, std::string* error) override
    {
        const std::string path = folder_ + "/" + name;
        // Bound under a name that command programs pass over, and renamed once it listens: a
        // command program that found it before it listened would take it for a dead program's
        // and remove it.
        const std::string preparing = folder_ + "/." + name;
        sockaddr_un address; // the longer of the two names fits, or neither is used
        if (!socketAddress(preparing, &address, error)) {
            return nullptr;
        }
        Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!socket) {
            setError(error, describe("cannot make a socket", errno));
            return nullptr;
        }
        ::unlink(preparing.c_str());
        if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
            0) {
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
        return std::make_unique<SocketEndpoint>(std::move(socket), path, Fd(wake[0]), Fd(wake[1]));
    }

    // The time since the machine started, which no clock setting moves.
    std::uint64_t machineTime() override
    {
        timespec now = {};
#ifdef CLOCK_BOOTTIME
        ::clock_gettime(CLOCK_BOOTTIME, &now);
#else
        ::clock_gettime(CLOCK_MONOTONIC, &now);
#endif
        return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
               static_cast<std::uint64_t>(now.tv_nsec);
    }

    long processId() override
    {
        return static_cast<long>(::getpid());
    }

private:
    std::string folder_; // the channels' folder, once open
};

} // namespace

std::unique_ptr<Transport> systemTransport()
{
    return std::make_unique<SocketTransport>();
}

std::unique_ptr<Listener> listen(Handler handler, std::string* error, Stopped stopped)
{
    SocketTransport transport;
    return listen(transport, std::move(handler), error, std::move(stopped));
}

Outcome send(const std::string& request,
             std::chrono::milliseconds firstAnswer,
             const std::function<void(const std::string&)>& onAnswer,
             std::string* error,
             std::string* folder)
{
    SocketTransport transport;
    return send(transport, request, firstAnswer, onAnswer, error, folder);
}

} // namespace ombrix::channel
