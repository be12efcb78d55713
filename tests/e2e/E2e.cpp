/*
 * Drives end-to-end tests of a desktop program on an X display by running command-line tools
 * (xdotool, xwininfo, xprop, xclip, ImageMagick's import) through run(), which collects their
 * output, and by polling with waitFor() until a condition holds. Window helpers find windows by
 * title, read their geometry and state, and move the pointer or send keys. Clipboard and
 * screenshot helpers let a test compare what the program copied or drew against testdesk's
 * expected pattern colours. Ombrix copies the program under test into its own folder, sets its
 * environment and permissions, starts it and tracks its frame window by process id; OtherWindow
 * starts a testdesk window and reads its id and key presses from that window's output.
 */
#include "E2e.h"

#include "Pattern.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace e2e
{

Result run(const QString& program, const QStringList& args, int timeoutMs)
{
    QProcess p;
    p.start(program, args);
    Result r;
    // If the tool cannot start, only err is set here, so a caller that checks finished or exitCode
    // sees the failure.
    if (!p.waitForStarted(5000)) {
        r.err = "could not start " + program.toUtf8();
        return r;
    }
    // Closing stdin gives a tool that reads it an end of input at once, instead of a wait until
    // the timeout.
    p.closeWriteChannel();
    // On timeout the tool is killed, but whatever it had written is still returned; finished is
    // not set on this path.
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(1000);
        r.out = p.readAllStandardOutput();
        r.err = p.readAllStandardError();
        return r;
    }
    // finished is true only for a normal exit, so a crashed tool counts as unfinished even though
    // it has an exit code.
    r.finished = p.exitStatus() == QProcess::NormalExit;
    r.exitCode = p.exitCode();
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

bool waitFor(const std::function<bool()>& condition, int timeoutMs)
{
    // The condition is tried before the deadline is checked, so it runs at least once even with a
    // zero timeout; processEvents lets queued Qt events run between the 10 ms pauses.
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        if (condition()) {
            return true;
        }
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents();
        QThread::msleep(10);
    }
}

namespace
{

// xdotool gives up with an X error when a window vanishes while it looks at it (an xclip
// window as the clipboard changes hands, a box closing): such a search is asked again.
Result searchWindows(const QString& nameRegex, bool sync, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        QStringList args{ "search" };
        if (sync) {
            args << "--sync";
        }
        args << "--onlyvisible"
             << "--name" << nameRegex;
        // At least 1 ms is passed, so a spent budget never reaches waitForFinished as zero or a
        // negative wait: with 2000 ms allowed, 1995 ms elapsed leaves 5, and 2003 ms elapsed
        // leaves 1.
        const int left = std::max(timeoutMs - static_cast<int>(clock.elapsed()), 1);
        // Without --sync xdotool answers at once, so it gets a flat 10 s instead of the remaining
        // budget.
        const Result r = run("xdotool", args, sync ? left : 10000);
        // A search is repeated only while it failed with an X error and time is left; any other
        // result, found or not, is returned as it stands.
        if (!r.err.contains("X Error") || clock.elapsed() >= timeoutMs) {
            return r;
        }
        QThread::msleep(10);
    }
}

// The first window that a search found.
std::optional<QString> firstWindow(const Result& r)
{
    if (!r.finished || r.exitCode != 0) {
        return std::nullopt;
    }
    // value(0) yields an empty string when there is no output, which the check below turns into
    // nullopt.
    const QString first = QString::fromUtf8(r.out).split('\n', Qt::SkipEmptyParts).value(0);
    if (first.trimmed().isEmpty()) {
        return std::nullopt;
    }
    return first.trimmed();
}

} // namespace

std::optional<QString> findWindow(const QString& nameRegex, int timeoutMs)
{
    return firstWindow(searchWindows(nameRegex, true, timeoutMs));
}

std::optional<QString> visibleWindow(const QString& nameRegex)
{
    return firstWindow(searchWindows(nameRegex, false, 2000));
}

