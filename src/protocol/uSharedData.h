#pragma once
// The configuration record of one controller and the list of records, keyed
// by the serial port through which each controller was read.
//
// Every setting is a Qt property named exactly like the setting on the wire,
// so a reply line NAME=VALUE is applied by looking the property up by name,
// and the window's controls bind to the properties by name. The setters of
// the settings (CAN_ID .. WHEEL_DIAMETER) record each change as a NAME=value
// line in the change list; saving sends exactly those lines to the controller.
//
// Value texts on the wire are locale-independent: numbers always use a point
// as decimal separator and never group digits.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>
#include <stdexcept>
#include <type_traits>
#include <vector>

// The one table of the settings: the 46 the controller takes, in wire
// order, each with its type, name, factory default and test value
// (uConfigurationValues.h); then the five identity values it reports but
// does not take. The properties, getters, setters and fields of TSharedData
// and the rows of TConfigurationValues are all made from these two lists.
#define KORVANE_SETTINGS(X)                                                                                            \
    X(int, CAN_ID, 42, 123)                                                                                            \
    X(bool, IDLE_MODE, false, true)                                                                                    \
    X(int, CURRENT_LIMIT, 20, 12)                                                                                      \
    X(bool, LIMIT_SWITCH_LOW, false, true)                                                                             \
    X(bool, LIMIT_SWITCH_HIGH, false, true)                                                                            \
    X(bool, NORM_OC_LOW, false, true)                                                                                  \
    X(bool, NORM_OC_HIGH, false, true)                                                                                 \
    X(bool, AUTO_BOUNCE_LOW, false, true)                                                                              \
    X(bool, AUTO_BOUNCE_HIGH, false, true)                                                                             \
    X(double, ENCODER_RESOLUTION, 732, 321)                                                                            \
    X(int, S_CURVE_SENSITIVITY, 0, 8)                                                                                  \
    X(double, KP_0_D, 0, 3)                                                                                            \
    X(double, KI_0_D, 0, 5)                                                                                            \
    X(double, KD_0_D, 0, 18)                                                                                           \
    X(double, KF_0_D, 0, 24)                                                                                           \
    X(double, KP_1_D, 0, 99)                                                                                           \
    X(double, KI_1_D, 0, 74)                                                                                           \
    X(double, KD_1_D, 0, 45)                                                                                           \
    X(double, KF_1_D, 0, 87)                                                                                           \
    X(double, KP_2_D, 0, 55)                                                                                           \
    X(double, KI_2_D, 0, 37)                                                                                           \
    X(double, KD_2_D, 0, 92)                                                                                           \
    X(double, KF_2_D, 0, 81)                                                                                           \
    X(double, KP_3_D, 0, 456)                                                                                          \
    X(double, KI_3_D, 0, 36)                                                                                           \
    X(double, KD_3_D, 0, 76)                                                                                           \
    X(double, KF_3_D, 0, 62)                                                                                           \
    X(double, KP_0_V, 0, 19)                                                                                           \
    X(double, KI_0_V, 0, 97)                                                                                           \
    X(double, KD_0_V, 0, 64)                                                                                           \
    X(double, KF_0_V, 0, 22)                                                                                           \
    X(double, KP_1_V, 0, 56)                                                                                           \
    X(double, KI_1_V, 0, 83)                                                                                           \
    X(double, KD_1_V, 0, 34)                                                                                           \
    X(double, KF_1_V, 0, 20)                                                                                           \
    X(double, KP_2_V, 0, 11)                                                                                           \
    X(double, KI_2_V, 0, 96)                                                                                           \
    X(double, KD_2_V, 0, 107)                                                                                          \
    X(double, KF_2_V, 0, 18)                                                                                           \
    X(double, KP_3_V, 0, 49)                                                                                           \
    X(double, KI_3_V, 0, 69)                                                                                           \
    X(double, KD_3_V, 0, 206)                                                                                          \
    X(double, KF_3_V, 0, 101)                                                                                          \
    X(double, SETPOINT, 0, 555)                                                                                        \
    X(QString, RUN_MODE, "0", "1")                                                                                     \
    X(double, WHEEL_DIAMETER, 0, 123.45)

#define KORVANE_IDENTITY_VALUES(X)                                                                                     \
    X(QString, UNIQUE_ID)                                                                                              \
    X(QString, FIRMWARE_VERSION)                                                                                       \
    X(QString, HARDWARE_VERSION)                                                                                       \
    X(QString, HARDWARE_TYPE)                                                                                          \
    X(QString, PROTOCOL_VERSION)

