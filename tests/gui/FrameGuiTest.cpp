// The real frame window in-process, over a synthetic desktop.

#include "Errors.h"
#include "GuiFixture.h"
#include "controls/GlowButton.h"
#include "controls/HandleImage.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QScreen>
#include <QTest>

class FrameGuiTest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void createdInOrderWithDefaults();
    void resizeHandleFollowsTheCorner_data();
    void resizeHandleFollowsTheCorner();
    void onlyTheDrawnPartsTakeTheMouse();
    void grabTakesTheFramedPixels();
    void grabFollowsTheFrame();
    void copyPutsThePictureOnTheClipboard();
    void refusedClipboardIsAnErrorNotAConfirmation_data();
    void refusedClipboardIsAnErrorNotAConfirmation();
    void failedGrabLeavesNothingBehind();
    void hintsNameTheShortcutLetters_data();
    void hintsNameTheShortcutLetters();
    void glowTakesTheColourAtOnce_data();
    void glowTakesTheColourAtOnce();
    void buttonsLightUnderThePointer();

private:
    // The references below are bound to the fixture's own members, so they see the windows and
    // fake that fixture.create() puts there later. This relies on the fixture being declared, and
    // so initialised, first.
    GuiFixture fixture;
    FakePlatform*& fake = fixture.fake;
    std::unique_ptr<TForm1>& form1 = fixture.form1;
    std::unique_ptr<TForm3>& form3 = fixture.form3;
    std::unique_ptr<TForm2>& form2 = fixture.form2;
    std::unique_ptr<TForm4>& form4 = fixture.form4;
};

void FrameGuiTest::initTestCase()
{
    // All four forms are built once for the whole test case, and the slots below share them. Each
    // slot restores the size, colour or state it changes.
    fixture.create();
    QVERIFY(QTest::qWaitForWindowExposed(form1.get()));
}

void FrameGuiTest::cleanupTestCase()
{
    // Destroying the forms must also release the grabbed bitmap.
    fixture.destroy();
    QVERIFY(gazoBmp == nullptr);
}

void FrameGuiTest::createdInOrderWithDefaults()
{
    // The global form pointers must name the very windows the fixture owns.
    QCOMPARE(Form1, form1.get());
    QCOMPARE(Form2, form2.get());
    QCOMPARE(Form3, form3.get());
    QCOMPARE(Form4, form4.get());
    QCOMPARE(form1->size(), QSize(384, 246));
    QCOMPARE(form1->windowTitle(), QString("Form1"));
    QVERIFY(form1->windowFlags() & Qt::FramelessWindowHint);
    QVERIFY(form1->windowFlags() & Qt::WindowStaysOnTopHint);
    QCOMPARE(fake->beepOffs, 1);
    QCOMPARE(frameState().doing(), FrameState::Doing::Idle);
    QVERIFY(gazoBmp && gazoBmp->isNull());
    QCOMPARE(form1->btnCopi->toolTip(), QString::fromUtf8("画像コピー [Ctrl]+[Alt]+[C]"));

    // The secondary windows wait hidden, at their sizes and titles.
    const struct {
        QWidget* w;
        const char* title;
        QSize size;
    } secondary[] = {
        { form2.get(), "Ombrix Zoom Window", { 425, 426 } },
        { form3.get(), "About Ombrix", { 602, 637 } },
        { form4.get(), "Ombrix  ショートカットキー設定", { 350, 380 } },
    };
    for (const auto& s : secondary) {
        QVERIFY(!s.w->isVisible());
        QCOMPARE(s.w->windowTitle(), QString::fromUtf8(s.title));
        QCOMPARE(s.w->size(), s.size);
        QVERIFY(s.w->windowFlags() & Qt::WindowStaysOnTopHint);
    }
}

