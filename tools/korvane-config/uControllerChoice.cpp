/*
 * Picks the controller a command talks to. ControllerPorts filters the discovery lines down to
 * controller ports. ChooseController then narrows that list by the optional port name and serial.
 */
#include "tools/korvane-config/uControllerChoice.h"

#include "device/uUsbIds.h"

QList<TControllerPort> ControllerPorts(const QStringList &PortList)
{
    const QString prefix = QLatin1String(ControllerHardwareId) + u'\\';
    QList<TControllerPort> ports;
    for (const QString &line : PortList) {
        const qsizetype eq = line.indexOf(u'=');
        // A line with no '=' or with '=' first has no port name and is skipped.
        if (eq <= 0)
            continue;
        const QString description = line.mid(eq + 1);
        if (!description.startsWith(prefix, Qt::CaseInsensitive))
            continue;
        // A line PORT=<prefix>ABC gives {PORT, ABC}. The serial is whatever follows the prefix and
        // may be empty.
        ports.append({line.left(eq), description.mid(prefix.size())});
    }
    return ports;
}

TControllerChoice ChooseController(const QList<TControllerPort> &Ports, const QString &PortName, const QString &Serial)
{
    TControllerChoice choice;
    for (const TControllerPort &port : Ports) {
        if (!PortName.isEmpty() && port.Port != PortName)
            continue;
        if (!Serial.isEmpty() && port.Serial.compare(Serial, Qt::CaseInsensitive) != 0)
            continue;
        choice.Candidates.append(port);
    }
    // This fallback happens only when a port is named and no serial is asked for, so the chosen
    // entry has an empty Serial. A serial that matches nothing stays NoneFound.
    if (choice.Candidates.isEmpty() && !PortName.isEmpty() && Serial.isEmpty())
        choice.Candidates.append({PortName, QString()});
    // With several candidates, Chosen stays default-constructed and the caller reports Candidates.
    if (choice.Candidates.size() == 1) {
        choice.Outcome = TChoiceOutcome::Chosen;
        choice.Chosen = choice.Candidates.first();
    } else {
        choice.Outcome = choice.Candidates.isEmpty() ? TChoiceOutcome::NoneFound : TChoiceOutcome::Several;
    }
    return choice;
}
