// The main window's DFU operations: the launchers and the 250 ms progress
// monitor (both over TDfuMonitor), the Firmware debug page's commands and the
// "Convert HEX" button.
#include "app/uFrmMain.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QRegularExpression>

#include <exception>

#include "app/uFmxMessageBox.h"
#include "firmware/uUsbIdText.h"

namespace {

// The window as the monitor sees it.
class TWindowDfuView final : public TDfuMonitorView {
public:
    explicit TWindowDfuView(TfrmMain &AWindow) : W(AWindow) { }
    void ShowProgressText(const QString &AText) override { W.ShowProgressText(AText); }
    void ShowTransferSize(const QString &AText) override { W.ShowTransferSize(AText); }
    void SetProgress(float APercent) override { W.SetProgress(APercent); }
    void RefreshProgress() override { W.RefreshProgress(); }
    void ShowDfuSuccess(const QString &AText) override { W.ShowDfuSuccess(AText); }
    void ShowDfuFailure(const QString &AText) override { W.ShowDfuFailure(AText); }
    void ReportDfuError(const DfuOperationContext &AContext) override { W.ReportDfuError(AContext); }
    void SetStatusColour(std::uint32_t AArgb) override { W.SetDfuStatusColour(AArgb); }
    void RepaintStatus() override { W.m_Progress->repaint(); }
    void ProcessMessages() override { QCoreApplication::processEvents(); }
    void ShowWarningBox(const QString &AText) override { TFmxMessageBox::ShowWarning(AText); }
    void ShowErrorBox(const QString &AText) override { TFmxMessageBox::ShowError(AText); }
    void SetFirmwareNotices(const QString &AHeading, const QString &AExplanation) override
    {
        W.SetFirmwareNotices(AHeading, AExplanation);
    }
    void Refresh() override { W.Refresh(); }
    void DeleteFirmwareFiles() override { W.DeviceLeftDfuMode(); }

private:
    TfrmMain &W;
};

// "Intel HEX files (*.hex)|*.HEX" as a Qt name filter: the description with
// the patterns of both halves, "Intel HEX files (*.hex *.HEX)", so either
// case matches on file systems that tell them apart.
QString QtNameFilters(const QString &AFilter)
{
    static const QRegularExpression trailingPatterns(QStringLiteral("\\(([^()]*)\\)\\s*$"));
    const QStringList parts = AFilter.split(QLatin1Char('|'));
    QStringList filters;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QString description = parts[i].trimmed();
        QStringList patterns;
        const QRegularExpressionMatch match = trailingPatterns.match(description);
        if (match.hasMatch()) {
            patterns = match.captured(1).split(QRegularExpression(QStringLiteral("[ ;]+")), Qt::SkipEmptyParts);
            description = description.left(match.capturedStart()).trimmed();
        }
        for (const QString &pattern : parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts))
            if (!patterns.contains(pattern.trimmed()))
                patterns << pattern.trimmed();
        filters << description + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
    }
    return filters.join(QStringLiteral(";;"));
}

} // namespace

TDfuMonitor &TfrmMain::DfuMonitor()
{
    if (!FDfuMonitor) {
        FDfuView = std::make_unique<TWindowDfuView>(*this);
        FDfuMonitor = std::make_unique<TDfuMonitor>(*this, *FDfuView);
    }
    return *FDfuMonitor;
}

bool TfrmMain::RefuseWhileDfuBusy()
{
    if (!DfuMonitor().IsBusy() && !FFirmwareBackupInProgress)
        return false;
    ShowProgressText(DfuBusyText());
    return true;
}

bool TfrmMain::LaunchUpgrade()
{
    return DfuMonitor().LaunchUpgrade();
}

bool TfrmMain::LaunchVerify()
{
    return DfuMonitor().LaunchVerify();
}

bool TfrmMain::LaunchLeaveDfu()
{
    return DfuMonitor().LaunchLeaveDfu();
}

void TfrmMain::TimerTimer(QObject *)
{
    DfuMonitor().Tick();
    // A device check asked for while the monitor was busy.
    StartDfuCheck();
}

