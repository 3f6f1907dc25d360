#pragma once
#include <QStringList>

#include <cstdint>

// Commands of korvane-dfu; args exclude the program and the command name.
// Each returns the process exit code (0 on success) and on failure prints one
// line saying what went wrong.
int CmdConvert(const QStringList &args);
int CmdInfo(const QStringList &args);
int CmdList(const QStringList &args);
int CmdFlash(const QStringList &args);
int CmdLeave(const QStringList &args);
int CmdUnprotect(const QStringList &args);

// 1 to 4 hexadecimal digits, no prefix or sign.
bool ParseHex16(const QString &AText, uint16_t &AValue);
