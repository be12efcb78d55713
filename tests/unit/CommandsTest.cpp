// The pieces of the commands to a running Ombrix that stand without one: the geometry's text,
// the request's bytes, the names of files saved into a folder.

#include "Commands.h"
#include "Errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include <thread>

using command::Action;
using command::Area;
using command::Step;

// QTest runs each private slot as one test; a slot ending in _data fills the table that the slot
// of the same name without the suffix reads, row by row.
class CommandsTest : public QObject
{
    Q_OBJECT
private slots:
    void geometry_data();
    void geometry();
    void requestsRoundTripAndStrangeOnesAreRefused();
    void folderNamesAreNumberedWhileTaken();
    void twoProgramsSavingAtOnceNeverShareAName();
    void aFolderThatTakesNoFileIsAnError();
};

void CommandsTest::geometry_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QRect>("area");
    QTest::addColumn<QString>("printed");
    // Each row gives the text, whether parseGeometry accepts it, the area it yields, and what
    // formatGeometry prints; the printed form puts a plus before each offset, followed by a minus
    // when the offset is negative.
    QTest::addRow("plain") << "380x242+591+326" << true << QRect(591, 326, 380, 242)
                           << "380x242+591+326";
    QTest::addRow("capital X") << "380X242+0+0" << true << QRect(0, 0, 380, 242) << "380x242+0+0";
    // Left of and above the first monitor; printed back so that it reads back the same.
    QTest::addRow("negative, X11 form")
      << "10x20-5-7" << true << QRect(-5, -7, 10, 20) << "10x20+-5+-7";
    QTest::addRow("negative, printed form")
      << "10x20+-5+-7" << true << QRect(-5, -7, 10, 20) << "10x20+-5+-7";
    // From here every row is refused, so its area and printed columns are empty and never read.
    QTest::addRow("no offset") << "380x242" << false << QRect() << "";
    QTest::addRow("offset without sign") << "380x242+5 6" << false << QRect() << "";
    // A width of 0 is refused: each side must be at least 1.
    QTest::addRow("empty width") << "0x242+5+6" << false << QRect() << "";
    QTest::addRow("signs twice") << "10x20++5+6" << false << QRect() << "";
    QTest::addRow("huge") << "9999999x20+5+6" << false << QRect() << "";
    // Trailing whitespace is not trimmed, so the whole text must match.
    QTest::addRow("trailing") << "10x20+5+6 " << false << QRect() << "";
}

void CommandsTest::geometry()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(QRect, area);
    QFETCH(QString, printed);
    const std::optional<Area> parsed = command::parseGeometry(text);
    QCOMPARE(parsed.has_value(), valid);
    if (valid) {
        QCOMPARE(QRect(parsed->x, parsed->y, parsed->width, parsed->height), area);
        QCOMPARE(command::formatGeometry(*parsed), printed);
        // This only checks that the printed text is accepted; the "negative, printed form" row,
        // which prints back as itself, shows that it also reads back the same.
        QVERIFY(command::parseGeometry(printed));
    }
}

void CommandsTest::requestsRoundTripAndStrangeOnesAreRefused()
{
    // The save path holds non-ASCII letters, a newline, quotes and a backslash, so encode must
    // escape them for decode to return every step unchanged.
    const QList<Step> steps{ { Action::Geometry, "10x20+1+2" },
                             { Action::Delay, "1500" },
                             { Action::SaveTo, QString::fromUtf8("/tmp/写真\n\"a\\b\"/x.png") },
                             { Action::Copy, "" },
                             { Action::Close, "" } };
    // decode returns an empty optional for a refused request, so the round trip is compared with
    // the steps wrapped in one.
    QCOMPARE(command::decode(command::encode(steps)), std::optional(steps));
    // The refused requests are: empty bytes, non-JSON, an object without steps, an empty list, an
    // unknown action, a missing or non-string argument, a step that is not a list, and bytes that
    // are not UTF-8.
    for (const QByteArray& bad : { QByteArray(),
                                   QByteArray("copy"),
                                   QByteArray("{}"),
                                   QByteArray("{\"steps\":[]}"),
                                   QByteArray("{\"steps\":[[\"format-disk\",\"\"]]}"),
                                   QByteArray("{\"steps\":[[\"copy\"]]}"),
                                   QByteArray("{\"steps\":[[\"copy\",5]]}"),
                                   QByteArray("{\"steps\":[\"copy\"]}"),
                                   QByteArray("\xff\xfe{\"steps\"") }) {
        QVERIFY2(!command::decode(bad), bad.constData());
    }
}

void CommandsTest::folderNamesAreNumberedWhileTaken()
{
    // QTemporaryDir deletes the folder, and every file claimed in it, when the test ends.
    QTemporaryDir dir;
    const QString base = "20261211-183005";
    // Each claim makes its file: the next one, in the same second, takes the next name.
    QCOMPARE(command::claimFileInFolder(dir.path(), base), dir.filePath(base + ".png"));
    QCOMPARE(command::claimFileInFolder(dir.path(), base), dir.filePath(base + "-2.png"));
    QVERIFY(QFileInfo::exists(dir.filePath(base + "-2.png")));
    // A name taken by a folder is taken too.
    QVERIFY(QDir(dir.path()).mkdir(base + "-3.png"));
    // With base.png, base-2.png and a folder named base-3.png present, the next free number is 4.
    QCOMPARE(command::claimFileInFolder(dir.path(), base), dir.filePath(base + "-4.png"));
}

void CommandsTest::twoProgramsSavingAtOnceNeverShareAName()
{
    // Two programs in one second: each takes names that the other does not.
    QTemporaryDir dir;
    const QString base = "20261211-183006";
    QStringList names[2];
    // Both threads claim 50 names each in one folder at the same time; dir and names outlive the
    // thread because it is joined before they go out of scope.
    std::thread other([&] {
        for (int i = 0; i < 50; ++i) {
            names[1] << command::claimFileInFolder(dir.path(), base);
        }
    });
    for (int i = 0; i < 50; ++i) {
        names[0] << command::claimFileInFolder(dir.path(), base);
    }
    other.join();
    // The set drops duplicates, so a size of 100 means no name was handed out twice, whether to
    // both threads or twice to one.
    QSet<QString> all(names[0].cbegin(), names[0].cend());
    all.unite(QSet<QString>(names[1].cbegin(), names[1].cend()));
    QCOMPARE(all.size(), 100);
}

void CommandsTest::aFolderThatTakesNoFileIsAnError()
{
    QTemporaryDir dir;
    // The folder "gone" is never created, so the claim must throw.
    const QString missing = dir.filePath("gone");
    try {
        command::claimFileInFolder(missing, "20261211-183007");
        QFAIL("a name was claimed in a folder that does not exist");
    } catch (const OmbrixError& e) {
        // The message is checked only by its start and end, because the path between them depends
        // on the temporary folder.
        QVERIFY2(e.message().startsWith("ファイル ") && e.message().contains("を作成できません。"),
                 qPrintable(e.message()));
    }
}

// QTEST_GUILESS_MAIN builds a QCoreApplication, so these tests need no display.
QTEST_GUILESS_MAIN(CommandsTest)
#include "CommandsTest.moc"
