#include "firmware/uSwitchedController.h"

#include <QStringList>

#include "device/uUsbInterfacePath.h"

namespace {

// Windows upper-cases device instance names, so letter case never tells two
// serials apart.
bool SameSerial(const QString &A, const QString &B)
{
    const QString a = NormaliseUsbSerial(A), b = NormaliseUsbSerial(B);
    return !a.isEmpty() && a.compare(b, Qt::CaseInsensitive) == 0;
}

} // namespace

QString TKnownController::Description() const
{
    if (Serial.isEmpty())
        return Name;
    return Name + QStringLiteral(" (serial ") + Serial + QLatin1Char(')');
}

QString SerialOfPortDescription(const QString &ADescription)
{
    const QStringList parts = ADescription.split(QLatin1Char('\\'));
    return parts.size() >= 3 ? NormaliseUsbSerial(parts.last()) : QString();
}

QString SerialOfInterfacePath(const QString &APath)
{
    // "\\?\USB", "VID_0483&PID_DF11", serial, "{interface class}"
    const QStringList parts = APath.split(QLatin1Char('#'));
    if (parts.size() != 4 || !parts.at(1).startsWith(QLatin1String("VID_"), Qt::CaseInsensitive))
        return QString();
    return parts.at(2);
}

void TSwitchedController::Remember(const TKnownController &ASwitched, const QList<TKnownController> &AOthers)
{
    FRemembered = true;
    FSwitched = ASwitched;
    FOthers = AOthers;
}

void TSwitchedController::Forget()
{
    FRemembered = false;
    FSwitched = TKnownController();
    FOthers.clear();
}

TSwitchedController::TMatch TSwitchedController::Match(const QString &ABootloaderSerial, TKnownController *AOther) const
{
    if (!FRemembered)
        return TMatch::NothingRemembered;
    if (SameSerial(ABootloaderSerial, FSwitched.Serial))
        return TMatch::Same;
    for (const TKnownController &other : FOthers) {
        if (SameSerial(ABootloaderSerial, other.Serial)) {
            if (AOther)
                *AOther = other;
            return TMatch::OtherKnown;
        }
    }
    return TMatch::Unknown;
}

QString TSwitchedController::RefusalText(const TKnownController &AOther) const
{
    return QStringLiteral("The controller in DFU mode is ") + AOther.Description() + QStringLiteral(", not the ")
        + FSwitched.Description()
        + QStringLiteral(" that was switched to DFU mode. Nothing has been written to it; "
                         "switch the controller you want to upgrade to DFU mode again.");
}

QString TSwitchedController::QuestionText(const QString &ABootloaderSerial) const
{
    const QString bootloader = ABootloaderSerial.isEmpty() ? QStringLiteral("has no serial number")
                                                           : QStringLiteral("has the serial ") + ABootloaderSerial;
    return QStringLiteral("The controller in DFU mode ") + bootloader + QStringLiteral(", but the ")
        + FSwitched.Description()
        + QStringLiteral(" was switched to DFU mode. Is it the same controller? Flash it anyway?");
}
