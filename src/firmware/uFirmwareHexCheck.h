#pragma once
// The check an update image passes before a controller is switched to DFU
// mode for it: an Intel HEX file with data, all of it inside the STM32's
// internal flash (0x08000000 up to 2 MiB above it). A file that fails stays
// away from the controller, which stays in its application.
#include <QString>

#include <cstdint>

inline constexpr std::uint32_t StmFlashWindowStart = 0x08000000;
inline constexpr std::uint32_t StmFlashWindowSize = 2 * 1024 * 1024;

// Empty when the file passes; otherwise why not, in a sentence for a box.
QString FirmwareHexProblem(const QString &APath);
