#pragma once
// The commands of korvane-config. Each takes the command's own arguments
// (without the program, the command word and the options) and returns the
// process exit code; what it reports goes through the output.
#include <QString>
#include <QStringList>

class TConfigOutput;

struct TConfigContext {
    const TConfigOutput &Out;
    QString Port; // --port; empty when not given
    QString Serial; // --serial; empty when not given
    bool Yes = false; // --yes: no confirmation asked
    QString Usage; // the help text, shown on stderr when a command line is wrong
};

int CmdList(const TConfigContext &Ctx, const QStringList &Args);
int CmdGet(const TConfigContext &Ctx, const QStringList &Args);
int CmdSet(const TConfigContext &Ctx, const QStringList &Args);
int CmdExport(const TConfigContext &Ctx, const QStringList &Args);
int CmdImport(const TConfigContext &Ctx, const QStringList &Args);
int CmdDiff(const TConfigContext &Ctx, const QStringList &Args);
int CmdDefaults(const TConfigContext &Ctx, const QStringList &Args);
int CmdLed(const TConfigContext &Ctx, const QStringList &Args);
int CmdDfu(const TConfigContext &Ctx, const QStringList &Args);
