// The committed art is exactly what make-art draws: it is drawn again into a temporary folder
// and compared pixel by pixel with the files beside the generator.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "testing/golden/golden.h"
#include "ui/draw/png_decoder.h"

namespace {

namespace fs = std::filesystem;

// Turns an unset variable into an empty string, since building a std::string from a null pointer
// is undefined.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Looks at the folder's own entries only. The set sorts the names, so two folders compare equal
// whatever order the directory lists them in.
std::set<std::string> PngNames(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".png") names.insert(e.path().filename().string());
  }
  return names;
}

TEST(Art, GeneratorDrawsTheCommittedImages) {
  const fs::path source = fs::path(Env("CORVALE_SOURCE_DIR")) / "resources/images";
  const fs::path tool = fs::path(Env("CORVALE_BINARY_DIR")) / "resources/images/make-art";
  ASSERT_TRUE(fs::exists(tool)) << tool;
  // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
  // literal.
  char pattern[] = "/tmp/corvale-art-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path out = pattern;

  const std::string command = "'" + tool.string() + "' '" + out.string() + "'";
  const int status = std::system(command.c_str());
  // system returns a wait status, not the exit code. make-art exits with 0 only if every image was
  // written.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;

  const std::set<std::string> drawn = PngNames(out), committed = PngNames(source);
  // Catches both a missing and a surplus image; EXPECT lets the comparison below run on
  // regardless.
  EXPECT_EQ(drawn, committed);
  for (const std::string& name : drawn) {
    std::ifstream in(out / name, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ui::CReadFromBuffer reader(bytes.data(), bytes.size());
    auto image = ui::LoadPngBitmap(reader);
    // Must stop here on failure, as the image is dereferenced next.
    ASSERT_NE(image, nullptr) << name;
    const golden::Result r =
        golden::Compare(image->bits(), image->width(), image->height(), image->stride(), (source / name).string(), 1);
    EXPECT_TRUE(r.ok) << name << ": " << r.message;
  }
  fs::remove_all(out);
}

}  // namespace
