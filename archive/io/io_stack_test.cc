// The IO stack: composition by flag set, the shared cache, the memory and lock layers, handles.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "archive/format/archive_flags.h"
#include "archive/io/archive_file.h"
#include "archive/io/basic_layers.h"
#include "archive/io/error_handlers.h"
#include "archive/io/io_stack.h"
#include "base/file/file.h"

namespace System_Zendra {
namespace {

using namespace Zendra;

// Returns the own flags of the layers, top down. The copy relies on n staying within the 32
// entries of the buffer; the longest chain expected here has 9.
std::vector<uint32_t> Layers(uint32_t flags) {
  uint32_t own[32];
  const int n = DescribeStack(IOStackManager::GetStack(flags), own, 32);
  return std::vector<uint32_t>(own, own + n);
}

// A stand-in for a layer registered from above the IO folder, so that composition can be seen.
bool PassOpen(IOLayer* node, IORequest* r) { return PassOn(node, r); }
IOLayer Fake(uint32_t flag) {
  IOLayer l;
  l.flags = flag;
  l.operations[IO_OPEN] = &PassOpen;
  return l;
}

TEST(IOStack, CompositionByFlagSet) {
  static const IOLayer checksum = Fake(STACK_CHECKSUM), verify = Fake(STACK_WRITE_VERIFY),
                       align = Fake(STACK_ALIGN_UNIT), unbuffered = Fake(STACK_UNBUFFERED),
                       metadata = Fake(STACK_METADATA), delta = Fake(STACK_DELTA), md5 = Fake(STACK_MD5_BLOCKS);
  // The stand-ins replace the real templates for this test only (stacks are cached per flag
  // set, and the sets here carry a bit of their own).
  std::vector<std::pair<uint32_t, const IOLayer*>> saved;
  // Registration takes effect only for flags with a slot in the manager's table, here checksum,
  // metadata and delta. For the other four, TemplateFor goes on returning the built-in template.
  for (const IOLayer* l : {&checksum, &verify, &align, &unbuffered, &metadata, &delta, &md5}) {
    // The saved pointer may be null when nothing was registered; storing null again at the end
    // makes TemplateFor report no template, as before.
    saved.emplace_back(l->flags, IOStackManager::LayerTemplate(l->flags));
    IOStackManager::RegisterLayerTemplate(l->flags, l);
  }
  const uint32_t shift = STACK_NO_OFFSET_SHIFT;
  struct Row {
    uint32_t flags;
    std::vector<uint32_t> topDown;
  };
  // The lists run top down, the reverse of the order in which Build pushes. Memory beside file
  // leaves the file layer out, and STACK_ALIGN_UNIT without write verify adds nothing.
  const Row rows[] = {
      {0, {shift, STACK_TERMINAL}},
      {STACK_FILE, {shift, STACK_FILE, STACK_TERMINAL}},
      {STACK_FILE | STACK_NO_OFFSET_SHIFT, {STACK_FILE, STACK_TERMINAL}},
      {STACK_MEMORY | STACK_FILE, {shift, STACK_MEMORY, STACK_TERMINAL}},
      {STACK_FILE | STACK_ALIGN_UNIT, {shift, STACK_FILE, STACK_TERMINAL}},
      {STACK_FILE | STACK_WRITE_VERIFY, {STACK_ALIGN_UNIT, STACK_WRITE_VERIFY, shift, STACK_FILE, STACK_TERMINAL}},
      {STACK_FILE | STACK_LOCK | STACK_CHECKSUM | STACK_DELTA | STACK_UNBUFFERED | STACK_METADATA | STACK_MD5_BLOCKS,
       {STACK_LOCK, STACK_MD5_BLOCKS, STACK_METADATA, STACK_UNBUFFERED, STACK_CHECKSUM, STACK_DELTA, shift, STACK_FILE,
        STACK_TERMINAL}},
  };
  for (const Row& r : rows) EXPECT_EQ(Layers(r.flags | 0x100000), r.topDown) << std::hex << r.flags;
  for (const auto& [flag, layer] : saved) IOStackManager::RegisterLayerTemplate(flag, layer);
}

TEST(IOStack, OperationColumnsStayPackedFromTheTop) {
  // Four nodes: lock, offset shift, file, terminal. The extra bit gives this test a cache entry of
  // its own.
  IOLayer* top = IOStackManager::GetStack(STACK_FILE | STACK_LOCK | 0x200000);
  // Every operation is found at the top; passing it on reaches the next handler of its column,
  // and the terminal layer's handler ends every column.
  for (int op = 0; op < IO_OPERATION_COUNT; ++op) {
    int handlers = 0;
    for (IOLayer* n = top; n && n->operations[op]; n = n->next) ++handlers;
    EXPECT_GE(handlers, 1) << op;
    EXPECT_EQ(top->operations[op] != nullptr, true) << op;
  }
  // The shift layer has no open, so the column moved up when it was pushed: the second node,
  // though it is the shift, holds the file layer's open, the third holds the terminal's, and the
  // fourth is empty.
  EXPECT_EQ(top->operations[IO_OPEN], LockLayerTemplate().operations[IO_OPEN]);
  EXPECT_EQ(top->next->operations[IO_OPEN], FileLayerTemplate().operations[IO_OPEN]);
  EXPECT_EQ(top->next->next->operations[IO_OPEN], TerminalLayerTemplate().operations[IO_OPEN]);
  EXPECT_EQ(top->next->next->next->operations[IO_OPEN], nullptr);
  // The offset shift has a Read: the column reads lock, shift, file, terminal.
  EXPECT_EQ(top->next->operations[IO_READ], OffsetShiftLayerTemplate().operations[IO_READ]);
}

TEST(IOStack, ConcurrentRequestsForANewSetMakeOneEntry) {
  // This call also creates the manager, so the threads race on adding the entry and not on the
  // first initialisation. The count of one more at the end needs a key that nobody requested
  // before.
  const int before = IOStackManager::CachedStackCount();
  std::vector<std::thread> threads;
  std::atomic<IOLayer*> seen[16];
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] { seen[i] = IOStackManager::GetStack(STACK_MEMORY | 0x400000); });
  }
  for (auto& t : threads) t.join();
  // GetStack returns the address of the top inside the cache entry, so equal pointers mean that
  // the threads got the same entry.
  for (int i = 1; i < 16; ++i) EXPECT_EQ(seen[i].load(), seen[0].load());
  EXPECT_EQ(IOStackManager::CachedStackCount(), before + 1);
}

