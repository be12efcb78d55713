// The command channel's conversation, the same on every system, over the system's transport: a
// command program tries the listeners newest first and reads the answers until the end of the
// stream; a listener reads each command program's request on a thread of its own and hands it on.

#include "command_channel.h"

#include "command_frames.h"
#include "command_transport.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace ombrix::channel
{

namespace
{

// How long a command program may take to send its whole request once connected.
constexpr auto kRequestTime = std::chrono::seconds(2);
// How long an answer may wait for a command program that does not read it.
constexpr auto kStalledReader = std::chrono::seconds(2);
// Command programs whose requests are read at the same time; more wait to be taken.
constexpr std::size_t kMostPending = 32;

void setError(std::string* error, const std::string& text)
{
    if (error) {
        *error = text;
    }
}

// A count that grows for every listener this machine starts, also across processes: the
// machine's time, one more than the last when two listeners of this process would get the same.
std::uint64_t startTime(Transport& transport)
{
    std::uint64_t stamp = transport.machineTime();
    static std::atomic<std::uint64_t> last{ 0 };
    std::uint64_t previous = last.load();
    do {
        stamp = std::max(stamp, previous + 1);
    } while (!last.compare_exchange_weak(previous, stamp));
    return stamp;
}

// ---- The listening end

class ChannelConversation final : public Conversation
{
public:
    ChannelConversation(std::unique_ptr<Connection> connection, std::string request)
      : connection_(std::move(connection))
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
        if (connection_->write(frameHeader(message.size()) + message,
                               Clock::now() + kStalledReader,
                               nullptr) != Io::Done) {
            // However much of the message went, the rest of the stream would be read as
            // nonsense: the conversation is over.
            gone_ = true;
            connection_->cut();
            return false;
        }
        return true;
    }

private:
    const std::unique_ptr<Connection> connection_;
    const std::string request_;
    std::mutex mutex_;
    bool gone_ = false;
};

class ChannelListener final : public Listener
{
public:
    ChannelListener(Handler handler, Stopped stopped, std::unique_ptr<Endpoint> endpoint)
      : handler_(std::move(handler))
      , stopped_(std::move(stopped))
      , endpoint_(std::move(endpoint))
    {
    }

    void start()
    {
        thread_ = std::thread([this] { run(); });
    }

    ~ChannelListener() override
    {
        // The name goes first, so that command programs go to the one that started before.
        endpoint_->unname();
        if (thread_.joinable()) {
            endpoint_->stop();
            thread_.join();
        }
    }

    std::string address() const override { return endpoint_->address(); }

private:
    // A command program whose request is still coming.
    struct Pending {
        std::unique_ptr<Connection> connection;
        Clock::time_point deadline;
        FrameReader frames;
    };

    void run() noexcept
    {
        std::vector<Pending> pending;
        std::vector<Connection*> watched;
        for (;;) {
            const Clock::time_point now = Clock::now();
            // Those that took too long to send are dropped: they read the end of the stream.
            std::erase_if(pending, [&](const Pending& p) { return p.deadline <= now; });
            watched.clear();
            std::optional<Clock::time_point> deadline;
            for (const Pending& p : pending) {
                watched.push_back(p.connection.get());
                deadline = std::min(deadline.value_or(p.deadline), p.deadline);
            }
            Heard heard = endpoint_->wait(watched, kMostPending - pending.size(), deadline);
            if (heard.stopped) {
                return;
            }
            if (!heard.failure.empty()) {
                // A listener that no longer listens must not keep its name: command programs
                // would find it and go no further, though an older program might answer.
                endpoint_->unname();
                report(heard.failure);
                return;
            }
            std::vector<std::shared_ptr<Conversation>> complete;
            for (std::size_t i : heard.readable) {
                if (i < pending.size() && !readRequest(pending[i], complete)) {
                    pending[i].connection.reset();
                }
            }
            std::erase_if(pending, [](const Pending& p) { return !p.connection; });
            for (std::unique_ptr<Connection>& connection : heard.arrived) {
                pending.push_back({ std::move(connection), Clock::now() + kRequestTime, {} });
            }
            for (std::shared_ptr<Conversation>& conversation : complete) {
                hand(std::move(conversation));
            }
        }
    }

    // Reads what the command program sent so far; false when it is to be dropped. A whole
    // request goes to `complete` (and its connection with it).
    static bool readRequest(Pending& p, std::vector<std::shared_ptr<Conversation>>& complete)
    {
        std::string bytes;
        for (;;) {
            bytes.clear();
            switch (p.connection->read(bytes, Clock::now(), nullptr)) {
                case Io::Late:
                    return true;
                case Io::Ended:
                case Io::Failed:
                    return false;
                case Io::Done:
                    break;
            }
            p.frames.add(bytes);
            if (std::optional<std::string> request = p.frames.next()) {
                complete.push_back(std::make_shared<ChannelConversation>(std::move(p.connection),
                                                                         std::move(*request)));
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

    void report(const std::string& why) noexcept
    {
        if (stopped_) {
            try {
                stopped_(why);
            } catch (...) {
                // As with the handler: nothing here could show it.
            }
        }
    }

    Handler handler_;
    Stopped stopped_;
    const std::unique_ptr<Endpoint> endpoint_;
    std::thread thread_;
};

// ---- The command program's end

// The conversation with a connected listener: the request, then the answers.
Outcome converse(Connection& connection,
                 const std::string& request,
                 Clock::time_point deadline,
                 const std::function<void(const std::string&)>& onAnswer,
                 std::string* error)
{
    std::string why;
    switch (connection.write(frameHeader(request.size()) + request, deadline, &why)) {
        case Io::Done:
            break;
        case Io::Late:
            setError(error, "the running program took no request within the time");
            return Outcome::NoAnswer;
        case Io::Ended:
        case Io::Failed:
            setError(error, "the request could not be sent: " + why);
            return Outcome::Broken;
    }
    FrameReader frames;
    std::size_t answers = 0;
    std::string bytes;
    for (;;) {
        bytes.clear();
        const std::optional<Clock::time_point> wait =
          answers == 0 ? std::optional(deadline) : std::nullopt;
        switch (connection.read(bytes, wait, &why)) {
            case Io::Done:
                break;
            case Io::Late:
                setError(error, "the running program did not answer within the time");
                return Outcome::NoAnswer;
            case Io::Failed:
                setError(error, "cannot read the answer: " + why);
                return Outcome::Broken;
            case Io::Ended:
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
        frames.add(bytes);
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

std::unique_ptr<Listener> listen(Transport& transport,
                                 Handler handler,
                                 std::string* error,
                                 Stopped stopped)
{
    std::string folder;
    if (transport.open(true, &folder, error) != Place::Ready) {
        return nullptr;
    }
    std::unique_ptr<Endpoint> endpoint =
      transport.listen(channelName(startTime(transport), transport.processId()), error);
    if (!endpoint) {
        return nullptr;
    }
    auto listener = std::make_unique<ChannelListener>(
      std::move(handler), std::move(stopped), std::move(endpoint));
    try {
        listener->start();
    } catch (const std::system_error& e) {
        setError(error, std::string("cannot start the listener's thread: ") + e.what());
        return nullptr;
    }
    return listener;
}

Outcome send(Transport& transport,
             const std::string& request,
             std::chrono::milliseconds firstAnswer,
             const std::function<void(const std::string&)>& onAnswer,
             std::string* error,
             std::string* folder)
{
    const Clock::time_point deadline = Clock::now() + firstAnswer;
    if (request.size() > kLongestMessage) {
        setError(error, "the request is too long");
        return Outcome::Broken;
    }
    std::string place;
    switch (transport.open(false, &place, error)) {
        case Place::Ready:
            break;
        case Place::Missing:
            setError(error, "no program listens for commands in this session");
            return Outcome::NothingRunning;
        case Place::Unsafe:
            if (folder) {
                *folder = place;
            }
            return Outcome::Unsafe;
        case Place::Failed:
            return Outcome::Broken;
    }
    std::vector<std::string> names = transport.names();
    std::erase_if(names, [](const std::string& name) { return !isChannelName(name); });
    std::sort(names.rbegin(), names.rend());
    for (const std::string& name : names) {
        std::unique_ptr<Connection> connection;
        switch (transport.connect(name, deadline, &connection, error)) {
            case Reached::Yes:
                return converse(*connection, request, deadline, onAnswer, error);
            case Reached::Stale:
                transport.remove(name);
                continue;
            case Reached::Late:
                setError(error, "the running program took no connection within the time");
                return Outcome::NoAnswer;
            case Reached::Refused:
                return Outcome::Broken;
        }
    }
    setError(error, "no program listens for commands in this session");
    return Outcome::NothingRunning;
}

} // namespace ombrix::channel
