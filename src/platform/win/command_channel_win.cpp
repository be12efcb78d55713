// The command channel's transport on Windows: a named pipe per listening program that only the
// user's own account may open, named after the user, the session and the time the program started
// listening, and taken only by programs of this user in this session. Pipes cannot be listed
// everywhere (not under Wine), so each listener also leaves an empty file of the same name in
// %LOCALAPPDATA%\Ombrix\instances\<session>\: a command program lists those, and removes the ones
// whose pipe has gone.

#include "command_frames.h"
#include "command_transport.h"
#include "win32.h"
#include "win_text.h"

#include <sddl.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

namespace ombrix::channel
{

namespace
{

namespace fs = std::filesystem;

// What one read or write on a pipe moves at most, and the pipe's buffers.
constexpr DWORD kChunk = 64 * 1024;

void setError(std::string* error, const std::string& text)
{
    if (error) {
        *error = text;
    }
}

std::string describe(const std::string& what, DWORD code)
{
    return what + ": " + win::systemMessage(code);
}

// A path or pipe name in UTF-8, for messages.
std::string narrow(const std::wstring& text)
{
    if (text.empty()) {
        return {};
    }
    const int units = static_cast<int>(text.size());
    const int size =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), units, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(std::max(size, 0)), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), units, out.data(), size, nullptr, nullptr);
    return out;
}

// A handle that is closed when it goes.
class Handle
{
public:
    explicit Handle(HANDLE h = nullptr)
      : h_(h == INVALID_HANDLE_VALUE ? nullptr : h)
    {
    }
    Handle(Handle&& other) noexcept
      : h_(std::exchange(other.h_, nullptr))
    {
    }
    Handle& operator=(Handle&& other) noexcept
    {
        if (this != &other) {
            reset(std::exchange(other.h_, nullptr));
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    void reset(HANDLE h = nullptr)
    {
        if (h_) {
            CloseHandle(h_);
        }
        h_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
    }

private:
    HANDLE h_;
};

Handle manualEvent()
{
    return Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

// Milliseconds left until `deadline` for a wait, rounded up so that a wait never ends early;
// 0 once it has passed, INFINITE without one.
DWORD millisecondsUntil(std::optional<Clock::time_point> deadline)
{
    if (!deadline) {
        return INFINITE;
    }
    const auto left = *deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
        return 0;
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<DWORD>(std::min<long long>(ms, 24 * 60 * 60 * 1000));
}

bool pipeHasGone(DWORD code)
{
    return code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED || code == ERROR_NO_DATA;
}

// ---- Who is who

// The user a process runs as (its token's TOKEN_USER), empty when that cannot be read.
std::vector<BYTE> processUser(HANDLE process)
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) {
        return {};
    }
    Handle owned(token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> user(size);
    if (size == 0 || !GetTokenInformation(token, TokenUser, user.data(), size, &size)) {
        return {};
    }
    return user;
}

PSID sidOf(std::vector<BYTE>& user)
{
    return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
}

// Whether the process of id `pid` runs as this process's user.
bool runsAsThisUser(ULONG pid)
{
    std::vector<BYTE> mine = processUser(GetCurrentProcess());
    Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (mine.empty() || !process) {
        return false;
    }
    std::vector<BYTE> theirs = processUser(process.get());
    return !theirs.empty() && EqualSid(sidOf(mine), sidOf(theirs));
}

// What this user and session give the channels' names and places.
struct Session {
    std::wstring userSid; // S-1-5-21-...
    DWORD id = 0;
    fs::path markers;         // %LOCALAPPDATA%\Ombrix\instances\<session>
    std::wstring pipesPrefix; // \\.\pipe\Ombrix-<sid>-<session>-

    std::wstring pipeName(const std::string& name) const
    {
        return pipesPrefix + std::wstring(name.begin(), name.end());
    }
};

std::optional<Session> thisSession(std::string* error)
{
    Session s;
    std::vector<BYTE> user = processUser(GetCurrentProcess());
    wchar_t* text = nullptr;
    if (user.empty() || !ConvertSidToStringSidW(sidOf(user), &text)) {
        setError(error, describe("cannot tell which user this program runs as", GetLastError()));
        return std::nullopt;
    }
    s.userSid = text;
    LocalFree(text);
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &s.id)) {
        setError(error, describe("cannot tell this program's session", GetLastError()));
        return std::nullopt;
    }
    wchar_t local[MAX_PATH + 1];
    const DWORD size = GetEnvironmentVariableW(L"LOCALAPPDATA", local, MAX_PATH + 1);
    if (size == 0 || size > MAX_PATH) {
        setError(error, "the user's local application data folder (LOCALAPPDATA) is not set");
        return std::nullopt;
    }
    s.markers = fs::path(local) / L"Ombrix" / L"instances" / std::to_wstring(s.id);
    s.pipesPrefix = L"\\\\.\\pipe\\Ombrix-" + s.userSid + L"-" + std::to_wstring(s.id) + L"-";
    return s;
}

