// The configuration record and its list: property table, change recording,
// reply parsing, locale-independent value texts, hardware names, ownership.
#include "protocol/uSharedData.h"

#include <QLocale>
#include <QMetaProperty>
#include <QPointer>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <ostream>

// Readable failure messages for Qt strings.
inline void PrintTo(const QString &Text, std::ostream *Out)
{
    *Out << '"' << Text.toStdString() << '"';
}
// Prints a list as {"a", "b"} so a failed list comparison shows each element quoted.
inline void PrintTo(const QStringList &List, std::ostream *Out)
{
    *Out << '{';
    // Only the first element gets a bare opening quote; each later one is preceded by a comma and
    // a space.
    for (qsizetype i = 0; i < List.size(); ++i)
        *Out << (i ? ", \"" : "\"") << List.at(i).toStdString() << '"';
    *Out << '}';
}

#include <clocale>
#include <locale>
#include <sstream>

namespace {

// One expected property: its name and the type name that GetPropertyTypeName must report for it.
struct TExpectedProperty {
    const char *Name;
    const char *TypeName;
};

// Written out by hand, independently of the class, in wire order.
const std::vector<TExpectedProperty> &ExpectedProperties()
{
    // Built once on the first call by an immediately invoked lambda; later calls return the same
    // vector.
    static const std::vector<TExpectedProperty> props = [] {
        std::vector<TExpectedProperty> p = {
            {"CAN_ID", "Integer"},
            {"IDLE_MODE", "Boolean"},
            {"CURRENT_LIMIT", "Integer"},
            {"LIMIT_SWITCH_LOW", "Boolean"},
            {"LIMIT_SWITCH_HIGH", "Boolean"},
            {"NORM_OC_LOW", "Boolean"},
            {"NORM_OC_HIGH", "Boolean"},
            {"AUTO_BOUNCE_LOW", "Boolean"},
            {"AUTO_BOUNCE_HIGH", "Boolean"},
            {"ENCODER_RESOLUTION", "Double"},
            {"S_CURVE_SENSITIVITY", "Integer"},
        };
        // Thirty-two gain names, the four gains for slots 0 to 3 with the _D suffix and then again
        // with _V; they follow the eleven entries above, at positions 11 to 42.
        static const char *gains[] = {
            "KP_0_D", "KI_0_D", "KD_0_D", "KF_0_D", "KP_1_D", "KI_1_D", "KD_1_D", "KF_1_D",
            "KP_2_D", "KI_2_D", "KD_2_D", "KF_2_D", "KP_3_D", "KI_3_D", "KD_3_D", "KF_3_D",
            "KP_0_V", "KI_0_V", "KD_0_V", "KF_0_V", "KP_1_V", "KI_1_V", "KD_1_V", "KF_1_V",
            "KP_2_V", "KI_2_V", "KD_2_V", "KF_2_V", "KP_3_V", "KI_3_V", "KD_3_V", "KF_3_V",
        };
        for (const char *g : gains)
            p.push_back({g, "Double"});
        // The last eight entries, at positions 43 to 50; the final five are the identity values,
        // which the change list never records.
        p.insert(p.end(),
                 {{"SETPOINT", "Double"},
                  {"RUN_MODE", "string"},
                  {"WHEEL_DIAMETER", "Double"},
                  {"UNIQUE_ID", "string"},
                  {"FIRMWARE_VERSION", "string"},
                  {"HARDWARE_VERSION", "string"},
                  {"HARDWARE_TYPE", "string"},
                  {"PROTOCOL_VERSION", "string"}});
        return p;
    }();
    return props;
}

// A distinct, non-default sample value per type, and its wire text.
QVariant SampleValue(const QString &TypeName, int Seed)
{
    // Seed is the property's position, so each integer differs; e.g. CAN_ID at position 0 gets
    // 100.
    if (TypeName == "Integer")
        return QVariant(100 + Seed);
    // Every boolean gets true, the only non-default value, so booleans are not distinct from each
    // other.
    if (TypeName == "Boolean")
        return QVariant(true);
    // For example WHEEL_DIAMETER at position 45 gets 45.25, the value expected at the end of the
    // change list.
    if (TypeName == "Double")
        return QVariant(Seed + 0.25);
    // Text values become "text" followed by the position, e.g. "text44" for RUN_MODE.
    return QVariant(QStringLiteral("text%1").arg(Seed));
}

} // namespace

