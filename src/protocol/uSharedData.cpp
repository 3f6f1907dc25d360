/*
 * Implements the record of one controller's values and the list that owns such records by COM
 * port. Settings are Qt properties found through TSharedData's own meta-object: ParseResponse
 * turns a wire name and text into a typed value and writes the property. Each setting's generated
 * setter calls RecordChange, which keeps at most one "NAME=text" entry per setting in the change
 * list, and then StoreField, which stores the value and emits PropertyChanged only when it
 * differs. FormatDouble, ParseDouble and the integer pair give locale-independent wire text. The
 * list owns its records through unique_ptr and tracks a current index; Clear, Delete,
 * DeleteIfNotInList, PutItem and SetItemIndex capture the old current record and index first and
 * report moves through AfterChange.
 */
#include "protocol/uSharedData.h"

#include <QMetaProperty>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

namespace {

// Wraps text in double quotes so the conversion errors below show the exact text refused, blanks
// included.
QString Quoted(const QString &Text)
{
    return QLatin1Char('"') + Text + QLatin1Char('"');
}

// The text as ASCII without surrounding blanks; false when it holds anything
// beyond ASCII (no digit of another script is a wire digit).
bool ToAscii(const QString &Text, std::string &Out)
{
    // Surrounding blanks in a response are accepted; an all-blank text leaves Out empty, which
    // both parsers refuse.
    const QString trimmed = Text.trimmed();
    Out.clear();
    Out.reserve(static_cast<size_t>(trimmed.size()));
    for (QChar c : trimmed) {
        // One character beyond ASCII, such as a digit of another script, refuses the whole text
        // instead of being narrowed to a wrong byte by the cast below.
        if (c.unicode() > 0x7F)
            return false;
        Out.push_back(static_cast<char>(c.unicode()));
    }
    return true;
}

const QMetaObject &RecordMeta()
{
    return TSharedData::staticMetaObject;
}

// The index of a setting's property, or -1. Only the properties declared by
// TSharedData itself count (not QObject's objectName).
int SettingIndex(const QString &Name)
{
    if (Name.isEmpty())
        return -1;
    const QMetaObject &meta = RecordMeta();
    const QByteArray latin = Name.toLatin1();
    // toLatin1 cannot hold characters beyond Latin-1, so the round trip refuses any name that the
    // conversion would have altered.
    if (QString::fromLatin1(latin) != Name)
        return -1;
    const int index = meta.indexOfProperty(latin.constData());
    // indexOfProperty also finds inherited properties, whose indices lie below propertyOffset;
    // those are not settings.
    return index >= meta.propertyOffset() ? index : -1;
}

} // namespace

TSharedData::TSharedData(QObject *parent) : QObject(parent) { }

TSharedData::~TSharedData() = default;

const QStringList &TSharedData::PropertyNames()
{
    // Built once, on the first call, in the order the properties are declared.
    static const QStringList names = [] {
        QStringList list;
        const QMetaObject &meta = RecordMeta();
        for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i)
            list << QString::fromLatin1(meta.property(i).name());
        return list;
    }();
    return names;
}

QString TSharedData::GetPropertyTypeName(const QString &Name)
{
    const int index = SettingIndex(Name);
    if (index < 0)
        return {};
    // These four type names are the keys that ParseResponse dispatches on; any other property type
    // gives an empty name, which RecordChange and ParseResponse take as "not a setting".
    switch (RecordMeta().property(index).metaType().id()) {
    case QMetaType::Int: return QStringLiteral("Integer");
    case QMetaType::Bool: return QStringLiteral("Boolean");
    case QMetaType::Double: return QStringLiteral("Double");
    case QMetaType::QString: return QStringLiteral("string");
    default: return {};
    }
}

QString TSharedData::FormatInteger(int Value)
{
    return QString::number(Value);
}