// ---- A connection

class PipeConnection final : public Connection
{
public:
    // `listening`: the listener's instance of the pipe, which a cut disconnects.
    PipeConnection(Handle pipe, bool listening)
      : pipe_(std::move(pipe))
      , listening_(listening)
    {
    }

    // A read or write may still be under way on our buffer or the caller's: it ends first.
    ~PipeConnection() override
    {
        settle(read_);
        settle(write_);
    }

    // Whether its events could be made.
    bool usable() const { return read_.event && write_.event; }

    Io write(std::string_view bytes, Clock::time_point deadline, std::string* error) override
    {
        while (!bytes.empty()) {
            const DWORD size = static_cast<DWORD>(std::min<std::size_t>(kChunk, bytes.size()));
            write_.begin();
            if (!WriteFile(pipe_.get(), bytes.data(), size, nullptr, &write_.ov)) {
                const DWORD code = GetLastError();
                if (code != ERROR_IO_PENDING) {
                    setError(error, describe("cannot send", code));
                    return Io::Failed;
                }
            }
            write_.running = true;
            DWORD written = 0;
            const Io io = await(write_, millisecondsUntil(deadline), &written, error);
            if (io == Io::Late) {
                // The bytes are the caller's: nothing may be written from them after we return.
                settle(write_);
                return Io::Late;
            }
            if (io == Io::Ended) {
                setError(error, "the other end has gone");
                return Io::Failed;
            }
            if (io == Io::Failed) {
                return Io::Failed;
            }
            bytes.remove_prefix(written);
        }
        return Io::Done;
    }

    Io read(std::string& into,
            std::optional<Clock::time_point> deadline,
            std::string* error) override
    {
        if (!read_.running) {
            const Io started = startRead(error);
            if (started != Io::Done) {
                return started;
            }
        }
        DWORD got = 0;
        const Io io = await(read_, millisecondsUntil(deadline), &got, error);
        if (io == Io::Done) {
            into.append(buffer_.data(), got);
        }
        return io;
    }

    void cut() override
    {
        settle(read_);
        settle(write_);
        if (listening_) {
            DisconnectNamedPipe(pipe_.get());
        } else {
            pipe_.reset();
        }
    }

    // For the listener's wait: a read under way, whose event tells when it ends; false when
    // none could be started (the next read() says why).
    bool watch() { return read_.running || startRead(nullptr) == Io::Done; }
    HANDLE readEvent() const { return read_.event.get(); }

private:
    // One overlapped transfer: its OVERLAPPED stays where it is while the system uses it.
    struct Transfer {
        Handle event = manualEvent();
        OVERLAPPED ov = {};
        bool running = false;
        void begin()
        {
            ov = {};
            ov.hEvent = event.get();
        }
    };

    Io startRead(std::string* error)
    {
        read_.begin();
        if (!ReadFile(pipe_.get(), buffer_.data(), kChunk, nullptr, &read_.ov)) {
            const DWORD code = GetLastError();
            if (pipeHasGone(code)) {
                return Io::Ended;
            }
            if (code != ERROR_IO_PENDING) {
                setError(error, describe("cannot read", code));
                return Io::Failed;
            }
        }
        read_.running = true;
        return Io::Done;
    }

    // Waits up to `wait` for the transfer to end; Late leaves it under way.
    Io await(Transfer& t, DWORD wait, DWORD* bytes, std::string* error)
    {
        const DWORD woke = WaitForSingleObject(t.event.get(), wait);
        if (woke == WAIT_TIMEOUT) {
            return Io::Late;
        }
        if (woke != WAIT_OBJECT_0) {
            const DWORD code = GetLastError();
            settle(t);
            setError(error, describe("cannot wait on the pipe", code));
            return Io::Failed;
        }
        // Ended, as its event says: this does not wait.
        const bool ok = GetOverlappedResult(pipe_.get(), &t.ov, bytes, TRUE);
        const DWORD code = ok ? ERROR_SUCCESS : GetLastError();
        t.running = false;
        if (!ok) {
            if (pipeHasGone(code)) {
                return Io::Ended;
            }
            setError(error, describe("the pipe failed", code));
            return Io::Failed;
        }
        return Io::Done;
    }

