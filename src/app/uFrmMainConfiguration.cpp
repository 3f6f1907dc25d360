// The main window's configuration commands: save, defaults, test values,
// LED, format, raw GetInfo, the switch to DFU mode and the terminal.
#include "app/uFrmMain.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QScopeGuard>
#include <QTimer>

#include <exception>

#include "app/uFmxMessageBox.h"
#include "device/uSerialPortUtils.h"
#include "app/uBindings.h"
#include "protocol/uConfigurationValues.h"
#include "protocol/uReplyParser.h"
#include "protocol/uSharedData.h"

namespace {

const QString SavedText = QStringLiteral("Your configuration has been saved to the device.");
const QString TimedOutText = QStringLiteral("Timed out waiting for a valid response from the Morak device.");
const QString NoDifferencesText = QStringLiteral("No differences...");
const QString DifferencesText = QStringLiteral("Differences Detected: ");
const QString DfuHeading = QStringLiteral("Attempting to switch to DFU Mode...");
const QString DfuQuadExplanation = QStringLiteral(
    "If you do not see the Upgrade Firmware button enabled in a few seconds, please disconnect the power to your "
    "Morak Quad, and reconnect the power while holding the button to force the Morak into DFU mode.");
const QString DfuSmallExplanation = QStringLiteral(
    "If you do not see the Upgrade Firmware button enabled in a few seconds, please disconnect the Morak Single "
    "from your USB, and reconnect it while holding the button to force the Morak into DFU mode.");

// Whether SetAppCursor has put a cursor on the application's override stack.
// The stack is global to the application, so this is too.
bool AppCursorOverridden = false;

void RestoreAppOverrideCursor()
{
    if (AppCursorOverridden) {
        QGuiApplication::restoreOverrideCursor();
        AppCursorOverridden = false;
    }
}

// The byte a key without a character sends: the key code where it is a
// plain character code, and the control characters of the editing keys.
// Keys without such a code (arrows, function keys, modifiers) send nothing.
int KeyCodeByte(int Key)
{
    switch (Key) {
    case Qt::Key_Backspace: return 8;
    case Qt::Key_Tab:
    case Qt::Key_Backtab: return 9;
    case Qt::Key_Return:
    case Qt::Key_Enter: return 13;
    case Qt::Key_Escape: return 27;
    default: return Key > 0 && Key < 0x100 ? Key : 0;
    }
}

} // namespace

void TfrmMain::btnSaveConfigurationClick(QObject *Sender)
{
    // The save waits for replies that cannot come while a packet is handled.
    if (DeferFromPacketHandler([this, Sender] { btnSaveConfigurationClick(Sender); }))
        return;
    if (!FSerialPort || !FSerialPort->Connected())
        return;
    // A save that is already running (this handler nested in its waiting
    // loop) keeps the controls as they are and finishes on its own.
    if (FSaveInProgress)
        return;
    TSharedData *record = SharedDataList ? SharedDataList->GetObject(FSerialPort->ComPort()) : nullptr;
    QPointer<TfrmMain> self(this);
    DisableDeviceControls();
    try {
        WriteChangeList(record);
    } catch (const std::exception &E) {
        if (self) {
            LogException(E, TFmxLoggerLogLevel::Error);
            TFmxMessageBox::ShowError(QString::fromLocal8Bit(E.what()));
        }
    }
    if (!self)
        return;
    // When the port closed during the save the window is in its disconnected
    // state already; the device controls stay off.
    if (FSerialPort && FSerialPort->Connected())
        EnableDeviceControls();
}

void TfrmMain::btnQuickTestClick(QObject *Sender)
{
    btnSaveConfigurationClick(Sender);
}

void TfrmMain::WriteChangeList(TSharedData *Data)
{
    if (!FSerialPort || !FSerialPort->Connected())
        return;

    if (FSaveInProgress)
        return;

    QPointer<TfrmMain> self(this);
    FSaveInProgress = true;
    const auto finish = qScopeGuard([&self] {
        if (self) {
            self->FSaveInProgress = false;
            self->SetAppCursor(QCursor(Qt::ArrowCursor));
        } else {
            RestoreAppOverrideCursor();
        }
    });

    SetAppCursor(QCursor(Qt::WaitCursor));
    QCoreApplication::processEvents();
    if (!self || !Data)
        return;

    // A window closed meanwhile gets no box: the save just stops.
    const bool wasVisible = isVisible();
    const auto windowGone = [&self, wasVisible] { return !self || (wasVisible && !self->isVisible()); };
    // Every EOR empties the record's own change list, so work on a copy.
    const QStringList changes = Data->ChangeList();
    const TWriteChangesResult written = FSession->WriteChanges(changes, windowGone);
    if (written.Abandoned || !self)
        return;
    // A refusal ends the writing and is what the user is told; a time-out
    // is told only when no write was refused.
    QString message;
    if (!written.Refusal.isEmpty())
        message = written.Refusal;
    else if (written.TimedOut)
        message = TimedOutText;

    if (!written.TimedOut)
        FSession->GetInfo();

    FSaveInProgress = false;
    SetAppCursor(QCursor(Qt::ArrowCursor));
    if (!message.isEmpty())
        TFmxMessageBox::ShowError(message);
    else
        TFmxMessageBox::ShowMessage(SavedText);
}

void TfrmMain::btnRestoreFactoryDefaultsClick(QObject *)
{
    if (!FSerialPort || !FSerialPort->Connected() || !SharedDataList)
        return;
    TSharedData *record = SharedDataList->GetObject(FSerialPort->ComPort());
    if (!record)
        return;
    TConfigurationValues::Assign(*record, TConfigurationValueSet::FactoryDefaults);
    if (BindingsList1)
        BindingsList1->FillControls();
}

