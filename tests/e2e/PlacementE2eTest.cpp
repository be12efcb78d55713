// Placement by hand with real X input, unscaled and scaled: the arrow keys on the focused frame
// move it by screen pixels and resize it, which the copy then shows to the pixel; and while a
// handle is held, the readout beside the pointer names the picture area in screen pixels, stays
// off the picture, and goes at the release.

#include "E2e.h"
#include "Pattern.h"

#include <QScopeGuard>
#include <QTest>
#include <QtMath>

using namespace e2e;

namespace
{

// The picture area that the frame's window at `frame` (device pixels) frames at `scale`: the
// window's logical size is its size over the scale, the picture lies 2 across and 3 down
// within it, 4 narrower and 4 lower, each rounded to device pixels.
QRect pictureFor(const QRect& frame, double scale)
{
    const int w = qRound(frame.width() / scale);
    const int h = qRound(frame.height() / scale);
    return { frame.x() + qRound(2 * scale),
             frame.y() + qRound(3 * scale),
             qRound((w - 4) * scale),
             qRound((h - 4) * scale) };
}

QString rectText(const QRect& r)
{
    return QString("%1x%2+%3+%4").arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y());
}

QString readoutText(const QRect& picture)
{
    return QString("%1, %2  %3 \u00D7 %4")
      .arg(picture.x())
      .arg(picture.y())
      .arg(picture.width())
      .arg(picture.height());
}

// The readout of a program of ours on the screen: its name is its text.
const QString kReadoutName = QStringLiteral("^-?[0-9]+, -?[0-9]+  [0-9]+ ");

std::optional<QString> readoutWindow(const Ombrix& ombrix)
{
    const QString window = visibleWindowOf(ombrix.pid(), kReadoutName);
    return window.isEmpty() ? std::nullopt : std::optional<QString>(window);
}

QString windowName(const QString& window)
{
    return QString::fromUtf8(run("xdotool", { "getwindowname", window }).out).trimmed();
}

// Copies by "C" as a user does and compares the picture with the desktop at `picture`: empty
// when they are the same, pixel for pixel.
QString copyProblem(const QRect& frame, double scale, const QRect& picture)
{
    setClipboardText("before the copy");
    click(controlAt(frame, kButtonC, scale));
    std::optional<QString> box;
    if (!waitFor([&] { return (box = visibleWindow("^(情報|エラー)$")).has_value(); }, 8000)) {
        return "no confirmation after the copy";
    }
    const auto copied = clipboardPng();
    const QString title = windowName(*box);
    if (!dismiss(*box)) {
        return "the confirmation did not go away";
    }
    if (title != "情報") {
        return "an error box instead of the confirmation";
    }
    if (!copied) {
        return "no image/png on the clipboard";
    }
    if (copied->size() != picture.size()) {
        return QString("the copy is %1 x %2, the picture area %3")
          .arg(copied->width())
          .arg(copied->height())
          .arg(rectText(picture));
    }
    return comparePicture(*copied, picture.x(), picture.y(), testdesk::patternRgb);
}

struct Scale {
    QString variable; // QT_SCALE_FACTOR; empty: not set
    double factor = 1;
};

const Scale kScales[] = { { QString(), 1 }, { "1.5", 1.5 }, { "2", 2 } };

QString scaleName(const Scale& s)
{
    return s.variable.isEmpty() ? QString("unscaled") : "scale " + s.variable;
}

bool startScaled(Ombrix& ombrix, const Scale& scale)
{
    StartOptions options;
    if (!scale.variable.isEmpty()) {
        options.env << qMakePair(QString("QT_SCALE_FACTOR"), scale.variable);
    }
    return ombrix.start(options);
}

// Gives the frame the keyboard as a user does: a click on its move handle.
bool focusFrame(Ombrix& ombrix, double scale)
{
    click(controlAt(ombrix.geometry(), kMoveHandle, scale));
    return waitFor([&] { return activeWindow() == ombrix.windowId(); });
}

} // namespace

