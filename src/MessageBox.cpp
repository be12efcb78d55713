/*
 * A message box that stays on top and has selectable text. Ctrl+C copies its title and text
 * between dashed rules. While it is open, the frame is in the Dialog state.
 */
#include "MessageBox.h"

#include "FrameState.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>

MessageBox::MessageBox(Icon icon, const QString& title, const QString& text)
  : QMessageBox(icon, title, text, QMessageBox::Ok)
{
    setDefaultButton(QMessageBox::Ok);
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    setTextInteractionFlags(Qt::TextSelectableByMouse);
}

void MessageBox::show(Icon icon, const QString& title, const QString& text)
{
    MessageBox box(icon, title, text);
    // Opened after the box is made. Anything waiting is refused as Busy, and the state the box
    // found comes back when show returns.
    FrameState::Scope dialog(FrameState::Doing::Dialog);
    box.exec();
}

void MessageBox::keyPressEvent(QKeyEvent* event)
{
    if (event->matches(QKeySequence::Copy)) {
        const QString rule = QStringLiteral("---------------------------\n");
        QGuiApplication::clipboard()->setText(rule + windowTitle() + u'\n' + rule + text() + u'\n' +
                                              rule);
        event->accept();
        return;
    }
    QMessageBox::keyPressEvent(event);
}
