/*
 * Answers two kinds of lookup, from a content key to its encoded keys and size and from an encoded
 * key to its ESpec text and encoded size, reading the table piecewise through a query handler.
 * Create runs Load, which checks the header, loads the C page table and pins the table's own
 * entry; the E tables wait for the first GetESpec that needs them. A lookup tries the pinned
 * entries, then for content keys a small cache, and then reads one page, whose MD5 must match
 * before it is parsed. Mutexes guard the contexts, spare buffers, cache and E table loading, but
 * not the pins.
 */
#include "content/formats/encoding_table.h"

#include <algorithm>
#include <cstring>

#include "content/core/byte_order.h"
#include "content/formats/refusal.h"
#include "net/base/diag_log.h"
#include "net/base/md5.h"
#include "net/base/util.h"

namespace quarn {

namespace {

constexpr const char* kChannel = "EncodingTable";
// An ESpec index with this value marks the end of the used entries in an E page.
constexpr uint32_t kEndOfEPage = 0xFFFFFFFFu;
// Four bytes of index and five of size, both big-endian, so an entry with a 16-byte EKey takes 25
// bytes.
constexpr size_t kEEntryTail = 9;  // ESpec index and encoded size after the EKey

// What a failed read of the table's own data answers: cancellation and data errors as they
// are, everything else as a plain failure.
Result PassOrFail(Result r) { return r == E_DATA_ERROR || r == E_CANCEL ? r : E_FAILURE; }

}  // namespace

// A pooled query context held for one lookup, or a fresh one when all four are busy.
class EncodingTable::ContextLease {
 public:
  // Tries the slots without waiting, so a lookup is not held up by others. The slot's mutex also
  // guards its context, which is created on first use and stays for later leases. A thread must
  // end one lease before it starts another, because calling try_lock on a std::mutex it already
  // holds is undefined; this is why helpers such as LoadPageTable receive a context instead of
  // leasing one.
  explicit ContextLease(EncodingTable& table) {
    for (ContextSlot& s : table.m_contexts) {
      if (s.mutex.try_lock()) {
        m_slot = &s;
        if (!s.context) s.context = std::make_unique<QueryContext>();
        m_context = s.context.get();
        return;
      }
    }
    m_fresh = std::make_unique<QueryContext>();
    m_context = m_fresh.get();
  }
  // A pooled context stays in its slot for the next lease, while a fresh one is destroyed with
  // this object.
  ~ContextLease() {
    if (m_slot) m_slot->mutex.unlock();
  }
  ContextLease(const ContextLease&) = delete;
  ContextLease& operator=(const ContextLease&) = delete;
  QueryContext* context() const { return m_context; }

 private:
  ContextSlot* m_slot = nullptr;
  std::unique_ptr<QueryContext> m_fresh;
  QueryContext* m_context = nullptr;
};

// A page buffer taken from a side's spare (or allocated), handed back when done.
class EncodingTable::PageBuffer {
 public:
  PageBuffer() = default;
  ~PageBuffer() { Return(); }
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  // Expects an object that holds no buffer, since an earlier one would be overwritten and not
  // handed back. Taking the spare leaves null behind, so a second reader of the same side
  // allocates its own.
  void Take(Side& side) {
    {
      std::lock_guard<std::mutex> lock(side.spareMutex);
      m_data = std::exchange(side.spare, nullptr);
    }
    if (!m_data) m_data = static_cast<uint8_t*>(tzl::Allocate(side.pageSize));
    m_side = &side;
  }
  void Return() {
    if (m_side) EncodingTable::ReturnSpare(*m_side, m_data);
    m_side = nullptr;
    m_data = nullptr;
  }
  uint8_t* data() const { return m_data; }

