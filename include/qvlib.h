// SPDX-License-Identifier: MIT
/*
 * qvlib.h - driver library for QV7200 (13.56 MHz) and QV8800 (2.4 GHz) contactless readers.
 *
 * Every function returns a 32-bit value: 1 for success, 0 for failure with the calling thread's
 * last-error code set (read it with QVLIB_GetLastError). The open functions return a reader
 * handle and QV7200_ConnectCard a card handle, or NULL on failure. Error codes are the Win32
 * values on every operating system; the QV_* constants below name them.
 *
 * Threads: any thread may call any function. One reader exchanges one command at a time; calls on
 * one reader are serialised internally, command by command. Operations made of several commands
 * (listing after suspending a connected card, connecting, disconnecting, APDU exchange, Mifare
 * value commands) must not overlap on one reader. The calls on a reader's cards and tags
 * (QV7200_ListCard, QV7200_HaltCard, QV7200_ConnectCard, every function taking a card handle,
 * the Mifare and the ISO 15693 functions) take turns whole, so no card or tag command lands
 * between the pieces of an APDU, and a disconnect, or a connect into a card's slot, made on
 * another thread while a call on that card runs waits until that call has returned; the card
 * handle is then no longer valid for later calls (an APDU still waiting for its 5 ms spacing
 * holds nothing, and fails with QV_SCARD_E_INVALID_HANDLE). A close while other threads are
 * inside calls on the reader refuses new calls at once and waits for those in flight to return.
 *
 * Turns: calls waiting on one reader get their turn in the order they came, both for the reader's
 * link and for its cards: a waiting call waits at most for the one call that each other thread
 * has under way or asked for first (with one other thread, one command, or one whole card call
 * such as an APDU with its pieces: a few milliseconds on a healthy link), never for a busy
 * thread's later calls, however closely that thread loops.
 *
 * Time-outs: a USB write or read is given 2000 ms. On a serial port a stalled read ends after
 * 100 ms per announced byte + 2000 ms, so a garbled reply can hold a call for up to 27.5 s. After
 * a failed or cut exchange the next call first drains the reader (up to 1000 ms of quiet).
 */
#ifndef QVLIB_H
#define QVLIB_H

#include <stddef.h>
#include <stdint.h>

/* Microsoft's compiler (or Clang in its mode) needs no SDK header here: the two kernel32
 * functions of the last-error wrappers are declared below as <windows.h> declares them. MinGW's
 * compilers take them from <windows.h>. */
#if defined(_WIN32) && !defined(_MSC_VER)
#include <windows.h>
#endif

#if defined(_WIN32) && (defined(_M_IX86) || defined(__i386__))
#define QVAPI __stdcall
#else
#define QVAPI
#endif

#if defined(_WIN32)
#define QVLIB_EXPORT
#elif defined(__GNUC__)
#define QVLIB_EXPORT __attribute__((visibility("default")))
#else
#define QVLIB_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Error codes (Win32 values) ---------------------------------------------------------- */

#define QV_ERROR_SUCCESS 0u
#define QV_ERROR_INVALID_HANDLE 6u          /* the reader did not identify as the family asked */
#define QV_ERROR_INVALID_DATA 13u           /* a Mifare block that is not a value block */
#define QV_ERROR_WRITE_FAULT 29u            /* a request frame was not written whole */
#define QV_ERROR_READ_FAULT 30u             /* a reply frame came short */
#define QV_ERROR_GEN_FAILURE 31u            /* the reader refused a command, or bad reply length */
#define QV_ERROR_SHARING_VIOLATION 32u      /* the reader's link lock could not be taken */
#define QV_ERROR_INVALID_PARAMETER 87u      /* an argument failed its test */
#define QV_ERROR_BUSY 170u                  /* scan stop, restart or close from a scan callback */
#define QV_ERROR_MORE_DATA 234u             /* a reply longer than the library takes: cut */
#define QV_WAIT_TIMEOUT 258u                /* a USB write or read did not finish in 2000 ms */
#define QV_ERROR_IO_INCOMPLETE 996u         /* a cancelled USB operation has not completed yet */
#define QV_SEC_E_BUFFER_TOO_SMALL 0x80090321u /* null output record; reply longer than buffer */
#define QV_SCARD_E_INVALID_HANDLE 0x80100003u /* reader or card handle failed validation */
#define QV_SCARD_E_INVALID_PARAMETER 0x80100004u /* ISO 15693 address mode 2 without a UID */
#define QV_SCARD_E_INVALID_TARGET 0x80100005u    /* card type not taken by halt or connect */
#define QV_SCARD_E_NO_MEMORY 0x80100006u         /* allocation failed */
#define QV_SCARD_E_INSUFFICIENT_BUFFER 0x80100008u /* more reply bytes than the caller's room */
#define QV_SCARD_E_NO_SMARTCARD 0x8010000Cu      /* nothing found, or the query failed */
#define QV_SCARD_E_INVALID_VALUE 0x80100011u     /* null CardInfo, or card slot above 14 */
#define QV_SCARD_F_COMM_ERROR 0x80100013u        /* the reader refused a card or tag command */
#define QV_SCARD_E_UNSUPPORTED_FEATURE 0x80100022u /* card activation reply not as required */
#define QV_SCARD_W_UNRESPONSIVE_CARD 0x80100066u   /* the link failed during an APDU exchange */
#define QV_SCARD_W_REMOVED_CARD 0x80100069u        /* APDU on a connection whose link is closed */

