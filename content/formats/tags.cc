/*
 * Builds a tag set from manifest header attributes or from binary records, then answers which
 * entries a tag query selects. The header path collects groups first, then allocates ids, then
 * sizes the bitmaps, and each step relies on the one before. The binary path fills groups, tags
 * and bitmaps together. On both paths a tag's id is its index in m_tags, which the lookups, the
 * implied-tag methods and the query code use without searching. ParseQuery turns text into sorted
 * id lists, and Evaluate combines whole bitmaps from them.
 */
#include "content/formats/tags.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "content/formats/psv.h"
#include "content/formats/refusal.h"
#include "content/util/bit_array.h"
#include "net/base/diag_log.h"

namespace quarn {

namespace {
constexpr const char* kChannel = "Tags";
bool IsQueryBlank(char c) { return c == ' ' || (c >= 9 && c <= 13) || c == ','; }
// Taking 64 bits keeps entries + 7 from wrapping for counts near the 32-bit limit. 9 entries need
// (9 + 7) / 8 = 2 bytes.
size_t BitmapBytes(uint64_t entries) { return static_cast<size_t>((entries + 7) / 8); }
}  // namespace

// The ranges meet without a gap: 1 to 0x3FFF is inclusion, 0x4000 to 0x7FFF exclusion. 0 and
// anything above belong to no type.
TagGroupType TagGroupIdToType(uint32_t id) {
  if (id >= 1 && id <= c_tagInclusionMax) return TG_INCLUSION;
  if (id > c_tagInclusionMax && id <= c_tagExclusionMax) return TG_EXCLUSION;
  return TG_NONE;
}

bool IsValidTagName(std::string_view name) {
  if (name.empty()) return false;
  char c = name[0];
  if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_')) return false;
  for (char x : name.substr(1)) {
    if (!IsAlphaNumeric(static_cast<unsigned char>(x)) && x != '-' && x != '.' && x != '_') return false;
  }
  return true;
}

bool TagGroup::AddTags(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    if (!IsValidTagName(n)) return false;
  }
  for (const auto& n : names) m_tagNames.push_back(n);
  std::sort(m_tagNames.begin(), m_tagNames.end());
  m_tagNames.erase(std::unique(m_tagNames.begin(), m_tagNames.end()), m_tagNames.end());
  // Keeps one id slot per name, in the same order, holding a placeholder until AllocateTagIds
  // fills it. The slots are reset on each call because sorting and merging may have moved the
  // names.
  m_tagIds.assign(m_tagNames.size(), ~uint32_t{0});
  return true;
}

bool Tag::Test(uint32_t ordinal) const {
  if (!TZL_CHECK(ordinal < m_numEntries)) return false;
  return BitArrayGet(m_bitmap.data(), ordinal);
}

void Tag::Set(uint32_t ordinal) {
  if (!TZL_CHECK(ordinal < m_numEntries)) return;
  BitArraySet(m_bitmap.data(), ordinal, true);
}

// Returns the existing group when type and name match, so repeated definitions merge their tags.
// The pointer leads into m_groups and is good only until the next group is added, which may move
// the vector. Once tags have ids the groups are fixed, and the answer is null.
TagGroup* TagSet::AddGroup(TagGroupType type, const std::string& name) {
  if (type == TG_NONE || !IsValidTagName(name) || !m_tags.empty() || m_initialized) return nullptr;
  for (auto& g : m_groups) {
    if (g.m_type == type && g.m_name == name) return &g;
  }
  m_groups.emplace_back(type, name);
  return &m_groups.back();
}

