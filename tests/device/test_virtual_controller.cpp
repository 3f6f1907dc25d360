// The virtual controller's protocol, spoken through the real serial port
// component: the other tests and the window rely on its answers.
#include "device/uSerialPortUtils.h"
#include "sim/uVirtualController.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

using testsupport::waitFor;

namespace {

// The controller exposes a port name. The real TACSerialPort opens it and appends every chunk it
// receives to Data.
class VirtualControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Chunks are appended because a reply can arrive in several pieces; Ask waits for the
        // complete end marker.
        Port.OnReceivePacket = [this](QByteArray &RawData, bool &) { Data += RawData; };
        Port.SetComPort(Ctrl.PortName());
        Port.SetConnected(true);
        ASSERT_TRUE(Port.Connected());
    }
    // Sends one line and returns the reply up to and including "EOR=...\r\n".
    QByteArray Ask(const QByteArray &Line)
    {
        Data.clear();
        Port.SendData(Line + "\r\n");
        // A reply is done once "EOR=" and a "\r\n" after it are both in Data. The line-end search
        // starts at the marker, so earlier lines do not count.
        const bool done = waitFor([&] {
            const qsizetype at = Data.indexOf("EOR=");
            return at >= 0 && Data.indexOf("\r\n", at) >= 0;
        });
        // On timeout the partial reply is returned with a prefix, so the comparison fails and
        // shows what did arrive.
        return done ? Data : QByteArray("no reply: ") + Data;
    }
    // The options reappear in GetInfo: 17 as CAN_ID, UID-1 as UNIQUE_ID, 2.0.1 as FIRMWARE_VERSION
    // and 2 as HARDWARE_TYPE.
    TVirtualController Ctrl{TVirtualController::TOptions{QStringLiteral("2"), 17, QStringLiteral("UID-1"),
                                                         QStringLiteral("2.0.1"), QStringLiteral("3"),
                                                         QStringLiteral("4")}};
    TACSerialPort Port;
    QByteArray Data;
};

} // namespace

TEST_F(VirtualControllerTest, GetInfoListsAllPropertiesInOrderWithTheConfiguredIdentity)
{
    const QByteArray reply = Ask("GetInfo");
    QList<QByteArray> lines = reply.split('\n');
    // The reply ends in "\r\n", so splitting on '\n' leaves an empty last piece and keeps '\r' on
    // each line. The 52 lines are 51 properties plus the EOR line.
    ASSERT_EQ(lines.takeLast(), QByteArray());
    ASSERT_EQ(lines.size(), 52);
    const QStringList &names = TVirtualController::PropertyNames();
    ASSERT_EQ(names.size(), 51);
    for (int i = 0; i < 51; ++i)
        EXPECT_TRUE(lines[i].startsWith(names[i].toLatin1() + '=')) << lines[i].constData();
    EXPECT_EQ(lines[0], "CAN_ID=17\r");
    EXPECT_EQ(lines[9], "ENCODER_RESOLUTION=732\r");
    EXPECT_EQ(lines[46], "UNIQUE_ID=UID-1\r");
    EXPECT_EQ(lines[47], "FIRMWARE_VERSION=2.0.1\r");
    EXPECT_EQ(lines[49], "HARDWARE_TYPE=2\r");
    EXPECT_EQ(lines[51], "EOR=\r");
}

