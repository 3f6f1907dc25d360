// Finding, reading and connecting controllers: the real window offscreen,
// virtual controllers on pseudo-terminals listed by a fake sysfs tree.
#include <QTimer>

#include "support/RecordingMessageBox.h"
#include "support/WindowFixture.h"
#include "device/uSerialPortUtils.h"

#include <cerrno>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

using testsupport::TWindowFixture;
using testsupport::waitFor;

namespace {

// Adds to the window fixture helpers that read the captured Log and check the state a finished
// enumeration must leave; W, Log, Sysfs and SharedDataList come from TWindowFixture.
class ConnectionTest : public TWindowFixture {
protected:
    // Position of the first log text (of any level) that equals Text, -1.
    int LogIndex(const QString &Text) const
    {
        for (int i = 0; i < Log.size(); ++i)
            if (Log[i].Text == Text)
                return i;
        return -1;
    }
    // The lines of the port list, enumeration and connection only (other
    // parts of the window log too).
    static QStringList Ours(const QStringList &Texts)
    {
        QStringList ours;
        for (const QString &text : Texts)
            for (const char *prefix :
                 {"USB COM port count [", "#", "EnumerateNextComPort ", "Connecting to [", "Connected to [", "Port ["})
                if (text.startsWith(QLatin1String(prefix))) {
                    ours << text;
                    break;
                }
        return ours;
    }
    // Builds the description a listed port is expected to log: a fixed VID/PID pair followed by
    // the controller's unique id. For example, unique id "ABC" gives "USB\VID_0483&PID_5740\ABC".
    static QString Desc(const TVirtualController &Ctrl)
    {
        return QStringLiteral("USB\\VID_0483&PID_5740\\") + Ctrl.UniqueId();
    }
    // Called after an enumeration has ended: no run flag and no pending follow-up, progress label
    // hidden, port closed.
    void ExpectIdleAfterEnumeration()
    {
        EXPECT_FALSE(W->FEnumerationInProgress);
        EXPECT_EQ(W->FNextEnumeration, 0);
        EXPECT_TRUE(W->lblEnumerationMessage->isHidden());
        EXPECT_FALSE(W->FSerialPort->Connected());
        // The selector holds one entry per shared record, so a skipped port must leave no record
        // behind.
        EXPECT_EQ(W->cmbComPorts->count(), SharedDataList->Count());
    }
};

// Takes a port node away from this thread for the lifetime of the object,
// as for a user outside the dialout group: the node's mode becomes 000, and
// this thread alone loses the capabilities that let root ignore file modes
// (capabilities belong to a thread), so open() answers EACCES for real.
class TNoAccess {
public:
    // Each step runs only if the one before it succeeded. If stat or chmod fails, nothing is
    // changed, the destructor does nothing, and Denied() usually reports false, which the callers
    // assert on.
    explicit TNoAccess(const QString &Node) : FNode(Node.toLocal8Bit())
    {
        struct stat st { };
        if (::stat(FNode.constData(), &st) != 0 || ::chmod(FNode.constData(), 0) != 0)
            return;
        // Only permission bits are kept, because chmod takes only those. For example, a character
        // device with st_mode 020660 saves 0660.
        FMode = st.st_mode & 07777;
        FChanged = true;
        // Version 3 of the interface fills two data words that together hold the 64 capability
        // bits. The header's pid 0 targets the calling thread only.
        if (::syscall(SYS_capget, &FHeader, FSaved) != 0)
            return;
        __user_cap_data_struct reduced[2] = {FSaved[0], FSaved[1]};
        // All three capabilities are below bit 32, so only the first word needs clearing. Only the
        // effective set is reduced; the permitted set stays, which lets the destructor raise them
        // again.
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
        FDropped = ::syscall(SYS_capset, &FHeader, reduced) == 0;
    }
    // Capabilities are restored before the chmod. Changing the mode back needs ownership of the
    // node or CAP_FOWNER, and the chmod in the constructor ran while CAP_FOWNER was still held.
    ~TNoAccess()
    {
        if (FDropped)
            ::syscall(SYS_capset, &FHeader, FSaved);
        if (FChanged)
            ::chmod(FNode.constData(), FMode);
    }
    // True when an open of the node by this thread now fails with EACCES.
    bool Denied() const
    {
        // O_NOCTTY stops the test process from taking the terminal as its controlling tty, and
        // O_NONBLOCK keeps open from waiting on the line.
        const int fd = ::open(FNode.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd >= 0) {
            ::close(fd);
            return false;
        }
        // Only EACCES counts as denied. Any other failure, such as ENOENT for a vanished node,
        // returns false.
        return errno == EACCES;
    }

private:
    QByteArray FNode;
    mode_t FMode = 0;
    bool FChanged = false;
    bool FDropped = false;
    __user_cap_header_struct FHeader{_LINUX_CAPABILITY_VERSION_3, 0};
    // Holds the capabilities as they were before the drop; the destructor writes them back
    // unchanged.
    __user_cap_data_struct FSaved[2]{};
};

} // namespace

