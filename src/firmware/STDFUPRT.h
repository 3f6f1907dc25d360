#pragma once
// Operation level of our DFU library: memory maps of a device's targets, and
// DFU operations that run on a thread of their own while the caller polls.
//
// An operation is launched with a zero-filled DfuOperationContext holding the
// GUIDs, DevicePath (zero-terminated within its 260 bytes), Operation and
// Image (an image handle of the file library; for Return it may be 0). It
// returns at once with a nonzero operation code. STDFUPRT_GetOperationStatus
// copies the running status out: ErrorCode stays STDFU_NOERROR while all is
// well, Percent reaches 100 when the operation has finished. After a
// successful Upload the image named by Image holds the bytes read back from
// the device. STDFUPRT_StopOperation stops (abort request to the device) and
// joins the thread, copies the final status out and forgets the code.
//
// Operations
// - Erase: one erase command per erasable sector the image's data touches.
// - Upgrade: the image's elements widened to whole 32-byte flash words with
//   0xFF and joined where the widened ranges meet (the image itself is not
//   changed), then set address pointer and data blocks from wBlockNum 2 of
//   wTransferSize bytes; a new set address for every gap, and for a short
//   last block (sent as block 2, so it lands right whichever size the device
//   counts blocks in). With DontSendFFTransfers, blocks of only 0xFF are
//   skipped. A block whose download or first status request fails may have
//   been taken: it is not sent again blindly. The status is asked again
//   (dfuDNLOAD-IDLE, OK: written); otherwise the block is read back: equal,
//   done; all 0xFF, sent again; anything else, its sectors are erased and
//   what the download had written there is written again. At most four
//   attempts per block (STDFUPRT_RETRYERROR). No abort while the device is
//   busy.
// - Erase and Upgrade refuse a device whose wTransferSize is not a multiple
//   of 32 (STDFUPRT_UNSUPPORTEDFEATURE, TransferSize holding it) before
//   anything is erased.
// - Upload: the image's ranges are read back into the image, addressed the
//   same way.
// - Return: set address (the image's first element, else the target's first
//   sector), zero-length download, GETSTATUS. The device has left DFU mode
//   only when it has gone from the bus (the device list no longer holds its
//   path) within 2 s of that; a failing final GETSTATUS or dfuMANIFEST /
//   dfuMANIFEST-WAIT-RESET alone do not prove it. dfuIDLE in answer
//   (STDFUPRT_BADSTATEMACHINE) or an error status or dfuERROR
//   (STDFUPRT_DFUERROR) mean it has not. A device still listed after 2 s
//   fails the same way by the status it then gives (STDFUPRT_DFUERROR for an
//   error, else STDFUPRT_BADSTATEMACHINE), LastStatus holding it.
// - Detach: DFU_DETACH.
// - MassErase: the erase command without address (every erasable sector of
//   the target). Image optional (it only names the target).
// - ReadUnprotect: command 0x92; the device erases its flash, drops its read
//   protection and resets. Image optional.
// A request that keeps the device busy longer than DfuBusyDeadlineMs() ends
// the operation with STDFUPRT_RETRYERROR, LastStatus holding the busy status.
// CurrentRequest names the request that failed on the bus.
// Images whose data does not lie entirely in sectors the operation may use
// (writable for Erase/Upgrade, readable for Upload) are refused before
// anything is sent, with ErrorCode STDFUPRT_BADPARAMETER.
//
// ErrorCode values: STDFUPRT_DFUERROR (the device reported a non-OK status;
// LastStatus keeps its GETSTATUS reply), STDFUPRT_RETRYERROR (transfers kept
// failing or the device stayed busy past a bounded wait),
// STDFUPRT_UNSUPPORTEDFEATURE (the device cannot upload / download, or its
// wTransferSize is not a multiple of the 32-byte flash word),
// STDFUPRT_BADPARAMETER (bad image for the device), STDFUPRT_UNEXPECTED (the
// device could not be opened or disappeared). A read-protected device stalls
// uploads and refuses erasing and writing with status errVENDOR:
// STDFUPRT_DFUERROR with LastStatus.bStatus errVENDOR (DfuIsReadProtected). Launch itself returns
// STDFUPRT_BADPARAMETER (null pointers, unknown operation, unknown image,
// DevicePath without terminator), STDFUPRT_ALREADYRUNNING (an operation on that
// device has not been stopped) or STDFUPRT_THREADPROBLEM.
#include "firmware/STDFUTypes.h"

#include <cstdint>
#include <string>

// Reads the memory map of every alternate setting of the device. *ppMapping
// gets an array of *pNbAlternates entries, owned by the library until
// STDFUPRT_DestroyMapping. An alternate whose string is not a memory map gets
// no sectors, and STDFUPRT_GetLastErrorText names it although the call
// succeeds; only a device with no map at all is refused (STDFU_BADMEMORYMAP).
// STDFU_ACCESSDENIED
// when the user may not open the device (see DfuAccessDeniedText).
TDfuResult STDFUPRT_CreateMappingFromDevice(const char *szDevicePath, MAPPING **ppMapping,
                                            std::uint32_t *pNbAlternates);
// Frees a map made above and nulls the variable; a null map is accepted.
TDfuResult STDFUPRT_DestroyMapping(MAPPING **ppMapping);

TDfuResult STDFUPRT_LaunchOperation(DfuOperationContext *pContext, TDfuHandle *pOperationCode);
TDfuResult STDFUPRT_GetOperationStatus(TDfuHandle OperationCode, DfuOperationContext *pContext);
TDfuResult STDFUPRT_StopOperation(TDfuHandle OperationCode, DfuOperationContext *pContext);

// Copies path with its terminating zero into the context's DevicePath; a path
// that does not fit (259 characters at most) is refused and the field left
// untouched.
bool STDFUPRT_SetContextPath(DfuOperationContext &context, const std::string &path);

// Readies a context for STDFUPRT_LaunchOperation: zero-fills it, sets both
// GUIDs, Operation and Image, and copies path as STDFUPRT_SetContextPath does.
// False (DevicePath left empty) when the path does not fit.
bool STDFUPRT_InitContext(DfuOperationContext &context, std::uint32_t operation, TDfuHandle image,
                          const std::string &path);

// What the calling thread's last failing STDFUPRT_ call found, or the
// alternates without a map of its last STDFUPRT_CreateMappingFromDevice.
std::string STDFUPRT_GetLastErrorText();

// Operations not yet stopped (for leak checks in tests).
std::size_t STDFUPRT_OperationCount();
