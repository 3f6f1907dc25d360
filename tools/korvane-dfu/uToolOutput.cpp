#include "tools/korvane-dfu/uToolOutput.h"

#include <QJsonDocument>
#include <QString>

#include <cstdarg>
#include <cstdio>

bool JsonOutput = false;

void Say(const char *Format, ...)
{
    std::FILE *stream = JsonOutput ? stderr : stdout;
    va_list args;
    va_start(args, Format);
    std::vfprintf(stream, Format, args);
    va_end(args);
    std::fflush(stream);
}

void EmitJson(const QJsonObject &Object)
{
    if (!JsonOutput)
        return;
    const QByteArray line = QJsonDocument(Object).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
    std::fflush(stdout);
}

void EmitResult(const char *Command, QJsonObject Fields)
{
    Fields.insert(QStringLiteral("type"), QStringLiteral("result"));
    Fields.insert(QStringLiteral("command"), QLatin1String(Command));
    Fields.insert(QStringLiteral("ok"), true);
    EmitJson(Fields);
}

void EmitError(const char *Code, const std::string &Message)
{
    EmitJson({{QStringLiteral("type"), QStringLiteral("error")},
              {QStringLiteral("code"), QLatin1String(Code)},
              {QStringLiteral("message"), QString::fromStdString(Message)}});
}