// The first pass builds tags and group ids in local vectors and the second stores them, so a
// failure leaves the set as it was. Tag names must be unique across all groups, since FindTag
// looks a name up without its group.
bool TagSet::AllocateTagIds() {
  size_t total = 0;
  for (const auto& g : m_groups) total += g.m_tagNames.size();
  if (total == 0) {
    m_initialized = true;
    return true;
  }
  uint32_t nextInclusion = 1;
  uint32_t nextExclusion = c_tagInclusionMax + 1;
  std::vector<Tag> tags;
  std::vector<uint32_t> groupIds;
  for (size_t gi = 0; gi < m_groups.size(); ++gi) {
    const TagGroup& g = m_groups[gi];
    uint32_t id;
    if (g.m_type == TG_INCLUSION) {
      id = nextInclusion++;
      if (nextInclusion > c_tagInclusionMax) return false;
    } else if (g.m_type == TG_EXCLUSION) {
      id = nextExclusion++;
      if (nextExclusion > c_tagExclusionMax) return false;
    } else {
      return false;
    }
    groupIds.push_back(id);
    for (const auto& name : g.m_tagNames) {
      for (const Tag& t : tags) {
        if (t.m_name == name) return false;
      }
      Tag t;
      t.m_name = name;
      t.m_id = static_cast<uint32_t>(tags.size());
      t.m_group = static_cast<uint32_t>(gi);
      tags.push_back(std::move(t));
    }
  }
  uint32_t next = 0;
  for (size_t gi = 0; gi < m_groups.size(); ++gi) {
    m_groups[gi].m_groupId = groupIds[gi];
    // Walks groups and names in the order of the first pass, so each number equals the m_id given
    // there. With groups of 2, 2 and 1 tags, the ids are 0-1, 2-3 and 4.
    for (auto& tid : m_groups[gi].m_tagIds) tid = next++;
  }
  m_tags = std::move(tags);
  m_initialized = true;
  return true;
}

// Resizes the bitmaps of the tags that exist now, so ids must be allocated first. Entries kept
// from the old count hold their bits.
void TagSet::SetNumEntries(uint32_t count) {
  for (Tag& t : m_tags) {
    const uint32_t old = std::min(t.m_numEntries, count);
    t.m_bitmap.resize(BitmapBytes(count), 0);
    // The resize zeroes new bytes only. Going from 6 to 13 entries, entries 6 and 7 sit in the old
    // first byte, whose spare bits may hold anything after ParseBinary, so they are cleared too.
    if (count > old) BitArraySetRange(t.m_bitmap.data(), old, count, false);
    t.m_numEntries = count;
  }
  m_numEntries = count;
}

bool ReadNumEntries(const PSVHeader& header, uint32_t* count) {
  const PSVHeader::Attribute* a = header.FindAttribute("num-entries");
  if (!a || a->values.empty() || a->values[0].empty()) return false;
  uint64_t v = 0;
  for (char c : a->values[0]) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checking after each digit keeps v small enough that the next multiplication cannot overflow
    // 64 bits. 4294967295 passes, 4294967296 is refused, and *count is written only on success.
    if (v > 0xFFFFFFFFull) return false;
  }
  *count = static_cast<uint32_t>(v);
  return true;
}

bool TagSet::InitFromHeader(const PSVHeader& header) {
  if (!TZL_CHECK(!m_initialized)) return false;
  for (const auto& a : header.attributes()) {
    if (!(a.name.size() > 3 && a.name.compare(0, 4, "tag-") == 0)) continue;
    std::string_view rest = std::string_view(a.name).substr(4);
    // Only the first dash after the prefix separates type from name: "tag-group-a-b" gives type
    // "group" and name "a-b".
    size_t dash = rest.find('-');
    if (dash == std::string_view::npos) {
      TZL_LOG(tzl::DIAG_ERROR, kChannel, "missing tag group name in tag definition '%s'", a.name);
      return false;
    }
    std::string type(rest.substr(0, dash));
    TagGroupType t = TG_NONE;
    if (type == "group" || type == "inclusion" || type == "include") {
      t = TG_INCLUSION;
    } else if (type == "xgroup" || type == "exgroup" || type == "egroup" || type == "exclusion" || type == "exclude") {
      t = TG_EXCLUSION;
    } else {
      TZL_LOG(tzl::DIAG_ERROR, kChannel, "unrecognized tag group type '%s'", type);
      return false;
    }
    std::string name(rest.substr(dash + 1));
    if (!IsValidTagName(name)) {
      TZL_LOG(tzl::DIAG_ERROR, kChannel, "invalid tag group name '%s'", name);
      return false;
    }
    // A definition without values is still checked for its type and name, but creates no group.
    if (a.values.empty()) continue;
    TagGroup* g = AddGroup(t, name);
    if (!g || !g->AddTags(a.values)) {
      TZL_LOG(tzl::DIAG_ERROR, kChannel, "invalid tags specified for tag group '%s'", name);
      return false;
    }
  }
  if (!AllocateTagIds()) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "error allocating tag IDs");
    return false;
  }
  // A count set earlier wins over the header. A missing or malformed "num-entries" does not fail
  // the call; the set then stays at 0 entries.
  if (m_numEntries == 0) {
    uint32_t n = 0;
    if (ReadNumEntries(header, &n)) {
      if (n != 0) {
        SetNumEntries(n);
      } else {
        TZL_LOG(tzl::DIAG_WARNING, kChannel, "value 0 for 'num-entries' in manifest header");
      }
    }
  }
  return true;
}

