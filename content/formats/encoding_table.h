// The encoding table of a build: content key (CKey) → encoded keys (EKeys) and decoded size,
// and EKey → ESpec (the text that says how the encoded copy is framed) and encoded size. The
// table keeps only the header, the two page tables and the ESpec strings; each lookup its small
// caches cannot answer reads one page through the query handler and checks it against the
// page's MD5.
//
// File layout (big-endian): "EN", version 1, CKey and EKey sizes, C and E page sizes in KiB,
// C and E page counts, a reserved byte, the ESpec table size; the ESpec table (NUL-terminated
// strings); the C page table (first CKey and MD5 per page); the C pages; the E page table; the
// E pages; the table's own ESpec up to the end.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "content/core/key.h"
#include "content/core/result.h"
#include "content/formats/query_context.h"
#include "content/io/query_handler.h"

namespace quarn {

class EncodingTable;

// Owns a table: destroying the handle destroys the table.
class EncodingTableHandle {
 public:
  explicit EncodingTableHandle(std::unique_ptr<EncodingTable> table);
  ~EncodingTableHandle();

  EncodingTable* get() const { return m_table.get(); }
  EncodingTable* operator->() const { return m_table.get(); }

  // The encoded size of an EKey without its ESpec text: E_SUCCESS with the size, or the
  // lookup's failure (E_NOT_AVAILABLE when the table knows no EKeys, E_NOT_FOUND ...).
  Result GetESize(KeyRef eKey, uint64_t* eSize) const;

 private:
  std::unique_ptr<EncodingTable> m_table;
};

class EncodingTable {
 public:
  static constexpr size_t HEADER_SIZE = 22;
  // Query options of the table's reads.
  static constexpr uint32_t OPTIONS_TABLE = 0x800;
  static constexpr uint32_t OPTIONS_SIZE_CHECK = 0xC;
  static constexpr uint32_t OPTIONS_PAGE = 0x80;
  static constexpr uint32_t OPTIONS_INVALIDATE = 0x200;

  ~EncodingTable();
  EncodingTable(const EncodingTable&) = delete;
  EncodingTable& operator=(const EncodingTable&) = delete;

  // Reads the header, the C page table and the own ESpec of the table held by handler under
  // cKey; eKey (when given) is the table's own encoded key, whose entry the table then answers
  // itself. The handler must outlive the table. On failure *handle is cleared.
  static Result Create(std::unique_ptr<EncodingTableHandle>* handle, IQueryHandler* handler, KeyRef cKey, KeyRef eKey);

  // Up to capacity EKeys of cKey; *count receives how many it has (may exceed capacity).
  Result GetEKeys(KeyRef cKey, uint64_t* cSize, Key* eKeys, uint32_t capacity, uint32_t* count);
  Result GetEKey(KeyRef cKey, Key* eKey, uint64_t* cSize = nullptr);
  // The ESpec of eKey into text (with its NUL when capacity > length); E_INSUFFICIENT_CAPACITY
  // when it does not fit (length and size are set then).
  Result GetESpec(KeyRef eKey, char* text, size_t capacity, size_t* length, uint64_t* eSize);

  uint32_t cKeySize() const { return m_cKeySize; }
  uint32_t eKeySize() const { return m_eKeySize; }
  uint32_t cPageCount() const { return m_c.pageCount; }
  uint32_t ePageCount() const { return m_e.pageCount; }
  uint32_t cPageSize() const { return m_c.pageSize; }
  uint32_t ePageSize() const { return m_e.pageSize; }
  uint64_t totalSize() const { return m_totalSize; }
  // The first CKey of C page i (i below cPageCount()).
  KeyRef cPageFirstKey(uint32_t i) const { return m_ceKeyPageTable[i].firstKey; }
  // The table's own ESpec.
  const std::string& ownESpec() const { return m_eSpec; }

