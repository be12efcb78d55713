// Commands to a running Ombrix (`ombrix --copy` ...), sent by the real program to the real
// program on a real X server: what each does to the frame, what it prints, its exit code.

#include "E2e.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QTest>
#include <QTime>

#include <memory>
#include <vector>

#include <csignal>
#include <unistd.h>

using namespace e2e;

namespace
{

// Runs the built program as a client with the given arguments, allowing 10 s by default.
Result command(const QStringList& args, int timeoutMs = 10000)
{
    return run(ombrixBinary(), args, timeoutMs);
}

// Formats an area as WxH+X+Y, the form --geometry takes and --print-geometry prints: a 301 by 199
// area at (117,141) gives "301x199+117+141".
QString geometryText(const QRect& area)
{
    return QString("%1x%2+%3+%4").arg(area.width()).arg(area.height()).arg(area.x()).arg(area.y());
}

// Puts the exit code and both outputs into every failure message.
QString describe(const Result& r)
{
    return QString("exit %1, out '%2', err '%3'")
      .arg(r.exitCode)
      .arg(QString::fromUtf8(r.out), QString::fromUtf8(r.err));
}

// What a command does to the frame, checked after it has answered.
enum class Effect {
    Copied,     // the clipboard has the picture in the frame; the message box shows
    SavedFile,  // the file given has the picture
    Placed,     // the picture area is where the command put it
    Zoomed,     // the zoom window shows
    Minimised,  // the frame is minimised, and back after --restore
    Closed,     // the program has ended, with 0
    NoneButOut, // only the answer
};

} // namespace

class CommandsE2eTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void eachCommandDoesWhatItSays_data();
    void eachCommandDoesWhatItSays();
    void saveDialogAnswersTheFileOrTheCancel();
    void saveToAFolderNumbersNamesWithinASecond();
    void saveToAReadOnlyFolderFailsAndWritesNothing();
    void delayWaitsThenCarriesOut();
    void theNewestProgramAnswersThenTheOneBefore();
    void nothingRunningOrStoppedIsSaidAtOnce();
    void wrongCommandsGiveTheUsage_data();
    void wrongCommandsGiveTheUsage();
    void commandsStartedTogetherTakeTurns();
    void aBoxOpenGivesTheBusyAnswer();
    void aFrameOffTheDesktopIsRefusedAtOnce();
    void copiesRacingTheEnd_data();
    void copiesRacingTheEnd();

private:
    // This is the XDG_RUNTIME_DIR for all the test's processes. It lives as long as the test
    // object, so every program and command in every test function finds the same folder.
    QTemporaryDir runtime_;
};

void CommandsE2eTest::initTestCase()
{
    QVERIFY2(qEnvironmentVariableIsSet("DISPLAY"),
             "these tests drive a real X server: run them through scripts/test");
    // Must succeed before any test runs.
    QCOMPARE(run(testdeskBinary(), { "root" }).exitCode, 0);
    // The programs of this test, and only they, meet in a runtime folder of its own.
    QVERIFY(runtime_.isValid());
    // Restricted to the owner only, the mode 0700 that the XDG base directory specification
    // requires of a runtime folder.
    QFile::setPermissions(runtime_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Set in this process, so every program and command started afterwards inherits it.
    qputenv("XDG_RUNTIME_DIR", runtime_.path().toUtf8());
}

void CommandsE2eTest::cleanup()
{
    // Runs after each test function, so a box left open by a failed check does not make the next
    // test busy.
    for (const char* title : { "^情報$", "^エラー$", "^名前を付けて保存$" }) {
        while (const auto box = visibleWindow(title)) {
            // The save dialog is closed with Escape and the message boxes with Return; the while
            // loop closes several boxes with the same title. The comparison goes through
            // QByteArray so it compares contents, not pointers.
            dismiss(*box, title == QByteArray("^名前を付けて保存$") ? "Escape" : "Return");
        }
    }
}

void CommandsE2eTest::eachCommandDoesWhatItSays_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("effect");
    // Before matching, %1 is replaced by the escaped geometry text of the picture area as it was
    // before the command.
    QTest::addColumn<QString>("out"); // a regular expression; %1 the picture area before
    const QString copied = "^クリップボードにコピーしました\n$";
    QTest::addRow("--copy") << QStringList{ "--copy" } << int(Effect::Copied) << copied;
    QTest::addRow("--print-geometry")
      << QStringList{ "--print-geometry" } << int(Effect::NoneButOut) << "^%1\n$";
    QTest::addRow("--geometry") << QStringList{ "--geometry", "301x199+117+141" }
                                << int(Effect::Placed) << "^301x199\\+117\\+141\n$";
    QTest::addRow("--geometry, then --copy there")
      << QStringList{ "--geometry", "250x160+500+300", "--copy" } << int(Effect::Copied)
      << "^250x160\\+500\\+300\n" + copied.mid(1);
    QTest::addRow("--save-to a .png file")
      << QStringList{ "--save-to", "shot.png" } << int(Effect::SavedFile)
      << "^.*/shot\\.png に保存しました\n$";
    QTest::addRow("--save-to a .jpeg file")
      << QStringList{ "--save-to", "shot.jpeg" } << int(Effect::SavedFile)
      << "^.*/shot\\.jpeg に保存しました\n$";
    // Commands with no printed answer must print nothing at all.
    QTest::addRow("--zoom") << QStringList{ "--zoom" } << int(Effect::Zoomed) << "^$";
    QTest::addRow("--minimise") << QStringList{ "--minimise" } << int(Effect::Minimised) << "^$";
    QTest::addRow("--close") << QStringList{ "--close" } << int(Effect::Closed) << "^$";
}

