#include "protocol/uConfigurationValues.h"

#include <QMetaType>

#include <array>
#include <stdexcept>

#include "protocol/uSharedData.h"

namespace {

QVariant I(int Value) { return QVariant(Value); }
QVariant B(bool Value) { return QVariant(Value); }
QVariant D(double Value) { return QVariant(Value); }
QVariant S(const char *Value) { return QVariant(QString::fromLatin1(Value)); }

const std::array<TConfigurationValue, 46> &Rows()
{
    static const std::array<TConfigurationValue, 46> rows{{
        {"CAN_ID", I(42), I(123)},
        {"IDLE_MODE", B(false), B(true)},
        {"CURRENT_LIMIT", I(20), I(12)},
        {"LIMIT_SWITCH_LOW", B(false), B(true)},
        {"LIMIT_SWITCH_HIGH", B(false), B(true)},
        {"NORM_OC_LOW", B(false), B(true)},
        {"NORM_OC_HIGH", B(false), B(true)},
        {"AUTO_BOUNCE_LOW", B(false), B(true)},
        {"AUTO_BOUNCE_HIGH", B(false), B(true)},
        {"ENCODER_RESOLUTION", D(732), D(321)},
        {"S_CURVE_SENSITIVITY", I(0), I(8)},
        {"KP_0_D", D(0), D(3)},
        {"KI_0_D", D(0), D(5)},
        {"KD_0_D", D(0), D(18)},
        {"KF_0_D", D(0), D(24)},
        {"KP_1_D", D(0), D(99)},
        {"KI_1_D", D(0), D(74)},
        {"KD_1_D", D(0), D(45)},
        {"KF_1_D", D(0), D(87)},
        {"KP_2_D", D(0), D(55)},
        {"KI_2_D", D(0), D(37)},
        {"KD_2_D", D(0), D(92)},
        {"KF_2_D", D(0), D(81)},
        {"KP_3_D", D(0), D(456)},
        {"KI_3_D", D(0), D(36)},
        {"KD_3_D", D(0), D(76)},
        {"KF_3_D", D(0), D(62)},
        {"KP_0_V", D(0), D(19)},
        {"KI_0_V", D(0), D(97)},
        {"KD_0_V", D(0), D(64)},
        {"KF_0_V", D(0), D(22)},
        {"KP_1_V", D(0), D(56)},
        {"KI_1_V", D(0), D(83)},
        {"KD_1_V", D(0), D(34)},
        {"KF_1_V", D(0), D(20)},
        {"KP_2_V", D(0), D(11)},
        {"KI_2_V", D(0), D(96)},
        {"KD_2_V", D(0), D(107)},
        {"KF_2_V", D(0), D(18)},
        {"KP_3_V", D(0), D(49)},
        {"KI_3_V", D(0), D(69)},
        {"KD_3_V", D(0), D(206)},
        {"KF_3_V", D(0), D(101)},
        {"SETPOINT", D(0), D(555)},
        {"RUN_MODE", S("0"), S("1")},
        {"WHEEL_DIAMETER", D(0), D(123.45)},
    }};
    return rows;
}

bool SameValue(const QVariant &A, const QVariant &B)
{
    if (A.metaType() != B.metaType())
        return false;
    switch (A.metaType().id()) {
    case QMetaType::Int:
        return A.toInt() == B.toInt();
    case QMetaType::Bool:
        return A.toBool() == B.toBool();
    case QMetaType::Double:
        return A.toDouble() == B.toDouble();
    case QMetaType::QString:
        return A.toString().compare(B.toString(), Qt::CaseSensitive) == 0;
    default:
        return A == B;
    }
}

// Sets ForceChanges for the lifetime of the object and clears it again, also
// when an assignment throws.
class TForcedChanges
{
public:
    explicit TForcedChanges(TSharedData &Record) : FRecord(Record) { FRecord.SetForceChanges(true); }
    ~TForcedChanges() { FRecord.SetForceChanges(false); }
    TForcedChanges(const TForcedChanges &) = delete;
    TForcedChanges &operator=(const TForcedChanges &) = delete;

private:
    TSharedData &FRecord;
};

} // namespace

std::span<const TConfigurationValue> TConfigurationValues::Table()
{
    return Rows();
}

QStringList TConfigurationValues::Names()
{
    QStringList names;
    names.reserve(int(Rows().size()));
    for (const TConfigurationValue &row : Rows())
        names.append(QLatin1String(row.Name));
    return names;
}

const QVariant &TConfigurationValues::Value(const TConfigurationValue &Row, TConfigurationValueSet Set)
{
    return Set == TConfigurationValueSet::FactoryDefaults ? Row.FactoryDefault : Row.TestValue;
}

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
        if (!SameValue(A.property(row.Name), B.property(row.Name)))
            names.append(QLatin1String(row.Name));
    }
    return names;
}