// With an empty fake sysfs there is nothing to read, so the start-up enumeration finishes inside
// MakeWindow and no wait is needed.
TEST_F(ConnectionTest, StartUpWithoutControllersEndsAtOnceWithAnEmptyDisabledSelector)
{
    MakeWindow();
    ExpectIdleAfterEnumeration();
    EXPECT_EQ(W->cmbComPorts->count(), 0);
    EXPECT_FALSE(W->cmbComPorts->isEnabled());
    EXPECT_FALSE(W->btnConnectDisconnect->isEnabled());
    EXPECT_TRUE(W->FComPortList->isEmpty());

    // Connect with nothing selected only refreshes the list.
    Log.clear();
    EXPECT_FALSE(W->ConnectComPort());
    // The port count is the only one of our lines logged, so the connect refreshed the list and
    // stopped before trying to open anything.
    EXPECT_EQ(Ours(LogTexts(TFmxLoggerLogLevel::Trace)), QStringList{QStringLiteral("USB COM port count [0]")});
    EXPECT_FALSE(W->FSerialPort->Connected());
}

// Two controllers on ports 0 and 1 are each read exactly once at start-up, and a record is stored
// under each port name.
TEST_F(ConnectionTest, StartUpReadsEveryControllerOnceInPortOrder)
{
    TVirtualController &quad = AddController(QStringLiteral("ttyACM0"), 42, QStringLiteral("1"));
    TVirtualController &small = AddController(QStringLiteral("ttyACM1"), 7, QStringLiteral("2"));
    MakeWindow();
    ASSERT_TRUE(WaitEnumerationEnd());
    ExpectIdleAfterEnumeration();

    EXPECT_EQ(SelectorEntries(), (QStringList{QStringLiteral("ID 42 Morak Quad"), QStringLiteral("ID 7 Morak Small")}));
    EXPECT_EQ(W->cmbComPorts->currentIndex(), 0);
    EXPECT_TRUE(W->cmbComPorts->isEnabled());
    EXPECT_TRUE(W->btnConnectDisconnect->isEnabled());
    // The port list follows the sysfs order, ttyACM0 before ttyACM1, and the selector entries
    // follow the same order.
    EXPECT_EQ(*W->FComPortList, (QStringList{quad.PortName(), small.PortName()}));
    for (TVirtualController *ctrl : {&quad, &small}) {
        EXPECT_EQ(ctrl->OpenCount(), 1);
        // Exactly one line, GetInfo, reached each controller, so the enumeration neither asked
        // twice nor sent anything else.
        EXPECT_EQ(ctrl->ReceivedLines(), QList<QByteArray>{"GetInfo"});
        const TSharedData *record = SharedDataList->GetObject(ctrl->PortName());
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->UNIQUE_ID(), ctrl->UniqueId());
        // A record filled by the enumeration starts with an empty change list.
        EXPECT_TRUE(record->ChangeList().isEmpty());
    }

    // The start-up log, in order (written before the test could listen).
    const QString log = W->memoStatusOutput->toPlainText();
    const QStringList expected = {
        QStringLiteral("USB COM port count [2]"),
        QStringLiteral("#1 - ComPortName [") + quad.PortName() + QStringLiteral("] ComPortDesc [") + Desc(quad) + "]",
        QStringLiteral("#2 - ComPortName [") + small.PortName() + QStringLiteral("] ComPortDesc [") + Desc(small) + "]",
        QStringLiteral("EnumerateNextComPort Connecting to [") + quad.PortName() + "]",
        QStringLiteral("EnumerateNextComPort Connected to [") + quad.PortName() + "]",
        QStringLiteral("EnumerateNextComPort Connecting to [") + small.PortName() + "]",
        QStringLiteral("EnumerateNextComPort Connected to [") + small.PortName() + "]",
    };
    // Each search starts where the previous line matched, so the expected lines must appear in
    // this order. The " - " prefix makes each one match only where it follows that separator.
    qsizetype from = 0;
    for (const QString &line : expected) {
        const qsizetype at = log.indexOf(QStringLiteral(" - ") + line, from);
        EXPECT_GE(at, 0) << "missing or out of order: " << line.toStdString() << "\n" << log.toStdString();
        if (at >= 0)
            from = at;
    }
}

