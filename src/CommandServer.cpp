// The running program's end of the commands: what it hears, in turn, and what it answers.

#include "CommandServer.h"

#include "Errors.h"
#include "FrameState.h"
#include "Globals.h"
#include "Log.h"
#include "Rules.h"
#include "Unit1.h"
#include "Unit2.h"
#include "WindowShow.h"
#include "command_channel.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScreen>
#include <QTimer>

#include <chrono>
#include <cstdlib>

namespace command
{

namespace
{

const char* const kCopied = "クリップボードにコピーしました";
const char* const kSaved = "%1 に保存しました";
const char* const kSaveCancelled = "保存を取り消しました";
const char* const kBusy =
  "Ombrix は別の処理の途中です (メッセージまたはダイアログが開いています)。";
const char* const kClosing = "Ombrix は終了中です。";
const char* const kCloseRefused = "Ombrix を閉じられませんでした。";
const char* const kNoFolder = "フォルダー %1 がありません。";
const char* const kOffDesktop = "%1 はデスクトップ (%2) に収まりません。";

// The longest wait a request may ask for: a day, as the command line allows.
constexpr qint64 kLongestDelayMs = 86'400'000;

QByteArray message(const char* key, const QJsonValue& value)
{
    return QJsonDocument(QJsonObject{ { QLatin1String(key), value } })
      .toJson(QJsonDocument::Compact);
}

// The screens in device pixels: the toolkit keeps each screen's top-left corner where it stands
// in device pixels and scales only its size.
QList<QRect> screensOnDevice()
{
    QList<QRect> screens;
    for (const QScreen* s : QGuiApplication::screens()) {
        const QRect g = s->geometry();
        screens.append(QRect(g.topLeft(), (QSizeF(g.size()) * s->devicePixelRatio()).toSize()));
    }
    return screens;
}

// Why a picture area cannot be had on this desktop, in the user's words; empty when it can. The
// frame is never put where no screen shows it, nor larger than the desktop: a script's wrong
// number would otherwise send it off every screen, where the user could not take it back.
QString offDesktop(const Area& area)
{
    const QList<QRect> screens = screensOnDevice();
    QRect desktop;
    for (const QRect& s : screens) {
        desktop |= s;
    }
    const QRect wanted(area.x, area.y, area.width, area.height);
    const bool shown = std::any_of(
      screens.cbegin(), screens.cend(), [&](const QRect& s) { return s.intersects(wanted); });
    if (desktop.isEmpty() || (shown && desktop.contains(wanted))) {
        return {};
    }
    return QString::fromUtf8(kOffDesktop)
      .arg(formatGeometry(area),
           formatGeometry({ desktop.x(), desktop.y(), desktop.width(), desktop.height() }));
}

} // namespace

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
    void fail(const QString& error, int code)
    {
        say("err", error);
        finish(code);
    }
    bool last() const { return next >= steps.size(); }
};

Server::Server(QObject* parent)
  : QObject(parent)
{
    listen();
    // The door closes before anything else of a close: a command that comes after it reaches
    // the program that started before, or hears that none runs.
    connect(&frameState(), &FrameState::closingChanged, this, [this](bool closing) {
        if (closing) {
            listener_.reset();
        } else {
            listen();
        }
    });
}

Server::~Server()
{
    // The listener's thread ends before the object it hands requests to.
    listener_.reset();
    // What was heard as the program ended (a kill ends its event loop at once) hears why it
    // will not be carried out, rather than an answer cut off.
    std::lock_guard<std::mutex> lock(heardMutex_);
    for (const auto& conversation : heard_) {
        Run run;
        run.conversation = conversation;
        run.fail(QString::fromUtf8(kClosing), EXIT_FAILURE);
    }
    heard_.clear();
}

void Server::takeHeard()
{
    for (;;) {
        std::shared_ptr<ombrix::channel::Conversation> conversation;
        {
            std::lock_guard<std::mutex> lock(heardMutex_);
            if (heard_.empty()) {
                return;
            }
            conversation = std::move(heard_.front());
            heard_.pop_front();
        }
        receive(std::move(conversation));
    }
}

void Server::listen()
{
    if (listener_) {
        return;
    }
    std::string error;
    listener_ = ombrix::channel::listen(
      [this](std::shared_ptr<ombrix::channel::Conversation> conversation) {
          // On the listener's thread: the steps are carried out on ours. Kept here, not in the
          // queued call: the conversation ends when the steps let it go, while a step may still
          // be under way (a message box that waits for the user), and one that the program
          // never gets to is answered as it ends.
          {
              std::lock_guard<std::mutex> lock(heardMutex_);
              heard_.push_back(std::move(conversation));
          }
          QMetaObject::invokeMethod(
            this, [this] { takeHeard(); }, Qt::QueuedConnection);
      },
      &error,
      [](const std::string& why) {
          qCWarning(lcCommands, "commands no longer reach this program: %s", why.c_str());
      });
    if (!listener_) {
        qCWarning(lcCommands, "commands cannot reach this program: %s", error.c_str());
    }
}

