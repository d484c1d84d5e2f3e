/*
 * Exercises the resource reader on the running test binary, which itself carries a resource
 * section. The tests compare the process's own resources, a file parse and a parse of the whole
 * image in memory, which must agree entry for entry. Damaged input is made by cutting copies of
 * the binary short or by using files without the section. Copies live in a temporary directory
 * that each fixture test creates and removes, so the binary under test stays unchanged.
 */
#include "platform/resources/resource_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace platform::resources {
namespace {

namespace fs = std::filesystem;

std::string SelfPath() { return fs::read_symlink("/proc/self/exe").string(); }

// Prints the two version words as four 16-bit parts, high half first: ms 0x00010012 and ls
// 0x00030C16 give "1.18.3.3094".
std::string Dotted(uint32_t ms, uint32_t ls) {
  return std::to_string(ms >> 16) + "." + std::to_string(ms & 0xFFFF) + "." + std::to_string(ls >> 16) + "." +
         std::to_string(ls & 0xFFFF);
}

class ResourceFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/rsrc-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string CopyOfSelf(const std::string& name) {
    std::string p = (dir_ / name).string();
    fs::copy_file(SelfPath(), p);
    return p;
  }
  fs::path dir_;
};

TEST_F(ResourceFileTest, OwnVersionRecordIsTheProjectVersion) {
  std::string_view block;
  ASSERT_TRUE(OwnResource(kVersionType, kVersionName, &block));
  FixedVersion v;
  ASSERT_TRUE(ParseFixedVersion(block, &v));
  EXPECT_EQ(Dotted(v.file_ms, v.file_ls), "1.18.3.3094");
  EXPECT_EQ(Dotted(v.product_ms, v.product_ls), "1.18.3.3094");
  // Lookups ignore ASCII case.
  EXPECT_TRUE(OwnResource("version", "1", &block));
  EXPECT_FALSE(OwnResource("VERSION", "2", &block));
  EXPECT_FALSE(OwnResourceEntries().empty());
}

TEST_F(ResourceFileTest, OwnResourcesMatchTheFileReader) {
  for (const Entry& e : OwnResourceEntries()) {
    std::string_view mine;
    std::string theirs;
    ASSERT_TRUE(OwnResource(e.type, e.name, &mine)) << e.type << "/" << e.name;
    ASSERT_TRUE(ReadResource(SelfPath(), e.type, e.name, &theirs));
    EXPECT_EQ(mine, theirs) << e.type << "/" << e.name;
  }
}

TEST_F(ResourceFileTest, RewrittenCopyReportsTheNewVersion) {
  std::string copy = CopyOfSelf("newer.exe");
  const char* bin = std::getenv("CORVALE_BINARY_DIR");
  ASSERT_NE(bin, nullptr);
  // The helper patches the copy from outside this process, so the test needs CORVALE_BINARY_DIR to
  // point at the build tree.
  std::string cmd = std::string(bin) + "/testing/set-version/set-version '" + copy + "' 1.18.4.4000";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  FixedVersion v;
  ASSERT_TRUE(ReadVersion(copy, &v));
  EXPECT_EQ(Dotted(v.file_ms, v.file_ls), "1.18.4.4000");
  // The rewrite must keep the file's size, and the binary it was copied from must still report its
  // old version.
  EXPECT_EQ(fs::file_size(copy), fs::file_size(SelfPath()));
  ASSERT_TRUE(ReadVersion(SelfPath(), &v));
  EXPECT_EQ(Dotted(v.file_ms, v.file_ls), "1.18.3.3094");
  // Bad arguments change nothing.
  cmd = std::string(bin) + "/testing/set-version/set-version '" + copy + "' 1.2.3 2>/dev/null";
  EXPECT_NE(std::system(cmd.c_str()), 0);
  ASSERT_TRUE(ReadVersion(copy, &v));
  EXPECT_EQ(Dotted(v.file_ms, v.file_ls), "1.18.4.4000");
}

TEST_F(ResourceFileTest, FilesWithoutAVersionRecord) {
  std::ofstream(dir_ / "text.exe") << "not an executable at all";
  fs::create_directory(dir_ / "folder.exe");
  std::string cut = CopyOfSelf("cut.exe");
  fs::resize_file(cut, 4096);                    // section headers gone
  fs::copy_file("/bin/true", dir_ / "foreign");  // an ELF file without the section
  // Distinct starting values show that a failed ReadVersion leaves the caller's version untouched.
  FixedVersion v{1, 2, 3, 4};
  for (std::string p : {(dir_ / "text.exe").string(), (dir_ / "folder.exe").string(), cut, (dir_ / "foreign").string(),
                        (dir_ / "missing.exe").string(), std::string()}) {
    EXPECT_FALSE(ReadVersion(p, &v)) << p;
    Directory d;
    EXPECT_FALSE(d.ParseFile(p)) << p;
  }
  EXPECT_EQ(v.file_ms, 1u);
  EXPECT_EQ(v.product_ls, 4u);
}

TEST_F(ResourceFileTest, ImageAndFileParsesAgree) {
  std::string path = SelfPath();
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Directory a, b;
  ASSERT_TRUE(a.ParseFile(path));
  ASSERT_TRUE(b.ParseImage(image));
  ASSERT_EQ(a.entries().size(), b.entries().size());
  const Entry* e = b.Find("VERSION", "1");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->size, kFixedVersionSize);
  FixedVersion v;
  EXPECT_TRUE(ParseFixedVersion(std::string_view(image).substr(e->offset, e->size), &v));
  // Every damaged prefix of the image is refused rather than misread.
  for (size_t cut : {size_t{0}, size_t{15}, size_t{64}, image.size() / 2}) {
    // A cut at 15 leaves less than the 16-byte ELF identification; one at 64 leaves room for a
    // 64-bit ELF header alone.
    Directory c;
    EXPECT_FALSE(c.ParseImage(std::string_view(image).substr(0, cut))) << cut;
  }
}

TEST(FixedVersionTest, NeedsSignatureAndFullBlock) {
  std::string block(52, '\0');
  // The signature 0xFEEF04BD in little-endian order. The other twelve words stay zero, which is
  // still a well-formed block; one byte less or a wrong signature byte is not.
  block[0] = '\xBD';
  block[1] = '\x04';
  block[2] = '\xEF';
  block[3] = '\xFE';
  FixedVersion v;
  EXPECT_TRUE(ParseFixedVersion(block, &v));
  EXPECT_FALSE(ParseFixedVersion(block.substr(0, 51), &v));
  block[0] = 0;
  EXPECT_FALSE(ParseFixedVersion(block, &v));
}

}  // namespace
}  // namespace platform::resources