/* Codes of the operating system that an open or a device operation passes on unchanged (the
 * values are Win32's; the Linux build maps its errno values onto the same ones), and the one the
 * library sets when it has no room for another open reader. */
#define QV_ERROR_INVALID_FUNCTION 1u        /* a terminal request on what is not a terminal */
#define QV_ERROR_FILE_NOT_FOUND 2u          /* no device at the path, or none serving it */
#define QV_ERROR_PATH_NOT_FOUND 3u          /* a component of the path is not a folder */
#define QV_ERROR_TOO_MANY_OPEN_FILES 4u     /* every reader slot of the library is in use */
#define QV_ERROR_ACCESS_DENIED 5u           /* the device is held by another handle, or no access */
#define QV_ERROR_NOT_ENOUGH_MEMORY 8u       /* the system had no memory for the device */
#define QV_ERROR_NOT_SUPPORTED 50u          /* the device does not take the request */
#define QV_ERROR_BROKEN_PIPE 109u           /* the driver closed the connection */
#define QV_ERROR_INVALID_NAME 123u          /* a serial port name that names no port */
#define QV_ERROR_FILENAME_EXCED_RANGE 206u  /* the path is too long */
#define QV_ERROR_OPERATION_ABORTED 995u     /* the operation was cancelled */
#define QV_ERROR_IO_DEVICE 1117u            /* the device reported an input/output error */
#define QV_ERROR_DEVICE_NOT_CONNECTED 1167u /* the device has been unplugged */
#define QV_ERROR_TIMEOUT 1460u              /* a system wait ran out */

/* Two more codes of the operating system that a COM port or a USB driver may pass on. */
#define QV_ERROR_NOT_READY 21u              /* the device is not ready */
#define QV_ERROR_DEV_NOT_EXIST 55u          /* the device has gone */

/* Every code above as X(NAME, "what it means for a caller") for the code QV_NAME, in the order
 * above; QVLIB_ErrorName and QVLIB_ErrorMeaning are made from it, and so can a caller's tables. */
#define QVLIB_ERROR_TABLE(X)                                                                     \
  X(ERROR_SUCCESS, "no error")                                                                   \
  X(ERROR_INVALID_HANDLE, "the reader did not identify as the family asked")                     \
  X(ERROR_INVALID_DATA, "the Mifare block is not a value block")                                 \
  X(ERROR_WRITE_FAULT, "a request frame was not written whole")                                  \
  X(ERROR_READ_FAULT, "a reply frame came short")                                                \
  X(ERROR_GEN_FAILURE, "the reader refused the command, or its reply had the wrong length")      \
  X(ERROR_SHARING_VIOLATION, "the reader's link lock could not be taken")                        \
  X(ERROR_INVALID_PARAMETER, "an argument was not accepted")                                     \
  X(ERROR_BUSY, "not allowed from inside a scan callback")                                       \
  X(ERROR_MORE_DATA, "the reply was longer than the library takes and was cut")                  \
  X(WAIT_TIMEOUT, "the USB reader did not answer within 2000 ms")                                \
  X(ERROR_IO_INCOMPLETE, "a cancelled USB operation has not completed yet")                      \
  X(SEC_E_BUFFER_TOO_SMALL, "no output record, or a reply longer than the buffer")               \
  X(SCARD_E_INVALID_HANDLE, "the reader or card handle is not valid")                            \
  X(SCARD_E_INVALID_PARAMETER, "address mode 2 needs a tag UID")                                 \
  X(SCARD_E_INVALID_TARGET, "this card type cannot be halted or connected")                      \
  X(SCARD_E_NO_MEMORY, "out of memory")                                                          \
  X(SCARD_E_INSUFFICIENT_BUFFER, "the reply is longer than the buffer")                          \
  X(SCARD_E_NO_SMARTCARD, "no card or tag present")                                              \
  X(SCARD_E_INVALID_VALUE, "no card record, or a card slot above 14")                            \
  X(SCARD_F_COMM_ERROR, "the reader refused the card or tag command")                            \
  X(SCARD_E_UNSUPPORTED_FEATURE, "the card's activation reply was not as required")              \
  X(SCARD_W_UNRESPONSIVE_CARD, "the link failed during an APDU exchange")                        \
  X(SCARD_W_REMOVED_CARD, "the card's connection is closed")                                     \
  X(ERROR_INVALID_FUNCTION, "the device is not a serial port")                                   \
  X(ERROR_FILE_NOT_FOUND, "no such device")                                                      \
  X(ERROR_PATH_NOT_FOUND, "no such device path")                                                 \
  X(ERROR_TOO_MANY_OPEN_FILES, "the library has no room for another open reader")                \
  X(ERROR_ACCESS_DENIED, "the device is already open (here or elsewhere), or not accessible")    \
  X(ERROR_NOT_ENOUGH_MEMORY, "out of memory")                                                    \
  X(ERROR_NOT_SUPPORTED, "the device does not support this request")                             \
  X(ERROR_BROKEN_PIPE, "the driver closed the connection")                                       \
  X(ERROR_INVALID_NAME, "the device path is not a valid name")                                   \
  X(ERROR_FILENAME_EXCED_RANGE, "the device path is too long")                                   \
  X(ERROR_OPERATION_ABORTED, "the operation was cancelled")                                      \
  X(ERROR_IO_DEVICE, "the device reported an input/output error")                                \
  X(ERROR_DEVICE_NOT_CONNECTED, "the device is not connected")                                   \
  X(ERROR_TIMEOUT, "the operation timed out")                                                    \
  X(ERROR_NOT_READY, "the device is not ready")                                                  \
  X(ERROR_DEV_NOT_EXIST, "the device is gone")

