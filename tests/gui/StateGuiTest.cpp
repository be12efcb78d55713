// The frame's state through the real windows over a fake platform: the key poll and the buttons
// while the frame places itself or shows a box, and commands through the real channel to the
// running program's server, one after another, refused while a box is open or the frame closes,
// their arguments checked where they are carried out.

#include "CommandServer.h"
#include "GuiFixture.h"
#include "command_channel.h"
#include "controls/GlowButton.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

// Checks FrameState through the real forms over a fake platform. The fake's `down` list holds the
// keys that are pressed, and its `waits` counter is read before and after a case to show that no
// picture was taken. init gives each case a reset state, a hidden form2, no keys held and a fresh
// command::Server that must be listening. Sender plays the command program on its own thread,
// while the test thread pumps the event loop in `finished` so the program's side can answer.
// FrameState::Scope sets a state for one block, and leaving the block releases whatever waited on
// it.
Q_DECLARE_METATYPE(FrameState::Doing)
Q_DECLARE_METATYPE(QList<command::Step>)

namespace
{
// With kCtrl, kAlt and 'W' in the fake's held keys, the key poll opens form2.
constexpr int kCtrl = 0x11;
constexpr int kAlt = 0x12;

// The answers are compared to these strings with QStringList equality, so they must match the
// server's text exactly.
const char* const kBusy =
  "Ombrix は別の処理の途中です (メッセージまたはダイアログが開いています)。";
const char* const kClosing = "Ombrix は終了中です。";

// One command program, on a thread of its own: it sends the steps as the real one does and keeps
// what it is told.
class Sender
{
public:
    explicit Sender(const QList<command::Step>& steps)
    {
        // The request is encoded before the thread starts, so the thread captures only a copy of
        // the string.
        const std::string request = command::encode(steps).toStdString();
        thread_ = std::thread([this, request] {
            std::string error;
            // send waits up to 5 seconds and calls the lambda once for each answer.
            const auto outcome = ombrix::channel::send(
              request,
              std::chrono::seconds(5),
              [this](const std::string& answer) {
                  // Invalid JSON yields an empty object, which matches no branch and is dropped.
                  // An object with several keys is recorded only under the first of ack, out, err,
                  // exit that it holds.
                  const QJsonObject o =
                    QJsonDocument::fromJson(QByteArray::fromStdString(answer)).object();
                  std::lock_guard<std::mutex> lock(mutex_);
                  if (o.contains("ack")) {
                      acked_ = true;
                  } else if (o.contains("out")) {
                      out_ << o.value("out").toString();
                  } else if (o.contains("err")) {
                      err_ << o.value("err").toString();
                  } else if (o.contains("exit")) {
                      exit_ = o.value("exit").toInt();
                  }
              },
              &error);
            // The outcome and done are set under one lock, so once done() is true, outcome() holds
            // a value.
            std::lock_guard<std::mutex> lock(mutex_);
            outcome_ = outcome;
            done_ = true;
        });
    }
    // The thread captures `this`, so joining here keeps it from touching members that are about to
    // be destroyed.
    ~Sender()
    {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    bool acked() const { return read(acked_); }
    bool done() const { return read(done_); }
    std::optional<int> exitCode() const { return read(exit_); }
    QStringList out() const { return read(out_); }
    QStringList err() const { return read(err_); }
    std::optional<ombrix::channel::Outcome> outcome() const { return read(outcome_); }

private:
    // Returns a copy taken under the lock, so the caller never sees a list that the thread is
    // appending to.
    template<class T>
    T read(const T& value) const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return value;
    }

    mutable std::mutex mutex_;
    bool acked_ = false;
    bool done_ = false;
    std::optional<int> exit_;
    std::optional<ombrix::channel::Outcome> outcome_;
    QStringList out_, err_;
    std::thread thread_;
};

// The argument defaults to empty for actions that take none.
command::Step step(command::Action action, const QString& argument = {})
{
    return { action, argument };
}

} // namespace

class StateGuiTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void keyPollWaitsForAPlacementAndNotForABox_data();
    void keyPollWaitsForAPlacementAndNotForABox();
    void buttonsDoNothingWhileABoxIsOpen();
    void commandsWaitForAPlacementAndRunInTheOrderTheyCame();
    void aBoxOpenGivesTheBusyAnswer();
    void commandsWaitingWhenABoxOpensHearItIsBusy();
    void aCloseAnswersWhatWaitsAndShutsTheDoor();
    void argumentsAreCheckedWhereTheyAreCarriedOut_data();
    void argumentsAreCheckedWhereTheyAreCarriedOut();

private:
    // Runs the event loop until `sender` has its answer (the program's side runs here).
    static bool finished(const Sender& sender, int ms = 5000)
    {
        // Pumps events in 10 ms slices. Returning done() turns a timeout into a failed QVERIFY
        // instead of a hang.
        QDeadlineTimer deadline(ms);
        while (!sender.done() && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return sender.done();
    }

    GuiFixture fixture;
    QTemporaryDir runtime;
    std::unique_ptr<command::Server> server;
};

