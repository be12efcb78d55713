// The command channel on Windows: a named pipe per listening program that only the user's own
// account may open, named after the user, the session and the time the program started
// listening. Pipes cannot be listed everywhere (not under Wine), so each listener also leaves an
// empty file of the same name in %LOCALAPPDATA%\Ombrix\instances\<session>\: a command program
// lists those, newest first, and removes the ones whose pipe has gone.

#include "command_channel.h"
#include "command_frames.h"
#include "win32.h"
#include "win_text.h"

#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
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

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long a command program may take to send its whole request once connected.
constexpr auto kRequestTime = std::chrono::seconds(2);
// How long an answer may wait for a command program that reads nothing.
constexpr auto kStalledReader = std::chrono::seconds(2);
// Command programs whose requests are read at the same time (a thread waits for at most 64
// events); more wait for a free pipe instance.
constexpr std::size_t kMostPending = 32;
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
// 0 once it has passed.
DWORD millisecondsUntil(Clock::time_point deadline)
{
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
        return 0;
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<DWORD>(std::min<long long>(ms, 24 * 60 * 60 * 1000));
}

// Waits for an overlapped operation until `wait` runs out (INFINITE: as long as it takes);
// when it does, the operation is cancelled and false comes back with *timedOut set.
bool finish(HANDLE file, OVERLAPPED* ov, DWORD wait, DWORD* bytes, bool* timedOut, DWORD* failure)
{
    *timedOut = false;
    if (WaitForSingleObject(ov->hEvent, wait) == WAIT_TIMEOUT) {
        CancelIoEx(file, ov);
        // The operation may have ended meanwhile; either way it is over once this returns.
        if (GetOverlappedResult(file, ov, bytes, TRUE)) {
            return true;
        }
        *timedOut = true;
        *failure = ERROR_SEM_TIMEOUT;
        return false;
    }
    if (!GetOverlappedResult(file, ov, bytes, FALSE)) {
        *failure = GetLastError();
        return false;
    }
    return true;
}

enum class Sent { Whole, Late, Failed };

// Writes `bytes` in chunks on an overlapped handle; Late when the reader took nothing until
// `deadline`, or for `stall` at a time when `deadline` is not given.
Sent writeAll(HANDLE pipe,
              HANDLE event,
              const std::string& bytes,
              std::optional<Clock::time_point> deadline,
              Clock::duration stall,
              DWORD* failure)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        OVERLAPPED ov = {};
        ov.hEvent = event;
        const DWORD size = static_cast<DWORD>(std::min<std::size_t>(kChunk, bytes.size() - done));
        if (!WriteFile(pipe, bytes.data() + done, size, nullptr, &ov) &&
            GetLastError() != ERROR_IO_PENDING) {
            *failure = GetLastError();
            return Sent::Failed;
        }
        DWORD written = 0;
        bool timedOut = false;
        const DWORD wait = millisecondsUntil(deadline.value_or(Clock::now() + stall));
        if (!finish(pipe, &ov, wait, &written, &timedOut, failure)) {
            return timedOut ? Sent::Late : Sent::Failed;
        }
        done += written;
    }
    return Sent::Whole;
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

// A count that grows for every listener this machine starts, also across processes (the
// performance counter runs from the machine's start), one more than the last when two listeners
// of this process would get the same.
std::uint64_t startTime()
{
    LARGE_INTEGER now = {};
    QueryPerformanceCounter(&now);
    std::uint64_t stamp = static_cast<std::uint64_t>(now.QuadPart);
    static std::atomic<std::uint64_t> last{ 0 };
    std::uint64_t previous = last.load();
    do {
        stamp = std::max(stamp, previous + 1);
    } while (!last.compare_exchange_weak(previous, stamp));
    return stamp;
}

// ---- The listening end