// Checks, for each of the 51 properties in turn, its position in the meta-object, its name in
// PropertyNames, its type name, its zero default, and that a by-name write reads back; then checks
// the change list that all these writes produced.
TEST(SharedDataProperties, AllFiftyOneInOrderWithTypesAndByNameAccess)
{
    const auto &expected = ExpectedProperties();
    // 11 leading entries, 32 gains and 8 trailing entries make 51.
    ASSERT_EQ(expected.size(), 51u);

    const QMetaObject &meta = TSharedData::staticMetaObject;
    // Subtracting propertyOffset leaves only the properties TSharedData declares itself, not
    // inherited ones such as objectName.
    ASSERT_EQ(meta.propertyCount() - meta.propertyOffset(), 51);
    ASSERT_EQ(TSharedData::PropertyNames().size(), 51);

    TSharedData record;
    for (int i = 0; i < 51; ++i) {
        const TExpectedProperty &e = expected[static_cast<size_t>(i)];
        // Adds the property name to every failure reported inside this iteration.
        SCOPED_TRACE(e.Name);
        // Declaration order in the meta-object must equal wire order.
        EXPECT_STREQ(meta.property(meta.propertyOffset() + i).name(), e.Name);
        EXPECT_EQ(TSharedData::PropertyNames().at(i), QString::fromLatin1(e.Name));
        EXPECT_EQ(TSharedData::GetPropertyTypeName(e.Name), QString::fromLatin1(e.TypeName));

        // A new record holds the type's zero value.
        const QVariant initial = record.property(e.Name);
        const QString typeName = e.TypeName;
        // The zero value expected depends on the type name: 0, false, 0.0 or an empty string.
        if (typeName == "Integer")
            EXPECT_EQ(initial, QVariant(0));
        else if (typeName == "Boolean")
            EXPECT_EQ(initial, QVariant(false));
        else if (typeName == "Double")
            EXPECT_EQ(initial, QVariant(0.0));
        else
            EXPECT_EQ(initial, QVariant(QString()));

        // Written by name, read back by name, each property its own field.
        const QVariant sample = SampleValue(e.TypeName, i);
        // QObject::setProperty returns true only for a declared property; an unknown name would
        // create a dynamic property and return false.
        ASSERT_TRUE(record.setProperty(e.Name, sample));
        EXPECT_EQ(record.property(e.Name), sample);
    }
    // Every property kept its own value (no two share a field).
    for (int i = 0; i < 51; ++i) {
        const TExpectedProperty &e = expected[static_cast<size_t>(i)];
        // A second pass catches two names sharing one field, since a later write would have
        // overwritten the earlier value.
        EXPECT_EQ(record.property(e.Name), SampleValue(e.TypeName, i)) << e.Name;
    }
    // Rows 1-46 were recorded, the five identity values not.
    EXPECT_EQ(record.ChangeList().size(), 46);
    // Entries appear in write order, so the first is CAN_ID with its sample 100.
    EXPECT_EQ(record.ChangeList().first(), "CAN_ID=100");
    // The last recorded write is WHEEL_DIAMETER at position 45, because the five identity writes
    // after it leave the list unchanged.
    EXPECT_EQ(record.ChangeList().last(), "WHEEL_DIAMETER=45.25");
}

TEST(SharedDataProperties, TypeNameOfAnythingElseIsEmpty)
{
    // Lookup is exact and covers only the 51 wire properties: wrong case, the empty name,
    // QObject's own property, other members, a trailing space and an extra leading letter all give
    // an empty type name.
    for (const char *name : {"can_id", "", "objectName", "ChangeList", "ComPort", "ForceChanges", "CAN_ID ", "FCAN_ID"})
        EXPECT_TRUE(TSharedData::GetPropertyTypeName(name).isEmpty()) << name;
}

// One table row: writes applied in order through setProperty, and the change list they must leave
// behind.
struct TChangeCase {
    const char *Title;
    std::vector<std::pair<const char *, QVariant>> Writes;
    QStringList Expected;
};

class SharedDataChanges : public ::testing::TestWithParam<TChangeCase> { };

TEST_P(SharedDataChanges, RecordsTheExpectedLines)
{
    TSharedData record;
    // ASSERT_TRUE stops the row at the first name that setProperty rejects.
    for (const auto &[name, value] : GetParam().Writes)
        ASSERT_TRUE(record.setProperty(name, value)) << name;
    EXPECT_EQ(record.ChangeList(), GetParam().Expected);
}

