#pragma once
// The picture a copy must give: the contract of the grab, in one place, for the tests that
// check the copy on desktops of their own (scaled, several monitors, 16-bit colour).

#include <QImage>
#include <QList>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

#include <cstdint>

namespace e2e
{

// The frame's client window stands at device pixels `frame`, the program scales by `s`. Its
// logical size is W x H = round(Wd / s) x round(Hd / s); the picture is round((W - 4) s) x
// round((H - 4) s), and its pixel (x, y) is the desktop's pixel (X + round(2 s) + x,
// Y + round(3 s) + y), or black where that pixel lies off the root or off every monitor.
struct Expected {
    QSize size;
    QPoint origin; // the desktop pixel of the picture's (0, 0)
    QSize root;
    QList<QRect> monitors;

    uint32_t pixel(int x, int y) const;
};

// A rectangle as X geometry is written: 380x242+591+326.
QString rectText(const QRect& r);

Expected expectedPicture(const QRect& frame, double s, QSize root, const QList<QRect>& monitors);

// How many bits of each colour channel the screen keeps: a picture of it holds no more.
struct ChannelBits {
    int red = 8, green = 8, blue = 8;

    static ChannelBits ofDepth(int depth)
    {
        return depth == 16 ? ChannelBits{ 5, 6, 5 } : ChannelBits{};
    }
};

// Empty when the picture is the expected one (at the screen's precision); otherwise what
// differs, the first differing pixel in words. A picture that differs is kept in the temporary
// folder for a look, and named.
QString comparePictures(const QImage& picture, const Expected& e, ChannelBits bits = {});

} // namespace e2e
