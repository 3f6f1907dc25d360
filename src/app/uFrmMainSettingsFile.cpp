// Settings files from the window: Export and Import on the Settings page,
// Compare with File on the Debug page. Reading, checking and writing the
// files is TSettingsFile's; here are the dialogs, the boxes and the log.
#include "app/uFrmMain.h"

#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QPointer>

#include "app/uBindings.h"
#include "app/uFmxMessageBox.h"
#include "device/uSerialPortUtils.h"
#include "firmware/uUpdateSettings.h"
#include "protocol/uSettingsFile.h"
#include "protocol/uSharedData.h"

namespace {

const QString FileFilter = QStringLiteral("Settings files (*.json);;All files (*)");

QString RefusalText(const QString &Error)
{
    return QStringLiteral("This settings file cannot be used: ") + Error + QStringLiteral(". Nothing was changed.");
}

QString ChangedNames(const TSharedData &Record)
{
    QStringList names;
    for (const QString &line : Record.ChangeList())
        names << line.section(QLatin1Char('='), 0, 0);
    return names.join(QStringLiteral(", "));
}

// Asks for a settings file and reads it; a refused file is logged and shown.
// False when there is none to use, also when the window went while the
// dialog was open (nothing of it may be touched then).
bool ChooseSettingsFile(TfrmMain &W, TfrmMain::TSettingsFileDialog Kind, QString &Path, TSettingsReadResult &Read)
{
    QPointer<TfrmMain> window(&W);
    Path = W.SettingsFileName(Kind, W.SettingsFolder());
    if (!window || Path.isEmpty())
        return false;
    Read = TSettingsFile::Read(Path);
    if (Read.Ok)
        return true;
    W.LogMessage(QStringLiteral("Settings file ") + Path + QStringLiteral(" refused: ") + Read.Error,
                 TFmxLoggerLogLevel::Error);
    TFmxMessageBox::ShowError(RefusalText(Read.Error));
    return false;
}

} // namespace

void TfrmMain::WireSettingsFileControls()
{
    connect(btnExportSettings, &QPushButton::clicked, this, [this] { btnExportSettingsClick(btnExportSettings); });
    connect(btnImportSettings, &QPushButton::clicked, this, [this] { btnImportSettingsClick(btnImportSettings); });
    connect(btnCompareWithFile, &QPushButton::clicked, this, [this] { btnCompareWithFileClick(btnCompareWithFile); });
}

QString TfrmMain::SettingsFolder()
{
    if (!FSettingsFolder.isEmpty() && QFileInfo(FSettingsFolder).isDir())
        return FSettingsFolder;
    const QString downloads = UpdateDownloadFolder();
    if (!downloads.isEmpty() && QDir().mkpath(downloads))
        return downloads;
    return QDir::homePath();
}

QString TfrmMain::SettingsFileName(TSettingsFileDialog Kind, const QString &Suggested)
{
    QString path;
    if (OnSettingsFileName) {
        path = OnSettingsFileName(Kind, Suggested);
    } else if (Kind == TSettingsFileDialog::Export) {
        path = QFileDialog::getSaveFileName(this, QStringLiteral("Export Settings"), Suggested, FileFilter);
    } else {
        const QString caption = Kind == TSettingsFileDialog::Import ? QStringLiteral("Import Settings")
                                                                    : QStringLiteral("Compare with File");
        path = QFileDialog::getOpenFileName(this, caption, Suggested, FileFilter);
    }
    if (!path.isEmpty())
        FSettingsFolder = QFileInfo(path).absolutePath();
    return path;
}

QString TfrmMain::ConnectedUsbSerial() const
{
    if (!FSerialPort || !FSerialPort->Connected())
        return {};
    // The port list's entries read "port=USB\VID_xxxx&PID_xxxx\serial".
    for (const QString &entry : TACSerialPort::GetComPortList()) {
        const qsizetype at = entry.indexOf(QLatin1Char('='));
        if (at < 0 || entry.left(at) != FSerialPort->ComPort())
            continue;
        const QString instance = entry.mid(at + 1);
        const QStringList parts = instance.split(QLatin1Char('\\'));
        return parts.size() >= 3 ? parts.constLast() : QString();
    }
    return {};
}

void TfrmMain::btnExportSettingsClick(QObject *Sender)
{
    // The dialog would hold up the packet handler, and with it the port.
    if (DeferFromPacketHandler([this, Sender] { btnExportSettingsClick(Sender); }))
        return;
    const TSharedData *record = ConnectedRecord();
    if (!record)
        return;
    // What the form shows when the button is pressed.
    const TSettingsHeader header
        = TSettingsFile::HeaderOf(*record, ConnectedUsbSerial(), QDateTime::currentDateTimeUtc());
    const TSettingValues values = TSettingsFile::ValuesOf(*record);
    const QString unsaved = ChangedNames(*record);
    const QString suggested = QDir(SettingsFolder()).filePath(TSettingsFile::DefaultFileName(header, record->CAN_ID()));

    QPointer<TfrmMain> self(this);
    const QString path = SettingsFileName(TSettingsFileDialog::Export, suggested);
    if (!self || path.isEmpty())
        return;
    QString error;
    if (!TSettingsFile::Write(path, header, values, error)) {
        LogMessage(error, TFmxLoggerLogLevel::Error);
        TFmxMessageBox::ShowError(error);
        return;
    }
    LogMessage(QStringLiteral("Settings exported to ") + path, TFmxLoggerLogLevel::Info);
    if (!unsaved.isEmpty())
        LogMessage(QStringLiteral("The exported file holds changes not yet saved to the controller: ") + unsaved,
                   TFmxLoggerLogLevel::Warn);
}

