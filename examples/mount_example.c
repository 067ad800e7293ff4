/*
 * Wraps the kov_divedir library in a few calls: start, mount, then save or unplug, and stop.
 * Mounting lists the bus before and after and takes the newly listed device as its own. Nothing is
 * kept between calls, so the caller holds the device number and passes it to the save or the
 * unplug.
 */
#include "mount_example.h"

#include <kov_divedir.h>
#include <stdlib.h>
#include <string.h>

uint32_t example_start(void) {
  VbInitInfo info;
  memset(&info, 0, sizeof(info));
  /* The structure carries its own size; the memset leaves every other field zero. */
  info.size = sizeof(info);
  return vbInit(&info);
}

/* The devices on the bus, in a buffer that the caller frees. */
static uint32_t list_devices(VbBusInfo** bus) {
  uint32_t capacity = 8;
  for (;;) {
    /* The device numbers trail the structure, so eight of them add 32 bytes to the offset of the
       array. */
    const uint32_t size = (uint32_t)(offsetof(VbBusInfo, devices) + capacity * sizeof(uint32_t));
    uint32_t status;
    *bus = (VbBusInfo*)calloc(1, size);
    if (*bus == NULL) {
      return 8; /* ERROR_NOT_ENOUGH_MEMORY */
    }
    (*bus)->size = size;
    status = vbGetBusInfo(*bus);
    /* Any other status ends the loop with the buffer still allocated, even a failure, so the
       caller frees it in both cases. */
    if (status != 122 /* ERROR_INSUFFICIENT_BUFFER */) {
      return status;
    }
    /* Read before the free: the count that came back is the capacity of the next try. */
    capacity = (*bus)->deviceCount;
    free(*bus);
  }
}

static int is_listed(const VbBusInfo* bus, uint32_t device) {
  uint32_t i;
  for (i = 0; i < bus->deviceCount; ++i) {
    if (bus->devices[i] == device) {
      return 1;
    }
  }
  return 0;
}

uint32_t example_mount(const wchar_t* const* paths, uint32_t path_count, const wchar_t* password,
                       uint32_t volume_id, uint32_t letter_index, uint32_t* device) {
  VbBusInfo* before = NULL;
  VbBusInfo* after = NULL;
  VbMountVolume volume;
  VbMountParams params;
  uint32_t status;
  uint32_t i;

  memset(&volume, 0, sizeof(volume));
  volume.volumeId = volume_id;
  volume.letterIndex = letter_index;
  memset(&params, 0, sizeof(params));
  params.size = sizeof(params);
  params.pathCount = path_count;
  params.paths = paths;
  params.location = NULL; /* The paths are absolute. */
  params.password = password;
  params.volumeCount = 1;
  params.volumes = &volume;

  /* The library does not say which device it added: compare the bus before and after. */
  *device = 0;
  status = list_devices(&before);
  if (status == 0) {
    status = vbMountKov(&params);
  }
  if (status == 0) {
    status = list_devices(&after);
  }
  /* The status is tested first because after is still null when an earlier step failed. With 3 and
     5 listed before and 3, 5 and 6 after, the answer is 6. */
  for (i = 0; status == 0 && i < after->deviceCount; ++i) {
    if (!is_listed(before, after->devices[i])) {
      *device = after->devices[i];
    }
  }
  if (status == 0 && *device == 0) {
    status = 1167; /* ERROR_DEVICE_NOT_CONNECTED */
  }
  /* Both pointers start as null, which free accepts, so this one exit serves every path. */
  free(before);
  free(after);
  return status;
}

uint32_t example_save(uint32_t device, const wchar_t* password) {
  return vbDismountWithSave(device, password);
}

uint32_t example_unplug(uint32_t device) {
  return vbUnPlug(device);
}

uint32_t example_stop(void) {
  return vbDone();
}
