#include "protocol/uSettingsFile.h"

#include "protocol/uConfigurationValues.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QLocale>
#include <QMetaType>
#include <QSaveFile>

#include <algorithm>
#include <cmath>
#include <limits>

#include "protocol/uSharedData.h"

const QString TSettingsFile::FormatName = QStringLiteral("korvane-settings");

namespace {

const QString SettingsKey = QStringLiteral("settings");
const QStringList HeaderKeys
    = {QStringLiteral("format"), QStringLiteral("version"),  QStringLiteral("hardware"), QStringLiteral("unique_id"),
       QStringLiteral("serial"), QStringLiteral("firmware"), QStringLiteral("saved"),    QStringLiteral("settings")};
const QString SavedFormat = QStringLiteral("yyyy-MM-ddTHH:mm:ssZ");

// Unknown keys are reported, not trusted: a long one is cut for the log.
constexpr int MaxReportedKeyLength = 64;
constexpr int MaxReportedKeys = 100;
// RUN_MODE goes onto the wire as a command argument: no blanks, no control
// characters, and short.
constexpr int MaxRunModeLength = 32;

struct TSettingInfo {
    QString Name;
    int Type; // QMetaType id
};

// The writable settings in wire order, with their types.
const QList<TSettingInfo> &Settings()
{
    static const QList<TSettingInfo> settings = [] {
        QList<TSettingInfo> list;
#define KORVANE_SETTING_INFO(Type, Name, ...) list.append({QStringLiteral(#Name), QMetaType::fromType<Type>().id()});
        KORVANE_SETTINGS(KORVANE_SETTING_INFO)
#undef KORVANE_SETTING_INFO
        return list;
    }();
    return settings;
}

QByteArray JsonString(const QString &Text)
{
    // The array's compact form is ["..."]: the string with JSON's escapes.
    const QByteArray array = QJsonDocument(QJsonArray{Text}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

QByteArray JsonValue(const QVariant &Value)
{
    switch (Value.metaType().id()) {
    case QMetaType::Bool: return Value.toBool() ? QByteArrayLiteral("true") : QByteArrayLiteral("false");
    case QMetaType::Int: return QByteArray::number(Value.toInt());
    case QMetaType::Double: {
        const double number = Value.toDouble();
        // JSON has no NaN or infinity; a record never holds one (ParseDouble
        // refuses them), so this only guards the file's syntax.
        if (!std::isfinite(number))
            return QByteArrayLiteral("0");
        return QByteArray::number(number, 'g', QLocale::FloatingPointShortest);
    }
    default: return JsonString(Value.toString());
    }
}

QString Quoted(const QString &Key)
{
    return QLatin1Char('"') + Key.left(MaxReportedKeyLength) + QLatin1Char('"');
}

QString Describe(const QJsonValue &Value)
{
    switch (Value.type()) {
    case QJsonValue::Null: return QStringLiteral("null");
    case QJsonValue::Bool: return Value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double: return QStringLiteral("the number ") + TSharedData::FormatDouble(Value.toDouble());
    case QJsonValue::String: return QStringLiteral("text ") + Quoted(Value.toString());
    case QJsonValue::Array: return QStringLiteral("a list");
    case QJsonValue::Object: return QStringLiteral("an object");
    default: return QStringLiteral("nothing");
    }
}

QString RangeText(double Min, double Max)
{
    return QStringLiteral("(") + TSharedData::FormatDouble(Min) + QStringLiteral(" to ")
        + TSharedData::FormatDouble(Max) + QStringLiteral(")");
}

// The value of one setting from the file, or the reason it is refused.
bool ReadSetting(const TSettingInfo &Info, const QJsonValue &Json, QVariant &Value, QString &Error)
{
    const QString key = Quoted(Info.Name);
    double min = 0;
    double max = 0;
    const bool limited = TSettingsFile::Limits(Info.Name, min, max);
    switch (Info.Type) {
    case QMetaType::Bool:
        if (!Json.isBool()) {
            Error = key + QStringLiteral(": expected true or false, found ") + Describe(Json);
            return false;
        }
        Value = Json.toBool();
        return true;
    case QMetaType::Int: {
        const double number = Json.toDouble();
        if (!Json.isDouble() || !std::isfinite(number) || std::trunc(number) != number) {
            Error = key + QStringLiteral(": expected a whole number, found ") + Describe(Json);
            return false;
        }
        if (!limited) {
            min = std::numeric_limits<int>::min();
            max = std::numeric_limits<int>::max();
        }
        if (number < min || number > max) {
            Error = key + QStringLiteral(": ") + TSharedData::FormatDouble(number) + QStringLiteral(" is out of range ")
                + RangeText(min, max);
            return false;
        }
        Value = static_cast<int>(number);
        return true;
    }
    case QMetaType::Double: {
        const double number = Json.toDouble();
        if (!Json.isDouble() || !std::isfinite(number)) {
            Error = key + QStringLiteral(": expected a number, found ") + Describe(Json);
            return false;
        }
        if (limited && (number < min || number > max)) {
            Error = key + QStringLiteral(": ") + TSharedData::FormatDouble(number) + QStringLiteral(" is out of range ")
                + RangeText(min, max);
            return false;
        }
        Value = number;
        return true;
    }
    default: {
        if (!Json.isString()) {
            Error = key + QStringLiteral(": expected text, found ") + Describe(Json);
            return false;
        }
        const QString text = Json.toString();
        bool printable = !text.isEmpty() && text.size() <= MaxRunModeLength;
        for (const QChar c : text)
            printable = printable && c.unicode() > 0x20 && c.unicode() < 0x7F;
        if (!printable) {
            Error = key + QStringLiteral(": ") + Describe(Json) + QStringLiteral(" is not a valid value (1 to ")
                + QString::number(MaxRunModeLength) + QStringLiteral(" printable characters without blanks)");
            return false;
        }
        Value = text;
        return true;
    }
    }
}

// A header text: absent gives empty text, anything but a string is refused.
bool ReadHeaderText(const QJsonObject &Root, const QString &Key, QString &Text, QString &Error)
{
    const QJsonValue value = Root.value(Key);
    if (value.isUndefined())
        return true;
    if (!value.isString()) {
        Error = Quoted(Key) + QStringLiteral(": expected text, found ") + Describe(value);
        return false;
    }
    Text = value.toString();
    return true;
}

void ReportUnknown(QStringList &Keys, const QString &Key)
{
    if (Keys.size() < MaxReportedKeys)
        Keys.append(Key.left(MaxReportedKeyLength));
}

int LineOf(const QByteArray &Data, int Offset)
{
    const int end = qBound(0, Offset, static_cast<int>(Data.size()));
    return 1 + static_cast<int>(Data.left(end).count('\n'));
}

QString SafeFileNamePart(const QString &Text)
{
    QString safe;
    for (const QChar c : Text) {
        const bool unsafe = c.unicode() < 0x20 || c.unicode() == 0x7F || QStringLiteral("\\/:*?\"<>|").contains(c);
        safe.append(unsafe ? QLatin1Char('_') : c);
    }
    return safe.left(64);
}

} // namespace

bool TSettingsFile::Limits(const QString &Name, double &Min, double &Max)
{
    // The ranges the controller itself takes.
    struct TLimit {
        const char *Name;
        double Min;
        double Max;
    };
    static const TLimit limits[] = {
        {"CAN_ID", 0, 63},
        {"CURRENT_LIMIT", 0, 20},
        {"S_CURVE_SENSITIVITY", 0, 8},
    };
    for (const TLimit &limit : limits) {
        if (Name == QLatin1String(limit.Name)) {
            Min = limit.Min;
            Max = limit.Max;
            return true;
        }
    }
    return false;
}

TSettingValues TSettingsFile::ValuesOf(const TSharedData &Record)
{
    TSettingValues values;
    for (const TSettingInfo &info : Settings())
        values.append({info.Name, Record.property(info.Name.toLatin1().constData())});
    return values;
}

TSettingsHeader TSettingsFile::HeaderOf(const TSharedData &Record, const QString &Serial, const QDateTime &Saved)
{
    TSettingsHeader header;
    header.Hardware = Record.GetHardwareTypeName();
    header.UniqueId = Record.UNIQUE_ID();
    header.Serial = Serial;
    header.Firmware = Record.FIRMWARE_VERSION();
    header.Saved = Saved;
    return header;
}

QByteArray TSettingsFile::ToJson(const TSettingsHeader &Header, const TSettingValues &Values)
{
    // Written by hand: QJsonObject sorts its keys, the format's order is fixed.
    const QDateTime saved = Header.Saved.isValid() ? Header.Saved : QDateTime::currentDateTimeUtc();
    QByteArray json;
    json += "{\n";
    json += "    \"format\": " + JsonString(FormatName) + ",\n";
    json += "    \"version\": " + QByteArray::number(FormatVersion) + ",\n";
    json += "    \"hardware\": " + JsonString(Header.Hardware) + ",\n";
    json += "    \"unique_id\": " + JsonString(Header.UniqueId) + ",\n";
    json += "    \"serial\": " + JsonString(Header.Serial) + ",\n";
    json += "    \"firmware\": " + JsonString(Header.Firmware) + ",\n";
    json += "    \"saved\": " + JsonString(saved.toUTC().toString(SavedFormat)) + ",\n";
    json += "    \"settings\": {";
    for (qsizetype i = 0; i < Values.size(); ++i) {
        json += i == 0 ? "\n" : ",\n";
        json += "        " + JsonString(Values.at(i).Name) + ": " + JsonValue(Values.at(i).Value);
    }
    json += Values.isEmpty() ? "}\n" : "\n    }\n";
    json += "}\n";
    return json;
}

bool TSettingsFile::Write(const QString &Path, const TSettingsHeader &Header, const TSettingValues &Values,
                          QString &Error)
{
    QSaveFile file(Path);
    // Unbuffered: a short write (full disk, size limit) shows in write()'s
    // count here. Through the buffer, commit() was seen to rename a cut file
    // over the good one.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        Error = QStringLiteral("Cannot write ") + Path + QStringLiteral(": ") + file.errorString();
        return false;
    }
    const QByteArray json = ToJson(Header, Values);
    if (file.write(json) != json.size() || file.error() != QFileDevice::NoError) {
        Error = QStringLiteral("Cannot write ") + Path + QStringLiteral(": ") + file.errorString();
        file.cancelWriting(); // the temporary file goes, Path stays as it was
        return false;
    }
    if (!file.commit()) {
        Error = QStringLiteral("Cannot write ") + Path + QStringLiteral(": ") + file.errorString();
        return false;
    }
    return true;
}

TSettingsReadResult TSettingsFile::Parse(const QByteArray &Data)
{
    TSettingsReadResult result;
    if (Data.size() > MaxFileBytes) {
        result.Error = QStringLiteral("The file is larger than ") + QString::number(MaxFileBytes / 1024)
            + QStringLiteral(" KiB: not a settings file");
        return result;
    }
    // A byte order mark some editors put first is not part of the JSON.
    const QByteArray text = Data.startsWith("\xEF\xBB\xBF") ? Data.mid(3) : Data;
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        result.Error = QStringLiteral("Line ") + QString::number(LineOf(text, parseError.offset))
            + QStringLiteral(": broken JSON (") + parseError.errorString() + QStringLiteral(")");
        return result;
    }
    if (!document.isObject()) {
        result.Error = QStringLiteral("Line 1: expected a JSON object, not a settings file");
        return result;
    }
    const QJsonObject root = document.object();

