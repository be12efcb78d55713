// The command channel between a command program and running programs, over the system's real
// sockets or pipes, with real processes: whole messages of any content and size both ways,
// answers from any thread, the newest listener answering and the one before it once it ends,
// channels of dead programs removed, the time limit on the first answer (also for a stopped
// program), command programs that never send, and conversations that end without an answer.
// Each system's own cases are in CommandChannelPosix.cpp and CommandChannelWin.cpp.

#include "CommandChannelTest.h"
#include "ChannelOutcome.h"

#include "Check.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

using ombrix::channel::Conversation;
using ombrix::channel::kLongestMessage;
using ombrix::channel::Listener;
using ombrix::channel::Outcome;

namespace channeltest
{

// Runs one command the way a command program would and times all of it. The clock starts before
// send, so `took` covers connecting and the wait for the first answer, not only the answers.
// `firstAnswer` is passed on as the limit on that first wait.
Asked ask(const std::string& request, std::chrono::milliseconds firstAnswer)
{
    Asked asked;
    const Clock::time_point start = Clock::now();
    // The callback captures `asked` by reference, so each answer is appended in the order it
    // arrives. `error` and `folder` keep their empty defaults unless send writes them through the
    // pointers.
    asked.outcome = ombrix::channel::send(
      request,
      firstAnswer,
      [&](const std::string& answer) { asked.answers.push_back(answer); },
      &asked.error,
      &asked.folder);
    asked.took = Clock::now() - start;
    return asked;
}

// `answers` is copied into the handler's capture, so the function the caller passed may go before
// the listener does. An empty vector sends no answer at all.
std::unique_ptr<Listener> answering(
  std::function<std::vector<std::string>(const std::string&)> answers)
{
    std::string error;
    auto listener = ombrix::channel::listen(
      [answers](std::shared_ptr<Conversation> conversation) {
          // Answers go out one by one in vector order on the handler's own call, before it
          // returns.
          for (const std::string& answer : answers(conversation->request())) {
              conversation->answer(answer);
          }
      },
      &error);
    // The reason is printed, and the null listener is still returned so each case can check it and
    // stop early.
    if (!listener) {
        std::printf("cannot listen: %s\n", error.c_str());
    }
    return listener;
}

} // namespace channeltest

namespace
{

using namespace channeltest;

// Reports at the caller's file and line, naming the outcome got, the outcome wanted and send's
// error text, so a failed case shows why send gave up.
#define CHECK_OUTCOME(asked, expected)                                                             \
    check::report((asked).outcome == (expected),                                                   \
                  __FILE__,                                                                        \
                  __LINE__,                                                                        \
                  std::string("outcome ") + outcomeName((asked).outcome) + ", expected " +         \
                    outcomeName(expected) + " (" + (asked).error + ")")

// Truncates toward zero: 299.9 ms counts as 299, which is why the timing checks below leave a
// margin under their limits.
long long milliseconds(Clock::duration d)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// `size` bytes of every value, the same for the same seed.
std::string noise(std::size_t size, std::uint32_t seed)
{
    // Each byte is the top 8 bits of the seed after one linear congruential step. Unsigned 32-bit
    // arithmetic wraps, so the same seed always gives the same bytes and the seed never overflows.
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    return bytes;
}

std::string everyByte()
{
    // Builds 261 bytes: the values 0 to 255 once each, then zeros, CR and LF again. A message is
    // then correct only if no byte ends it early or gets translated.
    std::string bytes;
    for (int i = 0; i < 256; ++i) {
        bytes += static_cast<char>(i);
    }
    // The length 5 is needed: built from the literal alone, the string would stop at its first
    // zero and be empty.
    return bytes + std::string("\0\0\r\n\0", 5);
}

std::vector<std::string> echo(const std::string& request)
{
    // One answer, the request itself.
    return { request };
}

// Conversations that a listener keeps without answering, for other threads to take.
struct Kept {
    // Guards `conversations`, which the listener's handler and `take` reach from different
    // threads.
    std::mutex mutex;
    // Notified on each conversation stored, so `take` wakes at once instead of polling.
    std::condition_variable changed;
    std::vector<std::shared_ptr<Conversation>> conversations;