// Each record is a NUL-terminated name, a two-byte group id with the high byte first, and a bitmap
// of BitmapBytes(entryCount) bytes. Everything is parsed into locals and moved into the set at the
// end, so a refusal leaves the set unchanged. With tagCount 0 the result 0 means success, so
// callers must tell that case apart themselves.
size_t TagSet::ParseBinary(const uint8_t* data, size_t length, uint32_t tagCount, uint32_t entryCount, size_t offset) {
  const size_t bitmapSize = BitmapBytes(entryCount);
  if (tagCount == 0) {
    m_groups.clear();
    m_tags.clear();
    m_numEntries = entryCount;
    m_initialized = true;
    return 0;
  }
  std::vector<Tag> tags;
  std::vector<uint32_t> tagGroupIds;
  size_t pos = 0;
  auto refuse = [&](uint32_t i, const char* what) {
    return Refusal("invalid binary tag set").Field("tag " + std::to_string(i) + " " + what);
  };
  for (uint32_t i = 0; i < tagCount; ++i) {
    const uint8_t* nul = pos < length ? static_cast<const uint8_t*>(std::memchr(data + pos, 0, length - pos)) : nullptr;
    if (!nul) {
      refuse(i, "name").AtOffset(offset + pos).Must("end with a NUL before the end of the data").Log(kChannel);
      return 0;
    }
    Tag t;
    t.m_name.assign(reinterpret_cast<const char*>(data + pos), static_cast<size_t>(nul - (data + pos)));
    pos = static_cast<size_t>(nul - data) + 1;
    // pos is at most length here, because the NUL was found inside the data, so the subtraction
    // cannot wrap.
    if (length - pos < bitmapSize + 2) {
      refuse(i, "group id and bitmap")
          .AtOffset(offset + pos)
          .Must("have " + std::to_string(bitmapSize + 2) + " bytes (" + std::to_string(length - pos) + " left)")
          .Log(kChannel);
      return 0;
    }
    uint32_t groupId = static_cast<uint32_t>(data[pos]) << 8 | data[pos + 1];
    pos += 2;
    // Group ids come from downloaded data: one outside the known ranges refuses the set.
    if (TagGroupIdToType(groupId) == TG_NONE) {
      char text[64];
      std::snprintf(text, sizeof text, "invalid group id 0x%x in binary tag set", groupId);
      Refusal(text)
          .Field("tag " + std::to_string(i) + " group id")
          .Number(groupId)
          .AtOffset(offset + pos - 2)
          .Must("be an inclusion or exclusion group id")
          .Log(kChannel);
      return 0;
    }
    t.m_id = i;
    t.m_numEntries = entryCount;
    // Marks the tag as not yet placed in a group; the loop over group ids below relies on this
    // value to notice a name used twice.
    t.m_group = ~uint32_t{0};
    t.m_bitmap.assign(data + pos, data + pos + bitmapSize);
    pos += bitmapSize;
    tags.push_back(std::move(t));
    tagGroupIds.push_back(groupId);
  }
  // Distinct ids in ascending order put inclusion groups before exclusion groups. The tags
  // themselves keep record order, so here, unlike in AllocateTagIds, ids need not be consecutive
  // within a group.
  std::vector<uint32_t> ids = tagGroupIds;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<TagGroup> groups;
  for (uint32_t gid : ids) {
    TagGroupType type = TagGroupIdToType(gid);
    char name[32];
    std::snprintf(name, sizeof name, type == TG_INCLUSION ? "i-id-%x" : "x-id-%x", gid);
    TagGroup g(type, name);
    for (size_t i = 0; i < tags.size(); ++i) {
      if (tagGroupIds[i] == gid) g.m_tagNames.push_back(tags[i].m_name);
    }
    std::sort(g.m_tagNames.begin(), g.m_tagNames.end());
    if (std::adjacent_find(g.m_tagNames.begin(), g.m_tagNames.end()) != g.m_tagNames.end()) {
      TZL_LOG(tzl::DIAG_ERROR, kChannel, "duplicate tag in binary tag set, group 0x%x", gid);
      return 0;
    }
    for (const auto& tn : g.m_tagNames) {
      // Finds the first record of that name, which exists because tn was copied from tags. If "a"
      // is in groups 1 and 2, both lookups reach the same record, and the second finds its group
      // already set.
      size_t first = 0;
      while (tags[first].m_name != tn) ++first;
      if (tags[first].m_group != ~uint32_t{0}) {
        // One name in two groups: some tag would have no group, so the set is refused.
        TZL_LOG(tzl::DIAG_ERROR, kChannel, "duplicate tag in binary tag set, tag '%s'", tn);
        return 0;
      }
      tags[first].m_group = static_cast<uint32_t>(groups.size());
      g.m_tagIds.push_back(tags[first].m_id);
    }
    g.m_groupId = gid;
    groups.push_back(std::move(g));
  }
  m_groups = std::move(groups);
  m_tags = std::move(tags);
  m_numEntries = entryCount;
  m_initialized = true;
  return pos;
}

