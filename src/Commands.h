#pragma once
// Commands to a running Ombrix: `ombrix --copy`, `--save-to DIR`, `--geometry WxH+X+Y` ... The
// command line names them; the program that started last carries them out on its frame and
// answers with what happened, in the words of its message boxes.

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

namespace ombrix::channel
{
class Conversation;
class Listener;
} // namespace ombrix::channel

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
// or with "-2", "-3" ... before it while one of that name exists already.
QString freeFileInFolder(const QString& folder, const QString& timeName);

// Sends the steps to the newest running program and passes on what it answers: its messages
// to standard output and standard error, its exit code as the result. Nothing running, or a
// program that does not answer within two seconds, is said and gives 1.
int sendToRunningProgram(const QList<Step>& steps);

// The running program's end: listens for commands for as long as it lives and carries them out
// one after another on the frame (Form1), on the program's own thread.
class Server : public QObject
{
    Q_OBJECT
public:
    explicit Server(QObject* parent = nullptr);
    ~Server() override;

private:
    struct Run;
    void receive(std::shared_ptr<ombrix::channel::Conversation> conversation);
    void next(const std::shared_ptr<Run>& run);
    // Carries out one step; false when the run ended there (an error, or the program's close).
    bool carryOut(const std::shared_ptr<Run>& run, const Step& step);

    std::unique_ptr<ombrix::channel::Listener> listener_;
};

} // namespace command
