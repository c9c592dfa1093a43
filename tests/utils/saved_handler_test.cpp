/*
 * Checks that addressReadable tells whether a read at an address would fault. The checks cover a
 * stack byte, bytes of a file-backed mapping, pages past the file's end, a page that may not be
 * read and a page no longer mapped. The probe must keep errno as it was and leave no file
 * descriptor open. The second test runs the first again in a child process that refuses
 * process_vm_readv, so both ways of probing are checked.
 */
#include "utils/saved_handler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/refused_syscall.h"

namespace {

namespace fs = std::filesystem;

// Counts the entries of /proc/self/fd, one for each open descriptor; both counts are taken the
// same way, so equal results mean nothing leaked.
std::ptrdiff_t openDescriptors() {
  return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
}

// Run as it is, and by the next test again where the kernel refuses process_vm_readv, as some
// sandboxes and container profiles do: the answer must not depend on it.
TEST(AddressReadable, TellsWhereAReadWouldFault) {
  if (std::getenv("TESORA_REFUSE_VM_READV") != nullptr) {
    ASSERT_TRUE(testsupport::refuseProcessVmReadv());
  }
  const testsupport::TempDirectory dir;
  const std::string file = dir.file("cut");
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // The file is three pages while the four-page mapping is made; it is cut to one page afterwards,
  // so reads in mapped pages 1 and 2 lie past its end.
  ASSERT_EQ(::ftruncate(fd, 3 * 4096), 0);
  auto* mapped = static_cast<std::uint8_t*>(
      ::mmap(nullptr, 4 * 4096, PROT_READ, MAP_SHARED, fd, 0));  // a page past the file's end
  ASSERT_NE(mapped, MAP_FAILED);
  ASSERT_EQ(::ftruncate(fd, 4096), 0);
  // Page 2 lies past the end and also loses read access, so it is unreadable for two reasons at
  // once.
  ASSERT_EQ(::mprotect(mapped + 2 * 4096, 4096, PROT_NONE), 0);
  ASSERT_EQ(::munmap(mapped + 3 * 4096, 4096), 0);
  const std::uint8_t onTheStack = 1;
  const struct {
    const char* what;
    const void* address;
    bool readable;
  } kCases[] = {
      {"a byte on the stack", &onTheStack, true},
      {"the file's last byte", mapped + 4095, true},
      {"the first byte past the file's end", mapped + 4096, false},
      {"the last byte past the file's end", mapped + 2 * 4096 - 1, false},
      {"a page that may not be read", mapped + 2 * 4096, false},
      {"a page no longer mapped", mapped + 3 * 4096, false},
  };
  const auto descriptors = openDescriptors();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // errno is preset to a value the probe has no reason to set; it must still hold that value
    // afterwards.
    errno = ENOTSUP;
    EXPECT_EQ(utils::addressReadable(c.address), c.readable);
    EXPECT_EQ(errno, ENOTSUP);
  }
  EXPECT_EQ(openDescriptors(), descriptors);
  ::munmap(mapped, 3 * 4096);
  ::close(fd);
}

TEST(AddressReadable, AnswersWhereProcessVmReadvIsRefused) {
  // The environment variable makes the rerun test refuse process_vm_readv before it probes, and
  // the child must report exactly that one test passing.
  const auto child = testsupport::runTestInChild("AddressReadable.TellsWhereAReadWouldFault",
                                                 {"TESORA_REFUSE_VM_READV=1"});
  EXPECT_TRUE(child.passedOneTest()) << child.output;
}

}  // namespace
