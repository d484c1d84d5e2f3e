/*
 * Fills a manifest from binary bytes or PSV text and answers tag queries on it. Entries and tags
 * are tied by ordinal alone: an entry's index in m_entries is also its position in the bitmaps
 * held by m_tags. The binary path checks the header and its counts, hands the tag section to
 * m_tags, then walks the entries. The PSV path feeds lines to m_psv, which calls back into
 * OnHeader for the tag definitions and SetEntryTags for the tag column. Both paths share Reset,
 * which puts entries, count and tags back together.
 */
#include "content/formats/install_manifest.h"

#include <algorithm>
#include <cstring>

#include "content/formats/refusal.h"
#include "content/util/bit_array.h"
#include "net/base/diag_log.h"

namespace quarn {

namespace {
bool IsBlank(char c) { return c == ' ' || (c >= 9 && c <= 13); }
}  // namespace

// Returns early once the tag set is initialized, so a repeated run of the hook leaves the tags and
// entries as they are.
bool TaggedManifestBase::OnHeader(const PSVHeader& header) {
  if (m_tags.initialized()) return true;
  if (!m_tags.InitFromHeader(header)) {
    TZL_LOG(tzl::DIAG_ERROR, "TaggedManifest", "invalid tag definitions in PSV Header");
    return false;
  }
  // Creates the declared entries before rows are stored. SetNumEntries insists on an empty
  // m_entries, hence the test that no count is set yet.
  if (m_numEntries == 0 && m_tags.numEntries() != 0) SetNumEntries(m_tags.numEntries());
  return true;
}

// Resolves every word and checks the ordinal before setting a bit, so a refused text leaves the
// entry's tags untouched.
bool TaggedManifestBase::SetEntryTags(uint32_t ordinal, std::string_view text) {
  // With an entry count of zero in the tag set, the text is accepted unread, even if it names
  // unknown tags.
  if (m_tags.numEntries() == 0) return true;
  std::vector<uint32_t> ids;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !IsBlank(text[i])) ++i;
    // Trailing blanks leave an empty word at the end of the text; the loop then ends by its own
    // condition.
    if (i == start) continue;
    std::string_view word = text.substr(start, i - start);
    const Tag* t = m_tags.FindTag(word);
    if (!t) {
      TZL_LOG(tzl::DIAG_ERROR, "TaggedManifest", "invalid tag '%s' in tagged manifest", std::string(word));
      return false;
    }
    if (std::find(ids.begin(), ids.end(), t->id()) == ids.end()) ids.push_back(t->id());
  }
  if (ordinal >= m_tags.numEntries()) {
    TZL_LOG(tzl::DIAG_ERROR, "TaggedManifest", "too many entries in PSV manifest (declared size is %d)",
            m_tags.numEntries());
    return false;
  }
  const uint32_t given = static_cast<uint32_t>(ids.size());
  // The same buffer is input and output, so it gets room for every tag on top of the given ones.
  // With 2 given and 10 defined it holds 12 ids, and is cut to 3 if one is implied.
  ids.resize(given + m_tags.numTags());
  const uint32_t implied = m_tags.AddImpliedTags(ids.data(), given, ids.data());
  ids.resize(given + implied);
  for (uint32_t id : ids) m_tags.tag(id)->Set(ordinal);
  return true;
}

std::string TaggedManifestBase::GetEntryTagsText(uint32_t ordinal) const {
  // Also covers an entry not yet placed, whose ordinal is all ones.
  if (ordinal >= m_tags.numEntries()) return std::string();
  std::vector<uint32_t> ids(m_tags.numTags());
  uint32_t n = m_tags.GetEntryTags(ordinal, ids.data(), static_cast<uint32_t>(ids.size()));
  // Implied tags are left out of the text; SetEntryTags adds them again when the text is read
  // back.
  n = m_tags.RemoveImpliedTags(ids.data(), n);
  std::string out;
  for (uint32_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += m_tags.tags()[ids[i]].name();
  }
  return out;
}

bool TaggedManifestBase::SelectEntries(uint8_t* destination, std::string_view query) const {
  TagQuery q;
  if (!m_tags.ParseQuery(query, &q)) {
    TZL_LOG(tzl::DIAG_WARNING, "InstallManifest", "invalid tag in tag query '%s'", std::string(query));
    return false;
  }
  m_tags.Evaluate(q, destination, m_tags.numEntries());
  return true;
}