void FrameGuiTest::resizeHandleFollowsTheCorner_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QPoint>("handle");
    // The handle sits 34 pixels in from the bottom-right corner: 384-34=350, 246-34=212;
    // 200-34=166, 100-34=66.
    QTest::addRow("start size") << QSize(384, 246) << QPoint(350, 212);
    QTest::addRow("200 x 100") << QSize(200, 100) << QPoint(166, 66);
    // A frame 20 wide puts the handle at x=-14, partly outside the window.
    QTest::addRow("narrower than the handle") << QSize(20, 60) << QPoint(-14, 26);
}

void FrameGuiTest::resizeHandleFollowsTheCorner()
{
    QFETCH(QSize, size);
    QFETCH(QPoint, handle);
    form1->resize(size);
    QTRY_COMPARE(form1->size(), size);
    QCOMPARE(form1->imgContSaiz->pos(), handle);
    QCOMPARE(form1->imgContIdou->pos(), QPoint(2, 2));
    // Only the part of the 30x30 handle that lies inside the window is required to be drawn.
    QVERIFY(form1->drawnRegion().contains(QRect(handle, QSize(30, 30)).intersected(form1->rect())));
    // Restores the start size that later slots compare against.
    form1->resize(384, 246);
    QTRY_COMPARE(form1->size(), QSize(384, 246));
}

void FrameGuiTest::onlyTheDrawnPartsTakeTheMouse()
{
    // The input mask the window carries must be exactly the region it paints.
    const QRegion drawn = form1->mask();
    QCOMPARE(drawn, form1->drawnRegion());
    // Rings: column 0 and 2 drawn, 1 and 3 not.
    QVERIFY(drawn.contains(QPoint(0, 100)));
    QVERIFY(!drawn.contains(QPoint(1, 100)));
    QVERIFY(drawn.contains(QPoint(2, 100)));
    QVERIFY(!drawn.contains(QPoint(3, 100)));
    // The right edge mirrors the left: 383 and 381 are drawn, 382 is not.
    QVERIFY(drawn.contains(QPoint(383, 100)));
    QVERIFY(!drawn.contains(QPoint(382, 100)));
    QVERIFY(drawn.contains(QPoint(381, 100)));
    QVERIFY(drawn.contains(QPoint(200, 243)));
    // Inside: only the buttons and handles.
    QVERIFY(!drawn.contains(QPoint(200, 120)));
    QVERIFY(drawn.contains(QPoint(40, 6)));   // "C"
    // Pins the lower-right corner of the "X" button at (105, 49).
    QVERIFY(drawn.contains(QPoint(105, 49))); // "X", bottom-right pixel
    QVERIFY(!drawn.contains(QPoint(106, 49)));
    QVERIFY(drawn.contains(QPoint(365, 227))); // resize handle
    QVERIFY(!drawn.contains(QPoint(380, 227)));
}

void FrameGuiTest::grabTakesTheFramedPixels()
{
    form1->move(100, 120);
    QTRY_COMPARE(form1->pos(), QPoint(100, 120));
    // The platform takes the frame off the screen for the read; the toolkit must not hide it,
    // which would hand the window back to the window manager's placement.
    bool shownDuringCopy = false;
    // Runs inside the fake's screen read, so it records visibility at that moment.
    fake->onCopy = [&] { shownDuringCopy = form1->isVisible(); };
    const int grabs = fake->waits;
    // A frame state is taken before the copy, and reset afterwards so the next slot starts Idle.
    form1->gamenGetModo(form1.get());
    form1->gazoCopy(form1.get());
    fake->onCopy = nullptr;
    frameState().reset();

    // Exactly one platform wait per grab.
    QCOMPARE(fake->waits, grabs + 1);
    QVERIFY(shownDuringCopy);
    // The read starts 2 pixels right of and 3 below the window's corner: 100+2, 120+3.
    QCOMPARE(fake->lastCopyOrigin.x, 102);
    QCOMPARE(fake->lastCopyOrigin.y, 123);
    // The width and height each shrink by 4: 384-4=380, 246-4=242.
    QCOMPARE(gazoBmp->size(), QSize(380, 242));
    for (const QPoint p :
         { QPoint(0, 0), QPoint(379, 0), QPoint(0, 241), QPoint(379, 241), QPoint(17, 33) }) {
        // Corners and an inner point must match the fake desktop at the offset origin.
        QCOMPARE(gazoBmp->pixel(p), FakePlatform::desktopPixel(102 + p.x(), 123 + p.y()));
    }
}

