// Commands to a running Ombrix: the request that carries them, the command program's side (send,
// print, exit code) and the running program's side (carry out, answer).

#include "Commands.h"

#include "Errors.h"
#include "Globals.h"
#include "Log.h"
#include "Unit1.h"
#include "Unit2.h"
#include "WindowShow.h"
#include "command_channel.h"
#include "platform.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTimer>

#include <chrono>
#include <cstdlib>

Q_LOGGING_CATEGORY(lcCommands, "ombrix.commands", QtCriticalMsg)

namespace command
{

namespace
{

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

const char* nameOf(Action action)
{
    for (const ActionName& a : kActionNames) {
        if (a.action == action) {
            return a.name;
        }
    }
    return "";
}

std::optional<Action> actionNamed(const QString& name)
{
    for (const ActionName& a : kActionNames) {
        if (name == QLatin1String(a.name)) {
            return a.action;
        }
    }
    return std::nullopt;
}

// The texts the command prints; the errors of the operations themselves are those of the
// program's message boxes.
const char* const kCopied = "クリップボードにコピーしました";
const char* const kSaved = "%1 に保存しました";
const char* const kSaveCancelled = "保存を取り消しました";
const char* const kBusy =
  "Ombrix は別の処理の途中です (メッセージまたはダイアログが開いています)。";
const char* const kNotRunning = "Ombrix は起動していません。";
const char* const kNoAnswer = "Ombrix が 2 秒以内に応答しませんでした。";
const char* const kBroken = "Ombrix の応答が途中で切れました。";
const char* const kUnsafe = "Ombrix へのコマンドの通り道 (%1) が安全ではないため、使えません。";
const char* const kNotUnderstood = "Ombrix がこのコマンドを受け付けませんでした。";
const char* const kCloseRefused = "Ombrix を閉じられませんでした。";
const char* const kNoFolder = "フォルダー %1 がありません。";

QByteArray message(const char* key, const QJsonValue& value)
{
    return QJsonDocument(QJsonObject{ { QLatin1String(key), value } })
      .toJson(QJsonDocument::Compact);
}

void print(FILE* to, const QString& text)
{
    const QByteArray bytes = (text + u'\n').toUtf8();
    ombrix::writeCommandOutput(to == stderr, std::string(bytes.constData(), bytes.size()));
}

} // namespace

QByteArray encode(const QList<Step>& steps)
{
    QJsonArray list;
    for (const Step& step : steps) {
        list.append(QJsonArray{ QLatin1String(nameOf(step.action)), step.argument });
    }
    return QJsonDocument(QJsonObject{ { QStringLiteral("steps"), list } })
      .toJson(QJsonDocument::Compact);
}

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
    if (area.width <= 0 || area.height <= 0) {
        return std::nullopt;
    }
    return area;
}

QString formatGeometry(const Area& area)
{
    // A negative offset keeps its "+" ("+-10"): a lone "-" would count from the screen's far
    // edge in the X11 form of a geometry.
    return QStringLiteral("%1x%2+%3+%4").arg(area.width).arg(area.height).arg(area.x).arg(area.y);
}

QString freeFileInFolder(const QString& folder, const QString& timeName)
{
    const QDir dir(folder);
    QString name = dir.filePath(timeName + QStringLiteral(".png"));
    for (int n = 2; QFileInfo::exists(name); ++n) {
        name = dir.filePath(QStringLiteral("%1-%2.png").arg(timeName).arg(n));
    }
    return name;
}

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
              exitCode = o.value(QStringLiteral("exit")).toInt(1);
          } else if (!o.contains(QStringLiteral("ack")) && !o.contains(QStringLiteral("step"))) {
              understood = false;
          }
      },
      &error,
      &folder);
    switch (outcome) {
        case ombrix::channel::Outcome::Answered:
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
    if (!error.empty()) {
        qCInfo(lcCommands, "%s", error.c_str());
    }
    return EXIT_FAILURE;
}

// One command program's steps, carried out one after another.
struct Server::Run {
    std::shared_ptr<ombrix::channel::Conversation> conversation;
    QList<Step> steps;
    qsizetype next = 0;

    // False when the command program is gone (stopped by the user, or it gave up waiting).
    bool say(const char* key, const QJsonValue& value)
    {
        return conversation && conversation->answer(message(key, value).toStdString());
    }
    // The command program's exit code; the conversation ends with it.
    void finish(int code)
    {
        say("exit", code);
        conversation.reset();
    }
    bool last() const { return next >= steps.size(); }
};

Server::Server(QObject* parent)
  : QObject(parent)
{
    std::string error;
    listener_ = ombrix::channel::listen(
      [this](std::shared_ptr<ombrix::channel::Conversation> conversation) {
          // On the listener's thread: the steps are carried out on ours.
          // Handed on, not copied: the conversation ends when the steps let it go, while this
          // call may still be under way (a message box that waits for the user).
          QMetaObject::invokeMethod(
            this,
            [this, conversation = std::move(conversation)]() mutable {
                receive(std::move(conversation));
            },
            Qt::QueuedConnection);
      },
      &error,
      [](const std::string& why) {
          qCWarning(lcCommands, "commands no longer reach this program: %s", why.c_str());
      });
    if (!listener_) {
        qCWarning(lcCommands, "commands cannot reach this program: %s", error.c_str());
    }
}

Server::~Server()
{
    // The listener's thread ends before the object it hands requests to.
    listener_.reset();
}

