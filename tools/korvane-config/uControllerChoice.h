#pragma once
// Which controller a command talks to. Controllers are the ports of the COM
// port discovery whose description starts with the controller's USB id
// (USB\VID_0483&PID_5740), as the window enumerates them; other makers'
// serial ports are never chosen unless named with --port.
#include <QList>
#include <QString>
#include <QStringList>

struct TControllerPort {
    QString Port; // "/dev/ttyACM0", "COM5"
    QString Serial; // the USB serial; empty when the port has none
};

// The controller ports among discovery lines "PORT=USB\VID_...\serial", in
// the discovery's order.
QList<TControllerPort> ControllerPorts(const QStringList &PortList);

enum class TChoiceOutcome {
    Chosen,
    NoneFound, // no controller, or none matches --port/--serial
    Several, // more than one matches and none was named
};

struct TControllerChoice {
    TChoiceOutcome Outcome = TChoiceOutcome::NoneFound;
    TControllerPort Chosen;
    // The controllers that matched (Several: the ones to choose from).
    QList<TControllerPort> Candidates;
};

// Chooses by port name (exact) and USB serial (ignoring letter case), each
// only when given; with neither, the only controller present. A port named
// with --port that the discovery does not list as a controller is still
// taken when no serial is asked for: the user named it.
TControllerChoice ChooseController(const QList<TControllerPort> &Ports, const QString &PortName, const QString &Serial);
