// The command channel's part that every system shares, without a system: the framing of its
// messages, the channels' names, and the conversation over a scripted transport (which listener
// is tried, what the end of a stream means, when a command program counts as gone, and a
// listener that the system fails). The real sockets and pipes are CommandChannelTest's.

#include "ChannelOutcome.h"
#include "Check.h"

#include "command_channel.h"
#include "command_frames.h"
#include "command_transport.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <utility>

using namespace ombrix::channel;
using namespace std::chrono_literals;

namespace
{

// Checks the shared command-channel code against fixed tables and a scripted transport instead of
// real sockets. framed builds the bytes a writer sends for one message: the header, then the body.
// The tables compare frameHeader, FrameReader and the name helpers with literal bytes.
// ScriptedTransport lists scripted channel names, gives each connect a fresh ScriptedConnection
// and each listen a ScriptedEndpoint, and all of them log into one Seen record. The tests read
// that record after send returns or after the listener is reset; listener tests first wait through
// within10s on their own mutex and condition variable, which the handler or report callback fills.
std::string framed(const std::string& message)
{
    return frameHeader(message.size()) + message;
}

// ---- Frames and names

TEST(framesHeaders)
{
    // Each row pairs a size with its 4-byte header, lowest byte first: 0x1234 gives 0x34, 0x12, 0,
    // 0. The last row puts kLongestMessage at 0x00010000, that is 65536 bytes, so the header
    // \x01\0\x01\0 used below is 65537, one byte too many.
    const struct {
        std::size_t size;
        std::string header;
    } rows[] = {
        { 0, std::string("\0\0\0\0", 4) },
        { 5, std::string("\x05\0\0\0", 4) },
        { 0x1234, std::string("\x34\x12\0\0", 4) },
        { kLongestMessage, std::string("\0\0\x01\0", 4) },
    };
    for (const auto& row : rows) {
        CASE(std::to_string(row.size));
        CHECK_EQ_BYTES(frameHeader(row.size), row.header);
    }
    // A size that the reader would refuse, or that the 4 bytes could not even hold, is never
    // framed: cut to 4 bytes, 4 GiB would go as a message of none.
    for (const std::size_t size : { kLongestMessage + 1,
                                    std::size_t(0xFFFFFFFFu),
                                    static_cast<std::size_t>(std::uint64_t(1) << 32) }) {
        // All three sizes must throw std::length_error: one byte past the longest, a size the
        // header could hold (0xFFFFFFFF), and one it could not (1 << 32).
        CASE("refused: " + std::to_string(size));
        bool refused = false;
        try {
            frameHeader(size);
        } catch (const std::length_error&) {
            refused = true;
        }
        CHECK(refused);
    }
}

// Feeds each row's reads to one FrameReader in order, draining next() after every add, then
// compares the messages with broken() and midMessage(). The rows expect a too-long length to break
// the reader at once. In "one past the longest", neither that message nor the well-framed "after"
// that follows is returned, while a message completed before the bad length still is.
TEST(framesRead)
{
    const std::string longest(kLongestMessage, 'L');
    const struct {
        const char* label;
        std::vector<std::string> reads;
        std::vector<std::string> messages;
        bool broken;
        bool midMessage;
    } rows[] = {
        { "a header split across reads",
          { "\x03", std::string(1, '\0'), std::string("\0\0a", 3), "bc" },
          { "abc" },
          false,
          false },
        { "several messages in one read",
          { std::string("\x01\0\0\0a\0\0\0\0\x02\0\0\0bc", 15) },
          { "a", "", "bc" },
          false,
          false },
        { "a message and the start of the next",
          { std::string("\x01\0\0\0a\x05\0", 7) },
          { "a" },
          false,
          true },
        { "a message a byte at a time",
          { "\x02", std::string(1, '\0'), std::string(1, '\0'), std::string(1, '\0'), "x", "y" },
          { "xy" },
          false,
          false },
        { "exactly the longest", { framed(longest) }, { longest }, false, false },
        { "the longest in two reads",
          { framed(longest).substr(0, 1000), framed(longest).substr(1000) },
          { longest },
          false,
          false },
        { "one past the longest, and what follows",
          { std::string("\x01\0\x01\0", 4) + longest + "x", framed("after") },
          {},
          true,
          false },
        { "the largest length the header holds", { "\xFF\xFF\xFF\xFF" }, {}, true, false },
        { "a whole message, then a length past the longest",
          { framed("first") + std::string("\x01\0\x01\0", 4) },
          { "first" },
          true,
          false },
    };
    for (const auto& row : rows) {
        CASE(row.label);
        FrameReader reader;
        std::vector<std::string> messages;
        for (const std::string& bytes : row.reads) {
            reader.add(bytes);
            // next() gives nothing until a whole message is buffered, so the loop stops between
            // messages; several messages from one read all come out here.
            while (std::optional<std::string> message = reader.next()) {
                messages.push_back(*message);
            }
        }
        CHECK(messages == row.messages);
        CHECK(reader.broken() == row.broken);
        // midMessage is expected only when bytes of an unfinished frame remain, as in the row
        // ending in \x05\0, half a header; a reader that stopped cleanly between frames reports
        // false.
        CHECK(reader.midMessage() == row.midMessage);
    }
}

// channelName zero-pads its first number to 20 digits, the width of the largest 64-bit value, so
// plain string order follows numeric order: 9 and 10 compare as ...09 and ...10. The second number
// is written unpadded and only breaks ties.
TEST(channelNames)
{
    CHECK_EQ_BYTES(channelName(5, 42), std::string("00000000000000000005-42"));
    CHECK_EQ_BYTES(channelName(18446744073709551615ull, 1), std::string("18446744073709551615-1"));
    CASE("names sort as the listeners started");
    CHECK(channelName(9, 900) < channelName(10, 1));
    CHECK(channelName(10, 1) < channelName(10, 2));
    const struct {
        std::string name;
        bool isChannel;
    } rows[] = {
        { channelName(5, 42), true },
        { "00000000000000000005-42", true },
        { "." + channelName(5, 42), false }, // a listener still preparing
        { "00000000000000000005-", false },
        { "0000000000000000005-42", false },
        { "00000000000000000005-4a", false },
        { "00000000000000000005_42", false },
        { "notes.txt", false },
        { "", false },
    };
    // The rows accept only 20 digits, a hyphen and a non-empty run of digits: a 19-digit first
    // part, a letter in the second, an underscore or a leading dot is refused.
    for (const auto& row : rows) {
        CASE(row.name.c_str());
        CHECK(isChannelName(row.name) == row.isChannel);
    }
}

// ---- A scripted transport

struct Step {
    // One scripted result: a read appends bytes to the caller's buffer and returns io, even when
    // io is not Done.
    Io io;
    std::string bytes;
};

// What happened on the scripted connections and channels, for the checks.
struct Seen {
    // Guards the counters that connections and endpoints touch from the listener's side; tried and
    // removed are filled by ScriptedTransport::connect and remove.
    std::mutex mutex;
    std::vector<std::string> tried;
    std::vector<std::string> removed;
    std::string written;
    // writes counts every write call, but written keeps only the bytes of writes scripted as Done,
    // so a failed answer shows in the count but not in the bytes.
    int writes = 0;
    int cuts = 0;
    // Reads with a deadline and reads with none, counted apart so a test can tell which waits had
    // a time limit.
    int readsWithoutLimit = 0;
    int readsWithLimit = 0;
    int unnamed = 0;
};

// A connection driven by two queues: each read takes the next Step, and each write takes the next
// scripted Io, falling back to Done once the write script runs out. Every call records itself in
// the shared Seen under its mutex.
class ScriptedConnection final : public Connection
{
public:
    ScriptedConnection(std::vector<Step> reads, std::vector<Io> writes, Seen& seen)
      : reads_(std::move(reads))
      , writes_(std::move(writes))
      , seen_(seen)
    {
    }

