#pragma once
// The two fixed sets of setting values the window can load into a record:
// the factory defaults and the service page's test values. Both cover the 46
// writable settings, in wire order; that order is also the order in which
// the values are assigned, land in the change list and go to the controller.
#include <QString>
#include <QStringList>
#include <QVariant>

#include <span>

class TSharedData;

// One writable setting with its two values. The values carry the setting's
// own type (int, bool, double or QString).
struct TConfigurationValue
{
    const char *Name;
    QVariant FactoryDefault;
    QVariant TestValue;
};

enum class TConfigurationValueSet { FactoryDefaults, TestValues };

class TConfigurationValues
{
public:
    TConfigurationValues() = delete;

    // The 46 rows, CAN_ID first, WHEEL_DIAMETER last.
    static std::span<const TConfigurationValue> Table();
    static QStringList Names();
    // The value of one row in the chosen set.
    static const QVariant &Value(const TConfigurationValue &Row, TConfigurationValueSet Set);

    // Empties the record's change list, then assigns every value of the set
    // through the property setters, in table order, with ForceChanges on, so
    // the change list afterwards holds all 46 settings in table order, also
    // those whose value did not change. ForceChanges is off afterwards, also
    // when a setter throws.
    static void Assign(TSharedData &Record, TConfigurationValueSet Set);

    // The names of the writable settings whose values differ between the two
    // records, in table order: integers, Booleans and numbers by exact
    // value, text by exact, case-sensitive comparison.
    static QStringList Differences(const TSharedData &A, const TSharedData &B);
};
