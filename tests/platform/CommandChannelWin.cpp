// The command channel's test on Windows: its places in private local application data folders,
// the child through CreateProcessW, a raw pipe client; and the cases of this system: the pipe's
// name and the security that lets only this user open it, and the name that stays the
// listener's from its first instance on.

#include "CommandChannelTest.h"

#include "Check.h"

#include "command_frames.h"
#include "command_transport.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

namespace fs = std::filesystem;

namespace channeltest
{

namespace
{

// The full path of this executable, set by setProgramPath before any ChildListener starts.
std::wstring programPath;

// The folders made for this run, removed at its end.
struct Places {
    // Removed at static destruction, after main returns. Errors are absorbed by the error_code, so
    // a folder still in use is left rather than thrown over.
    std::vector<fs::path> folders;
    ~Places()
    {
        std::error_code ec;
        for (const fs::path& folder : folders) {
            fs::remove_all(folder, ec);
        }
    }
} places;

DWORD sessionId()
{
    // Stays 0 if ProcessIdToSessionId fails.
    DWORD id = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &id);
    return id;
}

std::wstring wide(const std::string& text)
{
    // Converts through std::filesystem::path, which reads the narrow string in the system's narrow
    // encoding on Windows.
    return fs::path(text).wstring();
}

// Waits for `event` until `deadline`.
bool signalledBefore(HANDLE event, Clock::time_point deadline)
{
    // The time left is clamped at 0, so a deadline already past polls once. For example, a
    // deadline 2 ms ago gives a wait of 0 and returns at once unless the event is already set.
    const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return WaitForSingleObject(event, static_cast<DWORD>(std::max<long long>(left, 0))) ==
           WAIT_OBJECT_0;
}

} // namespace

void setProgramPath(const char*)
{
    // argv0 is ignored: the module's own file name is a full path even when the program was
    // started through a relative command.
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    programPath = path;
}

void usePrivatePlace()
{
    // A random number in the folder name keeps runs and repeated calls from sharing a folder.
    std::random_device random;
    const fs::path folder =
      fs::temp_directory_path() / ("ombrix-channel-" + std::to_string(random()));
    fs::create_directories(folder);
    places.folders.push_back(folder);
    // Only this process's environment changes. A child started later inherits it, since
    // CreateProcessW is given no environment of its own, so ChildListener's markers land in the
    // same folder.
    SetEnvironmentVariableW(L"LOCALAPPDATA", folder.c_str());
}