 private:
  Side* m_side = nullptr;
  uint8_t* m_data = nullptr;
};

// Keeps the newest buffer as the side's single spare and frees the one it replaces, outside the
// lock. Buffers of one side all have its page size, so whichever is kept fits the next read.
void EncodingTable::ReturnSpare(Side& side, uint8_t* buffer) {
  uint8_t* old;
  {
    std::lock_guard<std::mutex> lock(side.spareMutex);
    old = std::exchange(side.spare, buffer);
  }
  tzl::Free(old);
}

EncodingTableHandle::EncodingTableHandle(std::unique_ptr<EncodingTable> table) : m_table(std::move(table)) {}
EncodingTableHandle::~EncodingTableHandle() = default;

// Asks GetESpec with no room for text. A found entry then always ends in E_INSUFFICIENT_CAPACITY,
// since even an empty text needs one byte for its NUL, but DeliverESpec has stored the size by
// then.
Result EncodingTableHandle::GetESize(KeyRef eKey, uint64_t* eSize) const {
  *eSize = 0;
  size_t length = 0;
  const Result r = m_table->GetESpec(eKey, nullptr, 0, &length, eSize);
  // Found: only the text did not fit the empty buffer. A table that cannot answer (no EKeys,
  // a pinned entry still without its data) stays a failure rather than a size of 0.
  return r == E_INSUFFICIENT_CAPACITY ? E_SUCCESS : r;
}

// Lookups must have ended before this runs: a PageBuffer still in use would hand its memory back
// to a side that no longer exists.
EncodingTable::~EncodingTable() {
  tzl::Free(m_c.spare);
  tzl::Free(m_e.spare);
}

// Clears the caller's handle first, so after any failure it is empty. An empty cKey is not a
// failure: it gives a table without contents.
Result EncodingTable::Create(std::unique_ptr<EncodingTableHandle>* handle, IQueryHandler* handler, KeyRef cKey,
                             KeyRef eKey) {
  if (handle) handle->reset();
  if (!handler) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "The input handler is missing for creating EncodingTable");
    return E_INVALID_ARGUMENT;
  }
  if (!TZL_CHECK(handle != nullptr)) return E_INVALID_ARGUMENT;
  auto made = std::make_unique<EncodingTableHandle>(std::unique_ptr<EncodingTable>(new EncodingTable(handler)));
  const Result r = made->get()->Load(cKey, eKey);
  if (r != E_SUCCESS) return r;
  *handle = std::move(made);
  return E_SUCCESS;
}

// The one way to the handler for this table's reads, size checks and invalidations. The options of
// the call are added to the table's base value to form the hints.
QueryResult EncodingTable::Query(uint32_t kind, KeyRef key, Span span, void* buffer, uint32_t options,
                                 QueryContext* context, uint64_t maxSize) {
  QueryParams q;
  q.kind = kind;
  q.key = Key(key);
  q.span = span;
  q.maxSize = maxSize;
  q.buffer = buffer;
  q.hints = m_optionsBase + options;
  q.context = context;
  return m_handler->Execute(q);
}

Result EncodingTable::Load(KeyRef cKey, KeyRef eKey) {
  m_cKey = Key(cKey);
  m_eKey = Key(eKey);
  // No key: an empty table, which answers nothing.
  if (cKey.empty()) return E_SUCCESS;
  // Pinned before the first read so that a lookup of the table's own key can be answered while
  // nothing is loaded yet. The content size is still unknown and stands as all ones, and with no
  // ESpec given GetESpec answers E_NOT_AVAILABLE for this entry.
  if (!eKey.empty()) Pin(cKey, eKey, nullptr, ~uint64_t{0}, 0);

  uint8_t header[HEADER_SIZE];
  Result r = LoadHeader(header);
  if (r != E_SUCCESS) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "failed to load the header of the encoding table");
    return r;
  }
  uint64_t ownESize = 0;
  // Without an encoded key there is nothing to ask the encoded size of, so both the size check and
  // the second header read are skipped.
  if (!eKey.empty()) {
    {
      ContextLease lease(*this);
      const QueryResult q = Query(QUERY_SIZE, m_eKey, Span::Whole(), nullptr, OPTIONS_SIZE_CHECK, lease.context());
      if (q.result != E_SUCCESS) {
        TZL_LOG(tzl::DIAG_ERROR, kChannel, "failed to check the maxSize of the encoding table");
        r = q.result;
      } else {
        ownESize = q.totalSize;
        // Replaces the provisional sizes of the same pinned entry with the real ones.
        Pin(cKey, eKey, nullptr, m_totalSize, ownESize);
      }
    }
    // The lease above has ended by this point, which matters because DropPooledContexts passes
    // over slots that are in use. The header is then read again with the sizes known and must
    // equal the first copy byte for byte.
    if (r == E_SUCCESS) {
      // Contexts may hold state of the handler from before the size was known.
      DropPooledContexts();
      ContextLease lease(*this);
      uint8_t again[HEADER_SIZE];
      const QueryResult v = Query(QUERY_READ, m_cKey, Span{0, HEADER_SIZE}, again, OPTIONS_TABLE, lease.context());
      if (v.result != E_SUCCESS || v.transferred != HEADER_SIZE || std::memcmp(again, header, HEADER_SIZE) != 0) {
        TZL_LOG(tzl::DIAG_ERROR, kChannel, "failed to verify the header of the encoding table");
        // A failed query keeps its own kind of error as far as PassOrFail allows; a short or
        // different header counts as bad data.
        r = v.result != E_SUCCESS ? PassOrFail(v.result) : E_DATA_ERROR;
      }
    }
    if (r != E_SUCCESS) {
      TZL_LOG(tzl::DIAG_ERROR, kChannel, "failed to update the C-size and E-size information");
      return r;
    }
  }
  {
    ContextLease lease(*this);
    r = LoadPageTable(m_c, m_cKeySize, &m_ceKeyPageTableKeyBuffer, &m_ceKeyPageTable, "C/E page table",
                      lease.context());
  }
  if (r != E_SUCCESS) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "failed to load the C/E page table");
    return r;
  }
  r = LoadOwnESpec();
  if (r != E_SUCCESS) return r;
  // The third pin adds the ESpec text, and from here on GetESpec can answer for the table itself.
  if (!eKey.empty()) Pin(cKey, eKey, &m_eSpec, m_totalSize, ownESize);
  return E_SUCCESS;
}

