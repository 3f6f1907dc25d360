// The device selector of the real main window over two virtual controllers:
// filled without processing events, its selection kept on the controller
// that is connected (or was picked) through every refill, and Connect
// usable whenever a listed controller is selected. Also the communication
// log, which shows only what the controllers send.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QDropEvent>
#include <QGuiApplication>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QTest>
#include <QTimer>

#include "device/uSerialPortUtils.h"
#include "support/QStringPrinters.h"
#include "support/WaitFor.h"
#include "support/WindowFixture.h"

namespace {

using testsupport::waitFor;

class DeviceSelectorTest : public testsupport::TWindowFixture {
protected:
    void SetUp() override
    {
        TWindowFixture::SetUp();
        AddController(QStringLiteral("ttyACM0"), 4, QStringLiteral("2"));
        AddController(QStringLiteral("ttyACM1"), 9, QStringLiteral("1"));
        MakeWindow();
        W->show();
        ASSERT_TRUE(WaitEnumerationEnd());
        ASSERT_EQ(SelectorEntries(), (QStringList{"ID 4 Morak Small", "ID 9 Morak Quad"}));
    }

    bool WaitIdleProtocol()
    {
        return waitFor([this] { return W->FLastCommand.isEmpty(); });
    }
    QString Port(int Index) const { return Controllers.at(std::size_t(Index))->PortName(); }
};

TEST_F(DeviceSelectorTest, TheConnectedControllerStaysSelectedThroughRefillsAndAfterDisconnect)
{
    W->cmbComPorts->setCurrentIndex(1);
    ASSERT_TRUE(W->btnConnectDisconnect->isEnabled());
    QTest::mouseClick(W->btnConnectDisconnect, Qt::LeftButton);
    ASSERT_TRUE(W->FSerialPort->Connected());
    ASSERT_EQ(W->FSerialPort->ComPort(), Port(1));

    // The reply to the GetInfo sent on connecting refills the selector, and
    // so does every later one.
    ASSERT_TRUE(WaitIdleProtocol());
    EXPECT_EQ(W->cmbComPorts->currentIndex(), 1);
    W->SendCommand(QStringLiteral("GetInfo"));
    ASSERT_TRUE(WaitIdleProtocol());
    EXPECT_EQ(W->cmbComPorts->currentIndex(), 1);
    EXPECT_TRUE(W->btnConnectDisconnect->isEnabled());

    // Disconnect, then Connect again: the same controller.
    QTest::mouseClick(W->btnConnectDisconnect, Qt::LeftButton);
    ASSERT_FALSE(W->FSerialPort->Connected());
    EXPECT_EQ(W->cmbComPorts->currentIndex(), 1);
    EXPECT_TRUE(W->btnConnectDisconnect->isEnabled());
    QTest::mouseClick(W->btnConnectDisconnect, Qt::LeftButton);
    ASSERT_TRUE(W->FSerialPort->Connected());
    EXPECT_EQ(W->FSerialPort->ComPort(), Port(1));
}

TEST_F(DeviceSelectorTest, ARefillKeepsThePickedControllerAndConnectUsable)
{
    W->cmbComPorts->setCurrentIndex(1);
    W->RefreshComPortList();
    EXPECT_EQ(SelectorEntries(), (QStringList{"ID 4 Morak Small", "ID 9 Morak Quad"}));
    EXPECT_EQ(W->cmbComPorts->currentIndex(), 1);
    EXPECT_TRUE(W->btnConnectDisconnect->isEnabled());
    QTest::mouseClick(W->btnConnectDisconnect, Qt::LeftButton);
    ASSERT_TRUE(W->FSerialPort->Connected());
    EXPECT_EQ(W->FSerialPort->ComPort(), Port(1));
}

// A refill asked for by an event (a reply, a USB event) while another runs
// must not run inside it: entries would be listed twice, one of them past
// the end of the records, where Connect does nothing.
TEST_F(DeviceSelectorTest, ARefillRunsNoOtherHandlerInsideIt)
{
    int nested = 0;
    QTimer::singleShot(0, W.get(), [this, &nested] {
        ++nested;
        W->FillDeviceSelector();
    });
    W->FillDeviceSelector();
    EXPECT_EQ(nested, 0);
    EXPECT_EQ(SelectorEntries(), (QStringList{"ID 4 Morak Small", "ID 9 Morak Quad"}));
    ASSERT_TRUE(waitFor([&] { return nested == 1; }));
    EXPECT_EQ(SelectorEntries(), (QStringList{"ID 4 Morak Small", "ID 9 Morak Quad"}));
    for (int i = 0; i < W->cmbComPorts->count(); ++i)
        EXPECT_EQ(W->cmbComPorts->itemData(i).toString(), Port(i));
}

// The log shows what arrived: neither pasting nor dropping text changes it,
// while a key typed into it still goes to the controller.
TEST_F(DeviceSelectorTest, TheCommunicationLogTakesNoPasteOrDropButKeysStillReachTheController)
{
    QTest::mouseClick(W->btnConnectDisconnect, Qt::LeftButton);
    ASSERT_TRUE(W->FSerialPort->Connected());
    ASSERT_TRUE(WaitIdleProtocol());
    const QString shown = W->Memo1->toPlainText();
    ASSERT_TRUE(shown.contains(QStringLiteral("EOR=")));

    QGuiApplication::clipboard()->setText(QStringLiteral("pasted"));
    W->Memo1->paste();
    EXPECT_EQ(W->Memo1->toPlainText(), shown);

    EXPECT_FALSE(W->Memo1->acceptDrops());
    QMimeData mime;
    mime.setText(QStringLiteral("dropped"));
    QWidget *target = W->Memo1->viewport();
    const QPoint at(5, 5);
    QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &enter);
    QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &drop);
    EXPECT_EQ(W->Memo1->toPlainText(), shown);

    TVirtualController &connected = *Controllers.front();
    connected.ClearReceived();
    QTest::keyClick(W->Memo1, Qt::Key_A);
    ASSERT_TRUE(waitFor([&] { return connected.ReceivedBytes() == "a"; }));
    EXPECT_EQ(W->Memo1->toPlainText(), shown);
}

} // namespace