// Rows show that rewriting a name replaces its entry in place, that a write equal to the stored
// value records nothing, that booleans are written as 1 or 0, and that an empty text removes its
// entry.
INSTANTIATE_TEST_SUITE_P(
    Table, SharedDataChanges,
    ::testing::Values(
        TChangeCase{"SecondChangeKeepsPosition",
                    {{"CAN_ID", 5}, {"CURRENT_LIMIT", 3}, {"CAN_ID", 7}},
                    {"CAN_ID=7", "CURRENT_LIMIT=3"}},
        TChangeCase{"EqualToDefaultRecordsNothing", {{"CAN_ID", 0}, {"IDLE_MODE", false}, {"RUN_MODE", ""}}, {}},
        TChangeCase{"BooleanTextAndBackInPlace",
                    {{"IDLE_MODE", true}, {"NORM_OC_LOW", true}, {"IDLE_MODE", false}},
                    {"IDLE_MODE=0", "NORM_OC_LOW=1"}},
        TChangeCase{"WholeDoubleHasNoSeparator", {{"ENCODER_RESOLUTION", 732.0}}, {"ENCODER_RESOLUTION=732"}},
        TChangeCase{"FractionalDouble",
                    {{"WHEEL_DIAMETER", 123.45}, {"KF_3_V", -0.5}},
                    {"WHEEL_DIAMETER=123.45", "KF_3_V=-0.5"}},
        TChangeCase{"NegativeInteger", {{"CURRENT_LIMIT", -5}}, {"CURRENT_LIMIT=-5"}},
        // Exact comparison: 0.1 + 0.2 differs from 0.3 although both read 0.3.
        TChangeCase{"DoublesCompareExactly", {{"KP_0_D", 0.3}, {"KP_0_D", 0.1 + 0.2}}, {"KP_0_D=0.3"}},
        TChangeCase{"BackToOldValueStillListed", {{"CAN_ID", 5}, {"CAN_ID", 0}}, {"CAN_ID=0"}},
        TChangeCase{
            "EmptyTextRemovesEntry", {{"RUN_MODE", "abc"}, {"SETPOINT", 1.5}, {"RUN_MODE", ""}}, {"SETPOINT=1.5"}},
        TChangeCase{"IdentityNeverListed",
                    {{"UNIQUE_ID", "U1"},
                     {"FIRMWARE_VERSION", "1.2"},
                     {"HARDWARE_VERSION", "B"},
                     {"HARDWARE_TYPE", "1"},
                     {"PROTOCOL_VERSION", "3"}},
                    {}}),
    [](const auto &info) { return std::string(info.param.Title); });

// Covers the ForceChanges switch and the lookup helpers over the change list.
TEST(SharedDataChangeList, EqualValueRecordsOnlyWhenForced)
{
    TSharedData record;
    record.SetCAN_ID(9);
    // ResetChanges empties the list but keeps the stored 9, so writing 9 again counts as no
    // change.
    record.ResetChanges();
    record.SetCAN_ID(9);
    record.SetIDLE_MODE(false);
    EXPECT_TRUE(record.ChangeList().isEmpty());

    // With ForceChanges on, writes equal to the stored value are recorded as well.
    record.SetForceChanges(true);
    record.SetCAN_ID(9);
    record.SetIDLE_MODE(false);
    record.SetUNIQUE_ID("X"); // identity values stay out even when forced
    EXPECT_EQ(record.ChangeList(), QStringList({"CAN_ID=9", "IDLE_MODE=0"}));
    // ChangeValue returns the text after the '=' of the matching entry.
    EXPECT_EQ(record.ChangeValue("IDLE_MODE"), "0");
    // IDLE_MODE is the second entry recorded, so its index is 1.
    EXPECT_EQ(record.IndexOfChange("IDLE_MODE"), 1);
    // A name with no entry gives a null string, not merely an empty one.
    EXPECT_TRUE(record.ChangeValue("CURRENT_LIMIT").isNull());
    // An entry is found by its whole name, not a prefix of another.
    record.SetForceChanges(false);
    // This records "KP_0_D=1", which a lookup of "KP_0" must not match.
    record.SetKP_0_D(1.0);
    EXPECT_EQ(record.IndexOfChange("KP_0"), -1);

    record.ResetChanges();
    EXPECT_TRUE(record.ChangeList().isEmpty());
}

TEST(SharedDataChangeList, PropertyChangedOnlyWhenTheValueChanges)
{
    TSharedData record;
    // The spy records each emission; argument 0 is the property name.
    QSignalSpy spy(&record, &TSharedData::PropertyChanged);
    record.SetCAN_ID(3);
    record.SetCAN_ID(3);
    record.SetForceChanges(true);
    // Forcing affects only the change list, so no signal is emitted here.
    record.SetCAN_ID(3); // recorded, but the stored value did not change
    // The empty default becomes "2", the second emission.
    record.SetHARDWARE_TYPE("2");
    ASSERT_EQ(spy.count(), 2);
    EXPECT_EQ(spy.at(0).at(0).toString(), "CAN_ID");
    EXPECT_EQ(spy.at(1).at(0).toString(), "HARDWARE_TYPE");
}

// One reply line: name, value text, expected result of ParseResponse, and the resulting value text
// and change list.
struct TParseCase {
    const char *Name;
    const char *Value;
    bool Result;
    const char *Property; // property whose value text is checked, or null
    const char *ValueText;
    QStringList Changes;
};

class SharedDataParse : public ::testing::TestWithParam<TParseCase> { };