Result EncodingTable::LoadHeader(uint8_t header[HEADER_SIZE]) {
  ContextLease lease(*this);
  const QueryResult q =
      Query(QUERY_READ | QUERY_SIZE, m_cKey, Span{0, HEADER_SIZE}, header, OPTIONS_TABLE, lease.context());
  if (q.result != E_SUCCESS) {
    const Result r = q.result;
    // Passes on more results than PassOrFail does, so that the caller of Create can tell a table
    // that is not there from one that could not be read.
    return r == E_NOT_FOUND || r == E_NOT_AVAILABLE || r == E_DATA_ERROR || r == E_CANCEL ? r : E_FAILURE;
  }
  m_totalSize = q.totalSize;
  // Each rule broken is named (field, value, offset) after the reader's own message.
  const auto refuse = [](const char* field, uint64_t value, uint64_t offset, const std::string& rule) {
    Refusal("invalid encoding table header").Field(field).Number(value).AtOffset(offset).Must(rule).Log(kChannel);
    return E_INTERNAL_DATA_ERROR;
  };
  // Comes before any byte is examined, because a short read leaves the rest of the header array
  // unset.
  if (q.transferred < HEADER_SIZE) return refuse("length", q.transferred, 0, "be at least 22 bytes");
  if (header[0] != 0x45 || header[1] != 0x4E) {
    Refusal("invalid encoding table header")
        .Field("magic")
        .Value(std::string_view(reinterpret_cast<const char*>(header), 2))
        .AtOffset(0)
        .Must("be 'EN'")
        .Log(kChannel);
    return E_INTERNAL_DATA_ERROR;
  }
  if (header[2] != 1) return refuse("version", header[2], 2, "be 1");
  const uint32_t cKeySize = header[3], eKeySize = header[4];
  const uint32_t cPageKiB = LoadBE16(header + 5), ePageKiB = LoadBE16(header + 7);
  const uint32_t cPages = LoadBE32(header + 9), ePages = LoadBE32(header + 13);
  const uint32_t eSpecTableSize = LoadBE32(header + 18);
  // Key sizes are capped by what a key holds (the format would admit up to 32).
  if (cKeySize < 1 || cKeySize > Key::MAX_SIZE) return refuse("CKey size", cKeySize, 3, "be 1 to 23");
  if (eKeySize < 1 || eKeySize > Key::MAX_SIZE) return refuse("EKey size", eKeySize, 4, "be 1 to 23");
  if (cPageKiB == 0) return refuse("C page size", 0, 5, "not be 0");
  if (ePageKiB == 0) return refuse("E page size", 0, 7, "not be 0");
  if (cPages == 0) return refuse("C page count", 0, 9, "not be 0");
  if (ePages == 0) return refuse("E page count", 0, 13, "not be 0");
  if (header[17] != 0) return refuse("reserved byte", header[17], 17, "be 0");
  if (eSpecTableSize == 0) return refuse("ESpec table size", 0, 18, "not be 0");
  // Below 2^62 in every case: page counts are 32 bits, page sizes below 2^26.
  const uint64_t cTable = HEADER_SIZE + uint64_t{eSpecTableSize};
  // The parts follow one another without gaps: header, ESpec table, C page table, C pages, E page
  // table, E pages. With 16-byte keys, an ESpec table of 100 bytes, two C pages and one E page of
  // 4 KiB each, the C page table starts at 122, the C pages at 186, the E page table at 8378 and
  // the E pages at 8410, ending at 12506.
  const uint64_t cPagesAt = cTable + uint64_t{cPages} * (cKeySize + 16);
  const uint64_t eTable = cPagesAt + uint64_t{cPages} * (cPageKiB * 1024);
  const uint64_t ePagesAt = eTable + uint64_t{ePages} * (eKeySize + 16);
  const uint64_t end = ePagesAt + uint64_t{ePages} * (ePageKiB * 1024);
  // More data than this is allowed: LoadOwnESpec takes the bytes after the E pages as the table's
  // own ESpec.
  if (m_totalSize < end) {
    return refuse("data size", m_totalSize, 0, "reach the end of the E pages at " + std::to_string(end));
  }
  // The layout is stored only once all the rules have passed, so a refused header leaves these
  // fields as they were.
  m_cKeySize = cKeySize;
  m_eKeySize = eKeySize;
  m_eSpecTableSize = eSpecTableSize;
  m_c.pageSize = cPageKiB * 1024;
  m_c.pageCount = cPages;
  m_c.tableOffset = cTable;
  m_c.pagesOffset = cPagesAt;
  m_e.pageSize = ePageKiB * 1024;
  m_e.pageCount = ePages;
  m_e.tableOffset = eTable;
  m_e.pagesOffset = ePagesAt;
  m_ePagesEnd = end;
  return E_SUCCESS;
}