    Io write(std::string_view bytes, Clock::time_point, std::string* error) override
    {
        std::lock_guard<std::mutex> lock(seen_.mutex);
        ++seen_.writes;
        // With no scripted write left the write succeeds, so rows only script the writes that
        // should go wrong.
        const Io io = writes_.empty() ? Io::Done : writes_.front();
        if (!writes_.empty()) {
            writes_.erase(writes_.begin());
        }
        if (io == Io::Done) {
            seen_.written += bytes;
        } else if (error) {
            *error = "scripted";
        }
        return io;
    }

    Io read(std::string& into, std::optional<Clock::time_point> deadline, std::string*) override
    {
        std::lock_guard<std::mutex> lock(seen_.mutex);
        ++(deadline ? seen_.readsWithLimit : seen_.readsWithoutLimit);
        // Past the last step every read reports Ended, the end of the stream, which is how rows
        // built by answers() close after their last message.
        if (next_ >= reads_.size()) {
            return Io::Ended;
        }
        const Step& step = reads_[next_++];
        into += step.bytes;
        return step.io;
    }

    // cut only counts; the tests check that a connection which lost an answer is cut exactly once.
    void cut() override
    {
        std::lock_guard<std::mutex> lock(seen_.mutex);
        ++seen_.cuts;
    }

private:
    std::vector<Step> reads_;
    std::vector<Io> writes_;
    std::size_t next_ = 0;
    Seen& seen_;
};

// A listening end that hears what its script says, one entry a wait, then nothing until stop().
class ScriptedEndpoint final : public Endpoint
{
public:
    ScriptedEndpoint(std::vector<std::function<Heard()>> script, Seen& seen)
      : script_(std::move(script))
      , seen_(seen)
    {
    }