// The grab reads the framed area alone, whatever the display's size.
void FrameGuiTest::grabFollowsTheFrame()
{
    form1->setGeometry(300, 200, 200, 100);
    QTRY_COMPARE(form1->geometry(), QRect(300, 200, 200, 100));
    form1->gamenGetModo(form1.get());
    form1->gazoCopy(form1.get());
    frameState().reset();
    // The same offsets hold at another place and size: (302, 203), 200-4=196 and 100-4=96.
    QCOMPARE(fake->lastCopyOrigin.x, 302);
    QCOMPARE(fake->lastCopyOrigin.y, 203);
    QCOMPARE(fake->lastCopyOrigin.width, 196);
    QCOMPARE(fake->lastCopyOrigin.height, 96);
    QCOMPARE(gazoBmp->size(), QSize(196, 96));
    QCOMPARE(gazoBmp->pixel(195, 95), FakePlatform::desktopPixel(302 + 195, 203 + 95));
    form1->resize(384, 246);
    QTRY_COMPARE(form1->size(), QSize(384, 246));
}

void FrameGuiTest::copyPutsThePictureOnTheClipboard()
{
    QGuiApplication::clipboard()->setText("before");
    // The answerer records the modal box's kind, title and text instead of waiting for a user.
    ModalAnswerer answer;
    form1->clipCopi(form1.get());
    QCOMPARE(answer.seen, QString::fromUtf8("MessageBox|情報|クリップボードにコピーしました"));
    QCOMPARE(frameState().doing(), FrameState::Doing::Idle);
    QVERIFY(form1->isVisible());
    const QImage onClipboard = QGuiApplication::clipboard()->image();
    QCOMPARE(onClipboard.size(), QSize(380, 242));
    // The clipboard's pixel (5, 7) is the desktop's at the frame's corner plus (2+5, 3+7).
    QCOMPARE(onClipboard.pixel(5, 7), FakePlatform::desktopPixel(form1->x() + 7, form1->y() + 10));
    // Putting the image on the clipboard drops the earlier text "before".
    QVERIFY(QGuiApplication::clipboard()->text().isEmpty());
}

void FrameGuiTest::refusedClipboardIsAnErrorNotAConfirmation_data()
{
    // The system's reason goes to the log, which says nothing unless it is switched on.
    QTest::addColumn<QString>("logRules");
    QTest::addColumn<bool>("logged");
    QTest::addRow("log as it comes") << QString() << false;
    QTest::addRow("QT_LOGGING_RULES=ombrix.*=true") << QString("ombrix.*=true") << true;
}

void FrameGuiTest::refusedClipboardIsAnErrorNotAConfirmation()
{
    QFETCH(QString, logRules);
    QFETCH(bool, logged);
    QLoggingCategory::setFilterRules(logRules);
    // The guard puts the default rules back even when a check below ends the row early.
    const auto defaultRules = qScopeGuard([] { QLoggingCategory::setFilterRules(QString()); });
    const QRegularExpression reason("the test holds the clipboard");
    if (logged) {
        // With logging on, the reason must appear and is not reported as a failure; with logging
        // off, any such warning fails the row.
        QTest::ignoreMessage(QtWarningMsg, reason);
    } else {
        QTest::failOnWarning(reason);
    }
    fake->refuseClipboard = true;
    ModalAnswerer answer;
    // This goes through the button's signal, as a click does, rather than calling the copy handler
    // directly.
    emit form1->btnCopi->clicked();
    fake->refuseClipboard = false;
    QCOMPARE(answer.seen, QString::fromUtf8("MessageBox|エラー|クリップボードにコピーできません."));
    QCOMPARE(frameState().doing(), FrameState::Doing::Idle);
    QVERIFY(form1->isVisible());
}