    // Cancels the transfer and waits for its end, whichever way it goes.
    void settle(Transfer& t)
    {
        if (t.running) {
            DWORD bytes = 0;
            CancelIoEx(pipe_.get(), &t.ov);
            GetOverlappedResult(pipe_.get(), &t.ov, &bytes, TRUE);
            t.running = false;
        }
    }

    Handle pipe_;
    const bool listening_;
    Transfer read_;
    Transfer write_;
    std::vector<char> buffer_ = std::vector<char>(kChunk);
};

// ---- The listening end

// The security of the channel's pipe: only this user may open it (and no one may change that
// through inherited entries).
class PipeSecurity
{
public:
    bool make(const std::wstring& userSid, std::string* error)
    {
        const std::wstring sddl = L"D:P(A;;GA;;;" + userSid + L")";
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
              sddl.c_str(), SDDL_REVISION_1, &descriptor_, nullptr)) {
            setError(error, describe("cannot make the pipe's security", GetLastError()));
            return false;
        }
        attributes_.nLength = sizeof attributes_;
        attributes_.lpSecurityDescriptor = descriptor_;
        attributes_.bInheritHandle = FALSE;
        return true;
    }
    PipeSecurity() = default;
    PipeSecurity(const PipeSecurity&) = delete;
    PipeSecurity& operator=(const PipeSecurity&) = delete;
    ~PipeSecurity() { LocalFree(descriptor_); }
    SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_ = {};
};

// The listener's pipe: one free instance always waits for the next command program, so that
// the name stays ours from the first instance on: were there a moment without one of ours,
// another program could make the name its own and hear the commands.
class PipeEndpoint final : public Endpoint
{
public:
    PipeEndpoint(std::wstring pipeName, DWORD session, std::unique_ptr<PipeSecurity> security)
      : pipeName_(std::move(pipeName))
      , session_(session)
      , security_(std::move(security))
    {
    }

    // The first instance, which makes the name ours; false with `error` when the name is
    // taken or the system refuses.
    bool open(std::string* error)
    {
        if (!stop_ || !connectEvent_) {
            setError(error, describe("cannot make an event", GetLastError()));
            return false;
        }
        instance_ = newInstance(true);
        if (!instance_) {
            setError(error, describe("cannot make the pipe " + narrow(pipeName_), GetLastError()));
            return false;
        }
        return true;
    }