QString TSharedData::FormatDouble(double Value)
{
    // NaN and infinities are handled before to_chars; the zero test also catches -0.0, so both
    // zeros give "0".
    if (std::isnan(Value))
        return QStringLiteral("NAN");
    if (std::isinf(Value))
        return Value < 0 ? QStringLiteral("-INF") : QStringLiteral("INF");
    if (Value == 0.0)
        return QStringLiteral("0");

    // 15 significant digits: d.dddddddddddddde[+-]x, independent of locale.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, Value, std::chars_format::scientific, 14);
    const std::string sci(buf, res.ptr);
    const bool negative = sci.front() == '-';
    const size_t start = negative ? 1 : 0;
    const size_t ePos = sci.find('e');
    std::string digits;
    for (size_t i = start; i < ePos; ++i)
        if (sci[i] != '.')
            digits.push_back(sci[i]);
    // The exponent is the signed text after 'e': "1.20000000000000e-04" gives -4.
    const int exponent = std::stoi(sci.substr(ePos + 1));
    // Trailing zeros are trimmed but one digit always stays: 100 leaves digits "1" with exponent
    // 2.
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();

    std::string out = negative ? "-" : "";
    // Fixed notation only for exponents -5 through 14; 1234.5 gives digits "12345", exponent 3,
    // four integer digits and so "1234.5".
    if (exponent >= -5 && exponent < 15) {
        // Fixed notation.
        if (exponent >= 0) {
            const size_t intDigits = static_cast<size_t>(exponent) + 1;
            // A whole number pads with zeros: digits "1" and exponent 2 give "100".
            if (digits.size() <= intDigits) {
                out += digits;
                out.append(intDigits - digits.size(), '0');
            } else {
                out += digits.substr(0, intDigits);
                out += '.';
                out += digits.substr(intDigits);
            }
        } else {
            // Small values get leading zeros: digits "12" and exponent -4 give "0.00012".
            out += "0.";
            out.append(static_cast<size_t>(-exponent - 1), '0');
            out += digits;
        }
    } else {
        // Scientific form has no plus sign or padding in the exponent: 1e20 gives "1E20", 1.5e-7
        // gives "1.5E-7".
        out += digits.substr(0, 1);
        if (digits.size() > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'E';
        out += std::to_string(exponent);
    }
    return QString::fromLatin1(out.data(), static_cast<qsizetype>(out.size()));
}

int TSharedData::ParseInteger(const QString &Text)
{
    std::string s;
    if (ToAscii(Text, s) && !s.empty()) {
        const char *first = s.data();
        const char *last = s.data() + s.size();
        // from_chars takes no leading '+', so a single one is dropped; a lone "+" or "+-5" keeps
        // it and is refused.
        if (*first == '+' && last - first > 1 && first[1] != '-')
            ++first;
        int value = 0;
        const auto res = std::from_chars(first, last, value, 10);
        // The whole text must be consumed, so "12abc" or "1.5" fall through to the invalid-value
        // error.
        if (res.ec == std::errc() && res.ptr == last)
            return value;
        // A well-formed but too large value, such as "3000000000", gets its own message.
        if (res.ec == std::errc::result_out_of_range)
            throw TConversionError(("Value " + Quoted(Text) + " is out of the integer range").toStdString());
    }
    throw TConversionError((Quoted(Text) + " is not a valid integer value").toStdString());
}

double TSharedData::ParseDouble(const QString &Text)
{
    std::string s;
    if (ToAscii(Text, s) && !s.empty()) {
        const char *first = s.data();
        const char *last = s.data() + s.size();
        if (*first == '+' && last - first > 1 && first[1] != '-')
            ++first;
        // Only digits, one point, sign and exponent: from_chars would also
        // take "inf" and "nan", which no setting may hold.
        const bool plain = std::all_of(first, last, [](char c) {
            return (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E';
        });
        double value = 0.0;
        // A text that is not plain gets a made-up invalid_argument result, so it reaches the
        // generic error below.
        const auto res = plain ? std::from_chars(first, last, value, std::chars_format::general)
                               : std::from_chars_result{first, std::errc::invalid_argument};
        if (res.ec == std::errc() && res.ptr == last && std::isfinite(value))
            return value;
        if (res.ec == std::errc::result_out_of_range)
            throw TConversionError(("Value " + Quoted(Text) + " is out of the floating-point range").toStdString());
    }
    throw TConversionError((Quoted(Text) + " is not a valid floating point value").toStdString());
}

// Gives the current value in wire form (Booleans as "1"/"0"), the same form RecordChange stores,
// so a caller can compare it with ChangeValue or pass it to ChangeWritten; an unknown name gives
// an empty string.
QString TSharedData::ValueText(const QString &Name) const
{
    const int index = SettingIndex(Name);
    if (index < 0)
        return {};
    const QVariant value = RecordMeta().property(index).read(this);
    switch (value.metaType().id()) {
    case QMetaType::Bool: return value.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    case QMetaType::Int: return FormatInteger(value.toInt());
    case QMetaType::Double: return FormatDouble(value.toDouble());
    default: return value.toString();
    }
}

// Called by each setting's setter before StoreField, so the property read here is taken before the
// new value is stored.
void TSharedData::RecordChange(const QString &Name, const QVariant &NewValue)
{
    const int index = SettingIndex(Name);
    if (index < 0)
        return;
    const QMetaProperty prop = RecordMeta().property(index);
    const QVariant oldValue = prop.read(this);
    const int type = prop.metaType().id();

    // With FForceChanges set, even an unchanged value gets an entry; otherwise values compare by
    // the property's type, doubles exactly and text case-sensitively.
    if (!FForceChanges) {
        bool equal = false;
        switch (type) {
        case QMetaType::Int: equal = oldValue.toInt() == NewValue.toInt(); break;
        case QMetaType::Bool: equal = oldValue.toBool() == NewValue.toBool(); break;
        case QMetaType::Double: equal = oldValue.toDouble() == NewValue.toDouble(); break;
        default: equal = oldValue.toString() == NewValue.toString(); break;
        }
        if (equal)
            return;
    }

    // Only Integer, Boolean, Double and string properties enter the change list.
    if (GetPropertyTypeName(Name).isEmpty())
        return;

    QString text;
    switch (type) {
    case QMetaType::Bool: text = NewValue.toBool() ? QStringLiteral("1") : QStringLiteral("0"); break;
    case QMetaType::Int: text = FormatInteger(NewValue.toInt()); break;
    case QMetaType::Double: text = FormatDouble(NewValue.toDouble()); break;
    default: text = NewValue.toString(); break;
    }

    const int entry = IndexOfChange(Name);
    // An existing entry is rewritten in place, keeping its position, or removed when the new text
    // is empty; otherwise a new entry is appended.
    if (entry >= 0) {
        if (text.isEmpty())
            FChangeList.removeAt(entry);
        else
            FChangeList[entry] = Name + QLatin1Char('=') + text;
    } else {
        FChangeList.append(Name + QLatin1Char('=') + text);
    }
}

// Emits PropertyChanged only when the stored value actually changes.
template <typename T>
void TSharedData::StoreField(T &Field, const T &Value, const QString &Name)
{
    if (Field == Value)
        return;
    Field = Value;
    emit PropertyChanged(Name);
}

int TSharedData::IndexOfChange(const QString &Name) const
{
    // Matching on "NAME=" keeps a name that merely begins another from matching: "CAN" does not
    // find "CAN_ID=42".
    const QString prefix = Name + QLatin1Char('=');
    for (int i = 0; i < FChangeList.size(); ++i)
        if (FChangeList.at(i).startsWith(prefix))
            return i;
    return -1;
}

QString TSharedData::ChangeValue(const QString &Name) const
{
    const int entry = IndexOfChange(Name);
    if (entry < 0)
        return {};
    // The text after "NAME=": "CAN_ID=42" gives "42"; empty when the setting has no entry.
    return FChangeList.at(entry).mid(Name.size() + 1);
}

void TSharedData::ResetChanges()
{
    FChangeList.clear();
}

// Removes the entry only when its text equals what was written, so a newer edit made meanwhile
// stays pending.
void TSharedData::ChangeWritten(const QString &Name, const QString &ValueText)
{
    const int entry = IndexOfChange(Name);
    if (entry >= 0 && FChangeList.at(entry).mid(Name.size() + 1) == ValueText)
        FChangeList.removeAt(entry);
}

QString TSharedData::ComPortDisplayName() const
{
    // A CAN ID of 42 with hardware type "1" gives "ID 42 Morak Quad".
    return QStringLiteral("ID ") + FormatInteger(FCAN_ID) + QLatin1Char(' ') + GetHardwareTypeName();
}

QString TSharedData::GetHardwareTypeName() const
{
    // The hardware type is held as text; any value other than "1" or "2" is "Unknown" here and an
    // empty section name below.
    if (FHARDWARE_TYPE == QLatin1String("2"))
        return QStringLiteral("Morak Small");
    if (FHARDWARE_TYPE == QLatin1String("1"))
        return QStringLiteral("Morak Quad");
    return QStringLiteral("Unknown");
}

QString TSharedData::GetHardwareSectionName() const
{
    if (FHARDWARE_TYPE == QLatin1String("2"))
        return QStringLiteral("MORAK_SMALL");
    if (FHARDWARE_TYPE == QLatin1String("1"))
        return QStringLiteral("MORAK_QUAD");
    return {};
}

// False for names that are not settings. A Boolean is true only for exactly "1"; a bad integer or
// double throws TConversionError before the property is written, leaving the record untouched.
bool TSharedData::ParseResponse(const QString &ResponseName, const QString &ResponseValue)
{
    const QString typeName = GetPropertyTypeName(ResponseName);
    if (typeName.isEmpty())
        return false;
    // The index is valid here because a non-empty type name came only from a found setting.
    const QMetaProperty prop = RecordMeta().property(SettingIndex(ResponseName));

    QVariant value;
    if (typeName == QLatin1String("Boolean"))
        value = QVariant(ResponseValue == QLatin1String("1"));
    else if (typeName == QLatin1String("Integer"))
        value = QVariant(ParseInteger(ResponseValue)); // throws before anything changes
    else if (typeName == QLatin1String("Double"))
        value = QVariant(ParseDouble(ResponseValue));
    else
        value = QVariant(ResponseValue);

    prop.write(this, value);
    return true;
}

// Setters, made from the table in uSharedData.h.

#define KORVANE_DEFINE_SETTING_SETTER(Type, Name, ...)                                                                 \
    void TSharedData::Set##Name(TSettingArg<Type> Value)                                                               \
    {                                                                                                                  \
        RecordChange(QStringLiteral(#Name), QVariant::fromValue(Value));                                               \
        StoreField(F##Name, Value, QStringLiteral(#Name));                                                             \
    }
// One setter per writable setting, each recording the change before storing; the identity setters
// below only store, so identity values never enter the change list.
KORVANE_SETTINGS(KORVANE_DEFINE_SETTING_SETTER)
#undef KORVANE_DEFINE_SETTING_SETTER

#define KORVANE_DEFINE_IDENTITY_SETTER(Type, Name)                                                                     \
    void TSharedData::Set##Name(TSettingArg<Type> Value)                                                               \
    {                                                                                                                  \
        StoreField(F##Name, Value, QStringLiteral(#Name));                                                             \
    }
KORVANE_IDENTITY_VALUES(KORVANE_DEFINE_IDENTITY_SETTER)
#undef KORVANE_DEFINE_IDENTITY_SETTER

// TSharedDataList

TSharedDataList::TSharedDataList(QObject *parent) : QObject(parent) { }

TSharedDataList::~TSharedDataList()
{
    // Records go first, quietly: nobody should be told about a list that is
    // being destroyed.
    blockSignals(true);
    // Clear still calls AfterChange, but with signals blocked its emissions go nowhere.
    Clear();
}

// A port already in the list gives nullptr and leaves the existing record; the current index is
// unchanged by an append.
TSharedData *TSharedDataList::Add(const QString &ComPort)
{
    if (IndexOfComPort(ComPort) >= 0)
        return nullptr;
    auto record = std::make_unique<TSharedData>();
    record->SetComPort(ComPort);
    FList.push_back(std::move(record));
    return FList.back().get();
}

void TSharedDataList::Clear()
{
    TSharedData *oldCurrent = Current();
    const int oldIndex = FItemIndex;
    // Take the records out before freeing them, so nothing can reach a
    // half-destroyed list.
    std::vector<std::unique_ptr<TSharedData>> doomed;
    // The swap empties FList and the index is reset before any record is freed, so Current() gives
    // null while records are destroyed.
    doomed.swap(FList);
    FItemIndex = -1;
    doomed.clear();
    AfterChange(oldCurrent, oldIndex);
}

// Emits nothing; callers capture the old state first and call AfterChange. With current index 3,
// removing 1 makes it 2, the same record; removing the current record leaves none current.
void TSharedDataList::RemoveAt(int Index)
{
    // Keep the same record current where it survives.
    if (FItemIndex == Index)
        FItemIndex = -1;
    else if (FItemIndex > Index)
        --FItemIndex;
    // The record is moved out before the erase, so it is destroyed only once the vector is
    // consistent.
    std::unique_ptr<TSharedData> doomed = std::move(FList[static_cast<size_t>(Index)]);
    FList.erase(FList.begin() + Index);
    doomed.reset();
}

void TSharedDataList::AfterChange(TSharedData *OldCurrent, int OldIndex)
{
    // ItemIndexChanged fires when the index moves; CurrentChanged also fires when the index stays
    // but the record at it was replaced.
    if (FItemIndex != OldIndex)
        emit ItemIndexChanged(FItemIndex);
    if (Current() != OldCurrent || FItemIndex != OldIndex)
        emit CurrentChanged();
}

bool TSharedDataList::Delete(const QString &ComPort)
{
    const int index = IndexOfComPort(ComPort);
    if (index < 0)
        return false;
    TSharedData *oldCurrent = Current();
    const int oldIndex = FItemIndex;
    RemoveAt(index);
    AfterChange(oldCurrent, oldIndex);
    return true;
}

void TSharedDataList::DeleteIfNotInList(const QStringList &PortNames, Qt::CaseSensitivity Sensitivity)
{
    TSharedData *oldCurrent = Current();
    const int oldIndex = FItemIndex;
    // Walking backwards keeps the removals from shifting indices still to be visited.
    for (int i = Count() - 1; i >= 0; --i)
        if (!PortNames.contains(FList[static_cast<size_t>(i)]->ComPort(), Sensitivity))
            RemoveAt(i);
    AfterChange(oldCurrent, oldIndex);
}

TSharedData *TSharedDataList::GetObject(const QString &ComPort) const
{
    const int index = IndexOfComPort(ComPort);
    return index >= 0 ? FList[static_cast<size_t>(index)].get() : nullptr;
}

// Returns the replaced record to the caller, or nullptr when the record was appended; an append
// leaves the current index as it was.
std::unique_ptr<TSharedData> TSharedDataList::PutObject(const QString &ComPort, std::unique_ptr<TSharedData> Record)
{
    if (!Record)
        throw std::invalid_argument("TSharedDataList::PutObject: no record");
    // Also when it replaces a record: a record kept under a name other than
    // its own ComPort could not be found by that name again, and a second
    // record could then be added for the same port.
    Record->SetComPort(ComPort);
    const int index = IndexOfComPort(ComPort);
    if (index < 0) {
        FList.push_back(std::move(Record));
        return nullptr;
    }
    return PutItem(index, std::move(Record));
}

TSharedData *TSharedDataList::GetItem(int Index) const
{
    // A negative index throws, but one past the end gives nullptr; GetName relies on that to
    // return an empty name.
    if (Index < 0)
        throw std::out_of_range("TSharedDataList: negative index " + std::to_string(Index));
    if (Index >= Count())
        return nullptr;
    return FList[static_cast<size_t>(Index)].get();
}

std::unique_ptr<TSharedData> TSharedDataList::PutItem(int Index, std::unique_ptr<TSharedData> Record)
{
    if (Index < 0 || Index >= Count())
        throw std::out_of_range("TSharedDataList: index " + std::to_string(Index) + " out of range");
    if (!Record)
        throw std::invalid_argument("TSharedDataList::PutItem: no record");
    TSharedData *oldCurrent = Current();
    // The old record stays alive in replaced through AfterChange, so comparing Current() with
    // oldCurrent cannot match a freed address reused by the new record.
    std::unique_ptr<TSharedData> replaced = std::move(FList[static_cast<size_t>(Index)]);
    FList[static_cast<size_t>(Index)] = std::move(Record);
    AfterChange(oldCurrent, FItemIndex);
    return replaced;
}

QString TSharedDataList::GetName(int Index) const
{
    const TSharedData *record = GetItem(Index);
    return record ? record->ComPort() : QString();
}

int TSharedDataList::IndexOfComPort(const QString &ComPort) const
{
    // An exact, case-sensitive match; DeleteIfNotInList takes its own sensitivity.
    for (int i = 0; i < Count(); ++i)
        if (FList[static_cast<size_t>(i)]->ComPort() == ComPort)
            return i;
    return -1;
}

void TSharedDataList::SetItemIndex(int Index)
{
    // Any out-of-range index means no current record; setting the index it already has emits
    // nothing.
    if (Index < 0 || Index >= Count())
        Index = -1;
    if (Index == FItemIndex)
        return;
    TSharedData *oldCurrent = Current();
    const int oldIndex = FItemIndex;
    FItemIndex = Index;
    AfterChange(oldCurrent, oldIndex);
}

TSharedData *TSharedDataList::Current() const
{
    if (FItemIndex < 0 || FItemIndex >= Count())
        return nullptr;
    return FList[static_cast<size_t>(FItemIndex)].get();
}
