#include "SizeReadout.h"

#include "Errors.h"
#include "FrameState.h"
#include "Globals.h"
#include "Placement.h"
#include "Rules.h"

#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <optional>

namespace
{

constexpr int kTickMs = 40;
const char* const kStyle = "QLabel { background-color: #202020; color: #ffffff;"
                           " border: 1px solid #808080; padding: 2px 6px; }";

} // namespace

SizeReadout::SizeReadout(QWidget* window, Frame frame)
  : QObject(window)
  , window_(window)
  , frame_(std::move(frame))
  // A tooltip's kind of window: the window manager leaves it alone, it takes neither the
  // focus nor the pointer, and it goes with the frame.
  , label_(new QLabel(window,
                      Qt::ToolTip | Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus |
                        Qt::X11BypassWindowManagerHint))
  , tick_(new QTimer(this))
{
    label_->setAttribute(Qt::WA_ShowWithoutActivating, true);
    label_->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    label_->setFocusPolicy(Qt::NoFocus);
    label_->setStyleSheet(QString::fromLatin1(kStyle));
    // The numbers come from the window system, which has the frame's new place only once the
    // window manager has answered: asked again a few times a second, not at every move of the
    // pointer.
    tick_->setInterval(kTickMs);
    connect(tick_, &QTimer::timeout, this, [this] { guarded([this] { refresh(true); }); });
    window_->installEventFilter(this);
}

SizeReadout::~SizeReadout()
{
    delete label_;
}

void SizeReadout::start(QPointF pointer)
{
    pointer_ = pointer;
    tick_->start();
    refresh(true);
}

void SizeReadout::follow(QPointF pointer)
{
    pointer_ = pointer;
    if (tick_->isActive()) {
        refresh(false);
    }
}

void SizeReadout::hide()
{
    // Hidden for a grab while a handle is held, it comes back at the next tick after it.
    if (!frame_.held()) {
        tick_->stop();
    }
    label_->hide();
}

bool SizeReadout::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    if (watched != window_ || (type != QEvent::Move && type != QEvent::Resize &&
                               type != QEvent::Hide && type != QEvent::WindowBlocked)) {
        return false;
    }
    if (type == QEvent::WindowBlocked && frame_.held()) {
        // A modal window (the message after a copy by the shortcut) takes the mouse from the
        // held handle.
        frame_.endHold();
        hide();
    } else if (type == QEvent::Hide) {
        hide();
    } else if (tick_->isActive() && !due_) {
        // Once for all the moves that the toolkit takes in together.
        due_ = true;
        QTimer::singleShot(0, this, [this] {
            due_ = false;
            guarded([this] { refresh(true); });
        });
    }
    return false;
}

void SizeReadout::refresh(bool numbers)
{
    if (!frame_.held() || frameState().doing() != FrameState::Doing::Idle ||
        !window_->isVisible()) {
        return;
    }
    if (numbers) {
        const QString text = placement::readoutText(frame_.pictureArea());
        if (text != label_->text()) {
            label_->setText(text);
            // Its name is its text, for the desktop's accessibility tools.
            label_->setWindowTitle(text);
            label_->adjustSize();
        }
    }
    // The picture where the toolkit has the frame, and where the pointer is taking it.
    const QRect heading = frame_.heading(pointer_);
    const QRect picture =
      rules::pictureRect(window_->size()).translated(window_->mapToGlobal(QPoint(0, 0))) |
      rules::pictureRect(heading.size()).translated(heading.topLeft());
    const QPoint pointer = pointer_.toPoint();
    QScreen* display = QGuiApplication::screenAt(pointer);
    if (!display) {
        display = window_->screen() ? window_->screen() : QGuiApplication::primaryScreen();
    }
    const std::optional<QPoint> at =
      placement::readoutPlace(label_->size(), pointer, picture, display->geometry());
    if (!at) {
        label_->hide();
        return;
    }
    label_->move(*at);
    label_->show();
}