void CommandsE2eTest::eachCommandDoesWhatItSays()
{
    QFETCH(QStringList, args);
    QFETCH(int, effect);
    QFETCH(QString, out);
    Ombrix ombrix;
    QVERIFY(ombrix.start());
    // A fixed position makes `before` known before the command runs.
    QVERIFY(ombrix.moveTo(230, 170));
    const QRect before = pictureArea(ombrix.geometry());
    QTemporaryDir files;
    // Text on the clipboard means a copy that did nothing would fail clipboardPng() instead of
    // passing with an earlier picture.
    setClipboardText("before");

    // A file name is the command's own, from where it runs.
    QProcess process;
    // A relative file name such as "shot.png" is written into `files`, where the SavedFile check
    // looks for it.
    process.setWorkingDirectory(files.path());
    process.start(ombrixBinary(), args);
    QVERIFY(process.waitForFinished(10000));
    const Result r{
        true, process.exitCode(), process.readAllStandardOutput(), process.readAllStandardError()
    };
    // Success means exit 0 with nothing on stderr.
    QVERIFY2(r.exitCode == 0 && r.err.isEmpty(), qPrintable(describe(r)));
    // replace() changes `out` in place before it is built into the regular expression.
    QVERIFY2(QRegularExpression(out.replace("%1", QRegularExpression::escape(geometryText(before))))
               .match(QString::fromUtf8(r.out))
               .hasMatch(),
             qPrintable(describe(r)));

    switch (Effect(effect)) {
        case Effect::Copied: {
            const auto box = findWindow("^情報$");
            QVERIFY2(box, "no message box after the copy");
            const auto picture = clipboardPng();
            QVERIFY(picture);
            const QString diff = compareCopy(*picture, ombrix.geometry());
            QVERIFY2(diff.isEmpty(), qPrintable(diff));
            QVERIFY(dismiss(*box));
            break;
        }
        case Effect::SavedFile: {
            // For --save-to, the file name is the last argument, taken relative to the working
            // folder.
            const QString path = files.filePath(args.last());
            QImage picture;
            QVERIFY(picture.load(path));
            // PNG is lossless, so its pixels are compared; JPEG is lossy, so only its size is
            // checked against the picture area.
            if (path.endsWith(".png")) {
                const QString diff = compareCopy(picture, ombrix.geometry());
                QVERIFY2(diff.isEmpty(), qPrintable(diff));
            } else {
                QCOMPARE(picture.size(), before.size());
            }
            break;
        }
        case Effect::Placed:
            // The printed geometry must equal the area the frame actually has.
            QCOMPARE(geometryText(pictureArea(ombrix.geometry())), QString(r.out).trimmed());
            break;
        case Effect::Zoomed:
            QVERIFY2(findWindow("^Ombrix Zoom Window$"), "no zoom window");
            break;
        case Effect::Minimised: {
            // After --restore, the frame must be neither minimised nor unmapped, and must be back
            // in its old place.
            QVERIFY(waitFor([&] { return minimised(ombrix.windowId()); }));
            const Result back = command({ "--restore" });
            QVERIFY2(back.exitCode == 0, qPrintable(describe(back)));
            QVERIFY(waitFor(
              [&] { return !minimised(ombrix.windowId()) && viewable(ombrix.windowId()); }));
            QCOMPARE(pictureArea(ombrix.geometry()), before);
            break;
        }
        case Effect::Closed:
            QVERIFY(ombrix.waitFinished());
            QCOMPARE(ombrix.exitCode(), 0);
            // A clean close writes the settings file.
            QVERIFY(ombrix.iniBytes());
            break;
        case Effect::NoneButOut:
            break;
    }
    // The frame is where it was (or where the command put it), and answers again.
    if (Effect(effect) != Effect::Closed) {
        // This shows the program still answers after each command.
        const Result again = command({ "--print-geometry" });
        QCOMPARE(again.exitCode, 0);
        QCOMPARE(QString(again.out).trimmed(), geometryText(pictureArea(ombrix.geometry())));
    }
}