    std::string address() const override { return "scripted"; }

    Heard wait(const std::vector<Connection*>&,
               std::size_t,
               std::optional<Clock::time_point>) override
    {
        // Each wait consumes one script entry, whatever connections the caller passes; after the
        // last, wait blocks on stopping_ until stop() and then reports stopped.
        if (next_ < script_.size()) {
            return script_[next_++]();
        }
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate covers spurious wakeups and a stop() that ran before this wait began,
        // since stopped_ stays true.
        stopping_.wait(lock, [&] { return stopped_; });
        Heard heard;
        heard.stopped = true;
        return heard;
    }

    void stop() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        stopping_.notify_all();
    }

    // unname only counts, so a test can see the listening name given up once.
    void unname() override
    {
        std::lock_guard<std::mutex> lock(seen_.mutex);
        ++seen_.unnamed;
    }

private:
    std::vector<std::function<Heard()>> script_;
    std::size_t next_ = 0;
    Seen& seen_;
    std::mutex mutex_;
    std::condition_variable stopping_;
    bool stopped_ = false;
};

// One channel the transport lists: reached decides what connect returns, and on Yes the reads and
// writes become the script of a new connection.
struct ScriptedChannel {
    std::string name;
    Reached reached = Reached::Yes;
    std::vector<Step> reads = {};
    std::vector<Io> writes = {};
};

// Public fields let each row set the place, channels and listener script before calling send or
// listen; seen collects what happened.
class ScriptedTransport final : public Transport
{
public:
    Place place = Place::Ready;
    std::vector<ScriptedChannel> channels;
    std::vector<std::string> otherNames;
    std::vector<std::function<Heard()>> listening;
    Seen seen;

