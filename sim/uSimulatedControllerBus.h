#pragma once
// Virtual controllers on a simulated USB bus, as morak-sim runs them: each is
// a device folder with its tty entry, plugged and unplugged in the bus's
// order. A controller told switchtodfu (or sent "dfu PORT") leaves the bus
// about 200 ms later, and about 500 ms after that a simulated STM32
// bootloader with the same serial arrives (0483:DF11, bcdDevice 2200, its
// ep0 socket served by TEp0Server) holding the controller's firmware image.
// When the bootloader leaves DFU mode it leaves the bus, and the controller
// comes back with its settings; its FIRMWARE_VERSION is then the text after
// "KORVANE-FW-VERSION:" in the flash image, up to the first NUL (unchanged
// when the image holds no such text, or only unprintable bytes there).
//
// Lives on a thread with an event loop (the timers and the controllers'
// switchtodfu callbacks run there; a controller's tty entry is made there
// TtyDelayMs after its device folder).
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "sim/uSimulatedUsbBus.h"
#include "sim/uVirtualController.h"

class TEp0Server;
class TSimulatedBootloader;

class TSimulatedControllerBus : public QObject {
public:
    // The start of the bootloader's flash, where the image lives.
    static constexpr std::uint32_t FlashAddress = 0x08000000;
    static constexpr const char *VersionMarker = "KORVANE-FW-VERSION:";

    explicit TSimulatedControllerBus(const QString &Root, QObject *AOwner = nullptr);
    ~TSimulatedControllerBus() override;

    bool IsValid() const { return FBus.IsValid(); }
    TSimulatedUsbBus &Bus() { return FBus; }

    // Plugs a new controller; returns its port ("/dev/pts/N"), empty on failure.
    QString Plug(const TVirtualController::TOptions &Options);
    // The controller on Port (its port name, tty name or bus port) leaves.
    bool Unplug(const QString &Port);
    // As if the controller on Port had received switchtodfu.
    bool SwitchToDfu(const QString &Port);

    // One command line of morak-sim's standard input; returns its one-line
    // answer ("ok ..." or "error: ...").
    QString Execute(const QString &CommandLine);
    // "<port> <quad|small> <CAN ID> <serial>" per controller in normal mode,
    // "dfu <bus port> <serial>" per bootloader, "switching <serial>" between.
    QStringList List() const;

    // For tests: the controller on Port, its bus port, the bootloader with
    // that serial.
    TVirtualController *Controller(const QString &Port) const;
    QString BusPortOf(const QString &Port) const;
    std::shared_ptr<TSimulatedBootloader> Bootloader(const QString &Serial) const;
    TEp0Server *Server(const QString &Serial) const;
    // The firmware image a controller carries (what its bootloader holds).
    std::vector<std::uint8_t> Image(const QString &Serial) const;

    // The version text of an image; false when it holds none (see above).
    static bool ImageVersion(const std::vector<std::uint8_t> &Image, QString &Version);

    // A controller's tty entry follows its device folder after this long, as
    // on a real kernel (cdc_acm binds, then udev applies its rules); 0: at
    // once, still after the folder. A negative value makes it before the
    // folder (the old order).
    int TtyDelayMs = 20;
    // For this long after its tty entry appeared the port cannot be opened
    // (udev has not applied the access rule yet); 0: usable at once.
    int TtyUnopenableMs = 0;
    int DfuLeaveDelayMs = 200;
    int BootloaderArriveDelayMs = 500;
    int ControllerReturnDelayMs = 500;

private:
    enum class TState { Normal, Leaving, Away, Dfu, Returning };
    struct TSlot;

    TSlot *Find(const QString &Port) const;
    // The slot Id while it is in State: a step scheduled for a slot that was
    // unplugged or moved on meanwhile finds nothing and does nothing.
    TSlot *SlotIn(int Id, TState State) const;
    // Plugs the slot's controller (Made, or a new one from its options).
    bool PlugController(TSlot &Slot, std::unique_ptr<TVirtualController> Made = nullptr);
    void BeginDfu(int Id);
    void LeaveForDfu(int Id);
    void ArriveAsBootloader(int Id);
    void BootloaderReset(int Id);
    void ComeBack(int Id);
    // Makes the tty entry of the slot's controller (TtyDelayMs after its
    // folder) and, TtyUnopenableMs later, lets its port open.
    void AddTty(TSlot &Slot);
    void RemoveSlot(TSlot &Slot);

    TSimulatedUsbBus FBus;
    std::map<int, std::unique_ptr<TSlot>> FSlots;
    int FNextId = 1;
    int FNextTty = 0;
};
