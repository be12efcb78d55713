// Ombrix.exe under Wine on desktops of the test's own, each on an X server of its own with Wine
// started afresh for it: the system scaled to 100, 125, 150 and 200 % (Wine's LogPixels), and
// two monitors of different sizes side by side, the larger on the left and the smaller, at 100 %
// and at a fractional scale. The exe's manifest declares per-monitor DPI awareness (v2), so the
// toolkit and the Win32 platform layer must agree on device pixels: on each desktop the frame
// starts at the scale's size, its lines are crisp, every copy ("C", Ctrl+Alt+C) and the save
// hold exactly the desktop's pixels at the screen's own resolution (the contract of
// ExpectedPicture.h), on each monitor and over their edges, after a move and a resize with the
// handles (also one that takes the corner over to the next monitor), and maximised over the
// monitor the frame is on, from which it comes back where it was.
// Run by scripts/test-windows after WindowsE2eTest, with OMBRIX_E2E_BINARY naming the Ombrix.exe
// of the zip and WINEPREFIX the prefix, whose LogPixels the test sets and puts back at its end.
//
// How Wine 8 shows these desktops:
// - A process reads the system's DPI as it starts, from LogPixels under HKCU\Control Panel\Desktop
//   (where winecfg writes it; HKEY_CURRENT_CONFIG\Software\Fonts when that has none). It is set
//   with Wine's server stopped, which then starts afresh on the row's display.
// - The monitors are RandR's outputs. RandR 1.5 monitors over one output (xrandr --setmonitor)
//   are not read: Wine sees one monitor as large as the screen. Xinerama is read only where RandR
//   does not answer, and Xvfb's Xinerama stacks its screens at (0, 0). Xvnc makes an output for
//   each screen that a VNC client lays out (DesktopKind::monitorsAsOutputs).
// - A window may stand across two monitors, and off the screen in part.
// - As in WindowsE2eTest: the picture reaches X programs as image/bmp, the shortcut is pressed
//   with the frame focused, and nothing composes the screen.
//
// What only Windows can show (docs/windows.md): monitors of different scales (Wine has one DPI
// for all of them, so a frame never meets a change of scale on its way between two monitors),
// and the desktop window manager's composition, which the copy waits for there.

#include "Desktop.h"
#include "E2e.h"
#include "ExpectedPicture.h"
#include "Pattern.h"
#include "Wine.h"

#include <QDir>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QtMath>

#include <algorithm>
#include <cmath>
#include <optional>

using namespace e2e;

namespace
{

struct Row {
    DesktopKind desktop;
    int logPixels = 96; // Wine's system DPI: the program scales by logPixels / 96
};

const QString kDesktopKey = QStringLiteral("HKCU\\Control Panel\\Desktop");

// A Wine program run to its end, without a display: the registry's tool, for one.
Result wineWithoutDisplay(const QStringList& args)
{
    return run("env", QStringList{ "-u", "DISPLAY", "wine" } + args, 60000);
}

// Stops the prefix's Wine server and every Wine program with it.
void stopWine()
{
    run("wineserver", { "-k" });
    run("wineserver", { "-w" }, 30000);
}

// The prefix's LogPixels under the desktop's key; none when it has none.
std::optional<int> logPixels()
{
    const Result r = wineWithoutDisplay({ "reg", "query", kDesktopKey, "/v", "LogPixels" });
    static const QRegularExpression value(R"(LogPixels\s+REG_DWORD\s+0x([0-9a-fA-F]+))");
    const auto m = value.match(QString::fromUtf8(r.out));
    return m.hasMatch() ? std::optional<int>(m.captured(1).toInt(nullptr, 16)) : std::nullopt;
}

// Sets the prefix's LogPixels, or removes it, with Wine's server stopped before and after; true
// once the prefix holds it so.
bool setLogPixels(std::optional<int> dpi)
{
    stopWine();
    if (dpi) {
        wineWithoutDisplay({ "reg",
                             "add",
                             kDesktopKey,
                             "/v",
                             "LogPixels",
                             "/t",
                             "REG_DWORD",
                             "/d",
                             QString::number(*dpi),
                             "/f" });
    } else {
        wineWithoutDisplay({ "reg", "delete", kDesktopKey, "/v", "LogPixels", "/f" });
    }
    const bool set = logPixels() == dpi;
    stopWine();
    return set;
}

// Wine for one desktop: stopped with the row, whatever happened, so that the next row's Wine
// starts on the next row's display.
struct WineForTheRow {
    ~WineForTheRow() { stopWine(); }
};

// The monitor that holds all of `frame`; an empty rectangle when none does.
QRect monitorHolding(const QRect& frame, const QList<QRect>& monitors)
{
    for (const QRect& m : monitors) {
        if (m.contains(frame)) {
            return m;
        }
    }
    return {};
}

enum class Trigger {
    Button,   // "C"
    Shortcut, // Ctrl+Alt+C, with the frame focused
};

// One row's program on its desktop, and the steps of a user, each of which tells what went
// wrong (empty when all went right).
class Session
{
public:
    Session(Desktop& desktop, Ombrix& ombrix, double scale)
      : desktop_(desktop)
      , ombrix_(ombrix)
      , scale_(scale)
    {
    }

