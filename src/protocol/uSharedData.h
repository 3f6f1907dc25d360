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
#include <vector>

// Raised when a value text cannot be converted to a setting's type; the
// record is left unchanged.
class TConversionError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class TSharedData : public QObject
{
    Q_OBJECT
    // The 51 settings and identity values, in wire order. Only these are
    // declared as properties of this class, so the meta-object lists exactly
    // them from propertyOffset() on.
    Q_PROPERTY(int CAN_ID READ CAN_ID WRITE SetCAN_ID)
    Q_PROPERTY(bool IDLE_MODE READ IDLE_MODE WRITE SetIDLE_MODE)
    Q_PROPERTY(int CURRENT_LIMIT READ CURRENT_LIMIT WRITE SetCURRENT_LIMIT)
    Q_PROPERTY(bool LIMIT_SWITCH_LOW READ LIMIT_SWITCH_LOW WRITE SetLIMIT_SWITCH_LOW)
    Q_PROPERTY(bool LIMIT_SWITCH_HIGH READ LIMIT_SWITCH_HIGH WRITE SetLIMIT_SWITCH_HIGH)
    Q_PROPERTY(bool NORM_OC_LOW READ NORM_OC_LOW WRITE SetNORM_OC_LOW)
    Q_PROPERTY(bool NORM_OC_HIGH READ NORM_OC_HIGH WRITE SetNORM_OC_HIGH)
    Q_PROPERTY(bool AUTO_BOUNCE_LOW READ AUTO_BOUNCE_LOW WRITE SetAUTO_BOUNCE_LOW)
    Q_PROPERTY(bool AUTO_BOUNCE_HIGH READ AUTO_BOUNCE_HIGH WRITE SetAUTO_BOUNCE_HIGH)
    Q_PROPERTY(double ENCODER_RESOLUTION READ ENCODER_RESOLUTION WRITE SetENCODER_RESOLUTION)
    Q_PROPERTY(int S_CURVE_SENSITIVITY READ S_CURVE_SENSITIVITY WRITE SetS_CURVE_SENSITIVITY)
    Q_PROPERTY(double KP_0_D READ KP_0_D WRITE SetKP_0_D)
    Q_PROPERTY(double KI_0_D READ KI_0_D WRITE SetKI_0_D)
    Q_PROPERTY(double KD_0_D READ KD_0_D WRITE SetKD_0_D)
    Q_PROPERTY(double KF_0_D READ KF_0_D WRITE SetKF_0_D)
    Q_PROPERTY(double KP_1_D READ KP_1_D WRITE SetKP_1_D)
    Q_PROPERTY(double KI_1_D READ KI_1_D WRITE SetKI_1_D)
    Q_PROPERTY(double KD_1_D READ KD_1_D WRITE SetKD_1_D)
    Q_PROPERTY(double KF_1_D READ KF_1_D WRITE SetKF_1_D)
    Q_PROPERTY(double KP_2_D READ KP_2_D WRITE SetKP_2_D)
    Q_PROPERTY(double KI_2_D READ KI_2_D WRITE SetKI_2_D)
    Q_PROPERTY(double KD_2_D READ KD_2_D WRITE SetKD_2_D)
    Q_PROPERTY(double KF_2_D READ KF_2_D WRITE SetKF_2_D)
    Q_PROPERTY(double KP_3_D READ KP_3_D WRITE SetKP_3_D)
    Q_PROPERTY(double KI_3_D READ KI_3_D WRITE SetKI_3_D)
    Q_PROPERTY(double KD_3_D READ KD_3_D WRITE SetKD_3_D)
    Q_PROPERTY(double KF_3_D READ KF_3_D WRITE SetKF_3_D)
    Q_PROPERTY(double KP_0_V READ KP_0_V WRITE SetKP_0_V)
    Q_PROPERTY(double KI_0_V READ KI_0_V WRITE SetKI_0_V)
    Q_PROPERTY(double KD_0_V READ KD_0_V WRITE SetKD_0_V)
    Q_PROPERTY(double KF_0_V READ KF_0_V WRITE SetKF_0_V)
    Q_PROPERTY(double KP_1_V READ KP_1_V WRITE SetKP_1_V)
    Q_PROPERTY(double KI_1_V READ KI_1_V WRITE SetKI_1_V)
    Q_PROPERTY(double KD_1_V READ KD_1_V WRITE SetKD_1_V)
    Q_PROPERTY(double KF_1_V READ KF_1_V WRITE SetKF_1_V)
    Q_PROPERTY(double KP_2_V READ KP_2_V WRITE SetKP_2_V)
    Q_PROPERTY(double KI_2_V READ KI_2_V WRITE SetKI_2_V)
    Q_PROPERTY(double KD_2_V READ KD_2_V WRITE SetKD_2_V)
    Q_PROPERTY(double KF_2_V READ KF_2_V WRITE SetKF_2_V)
    Q_PROPERTY(double KP_3_V READ KP_3_V WRITE SetKP_3_V)
    Q_PROPERTY(double KI_3_V READ KI_3_V WRITE SetKI_3_V)
    Q_PROPERTY(double KD_3_V READ KD_3_V WRITE SetKD_3_V)
    Q_PROPERTY(double KF_3_V READ KF_3_V WRITE SetKF_3_V)
    Q_PROPERTY(double SETPOINT READ SETPOINT WRITE SetSETPOINT)
    Q_PROPERTY(QString RUN_MODE READ RUN_MODE WRITE SetRUN_MODE)
    Q_PROPERTY(double WHEEL_DIAMETER READ WHEEL_DIAMETER WRITE SetWHEEL_DIAMETER)
    Q_PROPERTY(QString UNIQUE_ID READ UNIQUE_ID WRITE SetUNIQUE_ID)
    Q_PROPERTY(QString FIRMWARE_VERSION READ FIRMWARE_VERSION WRITE SetFIRMWARE_VERSION)
    Q_PROPERTY(QString HARDWARE_VERSION READ HARDWARE_VERSION WRITE SetHARDWARE_VERSION)
    Q_PROPERTY(QString HARDWARE_TYPE READ HARDWARE_TYPE WRITE SetHARDWARE_TYPE)
    Q_PROPERTY(QString PROTOCOL_VERSION READ PROTOCOL_VERSION WRITE SetPROTOCOL_VERSION)

public:
    explicit TSharedData(QObject *parent = nullptr);
    ~TSharedData() override;