// The window starts with no controllers. Ports then appear in the fake sysfs, and the refresh and
// enumeration are started by hand as an arrival would start them.
TEST_F(ConnectionTest, AnArrivalReadsOnlyTheMakersPortsWithProgressTexts)
{
    MakeWindow();
    TVirtualController &first = AddController(QStringLiteral("ttyACM0"), 3);
    // Another vendor's CDC port and a port of another driver: never opened.
    TVirtualController otherVendor;
    TVirtualController otherDriver;
    TFakeSysfs::TEntry vendorEntry;
    vendorEntry.TtyName = QStringLiteral("ttyACM1");
    vendorEntry.Vendor = QStringLiteral("1234");
    vendorEntry.Serial = QStringLiteral("V1");
    vendorEntry.DevName = otherVendor.DevName();
    ASSERT_TRUE(Sysfs.Add(vendorEntry));
    TFakeSysfs::TEntry driverEntry;
    driverEntry.TtyName = QStringLiteral("ttyUSB0");
    driverEntry.Driver = QStringLiteral("ftdi_sio");
    driverEntry.DevName = otherDriver.DevName();
    ASSERT_TRUE(Sysfs.Add(driverEntry));
    TVirtualController &second = AddController(QStringLiteral("ttyACM2"), 4, QStringLiteral("2"));

    Log.clear();
    W->RefreshComPortList();
    // After a refresh but before the enumeration has read anything, Connect is disabled.
    EXPECT_FALSE(W->btnConnectDisconnect->isEnabled());
    W->StartEnumeration();
    ASSERT_TRUE(WaitEnumerationEnd());
    ExpectIdleAfterEnumeration();

    // "of 2" rather than "of 3": only the two ports with the maker's vendor are read, although
    // three are listed.
    EXPECT_EQ(ProgressTexts(),
              (QStringList{QStringLiteral("Loading Information..."), QStringLiteral("Loading Device 1 of 2..."),
                           QStringLiteral("Loading Device 2 of 2...")}));
    // The same progress is split by level: each Connecting line is logged at Trace and each
    // Connected line at Debug.
    const QStringList trace = Ours(LogTexts(TFmxLoggerLogLevel::Trace));
    const QStringList expectedTrace = {
        QStringLiteral("USB COM port count [3]"),
        QStringLiteral("#1 - ComPortName [") + first.PortName() + QStringLiteral("] ComPortDesc [") + Desc(first) + "]",
        QStringLiteral("#2 - ComPortName [") + otherVendor.PortName()
            + QStringLiteral("] ComPortDesc [USB\\VID_1234&PID_5740\\V1]"),
        QStringLiteral("#3 - ComPortName [") + second.PortName() + QStringLiteral("] ComPortDesc [") + Desc(second)
            + "]",
        QStringLiteral("EnumerateNextComPort Connecting to [") + first.PortName() + "]",
        QStringLiteral("EnumerateNextComPort Connecting to [") + second.PortName() + "]",
    };
    EXPECT_EQ(trace, expectedTrace);
    EXPECT_EQ(Ours(LogTexts(TFmxLoggerLogLevel::Debug)),
              (QStringList{QStringLiteral("EnumerateNextComPort Connected to [") + first.PortName() + "]",
                           QStringLiteral("EnumerateNextComPort Connected to [") + second.PortName() + "]"}));
    EXPECT_EQ(otherVendor.OpenCount(), 0);
    EXPECT_EQ(otherDriver.OpenCount(), 0);
    EXPECT_EQ(SelectorEntries(), (QStringList{QStringLiteral("ID 3 Morak Quad"), QStringLiteral("ID 4 Morak Small")}));
    EXPECT_TRUE(W->btnConnectDisconnect->isEnabled());

    // A vanished port loses its record at the next refresh.
    first.Unplug();
    W->RefreshComPortList();
    EXPECT_EQ(SelectorEntries(), QStringList{QStringLiteral("ID 4 Morak Small")});
    EXPECT_EQ(SharedDataList->Count(), 1);
    // The controller left listed is selected: Connect goes to it.
    EXPECT_TRUE(W->btnConnectDisconnect->isEnabled());
    EXPECT_TRUE(W->cmbComPorts->isEnabled());

    // The last controller gone: an empty selector, disabled.
    second.Unplug();
    W->RefreshComPortList();
    EXPECT_EQ(W->cmbComPorts->count(), 0);
    EXPECT_EQ(SharedDataList->Count(), 0);
    EXPECT_FALSE(W->cmbComPorts->isEnabled());
    EXPECT_FALSE(W->btnConnectDisconnect->isEnabled());
}