    // The handler only stores the conversation and returns, so other threads can answer it later
    // or never. It captures `this`, so a Kept must outlive its listener. The cases keep that by
    // declaring `kept` before the listener, which destroys the listener first.
    std::unique_ptr<Listener> listen()
    {
        std::string error;
        auto listener = ombrix::channel::listen(
          [this](std::shared_ptr<Conversation> conversation) {
              std::lock_guard<std::mutex> lock(mutex);
              conversations.push_back(std::move(conversation));
              changed.notify_all();
          },
          &error);
        if (!listener) {
            std::printf("cannot listen: %s\n", error.c_str());
        }
        return listener;
    }
    // The oldest conversation kept, taken away once there is one; null after 10 s.
    std::shared_ptr<Conversation> take()
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate form covers wakeups with nothing stored and conversations stored before
        // `take` began waiting. After the 10 s the vector is tested again, since the wait can end
        // with it still empty.
        changed.wait_for(lock, 10s, [&] { return !conversations.empty(); });
        if (conversations.empty()) {
            return nullptr;
        }
        // Taking from the front hands conversations out in the order the handler stored them.
        std::shared_ptr<Conversation> first = conversations.front();
        conversations.erase(conversations.begin());
        return first;
    }
};

TEST(requestsAndAnswersRoundTrip)
{
    // `big` is captured by reference and read for every request. Because it is declared before the
    // listener, it outlives the listener.
    const std::string big = noise(kLongestMessage, 1);
    // Four answers per request: the request itself, an empty one, every byte value and the longest
    // allowed. Every size edge is then crossed in both directions.
    auto listener = answering([&](const std::string& request) {
        return std::vector<std::string>{ request, "", everyByte(), big };
    });
    CHECK(listener != nullptr);
    if (!listener) {
        return;
    }
    const struct {
        const char* label;
        std::string request;
    } rows[] = {
        { "text", "--copy --save-to /home/someone" },
        { "every byte value", everyByte() },
        { "empty", "" },
        { "20 KiB", noise(20 * 1024, 2) },
        { "the longest", noise(kLongestMessage, 3) },
    };
    // One command program after another, each answered.
    for (const auto& row : rows) {
        // Each row runs as its own command program against the same listener, one after another.
        CASE(row.label);
        const Asked asked = ask(row.request, 30s);
        CHECK_OUTCOME(asked, Outcome::Answered);
        CHECK(asked.answers.size() == 4);
        // Only compared when the count is right, so a short answer list is never indexed past its
        // end.
        if (asked.answers.size() == 4) {
            CHECK_EQ_BYTES(asked.answers[0], row.request);
            CHECK_EQ_BYTES(asked.answers[1], std::string());
            CHECK_EQ_BYTES(asked.answers[2], everyByte());
            CHECK_EQ_BYTES(asked.answers[3], big);
        }
    }
}

TEST(messagesBeyondTheLongestAreRefused)
{
    // Starts true, so `!longAnswerTaken` can pass only if answer really returned false for the
    // oversized message.
    std::atomic<int> requests{ 0 };
    std::atomic<bool> longAnswerTaken{ true };
    std::string error;
    auto listener = ombrix::channel::listen(
      [&](std::shared_ptr<Conversation> conversation) {
          ++requests;
          // The refused answer is followed by a normal one, which must still arrive: a refusal
          // does not end the conversation.
          longAnswerTaken = conversation->answer(std::string(kLongestMessage + 1, 'x'));
          conversation->answer("after the long one");
      },
      &error);
    CHECK(listener != nullptr);

    CASE("a request one byte too long is not sent");
    // Broken, and `requests` stays 0: the handler never saw the oversized request.
    Asked asked = ask(std::string(kLongestMessage + 1, 'r'));
    CHECK_OUTCOME(asked, Outcome::Broken);
    CHECK(requests == 0);

    CASE("an answer one byte too long is not sent, and the conversation goes on");
    asked = ask("short");
    CHECK_OUTCOME(asked, Outcome::Answered);
    CHECK(requests == 1);
    // The first answer's refusal is checked here, and the list below holds only the second.
    CHECK(!longAnswerTaken);
    CHECK(asked.answers == std::vector<std::string>{ "after the long one" });
}

