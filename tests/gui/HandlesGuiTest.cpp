// The two handles of the real frame, in-process: which press does what, the opacity of the
// controls around a press, the zoom timer, and maximise and restore.

#include "GuiFixture.h"
#include "controls/GlowButton.h"
#include "controls/HandleImage.h"

#include <QCursor>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QTest>
#include <QThread>

namespace
{

enum Handle { MoveHandle, ResizeHandle };

// What a press turned out to do, as seen from outside.
QString observe(TForm1* frame,
                FakePlatform* fake,
                HandleImage* handle,
                Qt::MouseButton button,
                Qt::MouseButtons held,
                Qt::KeyboardModifiers modifiers)
{
    // The geometry and the fake's copy count are taken before the press so that the outcome can be
    // told from differences alone: a copy or a save shows as exactly one more copy.
    const QRect before = frame->geometry();
    const int copies = fake->copies;
    ModalAnswerer answer;
    // A reference to the answerer's record, so after the events below it holds the kind of box
    // that opened during the press, or stays empty if none did.
    const QString& modal = answer.seen;
    const QPoint local(15, 15);
    const QPoint global = handle->mapToGlobal(local);
    // The real pointer is put where the synthetic press claims it is, so the cursor position and
    // the event's global position agree.
    QCursor::setPos(global);
    // The buttons state includes the pressed button as well as any already held, as a real press
    // reports it: Right with Left held gives Left | Right.
    QMouseEvent press(QEvent::MouseButtonPress, local, global, button, held | button, modifiers);
    QApplication::sendEvent(handle, &press);
    // Then the pointer moves by (7, 5) with the buttons held, and they are released.
    const QPoint to = global + QPoint(7, 5);
    QMouseEvent moveEvent(
      QEvent::MouseMove, handle->mapFromGlobal(to), to, Qt::NoButton, held | button, modifiers);
    QApplication::sendEvent(handle, &moveEvent);
    // After the release only the buttons held beforehand are still down.
    QMouseEvent release(
      QEvent::MouseButtonRelease, handle->mapFromGlobal(to), to, button, held, modifiers);
    QApplication::sendEvent(handle, &release);

    const QRect after = frame->geometry();
    QString what = "nothing";
    // Checked in order: a message box plus one copy is a copy, a file dialog plus one copy is a
    // save (the save also counts a copy in the fake), and only then the geometry.
    if (modal.startsWith("MessageBox") && fake->copies == copies + 1) {
        what = "copy";
    } else if (modal.startsWith("QFileDialog") && fake->copies == copies + 1) {
        what = "save";
    } else if (after.size() != before.size() && after.topLeft() == before.topLeft()) {
        // A resize keeps the top-left corner; from home, 384 x 246 must become exactly 391 x 251.
        what = after.size() == before.size() + QSize(7, 5) ? "resize" : "resize by another amount";
    } else if (after.topLeft() != before.topLeft() && after.size() == before.size()) {
        // A move keeps the size; from home, 200,150 must become exactly 207,155.
        what =
          after.topLeft() == before.topLeft() + QPoint(7, 5) ? "move" : "move by another amount";
    } else if (after != before) {
        // Position and size both changed: a maximise if the frame now reports it, otherwise
        // something else, which is what a restore from maximised reads as.
        what = frame->maximised() ? "maximise" : "changed otherwise";
    }
    // A box that opened while nothing else was seen is named by its kind, so a stray dialog fails
    // the row instead of passing as nothing.
    if (!modal.isEmpty() && what == "nothing") {
        what = "unexpected " + modal;
    }
    return what;
}

} // namespace

