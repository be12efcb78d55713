// What the frame's one state does with what is asked of it: each input in each state as the
// table says, what waits runs in the order it came once the frame is idle, and what a box or a
// close does to what waits.

#include "FrameState.h"

#include <QTest>

#include <optional>

using Doing = FrameState::Doing;
using Input = FrameState::Input;
using Answer = FrameState::Answer;

Q_DECLARE_METATYPE(FrameState::Doing)
Q_DECLARE_METATYPE(FrameState::Input)

namespace
{

// What became of one input.
struct Outcome {
    bool ran = false;
    std::optional<Answer> refused;
};

// Asks for `input` and records what became of it.
Answer askRecording(Input input, Outcome& outcome)
{
    return frameState().ask(
      input, [&outcome] { outcome.ran = true; }, [&outcome](Answer why) { outcome.refused = why; });
}

// Lets the event loop run what waits, one at a time.
void settle()
{
    for (int i = 0; i < 20; ++i) {
        QCoreApplication::processEvents();
    }
}

} // namespace

class FrameStateTest : public QObject
{
    Q_OBJECT
private slots:
    void init() { frameState().reset(); }
    void eachInputInEachState_data();
    void eachInputInEachState();
    void whatWaitsRunsInOrderAndNothingOvertakesIt();
    void whatWaitsRunsFromTheEventLoopNotFromTheEndOfAScope();
    void aBoxRefusesWhatWaitsAsBusy();
    void aCloseRefusesEverythingUntilItIsRefusedItself();
};

void FrameStateTest::eachInputInEachState_data()
{
    QTest::addColumn<Doing>("doing");
    QTest::addColumn<Input>("input");
    const std::pair<Doing, const char*> states[] = {
        { Doing::Idle, "idle" },       { Doing::Grabbing, "grabbing" },
        { Doing::Dialog, "dialog" },   { Doing::Placing, "placing" },
        { Doing::Closing, "closing" }, { Doing::Recording, "recording" },
        { Doing::Paused, "paused" },   { Doing::ReadingText, "reading text" },
    };
    const std::pair<Input, const char*> inputs[] = {
        { Input::Button, "button" },         { Input::Handle, "handle" },
        { Input::ArrowKey, "arrow key" },    { Input::KeyPoll, "key poll" },
        { Input::PortalShortcut, "portal" }, { Input::Command, "command" },
    };
    for (const auto& [doing, stateName] : states) {
        for (const auto& [input, inputName] : inputs) {
            QTest::addRow("%s, %s", stateName, inputName) << doing << input;
        }
    }
}

// The table's every row through ask(): run at once, run once the state is over, refused with
// the reason, or nothing at all.
void FrameStateTest::eachInputInEachState()
{
    QFETCH(Doing, doing);
    QFETCH(Input, input);
    const Answer expected = FrameState::answerFor(doing, input);
    Outcome outcome;
    {
        std::optional<FrameState::Scope> held;
        if (doing == Doing::Closing) {
            frameState().enterClosing();
        } else if (doing != Doing::Idle) {
            held.emplace(doing);
        }
        QCOMPARE(frameState().doing(), doing);
        QCOMPARE(askRecording(input, outcome), expected);
        settle();
        QCOMPARE(outcome.ran, expected == Answer::Run);
        if (expected == Answer::Busy || expected == Answer::Closing) {
            QCOMPARE(outcome.refused, std::optional<Answer>(expected));
        } else {
            QVERIFY(!outcome.refused);
        }
        if (doing == Doing::Closing) {
            frameState().leaveClosing();
        }
    }
    QCOMPARE(frameState().doing(), Doing::Idle);
    settle();
    // What waited runs once the frame is idle again; nothing else ever does.
    QCOMPARE(outcome.ran, expected == Answer::Run || expected == Answer::Wait);
}

void FrameStateTest::whatWaitsRunsInOrderAndNothingOvertakesIt()
{
    QStringList ran;
    {
        FrameState::Scope placing(Doing::Placing);
        for (const char* name : { "first", "second" }) {
            frameState().ask(Input::Command, [&ran, name] { ran << QString::fromLatin1(name); });
        }
        frameState().ask(Input::KeyPoll, [&ran] { ran << "key"; });
    }
    // Idle now, with three waiting: a fourth waits behind them rather than running at once.
    QCOMPARE(frameState().ask(Input::Button, [&ran] { ran << "button"; }), Answer::Wait);
    QVERIFY(ran.isEmpty());
    settle();
    QCOMPARE(ran, QStringList({ "first", "second", "key", "button" }));
}

void FrameStateTest::whatWaitsRunsFromTheEventLoopNotFromTheEndOfAScope()
{
    // A command's steps run one after another in its turn: what waits must not slip in between
    // two of them, when the first one's placement ends.
    QStringList ran;
    {
        FrameState::Scope placing(Doing::Placing);
        frameState().ask(Input::Command, [&ran] { ran << "waiting"; });
    }
    ran << "next step";
    {
        FrameState::Scope placing(Doing::Placing);
        settle(); // a placement's own loop: nothing runs inside it
        QCOMPARE(ran, QStringList({ "next step" }));
    }
    settle();
    QCOMPARE(ran, QStringList({ "next step", "waiting" }));
}

void FrameStateTest::aBoxRefusesWhatWaitsAsBusy()
{
    Outcome command, key;
    FrameState::Scope grabbing(Doing::Grabbing);
    QCOMPARE(askRecording(Input::Command, command), Answer::Wait);
    {
        // The picture taken, its box shows: what waited would wait for the user.
        FrameState::Scope box(Doing::Dialog);
        QCOMPARE(command.refused, std::optional<Answer>(Answer::Busy));
        QCOMPARE(askRecording(Input::KeyPoll, key), Answer::Ignore);
    }
    settle();
    QVERIFY(!command.ran && !key.ran);
}

void FrameStateTest::aCloseRefusesEverythingUntilItIsRefusedItself()
{
    QList<bool> changes;
    const QMetaObject::Connection watch =
      connect(&frameState(), &FrameState::closingChanged, this, [&](bool on) { changes << on; });
    Outcome waited, during;
    {
        FrameState::Scope placing(Doing::Placing);
        QCOMPARE(askRecording(Input::Command, waited), Answer::Wait);
        frameState().enterClosing();
        QCOMPARE(waited.refused, std::optional<Answer>(Answer::Closing));
        {
            // Nothing takes the frame out of its close, a box included.
            FrameState::Scope box(Doing::Dialog);
            QCOMPARE(frameState().doing(), Doing::Closing);
        }
        QCOMPARE(frameState().doing(), Doing::Closing);
        QCOMPARE(askRecording(Input::Command, during), Answer::Closing);
        // The settings file refused the close: the placement goes on as it was.
        frameState().leaveClosing();
        QCOMPARE(frameState().doing(), Doing::Placing);
    }
    QCOMPARE(frameState().doing(), Doing::Idle);
    settle();
    QVERIFY(!waited.ran && !during.ran);
    QCOMPARE(changes, QList<bool>({ true, false }));
    disconnect(watch);
}

QTEST_GUILESS_MAIN(FrameStateTest)
#include "FrameStateTest.moc"
