/*
 * Builds the picture that a copy of the frame should give and checks a grabbed picture against it.
 * expectedPicture turns the frame's device rectangle and scale into the picture's size and its
 * desktop origin. Expected::pixel maps each picture pixel to the desktop: the test pattern where
 * it lies on the root and on a monitor, black elsewhere. comparePictures walks both pictures and
 * reports a size mismatch, the first differing pixel and the bounding box of all differences,
 * keeping the picture in the temporary folder.
 */
#include "ExpectedPicture.h"

#include "Pattern.h"

#include <QDateTime>
#include <QDir>
#include <QStringList>

#include <algorithm>

namespace e2e
{

namespace
{

QString rgbText(uint32_t rgb)
{
    // Alpha is masked off and six hex digits are padded with zeros: an opaque 0xFF0000A0 gives
    // "0000a0".
    return QString("%1").arg(rgb & 0xFFFFFF, 6, 16, QChar('0'));
}

} // namespace

QString rectText(const QRect& r)
{
    // A negative offset carries its own minus, so "+" is added only for offsets of zero or more:
    // 380x242 at (-5, 7) gives "380x242-5+7".
    return QString("%1x%2%3%4%5%6")
      .arg(r.width())
      .arg(r.height())
      .arg(r.x() < 0 ? "" : "+")
      .arg(r.x())
      .arg(r.y() < 0 ? "" : "+")
      .arg(r.y());
}

uint32_t Expected::pixel(int x, int y) const
{
    const QPoint p = origin + QPoint(x, y);
    // A point off the root is black even when a monitor rectangle reaches past the root.
    if (!QRect(QPoint(0, 0), root).contains(p)) {
        return 0;
    }
    for (const QRect& m : monitors) {
        if (m.contains(p)) {
            return testdesk::patternRgb(p.x(), p.y());
        }
    }
    return 0;
}

Expected expectedPicture(const QRect& frame, double s, QSize root, const QList<QRect>& monitors)
{
    // For a 600 x 400 frame at 1.5, W x H is 400 x 267, the picture 594 x 395 (263 x 1.5 = 394.5
    // rounds up), and its origin lies (3, 5) in from the frame.
    const int w = qRound(frame.width() / s);
    const int h = qRound(frame.height() / s);
    return { QSize(qRound((w - 4) * s), qRound((h - 4) * s)),
             frame.topLeft() + QPoint(qRound(2 * s), qRound(3 * s)),
             root,
             monitors };
}

QString comparePictures(const QImage& picture, const Expected& e, ChannelBits bits)
{
    QStringList problems;
    if (picture.size() != e.size) {
        problems << QString("the picture is %1 x %2, expected %3 x %4")
                      .arg(picture.width())
                      .arg(picture.height())
                      .arg(e.size.width())
                      .arg(e.size.height());
    }
    const QImage img = picture.convertToFormat(QImage::Format_ARGB32);
    // Only the overlap of the two sizes is walked, so a picture of the wrong size still gets its
    // pixels compared.
    const int w = std::min(img.width(), e.size.width());
    const int h = std::min(img.height(), e.size.height());
    qint64 differences = 0;
    QString first;
    QRect where;
    for (int y = 0; y < h; ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
        for (int x = 0; x < w; ++x) {
            const uint32_t want = e.pixel(x, y);
            // A pixel that is not fully opaque counts as a difference even when its colour
            // matches.
            const bool same = qAlpha(line[x]) == 0xFF &&
                              testdesk::sameAtBits(line[x], want, bits.red, bits.green, bits.blue);
            if (!same) {
                where |= QRect(x, y, 1, 1);
            }
            // The post-increment makes this true only for the first differing pixel, so `first`
            // describes that one alone.
            if (!same && differences++ == 0) {
                const QPoint at = e.origin + QPoint(x, y);
                first =
                  QString("pixel (%1, %2) [desktop (%3, %4)] is %5%6, expected %7")
                    .arg(x)
                    .arg(y)
                    .arg(at.x())
                    .arg(at.y())
                    .arg(rgbText(line[x]))
                    .arg(qAlpha(line[x]) == 0xFF ? QString()
                                                 : QString(" (alpha %1)").arg(qAlpha(line[x])))
                    .arg(rgbText(want));
            }
        }
    }
    if (differences > 0) {
        // The picture is kept for a look: where the differences lie tells most of the story.
        const QString kept =
          QDir(QDir::tempPath())
            .filePath(
              QString("ombrix-e2e-differs-%1.png").arg(QDateTime::currentMSecsSinceEpoch()));
        // The count of compared pixels is multiplied in 64 bits; when saving fails, the text says
        // so in place of a path.
        problems << QString("%1 of %2 compared pixels differ, within %3 of the picture; first: "
                            "%4; the picture is kept as %5")
                      .arg(differences)
                      .arg(qint64(w) * h)
                      .arg(rectText(where))
                      .arg(first)
                      .arg(img.save(kept) ? kept : QString("(could not be kept)"));
    }
    return problems.join("; ");
}

} // namespace e2e
