#pragma once
// Where korvane-config's words go. Results go to stdout: text lines, or with
// --json one JSON object per line and nothing else. Progress and log text go
// to stderr. An error is one line on stderr and, with --json, also an object
// {"type":"error","code":...,"message":...} on stdout; its code is stable for
// scripts ("usage", "no-controller", "several-controllers", "refused",
// "timeout", "port", "read-back", "file", "other-hardware", "declined").
#include <QJsonObject>
#include <QString>

// Exit codes shared with korvane-dfu.
constexpr int ExitOk = 0;
constexpr int ExitFailed = 1; // the controller or the file failed
constexpr int ExitUsage = 2; // the command line was wrong

class TConfigOutput {
public:
    explicit TConfigOutput(bool Json) : FJson(Json) { }
    bool Json() const { return FJson; }

    // One object as one line on stdout (JSON mode only; ignored otherwise).
    void Object(const QJsonObject &Object) const;
    // The command's final object: {"type":"result","command":...,"ok":true}
    // plus Fields (JSON mode only).
    void Result(const QString &Command, const QJsonObject &Fields = {}) const;
    // A result line on stdout (text mode only).
    void Line(const QString &Text) const;
    // Progress and log text: stderr, in both modes.
    void Log(const QString &Text) const;
    // Reports an error and returns Exit, for "return Out.Error(...)".
    int Error(const QString &Code, const QString &Message, int Exit, const QJsonObject &Fields = {}) const;

private:
    bool FJson;
};