    const QJsonValue format = root.value(QStringLiteral("format"));
    if (format.isUndefined()) {
        result.Error = QStringLiteral("\"format\" is missing: not a settings file");
        return result;
    }
    if (format.toString() != FormatName) {
        result.Error = QStringLiteral("\"format\": expected ") + Quoted(FormatName) + QStringLiteral(", found ")
            + Describe(format);
        return result;
    }

    const QJsonValue version = root.value(QStringLiteral("version"));
    if (version.isUndefined()) {
        result.Error = QStringLiteral("\"version\" is missing");
        return result;
    }
    const double versionNumber = version.toDouble();
    if (!version.isDouble() || !std::isfinite(versionNumber) || std::trunc(versionNumber) != versionNumber
        || versionNumber < 1) {
        result.Error = QStringLiteral("\"version\": expected a whole number from 1, found ") + Describe(version);
        return result;
    }
    if (versionNumber > FormatVersion) {
        result.Error = QStringLiteral("\"version\": ") + TSharedData::FormatDouble(versionNumber)
            + QStringLiteral(" is newer than this program reads (") + QString::number(FormatVersion)
            + QStringLiteral(")");
        return result;
    }

    // Filled here and handed out only when the whole file passed.
    TSettingsFileContent content;
    QString saved;
    if (!ReadHeaderText(root, QStringLiteral("hardware"), content.Header.Hardware, result.Error)
        || !ReadHeaderText(root, QStringLiteral("unique_id"), content.Header.UniqueId, result.Error)
        || !ReadHeaderText(root, QStringLiteral("serial"), content.Header.Serial, result.Error)
        || !ReadHeaderText(root, QStringLiteral("firmware"), content.Header.Firmware, result.Error)
        || !ReadHeaderText(root, QStringLiteral("saved"), saved, result.Error))
        return result;
    // A time that does not parse is no reason to refuse the settings.
    content.Header.Saved = QDateTime::fromString(saved, Qt::ISODate);