bool windowGone(const QString& nameRegex, int timeoutMs)
{
    return waitFor(
      [&] {
          const Result r = searchWindows(nameRegex, false, 2000);
          // A search that ended in an X error counts as not gone, so an aborted search is never
          // taken for the window's absence.
          return r.finished && !r.err.contains("X Error") && r.out.trimmed().isEmpty();
      },
      timeoutMs);
}

std::optional<WindowState> windowState(const QString& windowId)
{
    // xwininfo, not xdotool: xdotool counts a window manager's frame offset twice.
    const Result r = run("xwininfo", { "-id", windowId });
    if (!r.finished || r.exitCode != 0) {
        return std::nullopt;
    }
    WindowState s;
    int border = 0;
    for (const QString& line : QString::fromUtf8(r.out).split('\n', Qt::SkipEmptyParts)) {
        // Each line reads as "name: value"; section(':', 1) keeps everything after the first
        // colon, so a value that itself holds colons stays whole.
        const QString name = line.section(':', 0, 0).trimmed();
        const QString value = line.section(':', 1).trimmed();
        if (name == "Absolute upper-left X") {
            s.geometry.moveLeft(value.toInt());
        } else if (name == "Absolute upper-left Y") {
            s.geometry.moveTop(value.toInt());
        } else if (name == "Width") {
            s.geometry.setWidth(value.toInt());
        } else if (name == "Height") {
            s.geometry.setHeight(value.toInt());
        } else if (name == "Map State") {
            s.viewable = value == "IsViewable";
        } else if (name == "Border width") {
            border = value.toInt();
        }
    }
    // xwininfo gives the border's outer corner (bspwm and xmonad draw one on the window).
    s.geometry.translate(border, border);
    // For example, a border of 2 with the corner reported at (100, 50) gives a geometry at (102,
    // 52); width and height are unchanged.
    return s;
}

std::optional<QRect> windowGeometry(const QString& windowId)
{
    const auto s = windowState(windowId);
    return s ? std::optional<QRect>(s->geometry) : std::nullopt;
}

bool viewable(const QString& windowId)
{
    const auto s = windowState(windowId);
    return s && s->viewable;
}

bool minimised(const QString& windowId)
{
    // If xprop fails, its output is empty and the window counts as not minimised.
    return run("xprop", { "-id", windowId, "WM_STATE" }).out.contains("Iconic");
}

namespace
{

// The numbers of a property that xprop prints as "NAME(CARDINAL) = 1, 2, 3".
QList<int> propertyNumbers(const QStringList& xpropArgs)
{
    QList<int> numbers;
    // Only the text after the first '=' is split; no '=' gives an empty list, and an entry that is
    // not a number becomes 0.
    const QString list = QString::fromUtf8(run("xprop", xpropArgs).out).section('=', 1);
    for (const QString& n : list.split(',', Qt::SkipEmptyParts)) {
        numbers << n.trimmed().toInt();
    }
    return numbers;
}

} // namespace

QMargins frameExtents(const QString& windowId)
{
    const QList<int> n = propertyNumbers({ "-id", windowId, "_NET_FRAME_EXTENTS" });
    if (n.size() != 4) {
        return {};
    }
    // _NET_FRAME_EXTENTS lists left, right, top, bottom, while QMargins takes left, top, right,
    // bottom: "1, 2, 30, 4" becomes left 1, top 30, right 2, bottom 4.
    return { n[0], n[2], n[1], n[3] };
}

QString activeWindow()
{
    const Result r = run("xdotool", { "getactivewindow" });
    return QString::fromUtf8(r.out).trimmed();
}

QRect workArea()
{
    const QList<int> n = propertyNumbers({ "-root", "-notype", "_NET_WORKAREA" });
    if (n.size() < 4) {
        return {};
    }
    // _NET_WORKAREA holds four numbers per desktop; only the first four (x, y, width, height) are
    // used.
    return { n[0], n[1], n[2], n[3] };
}

