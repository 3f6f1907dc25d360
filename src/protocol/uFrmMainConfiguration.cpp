// The main window's configuration commands: save, defaults, test values,
// LED, format, terminal.
#include "app/uFrmMain.h"

void TfrmMain::btnSaveConfigurationClick(QObject *)
{
    // Not implemented yet.
}

void TfrmMain::btnQuickTestClick(QObject *)
{
    // Not implemented yet.
}

void TfrmMain::WriteChangeList(TSharedData *)
{
    // Not implemented yet.
}

void TfrmMain::btnRestoreFactoryDefaultsClick(QObject *)
{
    // Not implemented yet.
}

void TfrmMain::btnSetTestValuesClick(QObject *)
{
    // Not implemented yet.
}

void TfrmMain::btnCheckDifferenceClick(QObject *)
{
    // Not implemented yet.
}

void TfrmMain::btnFlashLEDMouseDown(QObject *)
{
    // Not implemented yet.
}

void TfrmMain::btnFlashLEDMouseUp(QObject *)
{
    // Not implemented yet.
}

void TfrmMain::btnFormatMorakClick(QObject *)
{
    // Not implemented yet.
}

void TfrmMain::btnGetInfoClick(QObject *)
{
    // Not implemented yet.
}

void TfrmMain::SwitchToDfuMode()
{
    // Not implemented yet.
}

void TfrmMain::Memo1KeyDown(QObject *, int &, QChar &, Qt::KeyboardModifiers)
{
    // Not implemented yet.
}

void TfrmMain::btnClearComLogClick(QObject *)
{
    // Not implemented yet.
}

void TfrmMain::SetAppCursor(const QCursor &)
{
    // Not implemented yet.
}