TEST_F(VirtualControllerTest, WritesAreValidatedAndStored)
{
    struct TCase {
        QByteArray Line;
        QByteArray Reply;
        const char *Name;
        const char *Stored; // value afterwards
    };
    // The cases run in order against shared state: after CAN_ID is set to 63, rejected writes
    // leave it at 63. The shown limits are CAN_ID 0 to 63, CURRENT_LIMIT up to 20 (0 accepted) and
    // S_CURVE_SENSITIVITY up to 8. Setting names are case-sensitive.
    const TCase cases[] = {
        {"Write_CAN_ID 63", "EOR=\r\n", "CAN_ID", "63"},
        {"Write_CAN_ID 64", "EOR=Value out of range\r\n", "CAN_ID", "63"},
        {"Write_CAN_ID -1", "EOR=Value out of range\r\n", "CAN_ID", "63"},
        {"Write_CAN_ID abc", "EOR=Invalid value\r\n", "CAN_ID", "63"},
        {"Write_CURRENT_LIMIT 21", "EOR=Value out of range\r\n", "CURRENT_LIMIT", "20"},
        {"Write_CURRENT_LIMIT 0", "EOR=\r\n", "CURRENT_LIMIT", "0"},
        {"Write_S_CURVE_SENSITIVITY 9", "EOR=Value out of range\r\n", "S_CURVE_SENSITIVITY", "0"},
        {"Write_S_CURVE_SENSITIVITY 8", "EOR=\r\n", "S_CURVE_SENSITIVITY", "8"},
        {"Write_IDLE_MODE 1", "EOR=\r\n", "IDLE_MODE", "1"},
        {"Write_IDLE_MODE true", "EOR=Invalid value\r\n", "IDLE_MODE", "1"},
        {"Write_WHEEL_DIAMETER 123.45", "EOR=\r\n", "WHEEL_DIAMETER", "123.45"},
        {"Write_KP_0_D x1", "EOR=Invalid value\r\n", "KP_0_D", "0"},
        {"Write_RUN_MODE 1", "EOR=\r\n", "RUN_MODE", "1"},
        {"Write_ENCODER_RESOLUTION", "EOR=Missing value\r\n", "ENCODER_RESOLUTION", "732"},
        {"Write_UNIQUE_ID X", "EOR=Read-only setting\r\n", "UNIQUE_ID", "UID-1"},
        {"Write_can_id 5", "EOR=Unknown setting\r\n", "CAN_ID", "63"},
        {"Hello", "EOR=Unknown command\r\n", "CAN_ID", "63"},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Line.constData());
        EXPECT_EQ(Ask(c.Line), c.Reply);
        EXPECT_EQ(Ctrl.Value(QString::fromLatin1(c.Name)), QString::fromLatin1(c.Stored));
    }
}

TEST_F(VirtualControllerTest, KnobsRefuseKeepOrOmitTheEnd)
{
    // A refusal returns its text after EOR= and leaves the value unchanged.
    Ctrl.SetRefusal(QStringLiteral("CURRENT_LIMIT"), QStringLiteral("Motor running"));
    EXPECT_EQ(Ask("Write_CURRENT_LIMIT 10"), "EOR=Motor running\r\n");
    EXPECT_EQ(Ctrl.Value(QStringLiteral("CURRENT_LIMIT")), QStringLiteral("20"));

    // A kept setting answers as a success with an empty EOR, but the stored value stays 17.
    Ctrl.SetKeepSetting(QStringLiteral("CAN_ID"));
    EXPECT_EQ(Ask("Write_CAN_ID 5"), "EOR=\r\n");
    EXPECT_EQ(Ctrl.Value(QStringLiteral("CAN_ID")), QStringLiteral("17"));

    // Without EOR, Ask would time out, so the test sends GetInfo itself and waits for the
    // PROTOCOL_VERSION line.
    Ctrl.SetOmitEor(true);
    Data.clear();
    Port.SendData("GetInfo\r\n");
    ASSERT_TRUE(waitFor([&] { return Data.contains("PROTOCOL_VERSION=4\r\n"); }));
    ASSERT_TRUE(Ctrl.WaitForLines(3, 5000));
    EXPECT_FALSE(Data.contains("EOR="));
}

TEST_F(VirtualControllerTest, ActionsWithoutRepliesAreRecordedExactly)
{
    // A non-factory value is set first, so the reset done by format is visible.
    Ask("Write_CURRENT_LIMIT 3");
    Ctrl.ClearReceived();
    Data.clear();
    Port.SendData("FlashLED 1\r\n");
    ASSERT_TRUE(waitFor([&] { return Ctrl.LedOn(); }));
    // Three commands go out in one write; the recording below shows each was taken as its own
    // line.
    Port.SendData("FlashLED 0\r\nformat\r\nswitchtodfu\r\n");
    ASSERT_TRUE(waitFor([&] { return Ctrl.DfuRequested(); }));
    EXPECT_FALSE(Ctrl.LedOn());
    EXPECT_EQ(Ctrl.FormatCount(), 1);
    EXPECT_EQ(Ctrl.Value(QStringLiteral("CURRENT_LIMIT")), QStringLiteral("20")); // factory again
    EXPECT_EQ(Ctrl.Value(QStringLiteral("UNIQUE_ID")), QStringLiteral("UID-1")); // identity kept
    EXPECT_EQ(Ctrl.ReceivedBytes(), QByteArray("FlashLED 1\r\nFlashLED 0\r\nformat\r\nswitchtodfu\r\n"));
    EXPECT_EQ(Ctrl.ReceivedLines(), (QList<QByteArray>{"FlashLED 1", "FlashLED 0", "format", "switchtodfu"}));
    // None of these commands sends a reply.
    EXPECT_TRUE(Data.isEmpty());
}