std::vector<std::string> channelEntries()
{
    std::vector<std::string> names;
    wchar_t local[MAX_PATH];
    // Read back from the environment, so it follows the latest usePrivatePlace.
    GetEnvironmentVariableW(L"LOCALAPPDATA", local, MAX_PATH);
    const fs::path markers =
      fs::path(local) / "Ombrix" / "instances" / std::to_wstring(sessionId());
    std::error_code ec;
    // The error_code form makes a missing folder give an empty list instead of throwing.
    for (fs::directory_iterator it(markers, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    return names;
}

InUse inUse()
{
    InUse now;
    DWORD handles = 0;
    // The process's handle count stands for open files.
    GetProcessHandleCount(GetCurrentProcess(), &handles);
    now.files = static_cast<long>(handles);
    // The snapshot lists the system's threads, so only those whose owner is this process are
    // counted.
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        now.threads += entry.th32OwnerProcessID == GetCurrentProcessId() ? 1 : 0;
    }
    CloseHandle(snapshot);
    return now;
}

// ---- The child

struct ChildListener::System {
    // All zero while there is no child: after a failed start or after kill, which is how the
    // destructor and kill know to skip it.
    PROCESS_INFORMATION process = {};
    HANDLE input = nullptr;  // its standard input, ours to write
    HANDLE output = nullptr; // its standard output, ours to read
    bool ready = false;
    // Handles of the threads suspended by pause, kept open so resume can reach the same threads.
    std::vector<HANDLE> paused;
};

ChildListener::ChildListener()
  : system_(std::make_unique<System>())
{
    System& s = *system_;
    // Inheritable, so CreateProcessW with inheritance on passes the child's ends of both pipes.
    SECURITY_ATTRIBUTES inherited = { sizeof inherited, nullptr, TRUE };
    HANDLE childInput = nullptr;
    HANDLE childOutput = nullptr;
    if (!CreatePipe(&childInput, &s.input, &inherited, 0) ||
        !CreatePipe(&s.output, &childOutput, &inherited, 0)) {
        return;
    }
    // Our ends are made non-inheritable; otherwise the child would hold a copy of its own input's
    // write end and never see EOF when we close ours.
    SetHandleInformation(s.input, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(s.output, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW start = {};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = childInput;
    start.hStdOutput = childOutput;
    // The child writes its errors to the same place as ours.
    start.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    // The path is quoted so spaces in it survive as one argument.
    std::wstring commandLine = L"\"" + programPath + L"\" --child";
    const bool started = CreateProcessW(programPath.c_str(),
                                        commandLine.data(),
                                        nullptr,
                                        nullptr,
                                        TRUE,
                                        0,
                                        nullptr,
                                        nullptr,
                                        &start,
                                        &s.process);
    // Our copies of the child's ends are closed whether or not it started. Afterwards only the
    // child holds them, so its end also ends our reads.
    CloseHandle(childInput);
    CloseHandle(childOutput);
    if (!started) {
        // Zeroed so kill, pause and the destructor treat it as no child.
        s.process = {};
        return;
    }
    // Its first line says that it listens. Anonymous pipes cannot wait with a time limit: what
    // has come is looked at until the line is whole.
    std::string line;
    const Clock::time_point deadline = Clock::now() + 10s;
    while (Clock::now() < deadline && line.find('\n') == std::string::npos) {
        DWORD waiting = 0;
        if (!PeekNamedPipe(s.output, nullptr, 0, nullptr, &waiting, nullptr)) {
            break;
        }
        if (waiting == 0) {
            // Nothing to read yet: wait 10 ms on the process, and stop early if it has already
            // ended rather than spin to the deadline.
            if (WaitForSingleObject(s.process.hProcess, 10) == WAIT_OBJECT_0) {
                break;
            }
            continue;
        }
        char c = 0;
        DWORD n = 0;
        // One byte at a time, so nothing past the newline is taken from the pipe.
        if (ReadFile(s.output, &c, 1, &n, nullptr) && n == 1) {
            line += c;
        }
    }
    // `rfind` from position 0 is a starts-with test; anything else is printed as what the child
    // said.
    s.ready = line.rfind("ready ", 0) == 0;
    if (!s.ready) {
        std::printf("the child said: %s\n", line.c_str());
    }
}

ChildListener::~ChildListener()
{
    System& s = *system_;
    // Resume first: a suspended child could not read its EOF and end within the grace time.
    resume();
    if (s.input) {
        // Closing its input gives the child EOF in runChild's loop, which then returns.
        CloseHandle(s.input);
    }
    if (s.process.hProcess) {
        // 10 s to end on its own, then it is terminated and waited for.
        if (!signalledBefore(s.process.hProcess, Clock::now() + 10s)) {
            TerminateProcess(s.process.hProcess, 1);
            WaitForSingleObject(s.process.hProcess, INFINITE);
        }
        CloseHandle(s.process.hProcess);
        CloseHandle(s.process.hThread);
    }
    if (s.output) {
        CloseHandle(s.output);
    }
}

bool ChildListener::ready() const
{
    return system_->ready;
}

void ChildListener::kill()
{
    System& s = *system_;
    if (s.process.hProcess) {
        // TerminateProcess runs none of the child's own cleanup, so its channel entry stays
        // behind, as the case for dead programs needs.
        TerminateProcess(s.process.hProcess, 1);
        WaitForSingleObject(s.process.hProcess, INFINITE);
        CloseHandle(s.process.hProcess);
        CloseHandle(s.process.hThread);
        s.process = {};
    }
}

bool ChildListener::pause()
{
    System& s = *system_;
    if (!s.process.hProcess) {
        return false;
    }
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return false;
    }
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    // Each of the child's threads is opened and suspended. A thread that opens but will not
    // suspend is closed, not kept.
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != s.process.dwProcessId) {
            continue;
        }
        HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID);
        if (thread && SuspendThread(thread) != static_cast<DWORD>(-1)) {
            s.paused.push_back(thread);
        } else if (thread) {
            CloseHandle(thread);
        }
    }
    CloseHandle(snapshot);
    // Its main thread and the listener's at least.
    return s.paused.size() >= 2;
}

