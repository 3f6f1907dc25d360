#include "app/uKeyPressUtils.h"

#include <QGuiApplication>

// keyboardModifiers() is the modifier state carried by the input event being
// handled, not a poll of the keyboard now.
bool IsCtrlKeyDown()
{
    return QGuiApplication::keyboardModifiers().testFlag(Qt::ControlModifier);
}

bool IsShiftKeyDown()
{
    return QGuiApplication::keyboardModifiers().testFlag(Qt::ShiftModifier);
}