void TfrmMain::DeleteFirmwareFiles()
{
    for (QString *path : {&FConvertedDfuPath, &FDownloadedFirmwarePath}) {
        // A path whose file is already gone stays in its field.
        if (!path->isEmpty() && QFile::exists(*path) && QFile::remove(*path))
            path->clear();
    }
}

bool TfrmMain::ExecuteOpenDialog(const QString &Filter, QString &FileName)
{
    if (!OpenDialog1) {
        OpenDialog1 = new QFileDialog(this);
        OpenDialog1->setObjectName(QStringLiteral("OpenDialog1"));
        OpenDialog1->setAcceptMode(QFileDialog::AcceptOpen);
        OpenDialog1->setFileMode(QFileDialog::ExistingFile);
    }
    OpenDialog1->setNameFilter(QtNameFilters(Filter));
    if (OpenDialog1->exec() != QDialog::Accepted)
        return false;
    const QStringList files = OpenDialog1->selectedFiles();
    if (files.isEmpty() || !QFileInfo(files.constFirst()).isFile())
        return false;
    FileName = files.constFirst();
    return true;
}

void TfrmMain::btnDownloadClick(QObject *)
{
    try {
        if (RefuseWhileDfuBusy())
            return;
        m_Verify = chkVerify->isChecked();
        QByteArray path;
        if (!FindDfuDevice(path)) {
            ShowProgressText(QStringLiteral("Error: Unable to find device - may not be in DFU mode!"));
            return;
        }
        m_CurrDFUName = path;
        if (!LoadTargetMapping()) {
            LogMessage(QStringLiteral("Error: Unable to CreateMappingFromDevice!"), TFmxLoggerLogLevel::Error);
            return;
        }
        QString fileName;
        if (!ExecuteOpenDialog(QStringLiteral("ST-Micro DFU files (*.dfu)|*.DFU"), fileName))
            return;
        // An operation may have started while the dialog was open.
        if (RefuseWhileDfuBusy())
            return;
        m_DownFileName = QFile::encodeName(fileName);
        m_CurrentTarget = 0;
        LaunchUpgrade();
    } catch (const std::exception &E) {
        lblStatus->setText(QString::fromLocal8Bit(E.what()));
    }
}

void TfrmMain::btnLeaveDFUClick(QObject *)
{
    try {
        if (RefuseWhileDfuBusy())
            return;
        QByteArray path;
        if (!FindDfuDevice(path)) {
            ShowProgressText(QStringLiteral("Error: Unable to find device - may not be in DFU mode!"));
            return;
        }
        m_CurrDFUName = path;
        m_CurrentTarget = 0;
        LaunchLeaveDfu();
    } catch (const std::exception &E) {
        lblStatus->setText(QString::fromLocal8Bit(E.what()));
    }
}

void TfrmMain::chkVerifyChange(QObject *)
{
    m_Verify = chkVerify->isChecked();
}

void TfrmMain::chkLeaveDFUModeChange(QObject *)
{
    m_LeaveDFUMode = chkLeaveDFUMode->isChecked();
}

THexToDfuResult TfrmMain::ConvertHexToDfu(const QString &HexPath, quint16 VendorId, quint16 ProductId, quint16 Version)
{
    THexToDfuResult result = ::ConvertHexToDfu(HexPath, VendorId, ProductId, Version);
    lblStatus->setText(result.Text);
    return result;
}

void TfrmMain::btnConvertHexClick(QObject *)
{
    std::uint16_t vendorId = 0, productId = 0, version = 0;
    if (!ParseUsbId(edtVendorID->text(), vendorId)) {
        TFmxMessageBox::ShowError(QStringLiteral("Please fill out the proper Vendor ID!"));
        return;
    }
    if (!ParseUsbId(edtProductID->text(), productId)) {
        TFmxMessageBox::ShowError(QStringLiteral("Please fill out the proper Product ID!"));
        return;
    }
    if (!ParseUsbId(edtVersion->text(), version)) {
        TFmxMessageBox::ShowError(QStringLiteral("Please fill out the proper Version!"));
        return;
    }
    QString hexPath;
    if (!ExecuteOpenDialog(QStringLiteral("Intel HEX files (*.hex)|*.HEX"), hexPath))
        return;
    ConvertHexToDfu(hexPath, vendorId, productId, version);
}