// Returns how many tags the entry has, even when more than capacity; only the first capacity ids
// are written. A result above capacity tells the caller to retry with a larger buffer.
uint32_t TagSet::GetEntryTags(uint32_t ordinal, uint32_t* destination, uint32_t capacity) const {
  if (!TZL_CHECK(ordinal < m_numEntries)) return 0;
  uint32_t count = 0;
  for (const Tag& t : m_tags) {
    if (ordinal < t.m_numEntries && BitArrayGet(t.m_bitmap.data(), ordinal)) {
      if (count < capacity) destination[count] = t.m_id;
      ++count;
    }
  }
  return count;
}

// An inclusion group with none of its tags in ids contributes all of them. They are written from
// destination[count] on and the first count slots are left alone, so destination may be ids itself
// if it has room. With a null destination the call only counts.
uint32_t TagSet::AddImpliedTags(const uint32_t* ids, uint32_t count, uint32_t* destination) const {
  std::vector<bool> touched(m_groups.size(), false);
  for (uint32_t i = 0; i < count; ++i) {
    if (ids[i] < m_tags.size()) touched[m_tags[ids[i]].m_group] = true;
  }
  uint32_t implied = 0;
  for (size_t gi = 0; gi < m_groups.size(); ++gi) {
    if (touched[gi] || m_groups[gi].m_type != TG_INCLUSION) continue;
    for (uint32_t tid : m_groups[gi].m_tagIds) {
      if (destination) destination[count + implied] = tid;
      ++implied;
    }
  }
  return implied;
}

// Sorts and deduplicates ids in place, then drops each inclusion group that is present in full,
// since AddImpliedTags would restore it. If Windows is 1 and the two locales are 2 and 3, {3, 1,
// 2} becomes {1}. The caller's order is lost, and ids unknown to the set are kept.
uint32_t TagSet::RemoveImpliedTags(uint32_t* ids, uint32_t count) const {
  std::sort(ids, ids + count);
  count = static_cast<uint32_t>(std::unique(ids, ids + count) - ids);
  std::vector<bool> drop(m_tags.size(), false);
  for (const TagGroup& g : m_groups) {
    if (g.m_type != TG_INCLUSION || g.m_tagIds.empty()) continue;
    bool all = true;
    for (uint32_t tid : g.m_tagIds) {
      if (!std::binary_search(ids, ids + count, tid)) {
        all = false;
        break;
      }
    }
    if (all) {
      for (uint32_t tid : g.m_tagIds) drop[tid] = true;
    }
  }
  uint32_t out = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (ids[i] >= drop.size() || !drop[ids[i]]) ids[out++] = ids[i];
  }
  return out;
}

const Tag* TagSet::FindTag(std::string_view name) const {
  for (const Tag& t : m_tags) {
    if (t.m_name == name) return &t;
  }
  return nullptr;
}