 private:
  struct PageEntry {
    KeyRef firstKey;
    uint8_t md5[16];
  };
  struct PinnedEntry {
    Key cKey;
    Key eKey;
    bool hasESpec = false;
    std::string eSpec;
    uint64_t cSize = 0;
    uint64_t eSize = 0;
  };
  struct CacheSlot {
    Key cKey;
    uint64_t cSize = 0;
    Key eKeys[4];
    uint32_t count = 0;
    uint64_t stamp = 0;  // 0: empty
  };
  struct ContextSlot {
    std::mutex mutex;
    std::unique_ptr<QueryContext> context;
  };
  // One side of the table: pages of C entries or of E entries.
  struct Side {
    uint32_t pageSize = 0;
    uint32_t pageCount = 0;
    uint64_t tableOffset = 0;
    uint64_t pagesOffset = 0;
    std::mutex spareMutex;
    uint8_t* spare = nullptr;
  };
  class ContextLease;
  class PageBuffer;

  explicit EncodingTable(IQueryHandler* handler) : m_handler(handler) {}

  Result Load(KeyRef cKey, KeyRef eKey);
  Result LoadHeader(uint8_t header[HEADER_SIZE]);
  Result UpdateSizes();
  Result LoadCPageTable();
  Result LoadOwnESpec();
  Result LoadETables();
  // Reads the whole span into out (E_FAILURE on a short read); the messages name what.
  Result ReadSpan(Span span, uint32_t options, void* out, const char* what, QueryContext* context);
  Result LoadPageTable(const Side& side, uint32_t keySize, std::vector<uint8_t>* keys, std::vector<PageEntry>* table,
                       const char* what, QueryContext* context);
  // The page of key, read and verified; E_NOT_FOUND when key precedes the first page.
  Result ReadPage(Side& side, const std::vector<PageEntry>& table, KeyRef key, QueryContext* context, PageBuffer* page);
  static void ReturnSpare(Side& side, uint8_t* buffer);
  Result VerifyPage(const PageEntry& entry, Span span, const uint8_t* data, QueryContext* context);
  bool Pin(KeyRef cKey, KeyRef eKey, const std::string* eSpec, uint64_t cSize, uint64_t eSize);
  const PinnedEntry* FindPinnedC(KeyRef cKey) const;
  const PinnedEntry* FindPinnedE(KeyRef eKey) const;
  bool CacheLookup(KeyRef cKey, uint64_t* cSize, Key* eKeys, uint32_t capacity, uint32_t* count);
  void CacheAdd(KeyRef cKey, uint64_t cSize, const Key* eKeys, uint32_t count);
  QueryResult Query(uint32_t kind, KeyRef key, Span span, void* buffer, uint32_t options, QueryContext* context,
                    uint64_t maxSize = 0);
  void DropPooledContexts();

  IQueryHandler* m_handler;
  uint32_t m_optionsBase = 0;
  Key m_cKey;
  Key m_eKey;

  uint32_t m_cKeySize = 0;
  uint32_t m_eKeySize = 0;
  uint32_t m_eSpecTableSize = 0;
  uint64_t m_ePagesEnd = 0;
  uint64_t m_totalSize = 0;
  Side m_c;
  Side m_e;

  std::vector<uint8_t> m_eSpecTable;
  std::vector<const char*> m_eSpecs;
  std::vector<uint8_t> m_ceKeyPageTableKeyBuffer;
  std::vector<PageEntry> m_ceKeyPageTable;
  std::vector<uint8_t> m_eKeySpecPageTableKeyBuffer;
  std::vector<PageEntry> m_eKeySpecPageTable;
  std::string m_eSpec;
  std::atomic<bool> m_eTablesLoaded{false};
  std::mutex m_eTablesMutex;

  PinnedEntry m_pinned[2];
  int m_pinnedCount = 0;

  std::mutex m_cacheMutex;
  CacheSlot m_cache[4];
  uint64_t m_cacheCounter = 0;

  ContextSlot m_contexts[4];
};

}  // namespace quarn