TEST_F(ConnectionTest, ConnectBindsTheSelectedRecordAndDisconnectKeepsIt)
{
    AddController(QStringLiteral("ttyACM0"), 42, QStringLiteral("1"));
    TVirtualController &small = AddController(QStringLiteral("ttyACM1"), 7, QStringLiteral("2"));
    // Set before the window exists, so the start-up enumeration reads 15 into the record, and the
    // bound control shows it later.
    small.SetValue(QStringLiteral("CURRENT_LIMIT"), QStringLiteral("15"));
    MakeWindow();
    ASSERT_TRUE(WaitEnumerationEnd());
    TSharedData *record = SharedDataList->GetObject(small.PortName());
    ASSERT_NE(record, nullptr);

    // Starting on About lets the test see the switch to Settings once the connection completes.
    W->SetActivePage(W->AboutTab);
    W->cmbComPorts->setCurrentIndex(1);
    EXPECT_TRUE(W->btnConnectDisconnect->isEnabled());
    Log.clear();
    W->btnConnectDisconnect->click();
    // The port is open; the window waits for the power-up discard on a timer,
    // with the choice held.
    ASSERT_TRUE(W->FSerialPort->Connected());
    EXPECT_EQ(W->FSerialPort->ComPort(), small.PortName());
    EXPECT_EQ(Ours(LogTexts(TFmxLoggerLogLevel::Trace)),
              QStringList{QStringLiteral("Connecting to [") + small.PortName() + "]"});
    EXPECT_TRUE(LogTexts(TFmxLoggerLogLevel::Debug).isEmpty());
    EXPECT_FALSE(W->btnConnectDisconnect->isEnabled());
    EXPECT_FALSE(W->cmbComPorts->isEnabled());
    EXPECT_EQ(W->ActivePage(), W->AboutTab);
    // Only the enumeration's GetInfo so far: the connect sends its own only after the discard.
    EXPECT_EQ(small.ReceivedLines(), QList<QByteArray>{"GetInfo"});
    // The button text changing to Disconnect marks the end of the wait; the page switch and the
    // bound controls are checked after it.
    ASSERT_TRUE(waitFor([&] { return W->btnConnectDisconnect->text() == QStringLiteral("Disconnect"); }));
    EXPECT_EQ(Ours(LogTexts(TFmxLoggerLogLevel::Debug)),
              QStringList{QStringLiteral("Connected to [") + small.PortName() + "]"});
    EXPECT_EQ(W->btnConnectDisconnect->text(), QStringLiteral("Disconnect"));
    EXPECT_TRUE(W->btnConnectDisconnect->isEnabled());
    EXPECT_FALSE(W->cmbComPorts->isEnabled());
    EXPECT_EQ(W->ActivePage(), W->SettingsTab);
    EXPECT_TRUE(W->txtCanId->isEnabled());
    EXPECT_EQ(W->btnUpgrade->text(), QStringLiteral("Check for Updates"));
    EXPECT_EQ(SharedDataList->Current(), record);
    // The bound controls show the record read by the enumeration.
    EXPECT_EQ(W->txtCanId->value(), 7);
    EXPECT_EQ(W->txtCurrentLimit->value(), 15);
    EXPECT_EQ(W->txtUniqueID->text(), small.UniqueId());

    // The controller is read again; its reply refills the selector, which
    // stays on this controller's entry, as do the pages.
    ASSERT_TRUE(waitFor([&] { return W->FLastCommand.isEmpty(); }));
    EXPECT_EQ(small.ReceivedLines(), (QList<QByteArray>{"GetInfo", "GetInfo"}));
    EXPECT_EQ(SelectorEntries(), (QStringList{QStringLiteral("ID 42 Morak Quad"), QStringLiteral("ID 7 Morak Small")}));
    EXPECT_EQ(W->cmbComPorts->currentIndex(), 1);
    EXPECT_EQ(SharedDataList->Current(), record);
    EXPECT_FALSE(W->cmbComPorts->isEnabled());
    EXPECT_EQ(W->txtCanId->value(), 7);
    EXPECT_EQ(W->txtUniqueID->text(), small.UniqueId());
    EXPECT_EQ(W->btnConnectDisconnect->text(), QStringLiteral("Disconnect"));

    // No enumeration starts while a port is open.
    W->StartEnumeration();
    EXPECT_FALSE(W->FEnumerationInProgress);
    EXPECT_EQ(W->cmbComPorts->count(), 2);
    EXPECT_TRUE(W->lblEnumerationMessage->isHidden());
    EXPECT_EQ(W->FSerialPort->ComPort(), small.PortName());

    // Connect while connected is refused.
    Log.clear();
    // The refusal names the selected record, index 1, through GetName.
    EXPECT_FALSE(W->ConnectComPort());
    EXPECT_EQ(
        Ours(LogTexts(TFmxLoggerLogLevel::Trace)),
        QStringList{QStringLiteral("Port [") + SharedDataList->GetName(1) + QStringLiteral("] already connected")});

    // A second click disconnects. Both records stay, the controls bound to the record are
    // disabled, and the selector is enabled again.
    W->btnConnectDisconnect->click();
    EXPECT_FALSE(W->FSerialPort->Connected());
    EXPECT_EQ(W->btnConnectDisconnect->text(), QStringLiteral("Connect"));
    EXPECT_TRUE(W->cmbComPorts->isEnabled());
    EXPECT_TRUE(W->btnConnectDisconnect->isEnabled());
    EXPECT_FALSE(W->txtCanId->isEnabled());
    EXPECT_EQ(SharedDataList->Count(), 2);

    // Connecting again to the same entry reuses the record and reads it anew.
    small.SetValue(QStringLiteral("CAN_ID"), QStringLiteral("9"));
    W->cmbComPorts->setCurrentIndex(1);
    W->btnConnectDisconnect->click();
    ASSERT_TRUE(W->FSerialPort->Connected());
    EXPECT_EQ(SharedDataList->GetObject(small.PortName()), record);
    ASSERT_TRUE(waitFor([&] { return W->FLastCommand.isEmpty(); }));
    EXPECT_EQ(record->CAN_ID(), 9);
    EXPECT_EQ(SelectorEntries().value(1), QStringLiteral("ID 9 Morak Small"));
    // Three opens: the start-up enumeration, the first connect and this one.
    EXPECT_EQ(small.OpenCount(), 3);
}