void CommandsE2eTest::saveDialogAnswersTheFileOrTheCancel()
{
    Ombrix ombrix;
    QVERIFY(ombrix.start());
    QVERIFY(ombrix.moveTo(300, 200));
    QTemporaryDir files;

    // The cancel runs first, so the save that follows uses a fresh dialog with the same program.
    for (const bool cancel : { true, false }) {
        QProcess process;
        process.start(ombrixBinary(), { "--save" });
        const auto dialog = findWindow("^名前を付けて保存$", 10000);
        QVERIFY2(dialog, "no save dialog");
        // The dialog waits for the user: the command waits with it, past its two seconds.
        QTest::qWait(2500);
        // A command still running after 2.5 s has not timed out while the dialog was open.
        QCOMPARE(process.state(), QProcess::Running);
        const QString path = files.filePath("chosen.png");
        if (cancel) {
            QVERIFY(dismiss(*dialog, "Escape"));
        } else {
            typeFileName(*dialog, path);
            key("Return");
            QVERIFY(windowGone("^名前を付けて保存$"));
        }
        QVERIFY(process.waitForFinished(10000));
        const Result r{ true,
                        process.exitCode(),
                        process.readAllStandardOutput(),
                        process.readAllStandardError() };
        if (cancel) {
            // A cancel exits 1, writes its message to stderr and creates no file.
            QVERIFY2(r.exitCode == 1 && r.err == "保存を取り消しました\n", qPrintable(describe(r)));
            QVERIFY(!QFile::exists(path));
        } else {
            // A save prints the chosen path on stdout and exits 0.
            QVERIFY2(r.exitCode == 0 && QString::fromUtf8(r.out) == path + " に保存しました\n",
                     qPrintable(describe(r)));
            QImage picture;
            QVERIFY(picture.load(path));
            const QString diff = compareCopy(picture, ombrix.geometry());
            QVERIFY2(diff.isEmpty(), qPrintable(diff));
        }
    }
}

