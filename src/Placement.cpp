/*
 * Works out the frame's placement in device pixels at a fractional scale, rounding as the toolkit
 * does. windowFor builds on pictureSide and pictureOf to turn a wanted picture area into a window.
 * Where the window manager keeps sizes of its own, each side's SideSearch is told what each
 * request gave and proposes the next. readoutPlace separately finds a spot on the screen beside
 * the pointer, clear of the picture.
 */
#include "Placement.h"

#include "Rules.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace placement
{

namespace
{

// The readout keeps clear of the pointer's own picture, and of the picture area by enough that
// no rounding of a fractional scale brings it in.
constexpr int kPointerGap = 16;
constexpr int kPictureGap = 4;

int sign(int value)
{
    return (value > 0) - (value < 0);
}

} // namespace

int pictureSide(int device, double scale, int lean, int minimum)
{
    const auto span = [scale](int side) { return qRound(side * scale); };
    // Steps down from floor(device / scale) until the span fits, stopping at minimum even if it
    // does not.
    int below = std::max(minimum, static_cast<int>(std::floor(device / scale)));
    while (below > minimum && span(below) > device) {
        --below;
    }
    // Either the span is exact, or the side is held at minimum with a larger span: nothing smaller
    // is allowed.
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
    // Device 100 at scale 1.5: below 66 spans 99, above 67 spans 101 (qRound of 100.5). Both miss
    // by 1, so the tie gives 66.
    return device - span(below) <= span(above) - device ? below : above;
}

int logicalDistance(int device, double scale, int lean)
{
    // Device 5 at scale 1.5 is 3.33: lean > 0 gives 4, lean < 0 gives 3, and 0 gives 3.
    const double logical = device / scale;
    if (lean > 0) {
        return static_cast<int>(std::ceil(logical));
    }
    if (lean < 0) {
        return static_cast<int>(std::floor(logical));
    }
    return qRound(logical);
}

ombrix::Rect pictureOf(const ombrix::Rect& window, double scale)
{
    // Rounds the window's device size to logical as the toolkit does, maps the picture back to
    // device pixels, and offsets it by the window's corner.
    const QSize logical(qRound(window.width / scale), qRound(window.height / scale));
    const QRect part = rules::toDevice(rules::pictureRect(logical), scale);
    return { window.x + part.x(), window.y + part.y(), part.width(), part.height() };
}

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
    // Where the picture side already matches, the window's own side is kept, so a size the window
    // manager chose is not asked for again.
    const bool known = now.width > 0 && now.height > 0;
    return { picture.x - inset.x(),
             picture.y - inset.y(),
             known && was.width == picture.width ? now.width : qRound(frame.width() * scale),
             known && was.height == picture.height ? now.height : qRound(frame.height() * scale) };
}

// Without a lean, the way is toward the asked side from the first picture. It is 0 when they
// already match, so the search never goes.
SideSearch::SideSearch(int asked, int lean, int window, int picture)
  : asked_(asked)
  , lean_(lean)
  , way_(lean != 0 ? lean : sign(asked - picture))
  , window_(window)
  , picture_(picture)
  , bestWindow_(window)
  , bestPicture_(picture)
{
}

bool SideSearch::going() const
{
    return way_ != 0 && sign(asked_ - picture_) == way_;
}

int SideSearch::next(int minimum) const
{
    return going() ? std::max(minimum, window_ + way_) : window_;
}

void SideSearch::took(int window, int picture)
{
    window_ = window;
    picture_ = picture;
    // Ties keep the earlier best; with a lean, only a picture further in its direction counts.
    const bool better = lean_ != 0 ? (picture - bestPicture_) * lean_ > 0
                                   : std::abs(picture - asked_) < std::abs(bestPicture_ - asked_);
    if (better) {
        bestWindow_ = window;
        bestPicture_ = picture;
    }
}

QString readoutText(const ombrix::Rect& area)
{
    return QStringLiteral("%1, %2  %3 \u00D7 %4")
      .arg(area.x)
      .arg(area.y)
      .arg(area.width)
      .arg(area.height);
}

std::optional<QPoint> readoutPlace(QSize size,
                                   QPoint pointer,
                                   const QRect& picture,
                                   const QRect& screen)
{
    const QRect keepOut = picture.adjusted(-kPictureGap, -kPictureGap, kPictureGap, kPictureGap);
    const int awayX = pointer.x() < picture.center().x() ? -1 : 1;
    const int awayY = pointer.y() < picture.center().y() ? -1 : 1;
    // The preferred quarter comes first, then it flipped across, flipped down, and both.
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
            // Pushed just past the kept-out area, either sideways or up and down. The smaller
            // on-screen shift wins, and the sideways one wins a tie.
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

} // namespace placement