// Reads a span in full or fails; out must have room for span.size bytes. Data errors and
// cancellation go back to the caller unchanged, while other errors and short reads become
// E_FAILURE.
Result EncodingTable::ReadSpan(Span span, uint32_t options, void* out, const char* what, QueryContext* context) {
  const QueryResult q = Query(QUERY_READ, m_cKey, span, out, options, context);
  if (q.result == E_DATA_ERROR || q.result == E_CANCEL) {
    // The comparison relies on the exact text that Load passes for the C side, so changing that
    // literal also changes which message is logged.
    if (std::strcmp(what, "C/E page table") == 0) {
      TZL_LOG(tzl::DIAG_ERROR, kChannel, "failed to load the C/E page table, span=%s", span);
    } else {
      TZL_LOG(tzl::DIAG_ERROR, kChannel, "failed to load the %s, span=%s: %s", what, span, ResultName(q.result));
    }
    return q.result;
  }
  if (q.result != E_SUCCESS || q.transferred != span.size) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "failed to load the %s, span=%s, read=%d, expected=%d: %s", what, span,
            q.transferred, span.size, ResultName(q.result));
    return E_FAILURE;
  }
  return E_SUCCESS;
}

Result EncodingTable::LoadPageTable(const Side& side, uint32_t keySize, std::vector<uint8_t>* keys,
                                    std::vector<PageEntry>* table, const char* what, QueryContext* context) {
  // An entry is the first key of a page followed by the 16-byte MD5 of that page.
  const uint64_t entrySize = keySize + 16;
  const Span span{side.tableOffset, uint64_t{side.pageCount} * entrySize};
  // The header check made sure the table lies inside the data.
  if (m_totalSize < span.offset + span.size) return E_INTERNAL_DATA_ERROR;
  std::vector<uint8_t> raw(span.size);
  const Result r = ReadSpan(span, OPTIONS_TABLE, raw.data(), what, context);
  if (r != E_SUCCESS) return r;
  // Sized in full before the loop because each firstKey is built on a pointer into this buffer;
  // growing it later could move the bytes.
  keys->resize(size_t{side.pageCount} * keySize);
  table->resize(side.pageCount);
  for (size_t i = 0; i < side.pageCount; ++i) {
    const uint8_t* e = raw.data() + i * entrySize;
    std::memcpy(keys->data() + i * keySize, e, keySize);
    (*table)[i].firstKey = KeyRef(keys->data() + i * keySize, keySize);
    std::memcpy((*table)[i].md5, e + keySize, 16);
    // Pages must be strictly ascending by their first keys.
    if (i > 0 && !((*table)[i - 1].firstKey < (*table)[i].firstKey)) {
      // The binary search in ReadPage depends on this order. First keys 10, 20, 20 are refused at
      // entry 2.
      Refusal("invalid encoding table")
          .Field(table == &m_eKeySpecPageTable ? "E page table entry" : "C page table entry")
          .Number(i)
          .AtOffset(span.offset + i * entrySize)
          .Must("have a first key above the one before it")
          .Log(kChannel);
      if (table == &m_eKeySpecPageTable) {
        TZL_LOG(tzl::DIAG_ERROR, kChannel, "failed to load the %s, span=%s: %s", what, span,
                ResultName(E_INTERNAL_DATA_ERROR));
      }
      // Both outputs are emptied so that no partly filled table is left for a lookup to search.
      table->clear();
      keys->clear();
      return E_INTERNAL_DATA_ERROR;
    }
  }
  return E_SUCCESS;
}

