#pragma once
// Commands to a running Ombrix: `ombrix --copy`, `--save-to DIR`, `--geometry WxH+X+Y` ... The
// command line names them; the program that started last carries them out on its frame
// (CommandServer.h) and answers with what happened, in the words of its message boxes. Here: the
// request that carries them, and the command program's side.

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace command
{

enum class Action {
    Copy,
    Save,   // through the save dialog, as the button
    SaveTo, // argument: a folder, or a file name ending in .png, .jpg or .jpeg (absolute)
    Zoom,
    Minimise,
    Restore,
    Close,
    Geometry,      // argument: WxH+X+Y, the picture area in screen pixels
    PrintGeometry, //
    Delay,         // argument: milliseconds
};

struct Step {
    Action action;
    QString argument;
    bool operator==(const Step&) const = default;
};

// The request that carries steps to the running program, and back.
QByteArray encode(const QList<Step>& steps);
std::optional<QList<Step>> decode(const QByteArray& request);

// "WxH+X+Y" (X and Y may be negative: "+-10"); nothing when the text is not such a geometry or
// its size is empty.
struct Area {
    int x = 0, y = 0, width = 0, height = 0;
};
std::optional<Area> parseGeometry(const QString& text);
QString formatGeometry(const Area& area);

// The name of the file that a save into `folder` gets: the date and time's name with ".png",
// or with "-2", "-3" ... before it while one of that name exists already. The file is made
// there, empty, so that no other program saving in the same second takes the name; throws when
// it cannot be made.
QString claimFileInFolder(const QString& folder, const QString& timeName);

// The name of a step on the channel ("copy", "save-to" ...).
const char* nameOf(Action action);

// What both ends may say of a request.
inline constexpr const char* kBroken = "Ombrix の応答が途中で切れました。";
inline constexpr const char* kNotUnderstood = "Ombrix がこのコマンドを受け付けませんでした。";

// Sends the steps to the newest running program and passes on what it answers: its messages
// to standard output and standard error, its exit code as the result. Nothing running, or a
// program that does not answer within two seconds, is said and gives 1.
int sendToRunningProgram(const QList<Step>& steps);

} // namespace command
