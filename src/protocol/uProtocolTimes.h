#pragma once
// Every time-out and interval of the controller's line protocol, in
// milliseconds, written once. Code that waits for a controller names these;
// no other file spells the numbers out.
#include "device/uSerialPortUtils.h"

// The operation queue performs one entry per tick of this interval, so a
// close queued by a reply runs after that reply's handler has returned.
inline constexpr int QueueTickMs = 100;

// After opening a port, the serial component drops whatever arrives for this
// long: a controller that is powering up sends noise. The serial component
// applies it; this names it for the protocol.
inline constexpr int PowerUpDiscardMs = TACSerialPort::IgnoreAfterOpenMs;

// An enumeration gives each controller this long to close its GetInfo reply
// with EOR; then the port is logged, closed and skipped.
inline constexpr int EnumerationReplyTimeoutMs = 3000;

// How long one Write_ command may take to be answered with its EOR.
inline constexpr int ReplyTimeoutMs = 5000;

// A reply line without its line end is taken as complete when no further
// byte arrives within this time (a reply whose EOR= lacks its CR LF ends).
inline constexpr int ReplyQuietMs = 50;