// The ports are a good one, a sysfs entry whose device node does not exist, a controller that
// never ends its reply, and a second good one. The two bad ports must be skipped without stopping
// the run.
TEST_F(ConnectionTest, SilentAndUnopenablePortsAreSkippedAndTheEnumerationEnds)
{
    TVirtualController &good1 = AddController(QStringLiteral("ttyACM0"), 42);
    TFakeSysfs::TEntry missing;
    missing.TtyName = QStringLiteral("ttyACM1");
    missing.Serial = QStringLiteral("GONE");
    // No such node exists under /dev, so opening this port fails.
    missing.DevName = QStringLiteral("korvane-no-such-port");
    ASSERT_TRUE(Sysfs.Add(missing));
    TVirtualController &silent = AddController(QStringLiteral("ttyACM2"), 5);
    // The controller answers but leaves out the closing EOR= line, so the enumeration waits until
    // its deadline.
    silent.SetOmitEor(true);
    TVirtualController &good2 = AddController(QStringLiteral("ttyACM3"), 17, QStringLiteral("2"));

    MakeWindow();
    // The long wait allows for the full deadline spent on the silent port.
    ASSERT_TRUE(WaitEnumerationEnd(30000));
    ExpectIdleAfterEnumeration();
    EXPECT_EQ(SelectorEntries(),
              (QStringList{QStringLiteral("ID 42 Morak Quad"), QStringLiteral("ID 17 Morak Small")}));
    EXPECT_EQ(SharedDataList->GetObject(silent.PortName()), nullptr);
    EXPECT_EQ(SharedDataList->GetObject(QStringLiteral("/dev/korvane-no-such-port")), nullptr);
    EXPECT_TRUE(W->btnConnectDisconnect->isEnabled());
    // The silent port was still opened once and asked once before it was skipped.
    for (TVirtualController *ctrl : {&good1, &silent, &good2}) {
        EXPECT_EQ(ctrl->OpenCount(), 1);
        EXPECT_EQ(ctrl->ReceivedLines(), QList<QByteArray>{"GetInfo"});
    }

    const QStringList errors = LogTexts(TFmxLoggerLogLevel::Error);
    // At least one line is required, so the number of error lines the failed open produces is left
    // open.
    EXPECT_TRUE(errors.filter(QStringLiteral("Communication error")).size() >= 1) << errors.join('\n').toStdString();
    EXPECT_EQ(errors.filter(QStringLiteral("No reply from [") + silent.PortName() + "]").size(), 1)
        << errors.join('\n').toStdString();
    // The operation queue is empty once the run is over.
    EXPECT_TRUE(W->FOpQueue->isEmpty());
}

