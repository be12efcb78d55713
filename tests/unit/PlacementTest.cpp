// The frame's placement reckoned without a window, at the scales of a desktop (100, 125, 150 and
// 200 %): the picture area of a window and the window for a picture area, the sides that a scale
// cannot show, the search for a size where the window manager keeps to sizes of its own, and
// where the readout of a held handle goes. The windows themselves are PlacementGuiTest's (at
// 100 %) and PlacementE2eTest's (at 100, 150 and 200 % on a real X server).

#include "Placement.h"

#include <QTest>

#include <cstdlib>
#include <optional>

namespace
{

// The smallest picture side: that of the smallest frame, 5 logical pixels.
constexpr int kMinimum = 1;
const QList<double> kScales = { 1.0, 1.25, 1.5, 2.0 };

QRect rectOf(const ombrix::Rect& r)
{
    return { r.x, r.y, r.width, r.height };
}

ombrix::Rect rectOf(const QRect& r)
{
    return { r.x(), r.y(), r.width(), r.height() };
}

QString leanName(int lean)
{
    return lean > 0 ? QStringLiteral("up") : lean < 0 ? QStringLiteral("down") : "nearest";
}

// The picture side that a placement at `scale` gives for `device` asked with `lean`, found by
// trying every logical side: the toolkit shows a side of L logical pixels as qRound(L * scale).
int shownSide(int device, double scale, int lean)
{
    std::optional<int> below, above;
    for (int logical = kMinimum; logical < 4000; ++logical) {
        const int shown = qRound(logical * scale);
        if (shown <= device) {
            below = shown;
        }
        if (shown >= device && !above) {
            above = shown;
        }
    }
    if (!below || lean > 0) {
        return *above;
    }
    if (lean < 0) {
        return *below;
    }
    return device - *below <= *above - device ? *below : *above;
}

// A window manager that keeps the window's side to steps of its own (from 0), rounding the
// asked side `rounding` (-1 down, 1 up); one that keeps a size of its own whatever is asked.
struct Manager {
    int step = 1;
    int rounding = -1;
    int keeps = 0; // none

    int gives(int side) const
    {
        if (keeps > 0) {
            return keeps;
        }
        const int down = side - side % step;
        return rounding < 0 || down == side ? down : down + step;
    }
};

} // namespace

Q_DECLARE_METATYPE(Manager)

class PlacementTest : public QObject
{
    Q_OBJECT
private slots:
    void pictureOf_data();
    void pictureOf();
    void pictureSide_data();
    void pictureSide();
    void logicalDistance_data();
    void logicalDistance();
    void windowFor_data();
    void windowFor();
    void everyPictureComesBack_data();
    void everyPictureComesBack();
    void sideSearch_data();
    void sideSearch();
    void readoutText_data();
    void readoutText();
    void readoutPlace_data();
    void readoutPlace();
};

void PlacementTest::pictureOf_data()
{
    QTest::addColumn<double>("scale");
    QTest::addColumn<QRect>("window");  // device pixels
    QTest::addColumn<QRect>("picture"); // device pixels
    // The frame at its first size, 384 x 246 logical pixels: 2 across and 3 down, 4 narrower
    // and lower, each scaled and rounded.
    QTest::addRow("100 %%") << 1.0 << QRect(100, 200, 384, 246) << QRect(102, 203, 380, 242);
    QTest::addRow("125 %%") << 1.25 << QRect(100, 200, 480, 308) << QRect(103, 204, 475, 303);
    QTest::addRow("150 %%") << 1.5 << QRect(300, 200, 576, 369) << QRect(303, 205, 570, 363);
    QTest::addRow("200 %%") << 2.0 << QRect(0, 0, 768, 492) << QRect(4, 6, 760, 484);
    // A window side that is no whole logical side, as a window manager may leave it: the
    // toolkit rounds it to the nearest (577 / 1.5 = 384.67 -> 385, 769 / 2 = 384.5 -> 385).
    QTest::addRow("150 %%, a window a device pixel wider")
      << 1.5 << QRect(300, 200, 577, 369) << QRect(303, 205, 572, 363);
    QTest::addRow("125 %%, a window two device pixels wider")
      << 1.25 << QRect(100, 100, 482, 309) << QRect(103, 104, 478, 304);
    QTest::addRow("200 %%, a window a device pixel larger")
      << 2.0 << QRect(0, 0, 769, 493) << QRect(4, 6, 762, 486);
    QTest::addRow("150 %%, partly off the screen")
      << 1.5 << QRect(-43, -35, 206, 105) << QRect(-40, -30, 200, 99);
    QTest::addRow("150 %%, the smallest frame")
      << 1.5 << QRect(10, 10, 8, 8) << QRect(13, 15, 2, 2);
}