void CommandsE2eTest::saveToAFolderNumbersNamesWithinASecond()
{
    Ombrix ombrix;
    QVERIFY(ombrix.start());
    QVERIFY(ombrix.moveTo(120, 90));
    QTemporaryDir folder;
    // Two saves in one command, early in a second, so that both fall within it.
    QVERIFY(waitFor([] { return QTime::currentTime().msec() < 200; }, 2000));
    const Result r = command({ "--save-to", folder.path(), "--save-to", folder.path() });
    QVERIFY2(r.exitCode == 0, qPrintable(describe(r)));
    // Hidden files are listed too, so a stray temporary file would change the count.
    QStringList names = QDir(folder.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    QCOMPARE(names.size(), 2);
    // The first name is the shorter one ("-" sorts before ".").
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
        // Sorting by length first puts "N.png" before "N-2.png", whereas a plain name sort would
        // reverse them.
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    // The first name is eight digits, a dash, six digits and .png.
    QVERIFY2(QRegularExpression("^\\d{8}-\\d{6}\\.png$").match(names[0]).hasMatch(),
             qPrintable(names.join(' ')));
    // The second save in the same second gets the first name with -2 before ".png".
    QCOMPARE(names[1], names[0].chopped(4) + "-2.png");
    const QString expectedOut = QString("%1 に保存しました\n%2 に保存しました\n")
                                  .arg(folder.filePath(names[0]), folder.filePath(names[1]));
    // The saves are reported one line each, in the order they were made, with full paths.
    QCOMPARE(QString::fromUtf8(r.out), expectedOut);
    for (const QString& name : names) {
        QImage picture;
        QVERIFY(picture.load(folder.filePath(name)));
        const QString diff = compareCopy(picture, ombrix.geometry());
        QVERIFY2(diff.isEmpty(), qPrintable(name + ": " + diff));
    }
}

void CommandsE2eTest::saveToAReadOnlyFolderFailsAndWritesNothing()
{
    QTemporaryDir folder;
    const QString readOnly = folder.filePath("ro");
    QVERIFY(QDir().mkdir(readOnly));
    // Root writes into a folder whatever its mode: for root it is a read-only file system.
    bool mounted = false;
    if (geteuid() == 0) {
        // A 64k read-only tmpfs mounted on the folder refuses writes even to root.
        mounted =
          run("mount", { "-t", "tmpfs", "-o", "ro,size=64k", "tmpfs", readOnly }).exitCode == 0;
        if (!mounted) {
            QSKIP("running as root without the right to mount a read-only file system");
        }
    } else {
        // Without write permission for the owner, a non-root user cannot create files here.
        QVERIFY(QFile::setPermissions(readOnly, QFile::ReadOwner | QFile::ExeOwner));
    }
    // The guard is declared after `folder`, so it is destroyed first and unmounts before the
    // temporary folder is removed, including on an early return from a failed check.
    const auto unmount = qScopeGuard([&] {
        if (mounted) {
            run("umount", { readOnly });
        }
    });
    Ombrix ombrix;
    QVERIFY(ombrix.start());

    const Result r = command({ "--save-to", readOnly });
    // A failed save exits 1 and prints nothing on stdout.
    QVERIFY2(r.exitCode == 1 && r.out.isEmpty(), qPrintable(describe(r)));
    const QString error = QString::fromUtf8(r.err);
    // The error names the file it tried to create: the folder, then a timestamped .png name.
    QVERIFY2(QRegularExpression("^ファイル " + QRegularExpression::escape(readOnly) +
                                "/\\d{8}-\\d{6}\\.png を作成できません。.+\n$")
               .match(error)
               .hasMatch(),
             qPrintable(error));
    // The box says the same.
    const auto text = messageText("^エラー$");
    // The error box's text must contain the same message as stderr.
    QVERIFY2(text && text->contains(error.trimmed()), qPrintable(text.value_or("no error box")));
    key("Return");
    QVERIFY(windowGone("^エラー$"));
    // Nothing, hidden or not, may be left in the folder.
    QCOMPARE(QDir(readOnly).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList());
    // The program goes on.
    QCOMPARE(command({ "--print-geometry" }).exitCode, 0);
}

void CommandsE2eTest::delayWaitsThenCarriesOut()
{
    Ombrix ombrix;
    QVERIFY(ombrix.start());
    QVERIFY(ombrix.moveTo(200, 160));
    setClipboardText("before");
    QProcess process;
    QElapsedTimer waited;
    waited.start();
    process.start(ombrixBinary(), { "--delay", "1.5", "--copy" });
    // The frame moves during the wait: the copy takes it where it is at the end.
    QVERIFY(ombrix.moveTo(420, 330));
    QVERIFY(process.waitForFinished(10000));
    // Measured from before the start, so the 1.5 s delay sets the lower bound.
    QVERIFY2(waited.elapsed() >= 1500, qPrintable(QString::number(waited.elapsed())));
    QCOMPARE(process.exitCode(), 0);
    const auto box = findWindow("^情報$");
    QVERIFY(box);
    const auto picture = clipboardPng();
    QVERIFY(picture);
    const QString diff = compareCopy(*picture, ombrix.geometry());
    QVERIFY2(diff.isEmpty(), qPrintable(diff));
    QVERIFY(dismiss(*box));

    // A wait broken off by the user (Ctrl+C) takes its copy with it.
    setClipboardText("kept");
    // The same QProcess object is reused for a second command.
    process.start(ombrixBinary(), { "--delay", "1", "--copy" });
    QVERIFY(process.waitForStarted());
    QTest::qWait(300);
    ::kill(static_cast<pid_t>(process.processId()), SIGINT);
    QVERIFY(process.waitForFinished(5000));
    // The wait outlasts the delay, so a copy still pending would have shown by now.
    QTest::qWait(1500);
    QVERIFY(!visibleWindow("^情報$"));
    // xclip reads the clipboard directly: it must still hold "kept".
    QCOMPARE(run("xclip", { "-selection", "clipboard", "-o" }).out, QByteArray("kept"));
}

void CommandsE2eTest::theNewestProgramAnswersThenTheOneBefore()
{
    Ombrix older;
    QVERIFY(older.start());
    QVERIFY(older.moveTo(100, 100));
    Ombrix newer;
    QVERIFY(newer.start());
    QVERIFY(newer.moveTo(400, 300));
    // With two programs running, the one started last answers.
    const Result first = command({ "--print-geometry" });
    QCOMPARE(QString(first.out).trimmed(), geometryText(pictureArea(newer.geometry())));
    const Result closed = command({ "--close" });
    QVERIFY2(closed.exitCode == 0, qPrintable(describe(closed)));
    QVERIFY(newer.waitFinished());
    const Result second = command({ "--print-geometry" });
    // Once it has ended, commands go to the older one, which is still running.
    QCOMPARE(QString(second.out).trimmed(), geometryText(pictureArea(older.geometry())));
    QVERIFY(older.running());
}

void CommandsE2eTest::nothingRunningOrStoppedIsSaidAtOnce()
{
    // With no program running, the command must fail with exit 1 and the message on stderr.
    const Result none = command({ "--copy" });
    QVERIFY2(none.exitCode == 1 && none.err == "Ombrix は起動していません。\n",
             qPrintable(describe(none)));

    Ombrix stopped;
    QVERIFY(stopped.start());
    // It listens from the moment its frame shows: a script that waits for the frame may send
    // at once (this one is stopped right away).
    QDirIterator sockets(
      runtime_.path() + "/ombrix", QDir::System | QDir::Hidden, QDirIterator::Subdirectories);
    QVERIFY2(sockets.hasNext(), "the frame shows before its program listens for commands");
    setClipboardText("kept");
    ::kill(static_cast<pid_t>(stopped.pid()), SIGSTOP);
    // The guard resumes the program if a check returns early, so it can be ended afterwards.
    const auto resume = qScopeGuard([&] { ::kill(static_cast<pid_t>(stopped.pid()), SIGCONT); });
    QElapsedTimer waited;
    waited.start();
    const Result r = command({ "--copy" });
    const qint64 ms = waited.elapsed();
    QVERIFY2(r.exitCode == 1 && r.err == "Ombrix が 2 秒以内に応答しませんでした。\n",
             qPrintable(describe(r)));
    // Two seconds, and the program's own start; never the time the stopped one would take.
    QVERIFY2(ms >= 1900 && ms < 4000, qPrintable(QString::number(ms)));
    // Once it goes on, the command it did not answer is not carried out behind the user's back.
    ::kill(static_cast<pid_t>(stopped.pid()), SIGCONT);
    // After SIGCONT it answers again, but the copy sent while it was stopped must leave no box and
    // leave the clipboard unchanged.
    QCOMPARE(command({ "--print-geometry" }).exitCode, 0);
    QVERIFY(!visibleWindow("^情報$"));
    QCOMPARE(run("xclip", { "-selection", "clipboard", "-o" }).out, QByteArray("kept"));
}

void CommandsE2eTest::wrongCommandsGiveTheUsage_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("error");
    QTest::addRow("unknown option") << QStringList{ "--copyy" } << "Unknown option 'copyy'.";
    QTest::addRow("an argument") << QStringList{ "copy" } << "Unexpected argument 'copy'.";
    QTest::addRow("geometry without a size")
      << QStringList{ "--geometry", "+10+10" } << "--geometry needs WxH+X+Y";
    QTest::addRow("geometry of no width")
      << QStringList{ "--geometry", "0x10+10+10" } << "--geometry needs WxH+X+Y";
    QTest::addRow("save to a .bmp") << QStringList{ "--save-to", "/tmp/a.bmp" }
                                    << "--save-to needs a folder, or a file name ending in";
    QTest::addRow("delay of words")
      << QStringList{ "--delay", "soon", "--copy" } << "--delay needs a number of seconds";
    QTest::addRow("delay alone") << QStringList{ "--delay", "1" }
                                 << "--delay waits before a command";
}

