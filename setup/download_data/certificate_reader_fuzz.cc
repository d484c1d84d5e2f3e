// Feeds arbitrary file contents through the certificate-table reader (Portable Executable and
// trailer forms) and the download data read from the stamp it finds.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "setup/download_data/certificate_reader.h"
#include "setup/download_data/embedded_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = memfd_create("fuzz-program", MFD_CLOEXEC);
  if (fd < 0) return 0;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  std::ostringstream log;
  Wickstart::PeCertificateReader reader(log);
  reader.Read("/proc/self/fd/" + std::to_string(fd));
  close(fd);
  const Wickstart::EmbeddedData stamp(Wickstart::StampText(reader), 1767225600000);
  stamp.Get("session");
  stamp.GetEncodedText();
  return 0;
}
