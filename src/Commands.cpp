// Commands to a running Ombrix: the request that carries them, and the command program's side
// (send, print, exit code).

#include "Commands.h"

#include "Errors.h"
#include "Log.h"
#include "command_channel.h"
#include "platform.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <chrono>
#include <cstdlib>

namespace command
{

namespace
{

// Pairs each action with its name in the request; kActionNames is the only table that nameOf and
// actionNamed read, so an action without an entry here gets an empty name and cannot be decoded.
struct ActionName {
    Action action;
    const char* name;
};
constexpr ActionName kActionNames[] = {
    { Action::Copy, "copy" },
    { Action::Save, "save" },
    { Action::SaveTo, "save-to" },
    { Action::Zoom, "zoom" },
    { Action::Minimise, "minimise" },
    { Action::Restore, "restore" },
    { Action::Close, "close" },
    { Action::Geometry, "geometry" },
    { Action::PrintGeometry, "print-geometry" },
    { Action::Delay, "delay" },
};

} // namespace

const char* nameOf(Action action)
{
    for (const ActionName& a : kActionNames) {
        if (a.action == action) {
            return a.name;
        }
    }
    return "";
}

namespace
{

// Matches names exactly, case included: "Copy" finds nothing, and decode then rejects the whole
// request.
std::optional<Action> actionNamed(const QString& name)
{
    for (const ActionName& a : kActionNames) {
        if (name == QLatin1String(a.name)) {
            return a.action;
        }
    }
    return std::nullopt;
}

// What the command program says of the channel itself.
const char* const kNotRunning = "Ombrix は起動していません。";
// The two seconds here must agree with the timeout that sendToRunningProgram passes to send.
const char* const kNoAnswer = "Ombrix が 2 秒以内に応答しませんでした。";
const char* const kUnsafe = "Ombrix へのコマンドの通り道 (%1) が安全ではないため、使えません。";

// Adds the line end and encodes as UTF-8; any stream other than stderr is written as standard
// output.
void print(FILE* to, const QString& text)
{
    const QByteArray bytes = (text + u'\n').toUtf8();
    ombrix::writeCommandOutput(to == stderr, std::string(bytes.constData(), bytes.size()));
}

} // namespace

// Each step becomes a two-element array of name and argument, e.g.
// {"steps":[["delay","500"],["copy",""]]}, the shape decode reads back.
QByteArray encode(const QList<Step>& steps)
{
    QJsonArray list;
    for (const Step& step : steps) {
        list.append(QJsonArray{ QLatin1String(nameOf(step.action)), step.argument });
    }
    return QJsonDocument(QJsonObject{ { QStringLiteral("steps"), list } })
      .toJson(QJsonDocument::Compact);
}

// All or nothing: an empty list, an item that is not a two-element array, a non-string argument or
// an unknown name rejects the whole request. A non-array item yields an empty array, so it fails
// the size check.
std::optional<QList<Step>> decode(const QByteArray& request)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(request, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return std::nullopt;
    }
    const QJsonValue list = document.object().value(QStringLiteral("steps"));
    if (!list.isArray() || list.toArray().isEmpty()) {
        return std::nullopt;
    }
    QList<Step> steps;
    for (const QJsonValue& item : list.toArray()) {
        const QJsonArray pair = item.toArray();
        const std::optional<Action> action =
          pair.size() == 2 && pair[1].isString() ? actionNamed(pair[0].toString()) : std::nullopt;
        if (!action) {
            return std::nullopt;
        }
        steps.append({ *action, pair[1].toString() });
    }
    return steps;
}

// The first pattern captures the numbers; the second requires a "+" or "-" before each offset, so
// "640x4801020" is refused. "640x480+-10+20" gives x -10, y 20, width 640, height 480;
// "640x480-10-20" gives x -10, y -20.
std::optional<Area> parseGeometry(const QString& text)
{
    static const QRegularExpression form(
      QStringLiteral("^(\\d{1,6})[xX](\\d{1,6})\\+?(-?\\d{1,6})\\+?(-?\\d{1,6})$"));
    // Each offset has its sign: "+10", "-10" or "+-10".
    static const QRegularExpression signs(QStringLiteral("^\\d+[xX]\\d+[+-]-?\\d+[+-]-?\\d+$"));
    const QRegularExpressionMatch m = form.match(text);
    if (!m.hasMatch() || !signs.match(text).hasMatch()) {
        return std::nullopt;
    }
    Area area{
        m.captured(3).toInt(), m.captured(4).toInt(), m.captured(1).toInt(), m.captured(2).toInt()
    };
    // Sizes are digits only, so this check catches zero, as in "0x480+0+0".
    if (area.width <= 0 || area.height <= 0) {
        return std::nullopt;
    }
    return area;
}