void FrameGuiTest::failedGrabLeavesNothingBehind()
{
    // Part-way errors must not leave the frame hidden nor the shortcuts dead.
    fake->failCopy = true;
    bool raised = false;
    // The fake's failing copy throws out of clipCopi, and the test expects it to reach here.
    try {
        form1->clipCopi(form1.get());
    } catch (const std::exception&) {
        raised = true;
    }
    fake->failCopy = false;
    QVERIFY(raised);
    QVERIFY(form1->isVisible());
    QCOMPARE(frameState().doing(), FrameState::Doing::Idle);

    // And the next copy works.
    ModalAnswerer answer;
    // The fake's copy counter shows that the second attempt really read the screen.
    const int before = fake->copies;
    form1->clipCopi(form1.get());
    QCOMPARE(fake->copies, before + 1);
    QCOMPARE(frameState().doing(), FrameState::Doing::Idle);
}

void FrameGuiTest::hintsNameTheShortcutLetters_data()
{
    QTest::addColumn<QString>("letter");
    QTest::addColumn<QString>("copyHint");
    QTest::addRow("Q") << "Q" << QString::fromUtf8("画像コピー [Ctrl]+[Alt]+[Q]");
    QTest::addRow("a word") << "Copy" << QString::fromUtf8("画像コピー [Ctrl]+[Alt]+[Copy]");
    QTest::addRow("lower case") << "c" << QString::fromUtf8("画像コピー [Ctrl]+[Alt]+[c]");
    // An empty letter leaves empty brackets in the hint.
    QTest::addRow("empty") << "" << QString::fromUtf8("画像コピー [Ctrl]+[Alt]+[]");
}

void FrameGuiTest::hintsNameTheShortcutLetters()
{
    QFETCH(QString, letter);
    QFETCH(QString, copyHint);
    // kiiMoji is global, so it is saved and put back before comparing. The tooltips were already
    // built from the changed letters.
    const auto saved = kiiMoji;
    // Entries 0 and 4 feed the copy and close hints, as the checks below show.
    kiiMoji[0] = letter;
    kiiMoji[4] = letter;
    form1->botanHintSet(form1.get());
    kiiMoji = saved;
    QCOMPARE(form1->btnCopi->toolTip(), copyHint);
    QCOMPARE(form1->btnClose->toolTip(),
             QString::fromUtf8("Ombrixを閉じる [Ctrl]+[Alt]+[") + letter + "]");
    // The others keep the default letters; the texts on the buttons never change.
    QCOMPARE(form1->btnFilSave->toolTip(),
             QString::fromUtf8("画像をファイル保存 [Ctrl]+[Alt]+[V]"));
    QCOMPARE(form1->btnZoom->toolTip(), QString::fromUtf8("コーナーズームパネル [Ctrl]+[Alt]+[W]"));
    QCOMPARE(form1->btnHelp->toolTip(), QString("About"));
    QCOMPARE(form1->btnSaisyouka->toolTip(), QString::fromUtf8("最小化 [Ctrl]+[Alt]+[S]"));
    QCOMPARE(form1->btnCopi->text(), QString("C"));
    QCOMPARE(form1->btnClose->text(), QString("X"));
    // Rebuilds the tooltips from the restored letters for later slots.
    form1->botanHintSet(form1.get());
}

void FrameGuiTest::glowTakesTheColourAtOnce_data()
{
    QTest::addColumn<uint>("colour");
    QTest::addRow("red") << 0xFFFF0000u;
    QTest::addRow("half-transparent red") << 0x80FF0000u;
    QTest::addRow("Null") << 0x00000000u;
    QTest::addRow("blue") << 0xFF0000FFu;
}

