#pragma once
// The serial port component: owns one TBlockSerial, a receive thread that
// hands every chunk of received bytes to the main thread, and a lock that
// serialises every call into the serial object between the two threads.
//
// Threading contract:
// - Constructor, destructor, every setter and SendData run on the main thread.
// - OnReceivePacketInThread runs on the receive thread; OnReceivePacket runs on
//   the main thread while the receive thread waits for it to return (the
//   receive thread does not read meanwhile, so chunks arrive in order and
//   never two at once).
// - The handlers may call SendData and process events. They must never close
//   the port (Connected = false, a new ComPort or a new line setting): closing
//   waits for the receive thread, which waits for the handler. Defer it.
#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <mutex>

#include "device/uBlockSerial.h"

// Handler of a received chunk: the bytes (modifiable) and a flag that an
// in-thread handler sets to keep the chunk from the main-thread handler.
using TACVirtualLinkReceiveEvent = std::function<void(QByteArray &RawData, bool &Handled)>;

class TACSerialPort;

// Reads chunks while the port is open and hands them over. Created and owned
// by TACSerialPort; exists only while connected.
class TACSerialPortReceiveThread {
public:
    explicit TACSerialPortReceiveThread(TACSerialPort *AOwner);
    ~TACSerialPortReceiveThread();
    TACSerialPortReceiveThread(const TACSerialPortReceiveThread &) = delete;
    TACSerialPortReceiveThread &operator=(const TACSerialPortReceiveThread &) = delete;

    // While true, chunks are read and dropped.
    bool IgnoreBuffer() const;
    void SetIgnoreBuffer(bool Value);

    bool ThreadExited() const;

    void Start();
    // Asks the loop to end and wakes it from its wait for data.
    void Terminate();
    bool Terminated() const;
    // Joins the thread; call after Terminate. Serves pending hand-offs to the
    // main thread while it waits.
    void WaitFor();
    // From now on pending hand-offs are answered without running the
    // handler (used while the owner is destroyed).
    void DropHandOffs();
    // Main thread, from inside the handler: the thread may go on reading
    // while the handler still runs (see TACSerialPort::ReleaseHandOff).
    void ReleaseHandOff();

private:
    friend class TACSerialPort;
    struct TState;
    void Execute(TState *St);
    void DoReceivePacketInThread(bool &Handled);
    void DoReceivePacket();
    // Runs DoReceivePacket on the main thread and blocks until it returned.
    // Returns false when the hand-off was dropped because the owner stops.
    bool HandOff();

    TACSerialPort *FOwner;
    QByteArray FDataBuffer;
    std::shared_ptr<TState> FState;
};

class TACSerialPort : public QObject {
    Q_OBJECT
public:
    explicit TACSerialPort(QObject *AOwner = nullptr);
    ~TACSerialPort() override;

    QString ComPort() const;
    // A different name (exact comparison) is stored; when connected the port
    // is closed and the new one opened (with its 500 ms discard).
    void SetComPort(const QString &Value);

    bool Connected() const;
    // true: opens ComPort (throws ESynaSerError "Communication error %d: %s" on
    // failure, Connected stays false), starts the receive thread and blocks
    // 500 ms while it drops whatever arrives. false: stops the thread and
    // closes the port; never throws. Setting the current value does nothing.
    void SetConnected(bool Value);

    // The parts of SetConnected(true), for a caller that must not block:
    // OpenDiscarding opens ComPort and starts the receive thread, which drops
    // whatever arrives until EndDiscard (call it IgnoreAfterOpenMs later,
    // from a timer); throws as SetConnected(true) does.
    void OpenDiscarding();
    void EndDiscard();
    // Opened and still dropping what arrives.
    bool Discarding() const { return FReceiveThread && FReceiveThread->IgnoreBuffer(); }

    // Writes all bytes while connected (throws on write failure; the port
    // stays open). Does nothing while not connected.
    void SendData(const QByteArray &RawData);

    // Line settings: stored only (the port keeps its driver's settings); a
    // different value while connected reopens the port.
    int BaudRate() const { return FBaudRate; }
    void SetBaudRate(int Value);
    int Bits() const { return FBits; }
    void SetBits(int Value);
    char Parity() const { return FParity; }
    void SetParity(char Value);
    int StopBit() const { return FStopBit; }
    void SetStopBit(int Value);
    bool SoftFlow() const { return FSoftFlow; }
    void SetSoftFlow(bool Value);
    bool HardFlow() const { return FHardFlow; }
    void SetHardFlow(bool Value);

    // True while the port is being closed (its receive thread joined). A
    // handler served meanwhile must not open a port: SetConnected(true)
    // throws then.
    bool Closing() const { return FClosing > 0; }

    // True while a receive thread exists and has not ended (a read error, for
    // example an unplugged device, ends it while Connected stays true).
    bool ReceiveThreadRunning() const;

    // Called from inside OnReceivePacket when the handler is about to wait
    // for something other than the port (a box waiting for the user): the
    // receive thread stops waiting for the handler and goes on reading, and
    // the next chunks are handed over as usual, so they run nested in the
    // waiting handler. Does nothing outside a handler.
    void ReleaseHandOff();

    TACVirtualLinkReceiveEvent OnReceivePacket; // main thread
    TACVirtualLinkReceiveEvent OnReceivePacketInThread; // receive thread

    // USB CDC serial ports of the system, one line "port name=device instance
    // path" each, for example "/dev/ttyACM0=USB\VID_0483&PID_5740\A1" (on
    // Windows "COM5=USB\VID_0483&PID_5740\A1"). Appends to PortList and returns
    // its count after the call.
    static int GetComPortList(QStringList &PortList);
    static QStringList GetComPortList();

    // What to tell the user when Port could not be opened because the user
    // may not use it (TBlockSerial::IsAccessDenied): the port and the fix.
    static QString AccessDeniedAdvice(const QString &Port);

    // Time the connect sequence drops input after opening.
    static constexpr int IgnoreAfterOpenMs = 500;

private:
    friend class TACSerialPortReceiveThread;
    bool Reconnect();
    void InternalDisconnect(bool ClosePort);
    void SerialStatus(TBlockSerial *Sender, THookSerialReason Reason, const QString &Value);

    std::unique_ptr<TBlockSerial> FSerialPort;
    bool FConnected = false;
    QString FComPort;
    mutable std::mutex FLock;
    int FBaudRate = 9600;
    int FBits = 8;
    char FParity = 'N';
    int FStopBit = 0;
    bool FSoftFlow = false;
    bool FHardFlow = false;
    std::unique_ptr<TACSerialPortReceiveThread> FReceiveThread;
    bool FDestroying = false;
    int FClosing = 0; // closes on the stack
};
