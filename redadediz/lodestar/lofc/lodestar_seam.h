/* The device seam of the Fibre Channel socket library: every call the library
 * makes to reach SCSI generic devices goes through one process-wide table.
 * It defaults to the system calls; a program (a simulator, a test) installs
 * its own table before it creates any socket. A slot left null keeps the
 * system call. */
#pragma once

#include <stdint.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct lofc_dir_entry {
  char name[256];
  int is_char_device;
} lofc_dir_entry;

typedef struct lofc_device_seam {
  /* Directory scan: a handle or null (errno set); 1 for an entry, 0 at the
   * end, -1 on an error (errno set). */
  void* (*open_dir)(const char* path);
  int (*read_dir)(void* dir, lofc_dir_entry* entry);
  void (*close_dir)(void* dir);
  /* The SCSI type number of a generic device by its name ("sg3"), as its
   * sysfs type file holds it; -1 when that file cannot be read. */
  int (*device_type)(const char* name);
  int (*open)(const char* path, int flags);
  /* SG_GET_VERSION_NUM, SG_SET_RESERVED_SIZE, SG_GET_RESERVED_SIZE, SG_IO. */
  int (*ioctl)(int fd, unsigned long request, void* argument);
  /* A whole-file write record lock, without waiting: 0, or -1 (errno set). */
  int (*lock)(int fd);
  int (*close)(int fd);
  int (*clock)(struct timeval* now);
  void (*sleep_ms)(uint32_t milliseconds);
} lofc_device_seam;

/* Copies the table; null restores the system calls. */
void lofc_set_device_seam(const lofc_device_seam* seam);

/* Sets the seed from which connections draw their first port. */
void lofc_set_port_seed(unsigned int seed);

/* Empties the process-wide discovery cache, so that the next socket scans. */
void lofc_cache_trash(void);

#ifdef __cplusplus
}
#endif
