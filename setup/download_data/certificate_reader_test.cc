/*
 * Checks the certificate reader on files built in memory, written to a temporary directory and
 * read back by path. The fixtures describe a Portable Executable or an ELF file with chosen
 * headers and entries, and single fields are then set wrong to reach one failure at a time. Tests
 * compare the exact log text along with the entries, since the log tells which check stopped the
 * reading. The last test runs the real tools on a copy of the built program instead.
 */
#include "setup/download_data/certificate_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/process/code_signature.h"
#include "base/util/small_utils.h"
#include "setup/core_test_support.h"
#include "setup/log_capture_test_support.h"
#include "testing/pe-fixtures/pe_fixtures.h"

namespace Wickstart {
namespace {

using pe_fixtures::Entry;
using pe_fixtures::PeFile;
using testing_support::TempDir;

const std::string kStamp = pe_fixtures::StampJson("abc123", "99999999999999", "12.34", "Mozilla%2F5.0");
// Repeated here because the reader's own constant is private to its source file; the two must stay
// the same word for word.
const std::string kModified =
    "Certificate data is present, but invalid. Executable contents may have been modified after certificates were "
    "embedded. ";

// Holds copies of everything the reader produced, so a result can be examined after the reader is
// gone.
struct ReadResult {
  bool read = false;
  std::vector<CertificateEntry> entries;
  std::string log;
  std::string stamp;
};

class CertificateReaderTest : public ::testing::Test {
 protected:
  ReadResult Read(const PeFile& file) { return ReadBytes(file.Serialize()); }
  // Each call writes to the same path, so a test can read many variants one after another, but
  // only the last file remains on disk.
  ReadResult ReadBytes(const std::string& bytes) {
    const std::string path = (dir_.path() / "program.exe").string();
    testing_support::WriteFile(path, bytes);
    std::ostringstream log;
    PeCertificateReader reader(log);
    ReadResult result;
    result.read = reader.Read(path);
    result.entries = reader.entries();
    result.log = log.str();
    result.stamp = StampText(reader);
    return result;
  }
  TempDir dir_;
};

TEST_F(CertificateReaderTest, StampBesideTheSignature) {
  PeFile file;
  file.entries = {pe_fixtures::SignatureEntry(600), pe_fixtures::StampEntry(kStamp)};
  const ReadResult r = Read(file);
  ASSERT_TRUE(r.read) << r.log;
  EXPECT_EQ(r.log, "");
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0].type, 2);
  EXPECT_EQ(r.entries[0].revision, 0x0200);
  EXPECT_EQ(r.entries[0].data_length, 600u);
  EXPECT_EQ(r.entries[1].type, 5);
  // The stamp's data is longer than its text and filled up with zero bytes, which is why the text
  // has to be cut at the first of them.
  EXPECT_EQ(r.entries[1].data_length, 4096u);
  // 600 data bytes and the 8-byte header put the second entry 608 bytes further on.
  EXPECT_EQ(r.entries[1].position, r.entries[0].position + 608);
  EXPECT_EQ(r.stamp, kStamp) << "the text ends at the first zero byte";
}

TEST_F(CertificateReaderTest, EntryLayoutTable) {
  struct Row {
    const char* what;
    std::vector<Entry> entries;
    std::string stamp;
  } rows[] = {
      {"stamp first", {pe_fixtures::StampEntry(kStamp), pe_fixtures::SignatureEntry()}, kStamp},
      {"a length that is no multiple of 8 moves the next entry exactly",
       {pe_fixtures::SignatureEntry(37), pe_fixtures::StampEntry(kStamp)},
       kStamp},
      {"the first type-5 entry counts",
       {pe_fixtures::StampEntry(kStamp), pe_fixtures::StampEntry("{\"session\":\"second\"}")},
       kStamp},
      {"no stamp", {pe_fixtures::SignatureEntry()}, ""},
      {"an empty entry", {Entry{5, 0x0200, "", -1}, pe_fixtures::SignatureEntry()}, ""},
  };
  // An empty log is expected in each row, so none of these layouts counts as damage: neither a
  // missing stamp nor an entry without data.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    PeFile file;
    file.entries = row.entries;
    const ReadResult r = Read(file);
    EXPECT_TRUE(r.read) << r.log;
    EXPECT_EQ(r.entries.size(), row.entries.size());
    EXPECT_EQ(r.stamp, row.stamp);
    EXPECT_EQ(r.log, "");
  }
}