    QRect frame() const { return ombrix_.geometry(); }
    QPoint at(QPoint control) const { return controlAt(frame(), control, scale_); }
    // How far from a pixel asked for a move by the handle may end at this scale: the toolkit
    // moves the window by whole logical pixels.
    int slack() const { return qCeil(scale_) - 1; }

    // The frame's lines as the program draws them: its logical lines, one logical pixel wide
    // (white along the window's edge, black two pixels in), each part's place and size rounded
    // to device pixels, and the desktop between them, seen through the frame. Along the four
    // sides, the handles left out, the screen must show exactly that: not one pixel blended
    // with the desktop, missing or astray.
    QString lines() const
    {
        QString problem;
        const bool drawn = waitFor(
          [&] {
              problem = linesNow();
              return problem.isEmpty();
          },
          5000);
        return drawn ? QString() : problem;
    }

    QString copy(Trigger trigger) const
    {
        const QRect before = frame();
        // A copy that leaves the clipboard as it was cannot pass for one that worked.
        setClipboardText("before the copy");
        if (trigger == Trigger::Button) {
            click(controlAt(before, kButtonC, scale_));
        } else {
            run("xdotool", { "windowactivate", "--sync", ombrix_.windowId() }, 5000);
            pressShortcut(
              "c", [] { return visibleWindow("^(情報|エラー)$").has_value(); }, 10000);
        }
        const auto box = findWindow("^(情報|エラー)$", 10000);
        if (!box) {
            return QString("no confirmation after the copy (%1)")
              .arg(trigger == Trigger::Button ? "C" : "Ctrl+Alt+C");
        }
        const QString title =
          QString::fromUtf8(run("xdotool", { "getwindowname", *box }).out).trimmed();
        if (title != "情報") {
            const QString text = messageText("^エラー$").value_or("(not readable)").simplified();
            dismiss(*box);
            return "an error box: " + text;
        }
        const auto picture = wineClipboardPicture();
        if (!dismissConfirmation()) {
            return "the confirmation did not go away";
        }
        if (!picture) {
            return "no image/bmp on the clipboard";
        }
        if (frame() != before) {
            return QString("the frame went from %1 to %2 with the copy")
              .arg(rectText(before), rectText(frame()));
        }
        return compared(*picture, before);
    }

    // `--save-to FOLDER` of a second Ombrix.exe, carried out by the running one: the file it
    // names holds the picture.
    QString save() const
    {
        const QRect before = frame();
        QTemporaryDir folder;
        const Result r =
          run("wine", { ombrixBinary(), "--save-to", winePath(folder.path()) }, 30000);
        const QStringList names = QDir(folder.path()).entryList(QDir::Files);
        if (r.exitCode != 0 || names.size() != 1) {
            return QString("--save-to: exit code %1, files %2: %3")
              .arg(r.exitCode)
              .arg(names.join(", "), QString::fromUtf8(r.out + r.err).simplified());
        }
        QImage saved;
        if (!saved.load(folder.filePath(names.first()))) {
            return names.first() + " is no picture";
        }
        return compared(saved, before);
    }