class WinConversation final : public Conversation
{
public:
    WinConversation(Handle pipe, std::string request)
      : pipe_(std::move(pipe))
      , event_(manualEvent())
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
        DWORD failure = 0;
        if (!event_ || writeAll(pipe_.get(),
                                event_.get(),
                                frameHeader(message.size()) + message,
                                std::nullopt,
                                kStalledReader,
                                &failure) != Sent::Whole) {
            // However much of the message went, the rest of the stream would be read as
            // nonsense: the conversation is over.
            gone_ = true;
            DisconnectNamedPipe(pipe_.get());
            return false;
        }
        return true;
    }

private:
    Handle pipe_;
    Handle event_;
    const std::string request_;
    std::mutex mutex_;
    bool gone_ = false;
};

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

class WinListener final : public Listener
{
public:
    WinListener(Handler handler, std::wstring pipeName, std::unique_ptr<PipeSecurity> security)
      : handler_(std::move(handler))
      , pipeName_(std::move(pipeName))
      , security_(std::move(security))
      , stop_(manualEvent())
    {
    }

    // The first instance of the pipe, which makes its name ours; false with `error` when the
    // name is taken or the system refuses.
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

    void start()
    {
        thread_ = std::thread([this] { run(); });
    }

    ~WinListener() override
    {
        // The marker goes first, so that command programs go to the one that started before.
        if (!marker_.empty()) {
            DeleteFileW(marker_.c_str());
        }
        if (thread_.joinable()) {
            SetEvent(stop_.get());
            thread_.join();
        }
    }

    std::string address() const override { return narrow(pipeName_); }

private:
    // A command program whose request is still coming. Its read's OVERLAPPED stays where it is
    // while the read runs, hence one allocation each.
    struct Pending {
        Handle pipe;
        Handle event = manualEvent();
        OVERLAPPED ov = {};
        std::vector<char> buffer = std::vector<char>(kChunk);
        FrameReader frames;
        Clock::time_point deadline = Clock::now() + kRequestTime;
        bool reading = false;
    };

    Handle newInstance(bool first)
    {
        const DWORD open =
          PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
        const DWORD mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT;
        HANDLE pipe = CreateNamedPipeW(pipeName_.c_str(),
                                       open,
                                       mode | PIPE_REJECT_REMOTE_CLIENTS,
                                       PIPE_UNLIMITED_INSTANCES,
                                       kChunk,
                                       kChunk,
                                       0,
                                       security_->attributes());
        return Handle(pipe);
    }

    static bool startRead(Pending& p)
    {
        p.ov = {};
        p.ov.hEvent = p.event.get();
        p.reading =
          ReadFile(
            p.pipe.get(), p.buffer.data(), static_cast<DWORD>(p.buffer.size()), nullptr, &p.ov) ||
          GetLastError() == ERROR_IO_PENDING;
        return p.reading;
    }

    static void stopRead(Pending& p)
    {
        if (p.reading) {
            DWORD bytes = 0;
            CancelIoEx(p.pipe.get(), &p.ov);
            GetOverlappedResult(p.pipe.get(), &p.ov, &bytes, TRUE);
            p.reading = false;
        }
    }

    // Takes what the finished read brought; false when the command program is to be dropped.
    // A whole request goes to `complete` (and the pipe with it).
    static bool readDone(Pending& p, std::vector<std::shared_ptr<Conversation>>& complete)
    {
        DWORD bytes = 0;
        p.reading = false;
        if (!GetOverlappedResult(p.pipe.get(), &p.ov, &bytes, FALSE)) {
            return false;
        }
        p.frames.add(p.buffer.data(), bytes);
        if (std::optional<std::string> request = p.frames.next()) {
            complete.push_back(
              std::make_shared<WinConversation>(std::move(p.pipe), std::move(*request)));
            return false;
        }
        return !p.frames.broken() && startRead(p);
    }

    // Starts waiting for the next command program on the free instance; true when one is
    // already connected.
    bool waitForClient()
    {
        connect_ = {};
        connect_.hEvent = connectEvent_.get();
        if (ConnectNamedPipe(instance_.get(), &connect_)) {
            return true;
        }
        switch (GetLastError()) {
            case ERROR_IO_PENDING:
                connecting_ = true;
                return false;
            case ERROR_PIPE_CONNECTED:
                return true;
            default:
                // A command program that came and went already: a fresh instance for the next.
                instance_.reset();
                return false;
        }
    }