// Every slot works on one frame made once in initTestCase; init restores home geometry, rest
// opacity 0.5 and a stopped zoom timer before each test or data row, so no row starts from
// another's leftovers.
class HandlesGuiTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void pressTables_data();
    void pressTables();
    void opacityAroundAPress();
    void zoomTimerRunsFromAMoveUntilTheHandleIsLeft();
    void secondPressLeavesTheZoomTimerUndisturbed();
    void rightClickDuringAResizeLeavesNoSizingPointer();
    void maximiseThenRestoreReturnsTheExactGeometry();
    void resizeNeverLosesTheFrame();
    void aDragEndsWhereTheButtonGoesUp_data();
    void aDragEndsWhereTheButtonGoesUp();

private:
    // Any value other than MoveHandle gives the resize handle.
    HandleImage* handle(int which) const
    {
        return which == MoveHandle ? fixture.form1->imgContIdou : fixture.form1->imgContSaiz;
    }
    // The order is fixed: the two handles first, then six buttons; index 1 is the resize handle,
    // which opacityAroundAPress relies on.
    QList<double> opacities() const
    {
        TForm1* f = fixture.form1.get();
        return { f->imgContIdou->opacity(),  f->imgContSaiz->opacity(), f->btnCopi->opacity(),
                 f->btnFilSave->opacity(),   f->btnZoom->opacity(),     f->btnHelp->opacity(),
                 f->btnSaisyouka->opacity(), f->btnClose->opacity() };
    }
    // Eight entries, one per control in opacities().
    static QList<double> all(double value) { return QList<double>(8, value); }

    GuiFixture fixture;
    // The geometry init restores; the expected rects in aDragEndsWhereTheButtonGoesUp_data are
    // derived from it.
    const QRect home{ 200, 150, 384, 246 };
};

void HandlesGuiTest::initTestCase()
{
    fixture.create();
    QVERIFY(QTest::qWaitForWindowExposed(fixture.form1.get()));
}

void HandlesGuiTest::cleanupTestCase()
{
    fixture.destroy();
}

void HandlesGuiTest::init()
{
    fixture.form1->BotanTomeidoSet(0.5f);
    // Stopped so the zoom timer tests begin with it inactive.
    fixture.form1->timZoom->stop();
    fixture.form1->setGeometry(home);
    // Polled, because the new geometry may reach the frame only once the window system has
    // answered.
    QTRY_COMPARE(fixture.form1->geometry(), home);
}