TEST_F(ConnectionTest, AReplyAfterTheDeadlineDoesNotAdvanceTheEnumerationTwice)
{
    TVirtualController &late = AddController(QStringLiteral("ttyACM0"), 5);
    late.SetOmitEor(true);
    TVirtualController &next = AddController(QStringLiteral("ttyACM1"), 6);
    TVirtualController &last = AddController(QStringLiteral("ttyACM2"), 8);
    MakeWindow(); // opens the first port, and asks it after the power-up discard
    ASSERT_TRUE(W->FEnumerationInProgress);
    ASSERT_EQ(W->FSerialPort->ComPort(), late.PortName());
    // Waits until the GetInfo has arrived, so the deadline below falls during an unanswered
    // request.
    ASSERT_TRUE(waitFor([&] { return !late.ReceivedLines().isEmpty(); }));

    // The deadline passes; its close waits in the queue while the reply
    // finally closes.
    ASSERT_TRUE(W->FEnumerationWatchdog && W->FEnumerationWatchdog->isActive());
    // The watchdog is stopped and its slot called directly, so the timeout happens once and at a
    // known point. Stopping QueueTimer keeps the close queued by the timeout from running yet.
    W->FEnumerationWatchdog->stop();
    W->EnumerationWatchdogTimeout();
    W->QueueTimer->stop();
    // The late EOR completes the reply after the deadline. Memo1 shows it once the window has
    // processed it.
    late.Send("EOR=\r\n");
    ASSERT_TRUE(waitFor([&] { return W->Memo1->toPlainText().contains(QStringLiteral("EOR=")); }));
    // One queued operation, not two: the late reply did not add a second advance on top of the one
    // from the timeout.
    EXPECT_EQ(W->FOpQueue->size(), 1);

    // Once the queue runs again the enumeration moves on to the next two ports only, and each is
    // asked once. The late port gets no record.
    W->QueueTimer->start();
    ASSERT_TRUE(WaitEnumerationEnd());
    ExpectIdleAfterEnumeration();
    EXPECT_EQ(SelectorEntries(), (QStringList{QStringLiteral("ID 6 Morak Quad"), QStringLiteral("ID 8 Morak Quad")}));
    for (TVirtualController *ctrl : {&next, &last})
        EXPECT_EQ(ctrl->ReceivedLines(), QList<QByteArray>{"GetInfo"});
}