void CommandsE2eTest::wrongCommandsGiveTheUsage()
{
    QFETCH(QStringList, args);
    QFETCH(QString, error);
    // With a program running, which must not be reached.
    Ombrix ombrix;
    QVERIFY(ombrix.start());
    setClipboardText("kept");
    const Result r = command(args);
    // Usage errors exit 2 and print nothing on stdout.
    QVERIFY2(r.exitCode == 2 && r.out.isEmpty(), qPrintable(describe(r)));
    const QString err = QString::fromUtf8(r.err);
    // The usage text must follow the specific error.
    QVERIFY2(err.contains(error) && err.contains("--copy") && err.contains("--save-to <path>"),
             qPrintable(err));
    QVERIFY(!visibleWindow("^情報$"));
    // The running program must not have acted: no box, and the clipboard is unchanged.
    QCOMPARE(run("xclip", { "-selection", "clipboard", "-o" }).out, QByteArray("kept"));
}

void CommandsE2eTest::commandsStartedTogetherTakeTurns()
{
    Ombrix ombrix;
    QVERIFY(ombrix.start());
    // Six scripts at once, each placing the frame and asking where it is: each finds it where
    // it put it, none placed by another in between.
    QStringList areas;
    std::vector<std::unique_ptr<QProcess>> processes;
    for (int i = 0; i < 6; ++i) {
        // The areas differ for each i: i=0 gives "300x200+100+80", and i=5 gives
        // "335x225+550+380".
        areas << QString("%1x%2+%3+%4")
                   .arg(300 + 7 * i)
                   .arg(200 + 5 * i)
                   .arg(100 + 90 * i)
                   .arg(80 + 60 * i);
        auto p = std::make_unique<QProcess>();
        // All six start before any is waited on, so their commands reach the program together.
        p->start(ombrixBinary(), { "--geometry", areas.last(), "--print-geometry" });
        processes.push_back(std::move(p));
    }
    QStringList finals;
    for (int i = 0; i < 6; ++i) {
        QProcess& p = *processes[i];
        QVERIFY(p.waitForFinished(20000));
        const Result r{ true, p.exitCode(), p.readAllStandardOutput(), p.readAllStandardError() };
        QVERIFY2(r.exitCode == 0, qPrintable(describe(r)));
        // Each prints its area twice, once for --geometry and once for --print-geometry. A
        // different second line would mean another command moved the frame in between.
        QCOMPARE(QString::fromUtf8(r.out), areas[i] + "\n" + areas[i] + "\n");
    }
    // The last one to run left the frame where it asked.
    const QString now = QString(command({ "--print-geometry" }).out).trimmed();
    // Which one ran last is not fixed; the final geometry only has to be one of the six.
    QVERIFY2(areas.contains(now), qPrintable(now));
    QCOMPARE(geometryText(pictureArea(ombrix.geometry())), now);
}