void PlacementTest::pictureOf()
{
    QFETCH(double, scale);
    QFETCH(QRect, window);
    QFETCH(QRect, picture);
    QCOMPARE(rectOf(placement::pictureOf(rectOf(window), scale)), picture);
}

void PlacementTest::pictureSide_data()
{
    QTest::addColumn<int>("device");
    QTest::addColumn<double>("scale");
    QTest::addColumn<int>("lean");
    QTest::addColumn<int>("minimum");
    QTest::addColumn<int>("side"); // logical
    const auto row = [](const char* name, int device, double scale, int lean, int side) {
        QTest::addRow("%s, %s", name, qPrintable(leanName(lean)))
          << device << scale << lean << kMinimum << side;
    };
    for (const int lean : { -1, 0, 1 }) {
        // A side that the scale shows is that side, whichever way a placement leans.
        row("380 at 100 %", 380, 1.0, lean, 380);
        row("475 at 125 %", 475, 1.25, lean, 380);
        row("570 at 150 %", 570, 1.5, lean, 380);
        row("572 at 150 %", 572, 1.5, lean, 381); // 571.5 rounds up
        row("760 at 200 %", 760, 2.0, lean, 380);
        // Below the smallest side, the smallest (whose span at 150 % and 200 % is 2).
        row("0 at 100 %", 0, 1.0, lean, 1);
        row("-4 at 125 %", -4, 1.25, lean, 1);
        row("1 at 150 %", 1, 1.5, lean, 1);
        row("1 at 200 %", 1, 2.0, lean, 1);
    }
    // Sides the scale cannot show: up to the next, down to the last, or the nearest, which
    // below 300 % is a tie that goes to the smaller.
    row("477 at 125 % (476 and 478 show)", 477, 1.25, 1, 382);
    row("477 at 125 % (476 and 478 show)", 477, 1.25, -1, 381);
    row("477 at 125 % (476 and 478 show)", 477, 1.25, 0, 381);
    row("7 at 125 % (6 and 8 show)", 7, 1.25, 1, 6);
    row("7 at 125 % (6 and 8 show)", 7, 1.25, -1, 5);
    row("571 at 150 % (570 and 572 show)", 571, 1.5, 1, 381);
    row("571 at 150 % (570 and 572 show)", 571, 1.5, -1, 380);
    row("571 at 150 % (570 and 572 show)", 571, 1.5, 0, 380);
    row("4 at 150 % (3 and 5 show)", 4, 1.5, 1, 3);
    row("4 at 150 % (3 and 5 show)", 4, 1.5, -1, 2);
    row("761 at 200 %", 761, 2.0, 1, 381);
    row("761 at 200 %", 761, 2.0, -1, 380);
    row("761 at 200 %", 761, 2.0, 0, 380);
    // Where the sides shown lie further apart, the nearest is no tie (5 and 8 show at 250 %).
    row("6 at 250 %", 6, 2.5, 0, 2);
    row("7 at 250 %", 7, 2.5, 0, 3);
    row("6 at 250 %", 6, 2.5, 1, 3);
    row("7 at 250 %", 7, 2.5, -1, 2);
    QTest::addRow("3 with a minimum of 5") << 3 << 1.0 << -1 << 5 << 5;
    QTest::addRow("8 at 150 %% with a minimum of 6") << 8 << 1.5 << -1 << 6 << 6;
}