    const QJsonValue settingsValue = root.value(SettingsKey);
    if (settingsValue.isUndefined()) {
        result.Error = QStringLiteral("\"settings\" is missing");
        return result;
    }
    if (!settingsValue.isObject()) {
        result.Error = QStringLiteral("\"settings\": expected an object, found ") + Describe(settingsValue);
        return result;
    }
    const QJsonObject settings = settingsValue.toObject();

    for (const TSettingInfo &info : Settings()) {
        const QJsonValue json = settings.value(info.Name);
        if (json.isUndefined()) {
            content.MissingSettings.append(info.Name);
            continue;
        }
        QVariant value;
        if (!ReadSetting(info, json, value, result.Error))
            return result;
        content.Values.append({info.Name, value});
    }

    for (auto it = root.constBegin(); it != root.constEnd(); ++it) {
        if (!HeaderKeys.contains(it.key()))
            ReportUnknown(content.UnknownKeys, it.key());
    }
    for (auto it = settings.constBegin(); it != settings.constEnd(); ++it) {
        const bool known = std::any_of(Settings().cbegin(), Settings().cend(),
                                       [&it](const TSettingInfo &Info) { return Info.Name == it.key(); });
        if (!known)
            ReportUnknown(content.UnknownKeys, SettingsKey + QLatin1Char('.') + it.key());
    }
    result.Content = content;
    result.Ok = true;
    return result;
}