TEST_F(ConnectionTest, AConnectThatCannotOpenIsLoggedAsAnErrorAndLeavesTheWindowDisconnected)
{
    TVirtualController &ctrl = AddController(QStringLiteral("ttyACM0"), 12);
    MakeWindow();
    ASSERT_TRUE(WaitEnumerationEnd());
    ASSERT_EQ(W->cmbComPorts->currentIndex(), 0);
    const QString port = ctrl.PortName();
    ctrl.Unplug(); // the record stays until the next refresh

    Log.clear();
    // The port still has a record and is selected, but its node is gone, so the open fails and the
    // call returns false.
    EXPECT_FALSE(W->ConnectComPort());
    EXPECT_FALSE(W->FSerialPort->Connected());
    // The open raised before anything else of the connect ran.
    EXPECT_TRUE(Ours(LogTexts(TFmxLoggerLogLevel::Trace)).isEmpty())
        << Ours(LogTexts(TFmxLoggerLogLevel::Trace)).join('\n').toStdString();
    EXPECT_TRUE(Ours(LogTexts(TFmxLoggerLogLevel::Debug)).isEmpty());
    const QStringList errors = LogTexts(TFmxLoggerLogLevel::Error);
    // The logger writes an exception over several lines, all at Error.
    EXPECT_EQ(errors.filter(QStringLiteral("Communication error ")).size(), 1) << errors.join('\n').toStdString();
    // Every line logged during the failed connect is at Error level.
    EXPECT_EQ(Log.size(), errors.size());
    EXPECT_EQ(W->btnConnectDisconnect->text(), QStringLiteral("Connect"));
    EXPECT_FALSE(W->txtCanId->isEnabled());
    // The upgrade button keeps its text for the disconnected state.
    EXPECT_EQ(W->btnUpgrade->text(), QStringLiteral("Upgrade Firmware"));
    EXPECT_TRUE(W->FLastCommand.isEmpty());
    // A failed open does not remove the record; only a refresh does.
    EXPECT_NE(SharedDataList->GetObject(port), nullptr);
}