    // The folder is filled even on failure, so the send test can check that only the Unsafe
    // outcome passes it on to the caller.
    Place open(bool, std::string* folder, std::string* error) override
    {
        *folder = "/run/scripted/x0";
        if (place != Place::Ready) {
            *error = "scripted";
        }
        return place;
    }
    // Lists the extra names first and the channels in table order, so any newest-first order seen
    // in tried has to come from send itself.
    std::vector<std::string> names() override
    {
        std::vector<std::string> names = otherNames;
        for (const ScriptedChannel& c : channels) {
            names.push_back(c.name);
        }
        return names;
    }
    Reached connect(const std::string& name,
                    Clock::time_point,
                    std::unique_ptr<Connection>* connection,
                    std::string* error) override
    {
        // Every attempt is logged, whatever it returns, so rows can list the channels asked, in
        // order.
        seen.tried.push_back(name);
        for (const ScriptedChannel& c : channels) {
            if (c.name == name) {
                // Each connect copies the channel's scripts into a new connection, so a second
                // connect to the same name would replay them from the start.
                if (c.reached == Reached::Yes) {
                    *connection = std::make_unique<ScriptedConnection>(c.reads, c.writes, seen);
                } else {
                    *error = "scripted";
                }
                return c.reached;
            }
        }
        // A name missing from the table answers Stale.
        return Reached::Stale;
    }
    void remove(const std::string& name) override { seen.removed.push_back(name); }
    std::unique_ptr<Endpoint> listen(const std::string&, std::string*) override
    {
        return std::make_unique<ScriptedEndpoint>(listening, seen);
    }
    // Constant, so nothing here depends on the real clock or process.
    std::uint64_t machineTime() override { return 1; }
    long processId() override { return 1; }
};

// The first numbers rise, so the names sort old, middle, new; rows list them out of order to show
// that send does the ordering.
const std::string kOld = channelName(100, 1);
const std::string kMiddle = channelName(200, 2);
const std::string kNew = channelName(300, 3);

// Turns each message into one Done read carrying its whole frame; the connection then reports
// Ended after the last.
std::vector<Step> answers(const std::vector<std::string>& messages)
{
    std::vector<Step> steps;
    for (const std::string& message : messages) {
        steps.push_back({ Io::Done, framed(message) });
    }
    return steps;
}