void PlacementTest::pictureSide()
{
    QFETCH(int, device);
    QFETCH(double, scale);
    QFETCH(int, lean);
    QFETCH(int, minimum);
    QFETCH(int, side);
    QCOMPARE(placement::pictureSide(device, scale, lean, minimum), side);
}

void PlacementTest::logicalDistance_data()
{
    QTest::addColumn<int>("device");
    QTest::addColumn<double>("scale");
    QTest::addColumn<int>("lean");
    QTest::addColumn<int>("logical");
    for (const int lean : { -1, 0, 1 }) {
        const QString l = leanName(lean);
        QTest::addRow("10 at 100 %%, %s", qPrintable(l)) << 10 << 1.0 << lean << 10;
        QTest::addRow("-5 at 125 %%, %s", qPrintable(l)) << -5 << 1.25 << lean << -4;
        QTest::addRow("300 at 150 %%, %s", qPrintable(l)) << 300 << 1.5 << lean << 200;
        QTest::addRow("-8 at 200 %%, %s", qPrintable(l)) << -8 << 2.0 << lean << -4;
    }
    // 100 / 1.5 = 66.67, 3 / 1.25 = 2.4, 7 / 2 = 3.5, -1 / 1.5 = -0.67.
    QTest::addRow("100 at 150 %%, up") << 100 << 1.5 << 1 << 67;
    QTest::addRow("100 at 150 %%, down") << 100 << 1.5 << -1 << 66;
    QTest::addRow("100 at 150 %%, nearest") << 100 << 1.5 << 0 << 67;
    QTest::addRow("3 at 125 %%, up") << 3 << 1.25 << 1 << 3;
    QTest::addRow("3 at 125 %%, down") << 3 << 1.25 << -1 << 2;
    QTest::addRow("3 at 125 %%, nearest") << 3 << 1.25 << 0 << 2;
    QTest::addRow("7 at 200 %%, up") << 7 << 2.0 << 1 << 4;
    QTest::addRow("7 at 200 %%, down") << 7 << 2.0 << -1 << 3;
    QTest::addRow("7 at 200 %%, nearest") << 7 << 2.0 << 0 << 4;
    QTest::addRow("-1 at 150 %%, up") << -1 << 1.5 << 1 << 0;
    QTest::addRow("-1 at 150 %%, down") << -1 << 1.5 << -1 << -1;
    QTest::addRow("-1 at 150 %%, nearest") << -1 << 1.5 << 0 << -1;
}

void PlacementTest::logicalDistance()
{
    QFETCH(int, device);
    QFETCH(double, scale);
    QFETCH(int, lean);
    QFETCH(int, logical);
    QCOMPARE(placement::logicalDistance(device, scale, lean), logical);
}