TEST(answersComeFromOtherThreads)
{
    Kept kept;
    auto listener = kept.listen();
    CHECK(listener != nullptr);

    CASE("three answers from another thread after the handler returned");
    // One flag per answer's return value. They are read only after `answerer.join()`, so the
    // writes from the other thread are complete.
    bool taken[3] = {};
    std::thread answerer([&] {
        // Blocks until the handler has stored the conversation, so these answers are sent after
        // the handler has returned.
        std::shared_ptr<Conversation> conversation = kept.take();
        if (conversation) {
            taken[0] = conversation->answer("one");
            taken[1] = conversation->answer(std::string("\0two\xFF", 5));
            taken[2] = conversation->answer("three");
        }
    });
    Asked asked = ask("from a thread");
    answerer.join();
    CHECK_OUTCOME(asked, Outcome::Answered);
    CHECK(asked.answers ==
          (std::vector<std::string>{ "one", std::string("\0two\xFF", 5), "three" }));
    CHECK(taken[0] && taken[1] && taken[2]);

    CASE("two threads answering at once: every message whole, each thread's in order");
    constexpr int kEach = 20;
    // Together far more than the system holds for a reader: sends go in pieces.
    constexpr std::size_t kSize = kLongestMessage - 8;
    // Both inner threads share one conversation through the copied shared_ptr. Whether interleaved
    // messages stay whole is what this checks.
    std::thread both([&] {
        std::shared_ptr<Conversation> conversation = kept.take();
        if (!conversation) {
            return;
        }
        auto say = [conversation](char who) {
            for (int i = 0; i < kEach; ++i) {
                // A message such as "b19:" followed by kSize 'b's is at most 4 bytes over kSize.
                // That is within the 8 left below kLongestMessage, so no message is refused for
                // size.
                conversation->answer(who + std::to_string(i) + ":" + std::string(kSize, who));
            }
        };
        std::thread a(say, 'a');
        std::thread b(say, 'b');
        a.join();
        b.join();
    });
    asked = ask("from two threads");
    both.join();
    CHECK_OUTCOME(asked, Outcome::Answered);
    CHECK(asked.answers.size() == 2 * kEach);
    int next[2] = { 0, 0 };
    bool whole = true;
    // Interleaving between the threads is allowed, but each thread's numbers must come in order
    // with a whole body. For example, a0, b0, a1 passes, while a1 before a0, or a body cut short,
    // fails.
    for (const std::string& answer : asked.answers) {
        // An empty answer becomes '?' so `answer[0]` is never read on it, and it counts as not
        // whole.
        const char who = answer.empty() ? '?' : answer[0];
        if (who != 'a' && who != 'b') {
            whole = false;
            continue;
        }
        int& n = next[who - 'a'];
        whole = whole && answer == who + std::to_string(n) + ":" + std::string(kSize, who);
        ++n;
    }
    CHECK(whole);
    // Exactly 20 of each letter: none lost and none sent twice.
    CHECK(next[0] == kEach && next[1] == kEach);
}

TEST(nothingRunning)
{
    CASE("no program ever listened here");
    // A fresh place has no channel entry at all, so nothing from earlier cases can answer.
    usePrivatePlace();
    Asked asked = ask("anyone?");
    CHECK_OUTCOME(asked, Outcome::NothingRunning);
    // NothingRunning still comes with a reason in `error`.
    CHECK(!asked.error.empty());

    CASE("the only listener has ended");
    auto listener = answering(echo);
    CHECK(listener != nullptr);
    // An answer first proves this listener was reachable, so the NothingRunning after `reset`
    // comes from its end.
    CHECK(ask("anyone?").outcome == Outcome::Answered);
    listener.reset();
    asked = ask("anyone?");
    CHECK_OUTCOME(asked, Outcome::NothingRunning);
    // Ending the listener leaves no entry behind in the current place.
    CHECK(channelEntries().empty());
}

