// TForm1: placement by hand. The arrow keys move and resize the frame by screen pixels, and while
// a handle is held a readout beside the pointer tells where the picture area stands.

#include "Unit1.h"

#include "Errors.h"

#include <QElapsedTimer>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QScreen>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

namespace
{

// Ctrl with an arrow key goes this many screen pixels at a time.
constexpr int kCtrlSteps = 10;

// The readout keeps clear of the pointer's own picture, and of the picture area by enough that
// no rounding of a fractional scale brings it in.
constexpr int kPointerGap = 16;
constexpr int kPictureGap = 4;
constexpr int kReadoutTickMs = 40;
const char* const kReadoutStyle = "QLabel { background-color: #202020; color: #ffffff;"
                                  " border: 1px solid #808080; padding: 2px 6px; }";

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

// The logical side of the picture whose span on the screen, qRound(side * scale) as the toolkit
// maps it, is `device` pixels or the nearest the scale can show: with `lean` > 0 the first one
// above it, < 0 the last one below it, 0 the nearest (the smaller on a tie). Never below
// `minimum`.
int pictureSide(int device, double scale, int lean, int minimum)
{
    const auto span = [scale](int side) { return qRound(side * scale); };
    int below = std::max(minimum, static_cast<int>(std::floor(device / scale)));
    while (below > minimum && span(below) > device) {
        --below;
    }
    if (span(below) >= device) {
        return below;
    }
    int above = below + 1;
    while (span(above) < device) {
        ++above;
    }
    if (span(above) == device || lean > 0) {
        return above;
    }
    if (lean < 0) {
        return below;
    }
    return device - span(below) <= span(above) - device ? below : above;
}

// A logical distance for `device` pixels at `scale`, rounded as `lean` says.
int logicalDistance(int device, double scale, int lean)
{
    const double logical = device / scale;
    if (lean > 0) {
        return static_cast<int>(std::ceil(logical));
    }
    if (lean < 0) {
        return static_cast<int>(std::floor(logical));
    }
    return qRound(logical);
}

// The picture area of a frame whose window stands at `window` (device pixels): the window's
// logical size is what the toolkit makes of its size in device pixels, and the picture lies
// within it as deviceArea() maps rules::pictureRect().
ombrix::Rect pictureOf(const ombrix::Rect& window, double scale)
{
    const QSize logical(qRound(window.width / scale), qRound(window.height / scale));
    const QRect part = rules::toDevice(rules::pictureRect(logical), scale);
    return { window.x + part.x(), window.y + part.y(), part.width(), part.height() };
}

// The window whose picture area is `picture`, or as near as the scale allows (see
// pictureSide); a side the picture keeps keeps the window's side of `now`.
ombrix::Rect windowFor(const ombrix::Rect& picture,
                       const ombrix::Rect& now,
                       double scale,
                       QPoint lean,
                       int minimum)
{
    const QSize frame(pictureSide(picture.width, scale, lean.x(), minimum) + 4,
                      pictureSide(picture.height, scale, lean.y(), minimum) + 4);
    const QRect inset = rules::toDevice(rules::pictureRect(frame), scale);
    const ombrix::Rect was = pictureOf(now, scale);
    const bool known = now.width > 0 && now.height > 0;
    return { picture.x - inset.x(),
             picture.y - inset.y(),
             known && was.width == picture.width ? now.width : qRound(frame.width() * scale),
             known && was.height == picture.height ? now.height : qRound(frame.height() * scale) };
}

// One side of the window in a placement, where the window manager may keep to sizes of its own:
// the window's side asked last and the picture's side it gave, and the best so far. With a lean
// the first that reaches the asked side in its direction is the one; without, the nearest.
class SideSearch
{
public:
    SideSearch(int asked, int lean, int window, int picture)
      : asked_(asked)
      , lean_(lean)
      , way_(lean != 0 ? lean : sign(asked - picture))
      , window_(window)
      , picture_(picture)
      , bestWindow_(window)
      , bestPicture_(picture)
    {
    }

