#pragma once
// The two fixed sets of setting values the window can load into a record:
// the factory defaults and the service page's test values. Both cover the 46
// writable settings, in wire order; that order is also the order in which
// the values are assigned, land in the change list and go to the controller.
// The values themselves are columns of the settings table (uSharedData.h).
#include <QString>
#include <QStringList>
#include <QVariant>

class TSharedData;

enum class TConfigurationValueSet { FactoryDefaults, TestValues };

// Two setting values are the same: same type and value, numbers exactly,
// text with letter case.
bool SameSettingValue(const QVariant &A, const QVariant &B);

class TConfigurationValues {
public:
    TConfigurationValues() = delete;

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