    // The connected instance becomes a pending command program's; a fresh one waits for the
    // next.
    void takeClient(std::vector<std::unique_ptr<Pending>>& pending)
    {
        ULONG pid = 0;
        Handle connected = std::move(instance_);
        instance_ = newInstance(false);
        if (!GetNamedPipeClientProcessId(connected.get(), &pid) || !runsAsThisUser(pid)) {
            return;
        }
        auto p = std::make_unique<Pending>();
        p->pipe = std::move(connected);
        if (p->event && startRead(*p)) {
            pending.push_back(std::move(p));
        }
    }

    void run() noexcept
    {
        std::vector<std::unique_ptr<Pending>> pending;
        std::vector<HANDLE> events;
        while (true) {
            if (!instance_) {
                instance_ = newInstance(false);
            }
            if (instance_ && !connecting_ && pending.size() < kMostPending && waitForClient()) {
                takeClient(pending);
                continue;
            }
            const Clock::time_point now = Clock::now();
            for (auto& p : pending) {
                if (p->deadline <= now) {
                    // Too slow to send: it reads the end of the stream.
                    stopRead(*p);
                    p.reset();
                }
            }
            std::erase(pending, nullptr);

            events.assign({ stop_.get() });
            if (connecting_) {
                events.push_back(connectEvent_.get());
            }
            DWORD wait = instance_ ? INFINITE : 1000;
            for (const auto& p : pending) {
                events.push_back(p->event.get());
                wait = std::min(wait, millisecondsUntil(p->deadline));
            }
            const DWORD woke =
              WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE, wait);
            if (woke == WAIT_OBJECT_0 || woke == WAIT_FAILED) {
                break;
            }
            std::vector<std::shared_ptr<Conversation>> complete;
            for (auto& p : pending) {
                if (WaitForSingleObject(p->event.get(), 0) == WAIT_OBJECT_0 &&
                    !readDone(*p, complete)) {
                    stopRead(*p);
                    p.reset();
                }
            }
            std::erase(pending, nullptr);
            if (connecting_ && WaitForSingleObject(connectEvent_.get(), 0) == WAIT_OBJECT_0) {
                connecting_ = false;
                DWORD bytes = 0;
                if (GetOverlappedResult(instance_.get(), &connect_, &bytes, FALSE)) {
                    takeClient(pending);
                } else {
                    instance_.reset();
                }
            }
            for (std::shared_ptr<Conversation>& conversation : complete) {
                hand(std::move(conversation));
            }
        }
        for (auto& p : pending) {
            stopRead(*p);
        }
        if (connecting_) {
            DWORD bytes = 0;
            CancelIoEx(instance_.get(), &connect_);
            GetOverlappedResult(instance_.get(), &connect_, &bytes, TRUE);
            connecting_ = false;
        }
        instance_.reset();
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
    const std::wstring pipeName_;
    std::unique_ptr<PipeSecurity> security_;
    Handle stop_;
    Handle instance_; // the instance that waits for the next command program
    Handle connectEvent_ = manualEvent();
    OVERLAPPED connect_ = {};
    bool connecting_ = false;
    fs::path marker_;
    std::thread thread_;
};

// ---- The command program's end

// The markers' names, newest first.
std::vector<std::string> markersNewestFirst(const fs::path& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::wstring name = it->path().filename().wstring();
        const std::string ascii(name.begin(), name.end());
        if (std::all_of(name.begin(), name.end(), [](wchar_t c) { return c < 128; }) &&
            isChannelName(ascii)) {
            names.push_back(ascii);
        }
    }
    std::sort(names.rbegin(), names.rend());
    return names;
}

enum class Connected { Yes, Stale, Late, Failed };