bool TaggedManifestBase::SelectEntries(std::vector<uint8_t>* destination, std::string_view query) const {
  // Rounds up to whole bytes, so 9 entries take 2. The vector is sized and zeroed even when the
  // query is then refused, so the return value must be checked to tell that from an empty
  // selection.
  destination->assign((static_cast<size_t>(m_tags.numEntries()) + 7) / 8, 0);
  return SelectEntries(destination->data(), query);
}

InstallManifest::InstallManifest() {
  using E = InstallEntry;
  m_psv.AddField("CKey", &E::CKey, PSV_FIELD_REQUIRED);
  m_psv.AddField("CSize", &E::CSize, PSV_FIELD_REQUIRED);
  m_psv.AddField("EKey", &E::EKey, 0);
  m_psv.AddField("ESize", &E::ESize, 0);
  // Tags are not stored in the entry: both lambdas go through its ordinal to m_tags. They and the
  // header hook capture this, so the manifest must stay at its address while m_psv can call them.
  m_psv.AddGetSetField(
      "Tags", [this](const E& e) { return GetEntryTagsText(e.ordinal); },
      [this](E& e, std::string_view text) { return SetEntryTags(e.ordinal, text); }, 0);
  m_psv.AddField("Install", &E::Install, PSV_FIELD_REQUIRED);
  m_psv.AddPostHeaderHook([this](const PSVHeader& header) { return OnHeader(header); });
}

// Zero can stand for failure because a successful read returns an offset past the 10-byte header.
size_t InstallManifest::ParseBinary(const uint8_t* data, size_t length) {
  size_t used = ReadBinary(data, length);
  // A manifest that failed to read holds nothing, rather than the part read before the fault.
  if (used == 0) Reset();
  return used;
}

// The three are cleared together: leftover entries would make SetNumEntries refuse, and an
// initialized tag set would make OnHeader skip the new header.
void InstallManifest::Reset() {
  m_entries.clear();
  m_numEntries = 0;
  m_tags = TagSet();
}