void ChildListener::resume()
{
    // Each paused thread is resumed once and its handle closed. The cleared list makes a second
    // call, such as the destructor's, do nothing.
    for (HANDLE thread : system_->paused) {
        ResumeThread(thread);
        CloseHandle(thread);
    }
    system_->paused.clear();
}

// ---- The raw client

struct RawClient::System {
    // Stays INVALID_HANDLE_VALUE when no connection was made; connected() and the destructor test
    // this.
    HANDLE pipe = INVALID_HANDLE_VALUE;
    // Manual-reset event shared by this client's overlapped operations, which run one at a time.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
};

RawClient::RawClient(const std::string& address)
  : system_(std::make_unique<System>())
{
    const std::wstring name = wide(address);
    const Clock::time_point deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
        system_->pipe = CreateFileW(name.c_str(),
                                    GENERIC_READ | GENERIC_WRITE,
                                    0,
                                    nullptr,
                                    OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED,
                                    nullptr);
        // Stops on success or on any error but busy. A busy pipe gets up to 1 s for a free
        // instance, and tries go on until 10 s have passed.
        if (system_->pipe != INVALID_HANDLE_VALUE || GetLastError() != ERROR_PIPE_BUSY) {
            break;
        }
        WaitNamedPipeW(name.c_str(), 1000);
    }
}

RawClient::~RawClient()
{
    if (system_->pipe != INVALID_HANDLE_VALUE) {
        CloseHandle(system_->pipe);
    }
    CloseHandle(system_->event);
}

bool RawClient::connected() const
{
    return system_->pipe != INVALID_HANDLE_VALUE;
}

bool RawClient::sendBytes(const std::string& bytes)
{
    // The handle was opened overlapped, so the write needs an OVERLAPPED with the event and no
    // count pointer.
    OVERLAPPED ov = {};
    ov.hEvent = system_->event;
    DWORD written = 0;
    if (!WriteFile(system_->pipe, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &ov) &&
        GetLastError() != ERROR_IO_PENDING) {
        return false;
    }
    // Waits for the write to complete; true only when every byte went.
    return GetOverlappedResult(system_->pipe, &ov, &written, TRUE) && written == bytes.size();
}

bool RawClient::endsBefore(Clock::time_point deadline)
{
    OVERLAPPED ov = {};
    ov.hEvent = system_->event;
    char c;
    DWORD n = 0;
    // A read that fails at once, other than pending, means the pipe has already ended.
    if (!ReadFile(system_->pipe, &c, 1, nullptr, &ov) && GetLastError() != ERROR_IO_PENDING) {
        return true;
    }
    // Past the deadline the read is cancelled, and its completion awaited, so `ov` and `c` on this
    // frame are not used after the function returns.
    if (!signalledBefore(system_->event, deadline)) {
        CancelIoEx(system_->pipe, &ov);
        GetOverlappedResult(system_->pipe, &ov, &n, TRUE);
        return false;
    }
    // Nothing is ever sent to it: a read that ends, ends with the pipe.
    return !GetOverlappedResult(system_->pipe, &ov, &n, FALSE) || n == 0;
}

} // namespace channeltest