// Each row gets a fresh transport and sends "request". The rows expect a Stale channel to be
// removed and the next older one tried. A Late or Refused newest channel ends the send with no
// older one asked.
TEST(sendTriesTheNewestFirst)
{
    const struct {
        const char* label;
        Place place;
        std::vector<ScriptedChannel> channels;
        std::vector<std::string> otherNames;
        Outcome outcome;
        std::vector<std::string> answers;
        std::vector<std::string> tried;
        std::vector<std::string> removed;
    } rows[] = {
        { "no place", Place::Missing, {}, {}, Outcome::NothingRunning, {}, {}, {} },
        { "an unsafe place", Place::Unsafe, {}, {}, Outcome::Unsafe, {}, {}, {} },
        { "a place that cannot be read", Place::Failed, {}, {}, Outcome::Broken, {}, {}, {} },
        { "no channel in it", Place::Ready, {}, {}, Outcome::NothingRunning, {}, {}, {} },
        { "the newest answers",
          Place::Ready,
          { { kOld, Reached::Yes, answers({ "old" }) },
            { kNew, Reached::Yes, answers({ "new" }) },
            { kMiddle, Reached::Yes, answers({ "middle" }) } },
          {},
          Outcome::Answered,
          { "new" },
          { kNew },
          {} },
        { "stale ones are removed on the way to an older one",
          Place::Ready,
          { { kOld, Reached::Yes, answers({ "old" }) },
            { kMiddle, Reached::Stale },
            { kNew, Reached::Stale } },
          {},
          Outcome::Answered,
          { "old" },
          { kNew, kMiddle, kOld },
          { kNew, kMiddle } },
        { "only stale ones",
          Place::Ready,
          { { kOld, Reached::Stale }, { kNew, Reached::Stale } },
          {},
          Outcome::NothingRunning,
          {},
          { kNew, kOld },
          { kNew, kOld } },
        { "other names are passed over",
          Place::Ready,
          { { kOld, Reached::Yes, answers({ "old" }) } },
          { "." + kNew, "notes.txt", "99999999999999999999-x" },
          Outcome::Answered,
          { "old" },
          { kOld },
          {} },
        { "the newest takes no connection in time: no older one is asked",
          Place::Ready,
          { { kOld, Reached::Yes, answers({ "old" }) }, { kNew, Reached::Late } },
          {},
          Outcome::NoAnswer,
          {},
          { kNew },
          {} },
        { "the newest refuses: no older one is asked",
          Place::Ready,
          { { kOld, Reached::Yes, answers({ "old" }) }, { kNew, Reached::Refused } },
          {},
          Outcome::Broken,
          {},
          { kNew },
          {} },
    };
    for (const auto& row : rows) {
        CASE(row.label);
        ScriptedTransport transport;
        transport.place = row.place;
        transport.channels = row.channels;
        transport.otherNames = row.otherNames;
        std::vector<std::string> got;
        std::string error;
        std::string folder;
        const Outcome outcome = send(
          transport,
          "request",
          1s,
          [&](const std::string& answer) { got.push_back(answer); },
          &error,
          &folder);
        check::report(outcome == row.outcome,
                      __FILE__,
                      __LINE__,
                      std::string("outcome ") + outcomeName(outcome) + ", expected " +
                        outcomeName(row.outcome));
        CHECK(got == row.answers);
        CHECK(transport.seen.tried == row.tried);
        CHECK(transport.seen.removed == row.removed);
        // Any outcome short of Answered must leave an error message behind.
        CHECK(outcome == Outcome::Answered || !error.empty());
        // The folder comes back only for Unsafe; every other outcome leaves it empty, though open
        // always fills it.
        CHECK_EQ_BYTES(folder, std::string(outcome == Outcome::Unsafe ? "/run/scripted/x0" : ""));
        if (outcome == Outcome::Answered) {
            // On success exactly one framed request went out, and no other bytes.
            CHECK_EQ_BYTES(transport.seen.written, framed("request"));
        }
    }
}