Result EncodingTable::LoadOwnESpec() {
  // The subtraction cannot wrap, because LoadHeader refused data that ends before the E pages do.
  // If nothing follows them, the ESpec is empty and no query is made.
  const Span span{m_ePagesEnd, m_totalSize - m_ePagesEnd};
  std::string text(span.size, '\0');
  if (span.size) {
    ContextLease lease(*this);
    const Result r = ReadSpan(span, OPTIONS_TABLE, text.data(), "E-Spec", lease.context());
    if (r != E_SUCCESS) return r;
  }
  m_eSpec = std::move(text);
  return E_SUCCESS;
}

// Loads the ESpec strings and the E page table once. The flag is set only at the very end, so a
// failed attempt leaves it clear and the next GetESpec tries again.
Result EncodingTable::LoadETables() {
  if (m_eTablesLoaded.load(std::memory_order_acquire)) return E_SUCCESS;
  std::lock_guard<std::mutex> lock(m_eTablesMutex);
  // Another thread may have finished the load while this one waited for the mutex.
  if (m_eTablesLoaded.load(std::memory_order_relaxed)) return E_SUCCESS;
  ContextLease lease(*this);
  const Span span{HEADER_SIZE, m_eSpecTableSize};
  if (m_totalSize < span.offset + span.size) return E_INTERNAL_DATA_ERROR;
  std::vector<uint8_t> raw(span.size);
  Result r = ReadSpan(span, OPTIONS_TABLE, raw.data(), "E-Spec table", lease.context());
  if (r != E_SUCCESS) return r;
  // Non-empty NUL-terminated strings, the last byte a NUL.
  std::vector<size_t> starts;
  // back() needs at least one byte, which holds because LoadHeader refuses an ESpec table of size
  // 0.
  bool valid = raw.back() == 0;
  // Collects where each string starts: the bytes of "ab", NUL, "c", NUL give 0 and 3. A NUL found
  // right at a start means an empty string and makes the table invalid.
  for (size_t i = 0, start = 0; valid && i < raw.size(); ++i) {
    if (raw[i] != 0) continue;
    if (i == start) valid = false;
    starts.push_back(start);
    start = i + 1;
  }
  if (!valid) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "failed to load the %s, span=%s: %s", "E-Spec table", span,
            ResultName(E_INTERNAL_DATA_ERROR));
    Refusal("invalid encoding table")
        .Field("ESpec table")
        .AtOffset(HEADER_SIZE)
        .Must("hold non-empty strings, each ending with a NUL")
        .Log(kChannel);
    return E_INTERNAL_DATA_ERROR;
  }
  r = LoadPageTable(m_e, m_eKeySize, &m_eKeySpecPageTableKeyBuffer, &m_eKeySpecPageTable, "E-Key/E-Spec page table",
                    lease.context());
  if (r != E_SUCCESS) return r;
  m_eSpecTable = std::move(raw);
  m_eSpecs.clear();
  // The pointers are taken after the move, from the member that keeps the bytes, which therefore
  // must not change afterwards. Their order matters, as E page entries refer to strings by
  // position.
  for (size_t s : starts) m_eSpecs.push_back(reinterpret_cast<const char*>(m_eSpecTable.data() + s));
  // The release store pairs with the acquire load at the top, so a thread that sees true also sees
  // the finished tables without taking the mutex.
  m_eTablesLoaded.store(true, std::memory_order_release);
  return E_SUCCESS;
}

