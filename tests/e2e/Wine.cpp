/*
 * Helpers for driving the program under Wine, used by the end-to-end tests: path translation,
 * clipboard polling, dismissing the copy's confirmation box, and moving the frame by dragging its
 * move handle. After each drag, placeByHandle calls keepsStill so that late window-manager answers
 * have settled before the position is judged.
 */
#include "Wine.h"

#include <QDir>
#include <QElapsedTimer>
#include <QtMath>

namespace e2e
{

QString winePath(const QString& unixPath)
{
    // On a Unix host toNativeSeparators leaves the slashes as they are, so the replace turns them
    // into backslashes: "/tmp/a.bmp" becomes "Z:\tmp\a.bmp".
    return "Z:" + QDir::toNativeSeparators(unixPath).replace('/', '\\');
}

std::optional<QImage> wineClipboardPicture()
{
    std::optional<QImage> picture;
    // Each poll waits up to 2 s for a BMP, and the polling gives up after 10 s. The assignment
    // keeps the latest result, so a timeout returns an empty optional.
    waitFor([&] { return (picture = clipboardImage("image/bmp", 2000)).has_value(); }, 10000);
    return picture;
}

bool dismissConfirmation()
{
    const auto box = findWindow("^情報$", 10000);
    if (!box) {
        return false;
    }
    run("xdotool", { "windowactivate", "--sync", *box });
    return dismiss(*box);
}

bool keepsStill(const Ombrix& ombrix, int stillMs, int timeoutMs)
{
    QRect last = ombrix.geometry();
    QElapsedTimer still;
    still.start();
    return waitFor(
      [&] {
          const QRect now = ombrix.geometry();
          if (now != last) {
              last = now;
              still.restart();
          }
          return still.elapsed() >= stillMs;
      },
      timeoutMs);
}

bool placeByHandle(const Ombrix& ombrix, QPoint to, double scale)
{
    // Allowed error per axis: scale 1 gives 0 (exact), and 1.5 or 2 gives 1 device pixel.
    const int slack = qCeil(scale) - 1;
    const auto near = [&](QPoint at) {
        return qAbs(at.x() - to.x()) <= slack && qAbs(at.y() - to.y()) <= slack;
    };
    for (int attempt = 1; attempt <= 3; ++attempt) {
        const QRect frame = ombrix.geometry();
        const QPoint grip = controlAt(frame, kMoveHandle, scale);
        // Moving the grip by the same offset the frame needs puts the frame's top-left on `to`.
        drag(grip, grip + (to - frame.topLeft()), kWineDragStepMs);
        QPoint at;
        // The place is checked again once the frame is still, because a late answer may have moved
        // it back.
        if (waitFor([&] { return near(at = ombrix.geometry().topLeft()); }, 3000) &&
            keepsStill(ombrix) && near(at = ombrix.geometry().topLeft())) {
            return true;
        }
        qWarning("drag %d of the move handle from (%d, %d) to (%d, %d) left the frame at (%d, %d)",
                 attempt,
                 frame.x(),
                 frame.y(),
                 to.x(),
                 to.y(),
                 at.x(),
                 at.y());
        // An untouched frame is retried, at most three drags in all.
        if (at != frame.topLeft()) {
            // It went, but not with the pointer: that is no drag that passed unseen.
            return false;
        }
    }
    return false;
}

} // namespace e2e