void StateGuiTest::initTestCase()
{
    // The channels of this test, and only they, meet in a folder of its own.
    QVERIFY(runtime.isValid());
    // The folder is owner-only, and both variables are set before create(), so the program's
    // server and every Sender in this process meet there.
    QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
    qputenv("LOCALAPPDATA", runtime.path().toUtf8());
    fixture.create();
    QVERIFY(QTest::qWaitForWindowExposed(fixture.form1.get()));
}

void StateGuiTest::cleanupTestCase()
{
    server.reset();
    fixture.destroy();
}

void StateGuiTest::init()
{
    frameState().reset();
    fixture.form2->hide();
    fixture.fake->down.clear();
    // Each case gets a fresh server, and init fails at once if that server is not listening.
    server = std::make_unique<command::Server>();
    QVERIFY(server->listening());
}

void StateGuiTest::cleanup()
{
    server.reset();
    frameState().reset();
}

void StateGuiTest::keyPollWaitsForAPlacementAndNotForABox_data()
{
    QTest::addColumn<FrameState::Doing>("doing");
    QTest::addColumn<bool>("runsAfter");
    QTest::addRow("placing: runs after it") << FrameState::Doing::Placing << true;
    QTest::addRow("a box: dropped") << FrameState::Doing::Dialog << false;
    QTest::addRow("a picture: dropped") << FrameState::Doing::Grabbing << false;
}

void StateGuiTest::keyPollWaitsForAPlacementAndNotForABox()
{
    QFETCH(FrameState::Doing, doing);
    QFETCH(bool, runsAfter);
    TForm1* f = fixture.form1.get();
    // The keys are held only while the scope below is open.
    fixture.fake->down = { kCtrl, kAlt, 'W' };
    {
        FrameState::Scope held(doing);
        // Ticks while the key is held: one press, whatever their number.
        for (int i = 0; i < 5; ++i) {
            f->TtimKeyGetTimer(f);
        }
        QCoreApplication::processEvents();
        QVERIFY(!fixture.form2->isVisible());
    }
    // The keys are released before the wait: with Placing the press held back during the scope
    // still runs once after it, while under Dialog or Grabbing it was dropped.
    fixture.fake->down.clear();
    QTest::qWait(50);
    QCOMPARE(fixture.form2->isVisible(), runsAfter);
}

void StateGuiTest::buttonsDoNothingWhileABoxIsOpen()
{
    {
        FrameState::Scope box(FrameState::Doing::Dialog);
        // A click during a box is dropped, not queued. After the box closes, form2 stays hidden
        // until a new click.
        emit fixture.form1->btnZoom->clicked();
        QTest::qWait(50);
        QVERIFY(!fixture.form2->isVisible());
    }
    QTest::qWait(50);
    QVERIFY(!fixture.form2->isVisible());
    emit fixture.form1->btnZoom->clicked();
    QTRY_VERIFY(fixture.form2->isVisible());
}

void StateGuiTest::commandsWaitForAPlacementAndRunInTheOrderTheyCame()
{
    // Areas are written WxH+X+Y. Each sender places the frame at its area and then prints the
    // geometry.
    const QStringList areas = { "201x151+40+30", "202x152+60+50", "203x153+80+70" };
    std::vector<std::unique_ptr<Sender>> senders;
    {
        FrameState::Scope placing(FrameState::Doing::Placing);
        for (const QString& area : areas) {
            senders.push_back(std::make_unique<Sender>(QList<command::Step>{
              step(command::Action::Geometry, area), step(command::Action::PrintGeometry) }));
            // Heard, one after the other, so that they come in this order.
            QTRY_VERIFY(senders.back()->acked());
        }
        // For 100 ms under Placing, no sender has finished or printed anything: the commands are
        // queued, not refused.
        QTest::qWait(100);
        for (const auto& s : senders) {
            QVERIFY(!s->done());
            QVERIFY(s->out().isEmpty());
        }
    }
    for (size_t i = 0; i < senders.size(); ++i) {
        QVERIFY(finished(*senders[i]));
        QCOMPARE(senders[i]->exitCode(), std::optional<int>(0));
        // Each placed the frame and found it where it put it: no other command ran in between.
        QCOMPARE(senders[i]->out(), QStringList({ areas[int(i)], areas[int(i)] }));
    }
    // The frame ends where the last one put it (once the window manager has answered).
    const auto placed = [this] {
        // Formats the current area back into WxH+X+Y so it compares with the strings above.
        const ombrix::Rect now = fixture.form1->pictureArea();
        return command::formatGeometry({ now.x, now.y, now.width, now.height });
    };
    QTRY_COMPARE(placed(), areas.last());
}

void StateGuiTest::aBoxOpenGivesTheBusyAnswer()
{
    // A box open before the command arrives gives an immediate exit code 1 with the busy text and
    // no output.
    FrameState::Scope box(FrameState::Doing::Dialog);
    Sender sender({ step(command::Action::PrintGeometry) });
    QVERIFY(finished(sender));
    QCOMPARE(sender.exitCode(), std::optional<int>(1));
    QCOMPARE(sender.err(), QStringList({ QString::fromUtf8(kBusy) }));
    QVERIFY(sender.out().isEmpty());
}