// Finds the one page that can hold the key: the last whose first key is not above it. With first
// keys 10, 20 and 30, key 25 leads to page 1, as does 20 itself, while 5 lies before the first
// page and is answered E_NOT_FOUND without a read.
Result EncodingTable::ReadPage(Side& side, const std::vector<PageEntry>& table, KeyRef key, QueryContext* context,
                               PageBuffer* page) {
  auto it =
      std::upper_bound(table.begin(), table.end(), key, [](KeyRef k, const PageEntry& e) { return k < e.firstKey; });
  if (it == table.begin()) return E_NOT_FOUND;
  --it;
  const uint64_t index = static_cast<uint64_t>(it - table.begin());
  page->Take(side);
  const Span span{side.pagesOffset + index * side.pageSize, side.pageSize};
  const QueryResult q = Query(QUERY_READ, m_cKey, span, page->data(), OPTIONS_PAGE, context);
  if (q.result != E_SUCCESS) return PassOrFail(q.result);
  if (q.transferred != span.size) return E_FAILURE;
  return VerifyPage(*it, span, page->data(), context);
}

// Hashes the whole page, unused tail included. On a mismatch the answer is E_DATA_ERROR even if
// the invalidation succeeds; the page is not read again within this call.
Result EncodingTable::VerifyPage(const PageEntry& entry, Span span, const uint8_t* data, QueryContext* context) {
  uint8_t digest[16];
  tzl::MD5(digest, data, span.size);
  if (std::memcmp(digest, entry.md5, 16) == 0) return E_SUCCESS;
  // The handler's copy is bad: have it dropped, so that the next read fetches it again.
  const QueryResult q = Query(QUERY_WRITE, m_cKey, span, nullptr, OPTIONS_INVALIDATE, context);
  if (q.result != E_SUCCESS) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "failed to invalidate bad page %s: %s", span, ResultName(q.result));
  }
  if (tzl::DiagIsAdmitted(tzl::DIAG_INFO)) {
    // Room for the 32 hexadecimal digits of an MD5 and a NUL, which is placed at the index
    // HexEncode returns.
    char expected[33], computed[33];
    expected[tzl::HexEncode(entry.md5, 16, expected)] = 0;
    computed[tzl::HexEncode(digest, 16, computed)] = 0;
    tzl::DiagAnalyticRecord record(tzl::DIAG_INFO, kChannel, __FILE__, __LINE__, "|action=make_non_resident%s%s%s%s");
    tzl::DiagAppendKeyValue(&record, "key", m_cKey.ToHex().c_str());
    {
      tzl::DiagKeyValue span_field(&record, "span");
      FormatSpan(span_field, span);
    }
    tzl::DiagAppendKeyValue(&record, "hash1", expected);
    tzl::DiagAppendKeyValue(&record, "hash2", computed);
    record.Flush();
  }
  return E_DATA_ERROR;
}

// Adds an entry or updates the one with the same content key; there is room for two. The first pin
// fixes the EKey length if none is known yet, and an EKey of another length is refused. No lock is
// taken here or in the two searches below, so pinning must not run alongside lookups.
bool EncodingTable::Pin(KeyRef cKey, KeyRef eKey, const std::string* eSpec, uint64_t cSize, uint64_t eSize) {
  if (m_eKeySize == 0) m_eKeySize = static_cast<uint32_t>(eKey.size());
  if (eKey.size() != m_eKeySize) return false;
  PinnedEntry* e = nullptr;
  for (int i = 0; i < m_pinnedCount; ++i) {
    if (m_pinned[i].cKey == cKey) e = &m_pinned[i];
  }
  if (!e) {
    if (m_pinnedCount == 2) return false;
    e = &m_pinned[m_pinnedCount++];
    e->cKey = Key(cKey);
  }
  e->eKey = Key(eKey);
  e->cSize = cSize;
  e->eSize = eSize;
  // A null ESpec leaves a text pinned earlier in place.
  if (eSpec) {
    e->eSpec = *eSpec;
    e->hasESpec = true;
  }
  return true;
}

const EncodingTable::PinnedEntry* EncodingTable::FindPinnedC(KeyRef cKey) const {
  for (int i = 0; i < m_pinnedCount; ++i) {
    if (m_pinned[i].cKey == cKey) return &m_pinned[i];
  }
  return nullptr;
}

