/* A host's use of kov_divedir: mount one volume of a backup, and save what was written to it as a
 * new backup point. Each function answers a status of the library (0 for success). */
#ifndef KOV_MOUNT_EXAMPLE_H
#define KOV_MOUNT_EXAMPLE_H

#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the driver and checks its version. */
uint32_t example_start(void);

/* Mounts the partition item `volume_id` of the archive whose files are `paths` (absolute paths),
 * at the drive letter `letter_index` (0 is A), and answers the new device's number in `device`.
 * `password` is null for a plain archive. */
uint32_t example_mount(const wchar_t* const* paths, uint32_t path_count, const wchar_t* password,
                       uint32_t volume_id, uint32_t letter_index, uint32_t* device);

/* Unplugs the device and adds its changes to the archive as a new backup point. */
uint32_t example_save(uint32_t device, const wchar_t* password);

/* Unplugs the device and drops its changes. */
uint32_t example_unplug(uint32_t device);

/* Closes the driver. */
uint32_t example_stop(void);

#ifdef __cplusplus
}
#endif

#endif