// The request keeps its default values, so the memory layer makes its own block; the caller-block
// test sets the buffer instead.
ArchiveFileHandle OpenMemory(uint32_t extra = 0) {
  ArchiveFile* f = AllocateArchiveFile();
  f->stack = IOStackManager::GetStack(STACK_MEMORY | extra);
  IORequest r;
  return OpenOnStack(f, &r);
}

TEST(MemoryLayer, NewFileSizeGrowthAndLimits) {
  ArchiveFileHandle h = OpenMemory();
  ASSERT_TRUE(h);
  EXPECT_EQ(h.GetSize(), kNewMemoryFileSize) << "a new memory file is 32768 bytes before anything is written";
  const uint8_t data[5] = {1, 2, 3, 4, 5};
  // The write starts beyond the initial 32768 bytes, so the file grows to the end of the write:
  // 40000 + 5 = 40005.
  ASSERT_TRUE(h.Write(data, 40000, 5));
  EXPECT_EQ(h.GetSize(), 40005u);
  uint8_t back[8] = {};
  uint32_t done = 0;
  // Only 40002 to 40004 exist, so 3 of the 8 bytes arrive, and the first is data[2], which is 3.
  ASSERT_TRUE(h.Read(back, 40002, 8, &done));
  EXPECT_EQ(done, 3u) << "a read is cut at the end";
  EXPECT_EQ(back[0], 3);
  EXPECT_FALSE(h.Read(back, 50000, 1, &done)) << "past the end fails";
  // 0xFFFFFFFE + 5 is 0x100000003, which no longer fits in 32 bits. SetSize refuses exactly 2^32
  // as well.
  EXPECT_FALSE(h.Write(data, 0xFFFFFFFE, 5)) << "an end at 2^32 or beyond fails";
  EXPECT_FALSE(h.SetSize(uint64_t{1} << 32));
  EXPECT_TRUE(h.SetSize(10));
  EXPECT_EQ(h.GetSize(), 10u);
  EXPECT_TRUE(h.Flush());
}