TEST(theNewestAnswers)
{
    auto answer = [](const char* who) {
        return answering([who](const std::string&) { return std::vector<std::string>{ who }; });
    };
    // Made in this order, so `third` is the newest.
    auto first = answer("first");
    auto second = answer("second");
    auto third = answer("third");
    CHECK(first && second && third);

    CASE("three listen");
    Asked asked = ask("who?");
    CHECK_OUTCOME(asked, Outcome::Answered);
    CHECK(asked.answers == std::vector<std::string>{ "third" });

    CASE("the middle one ended");
    // Ending a listener that is not the newest changes nothing about who answers.
    second.reset();
    asked = ask("who?");
    CHECK(asked.answers == std::vector<std::string>{ "third" });

    CASE("the newest ended");
    // Once the newest has ended, the next newest still alive answers, here the oldest.
    third.reset();
    asked = ask("who?");
    CHECK_OUTCOME(asked, Outcome::Answered);
    CHECK(asked.answers == std::vector<std::string>{ "first" });

    CASE("all ended");
    first.reset();
    CHECK_OUTCOME(ask("who?"), Outcome::NothingRunning);
    CHECK(channelEntries().empty());
}

TEST(channelsOfDeadProgramsAreRemoved)
{
    // A fresh place, so `channelEntries` counts only the in-process listener and the child.
    usePrivatePlace();
    auto older =
      answering([](const std::string&) { return std::vector<std::string>{ "in-process" }; });
    CHECK(older != nullptr);
    // Started after `older`, so the child is the newest and answers first.
    ChildListener child;
    CHECK(child.ready());
    Asked asked = ask("hello");
    CHECK_OUTCOME(asked, Outcome::Answered);
    CHECK(asked.answers == std::vector<std::string>{ "child hello" });

    CASE("the newest program is killed: its channel stays behind");
    // Killed as a crash would kill it, the child removes nothing, so both entries remain.
    child.kill();
    CHECK(channelEntries().size() == 2);

    CASE("a command goes to the next newest, and removes the dead one's channel");
    // The command finds the child's channel dead, falls through to `older`, and its entry count
    // drops to 1.
    asked = ask("hello");
    CHECK_OUTCOME(asked, Outcome::Answered);
    CHECK(asked.answers == std::vector<std::string>{ "in-process" });
    CHECK(channelEntries().size() == 1);
}

TEST(aListenerThatNeverAnswers)
{
    Kept kept;
    // `kept` stores the conversation and never answers it, so the command program can only run out
    // of time.
    auto listener = kept.listen();
    CHECK(listener != nullptr);
    const Asked asked = ask("wait", 300ms);
    CHECK_OUTCOME(asked, Outcome::NoAnswer);
    // 290 allows for timer granularity below the 300 ms limit. Under 1500 shows send gave up near
    // that limit, not at the 10 s default.
    CHECK(milliseconds(asked.took) >= 290);
    CHECK(milliseconds(asked.took) < 1500);

    CASE("an answer after the command program gave up");
    std::shared_ptr<Conversation> conversation = kept.take();
    CHECK(conversation != nullptr);
    if (conversation) {
        CHECK(conversation->request() == "wait");
        // The command program has gone, so the answer reports failure instead of blocking.
        CHECK(!conversation->answer("too late"));
    }
}

