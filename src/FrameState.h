#pragma once
// What the frame is doing, in one place for the whole program. Every input (the buttons, the
// handles, the arrow keys, the 10 ms key poll, the desktop's shortcuts, the commands) asks it
// before it acts, and what each input may do in each state is one table (kInputTable in
// FrameState.cpp). What has to wait for its turn waits here, in the order it came, and runs once
// the frame is idle again.

#include <QObject>

#include <deque>
#include <functional>

class FrameState : public QObject
{
    Q_OBJECT
public:
    enum class Doing {
        Idle,
        Grabbing, // taking a picture
        Dialog,   // a message box or the save dialog is open
        Placing,  // the program places the frame and waits for the window manager's answer
        Closing,  // the frame has begun to close: for good, unless its close is refused
        Recording,
        Paused,      // a recording, paused
        ReadingText, // reading the text in the frame
    };
    enum class Input {
        Button,         // the frame's six buttons
        Handle,         // a press on one of the two handles
        ArrowKey,       // the arrow keys that place the frame
        KeyPoll,        // the Ctrl+Alt+letter shortcuts read every 10 ms
        PortalShortcut, // the same shortcuts, pressed through the desktop's portal
        Command,        // `ombrix --copy` and the other commands
    };
    enum class Answer {
        Run,     // now
        Wait,    // once the frame is idle again, after what waits already
        Busy,    // refused: the user has a box or dialog to answer first
        Closing, // refused: the program is closing
        Ignore,  // nothing happens
    };

    // What `input` may do while the frame is `doing` that.
    static Answer answerFor(Doing doing, Input input);

    Doing doing() const { return doing_; }
    Answer answer(Input input) const;

    // Carries out `run` now, or once the frame is idle again, as the table says for `input`; or
    // refuses it, telling `refused` why (nothing is said of an input the table ignores). What
    // comes while something waits waits behind it, so that inputs run in the order they came.
    // The answer given.
    Answer ask(Input input, std::function<void()> run, std::function<void(Answer)> refused = {});

    // Holds the frame in a state for as long as it lives, then puts back the state it found.
    // Nothing takes the frame out of Closing: a scope opened then changes nothing.
    class Scope
    {
    public:
        explicit Scope(Doing doing);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        Doing was_;
        bool inert_; // opened while closing: it changes nothing, also at its end
    };

    // The frame begins to close: from now on nothing runs, what waits is refused, and whoever
    // listens to closing() shuts its door first. A close that is refused after all (the
    // settings file could not be written) goes back to `leaveClosing()`.
    void enterClosing();
    void leaveClosing();

    // Forgets what waits and goes back to Idle: for the tests, between their cases.
    void reset();

signals:
    // The frame began to close (true), or its close was refused after all (false).
    void closingChanged(bool closing);

private:
    struct Waiting {
        std::function<void()> run;
        std::function<void(Answer)> refused;
    };
    void set(Doing doing);
    void refuseWaiting(Answer why);
    void runWaiting();

    Doing doing_ = Doing::Idle;
    Doing beforeClosing_ = Doing::Idle;
    std::deque<Waiting> waiting_;
    bool runDue_ = false;
};

// The one state of the program.
FrameState& frameState();