/* ---- Named argument values ---------------------------------------------------------------- */

/* The values that the functions' byte arguments take, as the readers define them (the library
 * passes them on unchanged). Macros, so that they add nothing to the library's interface. */

/* QV7200_SwitchRFField, QV8800_SwitchRFField: mode. */
#define QV_RF_OFF 0u
#define QV_RF_ON 1u

/* QV7200_ListCard: searchFlags, one or both types; requestMode. */
#define QV_SEARCH_TYPE_A 0x01u
#define QV_SEARCH_TYPE_B 0x02u
#define QV_SEARCH_ANY 0x03u      /* type A first, then type B */
#define QV_REQUEST_IDLE 0u       /* only cards that are not halted */
#define QV_REQUEST_WAKE_UP 1u    /* halted cards too */

/* CardInfo.type and CardProperties.type. Only the high four bits have a defined meaning:
 * QV_CARD_TYPE_A (0x10) for a type A card, QV_CARD_TYPE_B (0x60) for a type B card. The low four
 * bits are whatever the reader reports; for a type A card the QV_CARD_FAMILY_* values below are
 * the convention of the emulator's firmware (the family from the card's SAK), which a reader
 * need not follow, so a family that names nothing known says nothing of the card. A type B
 * card's type byte is QV_CARD_TYPE_B itself. qvlib.hpp asks the type (qv::IsTypeB) and the family
 * (qv::CardFamily) in one place each. */
#define QV_CARD_TYPE_MASK 0xF0u
#define QV_CARD_TYPE_A 0x10u
#define QV_CARD_TYPE_B 0x60u
#define QV_CARD_FAMILY_MASK 0x0Fu
#define QV_CARD_FAMILY_ISO14443_4 0x00u  /* takes APDUs: QV7200_ConnectCard */
#define QV_CARD_FAMILY_MIFARE_1K 0x01u
#define QV_CARD_FAMILY_MIFARE_4K 0x02u
#define QV_CARD_FAMILY_MIFARE_MINI 0x03u
#define QV_CARD_FAMILY_OTHER 0x04u       /* any other card without ISO 14443-4 */

/* Mifare Classic: keyType, the reader's key numbers, and QV7200_MifareValueOper's operation. */
#define QV_MIFARE_KEY_A 0x60u
#define QV_MIFARE_KEY_B 0x61u
#define QV_MIFARE_STORED_KEYS 32u        /* keyNumber 0 to 31 */
#define QV_MIFARE_DECREMENT 0xC0u
#define QV_MIFARE_INCREMENT 0xC1u
#define QV_MIFARE_RESTORE 0xC2u          /* the operand is not used */

/* ISO 15693: addressMode of the data control, read and write functions. */
#define QV_ISO15693_NON_ADDRESSED 0u     /* every tag that is not quiet: suits one tag in the field */
#define QV_ISO15693_SELECTED 1u          /* the selected tag */
#define QV_ISO15693_ADDRESSED 2u         /* the tag whose UID is given */
/* QV7200_ListISO15693Tag: option is the AFI of the tags to list, or this for every tag. */
#define QV_ISO15693_ANY_AFI 0u
/* QV7200_ISO15693Read: option, the read form. */
#define QV_ISO15693_READ_AUTO 0u                    /* one block, or blockCount blocks */
#define QV_ISO15693_READ_ONE_WITH_SECURITY 1u       /* one block after its lock status byte */
#define QV_ISO15693_READ_BLOCKS 2u                  /* blockCount blocks */
#define QV_ISO15693_READ_BLOCKS_WITH_SECURITY 3u    /* each block after its lock status byte */
/* QV7200_ISO15693TagControl: operation (the first two need the UID). */
#define QV_ISO15693_STAY_QUIET 0u
#define QV_ISO15693_SELECT 1u
#define QV_ISO15693_RESET_TO_READY 2u
#define QV_ISO15693_DESELECT 3u
/* QV7200_ISO15693DataControl: operation; the first data byte carries the AFI, DSFID or block. */
#define QV_ISO15693_WRITE_AFI 0u
#define QV_ISO15693_WRITE_DSFID 1u
#define QV_ISO15693_LOCK_AFI 2u
#define QV_ISO15693_LOCK_BLOCK 3u
#define QV_ISO15693_LOCK_DSFID 4u
#define QV_ISO15693_SYSTEM_INFORMATION 5u