TEST_P(SharedDataParse, AppliesOneReplyLine)
{
    const TParseCase &c = GetParam();
    TSharedData record;
    EXPECT_EQ(record.ParseResponse(c.Name, c.Value), c.Result);
    // Rows whose name is no property carry a null Property and skip the value-text check.
    if (c.Property) {
        EXPECT_EQ(record.ValueText(c.Property), c.ValueText);
    }
    EXPECT_EQ(record.ChangeList(), c.Changes);
}

// Parsing "0" into CAN_ID succeeds but records nothing, since it equals the default; names match
// exactly and only wire properties; boolean texts other than "1" leave a false setting false;
// RUN_MODE keeps spaces and '=' as given; identity values are stored but never listed.
INSTANTIATE_TEST_SUITE_P(
    Table, SharedDataParse,
    ::testing::Values(TParseCase{"CAN_ID", "0", true, "CAN_ID", "0", {}},
                      TParseCase{"CAN_ID", "5", true, "CAN_ID", "5", {"CAN_ID=5"}},
                      TParseCase{"CAN_ID", "-12", true, "CAN_ID", "-12", {"CAN_ID=-12"}},
                      TParseCase{"can_id", "5", false, "CAN_ID", "0", {}},
                      TParseCase{"", "5", false, nullptr, nullptr, {}},
                      TParseCase{"objectName", "x", false, nullptr, nullptr, {}},
                      TParseCase{"ComPort", "x", false, nullptr, nullptr, {}},
                      TParseCase{"IDLE_MODE", "1", true, "IDLE_MODE", "1", {"IDLE_MODE=1"}},
                      TParseCase{"IDLE_MODE", "true", true, "IDLE_MODE", "0", {}},
                      TParseCase{"IDLE_MODE", "01", true, "IDLE_MODE", "0", {}},
                      TParseCase{"IDLE_MODE", "", true, "IDLE_MODE", "0", {}},
                      TParseCase{
                          "ENCODER_RESOLUTION", "0.5", true, "ENCODER_RESOLUTION", "0.5", {"ENCODER_RESOLUTION=0.5"}},
                      TParseCase{"SETPOINT", "1.5E-6", true, "SETPOINT", "1.5E-6", {"SETPOINT=1.5E-6"}},
                      TParseCase{"RUN_MODE", " a=b ", true, "RUN_MODE", " a=b ", {"RUN_MODE= a=b "}},
                      TParseCase{"UNIQUE_ID", "0042A", true, "UNIQUE_ID", "0042A", {}},
                      TParseCase{"FIRMWARE_VERSION", "1.0.3", true, "FIRMWARE_VERSION", "1.0.3", {}},
                      TParseCase{"HARDWARE_VERSION", "B2", true, "HARDWARE_VERSION", "B2", {}},
                      TParseCase{"HARDWARE_TYPE", "1", true, "HARDWARE_TYPE", "1", {}},
                      TParseCase{"PROTOCOL_VERSION", "7", true, "PROTOCOL_VERSION", "7", {}}));

// Only the text "1" is true: every other text turns a true setting off and
// records that, rather than being taken as "no change" or parsed as a word.
TEST(SharedDataParse, BooleanTextOtherThanOneTurnsATrueSettingOff)
{
    // Each text, including ones a word-based parser might take as true, must switch the setting
    // off.
    for (const char *text : {"true", "TRUE", "01", "", " 1", "1 ", "yes", "-1"}) {
        SCOPED_TRACE(std::string("\"") + text + "\"");
        // A fresh record per text keeps earlier iterations out of the result.
        TSharedData record;
        ASSERT_TRUE(record.ParseResponse("AUTO_BOUNCE_HIGH", "1"));
        ASSERT_TRUE(record.AUTO_BOUNCE_HIGH());
        // Clears the entry from the setup parse, so the list shows only the parse under test.
        record.ResetChanges();

        // ParseResponse still returns true, since the name is known.
        EXPECT_TRUE(record.ParseResponse("AUTO_BOUNCE_HIGH", QString::fromLatin1(text)));
        EXPECT_FALSE(record.AUTO_BOUNCE_HIGH());
        EXPECT_EQ(record.ChangeList(), QStringList{"AUTO_BOUNCE_HIGH=0"});
    }
}