    // Getters read the fields directly.
    int CAN_ID() const { return FCAN_ID; }
    bool IDLE_MODE() const { return FIDLE_MODE; }
    int CURRENT_LIMIT() const { return FCURRENT_LIMIT; }
    bool LIMIT_SWITCH_LOW() const { return FLIMIT_SWITCH_LOW; }
    bool LIMIT_SWITCH_HIGH() const { return FLIMIT_SWITCH_HIGH; }
    bool NORM_OC_LOW() const { return FNORM_OC_LOW; }
    bool NORM_OC_HIGH() const { return FNORM_OC_HIGH; }
    bool AUTO_BOUNCE_LOW() const { return FAUTO_BOUNCE_LOW; }
    bool AUTO_BOUNCE_HIGH() const { return FAUTO_BOUNCE_HIGH; }
    double ENCODER_RESOLUTION() const { return FENCODER_RESOLUTION; }
    int S_CURVE_SENSITIVITY() const { return FS_CURVE_SENSITIVITY; }
    double KP_0_D() const { return FKP_0_D; }
    double KI_0_D() const { return FKI_0_D; }
    double KD_0_D() const { return FKD_0_D; }
    double KF_0_D() const { return FKF_0_D; }
    double KP_1_D() const { return FKP_1_D; }
    double KI_1_D() const { return FKI_1_D; }
    double KD_1_D() const { return FKD_1_D; }
    double KF_1_D() const { return FKF_1_D; }
    double KP_2_D() const { return FKP_2_D; }
    double KI_2_D() const { return FKI_2_D; }
    double KD_2_D() const { return FKD_2_D; }
    double KF_2_D() const { return FKF_2_D; }
    double KP_3_D() const { return FKP_3_D; }
    double KI_3_D() const { return FKI_3_D; }
    double KD_3_D() const { return FKD_3_D; }
    double KF_3_D() const { return FKF_3_D; }
    double KP_0_V() const { return FKP_0_V; }
    double KI_0_V() const { return FKI_0_V; }
    double KD_0_V() const { return FKD_0_V; }
    double KF_0_V() const { return FKF_0_V; }
    double KP_1_V() const { return FKP_1_V; }
    double KI_1_V() const { return FKI_1_V; }
    double KD_1_V() const { return FKD_1_V; }
    double KF_1_V() const { return FKF_1_V; }
    double KP_2_V() const { return FKP_2_V; }
    double KI_2_V() const { return FKI_2_V; }
    double KD_2_V() const { return FKD_2_V; }
    double KF_2_V() const { return FKF_2_V; }
    double KP_3_V() const { return FKP_3_V; }
    double KI_3_V() const { return FKI_3_V; }
    double KD_3_V() const { return FKD_3_V; }
    double KF_3_V() const { return FKF_3_V; }
    double SETPOINT() const { return FSETPOINT; }
    QString RUN_MODE() const { return FRUN_MODE; }
    double WHEEL_DIAMETER() const { return FWHEEL_DIAMETER; }
    QString UNIQUE_ID() const { return FUNIQUE_ID; }
    QString FIRMWARE_VERSION() const { return FFIRMWARE_VERSION; }
    QString HARDWARE_VERSION() const { return FHARDWARE_VERSION; }
    QString HARDWARE_TYPE() const { return FHARDWARE_TYPE; }
    QString PROTOCOL_VERSION() const { return FPROTOCOL_VERSION; }