size_t InstallManifest::ReadBinary(const uint8_t* data, size_t length) {
  const char* C = "InstallManifest";
  auto refuse = [] { return Refusal("invalid binary install manifest"); };
  if (length <= 9) {
    refuse().Field("length").Number(length).Must("be at least the 10 bytes of the header").Log(C);
    return 0;
  }
  if (data[0] != 0x49 || data[1] != 0x4E) {
    refuse()
        .Field("signature")
        .Value(std::string_view(reinterpret_cast<const char*>(data), 2))
        .AtOffset(0)
        .Must("be 'IN'")
        .Log(C);
    return 0;
  }
  if (data[2] != 1) {
    refuse().Field("version").Number(data[2]).AtOffset(2).Must("be 1").Log(C);
    return 0;
  }
  const uint32_t keySize = data[3];
  const uint32_t tagCount = static_cast<uint32_t>(data[4]) << 8 | data[5];
  // The bytes are widened before shifting, since a top byte of 0x80 or more shifted by 24 would
  // not fit a signed int.
  const uint32_t count = static_cast<uint32_t>(data[6]) << 24 | static_cast<uint32_t>(data[7]) << 16 |
                         static_cast<uint32_t>(data[8]) << 8 | data[9];
  // Content keys beyond the key type's range cannot be held; a key of no bytes names nothing.
  if (keySize == 0 || keySize > Key::MAX_SIZE) {
    refuse().Field("key size").Number(keySize).AtOffset(3).Must("be 1 to " + std::to_string(Key::MAX_SIZE)).Log(C);
    return 0;
  }
  if (count == 0) {
    refuse().Field("entry count").Number(0).AtOffset(6).Must("be at least 1").Log(C);
    return 0;
  }
  // Every tag takes at least a NUL, its group id and its bitmap, and every entry at least a
  // NUL, its key and its size: refuse counts the data cannot hold before making room for them.
  const uint64_t tagBytes = 1 + 2 + (static_cast<uint64_t>(count) + 7) / 8;
  const uint64_t entryBytes = 1 + keySize + 4;
  if (static_cast<uint64_t>(count) * entryBytes > length - 10) {
    refuse()
        .Field("entry count")
        .Number(count)
        .AtOffset(6)
        .Must("fit the " + std::to_string(length - 10) + " bytes after the header (" + std::to_string(entryBytes) +
              " bytes or more each)")
        .Log(C);
    return 0;
  }
  // The subtraction cannot wrap, as the entries were just shown to fit. With 100 bytes, 2 entries
  // and 16-byte keys, the entries need 42 of the 90 after the header; the 48 left hold at most 12
  // tags of 4 bytes.
  if (tagCount * tagBytes > length - 10 - count * entryBytes) {
    refuse()
        .Field("tag count")
        .Number(tagCount)
        .AtOffset(4)
        .Must("fit the " + std::to_string(length - 10 - count * entryBytes) + " bytes the entries leave (" +
              std::to_string(tagBytes) + " bytes or more each)")
        .Log(C);
    return 0;
  }
  Reset();
  size_t used = m_tags.ParseBinary(data + 10, length - 10, tagCount, count, 10);
  if (used == 0) {
    // A manifest without tags is refused; a tag set that failed has said why.
    if (tagCount == 0) refuse().Field("tag count").Number(0).AtOffset(4).Must("be at least 1").Log(C);
    return 0;
  }
  size_t pos = 10 + used;
  // Checked again because real tags may take more than their minimum, and the entries are
  // allocated right after this.
  if (static_cast<uint64_t>(count) * entryBytes > length - pos) {
    refuse()
        .Field("entry count")
        .Number(count)
        .AtOffset(6)
        .Must("fit the " + std::to_string(length - pos) + " bytes after the tags (" + std::to_string(entryBytes) +
              " bytes or more each)")
        .Log(C);
    return 0;
  }
  m_entries.assign(count, InstallEntry());
  for (uint32_t i = 0; i < count; ++i) {
    InstallEntry& e = m_entries[i];
    const std::string entry = "entry " + std::to_string(i);
    // The search stops at the end of the data. A NUL found at once gives an empty path, which is
    // accepted.
    const uint8_t* nul = pos < length ? static_cast<const uint8_t*>(std::memchr(data + pos, 0, length - pos)) : nullptr;
    if (!nul) {
      refuse().Field(entry + " path").AtOffset(pos).Must("end with a NUL before the end of the data").Log(C);
      return 0;
    }
    e.Install.assign(reinterpret_cast<const char*>(data + pos), static_cast<size_t>(nul - (data + pos)));
    // The NUL lies inside the data, so pos is at most length and the subtraction below cannot
    // wrap.
    pos = static_cast<size_t>(nul - data) + 1;
    if (length - pos < keySize + 4) {
      refuse()
          .Field(entry + " content key and size")
          .AtOffset(pos)
          .Must("have " + std::to_string(keySize + 4) + " bytes (" + std::to_string(length - pos) + " left)")
          .Log(C);
      return 0;
    }
    e.CKey = Key(data + pos, keySize);
    pos += keySize;
    e.CSize = static_cast<uint64_t>(data[pos]) << 24 | static_cast<uint64_t>(data[pos + 1]) << 16 |
              static_cast<uint64_t>(data[pos + 2]) << 8 | data[pos + 3];
    pos += 4;
    // File order gives the ordinal, matching the entry's position in the tag bitmaps.
    e.ordinal = i;
  }
  m_numEntries = count;
  return pos;
}

bool InstallManifest::ReadPSV(std::string_view text) {
  if (ReadPSVRows(text)) return true;
  Reset();
  return false;
}

bool InstallManifest::ReadPSVRows(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // For a last line without a newline this goes past the end of the text, which ends the loop.
    pos = end + 1;
    if (internal::TrimPSV(line).empty()) continue;
    // The row's place is known before its values are read, so that its tags land on it.
    InstallEntry entry;
    entry.ordinal = m_psv.rows();
    int r = m_psv.ReadEntry(line, entry);
    if (r == PSV_LINE_ERROR) return false;
    if (r != PSV_LINE_DATA) continue;
    // With a declared count the slot already exists and is overwritten; without one, rows are
    // appended below and the count grows with them.
    if (entry.ordinal < m_entries.size()) {
      m_entries[entry.ordinal] = std::move(entry);
    } else if (m_tags.numEntries() != 0) {
      TZL_LOG(tzl::DIAG_ERROR, "TaggedManifest", "too many entries in PSV manifest (declared size is %d)",
              m_tags.numEntries());
      return false;
    } else {
      m_entries.push_back(std::move(entry));
      m_numEntries = static_cast<uint32_t>(m_entries.size());
    }
  }
  // Lets a text with a header but no data rows still define its tags and declared entries; if
  // OnHeader has already done so, it returns at once.
  return m_psv.RunPostHeaderHooks() != PSV_LINE_ERROR;
}

}  // namespace quarn
