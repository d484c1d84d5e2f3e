// File functions of the network and content libraries in the style of the C run-time, over
// UTF-8 paths. Each returns -1 (or none) and sets errno on failure unless stated otherwise.
// Short-lived failures are retried once or a few times after a pause of 1 to 10 ms. Every
// descriptor is opened close-on-exec, so started programs inherit none. Tests inject the
// failures of Windows file systems through the platform's fault table (op names "open",
// "move", "exchange", "delete", "mkdir", "rmdir", "stat", "enumerate").
#pragma once

#include <cstddef>
#include <cstdint>

// Longest path accepted, in UTF-16 units including the terminator; longer paths fail with
// ENAMETOOLONG rather than being cut.
constexpr size_t TZL_MAX_PATH = 260;

struct tzl_stat_t {
  uint64_t st_dev;
  uint64_t st_ino;
  uint32_t st_mode;  // S_IFDIR (0x4000) / S_IFREG with the permission bits
  uint32_t st_nlink;
  uint32_t st_uid;
  uint32_t st_gid;
  uint64_t st_rdev;
  int64_t st_size;  // 64-bit: files of 4 GiB and more keep their size
  int64_t st_atime_s;
  int64_t st_mtime_s;
  int64_t st_ctime_s;
  int64_t st_mtime_ns;  // the nanoseconds of the modification time
};

struct tzl_dirent {
  uint16_t d_reclen;  // always 260
  uint8_t d_type;     // 4 folder, 8 anything else
  char d_name[256];   // UTF-8, NUL-terminated
};

struct tzl_DIR;

int tzl_open(const char* path, int flags, int mode);
long tzl_write(int fd, const void* data, size_t count);
int tzl_rename(const char* oldPath, const char* newPath);
// Exchanges two existing names atomically (each then names the other's file), with the
// retries of tzl_rename; EINVAL when the file system cannot exchange names.
int tzl_rename_exchange(const char* path1, const char* path2);
int tzl_unlink(const char* path);
int tzl_mkdir(const char* path);
int tzl_rmdir(const char* path);
int tzl_access(const char* path, int mode);
int tzl_stat(const char* path, tzl_stat_t* out);
tzl_DIR* tzl_opendir(const char* path);
tzl_dirent* tzl_readdir(tzl_DIR* dir);
int tzl_closedir(tzl_DIR* dir);
// The search pattern of a listing: the path and "/*", or "*" after a trailing separator.
const char* tzl_dir_pattern(const tzl_DIR* dir);

// UTF-8 to UTF-16 into a buffer of TZL_MAX_PATH units; the units written without the
// terminator, 0 for invalid UTF-8 or a text that does not fit.
size_t tzl_utf8_to_wide(const char* text, char16_t* buffer);

// 1 unknown, 2 network, 3 fixed, 4 removable or optical, 5 RAM disk.
int tzl_get_drive_type(const char* path);

// Pause between two attempts: 1 to 10 ms.
void tzl_retry_sleep(unsigned delayInMs);
// Test hook: scales every retry pause (0 makes the retries immediate; 1 is the default).
void tzl_set_retry_scale_for_testing(unsigned scale);