void CommandsE2eTest::aBoxOpenGivesTheBusyAnswer()
{
    Ombrix ombrix;
    QVERIFY(ombrix.start());
    // The copy leaves its message box open.
    const Result copied = command({ "--copy" });
    QVERIFY2(copied.exitCode == 0, qPrintable(describe(copied)));
    const auto box = findWindow("^情報$");
    QVERIFY(box);
    for (const QStringList& args :
         { QStringList{ "--print-geometry" }, QStringList{ "--close" } }) {
        const Result r = command(args);
        // While the box is open, both a query and a close get the busy answer with exit 1.
        QVERIFY2(r.exitCode == 1 && QString::fromUtf8(r.err) ==
                                      "Ombrix は別の処理の途中です "
                                      "(メッセージまたはダイアログが開いています)。\n",
                 qPrintable(describe(r)));
    }
    // The refused --close has not ended the program.
    QVERIFY(ombrix.running());
    QVERIFY(dismiss(*box));
    // Once the box is closed, commands are answered again.
    QCOMPARE(command({ "--print-geometry" }).exitCode, 0);
}

void CommandsE2eTest::aFrameOffTheDesktopIsRefusedAtOnce()
{
    Ombrix ombrix;
    QVERIFY(ombrix.start());
    QVERIFY(ombrix.moveTo(230, 170));
    const QRect before = ombrix.geometry();
    const QRect screen = screenRect();
    // One area is far too large and the other starts far left of the desktop.
    for (const QString& area : { QString("999999x999999+0+0"), QString("300x200+-5000+100") }) {
        QElapsedTimer answered;
        answered.start();
        const Result r = command({ "--geometry", area, "--print-geometry" });
        QVERIFY2(r.exitCode == 1 && r.out.isEmpty(), qPrintable(describe(r)));
        QCOMPARE(
          QString::fromUtf8(r.err),
          QString("%1 はデスクトップ (%2) に収まりません。\n").arg(area, geometryText(screen)));
        // A refusal must come well within 5 s, and must leave the frame unmoved.
        QVERIFY2(answered.elapsed() < 5000, qPrintable(QString::number(answered.elapsed())));
        QCOMPARE(ombrix.geometry(), before);
    }
    // Half over the edge is the user's to choose, as with the handles.
    const Result edge = command({ "--geometry", "300x200+1800+100" });
    QVERIFY2(edge.exitCode == 1, qPrintable(describe(edge)));
    const Result inside = command({ "--geometry", "300x200+1600+100" });
    QVERIFY2(inside.exitCode == 0, qPrintable(describe(inside)));
}