namespace
{

using namespace channeltest;

std::wstring thisUserSid()
{
    HANDLE token = nullptr;
    // Size query first, then the call that fills the TOKEN_USER.
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> user(size);
    GetTokenInformation(token, TokenUser, user.data(), size, &size);
    CloseHandle(token);
    wchar_t* text = nullptr;
    ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &text);
    // Empty when the conversion fails.
    std::wstring sid = text ? text : L"";
    LocalFree(text);
    return sid;
}

TEST(thePipeIsOnlyForThisUser)
{
    usePrivatePlace();
    auto listener = answering([](const std::string&) { return std::vector<std::string>{ "me" }; });
    CHECK(listener != nullptr);
    if (!listener) {
        return;
    }
    const std::wstring address = wide(listener->address());

    CASE("named after the user and the session, found through a marker of the same name");
    // The address must begin with the pipe prefix, the user's SID and the session, each followed
    // by a dash.
    const std::wstring prefix =
      L"\\\\.\\pipe\\Ombrix-" + thisUserSid() + L"-" + std::to_wstring(sessionId()) + L"-";
    CHECK(address.rfind(prefix, 0) == 0);
    const std::vector<std::string> entries = channelEntries();
    CHECK(entries.size() == 1);
    // The one marker's file name is the rest of the pipe name after that prefix.
    CHECK(entries.size() == 1 && wide(entries[0]) == address.substr(prefix.size()));

    CASE("its security lets this user alone open it");
    // READ_CONTROL alone is enough to read the pipe's security.
    HANDLE pipe = CreateFileW(
      address.c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    CHECK(pipe != INVALID_HANDLE_VALUE);
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD read = GetSecurityInfo(pipe,
                                       SE_KERNEL_OBJECT,
                                       DACL_SECURITY_INFORMATION,
                                       nullptr,
                                       nullptr,
                                       &dacl,
                                       nullptr,
                                       &descriptor);
    CHECK(read == ERROR_SUCCESS);
    if (read == ERROR_SUCCESS) {
        wchar_t* sddl = nullptr;
        ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &sddl, nullptr);
        const std::wstring text = sddl ? sddl : L"";
        LocalFree(sddl);
        // Exactly one entry in the DACL.
        CHECK(dacl != nullptr && dacl->AceCount == 1);
        LocalFree(descriptor);
        // "(A;;" marks an allow entry in SDDL text. With the SID check below, the single entry
        // allows this user.
        CHECK(text.find(L"(A;;") != std::wstring::npos);
        CHECK(text.find(thisUserSid()) != std::wstring::npos);
    }
    if (pipe != INVALID_HANDLE_VALUE) {
        CloseHandle(pipe);
    }
}

// Another program's attempt to make the pipe's name its own (the first instance of a pipe
// decides who may open it).
HANDLE claim(const std::wstring& name)
{
    // FILE_FLAG_FIRST_PIPE_INSTANCE makes creation fail when any instance of the name already
    // exists.
    return CreateNamedPipeW(name.c_str(),
                            PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                            PIPE_TYPE_BYTE,
                            PIPE_UNLIMITED_INSTANCES,
                            4096,
                            4096,
                            0,
                            nullptr);
}

// Whether this system refuses a first instance of a pipe that exists (Wine 8 does not).
bool firstInstancesAreKept()
{
    // The process id makes the probe's name this run's own.
    const std::wstring name =
      L"\\\\.\\pipe\\ombrix-test-" + std::to_wstring(GetCurrentProcessId()) + L"-first";
    HANDLE first = claim(name);
    HANDLE second = claim(name);
    // Kept only when the first claim succeeds and the second is refused.
    const bool kept = first != INVALID_HANDLE_VALUE && second == INVALID_HANDLE_VALUE;
    for (HANDLE h : { first, second }) {
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
        }
    }
    return kept;
}

