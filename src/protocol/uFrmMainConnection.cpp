// The main window's COM port list, device enumeration and connection.
#include "app/uFrmMain.h"

void TfrmMain::RefreshComPortList()
{
    // Not implemented yet.
}

void TfrmMain::StartEnumeration()
{
    // Not implemented yet.
}

void TfrmMain::EnumerateNextComPort()
{
    // Not implemented yet.
}

bool TfrmMain::DisconnectComPort()
{
    // Not implemented yet.
    return false;
}

bool TfrmMain::ConnectComPort()
{
    // Not implemented yet.
    return false;
}

void TfrmMain::EnterConnectedState()
{
    // Not implemented yet.
}

void TfrmMain::BindSelectedDevice()
{
    // Not implemented yet.
}

void TfrmMain::FillDeviceSelector()
{
    // Not implemented yet.
}

void TfrmMain::btnConnectDisconnectClick(QObject *)
{
    // Not implemented yet.
}

void TfrmMain::cmbComPortsChange(QObject *)
{
    // Not implemented yet.
}