/* ---- Handles and records ------------------------------------------------------------------ */

/* Opaque handles: a reader from QV7200_OpenReader / QV8800_OpenReader, a card from
 * QV7200_ConnectCard. They are checked on every call and never followed as addresses; a reader
 * handle is never given out twice in a process, so a stale one always fails cleanly. */
typedef void* QVReaderHandle;
typedef void* QVCardHandle;

#pragma pack(push, 1)

/* One ISO 14443 card as listed: type 0x1? for type A, 0x60 for type B. */
typedef struct CardInfo {
  uint8_t type;
  uint8_t uid[10]; /* type A UID, or the 4-byte PUPI of a type B card */
  uint8_t uidLength;
} CardInfo;

/* The reader's information record (command 0). */
typedef struct ReaderInfo {
  char model[6];        /* "QV7200" or "QV8800", not terminated */
  uint8_t reserved6[2]; /* as reported by the reader */
  uint16_t version;     /* little-endian; at least 7 on a reader the library accepts */
  uint8_t reserved10[3];
  uint8_t zero; /* always 0 */
} ReaderInfo;

/* The QV8800 serial number: 16 bytes as the reader sends them, not terminated. */
typedef struct ReaderSerialNo {
  uint8_t bytes[16];
} ReaderSerialNo;

/* One ISO 15693 inventory entry. */
typedef struct ISO15693TagEntry {
  uint8_t dsfid;
  uint8_t uid[8];
} ISO15693TagEntry;

#pragma pack(pop)

/* A connected card's properties (natural alignment). */
typedef struct CardProperties {
  uint8_t type; /* 0x10 type A, 0x60 type B */
  uint8_t uid[10];
  uint8_t uidLength;
  uint32_t stateBit0;
  uint32_t stateBit1;
  uint8_t cid;
  uint8_t stateByte3;
  const char* devicePath; /* the reader's path; owned by the reader, valid until its close */
} CardProperties;

/* Card-presence callback: runs on the reader's scan thread with no library lock held. It may call
 * other functions on the same reader or on others. Scan starts and stops and reader closes wait
 * for a scan thread that may itself be waiting for this one: called from inside any scan callback
 * (of this reader or another) they fail with QV_ERROR_BUSY and change nothing. */
typedef void(QVAPI* ScanCallback)(void* reader, uint32_t value);

/* ---- Last-error code ---------------------------------------------------------------------- */

#if defined(_WIN32) && defined(_MSC_VER)
__declspec(dllimport) unsigned long __stdcall GetLastError(void);
__declspec(dllimport) void __stdcall SetLastError(unsigned long dwErrCode);
#endif
#if defined(_WIN32)
static __inline uint32_t QVLIB_GetLastError(void) { return (uint32_t)GetLastError(); }
static __inline void QVLIB_SetLastError(uint32_t code) { SetLastError((unsigned long)code); }
#else
/* The calling thread's last-error code, set by a failing call. */
QVLIB_EXPORT uint32_t QVLIB_GetLastError(void);
QVLIB_EXPORT void QVLIB_SetLastError(uint32_t code);
#endif

/* ---- Error names -------------------------------------------------------------------------- */

/* The name of an error code ("SCARD_E_NO_SMARTCARD") and what it means for a caller ("no card or
 * tag present"), for messages: printf("%s: %s\n", QVLIB_ErrorName(code), QVLIB_ErrorMeaning(code)).
 * A code the library does not name gives "UNKNOWN_ERROR" and "an error code the library does not
 * name". Defined here, so that they need no export. */
#define QVLIB_ERROR_NAME_CASE_(name, meaning) \
  case QV_##name:                             \
    return #name;
#define QVLIB_ERROR_MEANING_CASE_(name, meaning) \
  case QV_##name:                                \
    return meaning;
static __inline const char* QVLIB_ErrorName(uint32_t code) {
  switch (code) {
    QVLIB_ERROR_TABLE(QVLIB_ERROR_NAME_CASE_)
    default:
      return "UNKNOWN_ERROR";
  }
}
static __inline const char* QVLIB_ErrorMeaning(uint32_t code) {
  switch (code) {
    QVLIB_ERROR_TABLE(QVLIB_ERROR_MEANING_CASE_)
    default:
      return "an error code the library does not name";
  }
}

