// libFuzzer target: the settings-file reader on arbitrary bytes. A file is
// either refused with a reason, or every value it gives has its setting's
// type and range, a file written from those values reads back to the same
// values, and applying them to a record changes only settings.
#include "protocol/uSettingsFile.h"

#include <QByteArray>
#include <QMetaType>
#include <QString>

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "protocol/uSharedData.h"

namespace {

void Check(bool Condition)
{
    if (!Condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *AData, size_t ASize)
{
    const QByteArray bytes(reinterpret_cast<const char *>(AData), qsizetype(ASize));
    const TSettingsReadResult read = TSettingsFile::Parse(bytes);
    if (!read.Ok) {
        Check(!read.Error.isEmpty() && read.Content.Values.isEmpty());
        return 0;
    }
    Check(read.Error.isEmpty());
    Check(read.Content.Values.size() + read.Content.MissingSettings.size() == 46);

    TSharedData record;
    for (const TSettingValue &value : read.Content.Values) {
        const QString type = TSharedData::GetPropertyTypeName(value.Name);
        Check(!type.isEmpty());
        double min = 0;
        double max = 0;
        if (TSettingsFile::Limits(value.Name, min, max))
            Check(value.Value.toDouble() >= min && value.Value.toDouble() <= max);
        if (value.Value.metaType().id() == QMetaType::Double)
            Check(std::isfinite(value.Value.toDouble()));
        if (value.Value.metaType().id() == QMetaType::QString)
            Check(!value.Value.toString().contains(QLatin1Char('\n')) && !value.Value.toString().contains(' '));
    }
    TSettingsFile::Assign(record, read.Content.Values);
    Check(record.UNIQUE_ID().isEmpty() && record.HARDWARE_TYPE().isEmpty());
    Check(TSettingsFile::Differences(read.Content.Values, TSettingsFile::ValuesOf(record)).isEmpty());

    const TSettingsReadResult again
        = TSettingsFile::Parse(TSettingsFile::ToJson(read.Content.Header, read.Content.Values));
    Check(again.Ok);
    Check(again.Content.Values.size() == read.Content.Values.size());
    Check(TSettingsFile::Differences(read.Content.Values, again.Content.Values).isEmpty());
    return 0;
}