TEST_F(CertificateReaderTest, LengthsAreBoundedBeforeAnythingIsRead) {
  const Entry stamp = pe_fixtures::StampEntry(kStamp);
  // Covers each length too small for the header. The intact stamp behind the broken entry is not
  // reached, because without a usable length there is no telling where it starts.
  for (int64_t length = 0; length < 8; ++length) {
    SCOPED_TRACE(length);
    Entry broken = pe_fixtures::SignatureEntry(24);
    broken.length = length;
    PeFile file;
    file.entries = {broken, stamp};
    const ReadResult r = Read(file);
    EXPECT_FALSE(r.read);
    EXPECT_TRUE(r.entries.empty());
    EXPECT_EQ(r.log,
              kModified + "offset=-8, expected header size=8, parsed header size=" + std::to_string(length) + "\n");
  }
  // A broken second entry keeps the first.
  Entry broken = pe_fixtures::SignatureEntry(24);
  broken.length = 3;
  PeFile file;
  file.entries = {stamp, broken};
  ReadResult r = Read(file);
  EXPECT_TRUE(r.read);
  EXPECT_EQ(r.stamp, kStamp);
  // The first entry takes 4096 + 8 = 4104 bytes, and the logged offset is 8 less than that.
  EXPECT_EQ(r.log, kModified + "offset=4096, expected header size=8, parsed header size=3\n");

  // Lengths past the table, up to nearly 4 GiB: refused, nothing allocated for them.
  for (int64_t length : {4105LL, 0x10000LL, 0xFFFFFFF0LL, 0xFFFFFFFFLL}) {
    SCOPED_TRACE(length);
    Entry huge = stamp;
    // The table is the 4104 bytes of one stamp entry, so 4105 is the smallest length that no
    // longer fits. The largest ones would wrap a 32-bit sum, so they also test how the check is
    // written.
    huge.length = length;
    file.entries = {huge};
    r = Read(file);
    EXPECT_FALSE(r.read);
    EXPECT_EQ(r.log, kModified + "offset=-8, entry length=" + std::to_string(length) +
                         " exceeds the 4104 bytes left in the table\n");
  }

  // A table that claims more than the file holds: the entry's data cannot be read whole.
  file.entries = {stamp};
  // The claimed table is made larger than the entry's claimed length, so the check against the
  // table passes and the one against the file size has to stop it.
  file.table_size = 0x7FFFFFFF;
  file.truncate_after_table_start = false;
  Entry long_entry = stamp;
  long_entry.length = 0x70000000;
  file.entries = {long_entry};
  r = Read(file);
  EXPECT_FALSE(r.read);
  EXPECT_NE(r.log.find("Failed to read certificate data from file at offset 0x"), std::string::npos) << r.log;

  // A table that ends after its first entry's header started.
  file = PeFile();
  file.entries = {stamp};
  // The table size still promises an entry, but the file ends before a whole header can be read.
  file.truncate_after_table_start = true;
  r = Read(file);
  EXPECT_FALSE(r.read);
  EXPECT_EQ(r.log, "Failed to read certificate header from file\n");

  // More table than entries: the reading stops at the missing header, the entries stay.
  file = PeFile();
  file.entries = {stamp};
  // The one entry uses 4104 of the claimed 8000 bytes, so the reader looks for another header
  // where the file ends. The result is true although a line was logged.
  file.table_size = 8000;
  r = Read(file);
  EXPECT_TRUE(r.read);
  EXPECT_EQ(r.stamp, kStamp);
  EXPECT_EQ(r.log, "Failed to read certificate header from file\n");
}

TEST_F(CertificateReaderTest, HeaderFailures) {
  struct Row {
    const char* what;
    PeFile file;
    std::string log;
  } rows[4];
  rows[0].what = "no MZ";
  rows[0].file.dos_magic = false;
  rows[0].log = "Failed to read DOS header in file\n";
  rows[1].what = "NT headers past the end";
  rows[1].file.nt_offset = 0x7FFFFF00;
  rows[1].log = "Failed to read NT header from file\n";
  rows[2].what = "another signature";
  rows[2].file.nt_signature = 0x1234;
  rows[2].log = "Header signature doesn't match expected value (expected: 0x4550, got: 0x1234)\n";
  rows[3].what = "no certificates";
  rows[3].file.table_position = 0;
  rows[3].file.table_size = 0;
  rows[3].log = "File does not contain any certificates\n";
  for (Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each file gets a good stamp entry, so a refusal must come from the header field that the row
    // changed.
    row.file.entries = {pe_fixtures::StampEntry(kStamp)};
    if (row.file.nt_offset == 0x7FFFFF00) {
      // The header fields point far beyond the file; write the DOS header alone.
      std::string bytes(64, '\0');
      bytes[0] = 'M';
      bytes[1] = 'Z';
      // Bytes 60 to 63 are 00 FF FF 7F, which read as little-endian give 0x7FFFFF00. The 64 bytes
      // are just enough for the DOS header check, so the failure comes from the NT headers.
      bytes[60] = 0x00;
      bytes[61] = static_cast<char>(0xFF);
      bytes[62] = static_cast<char>(0xFF);
      bytes[63] = 0x7F;
      const ReadResult r = ReadBytes(bytes);
      EXPECT_FALSE(r.read);
      EXPECT_EQ(r.log, row.log);
      continue;
    }
    const ReadResult r = Read(row.file);
    EXPECT_FALSE(r.read);
    EXPECT_EQ(r.log, row.log);
  }
  // Two bytes are too few for either form, so the right first letters do not help.
  EXPECT_EQ(ReadBytes("MZ").log, "Failed to read DOS header in file\n") << "a short file";

  std::ostringstream log;
  PeCertificateReader reader(log);
  EXPECT_FALSE(reader.Read((dir_.path() / "missing.exe").string()));
  // Error 2 is the Windows code for a file that was not found.
  EXPECT_EQ(log.str(), "Failed to open file for read. file=" + (dir_.path() / "missing.exe").string() + ", error=2\n");
}