const EncodingTable::PinnedEntry* EncodingTable::FindPinnedE(KeyRef eKey) const {
  for (int i = 0; i < m_pinnedCount; ++i) {
    if (m_pinned[i].eKey == eKey) return &m_pinned[i];
  }
  return nullptr;
}

// Copies at most capacity keys but reports the full count, so an entry with three keys and a
// capacity of 1 yields one key and a count of 3. A stamp of 0 marks an unused slot. A hit does not
// renew the stamp, so age here means time since insertion.
bool EncodingTable::CacheLookup(KeyRef cKey, uint64_t* cSize, Key* eKeys, uint32_t capacity, uint32_t* count) {
  std::lock_guard<std::mutex> lock(m_cacheMutex);
  for (const CacheSlot& s : m_cache) {
    if (s.stamp == 0 || !(s.cKey == cKey)) continue;
    if (cSize) *cSize = s.cSize;
    if (count) *count = s.count;
    for (uint32_t i = 0; i < std::min(capacity, s.count); ++i) eKeys[i] = s.eKeys[i];
    return true;
  }
  return false;
}

// The caller must pass at most four keys, the room a slot has.
void EncodingTable::CacheAdd(KeyRef cKey, uint64_t cSize, const Key* eKeys, uint32_t count) {
  std::lock_guard<std::mutex> lock(m_cacheMutex);
  const uint64_t stamp = ++m_cacheCounter;
  CacheSlot* target = nullptr;
  for (CacheSlot& s : m_cache) {
    // Two threads can miss the same key and both read its page; the second one finds it stored
    // already.
    if (s.stamp != 0 && s.cKey == cKey) return;
    if (!target && s.stamp == 0) target = &s;
  }
  // With no free slot, the one with the smallest stamp, the oldest insertion, is overwritten.
  if (!target) {
    target = &m_cache[0];
    for (CacheSlot& s : m_cache) {
      if (s.stamp < target->stamp) target = &s;
    }
  }
  target->cKey = Key(cKey);
  target->cSize = cSize;
  target->count = count;
  for (uint32_t i = 0; i < count; ++i) target->eKeys[i] = eKeys[i];
  target->stamp = stamp;
}

// Skips slots in use rather than waiting for them. An emptied slot gets a new context with its
// next lease.
void EncodingTable::DropPooledContexts() {
  for (ContextSlot& s : m_contexts) {
    if (!s.mutex.try_lock()) continue;
    s.context.reset();
    s.mutex.unlock();
  }
}

Result EncodingTable::GetEKeys(KeyRef cKey, uint64_t* cSize, Key* eKeys, uint32_t capacity, uint32_t* count) {
  if (count) *count = 0;
  if (capacity > 0 && !eKeys) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "Couldn't support the Null eKeys");
    return E_INVALID_ARGUMENT;
  }
  // Pinned entries come before the length check and need no page table, so they can be answered
  // while Load is still running. Until the header has been read, the size given is the all-ones
  // placeholder.
  if (const PinnedEntry* p = FindPinnedC(cKey)) {
    if (count) *count = 1;
    if (capacity > 0) eKeys[0] = p->eKey;
    if (cSize) *cSize = p->cSize;
    return E_SUCCESS;
  }
  if (cKey.size() != m_cKeySize) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "Key size is mismatched for getting eKeys: %d!=%d(CKey: %s)",
            static_cast<unsigned>(cKey.size()), m_cKeySize, cKey);
    return E_INVALID_ARGUMENT;
  }
  if (m_cKey.empty()) return E_NOT_FOUND;
  if (CacheLookup(cKey, cSize, eKeys, capacity, count)) return E_SUCCESS;

  ContextLease lease(*this);
  uint32_t found = 0;
  uint64_t size = 0;
  {
    PageBuffer page;
    const Result r = ReadPage(m_c, m_ceKeyPageTable, cKey, lease.context(), &page);
    if (r != E_SUCCESS) return r;
    const uint8_t* data = page.data();
    const uint64_t pageSize = m_c.pageSize;
    // An entry holds a count byte, a five-byte size, the CKey and then its EKeys: with 16-byte
    // keys and two EKeys, 6 + 16 + 32 = 54 bytes. A count of 0 ends the used part of the page.
    for (uint64_t pos = 0; pos < pageSize;) {
      const uint32_t n = data[pos];
      if (n == 0) break;
      const uint64_t entrySize = 6 + uint64_t{m_cKeySize} + uint64_t{n} * m_eKeySize;
      // The whole entry must lie within the page before its key is compared or its EKeys are
      // copied.
      if (pos + entrySize > pageSize) return E_INTERNAL_DATA_ERROR;
      if (std::memcmp(data + pos + 6, cKey.data(), m_cKeySize) == 0) {
        found = n;
        size = LoadBE40(data + pos + 1);
        const uint8_t* keys = data + pos + 6 + m_cKeySize;
        for (uint32_t i = 0; i < std::min(n, capacity); ++i) eKeys[i] = Key(keys + size_t{i} * m_eKeySize, m_eKeySize);
        break;
      }
      pos += entrySize;
    }
  }
  if (found == 0) return E_NOT_FOUND;
  // The full number is reported even if fewer keys fitted, so the caller can see that it needs a
  // larger array.
  if (count) *count = found;
  if (cSize) *cSize = size;
  // Only a complete answer is cached: a slot holds four EKeys at most.
  if (found <= capacity && found <= 4) CacheAdd(cKey, size, eKeys, found);
  return E_SUCCESS;
}

