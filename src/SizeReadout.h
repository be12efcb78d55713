#pragma once
// The readout beside the pointer while a handle of the frame is held: where the picture area
// stands and its size, in screen pixels, in a small window of its own that takes neither the
// focus nor the pointer.

#include "platform.h"

#include <QObject>
#include <QPointF>
#include <QRect>

#include <functional>

class QLabel;
class QTimer;
class QWidget;

class SizeReadout : public QObject
{
public:
    // What the readout asks of the frame.
    struct Frame {
        // Whether one of its handles is held.
        std::function<bool()> held;
        // Its picture area where the window system has it now, in device pixels.
        std::function<ombrix::Rect()> pictureArea;
        // Where the held handle takes the frame's window with the pointer at `pointer`, in
        // logical pixels of the desktop: the window system may not have caught up with it yet.
        std::function<QRect(QPointF pointer)> heading;
        // A modal window took the mouse from the held handle: its release will not come, and
        // the hold ends.
        std::function<void()> endHold;
    };

    // Watches `window`, the frame, from now on; the readout's own window goes with it.
    SizeReadout(QWidget* window, Frame frame);
    ~SizeReadout() override;

    // A handle was pressed with the pointer at `pointer`: the readout shows and follows the
    // frame until hide() at the end of the hold.
    void start(QPointF pointer);
    // The pointer moved on, to `pointer`.
    void follow(QPointF pointer);
    // Takes the readout off the screen: for good once the hold is over; for a grab while the
    // handle is held, after which it comes back at the next tick.
    void hide();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Places the readout beside the pointer; with `numbers`, asks the window system where the
    // picture area stands first.
    void refresh(bool numbers);

    QWidget* window_;
    Frame frame_;
    QLabel* label_;
    QTimer* tick_; // asks where the frame stands while the readout shows
    QPointF pointer_;
    bool due_ = false;
};
