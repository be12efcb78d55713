// Placement by hand on the real frame, in-process: the arrow keys move and resize it by screen
// pixels, a placement by numbers, and the readout beside the pointer while a handle is held.

#include "GuiFixture.h"
#include "controls/HandleImage.h"

#include <QCursor>
#include <QLabel>
#include <QMouseEvent>
#include <QScreen>
#include <QTest>

namespace
{

enum Handle { MoveHandle, ResizeHandle };

// The picture area of a frame at `frame` (scale 1): within its inner ring.
QRect pictureOf(const QRect& frame)
{
    return frame.adjusted(2, 3, -2, -1);
}

QRect rectOf(const ombrix::Rect& r)
{
    return { r.x, r.y, r.width, r.height };
}

QString readoutFor(const QRect& picture)
{
    return QString("%1, %2  %3 \u00D7 %4")
      .arg(picture.x())
      .arg(picture.y())
      .arg(picture.width())
      .arg(picture.height());
}

} // namespace

class PlacementGuiTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void arrowKeys_data();
    void arrowKeys();
    void keysNeverShrinkItPastItsSmallestSize();
    void placePictureArea_data();
    void placePictureArea();
    void readoutWhileAHandleIsHeld_data();
    void readoutWhileAHandleIsHeld();
    void readoutStaysOutOfEveryCopy();

private:
    TForm1* frame() const { return fixture.form1.get(); }
    HandleImage* handle(int which) const
    {
        return which == MoveHandle ? frame()->imgContIdou : frame()->imgContSaiz;
    }
    // The readout: the frame's one label of its own, a window of its own.
    QLabel* readout() const
    {
        return frame()->findChild<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
    }
    bool readoutShown() const { return readout() && readout()->isVisible(); }
    // What a copy takes now, as the platform was asked for it.
    QRect copied()
    {
        frame()->gamenGetModo(frame());
        frameState().reset();
        return rectOf(fixture.fake->lastCopyOrigin);
    }
    void press(HandleImage* h, QPoint global)
    {
        QCursor::setPos(global);
        QMouseEvent e(QEvent::MouseButtonPress,
                      h->mapFromGlobal(global),
                      global,
                      Qt::LeftButton,
                      Qt::LeftButton,
                      {});
        QApplication::sendEvent(h, &e);
    }
    void dragTo(HandleImage* h, QPoint global)
    {
        QMouseEvent e(
          QEvent::MouseMove, h->mapFromGlobal(global), global, Qt::NoButton, Qt::LeftButton, {});
        QApplication::sendEvent(h, &e);
    }
    void release(HandleImage* h, QPoint global)
    {
        QMouseEvent e(
          QEvent::MouseButtonRelease, h->mapFromGlobal(global), global, Qt::LeftButton, {}, {});
        QApplication::sendEvent(h, &e);
    }

    GuiFixture fixture;
    const QRect home{ 200, 150, 384, 246 };
};

void PlacementGuiTest::initTestCase()
{
    fixture.create();
    QVERIFY(QTest::qWaitForWindowExposed(frame()));
    QCOMPARE(frame()->devicePixelRatioF(), 1.0);
}

void PlacementGuiTest::cleanupTestCase()
{
    fixture.destroy();
}

void PlacementGuiTest::init()
{
    frame()->BotanTomeidoSet(0.5f);
    frame()->setGeometry(home);
    QTRY_COMPARE(frame()->geometry(), home);
    frame()->activateWindow();
    QTRY_VERIFY(frame()->isActiveWindow());
}

void PlacementGuiTest::arrowKeys_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::addColumn<QRect>("expected"); // the frame, from home
    const auto none = Qt::KeyboardModifiers();
    const auto shift = Qt::KeyboardModifiers(Qt::ShiftModifier);
    const auto ctrl = Qt::KeyboardModifiers(Qt::ControlModifier);
    const auto both = shift | ctrl;
    const QRect h = home;
    QTest::addRow("Right") << int(Qt::Key_Right) << none << h.translated(1, 0);
    QTest::addRow("Left") << int(Qt::Key_Left) << none << h.translated(-1, 0);
    QTest::addRow("Down") << int(Qt::Key_Down) << none << h.translated(0, 1);
    QTest::addRow("Up") << int(Qt::Key_Up) << none << h.translated(0, -1);
    QTest::addRow("Ctrl+Right") << int(Qt::Key_Right) << ctrl << h.translated(10, 0);
    QTest::addRow("Ctrl+Up") << int(Qt::Key_Up) << ctrl << h.translated(0, -10);
    QTest::addRow("keypad Left") << int(Qt::Key_Left) << Qt::KeyboardModifiers(Qt::KeypadModifier)
                                 << h.translated(-1, 0);
    // The top-left corner stays; Right and Down grow, Left and Up shrink.
    QTest::addRow("Shift+Right") << int(Qt::Key_Right) << shift << h.adjusted(0, 0, 1, 0);
    QTest::addRow("Shift+Left") << int(Qt::Key_Left) << shift << h.adjusted(0, 0, -1, 0);
    QTest::addRow("Shift+Down") << int(Qt::Key_Down) << shift << h.adjusted(0, 0, 0, 1);
    QTest::addRow("Shift+Up") << int(Qt::Key_Up) << shift << h.adjusted(0, 0, 0, -1);
    QTest::addRow("Ctrl+Shift+Right") << int(Qt::Key_Right) << both << h.adjusted(0, 0, 10, 0);
    QTest::addRow("Ctrl+Shift+Up") << int(Qt::Key_Up) << both << h.adjusted(0, 0, 0, -10);
    // Alt belongs to the desktop (Ctrl+Alt+arrow changes desktops).
    QTest::addRow("Alt+Right") << int(Qt::Key_Right) << Qt::KeyboardModifiers(Qt::AltModifier) << h;
    QTest::addRow("Ctrl+Alt+Left")
      << int(Qt::Key_Left) << Qt::KeyboardModifiers(Qt::ControlModifier | Qt::AltModifier) << h;
}