TEST(aStoppedProgram)
{
    usePrivatePlace();
    ChildListener child;
    CHECK(child.ready());
    // Where pausing fails, the case ends here; the child's destructor still resumes whatever
    // threads were paused and ends it.
    if (!child.pause()) {
        std::printf("note: aStoppedProgram left out: this system cannot stop a process here\n");
        return;
    }
    // Its channel still takes connections (the system queues them), but nothing reads them.
    for (const char* label : { "the first command", "a second command" }) {
        CASE(label);
        const Asked asked = ask("while stopped", 300ms);
        CHECK_OUTCOME(asked, Outcome::NoAnswer);
        CHECK(milliseconds(asked.took) < 2000);
    }
    CASE("its queue of connections full: connecting waits, within the time as well");
    int unanswered = 0;
    Clock::duration longest{};
    // 80 asks of 20 ms each. All must end as NoAnswer, and the longest staying under 1 s shows a
    // full queue makes connecting wait within the same limit.
    for (int i = 0; i < 80; ++i) {
        const Asked asked = ask("queued", 20ms);
        unanswered += asked.outcome == Outcome::NoAnswer ? 1 : 0;
        longest = std::max(longest, asked.took);
    }
    CHECK(unanswered == 80);
    CHECK(milliseconds(longest) < 1000);

    CASE("going on again");
    // Once resumed, the child reads the queued connections; a fresh command with the default limit
    // is answered by it.
    child.resume();
    const Asked asked = ask("after");
    CHECK_OUTCOME(asked, Outcome::Answered);
    CHECK(asked.answers == std::vector<std::string>{ "child after" });
}

TEST(commandProgramsThatDoNotSend)
{
    usePrivatePlace();
    auto listener = answering(echo);
    CHECK(listener != nullptr);
    if (!listener) {
        return;
    }
    // Taken before the clients connect, so every deadline below counts from the first connection.
    const Clock::time_point start = Clock::now();
    RawClient silent(listener->address());
    RawClient slow(listener->address());
    RawClient absurd(listener->address());
    RawClient tooLong(listener->address());
    CHECK(silent.connected() && slow.connected() && absurd.connected() && tooLong.connected());
    // A length of 100, and 3 of those bytes.
    CHECK(slow.sendBytes(std::string("\x64\0\0\0abc", 7)));
    // A length field with every bit set, far beyond the longest message.
    CHECK(absurd.sendBytes("\xFF\xFF\xFF\xFF"));
    // One byte more than the longest, and the first of its bytes.
    CHECK(tooLong.sendBytes(std::string("\x01\0\x01\0", 4) + std::string(1000, 't')));

    CASE("the next command program is answered at once");
    // Limited to 1500 ms: the four stalled connections must not delay a new command program.
    const Asked asked = ask("next", 1500ms);
    CHECK_OUTCOME(asked, Outcome::Answered);
    CHECK(asked.answers == std::vector<std::string>{ "next" });

    CASE("a length beyond the longest message ends the connection");
    // Both bad lengths end their connections within 1.5 s of `start`, long before the idle
    // timeout.
    CHECK(absurd.endsBefore(start + 1500ms));
    CHECK(tooLong.endsBefore(start + 1500ms));

    CASE("those that send nothing, or not all, are dropped after a while");
    // Still open at 1 s but ended by 8 s: connections that send too little are dropped somewhere
    // between the two.
    CHECK(!silent.endsBefore(start + 1s));
    CHECK(silent.endsBefore(start + 8s));
    CHECK(slow.endsBefore(start + 8s));
}

TEST(aCommandProgramThatStopsReading)
{
    Kept kept;
    auto listener = kept.listen();
    CHECK(listener != nullptr);
    if (!listener) {
        return;
    }
    RawClient stuck(listener->address());
    // Length 5 in the same byte order as the 100 above, then exactly those 5 bytes, so the
    // listener gets a whole request.
    CHECK(stuck.sendBytes(std::string("\x05\0\0\0hello", 9)));
    std::shared_ptr<Conversation> conversation = kept.take();
    CHECK(conversation != nullptr);
    if (!conversation) {
        return;
    }
    // Answers until the system holds no more for a reader: then an answer waits for one that
    // never reads, and gives up rather than hold the program's thread.
    int taken = 0;
    Clock::duration lastTook{};
    // Up to 1000 answers of the longest size. `stuck` never reads, so the system's buffers fill
    // and one answer finally blocks.
    for (; taken < 1000; ++taken) {
        const Clock::time_point start = Clock::now();
        const bool went = conversation->answer(std::string(kLongestMessage, 'a'));
        lastTook = Clock::now() - start;
        if (!went) {
            break;
        }
    }
    CHECK(taken < 1000);
    // The blocked answer waited at least 1.5 s and gave up before 6 s.
    CHECK(milliseconds(lastTook) >= 1500);
    CHECK(milliseconds(lastTook) < 6000);
    // After a failed answer the conversation refuses any more.
    CHECK(!conversation->answer("and no more"));
}