// Opens the pipe before `deadline`; while all its instances are taken (the listener has not
// come round to making a fresh one: busy, or stopped), waits for one.
Connected connectTo(const std::wstring& pipe,
                    Clock::time_point deadline,
                    Handle* out,
                    std::string* error)
{
    for (;;) {
        Handle h(CreateFileW(pipe.c_str(),
                             GENERIC_READ | GENERIC_WRITE,
                             0,
                             nullptr,
                             OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                             nullptr));
        if (h) {
            *out = std::move(h);
            return Connected::Yes;
        }
        const DWORD failure = GetLastError();
        if (failure == ERROR_FILE_NOT_FOUND) {
            return Connected::Stale;
        }
        if (failure != ERROR_PIPE_BUSY) {
            setError(error, describe("cannot open " + narrow(pipe), failure));
            return Connected::Failed;
        }
        const DWORD left = millisecondsUntil(deadline);
        if (left == 0) {
            return Connected::Late;
        }
        // A failed wait (time out, or the pipe gone) is told apart by the next open.
        WaitNamedPipeW(pipe.c_str(), left);
    }
}

// The conversation with a connected listener: the request, then the answers.
Outcome converse(HANDLE pipe,
                 const std::string& request,
                 Clock::time_point deadline,
                 const std::function<void(const std::string&)>& onAnswer,
                 std::string* error)
{
    ULONG server = 0;
    if (!GetNamedPipeServerProcessId(pipe, &server) || !runsAsThisUser(server)) {
        setError(error, "the program that listens there runs as another user");
        return Outcome::Broken;
    }
    Handle event = manualEvent();
    if (!event) {
        setError(error, describe("cannot make an event", GetLastError()));
        return Outcome::Broken;
    }
    DWORD failure = 0;
    switch (writeAll(pipe,
                     event.get(),
                     frameHeader(request.size()) + request,
                     deadline,
                     Clock::duration::zero(),
                     &failure)) {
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
    std::vector<char> chunk(kChunk);
    for (;;) {
        OVERLAPPED ov = {};
        ov.hEvent = event.get();
        DWORD bytes = 0;
        bool timedOut = false;
        bool ended = false;
        if (!ReadFile(pipe, chunk.data(), kChunk, nullptr, &ov) &&
            GetLastError() != ERROR_IO_PENDING) {
            failure = GetLastError();
            ended = true;
        } else if (!finish(pipe,
                           &ov,
                           answers == 0 ? millisecondsUntil(deadline) : INFINITE,
                           &bytes,
                           &timedOut,
                           &failure)) {
            if (timedOut) {
                setError(error, "the running program did not answer within the time");
                return Outcome::NoAnswer;
            }
            ended = true;
        }
        if (ended) {
            if (failure != ERROR_BROKEN_PIPE && failure != ERROR_PIPE_NOT_CONNECTED) {
                setError(error, describe("cannot read the answer", failure));
                return Outcome::Broken;
            }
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
        frames.add(chunk.data(), bytes);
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
    const std::optional<Session> session = thisSession(error);
    if (!session) {
        return nullptr;
    }
    std::error_code ec;
    fs::create_directories(session->markers, ec);
    if (ec) {
        setError(error,
                 "cannot make the folder " + narrow(session->markers.wstring()) + ": " +
                   ec.message());
        return nullptr;
    }
    auto security = std::make_unique<PipeSecurity>();
    if (!security->make(session->userSid, error)) {
        return nullptr;
    }
    const std::string name = channelName(startTime(), static_cast<long>(GetCurrentProcessId()));
    auto listener = std::make_unique<WinListener>(
      std::move(handler), session->pipeName(name), std::move(security));
    if (!listener->open(error) || !listener->mark(session->markers / name, error)) {
        return nullptr;
    }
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
    const std::optional<Session> session = thisSession(error);
    if (!session) {
        return Outcome::Broken;
    }
    for (const std::string& name : markersNewestFirst(session->markers)) {
        const std::wstring pipe = session->pipeName(name);
        Handle h;
        switch (connectTo(pipe, deadline, &h, error)) {
            case Connected::Yes:
                return converse(h.get(), request, deadline, onAnswer, error);
            case Connected::Stale: {
                // A program that ended without removing its marker.
                DeleteFileW((session->markers / name).c_str());
                continue;
            }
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
