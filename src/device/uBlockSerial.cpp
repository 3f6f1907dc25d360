/*
 * Holds TBlockSerial's platform-independent error and status handling. Numbers this class defines
 * get fixed English texts; any other number falls through to SystemErrorText from the platform
 * backend. RaiseError records every code in FLastError before deciding whether to throw, and
 * DoStatus forwards reports to OnStatus when one is set.
 */
#include "device/uBlockSerial.h"

namespace {

QString OwnErrorDesc(int ErrorCode)
{
    switch (ErrorCode) {
    case TBlockSerial::sOK: return QStringLiteral("OK");
    case TBlockSerial::ErrAlreadyOwned: return QStringLiteral("Port owned by other process");
    case TBlockSerial::ErrAlreadyInUse: return QStringLiteral("Instance already in use");
    case TBlockSerial::ErrWrongParameter: return QStringLiteral("Wrong parameter at call");
    case TBlockSerial::ErrPortNotOpen: return QStringLiteral("Instance not yet connected");
    case TBlockSerial::ErrNoDeviceAnswer: return QStringLiteral("No device answer detected");
    case TBlockSerial::ErrMaxBuffer: return QStringLiteral("Maximal buffer length exceeded");
    case TBlockSerial::ErrTimeout: return QStringLiteral("Timeout during operation");
    case TBlockSerial::ErrNotRead: return QStringLiteral("Reading of data failed");
    case TBlockSerial::ErrFrame: return QStringLiteral("Receive framing error");
    case TBlockSerial::ErrOverrun: return QStringLiteral("Receive Overrun Error");
    case TBlockSerial::ErrRxOver: return QStringLiteral("Receive Queue overflow");
    case TBlockSerial::ErrRxParity: return QStringLiteral("Receive Parity Error");
    case TBlockSerial::ErrTxFull: return QStringLiteral("Tranceive Queue is full");
    // An empty text marks the number as not one of this class's own.
    default: return {};
    }
}

} // namespace

// The platform's text for a system error number (uBlockSerialPosix.cpp /
// uBlockSerialWindows.cpp).
QString SystemErrorText(int ErrorCode);

// what() carries the prefixed message, while ErrorMessage keeps the bare description.
ESynaSerError::ESynaSerError(int AErrorCode, const QString &AErrorMessage)
    : std::runtime_error(QStringLiteral("Communication error %1: %2").arg(AErrorCode).arg(AErrorMessage).toStdString()),
      ErrorCode(AErrorCode),
      ErrorMessage(AErrorMessage)
{
}

QString TBlockSerial::GetErrorDesc(int ErrorCode)
{
    const QString own = OwnErrorDesc(ErrorCode);
    if (!own.isEmpty())
        return own;
    return SystemErrorText(ErrorCode);
}

void TBlockSerial::RaiseError(int ErrorCode)
{
    // Recorded even when nothing is thrown, so with RaiseExcept off the caller reads the outcome
    // from LastError; sOK is stored but never thrown.
    FLastError = ErrorCode;
    if (RaiseExcept && ErrorCode != sOK)
        throw ESynaSerError(ErrorCode, GetErrorDesc(ErrorCode));
}

void TBlockSerial::DoStatus(THookSerialReason Reason, const QString &Value)
{
    if (OnStatus)
        OnStatus(this, Reason, Value);
}
