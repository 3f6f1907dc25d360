#pragma once
// Where korvane-dfu's words go. Text mode: results on stdout, failures on
// stderr. With --json stdout carries only JSON, one object per line (one per
// device listed, a result object per command, errors as
// {"type":"error","code":...,"message":...}); the text goes to stderr.
#include <QJsonObject>

#include <string>

// Set once by main from --json.
extern bool JsonOutput;

// printf to stdout, or to stderr with JSON output; flushed at once.
void Say(const char *Format, ...) __attribute__((format(printf, 1, 2)));
// One object as one line on stdout (JSON output only).
void EmitJson(const QJsonObject &Object);
// {"type":"result","command":...,"ok":true} plus Fields.
void EmitResult(const char *Command, QJsonObject Fields = {});
// The error object of a failure (JSON output only): Code is stable for
// scripts ("usage", "no-device", "several-devices", "file", "device").
void EmitError(const char *Code, const std::string &Message);
