// TForm1: placement by hand. The arrow keys move and resize the frame by screen pixels, and while
// a handle is held a readout beside the pointer tells where the picture area stands. The
// reckoning is in Placement.cpp, the readout's window in SizeReadout.cpp.

#include "Unit1.h"

#include "Errors.h"
#include "Placement.h"
#include "SizeReadout.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QThread>

#include <algorithm>

using placement::logicalDistance;
using placement::pictureOf;
using placement::SideSearch;
using placement::windowFor;

namespace
{

// Ctrl with an arrow key goes this many screen pixels at a time.
constexpr int kCtrlSteps = 10;

// How long a placement waits for the window manager's answer before it counts as a refusal (a
// press of a key waits less: it may try the next size), and how long a window that has moved
// must keep still before its place counts as the answer.
constexpr int kAnswerMs = 300;
constexpr int kKeyAnswerMs = 80;
constexpr int kSettledMs = 30;
// How many sizes a placement tries where the window manager keeps to sizes of its own.
constexpr int kAttempts = 4;

int sign(int value)
{
    return (value > 0) - (value < 0);
}

bool same(const ombrix::Rect& a, const ombrix::Rect& b)
{
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// Waits until the window stands at `asked`, or until the window manager has answered with
// another place (the window moved, and keeps still there), or refused (it stays at `before`
// for `answerMs`). Events other than the user's are handled meanwhile, so that the toolkit sends
// its requests and takes in the window's new place. Where the window then stands.
ombrix::Rect awaitPlace(uintptr_t window,
                        const ombrix::Rect& asked,
                        const ombrix::Rect& before,
                        int answerMs)
{
    QElapsedTimer clock;
    clock.start();
    ombrix::Rect now = before;
    qint64 changedAt = 0;
    for (;;) {
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        const ombrix::Rect seen = ombrix::platform().windowArea(window);
        if (!same(seen, now)) {
            now = seen;
            changedAt = clock.elapsed();
        }
        if (same(now, asked) || clock.elapsed() >= answerMs ||
            (!same(now, before) && clock.elapsed() - changedAt >= kSettledMs)) {
            return now;
        }
        QThread::msleep(2);
    }
}

} // namespace

ombrix::Rect TForm1::pictureArea()
{
    // The window's place from the window system, its size too: the toolkit takes in a new one
    // only when its events come round, which a caller placing the frame again may not wait for.
    const ombrix::Rect window = ombrix::platform().windowArea(static_cast<uintptr_t>(winId()));
    if (window.width > 0 && window.height > 0) {
        return pictureOf(window, devicePixelRatioF());
    }
    return deviceArea(rules::pictureRect(size()));
}

ombrix::Rect TForm1::placePictureArea(const ombrix::Rect& area)
{
    return placeFrame(area, QPoint(0, 0), kAnswerMs);
}

ombrix::Rect TForm1::placeFrame(const ombrix::Rect& area, QPoint lean, int answerMs)
{
    // Sizes from now on are the user's (see resizeEvent).
    sinceShown_.invalidate();
    // Placing waits for the window manager with the event loop running: what comes meanwhile
    // waits its turn.
    FrameState::Scope placing(FrameState::Doing::Placing);
    leaveWindowManagerMaximise();
    const double scale = devicePixelRatioF();
    const int minimum = rules::pictureRect(QSize(kMinimumSide, kMinimumSide)).width();
    const ombrix::Rect now = ombrix::platform().windowArea(static_cast<uintptr_t>(winId()));
    ombrix::Rect window = windowFor(area, now, scale, lean, minimum);
    ombrix::Rect got = placeWindowAt(window, lean, answerMs);
    // The window manager may keep the window to sizes of its own (at 150 % the toolkit asks it
    // for steps of two device pixels): a side that falls short of the asked one goes on a device
    // pixel at a time until it reaches it or passes it, and the best of those stays.
    const int smallest = qRound(kMinimumSide * scale);
    SideSearch across(area.width, lean.x(), window.width, got.width);
    SideSearch down(area.height, lean.y(), window.height, got.height);
    for (int attempt = 1; attempt < kAttempts && (across.going() || down.going()); ++attempt) {
        const int width = across.next(smallest), height = down.next(smallest);
        if (width == window.width && height == window.height) {
            break;
        }
        window.width = width;
        window.height = height;
        got = placeWindowAt(window, lean, answerMs);
        across.took(window.width, got.width);
        down.took(window.height, got.height);
    }
    if (across.bestWindow() != window.width || down.bestWindow() != window.height) {
        window.width = across.bestWindow();
        window.height = down.bestWindow();
        got = placeWindowAt(window, lean, answerMs);
    }
    return got;
}

ombrix::Rect TForm1::placeWindowAt(const ombrix::Rect& window, QPoint lean, int answerMs)
{
    const double scale = devicePixelRatioF();
    const auto id = static_cast<uintptr_t>(winId());
    const ombrix::Rect before = ombrix::platform().windowArea(id);
    const bool known = before.width > 0 && before.height > 0;
    if (known && same(before, window)) {
        return pictureOf(before, scale);
    }
    // Where a logical pixel is not a device pixel, only the platform can name every device pixel
    // (at 150 % device x 100 is logical 66.67); where the window manager drew a border on the
    // window, only the platform places the window rather than the border (see placeOverBorder).
    const bool bordered = known && ombrix::platform().windowBorder(id) > 0;
    if (known && (scale != 1 || bordered) && ombrix::platform().placeWindow(id, window)) {
        return pictureOf(awaitPlace(id, window, before, answerMs), scale);
    }
    // The toolkit moves the window by the distance to go, as a drag does: its position is that
    // of the window manager's frame, which may stand apart from the window (awesome's title bar).
    // That goes from where the toolkit has the window, which a placement right after another
    // (commands in turn) may find before it has taken in the last answer: it takes it in first.
    if (known) {
        awaitToolkitPlace(before, answerMs);
    }
    const QRect from = known ? QRect(before.x, before.y, before.width, before.height)
                             : rules::toDevice(geometry(), scale);
    const QSize frame(std::max(kMinimumSide, logicalDistance(window.width, scale, lean.x())),
                      std::max(kMinimumSide, logicalDistance(window.height, scale, lean.y())));
    const QPoint shift(logicalDistance(window.x - from.x(), scale, lean.x()),
                       logicalDistance(window.y - from.y(), scale, lean.y()));
    if (frame != size()) {
        resize(frame);
    }
    if (!shift.isNull()) {
        move(pos() + shift);
    }
    if (!known) {
        return deviceArea(rules::pictureRect(size()));
    }
    const ombrix::Rect asked{ from.x() + qRound(shift.x() * scale),
                              from.y() + qRound(shift.y() * scale),
                              qRound(frame.width() * scale),
                              qRound(frame.height() * scale) };
    return pictureOf(awaitPlace(id, asked, before, answerMs), scale);
}

void TForm1::awaitToolkitPlace(const ombrix::Rect& stands, int answerMs)
{
    const QRect device(stands.x, stands.y, stands.width, stands.height);
    QElapsedTimer clock;
    clock.start();
    while (rules::toDevice(geometry(), devicePixelRatioF()) != device &&
           clock.elapsed() < answerMs) {
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        QThread::msleep(1);
    }
}

void TForm1::leaveWindowManagerMaximise()
{
    // Maximised by the window manager (the system's show command at start), the window stays as
    // the manager sizes it: it leaves that state first, and the manager's answer is waited for.
    const Qt::WindowStates held = Qt::WindowMaximized | Qt::WindowFullScreen;
    if (!(windowState() & held)) {
        return;
    }
    setWindowState(windowState() & ~held);
    QElapsedTimer clock;
    clock.start();
    while ((windowState() & held) && clock.elapsed() < kAnswerMs) {
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        QThread::msleep(2);
    }
}

void TForm1::keyPressEvent(QKeyEvent* event)
{
    QPoint step;
    switch (event->key()) {
        case Qt::Key_Left:
            step = QPoint(-1, 0);
            break;
        case Qt::Key_Right:
            step = QPoint(1, 0);
            break;
        case Qt::Key_Up:
            step = QPoint(0, -1);
            break;
        case Qt::Key_Down:
            step = QPoint(0, 1);
            break;
        default:
            QWidget::keyPressEvent(event);
            return;
    }
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    // Other modifiers belong to the desktop (Ctrl+Alt+arrow changes desktops); while a handle
    // is held the pointer places the frame.
    if ((modifiers & ~(Qt::ShiftModifier | Qt::ControlModifier)) || drag_ != Drag::None) {
        QWidget::keyPressEvent(event);
        return;
    }
    if (modifiers & Qt::ControlModifier) {
        step *= kCtrlSteps;
    }
    event->accept();
    const bool resize = modifiers & Qt::ShiftModifier;
    frameState().ask(FrameState::Input::ArrowKey,
                     [this, step, resize] { guarded([&] { nudgeByKey(step, resize); }); });
}

void TForm1::nudgeByKey(QPoint step, bool resize)
{
    // From where the window system has the frame now: a press that comes before the toolkit has
    // taken in the last one's result still goes on from it.
    ombrix::Rect to = pictureArea();
    if (resize) {
        // The top-left corner stays; Right and Down grow, Left and Up shrink.
        to.width += step.x();
        to.height += step.y();
    } else {
        to.x += step.x();
        to.y += step.y();
    }
    // A size or place that the scale cannot show goes on to the next one that it can, so that
    // every press changes something.
    placeFrame(to, QPoint(sign(step.x()), sign(step.y())), kKeyAnswerMs);
}

void TForm1::showSizeReadout(QPointF pointer)
{
    if (!sizeReadout_) {
        SizeReadout::Frame frame;
        frame.held = [this] { return drag_ != Drag::None; };
        frame.pictureArea = [this] { return pictureArea(); };
        frame.heading = [this](QPointF at) {
            const QPoint offset = (at - dragPressed_).toPoint();
            return drag_ == Drag::Move
                     ? dragStart_.translated(offset)
                     : QRect(dragStart_.topLeft(),
                             QSize(std::max(kMinimumSide, dragStart_.width() + offset.x()),
                                   std::max(kMinimumSide, dragStart_.height() + offset.y())));
        };
        frame.endHold = [this] {
            if (sizingCursor_) {
                QGuiApplication::restoreOverrideCursor();
                sizingCursor_ = false;
            }
            drag_ = Drag::None;
        };
        sizeReadout_ = new SizeReadout(this, std::move(frame));
    }
    sizeReadout_->start(pointer);
}

void TForm1::sizeReadoutFollows(QPointF pointer)
{
    if (sizeReadout_) {
        sizeReadout_->follow(pointer);
    }
}

void TForm1::hideSizeReadout()
{
    if (sizeReadout_) {
        sizeReadout_->hide();
    }
}