void TfrmMain::AssignTestValues(TSharedData *Data)
{
    if (Data)
        TConfigurationValues::Assign(*Data, TConfigurationValueSet::TestValues);
}

void TfrmMain::btnSetTestValuesClick(QObject *Sender)
{
    if (DeferFromPacketHandler([this, Sender] { btnSetTestValuesClick(Sender); }))
        return;
    if (!FSerialPort || !FSerialPort->Connected() || !SharedDataList || FSaveInProgress)
        return;
    TSharedData *record = SharedDataList->GetObject(FSerialPort->ComPort());
    if (!record)
        return;
    QPointer<TfrmMain> self(this);
    try {
        AssignTestValues(record);
        WriteChangeList(record);
    } catch (const std::exception &E) {
        if (self) {
            LogException(E, TFmxLoggerLogLevel::Error);
            TFmxMessageBox::ShowError(QString::fromLocal8Bit(E.what()));
        }
    }
}

void TfrmMain::btnCheckDifferenceClick(QObject *Sender)
{
    // Its box would hold up the handler, and with it the port.
    if (DeferFromPacketHandler([this, Sender] { btnCheckDifferenceClick(Sender); }))
        return;
    if (!FSerialPort || !FSerialPort->Connected() || !SharedDataList)
        return;
    const TSharedData *record = SharedDataList->GetObject(FSerialPort->ComPort());
    if (!record)
        return;
    TSharedData expected;
    AssignTestValues(&expected);
    const QStringList differences = TConfigurationValues::Differences(*record, expected);
    if (differences.isEmpty())
        TFmxMessageBox::ShowMessage(NoDifferencesText);
    else
        TFmxMessageBox::ShowError(DifferencesText + differences.join(QLatin1Char(',')));
}

namespace {

// Runs one command of a button handler; a serial error is logged and shown
// instead of leaving the handler into the event loop.
template <typename F>
void RunReported(TfrmMain *Window, F &&Command)
{
    QPointer<TfrmMain> self(Window);
    try {
        Command();
    } catch (const std::exception &E) {
        if (self) {
            self->LogException(E, TFmxLoggerLogLevel::Error);
            TFmxMessageBox::ShowError(QString::fromLocal8Bit(E.what()));
        }
    }
}

} // namespace

void TfrmMain::btnFlashLEDMouseDown(QObject *)
{
    if (!FSerialPort || !FSerialPort->Connected())
        return;
    RunReported(this, [this] { FSession->FlashLED(true); });
}

void TfrmMain::btnFlashLEDMouseUp(QObject *)
{
    if (!FSerialPort || !FSerialPort->Connected())
        return;
    RunReported(this, [this] { FSession->FlashLED(false); });
}

void TfrmMain::btnFormatMorakClick(QObject *)
{
    if (!FSerialPort || !FSerialPort->Connected())
        return;
    RunReported(this, [this] { FSession->Format(); });
}

void TfrmMain::btnGetInfoClick(QObject *)
{
    if (!FSerialPort || !FSerialPort->Connected())
        return;
    // Straight to the port: FLastCommand stays as it is.
    RunReported(this, [this] { FSession->SendData(QByteArrayLiteral("GetInfo\r\n")); });
}

void TfrmMain::SwitchToDfuMode()
{
    if (!FSerialPort || !FSerialPort->Connected())
        return;
    QString explanation;
    if (const TSharedData *record = SharedDataList ? SharedDataList->GetObject(FSerialPort->ComPort()) : nullptr)
        explanation = record->HARDWARE_TYPE() == QLatin1String("1") ? DfuQuadExplanation : DfuSmallExplanation;
    RememberSwitchedController();
    if (!SaveSettingsBackup()) {
        FSwitchedController.Forget();
        return;
    }
    SetFirmwareNotices(DfuHeading, explanation);
    // No reply: the controller restarts and its port goes away.
    FSession->SwitchToDfu();
}

void TfrmMain::Memo1KeyDown(QObject *, int &Key, QChar &KeyChar, Qt::KeyboardModifiers)
{
    QByteArray bytes;
    if (FSerialPort && FSerialPort->Connected()) {
        QString text;
        if (!KeyChar.isNull())
            text = QString(KeyChar);
        else if (const int code = KeyCodeByte(Key); code != 0)
            text = QString(QChar(code));
        // One byte per character on the wire, as every command line.
        bytes = TextToWire(text);
    }
    // The memo shows only what the controller sends: typing never edits it.
    Key = 0;
    KeyChar = QChar();
    if (!bytes.isEmpty())
        RunReported(this, [this, &bytes] { FSession->SendData(bytes); });
}

void TfrmMain::btnClearComLogClick(QObject *)
{
    Memo1->setUpdatesEnabled(false);
    Memo1->clear();
    Memo1->setUpdatesEnabled(true);
    Memo1->setFocus();
}

void TfrmMain::SetAppCursor(const QCursor &Cursor)
{
    const bool isDefault = Cursor.shape() == Qt::ArrowCursor;
    for (QObject *child : children()) {
        auto *control = qobject_cast<QWidget *>(child);
        if (!control || control->isWindow())
            continue;
        if (isDefault)
            control->unsetCursor();
        else
            control->setCursor(Cursor);
    }
    if (isDefault) {
        RestoreAppOverrideCursor();
    } else if (AppCursorOverridden) {
        QGuiApplication::changeOverrideCursor(Cursor);
    } else {
        QGuiApplication::setOverrideCursor(Cursor);
        AppCursorOverridden = true;
    }
}