    // The marker that lets command programs find the pipe, made once the pipe exists.
    bool mark(const fs::path& marker, std::string* error)
    {
        Handle file(CreateFileW(
          marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file) {
            setError(error, describe("cannot make " + narrow(marker.wstring()), GetLastError()));
            return false;
        }
        marker_ = marker;
        return true;
    }

    ~PipeEndpoint() override
    {
        if (connecting_) {
            DWORD bytes = 0;
            CancelIoEx(instance_.get(), &connect_);
            GetOverlappedResult(instance_.get(), &connect_, &bytes, TRUE);
        }
    }

    std::string address() const override { return narrow(pipeName_); }

    Heard wait(const std::vector<Connection*>& watched,
               std::size_t room,
               std::optional<Clock::time_point> deadline) override
    {
        Heard heard;
        if (room > 0 && !connecting_ && startConnect(heard)) {
            // One is there already: it is handed on before anything is waited for.
            takeClient(heard);
            return heard;
        }
        if (!heard.failure.empty()) {
            return heard;
        }
        std::vector<HANDLE> events = { stop_.get() };
        const bool accepting = connecting_ && room > 0;
        if (accepting) {
            events.push_back(connectEvent_.get());
        }
        for (std::size_t i = 0; i < watched.size(); ++i) {
            auto* connection = static_cast<PipeConnection*>(watched[i]);
            if (connection->watch()) {
                events.push_back(connection->readEvent());
            } else {
                heard.readable.push_back(i);
            }
        }
        if (!heard.readable.empty()) {
            return heard;
        }
        const DWORD woke = WaitForMultipleObjects(
          static_cast<DWORD>(events.size()), events.data(), FALSE, millisecondsUntil(deadline));
        if (woke == WAIT_FAILED) {
            heard.failure =
              describe("cannot wait for command programs on " + narrow(pipeName_), GetLastError());
            return heard;
        }
        if (woke == WAIT_OBJECT_0) {
            heard.stopped = true;
            return heard;
        }
        for (std::size_t i = 0; i < watched.size(); ++i) {
            const HANDLE event = static_cast<PipeConnection*>(watched[i])->readEvent();
            if (WaitForSingleObject(event, 0) == WAIT_OBJECT_0) {
                heard.readable.push_back(i);
            }
        }
        if (accepting && WaitForSingleObject(connectEvent_.get(), 0) == WAIT_OBJECT_0) {
            connecting_ = false;
            DWORD bytes = 0;
            if (GetOverlappedResult(instance_.get(), &connect_, &bytes, TRUE)) {
                takeClient(heard);
            } else if (!DisconnectNamedPipe(instance_.get())) {
                // A command program that came and went: the same instance waits for the next.
                heard.failure =
                  describe("cannot free the pipe " + narrow(pipeName_), GetLastError());
            }
        }
        return heard;
    }

    void stop() override { SetEvent(stop_.get()); }

    void unname() override
    {
        if (!marker_.empty()) {
            DeleteFileW(marker_.c_str());
        }
    }

private:
    Handle newInstance(bool first)
    {
        const DWORD open =
          PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
        const DWORD mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT;
        return Handle(CreateNamedPipeW(pipeName_.c_str(),
                                       open,
                                       mode | PIPE_REJECT_REMOTE_CLIENTS,
                                       PIPE_UNLIMITED_INSTANCES,
                                       kChunk,
                                       kChunk,
                                       0,
                                       security_->attributes()));
    }

    // Starts waiting for the next command program on the free instance; true when one is
    // connected already, false while it waits or with `heard.failure`.
    bool startConnect(Heard& heard)
    {
        for (;;) {
            connect_ = {};
            connect_.hEvent = connectEvent_.get();
            if (ConnectNamedPipe(instance_.get(), &connect_)) {
                return true;
            }
            const DWORD code = GetLastError();
            switch (code) {
                case ERROR_IO_PENDING:
                    connecting_ = true;
                    return false;
                case ERROR_PIPE_CONNECTED:
                    return true;
                case ERROR_NO_DATA:
                    // A command program that came and went: the same instance waits for the
                    // next.
                    if (DisconnectNamedPipe(instance_.get())) {
                        continue;
                    }
                    [[fallthrough]];
                default:
                    heard.failure =
                      describe("cannot wait for command programs on " + narrow(pipeName_), code);
                    return false;
            }
        }
    }

    // Whether the command program at the other end of `pipe` runs as this user, in this session.
    bool clientIsOurs(HANDLE pipe) const
    {
        ULONG pid = 0;
        ULONG session = 0;
        return GetNamedPipeClientProcessId(pipe, &pid) && runsAsThisUser(pid) &&
               GetNamedPipeClientSessionId(pipe, &session) && session == session_;
    }

    // The connected instance becomes the command program's; the next instance is made first.
    void takeClient(Heard& heard)
    {
        Handle next = newInstance(false);
        if (!next) {
            heard.failure = describe("cannot make a new instance of the pipe " + narrow(pipeName_),
                                     GetLastError());
            return;
        }
        Handle connected = std::exchange(instance_, std::move(next));
        if (!clientIsOurs(connected.get())) {
            DisconnectNamedPipe(connected.get());
            return;
        }
        auto connection = std::make_unique<PipeConnection>(std::move(connected), true);
        if (connection->usable()) {
            heard.arrived.push_back(std::move(connection));
        }
    }

    const std::wstring pipeName_;
    const DWORD session_;
    const std::unique_ptr<PipeSecurity> security_;
    Handle stop_ = manualEvent();
    fs::path marker_;
    // The listener's thread's alone:
    Handle instance_; // the instance that waits for the next command program
    Handle connectEvent_ = manualEvent();
    OVERLAPPED connect_ = {};
    bool connecting_ = false;
};

// ---- The system's side

class PipeTransport final : public Transport
{
public:
    Place open(bool make, std::string* folder, std::string* error) override
    {
        session_ = thisSession(error);
        if (!session_) {
            return Place::Failed;
        }
        *folder = narrow(session_->markers.wstring());
        std::error_code ec;
        if (make) {
            fs::create_directories(session_->markers, ec);
            if (ec) {
                setError(error, "cannot make the folder " + *folder + ": " + ec.message());
                return Place::Failed;
            }
        } else if (!fs::is_directory(session_->markers, ec)) {
            setError(error, "the folder " + *folder + " does not exist");
            return Place::Missing;
        }
        return Place::Ready;
    }

