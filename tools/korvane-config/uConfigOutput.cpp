/*
 * Writes korvane-config's output. Each piece is one UTF-8 line, flushed at once. The JSON flag
 * given at construction decides which calls write anything. Result and Error both build on Object.
 * They insert their own keys over the caller's Fields, so a field named type, command, ok, code or
 * message in Fields is overwritten.
 */
#include "tools/korvane-config/uConfigOutput.h"

#include <QJsonDocument>

#include <cstdio>

namespace {

void Print(std::FILE *Stream, const QString &Text)
{
    const QByteArray bytes = Text.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), Stream);
    // A script reading the lines as they come must not wait for the buffer.
    std::fflush(Stream);
}

} // namespace

void TConfigOutput::Object(const QJsonObject &Object) const
{
    // In text mode an object is dropped entirely, so callers can call Result or Object
    // unconditionally and pair it with Line for text mode.
    if (FJson)
        Print(stdout, QString::fromUtf8(QJsonDocument(Object).toJson(QJsonDocument::Compact)));
}

void TConfigOutput::Result(const QString &Command, const QJsonObject &Fields) const
{
    QJsonObject object = Fields;
    object.insert(QStringLiteral("type"), QStringLiteral("result"));
    object.insert(QStringLiteral("command"), Command);
    object.insert(QStringLiteral("ok"), true);
    Object(object);
}

void TConfigOutput::Line(const QString &Text) const
{
    if (!FJson)
        Print(stdout, Text);
}

void TConfigOutput::Log(const QString &Text) const
{
    Print(stderr, Text);
}

int TConfigOutput::Error(const QString &Code, const QString &Message, int Exit, const QJsonObject &Fields) const
{
    // The stderr line is written in both modes. Only the JSON copy on stdout depends on the mode,
    // so text-mode users still see every error.
    Print(stderr, QStringLiteral("korvane-config: ") + Message);
    QJsonObject object = Fields;
    object.insert(QStringLiteral("type"), QStringLiteral("error"));
    object.insert(QStringLiteral("code"), Code);
    object.insert(QStringLiteral("message"), Message);
    Object(object);
    return Exit;
}