void Server::receive(std::shared_ptr<ombrix::channel::Conversation> conversation)
{
    auto run = std::make_shared<Run>();
    run->conversation = std::move(conversation);
    const std::optional<QList<Step>> steps =
      decode(QByteArray::fromStdString(run->conversation->request()));
    if (!steps) {
        run->fail(QString::fromUtf8(kNotUnderstood), 2);
        return;
    }
    qCInfo(lcCommands, "command: %s", run->conversation->request().c_str());
    run->steps = *steps;
    // Heard: from now on the command program waits as long as the steps take (its turn, a
    // dialog, the desktop's question before the first copy).
    if (!run->say("ack", true)) {
        // It gave up before we could hear it (we were stopped, or busy for seconds): what it
        // asked for is not done behind its back.
        qCInfo(lcCommands, "the command program has gone: nothing done");
        return;
    }
    take(run);
}

void Server::take(const std::shared_ptr<Run>& run)
{
    frameState().ask(
      FrameState::Input::Command,
      [this, run] { next(run); },
      [run](FrameState::Answer why) {
          run->fail(QString::fromUtf8(why == FrameState::Answer::Closing ? kClosing : kBusy),
                    EXIT_FAILURE);
      });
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
            bool ok = false;
            const qint64 ms = step.argument.toLongLong(&ok);
            if (!ok || ms < 0 || ms > kLongestDelayMs) {
                run->fail(QString::fromUtf8(kNotUnderstood), 2);
                return;
            }
            // The wait holds no turn: what comes meanwhile runs, and the steps after it take
            // their turn when it is over.
            QTimer::singleShot(std::chrono::milliseconds(ms), this, [this, run] { take(run); });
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
    if (!form) {
        run->fail(QString::fromUtf8(kClosing), EXIT_FAILURE);
        return false;
    }
    // What a button would have shown goes to the command program first, then to the screen.
    const auto failed = [&] {
        run->fail(currentErrorMessage(), EXIT_FAILURE);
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
                run->fail(QString::fromUtf8(kBroken), EXIT_FAILURE);
                return false;
            }
            return true;
        }
        case Action::Save:
        case Action::SaveTo: {
            // Checked here, where it is carried out: the request may come from any program of
            // the user's, not only from ours.
            const QString asked = step.argument;
            if (step.action == Action::SaveTo &&
                (!QDir::isAbsolutePath(asked) ||
                 (!QFileInfo(asked).isDir() && rules::imageFormatFor(asked).isEmpty()))) {
                run->fail(QString::fromUtf8(kNotUnderstood), 2);
                return false;
            }
            QString savedTo;
            QString claimed; // a name of a folder's, taken for this save
            const QMetaObject::Connection said = connect(
              form, &TForm1::pictureSaved, this, [&](const QString& file) { savedTo = file; });
            try {
                if (step.action == Action::Save) {
                    form->failseibu(this);
                } else {
                    QString target = asked;
                    if (QFileInfo(target).isDir()) {
                        claimed = claimFileInFolder(
                          target, rules::proposedFileName(QDateTime::currentDateTime()));
                        target = claimed;
                    } else if (!QFileInfo(target).dir().exists()) {
                        throw OmbrixError(QString::fromUtf8(kNoFolder).arg(
                          QDir::toNativeSeparators(QFileInfo(target).absolutePath())));
                    }
                    form->saveTo(target);
                }
            } catch (...) {
                disconnect(said);
                if (!claimed.isEmpty()) {
                    QFile::remove(claimed);
                }
                return failed();
            }
            disconnect(said);
            if (savedTo.isEmpty()) {
                run->fail(QString::fromUtf8(kSaveCancelled), EXIT_FAILURE);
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
                run->fail(QString::fromUtf8(kCloseRefused), EXIT_FAILURE);
                return false;
            }
            // The program ends once this returns to the event loop: nothing comes after.
            run->finish(EXIT_SUCCESS);
            return false;
        case Action::Geometry: {
            const std::optional<Area> wanted = parseGeometry(step.argument);
            if (!wanted) {
                run->fail(QString::fromUtf8(kNotUnderstood), 2);
                return false;
            }
            if (const QString why = offDesktop(*wanted); !why.isEmpty()) {
                run->fail(why, EXIT_FAILURE);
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