TEST_F(ConnectionTest, APortTheUserMayNotOpenIsNamedWithItsFixInTheLogAndABox)
{
    testsupport::TRecordingMessageBox boxes;
    TVirtualController &ctrl = AddController(QStringLiteral("ttyACM0"), 12);
    const QString port = ctrl.PortName();
    // Checks one permission failure: one log line and the newest box both name the port, the group
    // and the rules file. The log must also hold exactly one error line with the EACCES number.
    const auto expectAdvice = [&](const char *When) {
        SCOPED_TRACE(When);
        const QStringList errors = LogTexts(TFmxLoggerLogLevel::Error);
        const QStringList advice = errors.filter(QStringLiteral("No permission"));
        ASSERT_EQ(advice.size(), 1) << errors.join('\n').toStdString();
        for (const QString &text : {advice.first(), boxes.Last().Text}) {
            EXPECT_TRUE(text.contains(port)) << text.toStdString();
            EXPECT_TRUE(text.contains(QStringLiteral("dialout"))) << text.toStdString();
            EXPECT_TRUE(text.contains(QStringLiteral("70-korvane.rules"))) << text.toStdString();
        }
        EXPECT_EQ(boxes.Last().Title, QStringLiteral("Error!"));
        // %1 becomes the errno value, which is 13 for EACCES on Linux.
        EXPECT_EQ(errors.filter(QStringLiteral("Communication error %1: ").arg(EACCES)).size(), 1)
            << errors.join(QLatin1Char('\n')).toStdString();
    };

    MakeWindow();
    ASSERT_TRUE(WaitEnumerationEnd());
    ASSERT_EQ(SelectorEntries(), QStringList{QStringLiteral("ID 12 Morak Quad")});

    // Found by an enumeration (start-up, plugging in): skipped, with why.
    {
        // The block scope makes the destructor give access back before the next part runs.
        const TNoAccess denied(port);
        ASSERT_TRUE(denied.Denied()) << "cannot take the port away from this thread";
        W->RefreshComPortList();
        W->StartEnumeration();
        ASSERT_TRUE(WaitEnumerationEnd());
        // The message box may appear after the enumeration has ended, hence the wait for it.
        ASSERT_TRUE(waitFor([&] { return boxes.Count() == 1; }));
        expectAdvice("enumeration");
        // The only port was skipped, so the selector is empty.
        EXPECT_EQ(W->cmbComPorts->count(), 0);
    }

    // With access the controller is read; then Connect meets a port it may
    // no longer open.
    Log.clear();
    W->RefreshComPortList();
    W->StartEnumeration();
    ASSERT_TRUE(WaitEnumerationEnd());
    ASSERT_EQ(SelectorEntries(), QStringList{QStringLiteral("ID 12 Morak Quad")});
    EXPECT_TRUE(LogTexts(TFmxLoggerLogLevel::Error).isEmpty());
    {
        const TNoAccess denied(port);
        ASSERT_TRUE(denied.Denied());
        W->btnConnectDisconnect->click();
        EXPECT_FALSE(W->FSerialPort->Connected());
        // The box appears before click() returns, making two boxes in all.
        ASSERT_EQ(boxes.Count(), 2);
        expectAdvice("connect");
    }

    // A port that is simply gone is no permission matter.
    Log.clear();
    ctrl.Unplug();
    EXPECT_FALSE(W->ConnectComPort());
    // A missing node gives neither a box nor the permission advice.
    EXPECT_EQ(boxes.Count(), 2);
    EXPECT_TRUE(LogTexts(TFmxLoggerLogLevel::Error).filter(QStringLiteral("No permission")).isEmpty());
}

TEST_F(ConnectionTest, ConnectingShowsSettingsUnlessSettingsSystemInfoOrDebugIsShowing)
{
    TVirtualController &ctrl = AddController(QStringLiteral("ttyACM0"), 12);
    MakeWindow();
    ASSERT_TRUE(WaitEnumerationEnd());
    // The Debug tab is made visible so it can be one of the starting pages.
    W->MainTabControl->setTabVisible(W->MainTabControl->indexOf(W->DebugTab), true);
    struct TCase {
        QWidget *Before;
        QWidget *After;
    };
    // About and Firmware lead to Settings. Settings, SystemInfo and Debug stay where they are.
    const TCase cases[] = {
        {W->AboutTab, W->SettingsTab},        {W->FirmwareTab, W->SettingsTab}, {W->SettingsTab, W->SettingsTab},
        {W->SystemInfoTab, W->SystemInfoTab}, {W->DebugTab, W->DebugTab},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Before->objectName().toStdString());
        W->SetActivePage(c.Before);
        ASSERT_EQ(W->ActivePage(), c.Before);
        // Index 0 is selected again before each connect.
        W->cmbComPorts->setCurrentIndex(0);
        ASSERT_TRUE(W->ConnectComPort());
        ASSERT_TRUE(waitFor([&] { return W->FLastCommand.isEmpty(); }));
        EXPECT_EQ(W->ActivePage(), c.After);
        // Disconnecting is needed because the next case's connect would be refused while a port is
        // open.
        ASSERT_TRUE(W->DisconnectComPort());
    }
    // One open from the start-up enumeration plus one per case: 1 + 5 = 6.
    EXPECT_EQ(ctrl.OpenCount(), 1 + static_cast<int>(std::size(cases)));
}