TEST(SharedDataParse, NonNumericTextThrowsAndChangesNothing)
{
    // Rejected texts: fractions, empty, one above the int maximum, hex, grouping, trailing
    // letters, doubled signs, a non-ASCII code point for integers, and for doubles a comma, nan,
    // inf, an out-of-range exponent, a hex float and two points.
    const std::vector<std::pair<const char *, const char *>> bad = {
        {"CAN_ID", "abc"},
        {"CAN_ID", "1.5"},
        {"CAN_ID", ""},
        {"CAN_ID", "2147483648"},
        {"CAN_ID", "0x10"},
        {"CAN_ID", "1,000"},
        {"CAN_ID", "5a"},
        {"CAN_ID", "--5"},
        {"CURRENT_LIMIT", "+-1"},
        {"S_CURVE_SENSITIVITY", "\u0663"},
        {"ENCODER_RESOLUTION", "abc"},
        {"ENCODER_RESOLUTION", "1,5"},
        {"ENCODER_RESOLUTION", ""},
        {"ENCODER_RESOLUTION", "nan"},
        {"ENCODER_RESOLUTION", "inf"},
        {"ENCODER_RESOLUTION", "1e999"},
        {"KP_0_D", "0x1p3"},
        {"WHEEL_DIAMETER", "1.2.3"},
    };
    for (const auto &[name, text] : bad) {
        SCOPED_TRACE(std::string(name) + " <- \"" + text + "\"");
        TSharedData record;
        // Non-default values make a wrongly applied parse visible: a rejected text must not zero
        // or alter the field.
        record.SetCAN_ID(7);
        record.SetCURRENT_LIMIT(4);
        record.SetS_CURVE_SENSITIVITY(2);
        record.SetENCODER_RESOLUTION(2.5);
        record.SetKP_0_D(1.25);
        record.SetWHEEL_DIAMETER(3.0);
        const QStringList before = record.ChangeList();
        const QString valueBefore = record.ValueText(name);
        // Created after the setup writes, so it counts only emissions from the failing parse.
        QSignalSpy spy(&record, &TSharedData::PropertyChanged);

        try {
            record.ParseResponse(name, QString::fromUtf8(text));
            // Reached only when ParseResponse returned instead of throwing.
            ADD_FAILURE() << "no exception";
        } catch (const TConversionError &e) {
            // The message must quote the rejected text, e.g. contain "abc" within double quotes
            // for CAN_ID <- abc.
            EXPECT_NE(std::string(e.what()).find(std::string("\"") + text + "\""), std::string::npos) << e.what();
        }
        EXPECT_EQ(record.ValueText(name), valueBefore);
        EXPECT_EQ(record.ChangeList(), before);
        EXPECT_EQ(spy.count(), 0);
    }
}

TEST(SharedDataValueText, IntegerTexts)
{
    // Accepted integer forms: a leading plus, surrounding spaces, leading zeros and the full int
    // range.
    const std::vector<std::pair<const char *, int>> good = {{"5", 5},
                                                            {"-5", -5},
                                                            {"+5", 5},
                                                            {" 7 ", 7},
                                                            {"007", 7},
                                                            {"2147483647", 2147483647},
                                                            {"-2147483648", -2147483647 - 1}};
    for (const auto &[text, value] : good)
        EXPECT_EQ(TSharedData::ParseInteger(text), value) << text;
    // Rejected: one past either end of the range, an exponent, blank text, a lone sign and an
    // inner space.
    for (const char *text : {"2147483648", "-2147483649", "1e3", " ", "+", "-", "1 2"})
        EXPECT_THROW(TSharedData::ParseInteger(text), TConversionError) << text;
    // The smallest int formats without overflow.
    EXPECT_EQ(TSharedData::FormatInteger(-2147483647 - 1), "-2147483648");
}

struct TDoubleCase {
    double Value;
    const char *Text;
};

const std::vector<TDoubleCase> &DoubleCases()
{
    // The general form: at most 15 significant digits, plain notation e.g. 0.00001 and
    // 123456789012345, E notation without a plus sign for 1E-6 and 1E15, and -0 printed as 0.
    static const std::vector<TDoubleCase> cases = {
        {732.0, "732"},
        {123.45, "123.45"},
        {0.5, "0.5"},
        {-0.5, "-0.5"},
        {0.0, "0"},
        {-0.0, "0"},
        {-1234.5, "-1234.5"},
        {1.0 / 3.0, "0.333333333333333"},
        {2.0 / 3.0, "0.666666666666667"},
        {0.1 + 0.2, "0.3"},
        {0.00001, "0.00001"},
        {0.00001234, "0.00001234"},
        {0.000001, "1E-6"},
        {-2.5e-7, "-2.5E-7"},
        {123456789012345.0, "123456789012345"},
        {1e15, "1E15"},
        {1.5e20, "1.5E20"},
        {1234567.0, "1234567"},
        {999999999999999.9, "1E15"}, // rounding to 15 digits moves the exponent
    };
    return cases;
}

TEST(SharedDataValueText, DoubleTextsInTheGeneralForm)
{
    for (const auto &c : DoubleCases()) {
        EXPECT_EQ(TSharedData::FormatDouble(c.Value), QString::fromLatin1(c.Text)) << c.Text;
        // What we write, we read back (to 15 significant digits).
        EXPECT_DOUBLE_EQ(TSharedData::ParseDouble(c.Text), std::stod(c.Text));
    }
}