TSettingsReadResult TSettingsFile::Read(const QString &Path)
{
    QFile file(Path);
    if (!file.open(QIODevice::ReadOnly)) {
        TSettingsReadResult result;
        result.Error = QStringLiteral("Cannot read ") + Path + QStringLiteral(": ") + file.errorString();
        return result;
    }
    // One byte past the limit is enough to tell that the file is too large.
    return Parse(file.read(MaxFileBytes + 1));
}

QList<TSettingDifference> TSettingsFile::Differences(const TSettingValues &A, const TSettingValues &B)
{
    QList<TSettingDifference> differences;
    for (const TSettingValue &a : A) {
        for (const TSettingValue &b : B) {
            if (b.Name != a.Name)
                continue;
            if (!SameSettingValue(a.Value, b.Value))
                differences.append({a.Name, ValueText(a.Value), ValueText(b.Value)});
            break;
        }
    }
    return differences;
}

TSettingsApplyPlan TSettingsFile::PlanApply(const TSettingsFileContent &File, const TSharedData &Record)
{
    TSettingsApplyPlan plan;
    const QString fileId = File.Header.UniqueId.trimmed();
    const QString ownId = Record.UNIQUE_ID().trimmed();
    const bool sameController = !fileId.isEmpty() && fileId.compare(ownId, Qt::CaseInsensitive) == 0;
    plan.OtherHardware = File.Header.Hardware != Record.GetHardwareTypeName();
    for (const TSettingValue &value : File.Values) {
        if (value.Name == QLatin1String("CAN_ID") && !sameController) {
            plan.CanIdKept = true;
            plan.CanIdNote = QStringLiteral("CAN ID ") + QString::number(Record.CAN_ID())
                + QStringLiteral(" kept: the file was saved from another controller (unique ID ")
                + (fileId.isEmpty() ? QStringLiteral("not given") : Quoted(fileId)) + QStringLiteral("), its CAN ID ")
                + ValueText(value.Value) + QStringLiteral(" is not applied");
            continue;
        }
        if (value.Name == QLatin1String("CAN_ID"))
            plan.CanIdNote = QStringLiteral("The file was saved from this controller: CAN ID ") + ValueText(value.Value)
                + QStringLiteral(" taken from it");
        plan.Values.append(value);
    }
    return plan;
}

void TSettingsFile::Assign(TSharedData &Record, const TSettingValues &Values)
{
    for (const TSettingValue &value : Values)
        Record.setProperty(value.Name.toLatin1().constData(), value.Value);
}

QString TSettingsFile::ValueText(const QVariant &Value)
{
    switch (Value.metaType().id()) {
    case QMetaType::Bool: return Value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QMetaType::Int: return TSharedData::FormatInteger(Value.toInt());
    case QMetaType::Double: return TSharedData::FormatDouble(Value.toDouble());
    default: return Value.toString();
    }
}

QString TSettingsFile::DefaultFileName(const TSettingsHeader &Header, int CanId)
{
    const QDateTime saved = Header.Saved.isValid() ? Header.Saved : QDateTime::currentDateTimeUtc();
    QString name = SafeFileNamePart(Header.Hardware) + QStringLiteral("-ID") + QString::number(CanId);
    if (!Header.Serial.isEmpty())
        name += QLatin1Char('-') + SafeFileNamePart(Header.Serial);
    return name + QLatin1Char('-') + saved.toUTC().toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(".json");
}