void HandlesGuiTest::pressTables_data()
{
    QTest::addColumn<int>("which");
    QTest::addColumn<Qt::MouseButton>("button");
    QTest::addColumn<Qt::MouseButtons>("held");
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::addColumn<QString>("expected");

    const auto none = Qt::KeyboardModifiers();
    const auto shift = Qt::KeyboardModifiers(Qt::ShiftModifier);
    const auto ctrl = Qt::KeyboardModifiers(Qt::ControlModifier);
    const auto alt = Qt::KeyboardModifiers(Qt::AltModifier);
    const auto nothingHeld = Qt::MouseButtons();
    const auto leftHeld = Qt::MouseButtons(Qt::LeftButton);

    // The move handle: Shift+Left resize, Ctrl+Left maximise, Left move, Right copy,
    // Middle save.
    QTest::addRow("move: left") << int(MoveHandle) << Qt::LeftButton << nothingHeld << none
                                << "move";
    // Shift and Ctrl together follow the Shift rule, resize, not the Ctrl maximise.
    QTest::addRow("move: shift+left")
      << int(MoveHandle) << Qt::LeftButton << nothingHeld << shift << "resize";
    QTest::addRow("move: ctrl+shift+left, row 1 first")
      << int(MoveHandle) << Qt::LeftButton << nothingHeld << (ctrl | shift) << "resize";
    QTest::addRow("move: ctrl+left")
      << int(MoveHandle) << Qt::LeftButton << nothingHeld << ctrl << "maximise";
    // Alt has no rule of its own: a plain move.
    QTest::addRow("move: alt+left")
      << int(MoveHandle) << Qt::LeftButton << nothingHeld << alt << "move";
    QTest::addRow("move: right") << int(MoveHandle) << Qt::RightButton << nothingHeld << none
                                 << "copy";
    // Ctrl does not change the right button: still a copy.
    QTest::addRow("move: ctrl+right")
      << int(MoveHandle) << Qt::RightButton << nothingHeld << ctrl << "copy";
    QTest::addRow("move: middle") << int(MoveHandle) << Qt::MiddleButton << nothingHeld << none
                                  << "save";
    QTest::addRow("move: shift+middle")
      << int(MoveHandle) << Qt::MiddleButton << nothingHeld << shift << "save";
    // With Left already held, a Right or Middle press is judged by the left-button rules: a move,
    // or a resize with Shift.
    QTest::addRow("move: right with left held")
      << int(MoveHandle) << Qt::RightButton << leftHeld << none << "move";
    QTest::addRow("move: middle with left held")
      << int(MoveHandle) << Qt::MiddleButton << leftHeld << none << "move";
    QTest::addRow("move: right with left held and shift")
      << int(MoveHandle) << Qt::RightButton << leftHeld << shift << "resize";
    // A button with no rule does nothing and opens no box.
    QTest::addRow("move: back button")
      << int(MoveHandle) << Qt::BackButton << nothingHeld << none << "nothing";

    // The resize handle: Shift+Left move, Left resize, Right copy, Middle save; no maximise.
    QTest::addRow("resize: left") << int(ResizeHandle) << Qt::LeftButton << nothingHeld << none
                                  << "resize";
    QTest::addRow("resize: shift+left")
      << int(ResizeHandle) << Qt::LeftButton << nothingHeld << shift << "move";
    // The resize handle has no Ctrl rule: Ctrl+Left still resizes.
    QTest::addRow("resize: ctrl+left")
      << int(ResizeHandle) << Qt::LeftButton << nothingHeld << ctrl << "resize";
    QTest::addRow("resize: right")
      << int(ResizeHandle) << Qt::RightButton << nothingHeld << none << "copy";
    QTest::addRow("resize: middle")
      << int(ResizeHandle) << Qt::MiddleButton << nothingHeld << none << "save";
    QTest::addRow("resize: middle with left held")
      << int(ResizeHandle) << Qt::MiddleButton << leftHeld << none << "resize";
    QTest::addRow("resize: back button")
      << int(ResizeHandle) << Qt::BackButton << nothingHeld << none << "nothing";
}

void HandlesGuiTest::pressTables()
{
    QFETCH(int, which);
    QFETCH(Qt::MouseButton, button);
    QFETCH(Qt::MouseButtons, held);
    QFETCH(Qt::KeyboardModifiers, modifiers);
    QFETCH(QString, expected);
    TForm1* frame = fixture.form1.get();
    QCOMPARE(observe(frame, fixture.fake, handle(which), button, held, modifiers), expected);
    // Whatever the press did, the frame must be idle again once the release is handled.
    QCOMPARE(frameState().doing(), FrameState::Doing::Idle);
    // A maximise row would leave the next row on a full-screen frame; undoing it here also checks
    // that the restore lands exactly on home.
    if (frame->wakuSaidaiNow()) {
        // A second Ctrl+Left puts it back.
        QCOMPARE(
          observe(frame, fixture.fake, frame->imgContIdou, Qt::LeftButton, {}, Qt::ControlModifier),
          QString("changed otherwise"));
        QCOMPARE(frame->geometry(), home);
    }
}

