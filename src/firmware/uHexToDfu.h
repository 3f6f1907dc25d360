#pragma once
// HEX to DFU conversion: one Intel HEX file becomes a DfuSe file beside it
// holding one image for target 0 named "ST...", stamped with the USB vendor
// ID, product ID and device release of the target. Widget-free; the window
// shows Text in its status label, the command-line tool also prints Detail.

#include <QString>

#include <cstdint>

enum class THexToDfuOutcome { ImageNotLoaded, NameNotSet, FileNotCreated, ImageNotAppended, Created };

struct THexToDfuResult {
    THexToDfuOutcome Outcome = THexToDfuOutcome::ImageNotLoaded;
    QString OutputPath; // where the DFU file goes (also when it was not made)
    QString Text; // the outcome's fixed text
    QString Detail; // what the library found, e.g. "line 12: checksum mismatch"
};

// The outcome's fixed text ("DFU created successfuly." for Created).
QString HexToDfuOutcomeText(THexToDfuOutcome AOutcome);

// The HEX path with the file name's extension (from its last ".") replaced by
// ".dfu"; a name without "." just gains ".dfu". Dots in folder names are not
// extensions.
QString DfuPathForHex(const QString &AHexPath);

// Converts AHexPath into the DFU file DfuPathForHex(AHexPath). The image is
// released on every path; a HEX file that cannot be read leaves no DFU file.
THexToDfuResult ConvertHexToDfu(const QString &AHexPath, uint16_t AVendorId, uint16_t AProductId, uint16_t AVersion);