/* ---- Readers: discovery, open, close ------------------------------------------------------ */

/* Lists attached readers as a double-zero-terminated list of device paths. *size 0: the library
 * allocates the list, stores its address in *(char**)list and sets *size; release it with
 * QV7200_FreeMemory. *size n > 0: list is a buffer of n bytes; returns 0 with the size needed
 * in *size when it is too small. Returns 0 with *size 0 when nothing is attached. These two
 * functions report through their result and *size and set no last-error code of their own, but
 * a serial port whose probe fails leaves that open's code behind (6 for a port whose device is no
 * reader of the family). Serial ports are probed by a full open and close, so
 * a port held open (by this process or another) is not listed, and two listings running at once
 * may each miss a port the other is probing. */
QVLIB_EXPORT uint32_t QVAPI QV7200_ListReaders(void* list, uint32_t* size);
QVLIB_EXPORT uint32_t QVAPI QV8800_ListReaders(void* list, uint32_t* size);
/* Releases a block that the library allocated (reader list, ISO 15693 inventory). NULL is fine. */
QVLIB_EXPORT uint32_t QVAPI QV7200_FreeMemory(void* block);
QVLIB_EXPORT uint32_t QVAPI QV8800_FreeMemory(void* block);

/* Opens a reader: "\\.\NAME" for a serial port, or a USB device path as listed. The device is
 * held exclusively until the close; at most 10 readers are open at once (a further open fails
 * with ERROR_TOO_MANY_OPEN_FILES, 4). Any thread may open and close readers. A QV*_ListReaders
 * running on another thread probes each serial port with an open of its own: while it does, it
 * holds one of the 10 reader slots and that port, so an open at that moment can fail with
 * ERROR_TOO_MANY_OPEN_FILES (4) when the other nine are taken, or with ERROR_ACCESS_DENIED (5) on
 * the port being probed. List before opening, or retry such an open once the listing returned. */
QVLIB_EXPORT QVReaderHandle QVAPI QV7200_OpenReader(const char* path);
QVLIB_EXPORT QVReaderHandle QVAPI QV8800_OpenReader(const char* path);
/* Stops scanning, drops the reader's card handles, switches the RF field off, closes. Calls that
 * other threads have under way on the reader finish first; new ones fail with
 * QV_SCARD_E_INVALID_HANDLE. From inside a scan callback it fails with QV_ERROR_BUSY. */
QVLIB_EXPORT uint32_t QVAPI QV7200_CloseReader(QVReaderHandle reader);
QVLIB_EXPORT uint32_t QVAPI QV8800_CloseReader(QVReaderHandle reader);

/* ---- Reader control ----------------------------------------------------------------------- */

/* Each is one command to the reader and may be called from any thread, also from a scan
 * callback; calls on one reader are serialised. A record is written only on success. */

QVLIB_EXPORT uint32_t QVAPI QV7200_GetReaderInfo(QVReaderHandle reader, ReaderInfo* info);
QVLIB_EXPORT uint32_t QVAPI QV8800_GetReaderInfo(QVReaderHandle reader, ReaderInfo* info);
QVLIB_EXPORT uint32_t QVAPI QV8800_GetReaderSerialNo(QVReaderHandle reader,
                                                     ReaderSerialNo* serial);
QVLIB_EXPORT uint32_t QVAPI QV7200_EnterPowerDown(QVReaderHandle reader);
QVLIB_EXPORT uint32_t QVAPI QV8800_EnterPowerDown(QVReaderHandle reader);
/* mode 1 switches the field on; every other value switches it off. */
QVLIB_EXPORT uint32_t QVAPI QV7200_SwitchRFField(QVReaderHandle reader, uint32_t mode);
QVLIB_EXPORT uint32_t QVAPI QV8800_SwitchRFField(QVReaderHandle reader, uint32_t mode);

/* ---- Card-presence scanning --------------------------------------------------------------- */

/* Tells the reader to scan and starts the reader's scan thread, which calls callback for every
 * card-presence notification of the USB driver. Calling it again replaces the callback. */
QVLIB_EXPORT uint32_t QVAPI QV7200_ScanCard(QVReaderHandle reader, uint32_t scanArg1,
                                            uint32_t scanArg2, ScanCallback callback);
QVLIB_EXPORT uint32_t QVAPI QV8800_ScanCard(QVReaderHandle reader, uint32_t scanArg1,
                                            uint32_t scanArg2, ScanCallback callback);
/* Ends the scan thread, then tells the reader to stop scanning. */
QVLIB_EXPORT uint32_t QVAPI QV7200_StopScanCard(QVReaderHandle reader);
QVLIB_EXPORT uint32_t QVAPI QV8800_StopScanCard(QVReaderHandle reader);

/* ---- ISO 14443 cards (QV7200) ------------------------------------------------------------- */

