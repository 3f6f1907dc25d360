#pragma once
// The state of the Ctrl and Shift keys as it was for the input event being
// handled, so a click handler sees whether the key was held at the click.

bool IsCtrlKeyDown();
bool IsShiftKeyDown();
