#pragma once
// The running program's end of the commands: it listens for as long as the frame is open and
// carries out each command program's steps on the frame (Form1), on the program's own thread, one
// command after another in the order they came (see FrameState).

#include "Commands.h"

#include <QObject>

#include <deque>
#include <memory>
#include <mutex>

namespace ombrix::channel
{
class Conversation;
class Listener;
} // namespace ombrix::channel

namespace command
{

class Server : public QObject
{
    Q_OBJECT
public:
    explicit Server(QObject* parent = nullptr);
    ~Server() override;

    // Whether command programs can reach this program now.
    bool listening() const { return listener_ != nullptr; }

private:
    struct Run;
    void listen();
    // Takes what the listener heard, in the order it came.
    void takeHeard();
    void receive(std::shared_ptr<ombrix::channel::Conversation> conversation);
    // Asks for the run's turn: its steps go on once nothing else runs.
    void take(const std::shared_ptr<Run>& run);
    void next(const std::shared_ptr<Run>& run);
    // Carries out one step; false when the run ended there (an error, or the program's close).
    bool carryOut(const std::shared_ptr<Run>& run, const Step& step);

    std::unique_ptr<ombrix::channel::Listener> listener_;
    // Heard on the listener's thread, not yet taken on ours: answered, if the program ends
    // before it gets to them, that it is closing.
    std::mutex heardMutex_;
    std::deque<std::shared_ptr<ombrix::channel::Conversation>> heard_;
};

} // namespace command
