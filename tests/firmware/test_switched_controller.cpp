// Which bootloader a pending switch to DFU mode may flash: serials taken from
// the port list and from device interface paths, compared as Windows and
// Linux name them.
#include <gtest/gtest.h>

#include "firmware/uSwitchedController.h"
#include "support/QStringPrinters.h"

namespace {

TEST(SwitchedController, SerialsFromPortLinesAndInterfacePaths)
{
    // The serial is the third backslash-separated part. A description with only two parts, or an
    // empty one, gives an empty serial.
    EXPECT_EQ(SerialOfPortDescription(QStringLiteral("USB\\VID_0483&PID_5740\\3A0F00123456")),
              QStringLiteral("3A0F00123456"));
    EXPECT_EQ(SerialOfPortDescription(QStringLiteral("USB\\VID_0483&PID_5740")), QString());
    EXPECT_EQ(SerialOfPortDescription(QString()), QString());
    // The serial is the third '#' field. A path whose GUID follows the IDs directly, or a Linux
    // device node, gives an empty serial.
    EXPECT_EQ(SerialOfInterfacePath(
                  QStringLiteral("\\\\?\\USB#VID_0483&PID_DF11#3A0F00123456#{3FE809AB-FB91-4CB5-A643-69670D52366E}")),
              QStringLiteral("3A0F00123456"));
    EXPECT_EQ(SerialOfInterfacePath(QStringLiteral("\\\\?\\USB#VID_0483&PID_DF11#{3FE809AB}")), QString());
    EXPECT_EQ(SerialOfInterfacePath(QStringLiteral("/dev/bus/usb/001/004")), QString());
}

TEST(SwitchedController, MatchesTheSwitchedBoardAndNamesTheOthers)
{
    TSwitchedController pending;
    // Before Remember, every serial gives NothingRemembered.
    EXPECT_EQ(pending.Match(QStringLiteral("A1")), TSwitchedController::TMatch::NothingRemembered);

    const TKnownController quad{QStringLiteral("A1"), QStringLiteral("ID 42 Morak Quad"), QStringLiteral("0x1")};
    const TKnownController small{QStringLiteral("B2"), QStringLiteral("ID 7 Morak Small"), QStringLiteral("0x2")};
    const TKnownController noSerial{QString(), QStringLiteral("ID 9 Morak Small"), QString()};
    // The first argument is the board being switched and the list holds the other known boards,
    // including one with no serial.
    pending.Remember(quad, {small, noSerial});
    const struct {
        const char *Serial;
        TSwitchedController::TMatch Match;
    } rows[] = {
        {"A1", TSwitchedController::TMatch::Same},
        {"a1", TSwitchedController::TMatch::Same}, // Windows upper-cases instance names
        {"A1\n", TSwitchedController::TMatch::Same},
        {"B2", TSwitchedController::TMatch::OtherKnown},
        {"C3", TSwitchedController::TMatch::Unknown},
        {"", TSwitchedController::TMatch::Unknown}, // never the board without a serial
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.Serial);
        // Filled only for OtherKnown, where it must carry the small board's name.
        TKnownController other;
        EXPECT_EQ(pending.Match(QString::fromLatin1(row.Serial), &other), row.Match);
        if (row.Match == TSwitchedController::TMatch::OtherKnown) {
            EXPECT_EQ(other.Name, small.Name);
        }
    }
    // Names both the board found and the one being switched, each as "name (serial S)".
    const QString refusal = pending.RefusalText(small);
    EXPECT_TRUE(refusal.contains(QStringLiteral("ID 7 Morak Small (serial B2)"))) << refusal.toStdString();
    EXPECT_TRUE(refusal.contains(QStringLiteral("ID 42 Morak Quad (serial A1)"))) << refusal.toStdString();
    // Asks about an unknown serial, naming both it and the switched board.
    const QString question = pending.QuestionText(QStringLiteral("C3"));
    EXPECT_TRUE(question.contains(QStringLiteral("C3"))) << question.toStdString();
    EXPECT_TRUE(question.contains(QStringLiteral("ID 42 Morak Quad (serial A1)"))) << question.toStdString();

    pending.Forget();
    // After Forget, even B2, which was known as another board, gives NothingRemembered, so the
    // list of others is cleared as well.
    EXPECT_EQ(pending.Match(QStringLiteral("B2")), TSwitchedController::TMatch::NothingRemembered);
}

} // namespace
