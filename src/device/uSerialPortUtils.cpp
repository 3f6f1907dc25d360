#include "device/uSerialPortUtils.h"

#include "device/uComPortDiscovery.h"

#include <QMetaObject>
#include <QPointer>
#include <QScopeGuard>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <stdexcept>
#include <thread>

#if defined(__linux__)
#include <pthread.h>
#endif

// Everything the receive thread and its hand-off share. The thread function
// and queued hand-off requests hold it by shared pointer, so it outlives the
// thread object when a disconnect cannot wait (see WaitFor).
struct TACSerialPortReceiveThread::TState {
    std::mutex M;
    std::condition_variable CV;
    // Hand-off of one chunk to the main thread.
    quint64 Seq = 0;
    bool Pending = false; // the thread waits for the main thread
    bool Started = false; // the handler of hand-off Seq has been started
    int InService = 0; // handlers running on the main thread (nested when released)
    bool Done = false; // the handler returned, or released the thread
    bool Dropped = false; // the hand-off was answered without the handler
    std::exception_ptr Error;
    bool Exited = false;
    bool DropAll = false; // answer hand-offs without running the handler

    std::atomic<bool> Terminated{false};
    std::atomic<bool> IgnoreBuffer{false};
    std::atomic<bool> ThreadExited{false};
    QByteArray DataBuffer;
    std::thread Thread;
    std::function<void()> Work; // DoReceivePacket of the owning thread object
};

namespace {

// Runs hand-off Seq on the calling (main) thread, if it is still pending.
// St is held for the whole call: the handler may close the port, which
// destroys the thread object and, once the thread has ended, its state.
template <typename TStatePtr>
void ServeHandOff(TStatePtr St, quint64 Seq)
{
    std::unique_lock l(St->M);
    if (!St->Pending || St->Started || St->Done || St->Dropped || St->Seq != Seq)
        return;
    St->Started = true;
    ++St->InService;
    auto work = St->Work;
    l.unlock();
    std::exception_ptr error;
    try {
        if (work)
            work();
    } catch (...) {
        error = std::current_exception();
    }
    l.lock();
    --St->InService;
    // A released hand-off was answered already; the thread has moved on.
    if (St->Seq == Seq && !St->Done && !St->Dropped) {
        St->Done = true;
        St->Error = error;
        St->CV.notify_all();
    }
}

void NameThisThread()
{
#if defined(__linux__)
    // Linux keeps 15 characters of a thread name.
    pthread_setname_np(pthread_self(), "COM Receive Thr");
#endif
}

} // namespace

// ---------------------------------------------------------------------------
// TACSerialPortReceiveThread

TACSerialPortReceiveThread::TACSerialPortReceiveThread(TACSerialPort *AOwner)
    : FOwner(AOwner), FState(std::make_shared<TState>())
{
}

TACSerialPortReceiveThread::~TACSerialPortReceiveThread()
{
    if (FState && FState->Thread.joinable()) {
        Terminate();
        WaitFor();
    }
}

bool TACSerialPortReceiveThread::IgnoreBuffer() const
{
    return FState->IgnoreBuffer.load();
}

void TACSerialPortReceiveThread::SetIgnoreBuffer(bool Value)
{
    FState->IgnoreBuffer = Value;
}

bool TACSerialPortReceiveThread::ThreadExited() const
{
    return FState->ThreadExited.load();
}

void TACSerialPortReceiveThread::DropHandOffs()
{
    std::lock_guard l(FState->M);
    FState->DropAll = true;
}

void TACSerialPortReceiveThread::ReleaseHandOff()
{
    TState *st = FState.get();
    std::lock_guard l(st->M);
    if (st->Pending && st->Started && !st->Done && !st->Dropped) {
        st->Done = true;
        st->CV.notify_all();
    }
}

bool TACSerialPortReceiveThread::Terminated() const
{
    return FState->Terminated.load();
}

void TACSerialPortReceiveThread::Start()
{
    FState->Work = [this] { DoReceivePacket(); };
    // The thread keeps the state alive: a disconnect from inside the handler
    // lets it run out on its own (see WaitFor).
    FState->Thread = std::thread([this, keep = FState] { Execute(keep.get()); });
}

void TACSerialPortReceiveThread::Terminate()
{
    FState->Terminated = true;
    if (FOwner && FOwner->FSerialPort)
        FOwner->FSerialPort->CancelWait();
}

void TACSerialPortReceiveThread::DoReceivePacketInThread(bool &Handled)
{
    if (FOwner && !FState->IgnoreBuffer && FOwner->OnReceivePacketInThread)
        FOwner->OnReceivePacketInThread(FState->DataBuffer, Handled);
}

void TACSerialPortReceiveThread::DoReceivePacket()
{
    if (FOwner && !FState->IgnoreBuffer && FOwner->OnReceivePacket) {
        bool handled = false;
        // The handler gets its own copy: it may process events, and the
        // buffer must not change under it.
        QByteArray data = FState->DataBuffer;
        FOwner->OnReceivePacket(data, handled);
    }
}

