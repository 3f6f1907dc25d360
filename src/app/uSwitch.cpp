/*
 * Draws a fixed-size checkable button as a rounded track with a round knob, left when off and
 * right when on, and calls OnSwitch once the base class has set the state, both for setChecked
 * from code and for a user toggle.
 */
#include "app/uSwitch.h"

#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionFocusRect>
#include <QStylePainter>

TSwitch::TSwitch(QWidget *AParent) : QAbstractButton(AParent)
{
    setCheckable(true);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize TSwitch::sizeHint() const
{
    return {46, 24};
}

QSize TSwitch::minimumSizeHint() const
{
    return sizeHint();
}

bool TSwitch::hitButton(const QPoint &Pos) const
{
    // Any point inside the widget counts as a hit, not only the knob.
    return rect().contains(Pos);
}

void TSwitch::checkStateSet()
{
    // setChecked() from code.
    QAbstractButton::checkStateSet();
    if (OnSwitch)
        OnSwitch(this);
}

void TSwitch::nextCheckState()
{
    // A click or Space from the user.
    QAbstractButton::nextCheckState();
    if (OnSwitch)
        OnSwitch(this);
}

void TSwitch::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);

    const QPalette &pal = palette();
    const bool on = isChecked();
    // Inset 2 px across and 3 px down: at 46x24 the track is 42x18 with radius 9, so its ends are
    // half circles.
    const QRectF track = QRectF(rect()).adjusted(2, 3, -2, -3);
    const qreal radius = track.height() / 2;

    QColor trackColour = on ? pal.color(QPalette::Highlight) : pal.color(QPalette::Mid);
    if (!isEnabled())
        trackColour = pal.color(QPalette::Disabled, QPalette::Mid);
    p.setPen(Qt::NoPen);
    p.setBrush(trackColour);
    p.drawRoundedRect(track, radius, radius);

    const qreal knob = track.height() + 2;
    // The knob is 2 px taller than the track and overhangs its end by 1 px: at 46x24 it is 20 px,
    // at x 1 when off and 25 when on.
    const qreal x = on ? track.right() - knob + 1 : track.left() - 1;
    const QRectF knobRect(x, track.center().y() - knob / 2, knob, knob);
    p.setBrush(isEnabled() ? pal.color(QPalette::Base) : pal.color(QPalette::Disabled, QPalette::Button));
    p.setPen(QPen(pal.color(QPalette::Dark), 1));
    p.drawEllipse(knobRect);

    if (hasFocus()) {
        QStyleOptionFocusRect opt;
        opt.initFrom(this);
        opt.rect = rect();
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &opt, &p, this);
    }
}
