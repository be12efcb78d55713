#include "FrameState.h"

#include <QTimer>

#include <utility>

namespace
{

using Doing = FrameState::Doing;
using Input = FrameState::Input;
using Answer = FrameState::Answer;

// What each input does in each state. The user's own clicks and keys never reach the frame while
// the program waits inside a placement (it takes no user input then) or while a box is open (the
// box is modal): they come once it is idle, and would be ignored if they came before. The key
// poll and the desktop's shortcuts do come meanwhile; a press during a placement runs after it,
// one during a picture or a box is dropped, as the box that follows a picture would otherwise be
// shown twice. A recording takes copies and saves as before; it may not be moved.
struct Row {
    Doing doing;
    Answer button, handle, arrowKey, keyPoll, portalShortcut, command;
};
// clang-format off
constexpr Row kInputTable[] = {
    // doing            button          handle          arrowKey        keyPoll         portal          command
    { Doing::Idle,        Answer::Run,    Answer::Run,    Answer::Run,    Answer::Run,    Answer::Run,    Answer::Run },
    { Doing::Grabbing,    Answer::Ignore, Answer::Ignore, Answer::Ignore, Answer::Ignore, Answer::Ignore, Answer::Wait },
    { Doing::Dialog,      Answer::Ignore, Answer::Ignore, Answer::Ignore, Answer::Ignore, Answer::Ignore, Answer::Busy },
    { Doing::Placing,     Answer::Ignore, Answer::Ignore, Answer::Ignore, Answer::Wait,   Answer::Wait,   Answer::Wait },
    { Doing::Closing,     Answer::Ignore, Answer::Ignore, Answer::Ignore, Answer::Ignore, Answer::Ignore, Answer::Closing },
    { Doing::Recording,   Answer::Run,    Answer::Run,    Answer::Ignore, Answer::Run,    Answer::Run,    Answer::Run },
    { Doing::Paused,      Answer::Run,    Answer::Run,    Answer::Ignore, Answer::Run,    Answer::Run,    Answer::Run },
    { Doing::ReadingText, Answer::Ignore, Answer::Ignore, Answer::Ignore, Answer::Ignore, Answer::Ignore, Answer::Busy },
};
// clang-format on

} // namespace

FrameState::Answer FrameState::answerFor(Doing doing, Input input)
{
    for (const Row& row : kInputTable) {
        if (row.doing != doing) {
            continue;
        }
        switch (input) {
            case Input::Button:
                return row.button;
            case Input::Handle:
                return row.handle;
            case Input::ArrowKey:
                return row.arrowKey;
            case Input::KeyPoll:
                return row.keyPoll;
            case Input::PortalShortcut:
                return row.portalShortcut;
            case Input::Command:
                return row.command;
        }
    }
    return Answer::Ignore;
}

FrameState::Answer FrameState::answer(Input input) const
{
    const Answer a = answerFor(doing_, input);
    // Nothing overtakes what waits already.
    return a == Answer::Run && !waiting_.empty() ? Answer::Wait : a;
}

FrameState::Answer FrameState::ask(Input input,
                                   std::function<void()> run,
                                   std::function<void(Answer)> refused)
{
    const Answer a = answer(input);
    switch (a) {
        case Answer::Run:
            run();
            break;
        case Answer::Wait:
            waiting_.push_back({ std::move(run), std::move(refused) });
            if (doing_ == Doing::Idle) {
                runWaiting();
            }
            break;
        case Answer::Busy:
        case Answer::Closing:
            if (refused) {
                refused(a);
            }
            break;
        case Answer::Ignore:
            break;
    }
    return a;
}

FrameState::Scope::Scope(Doing doing)
  : was_(frameState().doing())
  , inert_(was_ == Doing::Closing)
{
    if (!inert_) {
        frameState().set(doing);
    }
}

FrameState::Scope::~Scope()
{
    if (!inert_ && frameState().doing() != Doing::Closing) {
        frameState().set(was_);
    }
}

void FrameState::enterClosing()
{
    if (doing_ == Doing::Closing) {
        return;
    }
    beforeClosing_ = doing_;
    set(Doing::Closing);
    emit closingChanged(true);
}

void FrameState::leaveClosing()
{
    if (doing_ == Doing::Closing) {
        set(beforeClosing_);
        emit closingChanged(false);
    }
}

void FrameState::reset()
{
    waiting_.clear();
    doing_ = Doing::Idle;
}

void FrameState::set(Doing doing)
{
    doing_ = doing;
    if (doing == Doing::Dialog) {
        // What waited for its turn would wait until the user answers, which may be never.
        refuseWaiting(Answer::Busy);
    } else if (doing == Doing::Closing) {
        refuseWaiting(Answer::Closing);
    } else if (doing == Doing::Idle) {
        runWaiting();
    }
}

void FrameState::refuseWaiting(Answer why)
{
    // A refusal may itself ask for something (a command program's next request): taken out first.
    std::deque<Waiting> refused;
    refused.swap(waiting_);
    for (Waiting& w : refused) {
        if (w.refused) {
            w.refused(why);
        }
    }
}

void FrameState::runWaiting()
{
    // Not from inside the scope that ends: whoever ended it may have more to do in its turn (a
    // command's next step). What waits runs from the event loop, one at a time, so that what the
    // last one caused (the window manager's answer to a placement) is taken in before the next.
    if (runDue_ || waiting_.empty()) {
        return;
    }
    runDue_ = true;
    QTimer::singleShot(0, this, [this] {
        runDue_ = false;
        if (doing_ != Doing::Idle || waiting_.empty()) {
            return;
        }
        Waiting next = std::move(waiting_.front());
        waiting_.pop_front();
        next.run();
        if (doing_ == Doing::Idle) {
            runWaiting();
        }
    });
}

FrameState& frameState()
{
    static FrameState state;
    return state;
}