void HandlesGuiTest::opacityAroundAPress()
{
    TForm1* frame = fixture.form1.get();
    HandleImage* h = frame->imgContIdou;
    const QPoint local(15, 15), global = h->mapToGlobal(local);
    QCursor::setPos(global);
    // At rest before the press, per init's 0.5.
    QCOMPARE(opacities(), all(0.5));

    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, {});
    QApplication::sendEvent(h, &press);
    // 0.01f, not 0.01: the list compares doubles exactly, and the float literal widened to double
    // is a different value from 0.01.
    QCOMPARE(opacities(), all(0.01f));

    // Released over the handle: all eight at rest, the handle included (not lit).
    QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, {}, {});
    QApplication::sendEvent(h, &release);
    QCOMPARE(opacities(), all(0.5));

    // Entering a handle lights it alone; leaving puts all eight at rest.
    QEnterEvent enter(local, local, global);
    QApplication::sendEvent(frame->imgContSaiz, &enter);
    QList<double> expected = all(0.5);
    // Index 1 is the resize handle, the one entered.
    expected[1] = 1.0;
    QCOMPARE(opacities(), expected);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(frame->imgContSaiz, &leave);
    QCOMPARE(opacities(), all(0.5));

    // Released away from every handle (a resize held at the smallest size while the pointer
    // went on): they stay dim until a handle is left.
    HandleImage* sizer = frame->imgContSaiz;
    const QPoint sizerGlobal = sizer->mapToGlobal(local);
    QMouseEvent sizerPress(
      QEvent::MouseButtonPress, local, sizerGlobal, Qt::LeftButton, Qt::LeftButton, {});
    QApplication::sendEvent(sizer, &sizerPress);
    // 500 left and 400 up from the press; the resize stops at the smallest size while the pointer
    // goes on.
    const QPoint away = sizerGlobal - QPoint(500, 400);
    QMouseEvent farRelease(
      QEvent::MouseButtonRelease, sizer->mapFromGlobal(away), away, Qt::LeftButton, {}, {});
    QApplication::sendEvent(sizer, &farRelease);
    // Confirms the release point really lies outside the handle, which is the case under test.
    QVERIFY(!QRect(sizer->mapToGlobal(QPoint(0, 0)), sizer->size()).contains(away));
    QCOMPARE(opacities(), all(0.01f));
    QApplication::sendEvent(sizer, &leave);
    QCOMPARE(opacities(), all(0.5));
}

void HandlesGuiTest::zoomTimerRunsFromAMoveUntilTheHandleIsLeft()
{
    TForm1* frame = fixture.form1.get();
    QVERIFY(!frame->timZoom->isActive());
    // The zoom period is 100 ms, which secondPressLeavesTheZoomTimerUndisturbed relies on.
    QCOMPARE(frame->timZoom->interval(), 100);
    HandleImage* h = frame->imgContSaiz;
    const QPoint local(15, 15), global = h->mapToGlobal(local);
    QCursor::setPos(global);

    // A copy starts no timer.
    ModalAnswerer answer;
    const QString& modal = answer.seen;
    QMouseEvent right(
      QEvent::MouseButtonPress, local, global, Qt::RightButton, Qt::RightButton, {});
    QApplication::sendEvent(h, &right);
    QVERIFY(modal.startsWith("MessageBox"));
    QVERIFY(!frame->timZoom->isActive());

    // A resize starts it and records the pointer; the release leaves it running.
    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, {});
    QApplication::sendEvent(h, &press);
    QVERIFY(frame->timZoom->isActive());
    // The press's global position is recorded as floats.
    QCOMPARE(maeMouseX, float(global.x()));
    QCOMPARE(maeMouseY, float(global.y()));
    QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, {}, {});
    QApplication::sendEvent(h, &release);
    QVERIFY(frame->timZoom->isActive());

    // Leaving either handle stops it.
    QEvent leave(QEvent::Leave);
    // Leave is sent to the move handle, not the one pressed, to show that either handle stops the
    // timer.
    QApplication::sendEvent(frame->imgContIdou, &leave);
    QVERIFY(!frame->timZoom->isActive());
}