    // Dragged by the resize handle, as a hand does: the bottom-right corner follows the pointer
    // (to within a device pixel or two where the scale is fractional: the toolkit sizes the
    // window by logical pixels, each rounded to device pixels).
    QString resizeBy(QPoint by) const
    {
        const QRect from = frame();
        // The resize handle, 30 x 30, stands 4 pixels in from the bottom-right corner.
        const QPoint corner =
          at(QPoint(qRound(from.width() / scale_) - 19, qRound(from.height() / scale_) - 19));
        drag(corner, corner + by, kWineDragStepMs);
        const int sizeSlack = slack() + (scale_ == std::floor(scale_) ? 0 : 1);
        const QSize want = from.size() + QSize(by.x(), by.y());
        const auto right = [&] {
            const QRect now = frame();
            return now.topLeft() == from.topLeft() &&
                   qAbs(now.width() - want.width()) <= sizeSlack &&
                   qAbs(now.height() - want.height()) <= sizeSlack;
        };
        const bool resized = waitFor(right, 5000) && keepsStill(ombrix_) && right();
        return resized
                 ? QString()
                 : QString("dragged by (%1, %2) the resize handle took the frame from %3 to %4")
                     .arg(by.x())
                     .arg(by.y())
                     .arg(rectText(from), rectText(frame()));
    }

private:
    QString compared(const QImage& picture, const QRect& at) const
    {
        const QString diff = comparePictures(
          picture, expectedPicture(at, scale_, desktop_.rootSize(), desktop_.monitors()));
        return diff.isEmpty() ? diff : QString("(frame %1) %2").arg(rectText(at), diff);
    }

    QRect device(int x, int y, int w, int h) const
    {
        return QRect(
          qRound(x * scale_), qRound(y * scale_), qRound(w * scale_), qRound(h * scale_));
    }

    QString linesNow() const
    {
        const QRect f = frame();
        const QImage shot = desktop_.screenPixels(f);
        if (shot.size() != f.size()) {
            return "the frame " + rectText(f) + " could not be read off the screen";
        }
        const int w = qRound(f.width() / scale_);
        const int h = qRound(f.height() / scale_);
        const QRect white[] = { device(0, 0, w, 1),
                                device(0, h - 1, w, 1),
                                device(0, 1, 1, h - 2),
                                device(w - 1, 1, 1, h - 2) };
        const QRect black[] = { device(2, 2, w - 4, 1),
                                device(2, h - 3, w - 4, 1),
                                device(2, 3, 1, h - 6),
                                device(w - 3, 3, 1, h - 6) };
        // The handles, 30 x 30, 2 pixels in from the top-left corner and 4 from the
        // bottom-right, with a device pixel around each for their rounding.
        const QRect handles[] = { device(2, 2, 30, 30).adjusted(-1, -1, 1, 1),
                                  device(w - 34, h - 34, 30, 30).adjusted(-1, -1, 1, 1) };
        const auto within = [](const auto& rects, QPoint p) {
            return std::any_of(
              std::begin(rects), std::end(rects), [p](const QRect& r) { return r.contains(p); });
        };
        // The band along the sides that holds both lines.
        const int band = qRound(4 * scale_);
        int differences = 0;
        QString first;
        for (int y = 0; y < f.height(); ++y) {
            for (int x = 0; x < f.width(); ++x) {
                const QPoint p(x, y);
                const bool inBand =
                  x < band || y < band || x >= f.width() - band || y >= f.height() - band;
                if (!inBand || within(handles, p)) {
                    continue;
                }
                const QPoint onDesktop = f.topLeft() + p;
                const uint32_t want = within(white, p) ? 0xFFFFFFu
                                      : within(black, p)
                                        ? 0u
                                        : testdesk::patternRgb(onDesktop.x(), onDesktop.y());
                const uint32_t got = shot.pixel(x, y) & 0xFFFFFF;
                if (got != want && differences++ == 0) {
                    first = QString("(%1, %2) is %3, expected %4")
                              .arg(x)
                              .arg(y)
                              .arg(got, 6, 16, QChar('0'))
                              .arg(want, 6, 16, QChar('0'));
                }
            }
        }
        return differences == 0 ? QString()
                                : QString("the lines of the frame %1: %2 pixels differ, first %3")
                                    .arg(rectText(f))
                                    .arg(differences)
                                    .arg(first);
    }

    Desktop& desktop_;
    Ombrix& ombrix_;
    double scale_;
};

} // namespace

Q_DECLARE_METATYPE(Row)

class WindowsDesktopsE2eTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void worksOnEveryDesktop_data();
    void worksOnEveryDesktop();
    void cleanupTestCase();

private:
    std::optional<int> logPixelsBefore_;
};