TEST(MemoryLayer, CallerBlockIsUsedAndNotFreed) {
  uint8_t storage[4] = {9, 8, 7, 6};
  MemoryBlock block{4, nullptr};
  block.data = static_cast<uint8_t*>(std::malloc(4));
  std::memcpy(block.data, storage, 4);
  ArchiveFile* f = AllocateArchiveFile();
  f->stack = IOStackManager::GetStack(STACK_MEMORY);
  IORequest r;
  // The buffer of the open request carries the address of the block's descriptor, not of its
  // bytes.
  r.buffer = &block;
  ArchiveFileHandle h = OpenOnStack(f, &r);
  uint8_t out[4];
  uint32_t done = 0;
  ASSERT_TRUE(h.Read(out, 0, 4, &done));
  EXPECT_EQ(out[3], 6);
  // The file is closed before the block is looked at again; the test still owns the memory and
  // frees it itself below.
  h.Release();
  EXPECT_EQ(block.data[0], 9) << "the caller's block outlives the file";
  std::free(block.data);
}

TEST(Handles, TerminalStackFailsEverythingButMapSpan) {
  ArchiveFile* f = AllocateArchiveFile();
  // Flags 0 gives the offset shift over the terminal layer, with no source layer to open anything.
  f->stack = IOStackManager::GetStack(0);
  IORequest r;
  EXPECT_FALSE(OpenOnStack(f, &r)) << "the bare stack opens nothing";
  // A handle without a file still answers: reads fail, Flush and Release succeed, size and
  // position are all ones, the name is an empty string and the id is 0.
  ArchiveFileHandle none;
  uint8_t b;
  EXPECT_FALSE(none.Read(&b, 0, 1));
  EXPECT_TRUE(none.Flush());
  EXPECT_EQ(none.GetSize(), ~uint64_t{0});
  EXPECT_EQ(none.GetPosition(), ~uint64_t{0});
  EXPECT_STREQ(none.GetName(), "");
  EXPECT_EQ(none.GetArchiveId(), 0u);
  EXPECT_TRUE(none.Release());
}

TEST(Handles, CopiesShareOneFileAndTheLastReleaseCloses) {
  ArchiveFileHandle a = OpenMemory();
  ASSERT_TRUE(a);
  ArchiveFile* file = a.file();
  {
    ArchiveFileHandle b = a;
    ArchiveFileHandle c;
    c = b;
    // The three references are a, b and c. Leaving the scope drops b and c without closing the
    // file, so its memory is still there afterwards.
    EXPECT_EQ(file->refCount.load(), 3);
  }
  EXPECT_EQ(file->refCount.load(), 1);
  EXPECT_NE(file->memory, nullptr);
  // This drops the last reference, so the raw pointer taken above must not be used after it.
  EXPECT_TRUE(a.Release());
  EXPECT_FALSE(a);
}

TEST(LockLayer, SerialisesConcurrentWriters) {
  ArchiveFileHandle h = OpenMemory(STACK_LOCK);
  ASSERT_TRUE(h);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      uint8_t value = static_cast<uint8_t>(t);
      // Thread t fills its own 200 bytes from 40000 + 200 * t. The ranges do not overlap, but they
      // all lie beyond the initial 32768 bytes, so the threads compete in growing one shared file.
      for (int i = 0; i < 200; ++i) h.Write(&value, 40000 + t * 200 + i, 1);
    });
  }
  for (auto& t : threads) t.join();
  uint8_t back[1600];
  uint32_t done = 0;
  ASSERT_TRUE(h.Read(back, 40000, 1600, &done));
  // Byte 450, for example, belongs to thread 450 / 200 = 2 and must hold 2.
  for (int i = 0; i < 1600; ++i) ASSERT_EQ(back[i], i / 200);
}