TEST(sendReadsToTheEndOfTheStream)
{
    // hi frames to 6 bytes, 4 of header and 2 of body. In "the end in mid-message",
    // framed("cut").substr(0, 6) is the header plus "cu", so the stream ends one byte short, and
    // the row expects Broken though hi was already delivered.
    const std::string hi = framed("hi");
    const struct {
        const char* label;
        std::vector<Io> writes;
        std::vector<Step> reads;
        Outcome outcome;
        std::vector<std::string> answers;
    } rows[] = {
        { "answers, then the end",
          {},
          answers({ "one", "", "two" }),
          Outcome::Answered,
          { "one", "", "two" } },
        { "answers cut anywhere",
          {},
          { { Io::Done, hi.substr(0, 1) },
            { Io::Done, hi.substr(1) + framed("x").substr(0, 2) },
            { Io::Done, framed("x").substr(2) } },
          Outcome::Answered,
          { "hi", "x" } },
        { "the end in mid-message",
          {},
          { { Io::Done, hi }, { Io::Done, framed("cut").substr(0, 6) } },
          Outcome::Broken,
          { "hi" } },
        { "the end without an answer", {}, {}, Outcome::Broken, {} },
        { "the end in the first header", {}, { { Io::Done, "\x02" } }, Outcome::Broken, {} },
        { "no first answer in time", {}, { { Io::Late, "" } }, Outcome::NoAnswer, {} },
        { "a length past the longest",
          {},
          { { Io::Done, hi + std::string("\x01\0\x01\0", 4) } },
          Outcome::Broken,
          { "hi" } },
        { "a read that fails after an answer",
          {},
          { { Io::Done, hi }, { Io::Failed, "" } },
          Outcome::Broken,
          { "hi" } },
        { "the request not taken in time", { Io::Late }, answers({ "hi" }), Outcome::NoAnswer, {} },
        { "the request cannot be sent", { Io::Failed }, answers({ "hi" }), Outcome::Broken, {} },
    };
    for (const auto& row : rows) {
        CASE(row.label);
        ScriptedTransport transport;
        // Only the newest channel is scripted, so each outcome rests on its writes and reads
        // alone.
        transport.channels = { { kNew, Reached::Yes, row.reads, row.writes } };
        std::vector<std::string> got;
        std::string error;
        const Outcome outcome = send(
          transport, "?", 1s, [&](const std::string& a) { got.push_back(a); }, &error);
        check::report(outcome == row.outcome,
                      __FILE__,
                      __LINE__,
                      std::string("outcome ") + outcomeName(outcome) + ", expected " +
                        outcomeName(row.outcome) + " (" + error + ")");
        CHECK(got == row.answers);
        CHECK(outcome == Outcome::Answered || !error.empty());
    }

    // Two answers cost three reads: one, two, then the Ended that closes the stream. Only the
    // first read carries a deadline, so the counts are 1 with a limit and 2 without.
    CASE("the first answer has a time limit, later ones none");
    ScriptedTransport transport;
    transport.channels = { { kNew, Reached::Yes, answers({ "one", "two" }) } };
    send(
      transport, "?", 1s, [](const std::string&) {}, nullptr);
    CHECK(transport.seen.readsWithLimit == 1);
    CHECK(transport.seen.readsWithoutLimit == 2);

    CASE("a request past the longest is not sent");
    // The transport is reused, so tried is cleared first; an empty list afterwards shows that the
    // oversize request was refused before any channel was asked.
    transport.seen.tried.clear();
    CHECK(send(transport, std::string(kLongestMessage + 1, 'r'), 1s, {}, nullptr) ==
          Outcome::Broken);
    CHECK(transport.seen.tried.empty());
}

// Waits until `done` holds, for at most 10 s.
template<typename Done>
bool within10s(std::mutex& mutex, std::condition_variable& changed, Done done)
{
    // wait_for with a predicate returns the predicate's last value, so false means 10 s passed
    // without done holding.
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 10s, done);
}

// The endpoint's one scripted wait reports a failure. The report callback must get its text
// exactly once, the name must be given up once, and the handler never runs.
TEST(aListenerThatTheSystemFails)
{
    ScriptedTransport transport;
    transport.listening = { [] {
        Heard heard;
        heard.failure = "the system said no";
        return heard;
    } };
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> reports;
    int handled = 0;
    std::string error;
    auto listener = listen(
      transport,
      [&](std::shared_ptr<Conversation>) { ++handled; },
      &error,
      [&](const std::string& why) {
          std::lock_guard<std::mutex> lock(mutex);
          reports.push_back(why);
          changed.notify_all();
      });
    // listen still returns a listener here; the failure comes later, through the report callback.
    CHECK(listener != nullptr);
    CHECK(within10s(mutex, changed, [&] { return !reports.empty(); }));
    {
        std::lock_guard<std::mutex> lock(mutex);
        CHECK(reports == std::vector<std::string>{ "the system said no" });
    }
    {
        std::lock_guard<std::mutex> lock(transport.seen.mutex);
        CHECK(transport.seen.unnamed == 1);
    }
    // The counts are read after the reset, so a late report or handler call would still show.
    listener.reset();
    CHECK(handled == 0);
    CHECK(reports.size() == 1);
}

