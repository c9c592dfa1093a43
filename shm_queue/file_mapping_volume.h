#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "memory_volume.h"

namespace base::ringbuffer {

// A whole file mapped shared for reading and writing. While the volume is open it holds the
// file open under a shared lock, which is how a queue file counts as in use: a file in use is
// never replaced (see removeUnheldQueueFile). The file stays on disk when the volume goes.
// A file cut short under the mapping leaves the volume lost, not the process dead.
class FileMappingVolume final : public MemoryVolume {
 public:
  FileMappingVolume() = default;
  ~FileMappingVolume() override;
  FileMappingVolume(const FileMappingVolume&) = delete;
  FileMappingVolume& operator=(const FileMappingVolume&) = delete;

  // Maps an existing regular file whole. False (reason in error()) when it is missing, not a
  // regular file, a symbolic link, being replaced, empty (kBeingMade: its maker has not sized it
  // yet) or cannot be mapped.
  bool open(const std::string& fileName);
  // Makes a new file of exactly `size` bytes, owner-only, with its space reserved so that a
  // full disk fails here rather than on a later write through the mapping, and maps it. Fails
  // when the name exists.
  bool create(const std::string& fileName, std::uint64_t size);

  void* data() const override { return base_; }
  std::uint64_t size() const override { return size_; }
  // The file was cut short under the mapping: met by an access (see MappingGuard) or found by
  // cutShort; the mapping then holds zeros.
  bool lost() const override;
  // Compares the file's size with the mapping's (one fstat). Any thread, also while another
  // lets the file go.
  bool cutShort() override;
  // Drops the shared lock and closes the file; the mapping stays until the volume goes.
  void releaseFile() override;
  // Drops the shared lock; the file stays open, for cutShort and replaced.
  void unholdFile() override;
  bool replaced() override;
  // How far the mapping may be touched: to the end of its last page, which for a file whose
  // size is not a page multiple lies past the file's end.
  std::uint64_t addressableSize() const { return mappedReach(size_); }
  // How far a mapping of a file of `size` bytes reaches: the end of its last page.
  static std::uint64_t mappedReach(std::uint64_t size);
  const std::string& fileName() const { return fileName_; }
  const std::string& error() const { return error_; }

 private:
  bool fail(std::string why);
  bool mapWhole(std::uint64_t size);
  void close();

  std::string fileName_;
  std::string error_;
  void* base_ = nullptr;
  std::uint64_t size_ = 0;
  std::mutex fileMutex_;  // the descriptor, between cutShort and releaseFile
  int fd_ = -1;
  int guard_ = -1;  // the mapping's entry in MappingGuard
};

}  // namespace base::ringbuffer