bool TACSerialPortReceiveThread::HandOff()
{
    TState *st = FState.get();
    quint64 seq;
    {
        std::lock_guard l(st->M);
        if (st->DropAll)
            return false;
        seq = ++st->Seq;
        st->Pending = true;
        st->Started = false;
        st->Done = false;
        st->Dropped = false;
        st->Error = nullptr;
        st->CV.notify_all();
    }
    // The request may outlive this thread object (a disconnect served it
    // already); it then finds nothing pending and does nothing.
    QPointer<TACSerialPort> owner(FOwner);
    QMetaObject::invokeMethod(
        FOwner,
        [owner, st, seq] {
            if (owner && owner->FReceiveThread && owner->FReceiveThread->FState.get() == st)
                ServeHandOff(owner->FReceiveThread->FState, seq);
        },
        Qt::QueuedConnection);
    std::unique_lock l(st->M);
    st->CV.wait(l, [st] { return st->Done || st->Dropped; });
    st->Pending = false;
    const bool delivered = st->Done;
    std::exception_ptr error = st->Error;
    st->Error = nullptr;
    l.unlock();
    if (error)
        std::rethrow_exception(error);
    return delivered;
}

void TACSerialPortReceiveThread::Execute(TState *st)
{
    NameThisThread();
    TBlockSerial *serial = FOwner->FSerialPort.get();
    try {
        while (!st->Terminated) {
            int waiting;
            {
                std::lock_guard l(FOwner->FLock);
                waiting = serial->WaitingDataEx();
            }
            if (waiting <= 0) {
                // Nothing waiting: sleep until data comes (or 100 ms pass, or
                // a disconnect wakes us), not a fixed time.
                serial->CanRead(100);
                continue;
            }
            bool ignore;
            {
                std::lock_guard l(FOwner->FLock);
                st->DataBuffer = serial->RecvPacket(serial->AtTimeout);
                // Taken under the lock: the connect sequence purges the input
                // and clears the flag under the same lock, so a chunk read
                // while input was being dropped is never delivered.
                ignore = st->IgnoreBuffer;
            }
            if (st->DataBuffer.isEmpty() || ignore)
                continue;
            bool handled = false;
            DoReceivePacketInThread(handled);
            if (!handled)
                HandOff();
        }
    } catch (...) {
        // A read error (device gone, time-out) or an exception that escaped
        // a handler ends the thread without a report; the owner closes later.
    }
    std::lock_guard l(st->M);
    st->ThreadExited = true;
    st->Exited = true;
    st->CV.notify_all();
}

void TACSerialPortReceiveThread::WaitFor()
{
    const std::shared_ptr<TState> keep = FState;
    TState *st = keep.get();
    if (!st->Thread.joinable())
        return;
    for (;;) {
        std::unique_lock l(st->M);
        if (st->InService > 0) {
            // Called from inside the main-thread handler. From now on no
            // hand-off waits for this thread: answer a new one, and any
            // later one, without the handler.
            st->DropAll = true;
            if (st->Pending && !st->Started && !st->Done && !st->Dropped) {
                st->Dropped = true;
                st->CV.notify_all();
            }
            if (st->Pending && st->Started && !st->Done && !st->Dropped) {
                // The thread waits for that handler to return, so it cannot
                // be joined here. It ends by itself once the handler
                // returns (termination was requested first); let it go,
                // with the state it needs. Only the state is touched after
                // the handler returned, and the thread holds its own
                // reference to it.
                st->Thread.detach();
                return;
            }
            // The handler released it: it runs on its own and ends soon,
            // waiting for nothing of ours.
            st->CV.wait(l, [st] { return st->Exited; });
            break;
        }
        st->CV.wait_for(l, std::chrono::milliseconds(20),
                        [st] { return st->Exited || (st->Pending && !st->Started && !st->Done && !st->Dropped); });
        if (st->Exited)
            break;
        if (st->Pending && !st->Started && !st->Done && !st->Dropped) {
            if (st->DropAll) {
                st->Dropped = true;
                st->CV.notify_all();
                continue;
            }
            const quint64 seq = st->Seq;
            l.unlock();
            ServeHandOff(keep, seq);
        }
    }
    // A close nested in this wait (from inside a handler it served) may have
    // let the thread go already: it ends on its own, and is never joined.
    if (st->Thread.joinable())
        st->Thread.join();
}

// ---------------------------------------------------------------------------
// TACSerialPort

TACSerialPort::TACSerialPort(QObject *AOwner) : QObject(AOwner), FSerialPort(std::make_unique<TBlockSerial>())
{
    FSerialPort->RaiseExcept = true;
    FSerialPort->AtTimeout = 1000;
    FSerialPort->OnStatus = [this](TBlockSerial *Sender, THookSerialReason Reason, const QString &Value) {
        SerialStatus(Sender, Reason, Value);
    };
}

TACSerialPort::~TACSerialPort()
{
    FDestroying = true;
    InternalDisconnect(true);
}

QString TACSerialPort::ComPort() const
{
    return FComPort;
}