// A setter's parameter: numbers and Booleans by value, text by reference.
template <typename T>
using TSettingArg = std::conditional_t<std::is_arithmetic_v<T>, T, const T &>;

// Raised when a value text cannot be converted to a setting's type; the
// record is left unchanged.
class TConversionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TSharedData : public QObject {
    Q_OBJECT
    // The 51 settings and identity values, in wire order. Only these are
    // declared as properties of this class, so the meta-object lists exactly
    // them from propertyOffset() on.
#define KORVANE_DECLARE_PROPERTY(Type, Name, ...) Q_PROPERTY(Type Name READ Name WRITE Set##Name)
    KORVANE_SETTINGS(KORVANE_DECLARE_PROPERTY)
    KORVANE_IDENTITY_VALUES(KORVANE_DECLARE_PROPERTY)
#undef KORVANE_DECLARE_PROPERTY

public:
    explicit TSharedData(QObject *parent = nullptr);
    ~TSharedData() override;

    // Getters read the fields directly. Setters of the settings (CAN_ID ..
    // WHEEL_DIAMETER) record changes (see RecordChange); the five identity
    // values write their field directly and never appear in the change list.
#define KORVANE_DECLARE_ACCESSORS(Type, Name, ...)                                                                     \
    Type Name() const                                                                                                  \
    {                                                                                                                  \
        return F##Name;                                                                                                \
    }                                                                                                                  \
    void Set##Name(TSettingArg<Type> Value);
    KORVANE_SETTINGS(KORVANE_DECLARE_ACCESSORS)
    KORVANE_IDENTITY_VALUES(KORVANE_DECLARE_ACCESSORS)
#undef KORVANE_DECLARE_ACCESSORS

    // The recorded changes, one NAME=value line per changed setting, in the
    // order in which the settings first changed.
    const QStringList &ChangeList() const
    {
        return FChangeList;
    }
    // Position of the change-list entry of a setting, or -1.
    int IndexOfChange(const QString &Name) const;
    // Value text of the change-list entry of a setting; null QString when the
    // setting has no entry.
    QString ChangeValue(const QString &Name) const;
    // Empties the change list.
    void ResetChanges();
    // The controller took Name = ValueText: its entry goes, unless it holds
    // a newer edit meanwhile.
    void ChangeWritten(const QString &Name, const QString &ValueText);

    // While true, every setter records its value even when it is unchanged.
    bool ForceChanges() const
    {
        return FForceChanges;
    }
    void SetForceChanges(bool Value)
    {
        FForceChanges = Value;
    }

    // The port the record belongs to: its key in TSharedDataList.
    QString ComPort() const
    {
        return FComPort;
    }
    void SetComPort(const QString &Value)
    {
        FComPort = Value;
    }

    // "ID " + CAN_ID + " " + hardware type name, e.g. "ID 42 Morak Quad".
    QString ComPortName() const
    {
        return ComPortDisplayName();
    }
    QString ComPortDisplayName() const;

    // "Morak Quad" / "Morak Small" / "Unknown" from HARDWARE_TYPE.
    QString GetHardwareTypeName() const;
    // "MORAK_QUAD" / "MORAK_SMALL" / empty: the update manifest's section.
    QString GetHardwareSectionName() const;

    // Applies one reply line NAME=VALUE. Returns false, changing nothing,
    // when NAME (case-sensitive) is not a setting. A Boolean is true only for
    // the text "1". Throws TConversionError, changing nothing, when the text
    // is not a number of an Integer or Double setting.
    bool ParseResponse(const QString &ResponseName, const QString &ResponseValue);

    // "Integer", "Boolean", "Double" or "string" for a setting name
    // (case-sensitive); empty text for anything else.
    static QString GetPropertyTypeName(const QString &Name);

    // The current value of a setting in its wire text form (Boolean "1"/"0",
    // numbers as FormatInteger/FormatDouble, strings unchanged); null QString
    // when there is no such setting.
    QString ValueText(const QString &Name) const;

    // The 51 setting names in declaration (wire) order.
    static const QStringList &PropertyNames();

