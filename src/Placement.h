#pragma once
// The frame's placement by hand, reckoned without a window: the picture area a window of the
// frame frames at a scale, the window that frames a given picture area, the search for a size
// where the window manager keeps to sizes of its own, and where the readout of a held handle
// goes. All in device pixels of the desktop unless said otherwise.

#include "platform.h"

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

#include <optional>

namespace placement
{

// The logical side of the picture whose span on the screen, qRound(side * scale) as the toolkit
// maps it, is `device` pixels or the nearest the scale can show: with `lean` > 0 the first one
// above it, < 0 the last one below it, 0 the nearest (the smaller on a tie). Never below
// `minimum`.
int pictureSide(int device, double scale, int lean, int minimum);

// A logical distance for `device` pixels at `scale`, rounded as `lean` says.
int logicalDistance(int device, double scale, int lean);

// The picture area of a frame whose window stands at `window`: the window's logical size is
// what the toolkit makes of its size in device pixels, and the picture lies within it as the
// frame's deviceArea() maps rules::pictureRect().
ombrix::Rect pictureOf(const ombrix::Rect& window, double scale);

// The window whose picture area is `picture`, or as near as the scale allows (see pictureSide,
// `lean` per axis); a side the picture keeps keeps the window's side of `now`, the window where
// it stands (an empty one: not known).
ombrix::Rect windowFor(const ombrix::Rect& picture,
                       const ombrix::Rect& now,
                       double scale,
                       QPoint lean,
                       int minimum);

// One side of the window in a placement, where the window manager may keep to sizes of its own:
// the window's side asked last and the picture's side it gave, and the best so far. With a lean
// the first that reaches the asked side in its direction is the one; without, the nearest.
class SideSearch
{
public:
    // `asked`: the picture's side wanted; `window` and `picture`: the window's side of the first
    // request and the picture's side that it gave.
    SideSearch(int asked, int lean, int window, int picture);

    // Whether the picture still falls short of the asked side.
    bool going() const;
    // The window's side to ask next: a device pixel further while it falls short, never below
    // `minimum`.
    int next(int minimum) const;
    // The window's side asked and the picture's side it gave.
    void took(int window, int picture);
    int bestWindow() const { return bestWindow_; }

private:
    int asked_, lean_, way_;
    int window_, picture_;
    int bestWindow_, bestPicture_;
};

// The readout's text: the picture area's top-left corner, then its size, in screen pixels.
QString readoutText(const ombrix::Rect& area);

// Where a readout of `size` goes: in a quarter around the pointer, first the one that looks away
// from the picture's middle; pushed out of the picture area where it would cover some of it,
// and wholly on `screen`. None where no such place is left (a frame that fills the screen).
// Logical pixels of the desktop, as the toolkit places windows.
std::optional<QPoint> readoutPlace(QSize size,
                                   QPoint pointer,
                                   const QRect& picture,
                                   const QRect& screen);

} // namespace placement