/* Finds one card: searchFlags bit 0 type A, bit 1 type B (type A is tried first); requestMode 1
 * sends a wake-up, which finds a halted card too, but wakes only the card it finds: to find every
 * card after some were halted, switch the field off and on first (which ends every card's link).
 * A connected card whose state the reader holds is suspended first. A reply too long for a
 * CardInfo (a record over 12 bytes, a UID over 10) counts as no card.
 * searchFlags 0 searches nothing and fails with QV_SCARD_E_NO_SMARTCARD: it reads the loaded
 * card's state back (command 8) and leaves that card loaded, so each such call renews its link
 * flag without an exchange with the card; an APDU to a card whose link the reader reports closed
 * then fails with QV_SCARD_W_REMOVED_CARD without traffic. */
QVLIB_EXPORT uint32_t QVAPI QV7200_ListCard(QVReaderHandle reader, uint32_t searchFlags,
                                            CardInfo* info, uint32_t requestMode);
/* Halts a card of info->type: 0x6? type B (by the PUPI in uid), below 0x60 type A. */
QVLIB_EXPORT uint32_t QVAPI QV7200_HaltCard(QVReaderHandle reader, const CardInfo* info);
/* Connects the card of the last successful QV7200_ListCard on this reader; info->type must be
 * 0x1? or 0x6?. *slot: the card identifier asked for (0 to 14) on entry, the one assigned on
 * return; a card already connected there is disconnected. Before any successful listing: NULL
 * with QV_SCARD_E_NO_SMARTCARD, nothing sent. The last-error code is set on every return, to 0 on
 * success. Card handles are checked on every call: after a disconnect, a connect into its slot or
 * the close of its reader, a handle fails with QV_SCARD_E_INVALID_HANDLE. When the activation
 * fails the card is left without a link, so that the next listing finds it: an activation reply
 * the library refuses (CID 15, segment size 0) is followed by the end of the link the reader
 * opened; after a lost, garbled or refused reply the reader's loaded state is read back and a
 * link that no connection holds (by its CID) is ended. When the reader does not answer the end of
 * a link (that of the card replaced in its slot, or one found after an activation), it may not have
 * acted on it either, so the next listing or connect on the reader first reads the loaded state
 * back and ends a link that no connection holds. */
QVLIB_EXPORT QVCardHandle QVAPI QV7200_ConnectCard(QVReaderHandle reader, const CardInfo* info,
                                                   uint8_t* slot);
/* Always returns 1 and never sets the last-error code; a handle no longer valid is ignored. It
 * ends the card's link (the card then halts: a listing with requestMode 1 finds it again), also
 * when an APDU exchange failed on the link: the card may still hold it, so it is ended whatever
 * the reader answers. While a call on the card runs on another thread it waits for that call. */
QVLIB_EXPORT uint32_t QVAPI QV7200_DisconnectCard(QVCardHandle card);
QVLIB_EXPORT uint32_t QVAPI QV7200_QueryCardProperties(QVCardHandle card, CardProperties* props);
/* *receiveLength: capacity on entry (at least 2), reply bytes on return. A response of up to 258
 * bytes in one reply (256 data bytes and the status word) is delivered whole. A response longer
 * than the capacity fails with QV_SCARD_E_INSUFFICIENT_BUFFER, *receiveLength then giving the full
 * count and the buffer the leading pieces' replies that fitted. A reply of fewer than 2 bytes has
 * no status word and fails with QV_SCARD_W_UNRESPONSIVE_CARD. A reader reply of more than 258 bytes
 * is cut: the call fails with QV_ERROR_MORE_DATA, the buffer holding what fitted of it (the leading
 * replies, and of the cut one the bytes that came before the cut, each only when it fits whole) and
 * *receiveLength the number of bytes stored. A reader still held by a cancelled USB operation fails
 * the call with QV_ERROR_IO_INCOMPLETE, nothing sent. Neither closes the card's link: the next APDU
 * is sent. A link failure gives QV_SCARD_W_UNRESPONSIVE_CARD, and later exchanges on the card fail
 * with QV_SCARD_W_REMOVED_CARD until QV7200_DisconnectCard; list and connect the card again. After
 * the device itself failed (hung up, unplugged) close and open the reader again first: nothing can
 * reach the reader meanwhile, so a reader that kept its field and the card's link through the
 * failure needs QV7200_SwitchRFField off and on before the card answers again. Exchanges with one
 * card are spaced by at least 5 ms. */
QVLIB_EXPORT uint32_t QVAPI QV7200_TransmitAPDU(QVCardHandle card, const uint8_t* sendBuffer,
                                                uint32_t sendLength, uint8_t* receiveBuffer,
                                                uint32_t* receiveLength);

/* ---- Mifare Classic (QV7200) -------------------------------------------------------------- */

/* A null pointer argument fails with QV_ERROR_INVALID_PARAMETER before anything is sent (a null
 * read buffer is fine with *bufferLength 0). MifareRead cuts a longer block to the capacity
 * without error. The value exports deliver a value only from a whole block whose bytes 0-3 equal
 * bytes 8-11: a short block fails with QV_ERROR_GEN_FAILURE, other blocks with
 * QV_ERROR_INVALID_DATA, and *value is then left as it was. A refusal by the reader or card is
 * QV_SCARD_F_COMM_ERROR, and so is any link failure of a value command except a reply cut at 256
 * bytes (QV_ERROR_MORE_DATA). */
