/* kov_divedir: mounts Kov disk-image backups as virtual disks, and saves what was written to them.
 *
 * For C and C++ hosts on Windows x64. The host owns every structure and string; the library uses
 * them only during the call. Functions answer a status: VB_SUCCESS, a Win32 error code, or one of
 * the VB_ERROR_ values. Any failure without a Win32 code of its own, such as a wrong password or a
 * damaged archive, is 31 (ERROR_GEN_FAILURE); the trace log has the details.
 */
#ifndef KOV_DIVEDIR_H
#define KOV_DIVEDIR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VB_SUCCESS 0u
/* From vbDone without a connection. The calls that need the driver answer 6 (ERROR_INVALID_HANDLE)
 * before vbInit and after vbDone. */
#define VB_ERROR_NOT_INITIALIZED 0xE0000001u
#define VB_ERROR_ALREADY_INITIALIZED 0xE0000002u
#define VB_ERROR_DRIVER_VERSION 0xE0000009u

/* A version is major << 24 | minor << 16 | build. A description that fills its field has no
 * terminator. */
typedef struct VbInitInfo {
  uint32_t size; /* In: sizeof(VbInitInfo). */
  uint32_t libraryVersion;
  char libraryDescription[256];
  uint32_t driverVersion;
  char driverDescription[256];
} VbInitInfo;

typedef struct VbMountVolume {
  uint32_t volumeId;    /* The partition's index in the image list, where points count too. */
  uint32_t letterIndex; /* 0 is A, 25 is Z. */
  uint8_t readOnly;     /* 0 or 1. */
  uint8_t option;       /* 0 or 1; its meaning is the driver's. */
  uint16_t reserved;
} VbMountVolume;

typedef struct VbMountParams {
  uint32_t size; /* sizeof(VbMountParams). */
  uint32_t pathCount;
  const wchar_t* const* paths; /* The archive's files. */
  /* The object-manager path of the folder or the raw volume that holds them, such as
   * \Device\HarddiskVolume3\backups; or null when the paths are absolute. */
  const wchar_t* location;
  const wchar_t* password; /* Or null. */
  uint32_t volumeCount;
  uint32_t reserved;
  const VbMountVolume* volumes;
} VbMountParams;

typedef struct VbBusInfo {
  uint32_t size;        /* In: the bytes of the whole record, which may go on behind `devices`. */
  uint32_t deviceCount; /* Of the bus, also when not all numbers fit. */
  uint32_t devices[1];
} VbBusInfo;

typedef struct VbDeviceInfo {
  uint32_t size;       /* In: sizeof(VbDeviceInfo). */
  uint32_t letterMask; /* Bit 0 is A. */
  uint64_t volumeSize;
  uint32_t fileSystemType; /* The driver's code, 1 to 13; 0 for any other. */
  wchar_t label[32];       /* Without a terminator when it fills the field. */
  uint16_t driverValue;    /* Its meaning is the driver's. */
  uint16_t reserved;
} VbDeviceInfo;

/* Serves one request of the driver, on the library's own thread, one request at a time. A buffer
 * of size 0 is null. `outputSize` comes in as the room in `output` and goes out as the bytes
 * produced. It must return, and must not call vbDone. */
typedef uint32_t (*VbKernelCallback)(uint64_t context, uint32_t function, uint32_t inputSize,
                                     const void* input, uint32_t* outputSize, void* output);

/* Connects to the driver and checks its version. `info` may be null. Once the driver was reached,
 * the connection stays open until vbDone, even when the call fails. */
uint32_t vbInit(VbInitInfo* info);
uint32_t vbInitWithCallbacks(VbInitInfo* info, VbKernelCallback callback, uint64_t context);

/* Ends the connection; mounted disks stay. While callbacks are served, FreeLibrary leaves the
 * library loaded, so a host that unloads it without this call still exits cleanly. */
uint32_t vbDone(void);

/* Mounts volumes of an archive, at least one. Writes to them never reach the archive by
 * themselves. Takes at least three seconds when it adds a disk. */
uint32_t vbMountKov(const VbMountParams* params);

/* Removes a disk and discards what was written to it. */
uint32_t vbUnPlug(uint32_t device);

/* Removes a disk and saves what was written to it as a new backup point. An encrypted archive
 * needs its password again. When the save fails, earlier points are intact but the changes are
 * lost. */
uint32_t vbDismountWithSave(uint32_t device, const wchar_t* password);

/* Lists the device numbers. Answers 122 (ERROR_INSUFFICIENT_BUFFER) with those that fit, and so
 * does a record shorter than sizeof(VbBusInfo), which still gets the count when it holds it. */
uint32_t vbGetBusInfo(VbBusInfo* info);

uint32_t vbGetDeviceInfo(uint32_t device, VbDeviceInfo* info);

/* Answers the system's mask of drive letters in use, not a status. */
uint32_t vbGetLogicalDrives(void);

/* Unplugs every disk in ascending order, and stops at the first failure. */
uint32_t vbPrepareForUpdate(void);

/* Does not compile where the layouts differ from the library's. */
typedef char VbLayoutCheck[sizeof(VbInitInfo) == 524 && sizeof(VbMountVolume) == 12 &&
                                   sizeof(VbMountParams) == 48 && sizeof(VbBusInfo) == 12 &&
                                   sizeof(VbDeviceInfo) == 88
                               ? 1
                               : -1];

#ifdef __cplusplus
}
#endif

#endif /* KOV_DIVEDIR_H */