void WindowsDesktopsE2eTest::initTestCase()
{
    QVERIFY2(ombrixBinary().endsWith(".exe"),
             "OMBRIX_E2E_BINARY must name Ombrix.exe: run through scripts/test-windows");
    QVERIFY2(QFile::exists(ombrixBinary()), qPrintable(ombrixBinary()));
    // The test changes the prefix's settings: never those of the user's own ~/.wine.
    QVERIFY2(qEnvironmentVariableIsSet("WINEPREFIX"),
             "WINEPREFIX must name the test's Wine prefix: run through scripts/test-windows");
    // Each row starts an X server of its own.
    const QStringList missing = notInstalled({ "Xvfb",
                                               "Xvnc",
                                               "dbus-daemon",
                                               "openbox",
                                               "xrandr",
                                               "xprop",
                                               "xwininfo",
                                               "xdotool",
                                               "xclip",
                                               "wine",
                                               "wineserver" });
    QVERIFY2(missing.isEmpty(), qPrintable("not installed: " + missing.join(", ")));
    stopWine();
    logPixelsBefore_ = logPixels();
}

void WindowsDesktopsE2eTest::cleanupTestCase()
{
    QVERIFY2(setLogPixels(logPixelsBefore_), "the prefix's LogPixels could not be put back");
}

void WindowsDesktopsE2eTest::worksOnEveryDesktop_data()
{
    QTest::addColumn<Row>("row");
    for (const int dpi : { 96, 120, 144, 192 }) {
        QTest::addRow("%d %%", dpi * 100 / 96) << Row{ DesktopKind{}, dpi };
    }
    const auto monitors = [](const QList<QRect>& list) {
        DesktopKind d;
        d.server = DesktopKind::Server::Xvnc;
        d.size = { 3200, 1080 };
        d.monitors = list;
        d.monitorsAsOutputs = true;
        return d;
    };
    QTest::addRow("two monitors, the larger on the left")
      << Row{ monitors({ QRect(0, 0, 1920, 1080), QRect(1920, 0, 1280, 1024) }), 96 };
    QTest::addRow("two monitors, the smaller on the left")
      << Row{ monitors({ QRect(0, 0, 1280, 1024), QRect(1280, 0, 1920, 1080) }), 96 };
    QTest::addRow("two monitors at 150 %%, the larger on the left")
      << Row{ monitors({ QRect(0, 0, 1920, 1080), QRect(1920, 0, 1280, 1024) }), 144 };
    QTest::addRow("two monitors at 125 %%, the smaller on the left")
      << Row{ monitors({ QRect(0, 0, 1280, 1024), QRect(1280, 0, 1920, 1080) }), 120 };
}