TEST_F(CertificateReaderTest, TrailerTableOfOurOwnExecutables) {
  ReadResult r =
      ReadBytes(pe_fixtures::ElfWithTable({pe_fixtures::SignatureEntry(37), pe_fixtures::StampEntry(kStamp)}));
  EXPECT_TRUE(r.read) << r.log;
  ASSERT_EQ(r.entries.size(), 2u);
  // 37 data bytes and the 8-byte header make 45, so entries in the trailer form follow each other
  // without padding too.
  EXPECT_EQ(r.entries[1].position, r.entries[0].position + 45);
  EXPECT_EQ(r.stamp, kStamp);
  EXPECT_EQ(r.log, "");

  Entry broken = pe_fixtures::SignatureEntry(16);
  broken.length = 3;
  r = ReadBytes(pe_fixtures::ElfWithTable({pe_fixtures::StampEntry(kStamp), broken}));
  EXPECT_TRUE(r.read) << "the entry before the damage is kept";
  EXPECT_EQ(r.stamp, kStamp);
  // Only the fixed start of the message is compared, because the rest holds the table position,
  // which depends on the size of the fixture.
  EXPECT_EQ(r.log.substr(0, kModified.size()), kModified);

  r = ReadBytes(pe_fixtures::ElfWithTable({}));
  EXPECT_FALSE(r.read);
  EXPECT_EQ(r.log, "File does not contain any certificates\n");
  // The filler makes the file long enough for a DOS header. The ELF mark still sends it to the
  // trailer reader, so it is reported as having no certificates and not as a bad DOS header.
  r = ReadBytes(std::string("\x7f"
                            "ELF") +
                std::string(100, 'x'));
  EXPECT_FALSE(r.read);
  EXPECT_EQ(r.log, "File does not contain any certificates\n");
}

TEST_F(CertificateReaderTest, OwnFileWithoutAStamp) {
  testing_support::LogCapture capture;
  // This reads the running test program itself, so the test relies on that program carrying no
  // certificate table.
  EXPECT_EQ(ReadSignatureEmbeddedText(), "");
  const std::vector<std::string> lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The reader's line break is gone from the reason, which keeps the message to a single log line.
  EXPECT_EQ(lines[0],
            "D [Main] Failed to extract certificate information. reason=File does not contain any certificates");
}

// A copy of the program, versioned, signed and stamped as the download service hands it out.
TEST_F(CertificateReaderTest, BuiltProgramVersionedSignedAndStamped) {
  testing_support::CodeSigningPki pki;
  ASSERT_TRUE(testing_support::MakeCodeSigningPki(dir_.path().string(), &pki));
  const std::string copy =
      testing_support::CopyProgram(testing_support::SetupProgram(), (dir_.path() / "Corvale-Setup.exe").string());
  // The order matters: the version changes bytes that the signature covers, so it is set before
  // signing. The stamp goes into the table, outside the signed bytes, so it can follow without
  // making the signature invalid.
  ASSERT_EQ(testing_support::Shell(testing_support::SetVersionTool() + " '" + copy + "' 1.18.4.4000"), 0);
  ASSERT_EQ(testing_support::Shell(testing_support::SignTool() + " sign '" + copy + "' " + pki.key + " " + pki.cert),
            0);
  ASSERT_EQ(testing_support::Shell(testing_support::SignTool() + " stamp '" + copy + "' '" + kStamp + "'"), 0);

  std::ostringstream log;
  EXPECT_EQ(ReadStampText(copy, log), kStamp) << log.str();
  DottedVersion version;
  ASSERT_TRUE(ReadFileVersion(copy, &version));
  EXPECT_EQ(version.revision, 4000);
  // The trust store is a setting of the whole process, so it is saved here and put back at the end
  // for the tests that run later.
  const std::string saved_store = Halvorn::Process::GetTrustStore();
  Halvorn::Process::SetTrustStore(pki.root_cert);
  EXPECT_EQ(Halvorn::Process::VerifyCodeSignature(copy.c_str()).status, Halvorn::Process::SIGNATURE_VALID);

  // One byte changed before the table breaks the signature; the stamp is still read.
  const int fd = open(copy.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  unsigned char byte = 0;
  ASSERT_EQ(pread(fd, &byte, 1, 4096), 1);
  // Flipping one bit changes the byte whatever it held, so the signed contents are sure to differ.
  byte ^= 0x01;
  ASSERT_EQ(pwrite(fd, &byte, 1, 4096), 1);
  close(fd);
  EXPECT_EQ(Halvorn::Process::VerifyCodeSignature(copy.c_str()).status, Halvorn::Process::SIGNATURE_NOT_TRUSTED);
  // Reading the stamp involves no check of the signature; a caller that depends on the signature
  // has to verify it separately.
  EXPECT_EQ(ReadStampText(copy, log), kStamp);
  Halvorn::Process::SetTrustStore(saved_store);
}

}  // namespace
}  // namespace Wickstart