TEST(PlainFiles, FileLayerReadsAndReportsSize) {
  char tmpl[] = "/tmp/zendra-plain-XXXXXX";
  const int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "hello world", 11), 11);
  close(fd);
  ArchiveFileHandle h = OpenPlainFile(tmpl, 0);
  ASSERT_TRUE(h);
  EXPECT_EQ(h.GetSize(), 11u);
  EXPECT_EQ(h.GetFileSize(), 11u);
  char buffer[5] = {};
  uint32_t done = 0;
  // Offset 6 is the w of "hello world", and the 5 bytes run exactly to the end. The buffer has no
  // terminator, so the string is built with the count.
  ASSERT_TRUE(h.Read(buffer, 6, 5, &done));
  EXPECT_EQ(std::string(buffer, done), "world");
  EXPECT_FALSE(h.Write("x", 0, 1)) << "opened for reading";
  h.Release();
  ArchiveFileHandle w = CreatePlainFile((std::string(tmpl) + ".new").c_str(), 0);
  ASSERT_TRUE(w);
  EXPECT_TRUE(w.Write("abc", 0, 3));
  w.Release();
  std::remove(tmpl);
  std::remove((std::string(tmpl) + ".new").c_str());
  EXPECT_FALSE(OpenPlainFile("/nonexistent/file", 0));
}

TEST(ErrorHandlers, BaseRefusesAndStandaloneRecordsSectors) {
  ArchiveFile file;
  std::string name = "member.bin";
  file.name = name.data();
  file.archiveName = "data.znd";
  Halvorn::Zendra::ZndErrorHandler base;
  // The error list is emptied first, so the message read below comes from the call under test.
  Halvorn::File::ClearErrors();
  Halvorn::Zendra::MD5BlockErrorRecord record;
  record.file = &file;
  EXPECT_FALSE(base.HandleMD5BlockError(record));
  ASSERT_NE(Halvorn::File::GetErrorMessages(), nullptr);
  EXPECT_EQ(Halvorn::File::GetErrorMessages()->code, 104);
  EXPECT_EQ(
      Halvorn::File::GetErrorMessages()->message,
      "'Halvorn::Zendra::ZndErrorHandler::HandleMD5BlockError' error handler disabled for 'data.znd # member.bin'.");
  EXPECT_FALSE(base.HandleTransformError(3));
  std::vector<int32_t> sectors;
  EXPECT_FALSE(base.GetFailedSectors(&sectors));
  EXPECT_EQ(Halvorn::Zendra::DescribeFile(nullptr), "<invalid handle>");
  // Without an archive name the description is the member's name alone, with no " # " separator.
  file.archiveName = nullptr;
  EXPECT_EQ(Halvorn::Zendra::DescribeFile(&file), "member.bin");
  Halvorn::Zendra::ZndStandaloneRepairErrorHandler standalone;
  // Sectors are kept in the order reported, and a repeated one is not merged: 4, 9, 4 comes back
  // unchanged.
  for (int s : {4, 9, 4}) EXPECT_TRUE(standalone.HandleTransformError(s));
  ASSERT_TRUE(standalone.GetFailedSectors(&sectors));
  EXPECT_EQ(sectors, (std::vector<int32_t>{4, 9, 4}));
  Halvorn::File::ClearErrors();
  EXPECT_FALSE(standalone.HandleInitSectorTableError(&file, nullptr, 0, 0)) << "other slots are the base's";
  EXPECT_EQ(Halvorn::File::GetErrorMessages()->code, 104);
}

}  // namespace
}  // namespace System_Zendra
