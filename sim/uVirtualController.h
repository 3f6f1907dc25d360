#pragma once
// A controller in normal mode, behind a pseudo-terminal: the slave side is
// the port the application opens (PortName), the master side belongs to a
// thread that answers the line protocol.
//
// Commands (each line ends in CR LF; a lone CR or LF also ends a line):
//   GetInfo            -> the 51 "NAME=value" lines in property order, "EOR="
//   Write_NAME value   -> "EOR=" or "EOR=<reason>"; reasons:
//                         "Unknown setting", "Read-only setting",
//                         "Missing value", "Invalid value",
//                         "Value out of range" (CAN_ID 0..63,
//                         CURRENT_LIMIT 0..20, S_CURVE_SENSITIVITY 0..8)
//   FlashLED 1|0       -> LED on/off, no reply
//   format             -> all settings back to factory values, no reply
//   switchtodfu        -> DfuRequested() turns true, OnSwitchToDfu runs, no reply
//   anything else      -> "EOR=Unknown command"
// Values travel as "1"/"0" (Booleans), decimal integers and numbers with a
// point as decimal separator.
//
// The master-side thread also writes the fake sysfs entry of its port
// (RegisterInSysfs) and notices each open of the slave (OpenCount; the
// power-up noise knob sends bytes right after an open).
#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "device/uUniqueFd.h"

class TFakeSysfs;

class TVirtualController {
public:
    struct TOptions {
        QString HardwareType = QStringLiteral("1"); // "1" quad, "2" small
        int CanId = 42;
        QString UniqueId; // empty: a generated one, unique per instance
        QString FirmwareVersion = QStringLiteral("1.2.0");
        QString HardwareVersion = QStringLiteral("1");
        QString ProtocolVersion = QStringLiteral("1");
    };

    TVirtualController();
    explicit TVirtualController(const TOptions &Options);
    ~TVirtualController();
    TVirtualController(const TVirtualController &) = delete;
    TVirtualController &operator=(const TVirtualController &) = delete;

    // False when no pseudo-terminal could be made.
    bool IsValid() const { return FMaster.Valid() || FUnplugged; }
    // The slave path, e.g. /dev/pts/7.
    QString PortName() const { return FPortName; }
    // The slave path below /dev ("pts/7"): the DEVNAME= of its sysfs entry,
    // so that "/dev/" + DEVNAME is the port name.
    QString DevName() const;
    QString UniqueId() const;

    // The 51 property names in order, and which of them Write_ accepts.
    static const QStringList &PropertyNames();
    static bool IsWritable(const QString &Name);
    // Factory value of a writable setting (CAN ID 42).
    static QString FactoryValue(const QString &Name);

    QString Value(const QString &Name) const;
    // Sets a value directly, without checks.
    void SetValue(const QString &Name, const QString &Value);

    // What the application sent: every byte, and the command lines without
    // their line ends, in order. Thread-safe.
    QByteArray ReceivedBytes() const;
    QList<QByteArray> ReceivedLines() const;
    void ClearReceived();
    // Blocks (without an event loop) until at least Count lines arrived.
    bool WaitForLines(int Count, int TimeoutMs) const;

    int OpenCount() const { return FOpenCount.load(); }
    // The port's own line settings (the slave's termios, as raw bytes; read
    // through the master side, so it works while the port is held open).
    // Empty once unplugged.
    QByteArray PortSettings() const;
    // How many times the power-up noise went out.
    int NoiseWrites() const { return FNoiseWrites.load(); }
    bool LedOn() const { return FLedOn.load(); }
    int FormatCount() const { return FFormatCount.load(); }
    bool DfuRequested() const { return FDfuRequested.load(); }
    // Runs on the controller's thread when switchtodfu arrives; it may call
    // nothing of this object but the getters (Unplug from there would
    // deadlock; use UnplugOnDfu for that).
    std::function<void()> OnSwitchToDfu;
    // Unplug by itself after switchtodfu (as the real device restarts).
    void SetUnplugOnDfu(bool Value) { FUnplugOnDfu = Value; }