QPoint centredIn(const QRect& area, QSize size)
{
    // Halves round to even, as the program's placement rounds them.
    return { static_cast<int>(std::nearbyint(area.x() + (area.width() - size.width()) / 2.0)),
             static_cast<int>(std::nearbyint(area.y() + (area.height() - size.height()) / 2.0)) };
}

bool composited()
{
    return run(testdeskBinary(), { "composited" }).exitCode == 0;
}

QPoint controlAt(const QRect& frame, QPoint control, double scale)
{
    // The control's offset is scaled and rounded before it is added: frame at (100, 200), control
    // (10, 5) and scale 1.5 give (115, 208), since qRound(7.5) is 8.
    return frame.topLeft() + QPoint(qRound(control.x() * scale), qRound(control.y() * scale));
}

void clickControl(const QRect& frame, QPoint control, int button)
{
    // No scale is passed, so controlAt's default applies.
    click(controlAt(frame, control), button);
}

const QByteArray kAppendedIni =
  "[sKyMoj]\r\ncopi=C\r\nsave=V\r\nzoom=W\r\nmini=S\r\nclos=X\r\n[kii]\r\nfontcolor=-10496\r\n";
const QByteArray kDefaultIni = "[botan]\r\ncolor=-16776961\r\n" + kAppendedIni;

QRect screenRect()
{
    const Result r = run("xdotool", { "getdisplaygeometry" });
    const QStringList parts = QString::fromUtf8(r.out).split(' ', Qt::SkipEmptyParts);
    // getdisplaygeometry prints "width height"; a missing part reads as 0, so a failed call gives
    // an empty rectangle.
    return { 0, 0, parts.value(0).toInt(), parts.value(1).toInt() };
}

int countWindows(const QString& nameRegex)
{
    const Result r = searchWindows(nameRegex, false, 2000);
    // Each output line is one window id; a failed search with no output counts 0.
    return QString::fromUtf8(r.out).split('\n', Qt::SkipEmptyParts).size();
}

QColor glowOnScreen(const QRect& frame)
{
    // The pixel is polled until it no longer matches testdesk's background pattern at that point,
    // i.e. until something is drawn there; if that never happens, the last colour seen is returned
    // anyway.
    const QPoint at = frame.topLeft() + kGlowPixel;
    QColor seen;
    waitFor([&] {
        seen = screenshot(QRect(at, QSize(1, 1))).pixelColor(0, 0);
        // The mask drops alpha, since patternRgb is compared as a plain RGB value.
        return (seen.rgb() & 0xFFFFFF) != testdesk::patternRgb(at.x(), at.y());
    });
    return seen;
}

bool isRed(const QColor& glow)
{
    // Red must exceed both other channels by more than 40: (200, 100, 120) is red, (200, 170, 0)
    // is not.
    return glow.red() > glow.blue() + 40 && glow.red() > glow.green() + 40;
}

bool isBlue(const QColor& glow)
{
    return glow.blue() > glow.red() + 40 && glow.blue() > glow.green() + 40;
}

void pointerTo(int x, int y)
{
    // Not "mousemove --sync": it waits for the pointer to move, forever if it is already there.
    run("xdotool", { "mousemove", QString::number(x), QString::number(y) });
    // The trailing space makes the match exact: "x:10 y:20 " does not match output beginning "x:10
    // y:205".
    const QByteArray there = QString("x:%1 y:%2 ").arg(x).arg(y).toUtf8();
    waitFor([&] { return run("xdotool", { "getmouselocation" }).out.startsWith(there); });
}

void click(int x, int y, int button)
{
    pointerTo(x, y);
    run("xdotool", { "click", QString::number(button) });
}

void click(QPoint at, int button)
{
    click(at.x(), at.y(), button);
}

void ctrlClick(QPoint at)
{
    pointerTo(at.x(), at.y());
    // One xdotool call chains keydown, click and keyup, so Ctrl is held through the click.
    run("xdotool", { "keydown", "ctrl", "click", "1", "keyup", "ctrl" });
}

