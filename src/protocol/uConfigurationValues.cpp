#include "protocol/uConfigurationValues.h"

#include <QMetaType>

#include <array>
#include <stdexcept>

#include "protocol/uSharedData.h"

namespace {

// One writable setting with its two values, each of the setting's own type
// (int, bool, double or QString).
struct TConfigurationValue {
    const char *Name;
    QVariant FactoryDefault;
    QVariant TestValue;
};

#define KORVANE_CONFIGURATION_ROW(Type, Name, Factory, Test)                                                           \
    {#Name, QVariant::fromValue(Type(Factory)), QVariant::fromValue(Type(Test))},
#define KORVANE_COUNT_ROW(...) +1

constexpr std::size_t SettingCount = 0 KORVANE_SETTINGS(KORVANE_COUNT_ROW);

// The rows in wire order, CAN_ID first, WHEEL_DIAMETER last.
const std::array<TConfigurationValue, SettingCount> &Rows()
{
    static const std::array<TConfigurationValue, SettingCount> rows{{KORVANE_SETTINGS(KORVANE_CONFIGURATION_ROW)}};
    return rows;
}

#undef KORVANE_COUNT_ROW
#undef KORVANE_CONFIGURATION_ROW

const QVariant &Value(const TConfigurationValue &Row, TConfigurationValueSet Set)
{
    return Set == TConfigurationValueSet::FactoryDefaults ? Row.FactoryDefault : Row.TestValue;
}

// Sets ForceChanges for the lifetime of the object and clears it again, also
// when an assignment throws.
class TForcedChanges {
public:
    explicit TForcedChanges(TSharedData &Record) : FRecord(Record) { FRecord.SetForceChanges(true); }
    ~TForcedChanges() { FRecord.SetForceChanges(false); }
    TForcedChanges(const TForcedChanges &) = delete;
    TForcedChanges &operator=(const TForcedChanges &) = delete;

private:
    TSharedData &FRecord;
};

} // namespace

void TConfigurationValues::Assign(TSharedData &Record, TConfigurationValueSet Set)
{
    Record.ResetChanges();
    TForcedChanges forced(Record);
    for (const TConfigurationValue &row : Rows()) {
        // setProperty goes through the WRITE setter, which records the change.
        if (!Record.setProperty(row.Name, Value(row, Set)))
            throw std::logic_error(std::string("cannot assign setting ") + row.Name);
    }
}

QStringList TConfigurationValues::Differences(const TSharedData &A, const TSharedData &B)
{
    QStringList names;
    for (const TConfigurationValue &row : Rows()) {
        if (!SameSettingValue(A.property(row.Name), B.property(row.Name)))
            names.append(QLatin1String(row.Name));
    }
    return names;
}

bool SameSettingValue(const QVariant &A, const QVariant &B)
{
    if (A.metaType() != B.metaType())
        return false;
    switch (A.metaType().id()) {
    case QMetaType::Int: return A.toInt() == B.toInt();
    case QMetaType::Bool: return A.toBool() == B.toBool();
    case QMetaType::Double: return A.toDouble() == B.toDouble();
    case QMetaType::QString: return A.toString().compare(B.toString(), Qt::CaseSensitive) == 0;
    default: return A == B;
    }
}