void TfrmMain::btnImportSettingsClick(QObject *Sender)
{
    if (DeferFromPacketHandler([this, Sender] { btnImportSettingsClick(Sender); }))
        return;
    if (!ConnectedRecord() || FSaveInProgress)
        return;
    QPointer<TfrmMain> self(this);
    QString path;
    TSettingsReadResult read;
    if (!ChooseSettingsFile(*this, TSettingsFileDialog::Import, path, read))
        return;
    // The dialog let events run: the controller may have gone meanwhile.
    TSharedData *record = ConnectedRecord();
    if (!record)
        return;
    if (TSettingsFile::PlanApply(read.Content, *record).OtherHardware) {
        const QString fileHardware = read.Content.Header.Hardware.isEmpty() ? QStringLiteral("an unnamed hardware type")
                                                                            : read.Content.Header.Hardware;
        const QString question = QStringLiteral("This file was saved from ") + fileHardware
            + QStringLiteral(", but the connected controller is ") + record->GetHardwareTypeName()
            + QStringLiteral(". Import its settings anyway?");
        const int answer = TFmxMessageBox::Show(QStringLiteral("Confirm"), question, mtConfirmation, {mbYes, mbNo}, 0);
        if (!self)
            return;
        if (answer != mrYes) {
            LogMessage(QStringLiteral("Import of ") + path + QStringLiteral(" cancelled: other hardware type"),
                       TFmxLoggerLogLevel::Info);
            return;
        }
        record = ConnectedRecord();
        if (!record)
            return;
    }
    if (FSaveInProgress)
        return;
    // Into the form only, as the user's edits: Save Configuration writes
    // what differs and reads the controller back.
    const TSettingsApplyPlan plan = TSettingsFile::PlanApply(read.Content, *record);
    TSettingsFile::Assign(*record, plan.Values);
    if (BindingsList1)
        BindingsList1->FillControls();

    LogMessage(QStringLiteral("Settings imported from ") + path + QStringLiteral(" into the form (")
                   + QString::number(record->ChangeList().size())
                   + QStringLiteral(" changed); press Save Configuration to write them to the controller"),
               TFmxLoggerLogLevel::Info);
    if (!plan.CanIdNote.isEmpty())
        LogMessage(plan.CanIdNote, plan.CanIdKept ? TFmxLoggerLogLevel::Warn : TFmxLoggerLogLevel::Info);
    if (!read.Content.UnknownKeys.isEmpty())
        LogMessage(QStringLiteral("Unknown keys skipped: ") + read.Content.UnknownKeys.join(QStringLiteral(", ")),
                   TFmxLoggerLogLevel::Warn);
    if (!read.Content.MissingSettings.isEmpty())
        LogMessage(QStringLiteral("Not in the file, kept as they are: ")
                       + read.Content.MissingSettings.join(QStringLiteral(", ")),
                   TFmxLoggerLogLevel::Warn);
}

void TfrmMain::btnCompareWithFileClick(QObject *Sender)
{
    if (DeferFromPacketHandler([this, Sender] { btnCompareWithFileClick(Sender); }))
        return;
    if (!ConnectedRecord())
        return;
    QString path;
    TSettingsReadResult read;
    if (!ChooseSettingsFile(*this, TSettingsFileDialog::Compare, path, read))
        return;
    const TSharedData *record = ConnectedRecord();
    if (!record)
        return;
    const QList<TSettingDifference> differences
        = TSettingsFile::Differences(TSettingsFile::ValuesOf(*record), read.Content.Values);
    LogMessage(QStringLiteral("Compared with ") + path + QStringLiteral(":"), TFmxLoggerLogLevel::Info);
    if (const QString unsaved = ChangedNames(*record); !unsaved.isEmpty())
        LogMessage(QStringLiteral("Not yet saved, compared as the form shows them: ") + unsaved,
                   TFmxLoggerLogLevel::Warn);
    if (differences.isEmpty())
        LogMessage(QStringLiteral("No differences."), TFmxLoggerLogLevel::Info);
    for (const TSettingDifference &difference : differences)
        LogMessage(difference.Name + QStringLiteral(": controller ") + difference.ValueA + QStringLiteral(", file ")
                       + difference.ValueB,
                   TFmxLoggerLogLevel::Info);
}