Q_DECLARE_METATYPE(Scale)

class PlacementE2eTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void arrowKeys_data();
    void arrowKeys();
    void readoutWhileAHandleIsHeld_data();
    void readoutWhileAHandleIsHeld();
    void copyWhileAHandleIsHeld_data();
    void copyWhileAHandleIsHeld();
    void dragsKeepWhatTheKeysPlaced_data();
    void dragsKeepWhatTheKeysPlaced();
};

void PlacementE2eTest::initTestCase()
{
    QVERIFY2(qEnvironmentVariableIsSet("DISPLAY"),
             "these tests drive a real X server: run them through scripts/test");
    QCOMPARE(run(testdeskBinary(), { "root" }).exitCode, 0);
}

void PlacementE2eTest::arrowKeys_data()
{
    QTest::addColumn<Scale>("scale");
    QTest::addColumn<QString>("keys");  // as xdotool names them, pressed in turn
    QTest::addColumn<QPoint>("move");   // of the picture area, in screen pixels
    QTest::addColumn<QPoint>("resize"); // at least, in screen pixels
    for (const Scale& s : kScales) {
        const QString n = scaleName(s);
        QTest::addRow("%s: Right", qPrintable(n)) << s << "Right" << QPoint(1, 0) << QPoint();
        QTest::addRow("%s: Up", qPrintable(n)) << s << "Up" << QPoint(0, -1) << QPoint();
        QTest::addRow("%s: Ctrl+Left", qPrintable(n))
          << s << "ctrl+Left" << QPoint(-10, 0) << QPoint();
        QTest::addRow("%s: Ctrl+Down", qPrintable(n))
          << s << "ctrl+Down" << QPoint(0, 10) << QPoint();
        QTest::addRow("%s: Left three times", qPrintable(n))
          << s << "Left Left Left" << QPoint(-3, 0) << QPoint();
        QTest::addRow("%s: Shift+Right", qPrintable(n))
          << s << "shift+Right" << QPoint() << QPoint(1, 0);
        QTest::addRow("%s: Shift+Up", qPrintable(n))
          << s << "shift+Up" << QPoint() << QPoint(0, -1);
        QTest::addRow("%s: Ctrl+Shift+Down", qPrintable(n))
          << s << "ctrl+shift+Down" << QPoint() << QPoint(0, 10);
        QTest::addRow("%s: Ctrl+Shift+Left", qPrintable(n))
          << s << "ctrl+shift+Left" << QPoint() << QPoint(-10, 0);
        QTest::addRow("%s: Shift+Right three times", qPrintable(n))
          << s << "shift+Right shift+Right shift+Right" << QPoint() << QPoint(3, 0);
    }
}