    // Setters of rows CAN_ID .. WHEEL_DIAMETER record changes (see
    // RecordChange); the five identity values write their field directly and
    // never appear in the change list.
    void SetCAN_ID(int Value);
    void SetIDLE_MODE(bool Value);
    void SetCURRENT_LIMIT(int Value);
    void SetLIMIT_SWITCH_LOW(bool Value);
    void SetLIMIT_SWITCH_HIGH(bool Value);
    void SetNORM_OC_LOW(bool Value);
    void SetNORM_OC_HIGH(bool Value);
    void SetAUTO_BOUNCE_LOW(bool Value);
    void SetAUTO_BOUNCE_HIGH(bool Value);
    void SetENCODER_RESOLUTION(double Value);
    void SetS_CURVE_SENSITIVITY(int Value);
    void SetKP_0_D(double Value);
    void SetKI_0_D(double Value);
    void SetKD_0_D(double Value);
    void SetKF_0_D(double Value);
    void SetKP_1_D(double Value);
    void SetKI_1_D(double Value);
    void SetKD_1_D(double Value);
    void SetKF_1_D(double Value);
    void SetKP_2_D(double Value);
    void SetKI_2_D(double Value);
    void SetKD_2_D(double Value);
    void SetKF_2_D(double Value);
    void SetKP_3_D(double Value);
    void SetKI_3_D(double Value);
    void SetKD_3_D(double Value);
    void SetKF_3_D(double Value);
    void SetKP_0_V(double Value);
    void SetKI_0_V(double Value);
    void SetKD_0_V(double Value);
    void SetKF_0_V(double Value);
    void SetKP_1_V(double Value);
    void SetKI_1_V(double Value);
    void SetKD_1_V(double Value);
    void SetKF_1_V(double Value);
    void SetKP_2_V(double Value);
    void SetKI_2_V(double Value);
    void SetKD_2_V(double Value);
    void SetKF_2_V(double Value);
    void SetKP_3_V(double Value);
    void SetKI_3_V(double Value);
    void SetKD_3_V(double Value);
    void SetKF_3_V(double Value);
    void SetSETPOINT(double Value);
    void SetRUN_MODE(const QString &Value);
    void SetWHEEL_DIAMETER(double Value);
    void SetUNIQUE_ID(const QString &Value);
    void SetFIRMWARE_VERSION(const QString &Value);
    void SetHARDWARE_VERSION(const QString &Value);
    void SetHARDWARE_TYPE(const QString &Value);
    void SetPROTOCOL_VERSION(const QString &Value);