    // Wire value texts, independent of every locale setting.
    // Integer: decimal, leading "-" when negative.
    static QString FormatInteger(int Value);
    // General form, at most 15 significant digits, trailing zeros removed;
    // fixed notation when the magnitude is at least 0.00001 and there are at
    // most 15 digits before the point, otherwise mantissa "E" exponent
    // (732 -> "732", 0.5 -> "0.5", 1e-6 -> "1E-6", 1.5e20 -> "1.5E20").
    static QString FormatDouble(double Value);
    // Whole decimal number in 32-bit range, optional sign, surrounding blanks
    // allowed; throws TConversionError otherwise.
    static int ParseInteger(const QString &Text);
    // Decimal number with a point as separator, optional exponent, finite;
    // throws TConversionError otherwise (also for "1,5", "nan", "inf").
    static double ParseDouble(const QString &Text);

signals:
    // Emitted after a property's stored value changed, by its setter or by
    // ParseResponse, with the property name.
    void PropertyChanged(const QString &Name);

private:
    // Called by every recording setter with the setting's name and the new
    // value, before the field is written, so the property still holds the
    // old value.
    void RecordChange(const QString &Name, const QVariant &NewValue);
    template <typename T>
    void StoreField(T &Field, const T &Value, const QString &Name);

#define KORVANE_DECLARE_FIELD(Type, Name, ...) Type F##Name{};
    KORVANE_SETTINGS(KORVANE_DECLARE_FIELD)
    KORVANE_IDENTITY_VALUES(KORVANE_DECLARE_FIELD)
#undef KORVANE_DECLARE_FIELD

    QStringList FChangeList;
    bool FForceChanges = false;
    QString FComPort;
};

// The configuration records, one per port name, in the order they were added.
//
// Ownership: the list owns its records. Records are handed in as
// std::unique_ptr and handed out as plain pointers that stay valid until the
// record leaves the list. PutObject and PutItem do not destroy the record
// they replace: they give it back to the caller as a std::unique_ptr, so
// whoever wants to keep it can, and discarding the return value frees it.
//
// As the adapter of the window's bind source it has a current item
// (ItemIndex, -1 for none) and an automatic-posting switch (AutoPost).
// Removing records keeps the same record current where it survives, and
// makes ItemIndex -1 when the current record itself is removed.
class TSharedDataList : public QObject {
    Q_OBJECT
public:
    explicit TSharedDataList(QObject *parent = nullptr);
    ~TSharedDataList() override;

    // A new record for the port, appended and returned; nullptr (and no
    // change) when a record for that port exists already.
    TSharedData *Add(const QString &ComPort);
    // Frees every record.
    void Clear();
    int Count() const { return static_cast<int>(FList.size()); }
    // Frees the record of that port; false when there was none.
    bool Delete(const QString &ComPort);
    // Frees every record whose ComPort is not in PortNames, walking from the
    // last record to the first; survivors keep their order. Port names are
    // compared ignoring letter case by default, as the window's port list
    // does; pass Qt::CaseSensitive for exact comparison.
    void DeleteIfNotInList(const QStringList &PortNames, Qt::CaseSensitivity Sensitivity = Qt::CaseInsensitive);

    // The record of that port (exact comparison), or nullptr.
    TSharedData *GetObject(const QString &ComPort) const;
    // Stores the record under that port name (its ComPort is set to the
    // name): appended when no record has that name, otherwise put in that
    // record's place. Returns the replaced record, or nullptr.
    std::unique_ptr<TSharedData> PutObject(const QString &ComPort, std::unique_ptr<TSharedData> Record);
    // The record at Index; nullptr when Index >= Count. Throws
    // std::out_of_range for a negative index.
    TSharedData *GetItem(int Index) const;
    // Stores the record at Index (0 <= Index < Count, else std::out_of_range)
    // and returns the replaced one.
    std::unique_ptr<TSharedData> PutItem(int Index, std::unique_ptr<TSharedData> Record);
    // ComPort of the record at Index; empty when Index >= Count. Throws
    // std::out_of_range for a negative index.
    QString GetName(int Index) const;
    // Position of the first record whose ComPort equals the name exactly
    // (letter case counts), or -1.
    int IndexOfComPort(const QString &ComPort) const;

    // Bind-source adapter state.
    int ItemIndex() const { return FItemIndex; }
    // Sets the current record; an index outside 0..Count-1 means none (-1).
    void SetItemIndex(int Index);
    // The current record, or nullptr.
    TSharedData *Current() const;
    bool AutoPost() const { return FAutoPost; }
    void SetAutoPost(bool Value) { FAutoPost = Value; }

signals:
    void ItemIndexChanged(int Index);
    // The current record changed: another index, or another record at the
    // current index, or the current record was removed.
    void CurrentChanged();

private:
    void RemoveAt(int Index);
    void AfterChange(TSharedData *OldCurrent, int OldIndex);

    std::vector<std::unique_ptr<TSharedData>> FList;
    int FItemIndex = -1;
    bool FAutoPost = false;
};