/* NFC Forum Type 2 tags (Ultralight, NTAG: type A, SAK 00, family QV_CARD_FAMILY_OTHER in the
 * emulator's convention) are read and written with MifareRead and MifareWrite, without an
 * authentication, on the card the last QV7200_ListCard selected: the block number is the page
 * number (pages of 4 bytes, 0 to 255). MifareRead of page n is the tag's READ and stores 16
 * bytes, pages n to n+3 (a tag wraps to page 0 past its last page, and refuses a READ that
 * starts there). MifareWrite of page n with 16 bytes is its COMPATIBILITY WRITE: the tag stores
 * the first 4 bytes in page n and ignores the other 12; a locked page or one past the memory is
 * refused. Whether a reader's firmware serves these commands for a card it has not
 * authenticated is its own choice: one that does not refuses them (QV_SCARD_F_COMM_ERROR), never
 * returning other data. A refusal leaves the tag idle: list it again before the next command.
 * qvlib.hpp's qv::Type2Tag and qv::IdentifyCard use these. */
QVLIB_EXPORT uint32_t QVAPI QV7200_MifareSaveKeyE2(QVReaderHandle reader, uint32_t keyType,
                                                   uint32_t keyNumber, const uint8_t* key);
QVLIB_EXPORT uint32_t QVAPI QV7200_MifareAuthKeyE2(QVReaderHandle reader, uint32_t keyType,
                                                   uint32_t keyNumber, uint32_t block,
                                                   const uint8_t* cardSerial);
QVLIB_EXPORT uint32_t QVAPI QV7200_MifareAuthKey(QVReaderHandle reader, uint32_t keyType,
                                                 const uint8_t* key, uint32_t block,
                                                 const uint8_t* cardSerial);
QVLIB_EXPORT uint32_t QVAPI QV7200_MifareRead(QVReaderHandle reader, uint32_t block,
                                              uint8_t* buffer, uint8_t* bufferLength);
QVLIB_EXPORT uint32_t QVAPI QV7200_MifareWrite(QVReaderHandle reader, uint32_t block,
                                               const uint8_t* blockData, uint32_t dataLength);
QVLIB_EXPORT uint32_t QVAPI QV7200_MifareGetValue(QVReaderHandle reader, uint32_t block,
                                                  int32_t* value);
QVLIB_EXPORT uint32_t QVAPI QV7200_MifareValueOper(QVReaderHandle reader, uint32_t operation,
                                                   uint32_t block, uint32_t transferBlock,
                                                   int32_t* value);
QVLIB_EXPORT uint32_t QVAPI QV7200_MifareInitValue(QVReaderHandle reader, uint32_t block,
                                                   int32_t* value);

/* ---- ISO 15693 (QV7200) ------------------------------------------------------------------- */

/* *count 0: the library allocates the entries and stores their address in *(ISO15693TagEntry**)
 * tags; release with QV7200_FreeMemory. A block is handed out only when the call returns 1.
 * Otherwise tags is an array of *count entries, and more entries than that fill it and fail with
 * QV_SCARD_E_INSUFFICIENT_BUFFER. One reply holds QV_ISO15693_MOST_TAGS (25) entries: with more
 * tags in the field the call fails with QV_ERROR_MORE_DATA. An array then receives the 25 that
 * fitted, *count set to them; with *count 0 nothing is allocated and *count stays 0. To list
 * every tag, pass an array of QV_ISO15693_MOST_TAGS entries, and while the call fails with
 * QV_ERROR_MORE_DATA, quiet the tags it stored (QV7200_ISO15693TagControl operation 0) and list
 * again; operation 2 without a UID brings them all back. */
#define QV_ISO15693_MOST_TAGS 25u
/* The other exports copy the reply into (data, *length): capacity on entry, bytes stored on
 * return; a longer reply fills the buffer and fails with QV_SEC_E_BUFFER_TOO_SMALL, *length kept.
 * A null length pointer, a request that does not fit 256 bytes, or missing request bytes fail
 * with QV_ERROR_INVALID_PARAMETER before anything is sent. QV7200_ISO15693Write returns 0 without
 * a last-error code for a null data or a length of 0 or not a multiple of 4. A refused, empty or
 * failed exchange gives QV_SCARD_F_COMM_ERROR (the inventory: QV_SCARD_E_NO_SMARTCARD, *count 0),
 * except a reply cut at 256 bytes: QV_ERROR_MORE_DATA. */
QVLIB_EXPORT uint32_t QVAPI QV7200_ListISO15693Tag(QVReaderHandle reader, uint32_t option,
                                                   void* tags, uint32_t* count);