void drag(QPoint from, QPoint to, int stepMs)
{
    pointerTo(from.x(), from.y());
    run("xdotool", { "mousedown", "1" });
    const int steps = 8;
    for (int i = 1; i <= steps; ++i) {
        QThread::msleep(static_cast<unsigned long>(stepMs));
        // QPoint division rounds each coordinate; from (0, 0) to (80, 16) the first step is (10,
        // 2) and the eighth lands exactly on the target.
        const QPoint p = from + (to - from) * i / steps;
        run("xdotool", { "mousemove", QString::number(p.x()), QString::number(p.y()) });
    }
    // The pause after the last move gives the program time to see the final position before the
    // button is released.
    QThread::msleep(static_cast<unsigned long>(stepMs));
    run("xdotool", { "mouseup", "1" });
}

void key(const QString& keys)
{
    run("xdotool", { "key", keys });
}

bool pressShortcut(const QString& letter, const std::function<bool()>& done, int timeoutMs)
{
    // The keys stay held for the whole wait, and they are released in reverse order whether or not
    // done became true.
    run("xdotool", { "keydown", "ctrl", "alt", letter });
    const bool held = waitFor(done, timeoutMs);
    run("xdotool", { "keyup", letter, "alt", "ctrl" });
    return held;
}

std::optional<QString> pressShortcut(const QString& letter, const QString& nameRegex, int timeoutMs)
{
    std::optional<QString> window;
    pressShortcut(
      letter, [&] { return (window = visibleWindow(nameRegex)).has_value(); }, timeoutMs);
    return window;
}

bool dismiss(const QString& window, const QString& keyName)
{
    return waitFor(
      [&] {
          run("xdotool", { "key", "--window", window, keyName });
          // xdotool presses the key for real when the window has the keyboard, and may not
          // release it when the window vanishes at the press: it must not stay down.
          run("xdotool", { "keyup", keyName });
          // Each round sends the key and allows 500 ms for the window to stop being viewable;
          // rounds repeat for up to 8 s. A window that xwininfo can no longer find also counts as
          // not viewable.
          return waitFor([&] { return !viewable(window); }, 500);
      },
      8000);
}

void typeFileName(const QString& dialog, const QString& path, int delayMs)
{
    // key() sends to whichever window has focus, so the dialog is activated first; Ctrl+A then
    // selects the existing name so the typed path replaces it.
    run("xdotool", { "windowactivate", "--sync", dialog });
    key("ctrl+a");
    run("xdotool", { "type", "--delay", QString::number(delayMs), path });
}

std::optional<QImage> clipboardImage(const QString& target, int timeoutMs)
{
    const Result r = run("xclip", { "-selection", "clipboard", "-o", "-t", target }, timeoutMs);
    if (!r.finished || r.exitCode != 0) {
        return std::nullopt;
    }
    QImage image;
    // loadFromData guesses the format from the bytes; data it cannot read gives nullopt, the same
    // as a missing target.
    if (!image.loadFromData(r.out)) {
        return std::nullopt;
    }
    return image;
}

std::optional<QImage> clipboardPng(int timeoutMs)
{
    return clipboardImage("image/png", timeoutMs);
}

void setClipboardText(const QString& text)
{
    // xclip stays behind to serve the selection; it ends when another program takes it over.
    // It must not keep the test's output open: ctest waits for every holder of that pipe.
    QProcess xclip;
    xclip.setProgram("sh");
    // The text goes in as $0 of the shell script and through printf %s, so quotes, backslashes and
    // percent signs in it are not interpreted and no newline is added.
    xclip.setArguments({ "-c", "printf %s \"$0\" | xclip -selection clipboard -i", text });
    xclip.setStandardOutputFile(QProcess::nullDevice());
    xclip.setStandardErrorFile(QProcess::nullDevice());
    xclip.startDetached();
    // Returns only once the clipboard reads back exactly the text, so the next step does not race
    // with the detached xclip.
    waitFor([&] {
        const Result r = run("xclip", { "-selection", "clipboard", "-o" });
        return r.finished && QString::fromUtf8(r.out) == text;
    });
}