    // The recorded changes, one NAME=value line per changed setting, in the
    // order in which the settings first changed.
    const QStringList &ChangeList() const { return FChangeList; }
    // Position of the change-list entry of a setting, or -1.
    int IndexOfChange(const QString &Name) const;
    // Value text of the change-list entry of a setting; null QString when the
    // setting has no entry.
    QString ChangeValue(const QString &Name) const;
    // Empties the change list.
    void ResetChanges();

    // While true, every setter records its value even when it is unchanged.
    bool ForceChanges() const { return FForceChanges; }
    void SetForceChanges(bool Value) { FForceChanges = Value; }

    // The port the record belongs to: its key in TSharedDataList.
    QString ComPort() const { return FComPort; }
    void SetComPort(const QString &Value) { FComPort = Value; }

    // "ID " + CAN_ID + " " + hardware type name, e.g. "ID 42 Morak Quad".
    QString ComPortName() const { return ComPortDisplayName(); }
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
    // Called by every recording setter with the field name ("FCAN_ID") and
    // the new value, before the field is written, so the property still
    // holds the old value.
    void RecordChange(const QString &FieldName, const QVariant &NewValue);
    template <typename T>
    void StoreField(T &Field, const T &Value, const QString &Name);

    int FCAN_ID = 0;
    bool FIDLE_MODE = false;
    int FCURRENT_LIMIT = 0;
    bool FLIMIT_SWITCH_LOW = false;
    bool FLIMIT_SWITCH_HIGH = false;
    bool FNORM_OC_LOW = false;
    bool FNORM_OC_HIGH = false;
    bool FAUTO_BOUNCE_LOW = false;
    bool FAUTO_BOUNCE_HIGH = false;
    double FENCODER_RESOLUTION = 0.0;
    int FS_CURVE_SENSITIVITY = 0;
    double FKP_0_D = 0.0;
    double FKI_0_D = 0.0;
    double FKD_0_D = 0.0;
    double FKF_0_D = 0.0;
    double FKP_1_D = 0.0;
    double FKI_1_D = 0.0;
    double FKD_1_D = 0.0;
    double FKF_1_D = 0.0;
    double FKP_2_D = 0.0;
    double FKI_2_D = 0.0;
    double FKD_2_D = 0.0;
    double FKF_2_D = 0.0;
    double FKP_3_D = 0.0;
    double FKI_3_D = 0.0;
    double FKD_3_D = 0.0;
    double FKF_3_D = 0.0;
    double FKP_0_V = 0.0;
    double FKI_0_V = 0.0;
    double FKD_0_V = 0.0;
    double FKF_0_V = 0.0;
    double FKP_1_V = 0.0;
    double FKI_1_V = 0.0;
    double FKD_1_V = 0.0;
    double FKF_1_V = 0.0;
    double FKP_2_V = 0.0;
    double FKI_2_V = 0.0;
    double FKD_2_V = 0.0;
    double FKF_2_V = 0.0;
    double FKP_3_V = 0.0;
    double FKI_3_V = 0.0;
    double FKD_3_V = 0.0;
    double FKF_3_V = 0.0;
    double FSETPOINT = 0.0;
    QString FRUN_MODE;
    double FWHEEL_DIAMETER = 0.0;
    QString FUNIQUE_ID;
    QString FFIRMWARE_VERSION;
    QString FHARDWARE_VERSION;
    QString FHARDWARE_TYPE;
    QString FPROTOCOL_VERSION;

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
class TSharedDataList : public QObject
{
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
    void DeleteIfNotInList(const QStringList &PortNames,
                           Qt::CaseSensitivity Sensitivity = Qt::CaseInsensitive);

    // The record of that port (exact comparison), or nullptr.
    TSharedData *GetObject(const QString &ComPort) const;
    // Stores the record under that port name (its ComPort is set to the
    // name): appended when no record has that name, otherwise put in that
    // record's place. Returns the replaced record, or nullptr.
    std::unique_ptr<TSharedData> PutObject(const QString &ComPort,
                                           std::unique_ptr<TSharedData> Record);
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
