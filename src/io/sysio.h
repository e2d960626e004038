// The system calls natjoin makes on files, its temporary files included, in
// one table so that tests can make any of them fail; systemio() is the real
// one.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include <cstddef>
#include <string_view>

namespace natjoin {

struct SysIo {
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*read)(int fd, void* buf, std::size_t count);
  ssize_t (*pread)(int fd, void* buf, std::size_t count, off_t offset);
  ssize_t (*write)(int fd, const void* buf, std::size_t count);
  int (*close)(int fd);
  int (*stat)(const char* path, struct stat* st);
  int (*fstat)(int fd, struct stat* st);
  int (*isatty)(int fd);
  int (*mkdir)(const char* path, mode_t mode);
  int (*rmdir)(const char* path);
  int (*unlink)(const char* path);
  DIR* (*opendir)(const char* path);
  ssize_t (*pwrite)(int fd, const void* buf, std::size_t count, off_t offset);
  int (*statfs)(const char* path, struct statfs* st);
  int (*ftruncate)(int fd, off_t length);
  int (*flock)(int fd, int operation);
};

// The operating system's calls.
const SysIo& systemio();

// Writes all of `data` to fd, retrying short and interrupted writes.
// Returns false on the first failure.
bool writeall(const SysIo& io, int fd, std::string_view data);

}  // namespace natjoin