void PlacementGuiTest::arrowKeys()
{
    QFETCH(int, key);
    QFETCH(Qt::KeyboardModifiers, modifiers);
    QFETCH(QRect, expected);
    QTest::keyClick(frame(), Qt::Key(key), modifiers);
    QTRY_COMPARE(frame()->geometry(), expected);
    // A frame that moved a moment later would pass the check above: it holds.
    QTest::qWait(50);
    QCOMPARE(frame()->geometry(), expected);
    QCOMPARE(rectOf(frame()->pictureArea()), pictureOf(expected));
    QCOMPARE(copied(), pictureOf(expected));

    // Pressed again, it goes as far again: a second press starts where the first ended.
    if (expected != home) {
        QTest::keyClick(frame(), Qt::Key(key), modifiers);
        const QRect twice(expected.topLeft() * 2 - home.topLeft(),
                          expected.size() * 2 - home.size());
        QTRY_COMPARE(frame()->geometry(), twice);
    }
}

void PlacementGuiTest::keysNeverShrinkItPastItsSmallestSize()
{
    frame()->resize(12, 9);
    QTRY_COMPARE(frame()->size(), QSize(12, 9));
    QTest::keyClick(frame(), Qt::Key_Left, Qt::ShiftModifier | Qt::ControlModifier);
    QTRY_COMPARE(frame()->size(), QSize(5, 9));
    QTest::keyClick(frame(), Qt::Key_Up, Qt::ShiftModifier);
    QTest::keyClick(frame(), Qt::Key_Up, Qt::ShiftModifier | Qt::ControlModifier);
    QTRY_COMPARE(frame()->size(), QSize(5, 5));
    QTest::keyClick(frame(), Qt::Key_Left, Qt::ShiftModifier);
    QTest::keyClick(frame(), Qt::Key_Up, Qt::ShiftModifier);
    QTest::qWait(50);
    QCOMPARE(frame()->geometry(), QRect(home.topLeft(), QSize(5, 5)));
    QCOMPARE(copied(), QRect(home.x() + 2, home.y() + 3, 1, 1));
}

void PlacementGuiTest::placePictureArea_data()
{
    QTest::addColumn<QRect>("asked");
    QTest::addColumn<QRect>("expected"); // the picture area it then has
    QTest::addRow("elsewhere, another size")
      << QRect(591, 326, 380, 242) << QRect(591, 326, 380, 242);
    QTest::addRow("one pixel") << QRect(10, 20, 1, 1) << QRect(10, 20, 1, 1);
    QTest::addRow("smaller than the smallest frame")
      << QRect(300, 200, 0, -4) << QRect(300, 200, 1, 1);
    QTest::addRow("partly off the screen")
      << QRect(-40, -30, 200, 100) << QRect(-40, -30, 200, 100);
}

void PlacementGuiTest::placePictureArea()
{
    QFETCH(QRect, asked);
    QFETCH(QRect, expected);
    const ombrix::Rect got =
      frame()->placePictureArea({ asked.x(), asked.y(), asked.width(), asked.height() });
    QCOMPARE(rectOf(got), expected);
    QTRY_COMPARE(frame()->geometry(), expected.adjusted(-2, -3, 2, 1));
    QCOMPARE(copied(), expected);
}

void PlacementGuiTest::readoutWhileAHandleIsHeld_data()
{
    QTest::addColumn<int>("which");
    QTest::addColumn<QPoint>("corner"); // of the frame; none: at home
    QTest::addColumn<QPoint>("way");    // of the drag
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    QTest::addRow("move handle") << int(MoveHandle) << home.topLeft() << QPoint(30, 20);
    QTest::addRow("resize handle") << int(ResizeHandle) << home.topLeft() << QPoint(30, 20);
    // No room beside the pointer on the side away from the picture: the readout goes where
    // there is.
    QTest::addRow("move handle, frame in the screen's top-left corner")
      << int(MoveHandle) << screen.topLeft() << QPoint(0, 1);
    QTest::addRow("resize handle, frame in the bottom-right corner")
      << int(ResizeHandle)
      << QPoint(screen.right() + 1 - home.width(), screen.bottom() + 1 - home.height())
      << QPoint(1, 0);
}