// Switches every locale that could leak into number texts to one with a
// decimal comma and point grouping, and restores them afterwards.
class CommaLocale : public ::testing::Test {
protected:
    // A numpunct facet with a decimal comma and '.' grouping every three digits, so a stream using
    // it would print 1234567 as 1.234.567.
    struct TCommaPunct : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
        char do_thousands_sep() const override { return '.'; }
        std::string do_grouping() const override { return "\3"; }
    };

    void SetUp() override
    {
        // All three locales are saved so TearDown can restore them and later tests run unaffected.
        FOldQt = QLocale();
        FOldStd = std::locale();
        // Passing nullptr only queries; the result is copied into a string because later setlocale
        // calls may overwrite the returned text.
        FOldC = std::setlocale(LC_ALL, nullptr);
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        // The facet is created with a zero reference count, so the locale frees it when the last
        // copy of that locale is gone.
        std::locale::global(std::locale(std::locale::classic(), new TCommaPunct));
        // The C library's own locale only where the system has one to offer.
        for (const char *name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8"})
            if (std::setlocale(LC_ALL, name))
                break;

        // The switch took effect: these would print commas now.
        ASSERT_EQ(QLocale().toString(0.5), "0,5");
        // The stream is imbued with the new global locale to prove the switch reaches standard
        // streams.
        std::ostringstream s;
        s.imbue(std::locale());
        s << 0.5;
        ASSERT_EQ(s.str(), "0,5");
    }

    void TearDown() override
    {
        // Restores in the reverse order of SetUp.
        std::setlocale(LC_ALL, FOldC.c_str());
        std::locale::global(FOldStd);
        QLocale::setDefault(FOldQt);
    }

    QLocale FOldQt;
    std::locale FOldStd;
    std::string FOldC;
};

TEST_F(CommaLocale, WireTextsKeepThePoint)
{
    // The same table must format identically whatever the global locale.
    for (const auto &c : DoubleCases())
        EXPECT_EQ(TSharedData::FormatDouble(c.Value), QString::fromLatin1(c.Text)) << c.Text;

    TSharedData record;
    record.SetWHEEL_DIAMETER(123.45);
    record.SetCAN_ID(1234567); // no digit grouping either
    record.SetENCODER_RESOLUTION(-0.5);
    // Entries keep write order, and neither the decimal point nor digit grouping follows the
    // locale.
    EXPECT_EQ(record.ChangeList(), QStringList({"WHEEL_DIAMETER=123.45", "CAN_ID=1234567", "ENCODER_RESOLUTION=-0.5"}));
}

TEST_F(CommaLocale, RepliesAreReadWithThePoint)
{
    TSharedData record;
    EXPECT_TRUE(record.ParseResponse("ENCODER_RESOLUTION", "0.5"));
    EXPECT_EQ(record.ENCODER_RESOLUTION(), 0.5);
    EXPECT_TRUE(record.ParseResponse("CAN_ID", "1234"));
    EXPECT_EQ(record.CAN_ID(), 1234);
    // The user's locale forms are not wire numbers.
    EXPECT_THROW(record.ParseResponse("ENCODER_RESOLUTION", "123,45"), TConversionError);
    EXPECT_THROW(record.ParseResponse("CAN_ID", "1.234"), TConversionError);
    // A failed parse leaves the earlier values in place.
    EXPECT_EQ(record.ENCODER_RESOLUTION(), 0.5);
    EXPECT_EQ(record.CAN_ID(), 1234);
}

struct THardwareCase {
    const char *Type;
    const char *TypeName;
    const char *Section;
};

TEST(SharedDataHardware, NamesSectionAndDisplayName)
{
    // Only the exact texts "1" and "2" map to a named type with a section; "01" and " 1" are not
    // normalised and give Unknown with an empty section.
    const THardwareCase cases[] = {
        {"1", "Morak Quad", "MORAK_QUAD"},
        {"2", "Morak Small", "MORAK_SMALL"},
        {"3", "Unknown", ""},
        {"", "Unknown", ""},
        {"01", "Unknown", ""},
        {" 1", "Unknown", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Type);
        TSharedData record;
        // The return value is ignored; only the stored text matters here.
        record.ParseResponse("HARDWARE_TYPE", c.Type);
        record.ParseResponse("CAN_ID", "42");
        EXPECT_EQ(record.GetHardwareTypeName(), c.TypeName);
        EXPECT_EQ(record.GetHardwareSectionName(), c.Section);
        EXPECT_TRUE(QString(c.Section).isEmpty() == record.GetHardwareSectionName().isEmpty());
        // The display name is "ID ", the CAN_ID, a space and the type name.
        EXPECT_EQ(record.ComPortDisplayName(), QString("ID 42 ") + c.TypeName);
        // For these records, which never had a port set, ComPortName equals the display name.
        EXPECT_EQ(record.ComPortName(), record.ComPortDisplayName());
    }
    // A negative CAN_ID keeps its sign, and the empty default hardware type reads Unknown.
    TSharedData negative;
    negative.SetCAN_ID(-1);
    EXPECT_EQ(negative.ComPortDisplayName(), "ID -1 Unknown");
}