// Returns the first EKey and succeeds even when the entry has more. eKey must not be null, as the
// capacity passed on is 1.
Result EncodingTable::GetEKey(KeyRef cKey, Key* eKey, uint64_t* cSize) {
  uint32_t count = 0;
  return GetEKeys(cKey, cSize, eKey, 1, &count);
}

namespace {
// Length and size are stored before the capacity check, so they are valid even when the text does
// not fit. The NUL counts too: "abc" needs a capacity of 4.
Result DeliverESpec(const char* eSpec, uint64_t size, char* text, size_t capacity, size_t* length, uint64_t* eSize) {
  const size_t n = std::strlen(eSpec);
  if (length) *length = n;
  if (eSize) *eSize = size;
  if (capacity < n + 1) return E_INSUFFICIENT_CAPACITY;
  std::memcpy(text, eSpec, n + 1);
  return E_SUCCESS;
}
}  // namespace

Result EncodingTable::GetESpec(KeyRef eKey, char* text, size_t capacity, size_t* length, uint64_t* eSize) {
  if (capacity > 0 && !text) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "eSpec is Null");
    return E_INVALID_ARGUMENT;
  }
  if (m_eKeySize == 0) return E_NOT_AVAILABLE;
  // Here the length check comes before the pinned entries, the reverse of GetEKeys.
  if (eKey.size() != m_eKeySize) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "Key size is mismatched for getting eSpec - %d!=%d",
            static_cast<unsigned>(eKey.size()), m_eKeySize);
    return E_INVALID_ARGUMENT;
  }
  if (const PinnedEntry* p = FindPinnedE(eKey)) {
    if (!p->hasESpec) return E_NOT_AVAILABLE;
    return DeliverESpec(p->eSpec.c_str(), p->eSize, text, capacity, length, eSize);
  }
  if (m_cKey.empty()) return E_NOT_FOUND;
  // Runs before the lease below is taken because it leases a context of its own.
  Result r = LoadETables();
  if (r != E_SUCCESS) return r;

  ContextLease lease(*this);
  PageBuffer page;
  r = ReadPage(m_e, m_eKeySpecPageTable, eKey, lease.context(), &page);
  if (r != E_SUCCESS) return r;
  const uint8_t* data = page.data();
  const uint64_t entrySize = m_eKeySize + kEEntryTail;
  // Entries have a fixed size and do not fill a page evenly: 25-byte entries fit 163 times into
  // 4096 bytes, and the 21 bytes left over are not read as an entry.
  for (uint64_t pos = 0; pos + entrySize <= m_e.pageSize; pos += entrySize) {
    const uint32_t index = LoadBE32(data + pos + m_eKeySize);
    if (index == kEndOfEPage) break;
    // Checked for each entry passed on the way, not just the matching one, so a bad index earlier
    // in the page also fails the lookup.
    if (index >= m_eSpecs.size()) return E_INTERNAL_DATA_ERROR;
    if (std::memcmp(data + pos, eKey.data(), m_eKeySize) == 0) {
      return DeliverESpec(m_eSpecs[index], LoadBE40(data + pos + m_eKeySize + 4), text, capacity, length, eSize);
    }
  }
  return E_NOT_FOUND;
}

}  // namespace quarn
