// Fuzzes the certificate-table reader and the signature check on arbitrary file contents.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/signature/certificate_table.h"

// Puts the input in an anonymous memory file, because the functions need a descriptor that fstat
// reports as a regular file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = memfd_create("fuzz-executable", MFD_CLOEXEC);
  if (fd < 0) return 0;
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  platform::signature::ReadTable(fd);
  // With no CA file the store is empty, so this exercises parsing and the chain failure paths.
  platform::signature::Verify(fd, "");
  std::string organization;
  platform::signature::SignerOrganization(fd, &organization);
  close(fd);
  return 0;
}