// ---- TSharedDataList ----

namespace {

// Collects GetName for each index, so the result shows list order.
QStringList Names(const TSharedDataList &list)
{
    QStringList names;
    for (int i = 0; i < list.Count(); ++i)
        names << list.GetName(i);
    return names;
}

} // namespace

TEST(SharedDataList, AddKeepsOneRecordPerPortInOrder)
{
    TSharedDataList list;
    // Add returns the new record with its ComPort set to the given name.
    TSharedData *a = list.Add("/dev/ttyACM1");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->ComPort(), "/dev/ttyACM1");
    a->SetCAN_ID(5);
    // A duplicate name gives nullptr and leaves the first record and the count unchanged.
    EXPECT_EQ(list.Add("/dev/ttyACM1"), nullptr);
    EXPECT_EQ(list.Count(), 1);
    EXPECT_EQ(list.GetObject("/dev/ttyACM1")->CAN_ID(), 5); // the first record stays

    ASSERT_NE(list.Add("/dev/ttyACM0"), nullptr);
    // Names compare case-sensitively, so a name differing only in case is a new record.
    ASSERT_NE(list.Add("/dev/ttyacm1"), nullptr); // names are exact
    EXPECT_EQ(Names(list), QStringList({"/dev/ttyACM1", "/dev/ttyACM0", "/dev/ttyacm1"}));
    EXPECT_EQ(list.IndexOfComPort("/dev/ttyacm1"), 2);
    EXPECT_EQ(list.IndexOfComPort("/dev/ttyACM9"), -1);
    EXPECT_EQ(list.GetObject("/DEV/TTYACM0"), nullptr);

    // An index equal to Count gives nullptr or an empty name, while a negative index throws.
    EXPECT_EQ(list.GetItem(3), nullptr);
    EXPECT_TRUE(list.GetName(3).isEmpty());
    EXPECT_THROW(list.GetItem(-1), std::out_of_range);
    EXPECT_THROW(list.GetName(-1), std::out_of_range);
}

TEST(SharedDataList, DeleteFreesTheRecord)
{
    TSharedDataList list;
    // QPointer turns null when the record is destroyed, which shows that Delete frees it.
    QPointer<TSharedData> a = list.Add("A");
    list.Add("B");
    // Delete matches case-sensitively here, so "a" removes nothing.
    EXPECT_FALSE(list.Delete("a"));
    EXPECT_TRUE(list.Delete("A"));
    EXPECT_TRUE(a.isNull());
    EXPECT_FALSE(list.Delete("A"));
    EXPECT_EQ(Names(list), QStringList({"B"}));
}

struct TKeepCase {
    const char *Title;
    QStringList Ports;
    Qt::CaseSensitivity Sensitivity;
    QStringList Survivors;
};

class SharedDataListKeep : public ::testing::TestWithParam<TKeepCase> { };

TEST_P(SharedDataListKeep, DeleteIfNotInList)
{
    const TKeepCase &c = GetParam();
    TSharedDataList list;
    const QStringList all = {"/dev/ttyACM0", "/dev/ttyACM1", "/dev/ttyACM2", "/dev/ttyACM3"};
    // Watchers that show which records were freed.
    std::vector<QPointer<TSharedData>> records;
    for (const QString &name : all)
        records.emplace_back(list.Add(name));

    list.DeleteIfNotInList(c.Ports, c.Sensitivity);

    EXPECT_EQ(Names(list), c.Survivors);
    // Each record must be freed exactly when it is not a survivor.
    for (size_t i = 0; i < records.size(); ++i)
        EXPECT_EQ(records[i].isNull(), !c.Survivors.contains(all[static_cast<int>(i)]))
            << all[static_cast<int>(i)].toStdString();
}

// Survivors keep list order, not the order of the keep list; names absent from the list have no
// effect; only whole names match, so "/dev/ttyACM" and "/dev/ttyACM00" keep nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, SharedDataListKeep,
    ::testing::Values(TKeepCase{"EmptyListFreesAll", {}, Qt::CaseInsensitive, {}},
                      TKeepCase{"AllKeptInOrder",
                                {"/dev/ttyACM3", "/dev/ttyACM2", "/dev/ttyACM1", "/dev/ttyACM0"},
                                Qt::CaseInsensitive,
                                {"/dev/ttyACM0", "/dev/ttyACM1", "/dev/ttyACM2", "/dev/ttyACM3"}},
                      TKeepCase{"LetterCaseIgnoredByDefault",
                                {"/DEV/TTYACM1", "/dev/ttyACM3", "/dev/ttyACM7"},
                                Qt::CaseInsensitive,
                                {"/dev/ttyACM1", "/dev/ttyACM3"}},
                      TKeepCase{
                          "LetterCaseOnRequest", {"/DEV/TTYACM1", "/dev/ttyACM3"}, Qt::CaseSensitive, {"/dev/ttyACM3"}},
                      TKeepCase{"NoPrefixMatch", {"/dev/ttyACM", "/dev/ttyACM00"}, Qt::CaseInsensitive, {}}),
    [](const auto &info) { return std::string(info.param.Title); });