// Splits at ':' into alternatives and at blanks or commas into words. *query is written only when
// the whole text parses.
bool TagSet::ParseQuery(std::string_view text, TagQuery* query) const {
  TagQuery result;
  bool anyWord = false;
  size_t pos = 0;
  while (true) {
    size_t colon = text.find(':', pos);
    std::string_view part = text.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
    std::vector<uint32_t> ids;
    bool partHasWord = false;
    size_t i = 0;
    while (i < part.size()) {
      while (i < part.size() && IsQueryBlank(part[i])) ++i;
      size_t start = i;
      while (i < part.size() && !IsQueryBlank(part[i])) ++i;
      if (i == start) continue;
      std::string_view word = part.substr(start, i - start);
      partHasWord = true;
      const Tag* found = nullptr;
      std::string_view last;
      size_t a = 0;
      // Tries the names between '?' marks until one is known. For "frFR?enUS" the first lookup
      // fails, a moves to 5 and enUS is found. For "frFR?" the last piece is empty and is not
      // looked up, so nothing is found and the trailing '?' lets the word be ignored.
      while (true) {
        size_t q = word.find('?', a);
        std::string_view alt = word.substr(a, q == std::string_view::npos ? std::string_view::npos : q - a);
        last = alt;
        if (!found && !alt.empty()) found = FindTag(alt);
        if (found || q == std::string_view::npos) break;
        a = q + 1;
      }
      if (found) {
        ids.push_back(found->m_id);
      } else if (word.back() != '?') {
        TZL_LOG(tzl::DIAG_WARNING, kChannel, "unrecognized tag '%s'", std::string(last));
        return false;
      }
    }
    // A part without words adds nothing, while a part holding only unknown optional words adds an
    // empty alternative. The ids are sorted because Evaluate searches them by bisection.
    if (partHasWord) {
      anyWord = true;
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
      result.alternatives.push_back(std::move(ids));
    }
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  // A blank query becomes one alternative that names no tag; with no alternatives at all, Evaluate
  // would select nothing.
  if (!anyWord) result.alternatives.assign(1, {});
  *query = std::move(result);
  return true;
}

// Each alternative starts with all entries selected, is narrowed group by group, and is then ORed
// into destination. Take six entries with Windows 101111, both locales together 001011 and Extra
// 000010: the query "Windows" gives 101111, then 001011, then 001001 once Extra is masked out.
// Bits past entryCount in the last byte may be set and mean nothing.
void TagSet::Evaluate(const TagQuery& query, uint8_t* destination, uint32_t entryCount) const {
  const size_t L = BitmapBytes(entryCount);
  std::fill(destination, destination + L, 0);
  std::vector<uint8_t> r(L);
  std::vector<uint8_t> acc(L);
  std::vector<uint8_t> tmp(L);
  // A tag's bitmap over L bytes; bytes it does not hold count as zero.
  auto bitmapOf = [&](uint32_t tid) -> const uint8_t* {
    // tmp is shared between calls, so a returned pointer must be used up before the next call.
    const Tag& t = m_tags[tid];
    if (t.m_bitmap.size() >= L) return t.m_bitmap.data();
    std::fill(tmp.begin(), tmp.end(), 0);
    std::copy(t.m_bitmap.begin(), t.m_bitmap.end(), tmp.begin());
    return tmp.data();
  };
  for (const auto& alt : query.alternatives) {
    std::fill(r.begin(), r.end(), 0xFF);
    for (const TagGroup& g : m_groups) {
      auto named = [&](uint32_t tid) { return std::binary_search(alt.begin(), alt.end(), tid); };
      if (g.m_type == TG_EXCLUSION) {
        for (uint32_t tid : g.m_tagIds) {
          // An exclusion tag that the alternative names puts no limit on the result; an unnamed
          // one removes the entries carrying it.
          if (named(tid)) continue;
          const uint8_t* b = bitmapOf(tid);
          for (size_t i = 0; i < L; ++i) r[i] &= static_cast<uint8_t>(~b[i]);
        }
        continue;
      }
      bool any = false;
      std::fill(acc.begin(), acc.end(), 0);
      for (uint32_t tid : g.m_tagIds) {
        if (!named(tid)) continue;
        any = true;
        OrBytes(acc.data(), acc.data(), bitmapOf(tid), L);
      }
      if (any) {
        // Named tags of one inclusion group are alternatives to each other, so an entry needs just
        // one of them. When none is named, the branch below demands every tag of the group.
        AndBytes(r.data(), r.data(), acc.data(), L);
      } else {
        for (uint32_t tid : g.m_tagIds) AndBytes(r.data(), r.data(), bitmapOf(tid), L);
      }
    }
    OrBytes(destination, destination, r.data(), L);
  }
}

}  // namespace quarn
