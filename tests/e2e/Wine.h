#pragma once
// Helpers for driving Ombrix.exe under Wine on the test's X server (see E2e.h for the rest).

#include "E2e.h"

#include <QImage>
#include <QPoint>
#include <QString>

#include <optional>

namespace e2e
{

// The pause between the steps of a drag of a Wine window, as a hand leaves it. Wine hears from
// the window manager where each move put the window in its own time: after moves in quick
// succession, a late answer to an earlier one may pass for the window's place, and the window's
// next repaint puts it back there (seen after about one drag in twenty without a pause).
constexpr int kWineDragStepMs = 30;

// Waits until the frame has kept its place and size for `stillMs`: the window manager's answers
// to its last moves have reached Wine by then (see kWineDragStepMs), and the next step does not
// cross them. False when it is still moving after `timeoutMs`.
bool keepsStill(const Ombrix& ombrix, int stillMs = 300, int timeoutMs = 5000);

// A path of the test's folder as Wine names it (its drive Z: is the Unix root).
QString winePath(const QString& unixPath);

// The clipboard's picture once a copy confirmed it: Wine serves it to X programs as a BMP image.
std::optional<QImage> wineClipboardPicture();

// Takes the copy's confirmation away with the keyboard, as a user would, once it has the focus
// (Wine takes keys only into the window that has it); false when none showed.
bool dismissConfirmation();

// Wine keeps its own idea of where its windows are and puts a window moved behind its back
// (xdotool windowmove) back: the frame is moved as a user moves it, with its move handle, to
// `to` (device pixels), or within a device pixel of it where the program scales by a `scale`
// that is not 1 (the toolkit moves the window by logical pixels). Right after the program's
// start under Wine, now and then a whole drag passes without a move (about 1 run in 8): such a
// drag is made again, as a user would, and each retry is reported. A frame that moved but not
// to `to` is a failure. Done once the frame keeps still there.
bool placeByHandle(const Ombrix& ombrix, QPoint to, double scale = 1);

} // namespace e2e