void PlacementTest::windowFor_data()
{
    QTest::addColumn<double>("scale");
    QTest::addColumn<QRect>("now");     // the window; empty: not known
    QTest::addColumn<QRect>("picture"); // asked
    QTest::addColumn<QPoint>("lean");
    QTest::addColumn<QRect>("window");
    const QRect unknown;
    QTest::addRow("100 %%") << 1.0 << unknown << QRect(302, 203, 380, 242) << QPoint()
                            << QRect(300, 200, 384, 246);
    QTest::addRow("125 %%") << 1.25 << unknown << QRect(303, 204, 475, 303) << QPoint()
                            << QRect(300, 200, 480, 308);
    QTest::addRow("150 %%") << 1.5 << unknown << QRect(303, 205, 570, 363) << QPoint()
                            << QRect(300, 200, 576, 369);
    QTest::addRow("200 %%") << 2.0 << unknown << QRect(304, 206, 760, 484) << QPoint()
                            << QRect(300, 200, 768, 492);
    // A picture the scale cannot show: the window of the side it leans to.
    QTest::addRow("150 %%, 571 x 364 up")
      << 1.5 << unknown << QRect(303, 205, 571, 364) << QPoint(1, 1) << QRect(300, 200, 578, 371);
    QTest::addRow("150 %%, 571 x 364 down")
      << 1.5 << unknown << QRect(303, 205, 571, 364) << QPoint(-1, -1) << QRect(300, 200, 576, 369);
    QTest::addRow("150 %%, a single pixel: the smallest frame")
      << 1.5 << unknown << QRect(13, 15, 1, 1) << QPoint() << QRect(10, 10, 8, 8);
    QTest::addRow("125 %%, a single pixel")
      << 1.25 << unknown << QRect(13, 14, 1, 1) << QPoint() << QRect(10, 10, 6, 6);
    // A side the picture keeps keeps the window's side, which may be no whole logical side
    // (the toolkit would make 578 of the 577 at 150 %); the side that changes is the scale's.
    const QRect at150(300, 200, 577, 369); // its picture: 303, 205, 572 x 363
    QTest::addRow("150 %%, moved: both sides kept")
      << 1.5 << at150 << QRect(310, 215, 572, 363) << QPoint(1, 1) << QRect(307, 210, 577, 369);
    QTest::addRow("150 %%, wider: the height kept")
      << 1.5 << at150 << QRect(303, 205, 574, 363) << QPoint(1, 0) << QRect(300, 200, 581, 369);
    QTest::addRow("150 %%, lower: the width kept")
      << 1.5 << at150 << QRect(303, 205, 572, 360) << QPoint(0, -1) << QRect(300, 200, 577, 366);
    const QRect at125(100, 100, 482, 309); // its picture: 103, 104, 478 x 304
    QTest::addRow("125 %%, moved: both sides kept")
      << 1.25 << at125 << QRect(120, 90, 478, 304) << QPoint(1, -1) << QRect(117, 86, 482, 309);
    const QRect at200(0, 0, 769, 493); // its picture: 4, 6, 762 x 486
    QTest::addRow("200 %%, moved: both sides kept")
      << 2.0 << at200 << QRect(14, 16, 762, 486) << QPoint() << QRect(10, 10, 769, 493);
    QTest::addRow("200 %%, narrower: the height kept")
      << 2.0 << at200 << QRect(4, 6, 760, 486) << QPoint() << QRect(0, 0, 768, 493);
}

void PlacementTest::windowFor()
{
    QFETCH(double, scale);
    QFETCH(QRect, now);
    QFETCH(QRect, picture);
    QFETCH(QPoint, lean);
    QFETCH(QRect, window);
    const ombrix::Rect got =
      placement::windowFor(rectOf(picture), rectOf(now), scale, lean, kMinimum);
    QCOMPARE(rectOf(got), window);
}

void PlacementTest::everyPictureComesBack_data()
{
    QTest::addColumn<double>("scale");
    for (const double scale : kScales) {
        QTest::addRow("%g %%", scale * 100) << scale;
    }
}

// Every picture area asked of a placement, corner and size, from one device pixel to beyond a
// display's width: the window for it frames it at the asked corner, with the side the scale
// shows (the one asked where it can), whether the window's place was known or not.
void PlacementTest::everyPictureComesBack()
{
    QFETCH(double, scale);
    for (int side = -2; side <= 2000; ++side) {
        for (const int lean : { -1, 0, 1 }) {
            const int expected = shownSide(side, scale, lean);
            const ombrix::Rect asked{ side - 700, 1 - side, side, side };
            const ombrix::Rect window =
              placement::windowFor(asked, {}, scale, QPoint(lean, lean), kMinimum);
            const ombrix::Rect got = placement::pictureOf(window, scale);
            const QString where = QString("side %1, %2").arg(side).arg(leanName(lean));
            QVERIFY2(got.x == asked.x && got.y == asked.y, qPrintable(where));
            QVERIFY2(got.width == expected && got.height == expected,
                     qPrintable(QString("%1: %2 x %3, not %4")
                                  .arg(where)
                                  .arg(got.width)
                                  .arg(got.height)
                                  .arg(expected)));
            // Placed again where it now stands, the window stays as it is.
            const ombrix::Rect again =
              placement::windowFor(got, window, scale, QPoint(lean, lean), kMinimum);
            QVERIFY2(rectOf(again) == rectOf(window), qPrintable(where + ", again"));
        }
    }
}

