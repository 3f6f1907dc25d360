#pragma once
// The real main window, offscreen, over a fake sysfs tree that SYSFS_PATH
// points at (empty until controllers are added: no hardware), with its log
// lines recorded (level and text without the time stamp).
#include <gtest/gtest.h>

#include <QDir>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <utility>

#include "app/uFrmMain.h"
#include "firmware/uDfuTransport.h"
#include "protocol/uSharedData.h"
#include "sim/uFakeSysfs.h"
#include "sim/uVirtualController.h"
#include "support/WaitFor.h"

namespace testsupport {

struct TLogLine {
    TFmxLoggerLogLevel Level;
    QString Text;
    QString Label; // the progress label's text when the line was logged, empty while hidden
};

class TWindowFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Sysfs.IsValid());
        ASSERT_TRUE(QDir(Sysfs.Root()).mkpath(QStringLiteral("class/tty")));
        qputenv("SYSFS_PATH", Sysfs.Root().toLocal8Bit());
        // The window's DFU device check sees only the devices a test plugs in.
        DfuTransports::SetLibusbEnabled(false);
    }
    void TearDown() override
    {
        W.reset();
        EXPECT_EQ(SharedDataList, nullptr);
    }

    // Builds the window (its start-up enumerates what the tree lists) and
    // records its log from then on.
    void MakeWindow()
    {
        W = std::make_unique<TfrmMain>();
        HookLog();
    }
    void HookLog()
    {
        auto previous = W->FLogger->OnUpdate;
        W->FLogger->OnUpdate = [this, previous](const QString &LogText, TFmxLoggerLogLevel Level) {
            const qsizetype at = LogText.indexOf(QStringLiteral(" - "));
            const bool shown = !W->lblEnumerationMessage->isHidden();
            Log.append(
                {Level, at < 0 ? LogText : LogText.mid(at + 3), shown ? W->lblEnumerationMessage->text() : QString()});
            if (previous)
                previous(LogText, Level);
        };
    }

    // A virtual controller registered in the tree under TtyName.
    TVirtualController &AddController(const QString &TtyName, int CanId,
                                      const QString &HardwareType = QStringLiteral("1"))
    {
        TVirtualController::TOptions options;
        options.CanId = CanId;
        options.HardwareType = HardwareType;
        Controllers.push_back(std::make_unique<TVirtualController>(options));
        TVirtualController &ctrl = *Controllers.back();
        EXPECT_TRUE(ctrl.IsValid());
        EXPECT_TRUE(ctrl.RegisterInSysfs(Sysfs, TtyName));
        return ctrl;
    }

    bool WaitEnumerationEnd(int TimeoutMs = 15000)
    {
        return waitFor([this] { return !W->FEnumerationInProgress; }, TimeoutMs);
    }

    QStringList SelectorEntries() const
    {
        QStringList entries;
        for (int i = 0; i < W->cmbComPorts->count(); ++i)
            entries << W->cmbComPorts->itemText(i);
        return entries;
    }

    QStringList LogTexts(TFmxLoggerLogLevel Level) const
    {
        QStringList texts;
        for (const TLogLine &line : Log)
            if (line.Level == Level)
                texts << line.Text;
        return texts;
    }

    // The distinct progress texts shown while lines were logged, in order.
    QStringList ProgressTexts() const
    {
        QStringList texts;
        for (const TLogLine &line : Log)
            if (!line.Label.isEmpty() && (texts.isEmpty() || texts.last() != line.Label))
                texts << line.Label;
        return texts;
    }

    // Hands a packet to the window as the receive thread would.
    void Deliver(const QByteArray &Packet)
    {
        QByteArray data = Packet;
        bool handled = false;
        W->HandleReceivedPacket(data, handled);
    }

    TFakeSysfs Sysfs;
    std::vector<std::unique_ptr<TVirtualController>> Controllers;
    std::unique_ptr<TfrmMain> W;
    QList<TLogLine> Log;
};

} // namespace testsupport