// {x -10, y 20, width 640, height 480} becomes "640x480+-10+20", which parseGeometry reads back as
// the same area.
QString formatGeometry(const Area& area)
{
    // A negative offset keeps its "+" ("+-10"): a lone "-" would count from the screen's far
    // edge in the X11 form of a geometry.
    return QStringLiteral("%1x%2+%3+%4").arg(area.width).arg(area.height).arg(area.x).arg(area.y);
}

// Tries "T.png", then "T-2.png", "T-3.png" and so on, and returns the first name it could create
// as a new, empty file, which then belongs to the caller to fill or remove.
QString claimFileInFolder(const QString& folder, const QString& timeName)
{
    const QDir dir(folder);
    for (int n = 1;; ++n) {
        const QString name =
          dir.filePath(n == 1 ? timeName + QStringLiteral(".png")
                              : QStringLiteral("%1-%2.png").arg(timeName).arg(n));
        if (QFileInfo::exists(name)) {
            continue;
        }
        // Made only where no file of that name is: of two programs that ask at once, one gets
        // the name and the other the next.
        QFile file(name);
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            return name;
        }
        // The open failed although the name is still free: no other program took it, so trying the
        // next name would fail the same way.
        if (!QFileInfo::exists(name)) {
            throw OmbrixError(QStringLiteral("ファイル %1 を作成できません。%2")
                                .arg(QDir::toNativeSeparators(name), file.errorString()));
        }
    }
}

// Each answer is a one-key JSON object: "out" and "err" are printed as they arrive and "exit" is
// kept. "ack" and "step" print nothing, and any other key marks the answer as not understood.
int sendToRunningProgram(const QList<Step>& steps)
{
    std::optional<int> exitCode;
    bool understood = true;
    std::string error;
    std::string folder;
    const ombrix::channel::Outcome outcome = ombrix::channel::send(
      encode(steps).toStdString(),
      std::chrono::seconds(2),
      [&](const std::string& answer) {
          const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(answer)).object();
          if (o.contains(QStringLiteral("out"))) {
              print(stdout, o.value(QStringLiteral("out")).toString());
          } else if (o.contains(QStringLiteral("err"))) {
              print(stderr, o.value(QStringLiteral("err")).toString());
          } else if (o.contains(QStringLiteral("exit"))) {
              // An exit value that is not an integer counts as 1.
              exitCode = o.value(QStringLiteral("exit")).toInt(1);
          } else if (!o.contains(QStringLiteral("ack")) && !o.contains(QStringLiteral("step"))) {
              understood = false;
          }
      },
      &error,
      &folder);
    switch (outcome) {
        case ombrix::channel::Outcome::Answered:
            // The conversation ended without an exit code. The user hears that it broke, or that
            // it was not understood if an unknown answer came.
            if (exitCode) {
                return *exitCode;
            }
            print(stderr, QString::fromUtf8(understood ? kBroken : kNotUnderstood));
            return EXIT_FAILURE;
        case ombrix::channel::Outcome::NothingRunning:
            print(stderr, QString::fromUtf8(kNotRunning));
            break;
        case ombrix::channel::Outcome::NoAnswer:
            print(stderr, QString::fromUtf8(kNoAnswer));
            break;
        case ombrix::channel::Outcome::Unsafe:
            print(stderr, QString::fromUtf8(kUnsafe).arg(QString::fromStdString(folder)));
            break;
        case ombrix::channel::Outcome::Broken:
            print(stderr, QString::fromUtf8(kBroken));
            break;
    }
    // The channel's detail goes only to the log; the user sees the short message printed above.
    if (!error.empty()) {
        qCInfo(lcCommands, "%s", error.c_str());
    }
    return EXIT_FAILURE;
}

} // namespace command