TEST(theNameStaysTheListeners)
{
    usePrivatePlace();
    CASE("a name that another program holds already is not listened on");
    if (!firstInstancesAreKept()) {
        std::printf("note: \"%s\" left out: this system lets a second first instance of a pipe "
                    "be made\n",
                    check::Registry::get().currentCase.c_str());
    } else {
        const std::string name =
          ombrix::channel::channelName(1, static_cast<long>(GetCurrentProcessId()));
        // The full name the listener would use for `name`, taken first by this process.
        const std::wstring squatted = L"\\\\.\\pipe\\Ombrix-" + thisUserSid() + L"-" +
                                      std::to_wstring(sessionId()) + L"-" + wide(name);
        HANDLE squatter = claim(squatted);
        CHECK(squatter != INVALID_HANDLE_VALUE);
        const std::unique_ptr<ombrix::channel::Transport> transport =
          ombrix::channel::systemTransport();
        std::string folder;
        std::string error;
        // The place must be open and ready before listen is tried.
        CHECK(transport->open(true, &folder, &error) == ombrix::channel::Place::Ready);
        // Listening on the taken name fails with a reason and writes no marker.
        CHECK(transport->listen(name, &error) == nullptr);
        CHECK(!error.empty());
        CHECK(channelEntries().empty());
        if (squatter != INVALID_HANDLE_VALUE) {
            CloseHandle(squatter);
        }
    }

    // Command programs that come and go at once, or send half a request, while others are
    // answered: at no moment is the pipe without a free instance of the listener's. A command
    // program that found none would take the listener for gone and remove its marker.
    CASE("the pipe always has an instance, whatever command programs do");
    auto listener =
      answering([](const std::string& request) { return std::vector<std::string>{ request }; });
    CHECK(listener != nullptr);
    if (!listener) {
        return;
    }
    const std::wstring address = wide(listener->address());
    std::atomic<bool> done{ false };
    std::atomic<int> opened{ 0 };
    std::atomic<int> missing{ 0 };
    std::atomic<int> claimed{ 0 };
    const bool kept = firstInstancesAreKept();
    // Opens and closes the pipe in a loop while commands run, and counts the times no instance
    // existed.
    std::thread comers([&] {
        while (!done) {
            HANDLE pipe = CreateFileW(
              address.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            if (pipe != INVALID_HANDLE_VALUE) {
                ++opened;
                CloseHandle(pipe);
            } else if (GetLastError() == ERROR_FILE_NOT_FOUND) {
                ++missing;
            }
            // Where first instances are refused, claiming the name must keep failing while the
            // listener exists.
            if (kept) {
                HANDLE other = claim(address);
                if (other != INVALID_HANDLE_VALUE) {
                    ++claimed;
                    CloseHandle(other);
                }
            }
            // A moment for the others: under Wine every open goes through its server.
            Sleep(1);
        }
    });
    constexpr int kAsked = 20;
    int answered = 0;
    for (int i = 0; i < kAsked; ++i) {
        {
            // Sends 3 bytes of a 4-byte length and closes at the end of this block.
            RawClient half(listener->address());
            half.sendBytes(std::string("\x05\0\0", 3));
        }
        // Counts only an exact echo.
        answered += ask("here?").answers == std::vector<std::string>{ "here?" } ? 1 : 0;
    }
    done = true;
    // Joined before the counters are read.
    comers.join();
    CHECK(answered == kAsked);
    // Some opens succeeded, so `missing` being 0 means the thread really reached the pipe.
    CHECK(opened > 0);
    check::report(missing == 0,
                  __FILE__,
                  __LINE__,
                  "no instance of the pipe " + std::to_string(missing.load()) + " times, " +
                    std::to_string(opened.load()) + " opened");
    CHECK(claimed == 0);
    // One marker at the end: no command program took the listener for gone.
    CHECK(channelEntries().size() == 1);
}

} // namespace