// Connection 0 sends a header of 5 split as 3 bytes and then 1, with a Late between, followed by
// hello, so its request is hello. Connection 1 sends the 65537 length.
TEST(aListenerHearsRequestsAndAnswers)
{
    ScriptedTransport transport;
    Seen& seen = transport.seen;
    // One command program sends its request in pieces, with nothing for a while between them;
    // a second sends a length past the longest and is dropped.
    std::vector<Step> reads = { { Io::Done, std::string("\x05\0\0", 3) },
                                { Io::Late, "" },
                                { Io::Done, std::string("\0hello", 6) } };
    // Entries run one per wait: first both connections arrive as indices 0 and 1, then both are
    // readable, then only connection 0 again.
    transport.listening = {
        [&] {
            Heard heard;
            heard.arrived.push_back(
              std::make_unique<ScriptedConnection>(reads, std::vector<Io>{}, seen));
            heard.arrived.push_back(std::make_unique<ScriptedConnection>(
              std::vector<Step>{ { Io::Done, std::string("\x01\0\x01\0", 4) } },
              std::vector<Io>{},
              seen));
            return heard;
        },
        [] {
            Heard heard;
            heard.readable = { 0, 1 };
            return heard;
        },
        [] {
            Heard heard;
            heard.readable = { 0 };
            return heard;
        },
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> requests;
    std::vector<bool> went;
    auto listener = listen(
      transport,
      [&](std::shared_ptr<Conversation> conversation) {
          // The middle answer is one byte past the longest; the expected true, false, true shows
          // it is refused without ending the conversation.
          std::vector<bool> results;
          results.push_back(conversation->answer("one"));
          results.push_back(conversation->answer(std::string(kLongestMessage + 1, 'x')));
          results.push_back(conversation->answer("two"));
          // The lock covers only the shared vectors; the answers are written outside it.
          std::lock_guard<std::mutex> lock(mutex);
          requests.push_back(conversation->request());
          went = results;
          changed.notify_all();
      },
      nullptr);
    CHECK(listener != nullptr);
    CHECK(within10s(mutex, changed, [&] { return !requests.empty(); }));
    listener.reset();
    // Only hello reaches the handler; the oversize connection never yields a request.
    CHECK(requests == std::vector<std::string>{ "hello" });
    CASE("an answer past the longest is refused, and the conversation goes on");
    CHECK(went == (std::vector<bool>{ true, false, true }));
    // written holds just the two answers that went, each framed.
    CHECK_EQ_BYTES(seen.written, framed("one") + framed("two"));
}

// Each row lets the first answer go and scripts the second write to fail, as Late or as Failed.
TEST(aCommandProgramThatTakesNoAnswerIsGone)
{
    const struct {
        const char* label;
        Io io;
    } rows[] = { { "not taken in time", Io::Late }, { "refused", Io::Failed } };
    for (const auto& row : rows) {
        CASE(row.label);
        ScriptedTransport transport;
        Seen& seen = transport.seen;
        transport.listening = {
            [&] {
                Heard heard;
                heard.arrived.push_back(std::make_unique<ScriptedConnection>(
                  answers({ "request" }), std::vector<Io>{ Io::Done, row.io }, seen));
                return heard;
            },
            [] {
                Heard heard;
                heard.readable = { 0 };
                return heard;
            }
        };
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<bool> went;
        auto listener = listen(
          transport,
          [&](std::shared_ptr<Conversation> conversation) {
              std::vector<bool> results;
              for (const char* answer : { "first", "second", "third" }) {
                  results.push_back(conversation->answer(answer));
              }
              std::lock_guard<std::mutex> lock(mutex);
              went = results;
              changed.notify_all();
          },
          nullptr);
        CHECK(within10s(mutex, changed, [&] { return !went.empty(); }));
        listener.reset();
        // The second answer did not go: the stream is cut, and the third is not even tried.
        CHECK(went == (std::vector<bool>{ true, false, false }));
        CHECK(seen.writes == 2);
        // One cut: the connection is dropped after the second answer fails.
        CHECK(seen.cuts == 1);
        CHECK_EQ_BYTES(seen.written, framed("first"));
    }
}

} // namespace

// Returns whatever check::runAll reports as the exit status.
int main()
{
    return check::runAll();
}