void WindowsDesktopsE2eTest::worksOnEveryDesktop()
{
    QFETCH(Row, row);
    const double scale = row.logPixels / 96.0;
    QElapsedTimer clock;
    clock.start();

    Desktop desktop;
    QVERIFY2(desktop.start(row.desktop), qPrintable(desktop.error()));
    QVERIFY2(setLogPixels(row.logPixels), "Wine's LogPixels could not be set");
    const WineForTheRow wine;
    Ombrix ombrix;
    QVERIFY2(ombrix.start(), "the frame did not appear");
    Session s(desktop, ombrix, scale);
    const QList<QRect> monitors = desktop.monitors();
    const QSize root = desktop.rootSize();

    // Where it starts: 384 x 246 logical pixels at the scale, wholly on a monitor.
    const QSize startSize(qRound(384 * scale), qRound(246 * scale));
    QVERIFY2(waitFor([&] { return s.frame().size() == startSize; }),
             qPrintable(QString("the frame starts as %1, not %2 x %3")
                          .arg(rectText(s.frame()))
                          .arg(startSize.width())
                          .arg(startSize.height())));
    const QRect startMonitor = monitorHolding(s.frame(), monitors);
    QVERIFY2(startMonitor.isValid(), qPrintable("the frame starts at " + rectText(s.frame())));
    QString problem = s.lines();
    QVERIFY2(problem.isEmpty(), qPrintable("where it starts: " + problem));
    problem = s.copy(Trigger::Button);
    QVERIFY2(problem.isEmpty(), qPrintable("C where it starts: " + problem));

    // Moved and resized with the handles on the monitor it starts on.
    QVERIFY(placeByHandle(ombrix, startMonitor.topLeft() + QPoint(311, 207), scale));
    problem = s.resizeBy({ 61, 43 });
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    problem = s.lines();
    QVERIFY2(problem.isEmpty(), qPrintable("resized: " + problem));
    problem = s.copy(Trigger::Shortcut);
    QVERIFY2(problem.isEmpty(), qPrintable("Ctrl+Alt+C, moved and resized: " + problem));

    // Resized with the pointer going over to the monitor on the right (the frame starts on the
    // first one RandR lists, Wine's primary, on the left): the corner follows the pointer there.
    if (monitors.size() > 1) {
        QVERIFY2(startMonitor == monitors[0] && monitors[1].x() == startMonitor.right() + 1,
                 qPrintable("the frame starts on the monitor " + rectText(startMonitor)));
        const QPoint place(monitors[1].x() - 80 - s.frame().width(), startMonitor.y() + 200);
        QVERIFY(placeByHandle(ombrix, place, scale));
        problem = s.resizeBy({ 200, 30 });
        QVERIFY2(problem.isEmpty(), qPrintable("over to the next monitor: " + problem));
        problem = s.copy(Trigger::Shortcut);
        QVERIFY2(problem.isEmpty(),
                 qPrintable("Ctrl+Alt+C, resized over two monitors: " + problem));
    }

    // On every other monitor.
    QRect last = startMonitor;
    for (const QRect& m : monitors) {
        if (m == startMonitor) {
            continue;
        }
        QVERIFY(placeByHandle(ombrix, m.topLeft() + QPoint(211, 157), scale));
        problem = s.copy(Trigger::Shortcut);
        QVERIFY2(problem.isEmpty(), qPrintable("Ctrl+Alt+C on " + rectText(m) + ": " + problem));
        last = m;
    }

    // Over the edges: off the root and off every monitor the picture is black. With two
    // monitors, across the seam and below the lower one's bottom.
    const QSize size = s.frame().size();
    QPoint edge(root.width() - size.width() / 2, root.height() - size.height() / 2);
    if (monitors.size() > 1) {
        const QRect right = monitors[0].x() > monitors[1].x() ? monitors[0] : monitors[1];
        edge.setX(right.x() - size.width() / 2);
    }
    QVERIFY(placeByHandle(ombrix, edge, scale));
    problem = s.copy(Trigger::Shortcut);
    QVERIFY2(problem.isEmpty(), qPrintable("Ctrl+Alt+C over the edge: " + problem));

    // Maximised over the last monitor it was on (Ctrl + click on the move handle), and back.
    QVERIFY(placeByHandle(ombrix, last.topLeft() + QPoint(150, 120), scale));
    const QRect normal = s.frame();
    ctrlClick(s.at(kMoveHandle));
    QVERIFY2(waitFor([&] { return s.frame() == last; }) && keepsStill(ombrix) && s.frame() == last,
             qPrintable(QString("maximised, the frame is %1, not over the monitor %2")
                          .arg(rectText(s.frame()), rectText(last))));
    problem = s.lines();
    QVERIFY2(problem.isEmpty(), qPrintable("maximised: " + problem));
    problem = s.copy(Trigger::Button);
    QVERIFY2(problem.isEmpty(), qPrintable("C, maximised: " + problem));
    ctrlClick(s.at(kMoveHandle));
    QVERIFY2(waitFor([&] { return s.frame() == normal; }) && keepsStill(ombrix) &&
               s.frame() == normal,
             qPrintable(QString("back from maximised, the frame is %1, was %2")
                          .arg(rectText(s.frame()), rectText(normal))));

    problem = s.save();
    QVERIFY2(problem.isEmpty(), qPrintable("--save-to: " + problem));

    QCOMPARE(run("wine", { ombrixBinary(), "--close" }, 30000).exitCode, 0);
    QVERIFY(ombrix.waitFinished(10000));
    QCOMPARE(ombrix.exitCode(), 0);
    QVERIFY2(desktop.stoppedEarly().isEmpty(),
             qPrintable("the desktop's programs ended: " + desktop.stoppedEarly()));
    qInfo("%s: %.1f s", QTest::currentDataTag(), clock.elapsed() / 1000.0);
}

QTEST_GUILESS_MAIN(WindowsDesktopsE2eTest)
#include "WindowsDesktopsE2eTest.moc"