void FrameGuiTest::glowTakesTheColourAtOnce()
{
    QFETCH(uint, colour);
    form1->botanIroSet(form1.get(), colour);
    QCOMPARE(botanIro, colour);
    const QList<QWidget*> controls = { form1->btnCopi,     form1->btnFilSave,   form1->btnZoom,
                                       form1->btnHelp,     form1->btnSaisyouka, form1->btnClose,
                                       form1->imgContIdou, form1->imgContSaiz };
    for (QWidget* w : controls) {
        // Each control is read as a GlowButton, or otherwise as a HandleImage.
        const QColor glow = qobject_cast<GlowButton*>(w)
                              ? qobject_cast<GlowButton*>(w)->glowColour()
                              : qobject_cast<HandleImage*>(w)->glowColour();
        QCOMPARE(glow.rgba(), colour);
    }
    // What is drawn: the edge of "C" carries the glow (red there, nothing of it for Null).
    const QImage drawn = form1->btnCopi->grab().toImage();
    const QColor edge = drawn.pixelColor(1, 11);
    // Only opaque pure red is checked on the drawn pixel. The half-transparent and blue rows check
    // only the stored colour.
    if (qAlpha(colour) == 255 && qRed(colour) == 255) {
        QVERIFY2(edge.red() > edge.blue() + 40, qPrintable(edge.name()));
    }
    // For colour 0, a green glow must change pixel (1, 11), and going back to 0 must restore the
    // very pixel seen before.
    if (colour == 0) {
        form1->botanIroSet(form1.get(), 0xFF00FF00u);
        const QColor green = form1->btnCopi->grab().toImage().pixelColor(1, 11);
        form1->botanIroSet(form1.get(), 0);
        QVERIFY(green != edge);
        QCOMPARE(form1->btnCopi->grab().toImage().pixelColor(1, 11), edge);
    }
    // Puts back the blue that later slots expect.
    form1->botanIroSet(form1.get(), claBlue);
}

void FrameGuiTest::buttonsLightUnderThePointer()
{
    if (runningUnderWine()) {
        QSKIP("Wine moves the pointer for SetCursorPos without telling the window under it");
    }
    // Where the window manager has the frame now: it is not moved for this.
    QVERIFY(QTest::qWaitForWindowExposed(form1.get()));
    // Raised so that no other window lies between the pointer and the frame.
    form1->raise();
    // The pointer moves about a little, as a hand does, until the widget under it reacts: the
    // window manager may still be placing the frame when the pointer first arrives.
    const auto hover = [](QWidget* over, QPoint at, const std::function<bool()>& lit) {
        for (int i = 0; i < 100 && !lit(); ++i) {
            // The x offset alternates between 0 and 1, so each call is a real move that the
            // widgets hear. There are at most 100 tries, 20 ms apart.
            QCursor::setPos(over->mapToGlobal(at + QPoint(i % 2, 0)));
            QTest::qWait(20);
        }
        return lit();
    };
    // (200, 150) lies inside the frame but off every button, where the buttons rest at 0.5.
    QVERIFY(hover(form1.get(), { 200, 150 }, [&] { return form1->btnCopi->opacity() == 0.5; }));

    QVERIFY(hover(form1->btnCopi, { 10, 10 }, [&] { return form1->btnCopi->opacity() == 1.0; }));
    QCOMPARE(form1->btnFilSave->opacity(), 0.5);
    QCOMPARE(form1->btnHelp->opacity(), 0.5);

    QVERIFY(
      hover(form1->btnFilSave, { 10, 10 }, [&] { return form1->btnFilSave->opacity() == 1.0; }));
    // Leaving the "C" button dims it again, which may land only after a later event.
    QTRY_COMPARE(form1->btnCopi->opacity(), 0.5);

    QVERIFY(hover(form1.get(), { 200, 150 }, [&] { return form1->btnFilSave->opacity() == 0.5; }));
}

QTEST_MAIN(FrameGuiTest)
#include "FrameGuiTest.moc"