void PlacementTest::sideSearch_data()
{
    QTest::addColumn<double>("scale");
    QTest::addColumn<Manager>("manager");
    QTest::addColumn<int>("asked"); // the picture's side
    QTest::addColumn<int>("lean");
    QTest::addColumn<int>("first"); // the window's side asked first (windowFor's)
    QTest::addColumn<QList<int>>("tried");
    QTest::addColumn<int>("best");
    const Manager exact, evenDown{ 2, -1 }, evenUp{ 2, 1 }, fours{ 4, -1 };
    // At 150 % the window manager keeps the window to steps of 2 device pixels: 579 becomes
    // 578, whose picture is 572 (385 logical), short of 573; 580 (387 logical) gives 575.
    QTest::addRow("150 %%, as asked") << 1.5 << exact << 573 << 1 << 579 << QList<int>() << 579;
    QTest::addRow("150 %%, up: a device pixel on")
      << 1.5 << evenDown << 573 << 1 << 579 << QList<int>{ 580 } << 580;
    QTest::addRow("150 %%, nearest: the first, nearer")
      << 1.5 << evenDown << 573 << 0 << 579 << QList<int>{ 580 } << 579;
    QTest::addRow("150 %%, down: below at once")
      << 1.5 << evenDown << 573 << -1 << 579 << QList<int>() << 579;
    QTest::addRow("150 %%, down where the manager rounds up")
      << 1.5 << evenUp << 573 << -1 << 579 << QList<int>{ 578 } << 578;
    QTest::addRow("150 %%, up, reached at the first")
      << 1.5 << evenDown << 572 << 1 << 578 << QList<int>() << 578;
    // Never smaller than the smallest window (8 device pixels at 150 %): nothing more to try.
    QTest::addRow("150 %%, down at the smallest")
      << 1.5 << evenUp << 1 << -1 << 8 << QList<int>() << 8;
    // A manager that keeps a size of its own: the search goes on (placeFrame stops it after
    // a few tries) and keeps the first.
    QTest::addRow("150 %%, a manager that keeps its size")
      << 1.5 << Manager{ 1, -1, 576 } << 573 << 1 << 579 << QList<int>{ 580, 581, 582 } << 579;
    // 481 becomes 480 (384 logical, picture 475), short of 476; 482 (386) gives 478.
    QTest::addRow("125 %%, up: a device pixel on")
      << 1.25 << evenDown << 476 << 1 << 481 << QList<int>{ 482 } << 482;
    QTest::addRow("100 %%, up in steps of 2")
      << 1.0 << evenDown << 381 << 1 << 385 << QList<int>{ 386 } << 386;
    QTest::addRow("100 %%, down in steps of 2")
      << 1.0 << evenUp << 381 << -1 << 385 << QList<int>{ 384 } << 384;
    // 770 becomes 768 (picture 760) and so does 771; 772 gives 764: as far off as the first,
    // which stays.
    QTest::addRow("200 %%, nearest in steps of 4: the first on a tie")
      << 2.0 << fours << 762 << 0 << 770 << QList<int>{ 771, 772 } << 770;
    QTest::addRow("200 %%, up in steps of 4")
      << 2.0 << fours << 762 << 1 << 770 << QList<int>{ 771, 772 } << 772;
}

// The sides asked of the window manager after the first, as placeFrame asks them (at most
// three more), and the one that stays.
void PlacementTest::sideSearch()
{
    QFETCH(double, scale);
    QFETCH(Manager, manager);
    QFETCH(int, asked);
    QFETCH(int, lean);
    QFETCH(int, first);
    QFETCH(QList<int>, tried);
    QFETCH(int, best);
    const int smallest = qRound(5 * scale);
    const auto pictureSide = [&](int window) {
        const int given = manager.gives(window);
        return placement::pictureOf({ 0, 0, given, given }, scale).width;
    };
    placement::SideSearch side(asked, lean, first, pictureSide(first));
    QList<int> asks;
    int window = first;
    while (side.going() && asks.size() < 3) {
        const int next = side.next(smallest);
        if (next == window) {
            break;
        }
        window = next;
        asks << window;
        side.took(window, pictureSide(window));
    }
    QCOMPARE(asks, tried);
    QCOMPARE(side.bestWindow(), best);
}

