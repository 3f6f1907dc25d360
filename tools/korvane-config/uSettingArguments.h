#pragma once
// NAME=VALUE arguments of "korvane-config set", checked against the property
// table before anything is sent: the name must be a writable setting, the
// value of its type and within the range the controller takes. Values are
// written as the controller's replies write them (Booleans 0 or 1; true and
// false are taken too, numbers with a point).
#include <QList>
#include <QString>
#include <QVariant>

struct TSettingAssignment {
    QString Name;
    QVariant Value; // of the setting's type: bool, int, double or QString
    QString WireText; // the value as Write_NAME sends it
};

// True when Name is one of the 51 names the controller reports.
bool IsSettingName(const QString &Name);
// True when Name is one of the 46 settings the controller takes.
bool IsWritableSetting(const QString &Name);

// One argument NAME=VALUE; false with the reason (naming the setting) in Error.
bool ParseAssignment(const QString &Argument, TSettingAssignment &Assignment, QString &Error);

// The wire text of a setting's value (Boolean "1"/"0").
QString WireText(const QVariant &Value);