QByteArray clipboardTargets()
{
    return run("xclip", { "-selection", "clipboard", "-o", "-t", "TARGETS" }).out;
}

QImage screenshot(const QRect& area)
{
    const QString crop =
      QString("%1x%2+%3+%4").arg(area.width()).arg(area.height()).arg(area.x()).arg(area.y());
    // The crop has the form WIDTHxHEIGHT+X+Y, and png:- writes the image to stdout; if import
    // fails, the image stays null and so does the converted result.
    const Result r = run("import", { "-silent", "-window", "root", "-crop", crop, "png:-" });
    QImage image;
    image.loadFromData(r.out, "PNG");
    return image.convertToFormat(QImage::Format_RGB32);
}

QString comparePicture(const QImage& picture,
                       int left,
                       int top,
                       const std::function<uint32_t(int, int)>& expected)
{
    // The picture is compared in ARGB32 with alpha forced to opaque on the expected side, so only
    // RGB differences count.
    const QImage img = picture.convertToFormat(QImage::Format_ARGB32);
    int differences = 0;
    QString first;
    for (int y = 0; y < img.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
        for (int x = 0; x < img.width(); ++x) {
            // Expected colours take screen coordinates (left + x, top + y), while the report below
            // gives the picture's own coordinates.
            const uint32_t want = expected(left + x, top + y) | 0xFF000000u;
            if (line[x] != want) {
                if (differences++ == 0) {
                    first = QString("pixel (%1, %2) is %3, expected %4")
                              .arg(x)
                              .arg(y)
                              .arg(line[x], 8, 16, QChar('0'))
                              .arg(want, 8, 16, QChar('0'));
                }
            }
        }
    }
    // An empty string means every pixel matched; callers treat any text as a failure message.
    if (differences == 0) {
        return {};
    }
    return QString("%1 of %2 pixels differ; first: %3")
      .arg(differences)
      .arg(img.width() * img.height())
      .arg(first);
}

QRect pictureArea(const QRect& frame)
{
    // The area is inset by 2 on the left and 3 at the top, and is 4 smaller in each size.
    return { frame.x() + 2, frame.y() + 3, frame.width() - 4, frame.height() - 4 };
}

QString compareCopy(const QImage& picture, const QRect& frame)
{
    const QRect area = pictureArea(frame);
    const QSize size = area.size();
    if (picture.size() != size) {
        return QString("the picture is %1 x %2, expected %3 x %4")
          .arg(picture.width())
          .arg(picture.height())
          .arg(size.width())
          .arg(size.height());
    }
    const QRect screen = screenRect();
    return comparePicture(picture, area.x(), area.y(), [&](int x, int y) {
        // Pixels that fall outside the screen, as when the frame is partly off it, are expected to
        // be black.
        return screen.contains(x, y) ? testdesk::patternRgb(x, y) : 0u;
    });
}

QString copyByShortcutProblem(const QRect& frame)
{
    const auto box = pressShortcut("c", "^情報$");
    if (!box) {
        return "Ctrl+Alt+C brought no confirmation";
    }
    // The clipboard is read while the confirmation is still open, before dismissing it; a box that
    // will not close is reported ahead of a missing picture.
    const auto picture = clipboardPng();
    if (!dismiss(*box)) {
        return "the confirmation did not go away";
    }
    if (!picture) {
        return "no image/png on the clipboard";
    }
    return compareCopy(*picture, frame);
}