void PlacementTest::readoutText_data()
{
    QTest::addColumn<QRect>("area");
    QTest::addColumn<QString>("text");
    QTest::addRow("on the screen")
      << QRect(302, 203, 380, 242) << QString::fromUtf8("302, 203  380 × 242");
    QTest::addRow("off its top-left corner")
      << QRect(-40, -3, 1, 1) << QString::fromUtf8("-40, -3  1 × 1");
}

void PlacementTest::readoutText()
{
    QFETCH(QRect, area);
    QFETCH(QString, text);
    QCOMPARE(placement::readoutText(rectOf(area)), text);
}

void PlacementTest::readoutPlace_data()
{
    QTest::addColumn<QPoint>("pointer");
    QTest::addColumn<QRect>("picture");
    QTest::addColumn<QRect>("screen");
    QTest::addColumn<bool>("placed");
    QTest::addColumn<QPoint>("at");
    // A readout of 120 x 24 keeps 16 pixels from the pointer and 4 from the picture.
    const QRect screen(0, 0, 1920, 1080);
    const QRect picture(300, 200, 380, 242); // its middle: 489, 320
    QTest::addRow("right of the middle and below it: to the right, below")
      << QPoint(690, 450) << picture << screen << true << QPoint(706, 466);
    QTest::addRow("left of the middle and above it: to the left, above")
      << QPoint(290, 190) << picture << screen << true << QPoint(154, 150);
    // Inside the picture, the readout goes out of it the shorter way.
    QTest::addRow("over the picture, right and above: out across its right side")
      << QPoint(600, 300) << picture << screen << true << QPoint(684, 260);
    QTest::addRow("over the picture near its top: out over the top")
      << QPoint(480, 230) << picture << screen << true << QPoint(344, 172);
    QTest::addRow("at the screen's right edge: along it")
      << QPoint(1890, 450) << QRect(1500, 200, 380, 242) << screen << true << QPoint(1800, 466);
    // The frame in the bottom-right corner, the pointer on its resize handle: no room to the
    // right or below, the next quarter to the left of the picture.
    QTest::addRow("frame in the bottom-right corner")
      << QPoint(1900, 1060) << QRect(1536, 834, 380, 242) << screen << true << QPoint(1412, 1056);
    QTest::addRow("a monitor left of the first: kept on it")
      << QPoint(-5, 500) << QRect(-600, 400, 380, 242) << QRect(-1280, 0, 1280, 1024) << true
      << QPoint(-120, 460);
    QTest::addRow("the picture fills the screen: none")
      << QPoint(1900, 1060) << QRect(2, 3, 1916, 1076) << screen << false << QPoint();
    QTest::addRow("the picture is the screen: none")
      << QPoint(10, 10) << screen << screen << false << QPoint();
}

void PlacementTest::readoutPlace()
{
    QFETCH(QPoint, pointer);
    QFETCH(QRect, picture);
    QFETCH(QRect, screen);
    QFETCH(bool, placed);
    QFETCH(QPoint, at);
    const QSize size(120, 24);
    const std::optional<QPoint> got = placement::readoutPlace(size, pointer, picture, screen);
    QCOMPARE(got.has_value(), placed);
    if (got) {
        QCOMPARE(*got, at);
        // Wholly on the screen, clear of the picture.
        QVERIFY(screen.contains(QRect(*got, size)));
        QVERIFY(!QRect(*got, size).intersects(picture.adjusted(-4, -4, 4, 4)));
    }
}

QTEST_APPLESS_MAIN(PlacementTest)
#include "PlacementTest.moc"