    // Whether the picture still falls short of the asked side.
    bool going() const { return way_ != 0 && sign(asked_ - picture_) == way_; }
    // The window's side to ask next: a device pixel further while it falls short.
    int next(int minimum) const { return going() ? std::max(minimum, window_ + way_) : window_; }
    void took(int window, int picture)
    {
        window_ = window;
        picture_ = picture;
        const bool better = lean_ != 0
                              ? (picture - bestPicture_) * lean_ > 0
                              : std::abs(picture - asked_) < std::abs(bestPicture_ - asked_);
        if (better) {
            bestWindow_ = window;
            bestPicture_ = picture;
        }
    }
    int bestWindow() const { return bestWindow_; }

private:
    int asked_, lean_, way_;
    int window_, picture_;
    int bestWindow_, bestPicture_;
};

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

// The readout's text: the picture area's top-left corner, then its size, in screen pixels.
QString readoutText(const ombrix::Rect& area)
{
    return QStringLiteral("%1, %2  %3 \u00D7 %4")
      .arg(area.x)
      .arg(area.y)
      .arg(area.width)
      .arg(area.height);
}

// Where a readout of `size` goes: in a quarter around the pointer, first the one that looks away
// from the picture's middle; pushed out of the picture area where it would cover some of it,
// and wholly on `screen`. None where no such place is left (a frame that fills the screen).
std::optional<QPoint> readoutPlace(QSize size,
                                   QPoint pointer,
                                   const QRect& picture,
                                   const QRect& screen)
{
    const QRect keepOut = picture.adjusted(-kPictureGap, -kPictureGap, kPictureGap, kPictureGap);
    const int awayX = pointer.x() < picture.center().x() ? -1 : 1;
    const int awayY = pointer.y() < picture.center().y() ? -1 : 1;
    for (const QPoint flip : { QPoint(1, 1), QPoint(-1, 1), QPoint(1, -1), QPoint(-1, -1) }) {
        const int sx = awayX * flip.x(), sy = awayY * flip.y();
        QRect r(
          QPoint(sx > 0 ? pointer.x() + kPointerGap : pointer.x() - kPointerGap - size.width(),
                 sy > 0 ? pointer.y() + kPointerGap : pointer.y() - kPointerGap - size.height()),
          size);
        // Along the screen's edge rather than over it.
        r.moveLeft(std::clamp(r.left(), screen.left(), screen.right() + 1 - r.width()));
        r.moveTop(std::clamp(r.top(), screen.top(), screen.bottom() + 1 - r.height()));
        std::optional<QRect> best;
        if (!r.intersects(keepOut)) {
            best = r;
        } else {
            // Out of the picture across its nearer side in this quarter's direction.
            QRect across = r, down = r;
            across.moveLeft(sx > 0 ? keepOut.right() + 1 : keepOut.left() - r.width());
            down.moveTop(sy > 0 ? keepOut.bottom() + 1 : keepOut.top() - r.height());
            for (const QRect& c : { across, down }) {
                const int shift = std::abs(c.left() - r.left()) + std::abs(c.top() - r.top());
                const int bestShift =
                  best ? std::abs(best->left() - r.left()) + std::abs(best->top() - r.top()) : 0;
                if (screen.contains(c) && (!best || shift < bestShift)) {
                    best = c;
                }
            }
        }
        if (best && screen.contains(*best)) {
            return best->topLeft();
        }
    }
    return std::nullopt;
}

// Hands the frame's moves, resizes and hiding, and the modal windows that block it, to the
// readout.
class FrameWatch : public QObject
{
public:
    FrameWatch(QObject* frame, std::function<void(QEvent::Type)> changed)
      : QObject(frame)
      , changed_(std::move(changed))
    {
        frame->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == parent() &&
            (event->type() == QEvent::Move || event->type() == QEvent::Resize ||
             event->type() == QEvent::Hide || event->type() == QEvent::WindowBlocked)) {
            changed_(event->type());
        }
        return false;
    }

private:
    std::function<void(QEvent::Type)> changed_;
};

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
        // A tooltip's kind of window: the window manager leaves it alone, it takes neither the
        // focus nor the pointer, and it goes with the frame.
        sizeReadout_ = new QLabel(this,
                                  Qt::ToolTip | Qt::WindowTransparentForInput |
                                    Qt::WindowDoesNotAcceptFocus | Qt::X11BypassWindowManagerHint);
        sizeReadout_->setAttribute(Qt::WA_ShowWithoutActivating, true);
        sizeReadout_->setAttribute(Qt::WA_TransparentForMouseEvents, true);
        sizeReadout_->setFocusPolicy(Qt::NoFocus);
        sizeReadout_->setStyleSheet(QString::fromLatin1(kReadoutStyle));
        // The numbers come from the window system, which has the frame's new place only once
        // the window manager has answered: asked again a few times a second, not at every move
        // of the pointer.
        readoutTick_ = new QTimer(this);
        readoutTick_->setInterval(kReadoutTickMs);
        connect(readoutTick_, &QTimer::timeout, this, [this] {
            guarded([this] { refreshSizeReadout(true); });
        });
        frameWatch_ = new FrameWatch(this, [this](QEvent::Type type) {
            if (type == QEvent::WindowBlocked && drag_ != Drag::None) {
                // A modal window (the message after a copy by the shortcut) takes the mouse
                // from the held handle: its release will not come, and the hold ends here.
                if (sizingCursor_) {
                    QGuiApplication::restoreOverrideCursor();
                    sizingCursor_ = false;
                }
                drag_ = Drag::None;
                hideSizeReadout();
            } else if (type == QEvent::Hide) {
                hideSizeReadout();
            } else if (readoutTick_->isActive() && !readoutDue_) {
                // Once for all the moves that the toolkit takes in together.
                readoutDue_ = true;
                QTimer::singleShot(0, this, [this] {
                    readoutDue_ = false;
                    guarded([this] { refreshSizeReadout(true); });
                });
            }
        });
    }
    readoutPointer_ = pointer;
    readoutTick_->start();
    refreshSizeReadout(true);
}

