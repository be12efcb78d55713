// The program's entry: answers its command line, registers the four windows in their order and
// runs the event loop.

#include "Application.h"
#include "Commands.h"
#include "Globals.h"
#include "Rules.h"
#include "Unit1.h"
#include "Unit2.h"
#include "Unit3.h"
#include "Unit4.h"
#include "platform.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <QHash>

#include <algorithm>
#include <cmath>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

namespace
{

// The commands to a running Ombrix, in the order the usage lists them.
struct CommandOption {
    command::Action action;
    const char* name;
    const char* valueName; // nullptr: a switch
    const char* description;
};
const CommandOption kCommandOptions[] = {
    { command::Action::Copy, "copy", nullptr, "Copies the picture in the frame to the clipboard." },
    { command::Action::Save, "save", nullptr, "Saves the picture in the frame, asking where." },
    { command::Action::SaveTo,
      "save-to",
      "path",
      "Saves the picture in the frame without asking: into a folder as yyyymmdd-hhnnss.png "
      "(-2, -3 ... when taken), or to a file name ending in .png, .jpg or .jpeg." },
    { command::Action::Zoom, "zoom", nullptr, "Shows the corner zoom window." },
    { command::Action::Minimise, "minimise", nullptr, "Minimises the frame." },
    { command::Action::Restore, "restore", nullptr, "Brings the frame back and to the front." },
    { command::Action::Close, "close", nullptr, "Closes Ombrix." },
    { command::Action::Geometry,
      "geometry",
      "WxH+X+Y",
      "Puts the frame's picture area at X, Y with the size W x H, in screen pixels." },
    { command::Action::PrintGeometry,
      "print-geometry",
      nullptr,
      "Prints where the frame's picture area is, as WxH+X+Y in screen pixels." },
    { command::Action::Delay,
      "delay",
      "seconds",
      "Waits this long before the commands that follow it." },
};

// The usage and an error: what an unknown command or a wrong value gets, with exit code 2.
int usageError(const QCommandLineParser& parser, const QString& error)
{
    std::fprintf(stderr,
                 "%s: %s\n\n%s",
                 qPrintable(QCoreApplication::applicationName()),
                 qPrintable(error),
                 qPrintable(parser.helpText()));
    return 2;
}

// Answers --help and --version, and sends the commands to a running Ombrix, before the windows'
// application object exists: that one needs an X display, and `ombrix --version` must work
// without one. The exit code when the program is to end here; nothing when it is to start.
std::optional<int> processCommandLine(int argc, char** argv)
{
    QCoreApplication::setApplicationName(QStringLiteral("Ombrix"));
    QCoreApplication::setApplicationVersion(QStringLiteral(OMBRIX_VERSION));
    if (argc < 2) {
        return std::nullopt;
    }
    // The parser names the program in its usage line only when an application object exists.
    // That object takes Qt's own options out of the list it is given: a copy, so that the
    // windows' application object sees them too.
    std::vector<char*> arguments(argv, argv + argc);
    arguments.push_back(nullptr);
    int count = argc;
    QCoreApplication commandLine(count, arguments.data());
    QCommandLineParser parser;
    parser.setApplicationDescription(
      QStringLiteral("Puts a see-through frame on the screen and takes exactly the pixels inside "
                     "it to the clipboard or to a JPEG or PNG file.\n"
                     "With a command, tells the Ombrix that started last to carry it out; the "
                     "commands run in the order given."));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    for (const CommandOption& c : kCommandOptions) {
        QStringList names{ QString::fromLatin1(c.name) };
        if (c.action == command::Action::Minimise) {
            names << QStringLiteral("minimize"); // the American spelling too
        }
        QCommandLineOption option(names, QString::fromLatin1(c.description));
        if (c.valueName) {
            option.setValueName(QString::fromLatin1(c.valueName));
        }
        parser.addOption(option);
    }

    if (!parser.parse(commandLine.arguments())) {
        return usageError(parser, parser.errorText());
    }
    if (parser.isSet(help)) {
        parser.showHelp(EXIT_SUCCESS);
    }
    if (parser.isSet(version)) {
        parser.showVersion();
    }
    if (!parser.positionalArguments().isEmpty()) {
        return usageError(parser,
                          QStringLiteral("Unexpected argument '%1'.")
                            .arg(parser.positionalArguments().constFirst()));
    }

    // The commands in the order they were given: an option given twice comes twice.
    QList<command::Step> steps;
    QHash<QString, qsizetype> used;
    for (QString name : parser.optionNames()) {
        if (name == u"minimize") {
            name = QStringLiteral("minimise");
        }
        const auto c =
          std::find_if(std::begin(kCommandOptions),
                       std::end(kCommandOptions),
                       [&](const CommandOption& o) { return name == QLatin1String(o.name); });
        if (c == std::end(kCommandOptions)) {
            continue;
        }
        QString value;
        if (c->valueName) {
            value = parser.values(name).value(used[name]++);
        }
        switch (c->action) {
            case command::Action::SaveTo: {
                const QFileInfo target(value);
                const QByteArray format = rules::imageFormatFor(value);
                if (!target.isDir() && format.isEmpty()) {
                    return usageError(parser,
                                      QStringLiteral("--save-to needs a folder, or a file name "
                                                     "ending in .png, .jpg or .jpeg: '%1'.")
                                        .arg(value));
                }
                // The running program has a working folder of its own.
                value = target.absoluteFilePath();
                break;
            }
            case command::Action::Geometry:
                if (!command::parseGeometry(value)) {
                    return usageError(
                      parser,
                      QStringLiteral("--geometry needs WxH+X+Y, for example 380x242+591+326: '%1'.")
                        .arg(value));
                }
                break;
            case command::Action::Delay: {
                bool ok = false;
                const double seconds = value.toDouble(&ok);
                if (!ok || !(seconds >= 0) || seconds > 86400) {
                    return usageError(
                      parser,
                      QStringLiteral("--delay needs a number of seconds, 0 to 86400: '%1'.")
                        .arg(value));
                }
                value = QString::number(std::llround(seconds * 1000));
                break;
            }
            default:
                break;
        }
        steps.append({ c->action, value });
    }
    if (steps.isEmpty()) {
        return std::nullopt;
    }
    if (std::all_of(steps.cbegin(), steps.cend(), [](const command::Step& s) {
            return s.action == command::Action::Delay;
        })) {
        return usageError(parser, QStringLiteral("--delay waits before a command: give one."));
    }
    return command::sendToRunningProgram(steps);
}

} // namespace

int main(int argc, char** argv)
{
    // A command ends here, before the process is made ready for the windows (which would,
    // among other things, turn an interrupt into a request to save and close).
    if (const auto exitCode = processCommandLine(argc, argv)) {
        return *exitCode;
    }
    ombrix::prepareProcess();
    Application app(argc, argv);

    std::unique_ptr<TForm1> form1;
    std::unique_ptr<TForm3> form3;
    std::unique_ptr<TForm2> form2;
    std::unique_ptr<TForm4> form4;
    app.CreateForm([&] { form1 = std::make_unique<TForm1>(); });
    app.CreateForm([&] { form3 = std::make_unique<TForm3>(); });
    app.CreateForm([&] { form2 = std::make_unique<TForm2>(); });
    app.CreateForm([&] { form4 = std::make_unique<TForm4>(); });
    const int result = app.Run();

    // The secondary windows go before the frame, which owns the picture they may refer to.
    form4.reset();
    form2.reset();
    form3.reset();
    form1.reset();
    return result;
}
