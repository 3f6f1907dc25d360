#pragma once
// Settings files: the 46 writable settings of one controller and a header
// that names the controller, as UTF-8 JSON. Outside tools read and write the
// same files, so keys, their order and the value types are fixed:
//
//   {
//       "format": "korvane-settings",
//       "version": 1,
//       "hardware": "Morak Quad",
//       "unique_id": "0x0000102A",
//       "serial": "<USB serial>",
//       "firmware": "1.2.0",
//       "saved": "2026-12-13T08:00:00Z",
//       "settings": {
//           "CAN_ID": 42,
//           ...
//       }
//   }
//
// Settings go by their wire names in wire order; numbers are JSON numbers,
// Booleans true/false, RUN_MODE a string. The five identity values appear
// only in the header.
//
// Reading is strict about values and lenient about the rest: a value of the
// wrong type or out of range, a version above 1, broken JSON, a missing
// "settings" or a foreign "format" refuses the whole file with the key (or
// the line) named; unknown keys are skipped and handed back for the log.
//
// No widget here: the window, the command line and the upgrade's backups all
// go through this class.
#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

class TSharedData;

// One setting: its wire name and a value of the setting's own type (int,
// bool, double or QString).
struct TSettingValue {
    QString Name;
    QVariant Value;
};
// Settings in wire order.
using TSettingValues = QList<TSettingValue>;

struct TSettingsHeader {
    QString Hardware; // "Morak Quad", "Morak Small", "Unknown"
    QString UniqueId;
    QString Serial; // the USB serial of the controller's port; may be empty
    QString Firmware;
    QDateTime Saved; // written in UTC; invalid when a file's text did not parse
};

struct TSettingsFileContent {
    TSettingsHeader Header;
    // The settings the file holds, in wire order (a file may leave some out).
    TSettingValues Values;
    // Writable settings the file does not hold: they stay as they are.
    QStringList MissingSettings;
    // Keys skipped: top-level ones by name, settings as "settings.NAME".
    QStringList UnknownKeys;
};

struct TSettingsReadResult {
    bool Ok = false;
    // Why the file was refused: names the key or the line and what was wrong.
    QString Error;
    TSettingsFileContent Content;
};

struct TSettingDifference {
    QString Name;
    QString ValueA; // as ValueText shows it
    QString ValueB;
};

// What a file's settings come to on one controller.
struct TSettingsApplyPlan {
    // The values to assign, in wire order: the file's, without CAN_ID when
    // the CAN ID is kept.
    TSettingValues Values;
    // The file names another controller (or none): the CAN ID stays.
    bool CanIdKept = false;
    // The file was saved from another hardware type: ask before applying.
    bool OtherHardware = false;
    // For the log: what happens to the CAN ID, and why.
    QString CanIdNote;
};

class TSettingsFile {
public:
    TSettingsFile() = delete;

    static const QString FormatName; // "korvane-settings"
    static constexpr int FormatVersion = 1;
    // A settings file is a few kilobytes; anything far larger is not one.
    static constexpr qint64 MaxFileBytes = 256 * 1024;

    // The 46 writable settings of a record, in wire order.
    static TSettingValues ValuesOf(const TSharedData &Record);
    // The header for a record: its hardware name, unique ID and firmware.
    static TSettingsHeader HeaderOf(const TSharedData &Record, const QString &Serial, const QDateTime &Saved);

    // The file's text: keys in the fixed order, one per line, UTF-8.
    static QByteArray ToJson(const TSettingsHeader &Header, const TSettingValues &Values);
    // Writes the file under a temporary name and renames it over Path only
    // once complete, so a failure never replaces a good file. False with
    // the reason in Error.
    static bool Write(const QString &Path, const TSettingsHeader &Header, const TSettingValues &Values, QString &Error);

    // Checks and reads a file's bytes.
    static TSettingsReadResult Parse(const QByteArray &Data);
    // Reads and checks the file at Path (at most MaxFileBytes).
    static TSettingsReadResult Read(const QString &Path);

    // The settings whose values differ between A and B (type and value,
    // numbers exactly, text case-sensitively), in A's order. Settings that
    // only one side holds are not compared.
    static QList<TSettingDifference> Differences(const TSettingValues &A, const TSettingValues &B);

    // What to apply of a file onto the controller that Record describes: the
    // CAN ID only when the file's unique_id names this controller.
    static TSettingsApplyPlan PlanApply(const TSettingsFileContent &File, const TSharedData &Record);
    // Assigns the values through the record's setters, so each one that
    // differs is recorded in the change list as a user's edit would be.
    static void Assign(TSharedData &Record, const TSettingValues &Values);

    // A value as people read it: true/false, numbers in wire form, text as is.
    static QString ValueText(const QVariant &Value);
    // "<hardware>-ID<can id>-<serial>-<yyyy-MM-dd>.json" (no serial part
    // when it is empty), with characters unsafe in file names replaced.
    static QString DefaultFileName(const TSettingsHeader &Header, int CanId);

    // The range a numeric setting must lie in; false when it has none
    // beyond its type's.
    static bool Limits(const QString &Name, double &Min, double &Max);
};