void TForm1::sizeReadoutFollows(QPointF pointer)
{
    readoutPointer_ = pointer;
    if (readoutTick_ && readoutTick_->isActive()) {
        refreshSizeReadout(false);
    }
}

void TForm1::refreshSizeReadout(bool numbers)
{
    if (!sizeReadout_ || drag_ == Drag::None || frameState().doing() != FrameState::Doing::Idle ||
        !isVisible()) {
        return;
    }
    if (numbers) {
        const QString text = readoutText(pictureArea());
        if (text != sizeReadout_->text()) {
            sizeReadout_->setText(text);
            // Its name is its text, for the desktop's accessibility tools.
            sizeReadout_->setWindowTitle(text);
            sizeReadout_->adjustSize();
        }
    }
    // The picture where the toolkit has the frame, and where the pointer is taking it: the window
    // system may not have caught up with the pointer yet.
    const QPoint offset = (readoutPointer_ - dragPressed_).toPoint();
    const QRect heading =
      drag_ == Drag::Move ? dragStart_.translated(offset)
                          : QRect(dragStart_.topLeft(),
                                  QSize(std::max(kMinimumSide, dragStart_.width() + offset.x()),
                                        std::max(kMinimumSide, dragStart_.height() + offset.y())));
    const QRect picture = rules::pictureRect(size()).translated(mapToGlobal(QPoint(0, 0))) |
                          rules::pictureRect(heading.size()).translated(heading.topLeft());
    const QPoint pointer = readoutPointer_.toPoint();
    QScreen* display = QGuiApplication::screenAt(pointer);
    if (!display) {
        display = screen() ? screen() : QGuiApplication::primaryScreen();
    }
    const std::optional<QPoint> at =
      readoutPlace(sizeReadout_->size(), pointer, picture, display->geometry());
    if (!at) {
        sizeReadout_->hide();
        return;
    }
    sizeReadout_->move(*at);
    sizeReadout_->show();
}

void TForm1::hideSizeReadout()
{
    // Hidden for a grab while a handle is held, it comes back at the next tick after it.
    if (readoutTick_ && drag_ == Drag::None) {
        readoutTick_->stop();
    }
    if (sizeReadout_) {
        sizeReadout_->hide();
    }
}
