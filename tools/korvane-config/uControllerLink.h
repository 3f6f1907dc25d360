#pragma once
// One controller reached through the controller session: the port opened,
// its settings read with GetInfo into a record, values written one by one
// and read back. Everything waits by processing events, so the serial port's
// hand-offs and the session's timers run without an event loop of their own.
#include <QList>
#include <QString>
#include <QStringList>

#include "protocol/uControllerSession.h"
#include "protocol/uSharedData.h"
#include "tools/korvane-config/uControllerChoice.h"

class TConfigOutput;

// A setting to write: its name and its value as Write_NAME sends it.
struct TSettingWrite {
    QString Name;
    QString WireText;
};

// What writing a list came to.
struct TWriteOutcome {
    QStringList Written; // NAME=value, in the order written
    QString FailedName; // the setting the writing stopped at; empty when all went
    QString Refusal; // the controller's reason (EOR=<reason>); empty otherwise
    bool NoReply = false; // the failed write got no EOR in time, or the port went away
};

class TControllerLink {
public:
    explicit TControllerLink(const TConfigOutput &Output);
    ~TControllerLink();

    // Opens the port and reads the controller (GetInfo); false with the
    // reason in Error.
    bool Open(const TControllerPort &Port, QString &Error);
    void Close();
    // GetInfo again, refreshing Record(); false with the reason in Error.
    bool Read(QString &Error);

    const TControllerPort &Port() const { return FPort; }
    TSharedData &Record() { return *FRecord; }
    TControllerSession &Session() { return FSession; }

    // Writes each setting, each after the reply to the one before, and stops
    // at the first refusal or missing reply.
    TWriteOutcome Write(const QList<TSettingWrite> &Writes);

private:
    const TConfigOutput &FOutput;
    TSharedDataList FRecords;
    TControllerSession FSession;
    TSharedData *FRecord = nullptr;
    TControllerPort FPort;
};