void CommandsE2eTest::copiesRacingTheEnd_data()
{
    // Each row ends the program while copies are in flight, either with --close or with SIGTERM.
    QTest::addColumn<bool>("byCommand"); // --close, else SIGTERM
    QTest::addRow("--close") << true;
    QTest::addRow("SIGTERM") << false;
}

void CommandsE2eTest::copiesRacingTheEnd()
{
    QFETCH(bool, byCommand);
    Ombrix ombrix;
    QVERIFY(ombrix.start());
    // Each copy must say exactly one of these: it copied, the program was busy, it was ending, or
    // it was not running.
    const QSet<QString> heard = {
        "クリップボードにコピーしました\n",
        "Ombrix は別の処理の途中です (メッセージまたはダイアログが開いています)。\n",
        "Ombrix は終了中です。\n",
        "Ombrix は起動していません。\n",
    };
    std::vector<std::unique_ptr<QProcess>> copies;
    for (int i = 0; i < 5; ++i) {
        copies.push_back(std::make_unique<QProcess>());
        // Five copies are started at once, and only then is the end sent.
        copies.back()->start(ombrixBinary(), { "--copy" });
    }
    QProcess close;
    if (byCommand) {
        close.start(ombrixBinary(), { "--close" });
    } else {
        ::kill(static_cast<pid_t>(ombrix.pid()), SIGTERM);
    }
    // Every command hears what became of it, at once, whoever won.
    for (auto& p : copies) {
        QVERIFY(p->waitForFinished(15000));
        const QString said =
          QString::fromUtf8(p->readAllStandardOutput() + p->readAllStandardError());
        QVERIFY2(heard.contains(said), qPrintable(said));
        // Only the copied message goes with exit 0; every other answer exits 1.
        QCOMPARE(p->exitCode(), said == "クリップボードにコピーしました\n" ? 0 : 1);
    }
    if (byCommand) {
        QVERIFY(close.waitForFinished(15000));
    }
    // A copy that came first shows its box, which a close must wait for: the user's answer, and
    // the close again.
    QDeadlineTimer deadline(20000);
    // A box from a copy that got through keeps the program from ending. Each pass closes that box,
    // sends --close again for the --close row, and waits 500 ms, for 20 s at most.
    while (ombrix.running() && !deadline.hasExpired()) {
        if (const auto box = visibleWindow("^情報$")) {
            dismiss(*box);
        }
        if (byCommand) {
            command({ "--close" }, 5000);
        }
        ombrix.waitFinished(500);
    }
    QVERIFY(ombrix.waitFinished(5000));
    // Whichever way it ends, the program must exit normally with 0 and write its settings.
    QVERIFY(!ombrix.crashed());
    QCOMPARE(ombrix.exitCode(), 0);
    QVERIFY(ombrix.iniBytes());
    // Nothing of it is left on the screen, and nothing answers any more.
    QVERIFY(windowGone("^情報$"));
    // Exit 1 shows no program is left to answer.
    QCOMPARE(command({ "--print-geometry" }).exitCode, 1);
}

// Starts a QCoreApplication, with no GUI of its own; windows are seen through the E2e helpers.
QTEST_GUILESS_MAIN(CommandsE2eTest)
#include "CommandsE2eTest.moc"