void PlacementGuiTest::readoutWhileAHandleIsHeld()
{
    QFETCH(int, which);
    QFETCH(QPoint, corner);
    QFETCH(QPoint, way);
    frame()->move(corner);
    QTRY_COMPARE(frame()->pos(), corner);
    QWindow* const focused = QGuiApplication::focusWindow();
    QVERIFY(focused);
    const auto visibleWindows = [] {
        QList<QWidget*> visible;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->isVisible()) {
                visible << w;
            }
        }
        return visible;
    };
    const QList<QWidget*> windows = visibleWindows();
    HandleImage* h = handle(which);
    const QPoint from = h->mapToGlobal(QPoint(15, 15));
    const QRect screen = QGuiApplication::primaryScreen()->geometry();

    // As the numbers change, the readout follows: the picture area in screen pixels, beside the
    // pointer, never over the picture, wholly on the screen.
    const auto check = [&](const QPoint& pointer) {
        const QRect picture = pictureOf(frame()->geometry());
        QTRY_COMPARE(readout() ? readout()->text() : QString("(none)"), readoutFor(picture));
        QVERIFY(readoutShown());
        const QRect shown = readout()->geometry();
        QVERIFY2(!shown.intersects(picture),
                 qPrintable(QString("the readout at %1,%2 %3x%4 covers the picture")
                              .arg(shown.x())
                              .arg(shown.y())
                              .arg(shown.width())
                              .arg(shown.height())));
        QVERIFY(screen.contains(shown));
        if (corner == home.topLeft()) {
            // Within a short reach of the pointer (its picture, a gap, the picture's edge).
            const QRect reach = shown.adjusted(-40, -40, 40, 40);
            QVERIFY2(reach.contains(pointer),
                     qPrintable(QString("the readout at %1,%2 is far from the pointer at %3,%4")
                                  .arg(shown.x())
                                  .arg(shown.y())
                                  .arg(pointer.x())
                                  .arg(pointer.y())));
        }
        QCOMPARE(readout()->windowTitle(), readout()->text());
    };
    press(h, from);
    check(from);
    QVERIFY(!readout()->isActiveWindow());
    const QPoint to = from + way;
    dragTo(h, to);
    check(to);
    // Taking no focus: the frame keeps it.
    QCOMPARE(QGuiApplication::focusWindow(), focused);
    release(h, to);
    QVERIFY(!readoutShown());
    // And no window is left behind: the one readout is made once, and hidden.
    press(h, to);
    QTRY_VERIFY(readoutShown());
    release(h, to);
    QVERIFY(!readoutShown());
    QCOMPARE(visibleWindows(), windows);
    QCOMPARE(frame()->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly).size(), 1);
}

void PlacementGuiTest::readoutStaysOutOfEveryCopy()
{
    // A copy by the shortcut while the handle is held: the readout is off the screen for the
    // grab. The message after it takes the mouse from the handle, whose release then never
    // comes: the hold is over, and the readout stays away.
    HandleImage* h = frame()->imgContIdou;
    const QPoint from = h->mapToGlobal(QPoint(15, 15));
    press(h, from);
    QTRY_VERIFY(readoutShown());
    bool shownAtTheGrab = true;
    fixture.fake->onCopy = [&] { shownAtTheGrab = readoutShown(); };
    {
        ModalAnswerer answer;
        frame()->clipCopi(frame());
        QVERIFY(answer.seen.startsWith("MessageBox"));
    }
    fixture.fake->onCopy = nullptr;
    QVERIFY(!shownAtTheGrab);
    QTest::qWait(100);
    QVERIFY(!readoutShown());
    QVERIFY(!QGuiApplication::overrideCursor());
    const QRect after = frame()->geometry();
    dragTo(h, from + QPoint(20, 10));
    QCOMPARE(frame()->geometry(), after);
    QVERIFY(!readoutShown());
    release(h, from);

    // Where the picture fills the screen there is no room outside it: no readout at all.
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    frame()->setGeometry(screen.adjusted(-2, -3, 2, 1));
    QTRY_COMPARE(frame()->geometry(), screen.adjusted(-2, -3, 2, 1));
    HandleImage* sizer = frame()->imgContSaiz;
    const QPoint at = sizer->mapToGlobal(QPoint(15, 15));
    press(sizer, at);
    QTest::qWait(100);
    QVERIFY(!readoutShown());
    release(sizer, at);
}

QTEST_MAIN(PlacementGuiTest)
#include "PlacementGuiTest.moc"
