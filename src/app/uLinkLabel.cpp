/*
 * Turns mouse and key events into Click and DblClick signals: a left press only arms FPressed, and
 * the release emits Click only while armed and inside the label, so dragging off before releasing
 * cancels the click.
 */
#include "app/uLinkLabel.h"

#include <QKeyEvent>
#include <QMouseEvent>

TLinkLabel::TLinkLabel(QWidget *AParent) : QLabel(AParent) { }

void TLinkLabel::mousePressEvent(QMouseEvent *Event)
{
    if (Event->button() == Qt::LeftButton) {
        FPressed = true;
        Event->accept();
        return;
    }
    QLabel::mousePressEvent(Event);
}

void TLinkLabel::mouseReleaseEvent(QMouseEvent *Event)
{
    if (Event->button() == Qt::LeftButton && FPressed) {
        FPressed = false;
        Event->accept();
        // The position is in widget coordinates and is compared with rect(), so a release outside
        // only disarms.
        if (rect().contains(Event->position().toPoint()))
            emit Click();
        return;
    }
    QLabel::mouseReleaseEvent(Event);
}

void TLinkLabel::mouseDoubleClickEvent(QMouseEvent *Event)
{
    if (Event->button() == Qt::LeftButton) {
        // The release that ends a double click is not a further click.
        FPressed = false;
        Event->accept();
        emit DblClick();
        return;
    }
    QLabel::mouseDoubleClickEvent(Event);
}

void TLinkLabel::keyPressEvent(QKeyEvent *Event)
{
    switch (Event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        Event->accept();
        emit Click();
        return;
    default: QLabel::keyPressEvent(Event);
    }
}