// A press that starts a move or resize while the timer runs must not restart its period: the
// views refresh every 100 ms however often the user presses.
void HandlesGuiTest::secondPressLeavesTheZoomTimerUndisturbed()
{
    TForm1* frame = fixture.form1.get();
    HandleImage* h = frame->imgContIdou;
    const QPoint local(15, 15), global = h->mapToGlobal(local);
    QCursor::setPos(global);
    // Built once and sent twice below.
    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, {});
    QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, {}, {});
    QApplication::sendEvent(h, &press);
    QApplication::sendEvent(h, &release);
    QVERIFY(frame->timZoom->isActive());
    // Time passes with no event handled, so that nothing else touches the timer meanwhile.
    QThread::msleep(60);
    // After 60 ms of a 100 ms period at most 40 ms remain; 45 leaves 5 ms of slack, and
    // remainingTime is negative for an inactive timer.
    const int before = frame->timZoom->remainingTime();
    QVERIFY(before >= 0 && before <= 45);
    QApplication::sendEvent(h, &press);
    QApplication::sendEvent(h, &release);
    QVERIFY(frame->timZoom->isActive());
    // A restarted timer would have its whole 100 ms ahead again.
    QVERIFY2(frame->timZoom->remainingTime() <= before,
             qPrintable(QString("%1 ms left after the second press, %2 before")
                          .arg(frame->timZoom->remainingTime())
                          .arg(before)));
}

// Left held on the resize handle, a right click, then the left release: one resize, one
// sizing pointer, and none left behind.
void HandlesGuiTest::rightClickDuringAResizeLeavesNoSizingPointer()
{
    TForm1* frame = fixture.form1.get();
    HandleImage* h = frame->imgContSaiz;
    const QPoint local(15, 15), global = h->mapToGlobal(local);
    QCursor::setPos(global);
    // No override cursor before the press, so the check at the end proves the resize removed its
    // own.
    QVERIFY(!QGuiApplication::overrideCursor());
    QMouseEvent left(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, {});
    QApplication::sendEvent(h, &left);
    QVERIFY(QGuiApplication::overrideCursor());
    // The resize handle sets a diagonal sizing shape as the application override cursor.
    QCOMPARE(QGuiApplication::overrideCursor()->shape(), Qt::SizeFDiagCursor);
    // With the left button down the right press falls under the left rows: a resize again.
    QMouseEvent right(QEvent::MouseButtonPress,
                      local,
                      global,
                      Qt::RightButton,
                      Qt::LeftButton | Qt::RightButton,
                      {});
    QApplication::sendEvent(h, &right);
    QMouseEvent rightUp(
      QEvent::MouseButtonRelease, local, global, Qt::RightButton, Qt::LeftButton, {});
    // The right button comes up while Left is still held.
    QApplication::sendEvent(h, &rightUp);
    QMouseEvent leftUp(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, {}, {});
    QApplication::sendEvent(h, &leftUp);
    QVERIFY2(!QGuiApplication::overrideCursor(), "the sizing pointer stayed on the program");
}

void HandlesGuiTest::maximiseThenRestoreReturnsTheExactGeometry()
{
    TForm1* frame = fixture.form1.get();
    const QRect display = frame->screen()->geometry();
    QCOMPARE(
      observe(frame, fixture.fake, frame->imgContIdou, Qt::LeftButton, {}, Qt::ControlModifier),
      QString("maximise"));
    QTRY_COMPARE(frame->geometry(), display);
    // Maximised, the resize handle sits 34 pixels in from the bottom-right corner: on a 1920 x
    // 1080 display, at 1886,1046.
    QCOMPARE(frame->imgContSaiz->pos(), QPoint(display.width() - 34, display.height() - 34));

    // Moved and resized while maximised: the next Ctrl+Left still restores the stored shape.
    frame->setGeometry(50, 60, 700, 500);
    QTRY_COMPARE(frame->geometry(), QRect(50, 60, 700, 500));
    // The result is not compared: a restore reads as "changed otherwise"; the geometry is checked
    // instead.
    observe(frame, fixture.fake, frame->imgContIdou, Qt::LeftButton, {}, Qt::ControlModifier);
    QTRY_COMPARE(frame->geometry(), home);
    QVERIFY(!frame->wakuSaidaiNow());
}