std::optional<QByteArray> fileBytes(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    return f.readAll();
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    // True only if the file opened and every byte was written.
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

void removeDeadXServerFiles(int number, qint64 serverPid)
{
    if (number < 0) {
        return;
    }
    const QString lock = QString("/tmp/.X%1-lock").arg(number);
    QFile lockFile(lock);
    // The lock file is removed only if it names the given server process, so a lock held by
    // another server stays.
    if (lockFile.open(QIODevice::ReadOnly) &&
        lockFile.readAll().trimmed().toLongLong() == serverPid) {
        lockFile.close();
        QFile::remove(lock);
    }
    const QByteArray socketPath = QString("/tmp/.X11-unix/X%1").arg(number).toLocal8Bit();
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // The address is zeroed and at most size - 1 bytes are copied, so the path always ends with a
    // terminating zero.
    std::strncpy(address.sun_path, socketPath.constData(), sizeof address.sun_path - 1);
    const int probe = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (probe < 0) {
        return;
    }
    // Only a refused connection, meaning the socket file exists with no listener, leads to the
    // unlink; any other failure leaves the file.
    const bool refused =
      ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
      errno == ECONNREFUSED;
    ::close(probe);
    if (refused) {
        ::unlink(socketPath.constData());
    }
}

QString ombrixBinary()
{
    const QString other = qEnvironmentVariable("OMBRIX_E2E_BINARY");
    // An empty variable counts as unset and the built-in path is used.
    return other.isEmpty() ? QStringLiteral(OMBRIX_BINARY) : other;
}

QString testdeskBinary()
{
    return QStringLiteral(TESTDESK_BINARY);
}

QStringList notInstalled(const QStringList& programs)
{
    QStringList missing;
    for (const QString& program : programs) {
        if (QStandardPaths::findExecutable(program).isEmpty()) {
            missing << program;
        }
    }
    return missing;
}

Ombrix::Ombrix()
{
    // Merged channels put the program's stderr into the same stream as its stdout.
    process_.setProcessChannelMode(QProcess::MergedChannels);
}

Ombrix::~Ombrix()
{
    // A running program is killed, with up to 3 s to finish, before the folder's permissions are
    // reset.
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished(3000);
    }
    // Writable again, so that the folder can be removed.
    QFile::setPermissions(dir_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

qint64 processStatusKb(qint64 pid, const QByteArray& field)
{
    QFile status(QString("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field)) {
            bool ok = false;
            // For a line such as "VmRSS:   1234 kB", a field of "VmRSS:" yields 1234; the field
            // must include the colon, since without it the leftover ":" fails to parse and -1 is
            // returned.
            const qint64 kb = line.mid(field.size()).trimmed().split(' ').value(0).toLongLong(&ok);
            return ok ? kb : -1;
        }
    }
    return -1;
}

std::optional<QString> messageText(const QString& titleRegex, int timeoutMs)
{
    const auto box = findWindow(titleRegex, timeoutMs);
    if (!box) {
        return std::nullopt;
    }
    return copiedText([&] {
        // If activation fails, the box is given keyboard focus directly so that Ctrl+C reaches it.
        if (run("xdotool", { "windowactivate", "--sync", *box }).exitCode != 0) {
            run("xdotool", { "windowfocus", "--sync", *box }, 3000);
        }
        key("ctrl+c");
    });
}

std::optional<QString> copiedText(const std::function<void()>& copy, int timeoutMs)
{
    // The clipboard is seeded with "-", so the old content is never taken for the copy; text that
    // is itself "-" or empty is never accepted and runs into the timeout.
    setClipboardText("-");
    copy();
    QString text;
    const bool copied = waitFor(
      [&] {
          const Result r = run("xclip", { "-selection", "clipboard", "-o" });
          text = QString::fromUtf8(r.out);
          return text != "-" && !text.isEmpty();
      },
      timeoutMs);
    if (!copied) {
        return std::nullopt;
    }
    return text;
}

std::optional<QByteArray> Ombrix::iniBytes() const
{
    return fileBytes(iniPath());
}

bool Ombrix::start(const StartOptions& options)
{
    // The Windows build runs under Wine (its prefix and settings come from the environment).
    const bool windows = ombrixBinary().endsWith(".exe", Qt::CaseInsensitive);
    const QString binary = options.installed.isEmpty()
                             ? dir_.filePath(windows ? "Ombrix.exe" : "Ombrix")
                             : options.installed;
    // An existing file is not copied over, so a second start, or a given installed path, reuses
    // what is there.
    if (!QFile::exists(binary) && !QFile::copy(ombrixBinary(), binary)) {
        return false;
    }
    // The ini is written before any permissions change below, which could otherwise block the
    // write.
    if (options.ini && !writeFile(iniPath(), *options.ini)) {
        return false;
    }
    QString program = windows ? QStringLiteral("wine") : binary;
    QStringList args;
    if (windows) {
        args << binary;
    }
    // Qt's own settings (the save dialog's history, written as the program ends) stay in the
    // folder: in the user's shared ~/.config, one program killed while it held that file's lock
    // makes every other one wait 30 s on its way out.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString configHome = dir_.filePath("config");
    if (!QDir().mkpath(configHome)) {
        return false;
    }
    env.insert("XDG_CONFIG_HOME", configHome);
    for (const auto& [name, value] : options.env) {
        env.insert(name, value);
    }
    if (options.asOrdinaryUser && geteuid() == 0) {
        // nobody owns the folder, so only the permissions below stand in its way.
        for (const QString& p : { dir_.path(), binary, iniPath(), configHome }) {
            // The chown to uid and gid 65534 applies only to paths that exist; any failure stops
            // the start.
            if (QFile::exists(p) && chown(QFile::encodeName(p).constData(), 65534, 65534) != 0) {
                return false;
            }
        }
        program = "setpriv";
        args = { "--reuid=65534", "--regid=65534", "--clear-groups", "--", binary };
        env.insert("HOME", dir_.path());
        env.remove("XDG_RUNTIME_DIR");
    }
    process_.setProcessEnvironment(env);
    // The folder is first made readable and searchable for everyone, so the lowered user can reach
    // the binary; the read-only options below then narrow this.
    QFile::setPermissions(dir_.path(),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                            QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                            QFile::ExeOther);
    if (options.iniReadOnly) {
        QFile::setPermissions(iniPath(), QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
    }
    if (options.iniUnreadable) {
        // An empty permission set leaves no one able to read or write the ini.
        QFile::setPermissions(iniPath(), QFile::Permissions());
    }
    if (options.configHomeReadOnly) {
        QFile::setPermissions(configHome,
                              QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup |
                                QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    }
    if (options.folderReadOnly) {
        QFile::setPermissions(dir_.path(),
                              QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup |
                                QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    }
    process_.setWorkingDirectory(dir_.path());
    process_.start(program, args);
    if (!process_.waitForStarted(5000)) {
        return false;
    }
    // Our own instance's frame (xdotool matches any of the conditions unless told all: another
    // program's frame would do). setpriv runs the program in its own process, so the frame's
    // process id is the one we started either way.
    return waitFor(
      [&] {
          windowId_ = findFrame();
          return !windowId_.isEmpty();
      },
      10000);
}

QString visibleWindowOf(qint64 pid, const QString& nameRegex)
{
    // Every condition must hold (xdotool matches any one of them unless told all).
    const Result r = run(
      "xdotool",
      { "search", "--all", "--onlyvisible", "--pid", QString::number(pid), "--name", nameRegex });
    return QString::fromUtf8(r.out).split('\n', Qt::SkipEmptyParts).value(0).trimmed();
}

QString Ombrix::findFrame() const
{
    // An empty string means the process has no visible frame at this moment.
    return visibleWindowOf(process_.processId(), "^Form1$");
}

QRect Ombrix::geometry() const
{
    // When the stored id no longer resolves and the program still runs, the frame is searched for
    // again and its new id adopted; an empty rectangle means neither worked.
    if (const auto geometry = windowGeometry(windowId_)) {
        return *geometry;
    }
    if (!running()) {
        return QRect();
    }
    const QString found = findFrame();
    if (found.isEmpty() || found == windowId_) {
        return QRect();
    }
    qWarning("the frame's window %s is gone; its window now is %s",
             qPrintable(windowId_),
             qPrintable(found));
    windowId_ = found;
    return windowGeometry(windowId_).value_or(QRect());
}

bool Ombrix::moveTo(int x, int y)
{
    const QPoint target(x, y);
    const QPoint from = geometry().topLeft();
    run("xdotool", { "windowmove", "--sync", windowId_, QString::number(x), QString::number(y) });
    // Done once the window stands there, or has gone somewhere else (where the manager put it).
    if (!waitFor(
          [&] {
              const QPoint now = geometry().topLeft();
              // The first wait ends when the window is at the target or has moved anywhere at all;
              // a window that stays where it was for 2 s makes moveTo fail.
              return now == target || now != from;
          },
          2000)) {
        return false;
    }
    if (waitFor([&] { return geometry().topLeft() == target; }, 100)) {
        return true;
    }
    // A window manager that puts the window below its title bar (awesome), or inside its
    // border, places the frame where asked: asked once more, less that offset.
    const QPoint offset = geometry().topLeft() - target;
    // For example, asked for (100, 100), the frame lands at (100, 120); the offset (0, 20) makes
    // the second request (100, 80), which places it at (100, 100).
    const QPoint asked = target - offset;
    run("xdotool",
        { "windowmove",
          "--sync",
          windowId_,
          QString::number(asked.x()),
          QString::number(asked.y()) });
    return waitFor([&] { return geometry().topLeft() == target; });
}

bool Ombrix::waitFinished(int timeoutMs)
{
    // A program that has already stopped counts as finished at once.
    return process_.state() == QProcess::NotRunning || process_.waitForFinished(timeoutMs);
}

OtherWindow::~OtherWindow()
{
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished(3000);
    }
}

bool OtherWindow::start(const QRect& where)
{
    process_.start(testdeskBinary(),
                   { "window",
                     QString::number(where.x()),
                     QString::number(where.y()),
                     QString::number(where.width()),
                     QString::number(where.height()) });
    if (!process_.waitForStarted(5000)) {
        return false;
    }
    const bool ready = waitFor([&] {
        // Output is gathered in buffer_ until "ready" appears, so lines read here stay available
        // to presses().
        process_.waitForReadyRead(10);
        buffer_ += process_.readAllStandardOutput();
        return buffer_.contains("ready");
    });
    if (!ready) {
        return false;
    }
    const int at = buffer_.indexOf("ready ");
    // From "ready 0x1200003\n" with at 0, the id is mid(6, 15 - 0 - 6), i.e. the 9 characters
    // "0x1200003".
    windowId_ = QString::fromUtf8(buffer_.mid(at + 6, buffer_.indexOf('\n', at) - at - 6));
    // Placed where we asked and painted, as a user would see it (the test keeps the window's
    // top-left corner clear of anything drawn above it).
    const QRect corner(where.topLeft(), QSize(3, 3));
    // Start succeeds only when the window has exactly the asked geometry and its 3 x 3 top-left
    // corner shows testdesk's window colours on screen.
    return waitFor([&] {
        return geometry() == where &&
               comparePicture(screenshot(corner), where.x(), where.y(), testdesk::windowRgb)
                 .isEmpty();
    });
}

QRect OtherWindow::geometry() const
{
    return windowGeometry(windowId_).value_or(QRect());
}

QStringList OtherWindow::presses()
{
    process_.waitForReadyRead(10);
    buffer_ += process_.readAllStandardOutput();
    QStringList result;
    // buffer_ is never cleared here, so each call returns every "press " line received since
    // start, not only new ones.
    for (const QByteArray& line : buffer_.split('\n')) {
        if (line.startsWith("press ")) {
            result << QString::fromUtf8(line.mid(6));
        }
    }
    return result;
}

} // namespace e2e