void PlacementE2eTest::arrowKeys()
{
    QFETCH(Scale, scale);
    QFETCH(QString, keys);
    QFETCH(QPoint, move);
    QFETCH(QPoint, resize);
    Ombrix ombrix;
    QVERIFY(startScaled(ombrix, scale));
    QVERIFY(ombrix.moveTo(301, 203));
    QVERIFY2(focusFrame(ombrix, scale.factor), "the frame did not take the keyboard");
    const QRect before = pictureFor(ombrix.geometry(), scale.factor);

    const QStringList presses = keys.split(' ');
    run("xdotool", QStringList{ "key", "--delay", "30" } + presses);
    // Each press goes as far as asked: exactly, where the scale shows every screen pixel; to
    // the next size it can show where it does not (at 200 % every other one; at 150 % the
    // toolkit also asks the window manager for frame sizes in steps of two screen pixels).
    const auto resizedAsAsked = [&](int got, int asked, int presses) {
        if (scale.factor == 1 || asked == 0) {
            return got == asked;
        }
        const int slack = presses * (scale.factor == 2 ? 1 : 2);
        return asked > 0 ? got >= asked && got <= asked + slack
                         : got <= asked && got >= asked - slack;
    };
    QRect after;
    const bool placed = waitFor([&] {
        after = pictureFor(ombrix.geometry(), scale.factor);
        return after.topLeft() - before.topLeft() == move &&
               resizedAsAsked(after.width() - before.width(), resize.x(), presses.size()) &&
               resizedAsAsked(after.height() - before.height(), resize.y(), presses.size());
    });
    QVERIFY2(placed,
             qPrintable(QString("%1 took the picture area from %2 to %3")
                          .arg(keys, rectText(before), rectText(after))));
    // And it stays there: nothing comes after the last press.
    QTest::qWait(300);
    QCOMPARE(rectText(pictureFor(ombrix.geometry(), scale.factor)), rectText(after));

    // What a copy takes is that area, pixel for pixel.
    const QString problem = copyProblem(ombrix.geometry(), scale.factor, after);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

void PlacementE2eTest::readoutWhileAHandleIsHeld_data()
{
    QTest::addColumn<Scale>("scale");
    QTest::addColumn<bool>("resizeHandle");
    QTest::addColumn<QPoint>("frameAt"); // device pixels; (-1, -1): flush with the bottom-right
    QTest::addColumn<QPoint>("drag");    // device pixels
    for (const Scale& s : kScales) {
        const QString n = scaleName(s);
        QTest::addRow("%s: move handle", qPrintable(n))
          << s << false << QPoint(300, 200) << QPoint(47, 31);
        QTest::addRow("%s: resize handle", qPrintable(n))
          << s << true << QPoint(300, 200) << QPoint(47, 31);
        // No room on the side away from the picture: the readout goes where there is.
        QTest::addRow("%s: move handle, frame in the top-left corner", qPrintable(n))
          << s << false << QPoint(0, 0) << QPoint(3, 3);
        QTest::addRow("%s: resize handle, frame in the bottom-right corner", qPrintable(n))
          << s << true << QPoint(-1, -1) << QPoint(-3, -3);
    }
}

void PlacementE2eTest::readoutWhileAHandleIsHeld()
{
    QFETCH(Scale, scale);
    QFETCH(bool, resizeHandle);
    QFETCH(QPoint, frameAt);
    QFETCH(QPoint, drag);
    const double s = scale.factor;
    Ombrix ombrix;
    QVERIFY(startScaled(ombrix, scale));
    const QRect screen = screenRect();
    if (frameAt == QPoint(-1, -1)) {
        const QSize size = ombrix.geometry().size();
        frameAt = QPoint(screen.width() - size.width(), screen.height() - size.height());
    }
    QVERIFY(ombrix.moveTo(frameAt.x(), frameAt.y()));
    const QRect start = ombrix.geometry();
    const QPoint grip =
      resizeHandle
        ? controlAt(
            start, QPoint(qRound(start.width() / s) - 19, qRound(start.height() / s) - 19), s)
        : controlAt(start, kMoveHandle, s);

    pointerTo(grip.x(), grip.y());
    run("xdotool", { "mousedown", "1" });
    auto released = qScopeGuard([] { run("xdotool", { "mouseup", "1" }); });
    // Before the pointer moves, and after each of its moves.
    for (const QPoint pointer : { grip, grip + drag / 2, grip + drag }) {
        if (pointer != grip) {
            run("xdotool",
                { "mousemove", QString::number(pointer.x()), QString::number(pointer.y()) });
        }
        std::optional<QString> window;
        QString name, expected;
        const bool named = waitFor([&] {
            window = readoutWindow(ombrix);
            expected = readoutText(pictureFor(ombrix.geometry(), s));
            return window && (name = windowName(*window)) == expected;
        });
        QVERIFY2(
          named,
          qPrintable(window
                       ? QString("the readout says \"%1\", the frame is at %2").arg(name, expected)
                       : QString("no readout while the handle is held")));
        const QRect shown = windowGeometry(*window).value_or(QRect());
        const QRect picture = pictureFor(ombrix.geometry(), s);
        QVERIFY2(!shown.intersects(picture),
                 qPrintable(QString("the readout at %1 lies over the picture area %2")
                              .arg(rectText(shown), rectText(picture))));
        QVERIFY2(screen.contains(shown), qPrintable("the readout at " + rectText(shown)));
        // Beside the pointer, where the screen leaves room.
        if (frameAt == QPoint(300, 200)) {
            const int reach = qRound(40 * s);
            QVERIFY2(shown.adjusted(-reach, -reach, reach, reach).contains(pointer),
                     qPrintable(QString("the readout at %1 is far from the pointer at %2, %3")
                                  .arg(rectText(shown))
                                  .arg(pointer.x())
                                  .arg(pointer.y())));
        }
        // Drawn on the screen: most of it is not the desktop.
        const QImage look = screenshot(shown);
        int desktop = 0;
        for (int y = 0; y < look.height(); ++y) {
            for (int x = 0; x < look.width(); ++x) {
                desktop += (look.pixel(x, y) & 0xFFFFFF) ==
                           testdesk::patternRgb(shown.x() + x, shown.y() + y);
            }
        }
        QVERIFY2(desktop * 10 < look.width() * look.height(),
                 qPrintable(QString("%1 of the readout's pixels show the desktop").arg(desktop)));
        // The drag goes on undisturbed, the frame keeps the keyboard.
        QCOMPARE(activeWindow(), ombrix.windowId());
    }
    const QRect held = ombrix.geometry();
    QVERIFY2(held != start || drag.isNull(), "the drag did not move or resize the frame");

    released.dismiss();
    run("xdotool", { "mouseup", "1" });
    QVERIFY2(waitFor([&] { return !readoutWindow(ombrix); }),
             "the readout stayed after the release");
    // Nothing else of ours is left on the screen: the frame alone.
    const Result mine =
      run("xdotool", { "search", "--onlyvisible", "--pid", QString::number(ombrix.pid()) });
    QCOMPARE(QString::fromUtf8(mine.out).split('\n', Qt::SkipEmptyParts),
             QStringList{ ombrix.windowId() });
    QCOMPARE(ombrix.geometry(), held);
}

void PlacementE2eTest::copyWhileAHandleIsHeld_data()
{
    QTest::addColumn<Scale>("scale");
    for (const Scale& s : kScales) {
        QTest::addRow("%s", qPrintable(scaleName(s))) << s;
    }
}

void PlacementE2eTest::copyWhileAHandleIsHeld()
{
    // The copy by the shortcut with the move handle held: the picture holds the desktop alone,
    // neither the frame nor the readout beside it. Its message takes the mouse from the handle,
    // and the hold ends with it: nothing of the readout stays.
    QFETCH(Scale, scale);
    Ombrix ombrix;
    QVERIFY(startScaled(ombrix, scale));
    QVERIFY(ombrix.moveTo(300, 200));
    const QPoint grip = controlAt(ombrix.geometry(), kMoveHandle, scale.factor);
    pointerTo(grip.x(), grip.y());
    run("xdotool", { "mousedown", "1" });
    auto released = qScopeGuard([] { run("xdotool", { "mouseup", "1" }); });
    run("xdotool", { "mousemove", QString::number(grip.x() + 40), QString::number(grip.y() + 30) });
    QVERIFY2(waitFor([&] { return readoutWindow(ombrix).has_value(); }), "no readout");
    const QRect frame = ombrix.geometry();

    setClipboardText("before the copy");
    const auto box = pressShortcut("c", "^情報$");
    QVERIFY2(box, "Ctrl+Alt+C brought no confirmation");
    const auto copied = clipboardPng();
    QVERIFY(dismiss(*box));
    QVERIFY2(copied, "no image/png on the clipboard");
    const QRect picture = pictureFor(frame, scale.factor);
    QCOMPARE(copied->size(), picture.size());
    const QString diff = comparePicture(*copied, picture.x(), picture.y(), testdesk::patternRgb);
    QVERIFY2(diff.isEmpty(), qPrintable(diff));

    QVERIFY2(waitFor([&] { return !readoutWindow(ombrix); }), "the readout stayed");
    run("xdotool", { "mousemove", QString::number(grip.x() + 60), QString::number(grip.y() + 50) });
    released.dismiss();
    run("xdotool", { "mouseup", "1" });
    QTest::qWait(200);
    const Result mine =
      run("xdotool", { "search", "--onlyvisible", "--pid", QString::number(ombrix.pid()) });
    QCOMPARE(QString::fromUtf8(mine.out).split('\n', Qt::SkipEmptyParts),
             QStringList{ ombrix.windowId() });
}

void PlacementE2eTest::dragsKeepWhatTheKeysPlaced_data()
{
    QTest::addColumn<Scale>("scale");
    for (const Scale& s : kScales) {
        QTest::addRow("%s", qPrintable(scaleName(s))) << s;
    }
}

void PlacementE2eTest::dragsKeepWhatTheKeysPlaced()
{
    // Placed by a screen pixel that is no whole logical pixel (at 150 % and 200 %), the frame
    // stays on it through the drags that follow: a resize keeps the top-left corner where it
    // is, a move goes as far as the pointer (which the toolkit tells in logical pixels: to a
    // screen pixel, scaled).
    QFETCH(Scale, scale);
    const double s = scale.factor;
    Ombrix ombrix;
    QVERIFY(startScaled(ombrix, scale));
    QVERIFY(ombrix.moveTo(300, 200));
    QVERIFY2(focusFrame(ombrix, s), "the frame did not take the keyboard");
    const QRect first = pictureFor(ombrix.geometry(), s);
    run("xdotool", { "key", "--delay", "30", "Right", "Down" });
    QVERIFY(waitFor([&] { return pictureFor(ombrix.geometry(), s) == first.translated(1, 1); }));

    const QRect before = ombrix.geometry();
    const QPoint corner = controlAt(
      before, QPoint(qRound(before.width() / s) - 19, qRound(before.height() / s) - 19), s);
    drag(corner, corner + QPoint(40, 30));
    // Each side as far as the pointer went, or the next size the window manager takes.
    const int slack = s == 1 ? 0 : 2;
    QRect resized;
    const bool resizedRight = waitFor([&] {
        resized = pictureFor(ombrix.geometry(), s);
        const QSize grown = resized.size() - first.size();
        return resized.topLeft() == first.topLeft() + QPoint(1, 1) &&
               qAbs(grown.width() - 40) <= slack && qAbs(grown.height() - 30) <= slack;
    });
    QVERIFY2(resizedRight,
             qPrintable(QString("resized by the handle from %1 to %2")
                          .arg(rectText(first.translated(1, 1)), rectText(resized))));

    const QPoint grip = controlAt(ombrix.geometry(), kMoveHandle, s);
    drag(grip, grip + QPoint(37, 23));
    const int near = qCeil(s) - 1;
    const auto movedRight = [&] {
        const QRect now = pictureFor(ombrix.geometry(), s);
        const QPoint by = now.topLeft() - resized.topLeft();
        return now.size() == resized.size() && qAbs(by.x() - 37) <= near &&
               qAbs(by.y() - 23) <= near;
    };
    QVERIFY2(waitFor(movedRight),
             qPrintable(QString("moved by the handle from %1 to %2")
                          .arg(rectText(resized), rectText(pictureFor(ombrix.geometry(), s)))));
    const QString problem = copyProblem(ombrix.geometry(), s, pictureFor(ombrix.geometry(), s));
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

QTEST_GUILESS_MAIN(PlacementE2eTest)
#include "PlacementE2eTest.moc"