TEST(SharedDataList, PutHandsTheReplacedRecordBack)
{
    TSharedDataList list;
    list.Add("A");
    list.Add("B");
    QPointer<TSharedData> oldB = list.GetObject("B");

    auto fresh = std::make_unique<TSharedData>();
    // The new record's port differs from the key it is put under.
    fresh->SetComPort("elsewhere");
    TSharedData *freshPtr = fresh.get();
    // PutObject hands ownership of the replaced record back to the caller instead of freeing it.
    std::unique_ptr<TSharedData> replaced = list.PutObject("B", std::move(fresh));
    ASSERT_EQ(replaced.get(), oldB.data()); // not freed: handed back
    EXPECT_EQ(list.GetItem(1), freshPtr);
    // The key stays "B", so lookups use the stored name rather than the record's ComPort.
    EXPECT_EQ(list.GetObject("B"), freshPtr); // keyed by the name it was put under
    EXPECT_EQ(Names(list), QStringList({"A", "B"}));
    // Destroying the returned record frees old B, since the list no longer owns it.
    replaced.reset();
    EXPECT_TRUE(oldB.isNull());

    // An unknown name appends the record and returns nullptr, as there was nothing to replace.
    EXPECT_EQ(list.PutObject("C", std::make_unique<TSharedData>()), nullptr);
    EXPECT_EQ(Names(list), QStringList({"A", "B", "C"}));

    auto item = std::make_unique<TSharedData>();
    item->SetComPort("D");
    QPointer<TSharedData> oldA = list.GetItem(0);
    // PutItem replaces by index, and the new record's ComPort "D" becomes the name at that
    // position.
    std::unique_ptr<TSharedData> back = list.PutItem(0, std::move(item));
    EXPECT_EQ(back.get(), oldA.data());
    EXPECT_EQ(Names(list), QStringList({"D", "B", "C"}));
    // Here an index equal to Count throws, unlike GetItem.
    EXPECT_THROW(list.PutItem(3, std::make_unique<TSharedData>()), std::out_of_range);
    EXPECT_THROW(list.PutItem(-1, std::make_unique<TSharedData>()), std::out_of_range);
    // A null record is refused.
    EXPECT_THROW(list.PutObject("E", nullptr), std::invalid_argument);
}

TEST(SharedDataList, CurrentRecordFollowsRemovals)
{
    TSharedDataList list;
    for (const char *name : {"A", "B", "C"})
        list.Add(name);
    QSignalSpy current(&list, &TSharedDataList::CurrentChanged);
    QSignalSpy index(&list, &TSharedDataList::ItemIndexChanged);
    // A new list has no current record.
    EXPECT_EQ(list.ItemIndex(), -1);
    EXPECT_EQ(list.Current(), nullptr);

    list.SetItemIndex(2);
    EXPECT_EQ(list.Current()->ComPort(), "C");
    EXPECT_EQ(current.count(), 1);

    // Removing A shifts C from index 2 to 1, and the index follows it; the index signal fires for
    // SetItemIndex(2) and for this shift.
    list.Delete("A"); // the same record stays current at its new position
    EXPECT_EQ(list.ItemIndex(), 1);
    EXPECT_EQ(list.Current()->ComPort(), "C");
    EXPECT_EQ(index.count(), 2);

    // The list is B, C with C current; keeping only B frees C, so the index resets to -1.
    list.DeleteIfNotInList({"B"}); // the current record goes
    EXPECT_EQ(list.ItemIndex(), -1);
    EXPECT_EQ(list.Current(), nullptr);
    EXPECT_EQ(current.count(), 3);

    list.SetItemIndex(0);
    // Selecting B and then replacing the record at the current index each emit CurrentChanged,
    // taking the count from 3 to 5.
    list.PutItem(0, std::make_unique<TSharedData>()); // another record at the current index
    EXPECT_EQ(current.count(), 5);
    // An out-of-range index gives -1 instead of throwing.
    list.SetItemIndex(7);
    EXPECT_EQ(list.ItemIndex(), -1);

    list.SetItemIndex(0);
    // Clear frees all records and also resets the current index.
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.ItemIndex(), -1);
    EXPECT_EQ(list.Current(), nullptr);
}

TEST(SharedDataList, DestructorFreesEveryRecord)
{
    QPointer<TSharedData> a, b;
    {
        // The list lives only in this block, so its destructor runs at the closing brace.
        TSharedDataList list;
        a = list.Add("A");
        b = list.Add("B");
        EXPECT_FALSE(a.isNull());
    }
    EXPECT_TRUE(a.isNull());
    EXPECT_TRUE(b.isNull());
}