    // Fault knobs.
    // Replies go out in pieces of Bytes (0: whole), GapMs apart.
    void SetChunkSize(int Bytes, int GapMs = 2);
    void SetReplyDelayMs(int Ms) { FReplyDelayMs = Ms; }
    void SetOmitEor(bool Value) { FOmitEor = Value; }
    // After every open of the port, sends Noise every 20 ms for DurationMs.
    void SetPowerUpNoise(const QByteArray &Noise, int DurationMs = 200);
    // Write_ of Name answers "EOR=<Reason>" (empty Reason: normal again).
    void SetRefusal(const QString &Name, const QString &Reason);
    // Whether Write_CAN_ID refuses a value outside 0..63 (on by default, as
    // the controller checks; off: any integer is stored, e.g. the test
    // values' 123).
    void SetCanIdRangeCheck(bool Value) { FCanIdRangeCheck = Value; }
    // Write_ of Name answers "EOR=" but keeps the old value.
    void SetKeepSetting(const QString &Name, bool Keep = true);
    // The next reply stops after Bytes bytes and the device vanishes
    // (-1: off).
    void SetUnplugAfterBytes(int Bytes) { FUnplugAfterBytes = Bytes; }

    // While locked, a new open of the port fails (EIO, for root too), as a
    // port that is not usable yet; opens made before stay usable.
    bool SetPortLocked(bool Locked);

    // Bytes from the device, sent by the controller's thread now.
    void Send(const QByteArray &Bytes);

    // The device vanishes: the master side closes (the application's reads
    // fail), the sysfs entry goes. Idempotent.
    void Unplug();
    bool Unplugged() const { return FUnplugged.load(); }

    // Writes the sysfs entry of this port (tty name TtyName, USB serial
    // Serial, or the unique ID when empty); Unplug removes it again.
    bool RegisterInSysfs(TFakeSysfs &Sysfs, const QString &TtyName, const QString &Serial = {});

private:
    void Run();
    void HandleLine(const QByteArray &Line);
    QByteArray WriteReply(const QString &Name, const QString &Value);
    // Sends bytes with the chunk, delay and unplug knobs; false when the
    // device vanished or stops.
    bool Reply(const QByteArray &Bytes);
    bool WriteAll(const char *Data, qsizetype Size);
    bool WaitMs(int Ms); // false when asked to stop
    void CloseDevice();
    void ResetToFactory();

    TUniqueFd FMaster;
    TUniqueFd FSlave; // kept open so the terminal lives between opens
    TUniqueFd FWake;
    TUniqueFd FInotify;
    QString FPortName;
    std::thread FThread;
    std::atomic<bool> FStop{false};
    std::atomic<bool> FUnplugged{false};

    mutable std::mutex FLock; // values, log, knobs below
    QMap<QString, QString> FValues;
    QByteArray FReceived;
    QList<QByteArray> FLines;
    QMap<QString, QString> FRefusals;
    QStringList FKept;
    QByteArray FNoise;
    int FNoiseDurationMs = 0;
    QByteArray FOutgoing;
    TFakeSysfs *FSysfs = nullptr;
    QString FSysfsName;

    std::atomic<int> FOpenCount{0};
    std::atomic<int> FNoiseWrites{0};
    std::atomic<bool> FLedOn{false};
    std::atomic<int> FFormatCount{0};
    std::atomic<bool> FDfuRequested{false};
    std::atomic<bool> FUnplugOnDfu{false};
    std::atomic<bool> FCanIdRangeCheck{true};
    std::atomic<int> FChunkSize{0};
    std::atomic<int> FChunkGapMs{2};
    std::atomic<int> FReplyDelayMs{0};
    std::atomic<bool> FOmitEor{false};
    std::atomic<int> FUnplugAfterBytes{-1};
};
