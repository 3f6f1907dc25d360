/*
 * Turns command-line NAME=VALUE arguments into setting assignments. The name must be a known
 * setting and also appear in the writable list built from KORVANE_SETTINGS. The value is parsed
 * according to the setting's type name and checked against the settings file's limits. WireText
 * then renders the parsed value as the text sent to the controller. Every failure puts a
 * user-facing message in Error and returns false.
 */
#include "tools/korvane-config/uSettingArguments.h"

#include "protocol/uSettingsFile.h"
#include "protocol/uSharedData.h"

namespace {

// RUN_MODE is a short word; the settings file takes the same.
constexpr int MaxTextValueLength = 32;

QString Quoted(const QString &Text)
{
    return u'\'' + Text + u'\'';
}

QString RangeText(double Min, double Max)
{
    return QStringLiteral(" (") + TSharedData::FormatDouble(Min) + QStringLiteral(" to ")
        + TSharedData::FormatDouble(Max) + u')';
}

bool InRange(const QString &Name, double Value, QString &Error)
{
    double min = 0;
    double max = 0;
    // A setting for which Limits reports nothing accepts any value. Otherwise both ends are
    // inclusive, e.g. with limits 0 to 10, a value of 10 passes and 10.5 fails.
    if (!TSettingsFile::Limits(Name, min, max) || (Value >= min && Value <= max))
        return true;
    Error = Name + QStringLiteral(": ") + TSharedData::FormatDouble(Value) + QStringLiteral(" is out of range")
        + RangeText(min, max);
    return false;
}

} // namespace

bool IsSettingName(const QString &Name)
{
    return TSharedData::PropertyNames().contains(Name);
}

bool IsWritableSetting(const QString &Name)
{
// The macro expands each KORVANE_SETTINGS entry to its name as a string, and the static list is
// built once on the first call. Names known to PropertyNames but missing here are the read-only
// ones.
#define KORVANE_SETTING_NAME(Type, Name, ...) QStringLiteral(#Name),
    static const QStringList writable = {KORVANE_SETTINGS(KORVANE_SETTING_NAME)};
#undef KORVANE_SETTING_NAME
    return writable.contains(Name);
}

bool ParseAssignment(const QString &Argument, TSettingAssignment &Assignment, QString &Error)
{
    const qsizetype eq = Argument.indexOf(u'=');
    // Only the first '=' splits, so "A=b=c" gives name A and value "b=c". An empty value after '='
    // still goes on to the type checks.
    if (eq < 0) {
        Error = Quoted(Argument) + QStringLiteral(" is not NAME=VALUE");
        return false;
    }
    const QString name = Argument.left(eq);
    const QString text = Argument.mid(eq + 1);
    if (!IsSettingName(name)) {
        Error = QStringLiteral("unknown setting ") + Quoted(name);
        return false;
    }
    if (!IsWritableSetting(name)) {
        Error = name + QStringLiteral(" is read-only: the controller reports it but does not take it");
        return false;
    }
    Assignment.Name = name;
    const QString type = TSharedData::GetPropertyTypeName(name);
    try {
        // Booleans accept only 1, 0, true or false (case-insensitive), so "yes" or "2" is an
        // error.
        if (type == QLatin1String("Boolean")) {
            if (text == QLatin1String("1") || text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
                Assignment.Value = true;
            else if (text == QLatin1String("0") || text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0)
                Assignment.Value = false;
            else {
                Error = name + QStringLiteral(": expected 0, 1, true or false, found ") + Quoted(text);
                return false;
            }
        } else if (type == QLatin1String("Integer")) {
            const int value = TSharedData::ParseInteger(text);
            // The int converts to double for the shared range check.
            if (!InRange(name, value, Error))
                return false;
            Assignment.Value = value;
        } else if (type == QLatin1String("Double")) {
            const double value = TSharedData::ParseDouble(text);
            if (!InRange(name, value, Error))
                return false;
            Assignment.Value = value;
        } else {
            // Any other type name is treated as text: 1 to 32 characters, each between '!' and
            // '~'. A blank, a control character or a non-ASCII character fails, as does an empty
            // value.
            bool printable = !text.isEmpty() && text.size() <= MaxTextValueLength;
            for (const QChar c : text)
                printable = printable && c.unicode() > 0x20 && c.unicode() < 0x7F;
            if (!printable) {
                Error = name + QStringLiteral(": ") + Quoted(text) + QStringLiteral(" is not a valid value (1 to ")
                    + QString::number(MaxTextValueLength) + QStringLiteral(" printable characters without blanks)");
                return false;
            }
            Assignment.Value = text;
        }
    } catch (const TConversionError &) {
        Error = name + QStringLiteral(": ") + Quoted(text) + QStringLiteral(" is not ")
            + (type == QLatin1String("Integer") ? QStringLiteral("a whole number") : QStringLiteral("a number"));
        return false;
    }
    // The wire text is derived from the parsed value, not the typed text, so "TRUE" is sent as 1.
    Assignment.WireText = WireText(Assignment.Value);
    return true;
}

QString WireText(const QVariant &Value)
{
    // Switches on the QVariant's stored type. Bool becomes 1 or 0, Int and Double use
    // TSharedData's formatting, and anything else, such as text values, goes through toString.
    switch (Value.metaType().id()) {
    case QMetaType::Bool: return Value.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    case QMetaType::Int: return TSharedData::FormatInteger(Value.toInt());
    case QMetaType::Double: return TSharedData::FormatDouble(Value.toDouble());
    default: return Value.toString();
    }
}
