#include "firmware/uHexToDfu.h"

#include "firmware/STDFUFiles.h"
#include "firmware/uDfuOwners.h"

#include <QByteArray>

namespace {

// The path as the 8-bit text the file library takes; false when the local
// code page cannot represent it.
bool EightBitPath(const QString &APath, QByteArray &AOut)
{
    AOut = APath.toLocal8Bit();
    return !APath.isEmpty() && QString::fromLocal8Bit(AOut) == APath && !AOut.contains('\0');
}

} // namespace

QString HexToDfuOutcomeText(THexToDfuOutcome AOutcome)
{
    switch (AOutcome) {
    case THexToDfuOutcome::ImageNotLoaded: return QStringLiteral("Unable to load image from HEX file!");
    case THexToDfuOutcome::NameNotSet: return QStringLiteral("Unable to set image name!");
    case THexToDfuOutcome::FileNotCreated: return QStringLiteral("Unable to create DFU file!");
    case THexToDfuOutcome::ImageNotAppended: return QStringLiteral("Unable to append image to DFU file.");
    case THexToDfuOutcome::Created: return QStringLiteral("DFU created successfuly.");
    }
    return QString();
}

QString DfuPathForHex(const QString &AHexPath)
{
    qsizetype nameStart = AHexPath.lastIndexOf(QLatin1Char('/')) + 1;
#ifdef Q_OS_WIN
    nameStart = qMax(nameStart, AHexPath.lastIndexOf(QLatin1Char('\\')) + 1);
#endif
    const qsizetype dot = AHexPath.lastIndexOf(QLatin1Char('.'));
    const QString stem = dot >= nameStart ? AHexPath.left(dot) : AHexPath;
    return stem + QStringLiteral(".dfu");
}

THexToDfuResult ConvertHexToDfu(const QString &AHexPath, uint16_t AVendorId, uint16_t AProductId, uint16_t AVersion)
{
    THexToDfuResult result;
    result.OutputPath = DfuPathForHex(AHexPath);
    auto finish = [&](THexToDfuOutcome AOutcome, const QString &ADetail) {
        result.Outcome = AOutcome;
        result.Text = HexToDfuOutcomeText(AOutcome);
        result.Detail = ADetail;
        return result;
    };
    auto libraryError = [] { return QString::fromLocal8Bit(STDFUFILES_GetLastErrorText().c_str()); };

    QByteArray hexPath, dfuPath;
    if (!EightBitPath(AHexPath, hexPath))
        return finish(THexToDfuOutcome::ImageNotLoaded,
                      QStringLiteral("the HEX path cannot be written in the local code page"));

    TDfuImageOwner owner;
    if (STDFUFILES_ImageFromFile(hexPath.constData(), owner.Receive(), 0) != STDFUFILES_NOERROR)
        return finish(THexToDfuOutcome::ImageNotLoaded, libraryError());

    THexToDfuOutcome outcome = THexToDfuOutcome::Created;
    QString detail;
    const TDfuHandle image = owner.Get();
    TDfuHandle file = DFU_NO_HANDLE;
    if (STDFUFILES_SetImageName(image, "ST...") != STDFUFILES_NOERROR) {
        outcome = THexToDfuOutcome::NameNotSet;
        detail = libraryError();
    } else if (!EightBitPath(result.OutputPath, dfuPath)) {
        outcome = THexToDfuOutcome::FileNotCreated;
        detail = QStringLiteral("the DFU path cannot be written in the local code page");
    } else if (STDFUFILES_CreateNewDFUFile(dfuPath.constData(), &file, AVendorId, AProductId, AVersion)
               != STDFUFILES_NOERROR) {
        outcome = THexToDfuOutcome::FileNotCreated;
        detail = libraryError();
    } else {
        if (STDFUFILES_AppendImageToDFUFile(file, image) != STDFUFILES_NOERROR) {
            outcome = THexToDfuOutcome::ImageNotAppended;
            detail = libraryError();
        }
        // The file is written on close, which also releases its handle: a
        // failure there means no DFU file, which must not be reported as created.
        if (STDFUFILES_CloseDFUFile(file) != STDFUFILES_NOERROR && outcome == THexToDfuOutcome::Created) {
            outcome = THexToDfuOutcome::FileNotCreated;
            detail = libraryError();
        }
    }
    return finish(outcome, detail);
}