void TACSerialPort::SetComPort(const QString &Value)
{
    if (Value == FComPort)
        return;
    FComPort = Value;
    if (FConnected) {
        SetConnected(false);
        SetConnected(true);
    }
}

bool TACSerialPort::Connected() const
{
    return FConnected;
}

void TACSerialPort::SetConnected(bool Value)
{
    if (Value == FConnected)
        return;
    if (!Value) {
        InternalDisconnect(true);
        return;
    }
    OpenDiscarding();
    std::this_thread::sleep_for(std::chrono::milliseconds(IgnoreAfterOpenMs));
    EndDiscard();
}

void TACSerialPort::OpenDiscarding()
{
    if (FConnected)
        return;
    // A handler served while a close waits for the receive thread must not
    // open the port: the close would then tear down the new thread.
    if (FClosing > 0)
        throw std::runtime_error("TACSerialPort: the port cannot be opened while it is being closed");
    {
        std::lock_guard l(FLock);
        FSerialPort->Connect(FComPort); // raises; Connected stays false
    }
    InternalDisconnect(false);
    if (FReceiveThread)
        throw std::runtime_error("TACSerialPort Race Condition Detected!");
    FSerialPort->ResetCancel();
    FReceiveThread = std::make_unique<TACSerialPortReceiveThread>(this);
    FReceiveThread->SetIgnoreBuffer(true);
    FReceiveThread->Start();
}

void TACSerialPort::EndDiscard()
{
    // Drop what is still queued from the discard period before delivery
    // starts; the thread reads the flag under this lock too.
    std::lock_guard l(FLock);
    if (!FConnected || !FReceiveThread)
        return;
    FSerialPort->PurgeInput();
    FReceiveThread->SetIgnoreBuffer(false);
}

void TACSerialPort::SendData(const QByteArray &RawData)
{
    if (!FConnected)
        return;
    std::lock_guard l(FLock);
    FSerialPort->SendString(RawData);
}

bool TACSerialPort::Reconnect()
{
    if (!FConnected)
        return false;
    SetConnected(false);
    SetConnected(true);
    return FConnected;
}

void TACSerialPort::SetBaudRate(int Value)
{
    if (Value == FBaudRate)
        return;
    FBaudRate = Value;
    Reconnect();
}

void TACSerialPort::SetBits(int Value)
{
    if (Value == FBits)
        return;
    FBits = Value;
    Reconnect();
}

void TACSerialPort::SetParity(char Value)
{
    if (Value == FParity)
        return;
    FParity = Value;
    Reconnect();
}

void TACSerialPort::SetStopBit(int Value)
{
    if (Value == FStopBit)
        return;
    FStopBit = Value;
    Reconnect();
}

void TACSerialPort::SetSoftFlow(bool Value)
{
    if (Value == FSoftFlow)
        return;
    FSoftFlow = Value;
    Reconnect();
}

void TACSerialPort::SetHardFlow(bool Value)
{
    if (Value == FHardFlow)
        return;
    FHardFlow = Value;
    Reconnect();
}

bool TACSerialPort::ReceiveThreadRunning() const
{
    return FReceiveThread && !FReceiveThread->ThreadExited();
}

void TACSerialPort::ReleaseHandOff()
{
    if (FReceiveThread)
        FReceiveThread->ReleaseHandOff();
}

void TACSerialPort::InternalDisconnect(bool ClosePort)
{
    ++FClosing;
    const auto closed = qScopeGuard([this] { --FClosing; });
    if (FReceiveThread) {
        std::lock_guard l(FLock);
        FReceiveThread->Terminate();
    }
    if (ClosePort) {
        std::lock_guard l(FLock);
        const bool raise = FSerialPort->RaiseExcept;
        FSerialPort->RaiseExcept = false;
        try {
            FSerialPort->CloseSocket();
        } catch (...) {
        }
        FSerialPort->RaiseExcept = raise;
    }
    if (FReceiveThread) {
        if (FDestroying)
            FReceiveThread->DropHandOffs();
        FReceiveThread->WaitFor();
        FReceiveThread.reset();
    }
}

void TACSerialPort::SerialStatus(TBlockSerial *, THookSerialReason Reason, const QString &)
{
    if (Reason == HR_Connect)
        FConnected = true;
    else if (Reason == HR_SerialClose)
        FConnected = false;
}

QString TACSerialPort::AccessDeniedAdvice(const QString &Port)
{
    return QStringLiteral("No permission to open the controller's port %1. Add your user to the dialout group "
                          "(sudo usermod -aG dialout $USER, then log out and back in), or install the udev rule "
                          "70-korvane.rules that comes with the package (then plug the controller in again).")
        .arg(Port);
}

int TACSerialPort::GetComPortList(QStringList &PortList)
{
    TComPortDiscovery::AppendUsbSerialPorts(PortList);
    return static_cast<int>(PortList.size());
}

QStringList TACSerialPort::GetComPortList()
{
    QStringList list;
    GetComPortList(list);
    return list;
}