void StateGuiTest::commandsWaitingWhenABoxOpensHearItIsBusy()
{
    // Under Grabbing the command is acknowledged but left waiting. Opening a box on top of that
    // answers it as busy.
    FrameState::Scope grabbing(FrameState::Doing::Grabbing);
    Sender sender({ step(command::Action::PrintGeometry) });
    QTRY_VERIFY(sender.acked());
    QTest::qWait(50);
    QVERIFY(!sender.done());
    FrameState::Scope box(FrameState::Doing::Dialog);
    QVERIFY(finished(sender));
    QCOMPARE(sender.exitCode(), std::optional<int>(1));
    QCOMPARE(sender.err(), QStringList({ QString::fromUtf8(kBusy) }));
}

void StateGuiTest::aCloseAnswersWhatWaitsAndShutsTheDoor()
{
    // Copy would take a picture, so an unchanged count shows that the queued Copy never ran.
    const int grabs = fixture.fake->waits;
    FrameState::Scope placing(FrameState::Doing::Placing);
    Sender waiting({ step(command::Action::Copy) });
    QTRY_VERIFY(waiting.acked());
    // Entering the closing state answers every waiting command with kClosing and stops the server
    // listening.
    frameState().enterClosing();
    QVERIFY(finished(waiting));
    QCOMPARE(waiting.exitCode(), std::optional<int>(1));
    QCOMPARE(waiting.err(), QStringList({ QString::fromUtf8(kClosing) }));
    QCOMPARE(fixture.fake->waits, grabs);
    // The door is shut: a command now finds no program.
    QVERIFY(!server->listening());
    Sender late({ step(command::Action::PrintGeometry) });
    QVERIFY(finished(late));
    // With no socket to reach, the sender finds nothing running instead of waiting for an answer.
    QCOMPARE(late.outcome(), std::optional(ombrix::channel::Outcome::NothingRunning));
    // A close that is refused after all opens it again.
    frameState().leaveClosing();
    QVERIFY(server->listening());
}

void StateGuiTest::argumentsAreCheckedWhereTheyAreCarriedOut_data()
{
    QTest::addColumn<QList<command::Step>>("steps");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("error"); // the start of it
    // Arguments refused before running exit with 2 and the kNotUnderstood text. Frames refused
    // against the desktop exit with 1, and only the start of that message is fixed, because the
    // rest depends on the screens.
    const QString notUnderstood = QString::fromUtf8(command::kNotUnderstood);
    QTest::addRow("a wait past what a timer holds")
      << QList<command::Step>{ step(command::Action::Delay, "4294967296000"),
                               step(command::Action::PrintGeometry) }
      << 2 << notUnderstood;
    QTest::addRow("a wait of less than nothing")
      << QList<command::Step>{ step(command::Action::Delay, "-5"),
                               step(command::Action::PrintGeometry) }
      << 2 << notUnderstood;
    QTest::addRow("a save to a relative name")
      << QList<command::Step>{ step(command::Action::SaveTo, "shots/a.png") } << 2 << notUnderstood;
    QTest::addRow("a save to a kind of file we do not write")
      << QList<command::Step>{ step(command::Action::SaveTo, QDir::tempPath() + "/a.bmp") } << 2
      << notUnderstood;
    QTest::addRow("a frame larger than the desktop")
      << QList<command::Step>{ step(command::Action::Geometry, "999999x999999+0+0") } << 1
      << "999999x999999+0+0 はデスクトップ (";
    QTest::addRow("a frame off every screen")
      << QList<command::Step>{ step(command::Action::Geometry, "100x100+-50000+0") } << 1
      << "100x100+-50000+0 はデスクトップ (";
}

void StateGuiTest::argumentsAreCheckedWhereTheyAreCarriedOut()
{
    QFETCH(QList<command::Step>, steps);
    QFETCH(int, exitCode);
    QFETCH(QString, error);
    // The area and the grab count before the command are compared after it to show that nothing
    // was carried out.
    const ombrix::Rect before = fixture.form1->pictureArea();
    const int grabs = fixture.fake->waits;
    Sender sender(steps);
    QVERIFY(finished(sender));
    QCOMPARE(sender.exitCode(), std::optional<int>(exitCode));
    QCOMPARE(sender.err().size(), 1);
    QVERIFY2(sender.err().first().startsWith(error), qPrintable(sender.err().first()));
    QVERIFY(sender.out().isEmpty());
    // Nothing was done: the frame stands where it stood, no picture was taken.
    const ombrix::Rect after = fixture.form1->pictureArea();
    QCOMPARE(QRect(after.x, after.y, after.width, after.height),
             QRect(before.x, before.y, before.width, before.height));
    QCOMPARE(fixture.fake->waits, grabs);
}

QTEST_MAIN(StateGuiTest)
#include "StateGuiTest.moc"