QVLIB_EXPORT uint32_t QVAPI QV7200_ISO15693TagControl(QVReaderHandle reader, uint32_t operation,
                                                      const uint8_t* uid, uint8_t* data,
                                                      uint32_t* length);
QVLIB_EXPORT uint32_t QVAPI QV7200_ISO15693DataControl(QVReaderHandle reader, uint32_t operation,
                                                       uint32_t addressMode, const uint8_t* uid,
                                                       uint8_t* data, uint32_t* length);
QVLIB_EXPORT uint32_t QVAPI QV7200_ISO15693Read(QVReaderHandle reader, uint32_t option,
                                                uint32_t addressMode, const uint8_t* uid,
                                                uint32_t firstBlock, uint32_t blockCount,
                                                uint8_t* data, uint32_t* length);
QVLIB_EXPORT uint32_t QVAPI QV7200_ISO15693Write(QVReaderHandle reader, uint32_t addressMode,
                                                 const uint8_t* uid, uint32_t firstBlock,
                                                 uint8_t* data, uint32_t* length);
QVLIB_EXPORT uint32_t QVAPI QV7200_ISO15693FreeRead(QVReaderHandle reader, const uint8_t* request,
                                                    uint32_t requestLength, uint8_t* reply,
                                                    uint32_t* replyLength);
QVLIB_EXPORT uint32_t QVAPI QV7200_ISO15693FreeWrite(QVReaderHandle reader,
                                                     const uint8_t* request,
                                                     uint32_t requestLength, uint8_t* reply,
                                                     uint32_t* replyLength);

/* ---- 2.4 GHz Qtag tags (QV8800) ----------------------------------------------------------- */

/* *length: capacity on entry, bytes stored on return. A reply longer than the capacity fills the
 * buffer and fails with QV_SCARD_E_INSUFFICIENT_BUFFER (*length is then the capacity); every other
 * failure stores nothing and sets *length to 0. A reply longer than one exchange holds (256
 * bytes) fails with QV_ERROR_MORE_DATA. A NULL data with a
 * non-zero capacity is refused with QV_ERROR_INVALID_PARAMETER before anything is sent. */
QVLIB_EXPORT uint32_t QVAPI QV8800_GetQtagFullBand(QVReaderHandle reader, uint8_t* data,
                                                   uint32_t* length);
QVLIB_EXPORT uint32_t QVAPI QV8800_GetQtagSingleBand(QVReaderHandle reader, uint32_t band,
                                                     uint8_t* data, uint32_t* length);
QVLIB_EXPORT uint32_t QVAPI QV8800_GetScanResult(QVReaderHandle reader, uint8_t* data,
                                                 uint32_t* length);

#ifdef __cplusplus
}
#endif

/* ---- Record layout checks ----------------------------------------------------------------- */

#if defined(__cplusplus)
#define QVLIB_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define QVLIB_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#else
/* C99: an array type of negative size fails the build. */
#define QVLIB_CONCAT_(a, b) a##b
#define QVLIB_CONCAT(a, b) QVLIB_CONCAT_(a, b)
#define QVLIB_STATIC_ASSERT(cond, msg) \
  typedef char QVLIB_CONCAT(qvlib_static_assert_, __LINE__)[(cond) ? 1 : -1]
#endif

QVLIB_STATIC_ASSERT(sizeof(CardInfo) == 12, "CardInfo is 12 bytes");
QVLIB_STATIC_ASSERT(offsetof(CardInfo, uidLength) == 11, "CardInfo.uidLength at 11");
QVLIB_STATIC_ASSERT(sizeof(ReaderInfo) == 14, "ReaderInfo is 14 bytes");
QVLIB_STATIC_ASSERT(offsetof(ReaderInfo, version) == 8, "ReaderInfo.version at 8");
QVLIB_STATIC_ASSERT(offsetof(ReaderInfo, zero) == 13, "ReaderInfo.zero at 13");
QVLIB_STATIC_ASSERT(sizeof(ReaderSerialNo) == 16, "ReaderSerialNo is 16 bytes");
QVLIB_STATIC_ASSERT(sizeof(ISO15693TagEntry) == 9, "ISO15693TagEntry is 9 bytes");
QVLIB_STATIC_ASSERT(offsetof(CardProperties, stateBit0) == 12, "CardProperties.stateBit0 at 12");
QVLIB_STATIC_ASSERT(offsetof(CardProperties, stateBit1) == 16, "CardProperties.stateBit1 at 16");
QVLIB_STATIC_ASSERT(offsetof(CardProperties, cid) == 20, "CardProperties.cid at 20");
QVLIB_STATIC_ASSERT(offsetof(CardProperties, stateByte3) == 21, "CardProperties.stateByte3 at 21");
QVLIB_STATIC_ASSERT(offsetof(CardProperties, devicePath) == 24, "CardProperties.devicePath at 24");
QVLIB_STATIC_ASSERT(sizeof(CardProperties) == 24 + sizeof(void*), "CardProperties size");

#endif /* QVLIB_H */