    std::vector<std::string> names() override
    {
        std::vector<std::string> names;
        std::error_code ec;
        for (fs::directory_iterator it(session_->markers, ec), end; !ec && it != end;
             it.increment(ec)) {
            const std::wstring name = it->path().filename().wstring();
            if (std::all_of(name.begin(), name.end(), [](wchar_t c) { return c < 128; })) {
                names.emplace_back(name.begin(), name.end());
            }
        }
        return names;
    }

    // While all the pipe's instances are taken (the listener has not come round to a free one:
    // busy, or stopped), waits for one until `deadline`.
    Reached connect(const std::string& name,
                    Clock::time_point deadline,
                    std::unique_ptr<Connection>* connection,
                    std::string* error) override
    {
        const std::wstring pipe = session_->pipeName(name);
        for (;;) {
            Handle h(
              CreateFileW(pipe.c_str(),
                          GENERIC_READ | GENERIC_WRITE,
                          0,
                          nullptr,
                          OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                          nullptr));
            if (h) {
                ULONG pid = 0;
                ULONG session = 0;
                if (!GetNamedPipeServerProcessId(h.get(), &pid) || !runsAsThisUser(pid) ||
                    !GetNamedPipeServerSessionId(h.get(), &session) || session != session_->id) {
                    setError(error,
                             "the program that listens on " + narrow(pipe) +
                               " runs as another user or in another session");
                    return Reached::Refused;
                }
                auto made = std::make_unique<PipeConnection>(std::move(h), false);
                if (!made->usable()) {
                    setError(error, describe("cannot make an event", GetLastError()));
                    return Reached::Refused;
                }
                *connection = std::move(made);
                return Reached::Yes;
            }
            const DWORD failure = GetLastError();
            if (failure == ERROR_FILE_NOT_FOUND) {
                return Reached::Stale;
            }
            if (failure != ERROR_PIPE_BUSY) {
                setError(error, describe("cannot open " + narrow(pipe), failure));
                return Reached::Refused;
            }
            const DWORD left = millisecondsUntil(deadline);
            if (left == 0) {
                return Reached::Late;
            }
            // A failed wait (time out, or the pipe gone) is told apart by the next open.
            WaitNamedPipeW(pipe.c_str(), left);
        }
    }

    void remove(const std::string& name) override
    {
        DeleteFileW((session_->markers / name).c_str());
    }

    std::unique_ptr<Endpoint> listen(const std::string& name, std::string* error) override
    {
        auto security = std::make_unique<PipeSecurity>();
        if (!security->make(session_->userSid, error)) {
            return nullptr;
        }
        auto endpoint = std::make_unique<PipeEndpoint>(
          session_->pipeName(name), session_->id, std::move(security));
        if (!endpoint->open(error) || !endpoint->mark(session_->markers / name, error)) {
            return nullptr;
        }
        return endpoint;
    }

    // The performance counter, which runs from the machine's start.
    std::uint64_t machineTime() override
    {
        LARGE_INTEGER now = {};
        QueryPerformanceCounter(&now);
        return static_cast<std::uint64_t>(now.QuadPart);
    }

    long processId() override { return static_cast<long>(GetCurrentProcessId()); }

private:
    std::optional<Session> session_; // once open
};

} // namespace

std::unique_ptr<Transport> systemTransport()
{
    return std::make_unique<PipeTransport>();
}

std::unique_ptr<Listener> listen(Handler handler, std::string* error, Stopped stopped)
{
    PipeTransport transport;
    return listen(transport, std::move(handler), error, std::move(stopped));
}

Outcome send(const std::string& request,
             std::chrono::milliseconds firstAnswer,
             const std::function<void(const std::string&)>& onAnswer,
             std::string* error,
             std::string* folder)
{
    PipeTransport transport;
    return send(transport, request, firstAnswer, onAnswer, error, folder);
}

} // namespace ombrix::channel