void HandlesGuiTest::resizeNeverLosesTheFrame()
{
    TForm1* frame = fixture.form1.get();
    HandleImage* h = frame->imgContSaiz;
    const QPoint local(15, 15), global = h->mapToGlobal(local);
    QCursor::setPos(global);
    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, {});
    QApplication::sendEvent(h, &press);
    // Far past the fixed top-left corner.
    for (const QPoint to :
         { global - QPoint(300, 100), global - QPoint(1000, 1000), global - QPoint(379, 241) }) {
        QMouseEvent moveEvent(
          QEvent::MouseMove, h->mapFromGlobal(to), to, Qt::NoButton, Qt::LeftButton, {});
        QApplication::sendEvent(h, &moveEvent);
        // The smallest frame is 5 x 5, and a resize never moves the top-left corner.
        QTRY_VERIFY(frame->width() >= 5 && frame->height() >= 5);
        QCOMPARE(frame->geometry().topLeft(), home.topLeft());
    }
    QTRY_COMPARE(frame->size(), QSize(5, 5));
    // And back out again: it grows with the pointer.
    const QPoint back = global + QPoint(10, 20);
    QMouseEvent moveBack(
      QEvent::MouseMove, h->mapFromGlobal(back), back, Qt::NoButton, Qt::LeftButton, {});
    QApplication::sendEvent(h, &moveBack);
    QTRY_COMPARE(frame->size(), home.size() + QSize(10, 20));
    QMouseEvent release(
      QEvent::MouseButtonRelease, h->mapFromGlobal(back), back, Qt::LeftButton, {}, {});
    QApplication::sendEvent(h, &release);

    // A 5 x 5 frame still takes a 1 x 1 picture.
    frame->resize(5, 5);
    QTRY_COMPARE(frame->size(), QSize(5, 5));
    // The picture is taken from the frame, minus its ring of 2 pixels left and right, 3 on top and
    // 1 below: 5 x 5 leaves 1 x 1.
    frame->gamenGetModo(frame);
    frame->gazoCopy(frame);
    // Clears the state the copy leaves, so the next test starts idle.
    frameState().reset();
    QCOMPARE(gazoBmp->size(), QSize(1, 1));
}

void HandlesGuiTest::aDragEndsWhereTheButtonGoesUp_data()
{
    QTest::addColumn<int>("which");
    QTest::addColumn<QRect>("expected"); // from the frame at home, the pointer 30 right, 20 down
    // Move: 230,170 at 384 x 246; resize: 200,150 at 414 x 266.
    QTest::addRow("move handle") << int(MoveHandle) << home.translated(30, 20);
    QTest::addRow("resize handle")
      << int(ResizeHandle) << QRect(home.topLeft(), home.size() + QSize(30, 20));
}

void HandlesGuiTest::aDragEndsWhereTheButtonGoesUp()
{
    // The last movement seen is halfway; the release comes at the end of the way.
    QFETCH(int, which);
    QFETCH(QRect, expected);
    TForm1* frame = fixture.form1.get();
    QCOMPARE(frame->geometry(), home);
    HandleImage* h = handle(which);
    const QPoint local(15, 15);
    const QPoint global = h->mapToGlobal(local);
    QMouseEvent press(
      QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(h, &press);
    const QPoint halfway = global + QPoint(15, 10);
    QMouseEvent move(QEvent::MouseMove,
                     h->mapFromGlobal(halfway),
                     halfway,
                     Qt::NoButton,
                     Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(h, &move);
    // No movement event reaches the end point, so only the release position can bring the frame
    // there.
    const QPoint end = global + QPoint(30, 20);
    QMouseEvent release(
      QEvent::MouseButtonRelease, h->mapFromGlobal(end), end, Qt::LeftButton, {}, Qt::NoModifier);
    QApplication::sendEvent(h, &release);
    QTRY_COMPARE(frame->geometry(), expected);
}

QTEST_MAIN(HandlesGuiTest)
#include "HandlesGuiTest.moc"