void Server::receive(std::shared_ptr<ombrix::channel::Conversation> conversation)
{
    auto run = std::make_shared<Run>();
    run->conversation = std::move(conversation);
    const std::optional<QList<Step>> steps =
      decode(QByteArray::fromStdString(run->conversation->request()));
    if (!steps) {
        run->say("err", QString::fromUtf8(kNotUnderstood));
        run->finish(2);
        return;
    }
    qCInfo(lcCommands, "command: %s", run->conversation->request().c_str());
    run->steps = *steps;
    // Heard: from now on the command program waits as long as the steps take (a dialog, the
    // desktop's question before the first copy).
    if (!run->say("ack", true)) {
        // It gave up before we could hear it (we were stopped, or busy for seconds): what it
        // asked for is not done behind its back.
        qCInfo(lcCommands, "the command program has gone: nothing done");
        return;
    }
    next(run);
}

void Server::next(const std::shared_ptr<Run>& run)
{
    while (!run->last()) {
        const Step step = run->steps.at(run->next++);
        // A command program stopped during a wait (Ctrl+C) takes its commands with it.
        if (run->next > 1 && run->steps.at(run->next - 2).action == Action::Delay &&
            !run->say("step", QLatin1String(nameOf(step.action)))) {
            qCInfo(lcCommands, "the command program has gone: the rest is not done");
            return;
        }
        if (step.action == Action::Delay) {
            QTimer::singleShot(std::chrono::milliseconds(step.argument.toLongLong()),
                               this,
                               [this, run] { next(run); });
            return;
        }
        if (!carryOut(run, step)) {
            return;
        }
    }
    if (run->conversation) {
        run->finish(EXIT_SUCCESS);
    }
}

bool Server::carryOut(const std::shared_ptr<Run>& run, const Step& step)
{
    TForm1* form = Form1;
    if (!form || syoriChu) {
        run->say("err", QString::fromUtf8(kBusy));
        run->finish(EXIT_FAILURE);
        return false;
    }
    // What a button would have shown goes to the command program first, then to the screen.
    const auto failed = [&] {
        run->say("err", currentErrorMessage());
        run->finish(EXIT_FAILURE);
        showCurrentError();
        return false;
    };
    switch (step.action) {
        case Action::Copy: {
            bool copied = false;
            // The message box that says so waits for the user: the command program is told,
            // and let go if this was its last step, before it shows.
            const QMetaObject::Connection said = connect(form, &TForm1::pictureCopied, this, [&] {
                copied = true;
                run->say("out", QString::fromUtf8(kCopied));
                if (run->last()) {
                    run->finish(EXIT_SUCCESS);
                }
            });
            try {
                form->clipCopi(this);
            } catch (...) {
                disconnect(said);
                return failed();
            }
            disconnect(said);
            if (!copied) {
                run->say("err", QString::fromUtf8(kBroken));
                run->finish(EXIT_FAILURE);
                return false;
            }
            return true;
        }
        case Action::Save:
        case Action::SaveTo: {
            QString savedTo;
            const QMetaObject::Connection said = connect(
              form, &TForm1::pictureSaved, this, [&](const QString& file) { savedTo = file; });
            try {
                if (step.action == Action::Save) {
                    form->failseibu(this);
                } else {
                    QString target = step.argument;
                    if (QFileInfo(target).isDir()) {
                        target = freeFileInFolder(
                          target, rules::proposedFileName(QDateTime::currentDateTime()));
                    } else if (!QFileInfo(target).dir().exists()) {
                        throw OmbrixError(QString::fromUtf8(kNoFolder).arg(
                          QDir::toNativeSeparators(QFileInfo(target).absolutePath())));
                    }
                    form->saveTo(target);
                }
            } catch (...) {
                disconnect(said);
                return failed();
            }
            disconnect(said);
            if (savedTo.isEmpty()) {
                run->say("err", QString::fromUtf8(kSaveCancelled));
                run->finish(EXIT_FAILURE);
                return false;
            }
            run->say("out", QString::fromUtf8(kSaved).arg(QDir::toNativeSeparators(savedTo)));
            return true;
        }
        case Action::Zoom:
            showWindow(Form2);
            return true;
        case Action::Minimise:
            form->btnSaisyoukaClick(this);
            return true;
        case Action::Restore:
            form->setWindowState(form->windowState() & ~Qt::WindowMinimized);
            form->show();
            form->raise();
            form->activateWindow();
            return true;
        case Action::Close:
            if (!form->close()) {
                run->say("err", QString::fromUtf8(kCloseRefused));
                run->finish(EXIT_FAILURE);
                return false;
            }
            // The program ends once this returns to the event loop: nothing comes after.
            run->finish(EXIT_SUCCESS);
            return false;
        case Action::Geometry: {
            const std::optional<Area> wanted = parseGeometry(step.argument);
            if (!wanted) {
                run->say("err", QString::fromUtf8(kNotUnderstood));
                run->finish(2);
                return false;
            }
            try {
                const ombrix::Rect now =
                  form->placePictureArea({ wanted->x, wanted->y, wanted->width, wanted->height });
                run->say("out", formatGeometry({ now.x, now.y, now.width, now.height }));
            } catch (...) {
                return failed();
            }
            return true;
        }
        case Action::PrintGeometry: {
            const ombrix::Rect now = form->pictureArea();
            run->say("out", formatGeometry({ now.x, now.y, now.width, now.height }));
            return true;
        }
        case Action::Delay:
            return true;
    }
    return true;
}

} // namespace command