TEST(conversationsThatEndWithoutAnAnswer)
{
    std::string error;
    // "drop" falls through both tests, so the handler returns without answering.
    auto listener = ombrix::channel::listen(
      [](std::shared_ptr<Conversation> conversation) {
          if (conversation->request() == "throw") {
              // The next row still being answered shows a throwing handler leaves the listener
              // working.
              throw std::runtime_error("the handler failed");
          }
          if (conversation->request() == "answer") {
              conversation->answer("answered");
          }
      },
      &error);
    CHECK(listener != nullptr);
    const struct {
        const char* request;
        Outcome outcome;
    } rows[] = {
        { "drop", Outcome::Broken },
        { "throw", Outcome::Broken },
        { "answer", Outcome::Answered },
    };
    for (const auto& row : rows) {
        CASE(row.request);
        const Asked asked = ask(row.request);
        CHECK_OUTCOME(asked, row.outcome);
        // Any outcome other than Answered must come with a reason in `error`.
        CHECK(asked.outcome == Outcome::Answered || !asked.error.empty());
    }
}

// Listeners, conversations answered, unanswered and dropped, and command programs that send
// nothing: once they are over, so are their threads and open files.
TEST(nothingIsLeftOpen)
{
    usePrivatePlace();
    // Makes one of each kind and destroys them all at the lambda's end, in reverse order:
    // `silent`, `listener`, `quiet`, then `kept`.
    auto everything = [] {
        Kept kept;
        auto quiet = kept.listen();
        // The conversation stays stored in `kept` after send gives up after 100 ms.
        CHECK(ask("unanswered", 100ms).outcome == Outcome::NoAnswer);
        auto listener = answering(echo);
        CHECK(ask("one").outcome == Outcome::Answered);
        if (listener) {
            // Connects and sends nothing while another command is answered, then closes at the end
            // of this block.
            RawClient silent(listener->address());
            CHECK(ask("two").outcome == Outcome::Answered);
        }
        // Removes and drops the unanswered conversation. It waits no time, since one is already
        // stored.
        kept.take();
    };
    everything(); // what the system keeps once it has been asked (a thread pool, say)
    // The baseline is taken after one warm-up run, so only growth across the next two runs counts.
    const InUse before = inUse();
    everything();
    everything();
    // Another thread's end may show a moment after the join.
    const Clock::time_point deadline = Clock::now() + 5s;
    InUse after = inUse();
    // Polls every 10 ms for up to 5 s before the final report.
    while (!(after == before) && Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        after = inUse();
    }
    check::report(after == before,
                  __FILE__,
                  __LINE__,
                  "open files " + std::to_string(before.files) + " -> " +
                    std::to_string(after.files) + ", threads " + std::to_string(before.threads) +
                    " -> " + std::to_string(after.threads));
}

// The child's side: it listens until its input closes.
int runChild()
{
    std::string error;
    auto listener = ombrix::channel::listen(
      [](std::shared_ptr<Conversation> conversation) {
          conversation->answer("child " + conversation->request());
      },
      &error);
    if (!listener) {
        std::printf("failed %s\n", error.c_str());
        return 1;
    }
    // The parent reads standard output up to the first newline and checks for the "ready " prefix.
    // Without the flush, a piped stdout could hold the line in its buffer.
    std::printf("ready %s\n", listener->address().c_str());
    std::fflush(stdout);
    // Reading to EOF means the parent closing the child's input ends this loop. The listener is
    // then destroyed on return.
    while (std::fgetc(stdin) != EOF) {
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    setProgramPath(argv[0]);
    // Run again by ChildListener as the listening child, and no test case runs in that process.
    if (argc > 1 && std::string(argv[1]) == "--child") {
        return runChild();
    }
    // A private place before any case, so cases that make none of their own still use this run's
    // folder.
    usePrivatePlace();
    return check::runAll();
}
