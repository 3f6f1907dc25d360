#pragma once
// The controller a guided upgrade switched into DFU mode, remembered so that
// the image goes only to the bootloader that came from it. A controller's USB
// serial survives the switch (the application derives it from the chip's
// unique ID the way the ROM bootloader does), so the bootloader's serial tells
// which board it is.
#include <QList>
#include <QString>

// A controller as the window listed it: its USB serial and the name the
// selector shows ("ID 42 Morak Quad").
struct TKnownController {
    QString Serial;
    QString Name;
    QString UniqueId;

    // "ID 42 Morak Quad (serial A1)"; the serial part only when known.
    QString Description() const;
};

// The serial of a port as the port list describes it: the last part of
// "USB\VID_0483&PID_5740\A1". Empty when the line carries none.
QString SerialOfPortDescription(const QString &ADescription);

// The serial part of a device interface path
// "\\?\USB#VID_0483&PID_DF11#A1#{...}"; empty when the path has none.
QString SerialOfInterfacePath(const QString &APath);

class TSwitchedController {
public:
    enum class TMatch {
        NothingRemembered, // no switch to DFU mode is pending
        Same, // the bootloader carries the switched controller's serial
        OtherKnown, // it is another controller listed at the switch
        Unknown, // a serial never listed, or none to compare
    };

    // Remembers the switched controller and the others listed beside it.
    void Remember(const TKnownController &ASwitched, const QList<TKnownController> &AOthers);
    void Forget();
    bool IsRemembered() const { return FRemembered; }
    const TKnownController &Switched() const { return FSwitched; }

    // How a bootloader with that serial relates to the switch; for
    // OtherKnown, AOther (when given) receives the controller it is.
    TMatch Match(const QString &ABootloaderSerial, TKnownController *AOther = nullptr) const;

    // The texts the window shows for OtherKnown (refused) and Unknown
    // (asked, naming both).
    QString RefusalText(const TKnownController &AOther) const;
    QString QuestionText(const QString &ABootloaderSerial) const;

private:
    bool FRemembered = false;
    TKnownController FSwitched;
    QList<TKnownController> FOthers;
};
