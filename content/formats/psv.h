// Pipe-separated tables: the typed header, the line reader, the column bindings that fill one
// entry record per data line, and SimpleManifest (a reader plus the rows it read).
//
// Text format: lines end with LF (a CR is a blank and trimmed); blank lines are skipped; "#x"
// is a comment, "##name = v1 v2" an attribute; the first other line is the header
// ("Name!STRING:0|Size!DEC:8|Key!HEX:16"); every later line holds one value per column.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <istream>
#include <iterator>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "content/core/key.h"
#include "net/base/diag_log.h"

namespace quarn {

enum PSVEncoding : uint32_t {
  PSV_COLUMN_STRING = 1,
  PSV_COLUMN_DEC = 2,
  PSV_COLUMN_HEX = 3,
};

enum PSVFieldFlags : uint32_t {
  PSV_FIELD_REQUIRED = 1,         // the header must have it and every row a non-empty value
  PSV_FIELD_ANY_ENCODING = 2,     // a text binding accepts any encoding
  PSV_FIELD_ALWAYS_WRITE = 4,     // Write renders the value even when it equals the default
  PSV_FIELD_COLUMN_REQUIRED = 8,  // the header must have it; empty values are allowed
  PSV_FIELD_NO_DEFAULT = 16,      // without the column the member is left as it is
};

// Results of the line readers.
enum PSVLineResult : int {
  PSV_LINE_DATA = 0,
  PSV_LINE_HANDLED = 1,  // header, comment or attribute line
  PSV_LINE_ERROR = 2,    // already reported
};

struct PSVColumn {
  std::string name;
  PSVEncoding encoding = PSV_COLUMN_STRING;
  int32_t index = 0;
  uint32_t width = 0;
};

class PSVHeader {
 public:
  struct Attribute {
    std::string name;
    std::vector<std::string> values;
  };

  // Column count 0, no header line; attributes stay.
  void Clear();
  // Comment, attribute or header line; false when refused.
  bool ParseLine(std::string_view line);
  bool HasHeaderLine() const { return m_hasLine; }

  uint32_t GetNumColumns() const { return static_cast<uint32_t>(m_columns.size()); }
  const std::vector<PSVColumn>& columns() const { return m_columns; }
  const std::vector<Attribute>& attributes() const { return m_attributes; }

  // The first attribute of that exact name, or none.
  const Attribute* FindAttribute(std::string_view name) const;
  // Why the last refused line was refused: which part, which value, where in the line.
  const std::string& error() const { return m_error; }
  // Attributes named "tag-..." in header order; at most capacity stored, the full count returned.
  uint32_t GetTagAttributes(const Attribute** destination, uint32_t capacity) const;

 private:
  bool ParseAttribute(std::string_view line);
  bool ParseColumns();

  std::vector<Attribute> m_attributes;
  std::vector<PSVColumn> m_columns;
  std::string m_line;
  bool m_hasLine = false;
  std::string m_error;
};

const char* PSVEncodingName(PSVEncoding encoding);

namespace internal {

bool IsPSVBlank(char c);
std::string_view TrimPSV(std::string_view text);

// Kind rules shared by the typed bindings; each returns false for a value the kind cannot take.
bool ReadPSVBool(std::string_view text, const PSVColumn& column, bool* out);
bool ReadPSVUnsigned(std::string_view text, const PSVColumn& column, uint32_t maxBytes, uint64_t* out);
bool ReadPSVKey(std::string_view text, const PSVColumn& column, Key* out);
std::string WritePSVUnsigned(uint64_t value, const PSVColumn& column);
void SplitPSVWords(std::string_view text, std::vector<std::string>* out);
void ReportPSV(tzl::DiagLevel level, const char* format, const std::string& source);
void ReportPSVField(tzl::DiagLevel level, const char* format, const std::string& name);
void ReportPSVLine(const char* format, const std::string& source, uint32_t line);
void ReportPSVColumn(const char* format, const std::string& source, const std::string& column);
// "bad data for column" with the value and the column's type.
void ReportPSVBadValue(const std::string& source, uint32_t line, const PSVColumn& column, std::string_view value);
void ReportPSVData(const char* format, const std::string& source, uint32_t line, const std::string& column,
                   int32_t index);

// The line reader: splits data lines into value spans after the header has been read.
class PSVReaderWriterBase {
 public:
  virtual ~PSVReaderWriterBase() = default;
  virtual bool BindColumns() = 0;

  // One line without its LF.
  int ParseLine(std::string_view line);

  const PSVHeader& header() const { return m_header; }
  PSVHeader& header() { return m_header; }
  void SetSourceName(std::string name) { m_source = std::move(name); }
  const std::string& source() const { return m_source; }
  uint32_t line() const { return m_line; }

 protected:
  PSVHeader m_header;
  std::string m_source = "(unknown)";
  uint32_t m_line = 0;
  std::vector<std::string_view> m_spans;
};

// One column binding.
template <class Entry>
class PSVFieldBase {
 public:
  PSVFieldBase(std::string name, uint32_t flags) : m_name(std::move(name)), m_flags(flags) {}
  virtual ~PSVFieldBase() = default;
  // An empty text stores the default.
  virtual bool Read(std::string_view text, const PSVColumn& column, Entry& entry) = 0;
  // Renders the member; returns its length, writing nothing when capacity is smaller or when
  // the value equals the default (unless PSV_FIELD_ALWAYS_WRITE).
  uint32_t Write(char* buffer, uint32_t capacity, const PSVColumn& column, const Entry& entry) const {
    if (!(m_flags & PSV_FIELD_ALWAYS_WRITE) && EqualsDefault(entry)) return 0;
    std::string text = Render(column, entry);
    if (buffer == nullptr || capacity < text.size()) return static_cast<uint32_t>(text.size());
    text.copy(buffer, text.size());
    return static_cast<uint32_t>(text.size());
  }
  virtual bool AcceptsColumn(const PSVColumn& column) const = 0;
  virtual uint32_t GetDefaultWidth() const = 0;
  virtual PSVEncoding GetDefaultEncoding() const = 0;
  virtual bool EqualsDefault(const Entry& entry) const = 0;
  virtual std::string Render(const PSVColumn& column, const Entry& entry) const = 0;

  const std::string& name() const { return m_name; }
  uint32_t flags() const { return m_flags; }
  int32_t index = -1;
  bool hasValue = false;

 private:
  std::string m_name;
  uint32_t m_flags;
};

template <class Entry, class T>
class PSVMemberField : public PSVFieldBase<Entry> {
 public:
  PSVMemberField(std::string name, T Entry::*member, uint32_t flags, T def)
      : PSVFieldBase<Entry>(std::move(name), flags), m_member(member), m_default(std::move(def)) {}
  bool EqualsDefault(const Entry& entry) const override { return entry.*m_member == m_default; }

 protected:
  T Entry::*m_member;
  T m_default;
};

template <class Entry>
class PSVTextField : public PSVMemberField<Entry, std::string> {
 public:
  using PSVMemberField<Entry, std::string>::PSVMemberField;
  bool Read(std::string_view text, const PSVColumn&, Entry& entry) override {
    if (text.empty()) {
      entry.*this->m_member = this->m_default;
      return true;
    }
    entry.*this->m_member = std::string(text);
    this->hasValue = true;
    return true;
  }
  bool AcceptsColumn(const PSVColumn& c) const override {
    return c.encoding == PSV_COLUMN_STRING || (this->flags() & PSV_FIELD_ANY_ENCODING);
  }
  uint32_t GetDefaultWidth() const override { return 0; }
  PSVEncoding GetDefaultEncoding() const override { return PSV_COLUMN_STRING; }
  std::string Render(const PSVColumn&, const Entry& entry) const override { return entry.*this->m_member; }
};

template <class Entry>
class PSVTextListField : public PSVMemberField<Entry, std::vector<std::string>> {
 public:
  using PSVMemberField<Entry, std::vector<std::string>>::PSVMemberField;
  bool Read(std::string_view text, const PSVColumn&, Entry& entry) override {
    if (text.empty()) {
      entry.*this->m_member = this->m_default;
      return true;
    }
    SplitPSVWords(text, &(entry.*this->m_member));
    this->hasValue = true;
    return true;
  }
  bool AcceptsColumn(const PSVColumn& c) const override {
    return c.encoding == PSV_COLUMN_STRING || (this->flags() & PSV_FIELD_ANY_ENCODING);
  }
  uint32_t GetDefaultWidth() const override { return 0; }
  PSVEncoding GetDefaultEncoding() const override { return PSV_COLUMN_STRING; }
  std::string Render(const PSVColumn&, const Entry& entry) const override {
    std::string out;
    for (const auto& w : entry.*this->m_member) {
      if (!out.empty()) out += ' ';
      out += w;
    }
    return out;
  }
};

template <class Entry>
class PSVBoolField : public PSVMemberField<Entry, bool> {
 public:
  using PSVMemberField<Entry, bool>::PSVMemberField;
  bool Read(std::string_view text, const PSVColumn& column, Entry& entry) override {
    if (text.empty()) {
      entry.*this->m_member = this->m_default;
      return true;
    }
    bool v = false;
    if (!ReadPSVBool(text, column, &v)) return false;
    entry.*this->m_member = v;
    this->hasValue = true;
    return true;
  }
  bool AcceptsColumn(const PSVColumn& c) const override {
    return c.encoding == PSV_COLUMN_STRING || c.encoding == PSV_COLUMN_DEC;
  }
  uint32_t GetDefaultWidth() const override { return 1; }
  PSVEncoding GetDefaultEncoding() const override { return PSV_COLUMN_DEC; }
  // "true"/"false" in a text column: both read back under the text rules.
  std::string Render(const PSVColumn& column, const Entry& entry) const override {
    bool v = entry.*this->m_member;
    if (column.encoding == PSV_COLUMN_STRING) return v ? "true" : "false";
    return v ? "1" : "0";
  }
};

template <class Entry, class T>
class PSVUnsignedField : public PSVMemberField<Entry, T> {
 public:
  using PSVMemberField<Entry, T>::PSVMemberField;
  bool Read(std::string_view text, const PSVColumn& column, Entry& entry) override {
    if (text.empty()) {
      entry.*this->m_member = this->m_default;
      return true;
    }
    uint64_t v = 0;
    if (!ReadPSVUnsigned(text, column, sizeof(T), &v)) return false;
    entry.*this->m_member = static_cast<T>(v);
    this->hasValue = true;
    return true;
  }
  bool AcceptsColumn(const PSVColumn& c) const override {
    return c.encoding == PSV_COLUMN_DEC || (c.encoding == PSV_COLUMN_HEX && c.width <= sizeof(T));
  }
  uint32_t GetDefaultWidth() const override { return sizeof(T); }
  PSVEncoding GetDefaultEncoding() const override { return PSV_COLUMN_DEC; }
  std::string Render(const PSVColumn& column, const Entry& entry) const override {
    return WritePSVUnsigned(entry.*this->m_member, column);
  }
};

template <class Entry>
class PSVKeyField : public PSVMemberField<Entry, Key> {
 public:
  using PSVMemberField<Entry, Key>::PSVMemberField;
  bool Read(std::string_view text, const PSVColumn& column, Entry& entry) override {
    if (text.empty()) {
      entry.*this->m_member = this->m_default;
      return true;
    }
    Key k;
    if (!ReadPSVKey(text, column, &k)) return false;
    entry.*this->m_member = k;
    this->hasValue = true;
    return true;
  }
  bool AcceptsColumn(const PSVColumn& c) const override {
    return c.encoding == PSV_COLUMN_HEX && c.width >= 1 && c.width <= Key::MAX_SIZE;
  }
  uint32_t GetDefaultWidth() const override { return 16; }
  PSVEncoding GetDefaultEncoding() const override { return PSV_COLUMN_HEX; }
  std::string Render(const PSVColumn&, const Entry& entry) const override { return (entry.*this->m_member).ToHex(); }
};

// A column read and written through functions of the entry's owner.
template <class Entry>
class PSVGetSetField : public PSVFieldBase<Entry> {
 public:
  using Getter = std::function<std::string(const Entry&)>;
  using Setter = std::function<bool(Entry&, std::string_view)>;
  PSVGetSetField(std::string name, Getter getter, Setter setter, uint32_t flags, std::string def)
      : PSVFieldBase<Entry>(std::move(name), flags),
        m_getter(std::move(getter)),
        m_setter(std::move(setter)),
        m_default(std::move(def)) {}
  bool Read(std::string_view text, const PSVColumn&, Entry& entry) override {
    if (text.empty()) return m_setter(entry, m_default);
    if (!m_setter(entry, text)) return false;
    this->hasValue = true;
    return true;
  }
  bool AcceptsColumn(const PSVColumn& c) const override {
    return c.encoding == PSV_COLUMN_STRING || (this->flags() & PSV_FIELD_ANY_ENCODING);
  }
  uint32_t GetDefaultWidth() const override { return 0; }
  PSVEncoding GetDefaultEncoding() const override { return PSV_COLUMN_STRING; }
  bool EqualsDefault(const Entry& entry) const override { return m_getter(entry) == m_default; }
  std::string Render(const PSVColumn&, const Entry& entry) const override { return m_getter(entry); }

 private:
  Getter m_getter;
  Setter m_setter;
  std::string m_default;
};

}  // namespace internal

// The typed reader: one entry per data line through the column bindings.
template <class Entry>
class PSVReaderWriter : public internal::PSVReaderWriterBase {
 public:
  using Field = internal::PSVFieldBase<Entry>;
  using Hook = std::function<bool(const PSVHeader&)>;

  void AddField(std::string name, std::string Entry::*m, uint32_t flags, std::string def = {}) {
    m_fields.push_back(std::make_unique<internal::PSVTextField<Entry>>(std::move(name), m, flags, std::move(def)));
  }
  void AddField(std::string name, std::vector<std::string> Entry::*m, uint32_t flags) {
    m_fields.push_back(
        std::make_unique<internal::PSVTextListField<Entry>>(std::move(name), m, flags, std::vector<std::string>{}));
  }
  void AddField(std::string name, bool Entry::*m, uint32_t flags, bool def = false) {
    m_fields.push_back(std::make_unique<internal::PSVBoolField<Entry>>(std::move(name), m, flags, def));
  }
  void AddField(std::string name, uint32_t Entry::*m, uint32_t flags, uint32_t def = 0) {
    m_fields.push_back(std::make_unique<internal::PSVUnsignedField<Entry, uint32_t>>(std::move(name), m, flags, def));
  }
  void AddField(std::string name, uint64_t Entry::*m, uint32_t flags, uint64_t def = 0) {
    m_fields.push_back(std::make_unique<internal::PSVUnsignedField<Entry, uint64_t>>(std::move(name), m, flags, def));
  }
  void AddField(std::string name, Key Entry::*m, uint32_t flags, Key def = {}) {
    m_fields.push_back(std::make_unique<internal::PSVKeyField<Entry>>(std::move(name), m, flags, def));
  }
  void AddGetSetField(std::string name, typename internal::PSVGetSetField<Entry>::Getter getter,
                      typename internal::PSVGetSetField<Entry>::Setter setter, uint32_t flags, std::string def = {}) {
    m_fields.push_back(std::make_unique<internal::PSVGetSetField<Entry>>(std::move(name), std::move(getter),
                                                                         std::move(setter), flags, std::move(def)));
  }
  void AddPostHeaderHook(Hook hook) { m_hooks.push_back(std::move(hook)); }

  const std::vector<std::unique_ptr<Field>>& fields() const { return m_fields; }
  uint32_t rows() const { return m_rows; }

  bool BindColumns() override {
    for (const PSVColumn& column : m_header.columns()) {
      for (auto& f : m_fields) {
        if (f->index != -1 || f->name() != column.name) continue;
        if (!f->AcceptsColumn(column)) {
          internal::ReportPSVColumn("in PSV file '%s': incorrect type for column '%s'", m_source, column.name);
          return false;
        }
        f->index = column.index;
        break;
      }
    }
    for (auto& f : m_fields) {
      if (f->index == -1 && (f->flags() & (PSV_FIELD_REQUIRED | PSV_FIELD_COLUMN_REQUIRED))) {
        internal::ReportPSVColumn("in PSV file '%s': missing required column '%s'", m_source, f->name());
        return false;
      }
    }
    std::stable_sort(
        m_fields.begin(), m_fields.end(),
        [](const std::unique_ptr<Field>& a, const std::unique_ptr<Field>& b) { return a->index < b->index; });
    m_spans.assign(m_header.GetNumColumns(), std::string_view());
    return true;
  }

  int RunPostHeaderHooks() {
    if (m_hooksDone) return PSV_LINE_HANDLED;
    for (auto& hook : m_hooks) {
      if (!hook(m_header)) {
        internal::ReportPSV(tzl::DIAG_ERROR, "post header hook failed", m_source);
        return PSV_LINE_ERROR;
      }
    }
    m_hooksDone = true;
    return PSV_LINE_HANDLED;
  }

  // 0 with the row's values in entry, 1 for a header/comment/attribute line, 2 on error.
  int ReadEntry(std::string_view line, Entry& entry) {
    int r = ParseLine(line);
    if (r != PSV_LINE_DATA) return r;
    if (RunPostHeaderHooks() == PSV_LINE_ERROR) return PSV_LINE_ERROR;
    ++m_rows;
    const uint32_t numColumns = m_header.GetNumColumns();
    for (auto& f : m_fields) {
      if (f->index < 0) {
        if (f->flags() & PSV_FIELD_NO_DEFAULT) continue;
        PSVColumn substitute{f->name(), PSV_COLUMN_STRING, static_cast<int32_t>(numColumns), 0};
        if (!f->Read(std::string_view(), substitute, entry)) {
          // Only a table definition whose default its own binding refuses gets here.
          internal::ReportPSVField(tzl::DIAG_FATAL, "default initialization failed for field '%s'", f->name());
          return PSV_LINE_ERROR;
        }
        continue;
      }
      const PSVColumn& column = m_header.columns()[static_cast<size_t>(f->index)];
      std::string_view value = m_spans[static_cast<size_t>(f->index)];
      if (value.empty() && (f->flags() & PSV_FIELD_REQUIRED)) {
        internal::ReportPSVData("in PSV file '%s', line %d: missing data for column '%s' (index %d)", m_source, m_line,
                                f->name(), f->index);
        return PSV_LINE_ERROR;
      }
      if (!f->Read(value, column, entry)) {
        internal::ReportPSVBadValue(m_source, m_line, column, value);
        return PSV_LINE_ERROR;
      }
    }
    return PSV_LINE_DATA;
  }

  // The row as a line under the current header: each bound column rendered by its binding.
  std::string WriteEntry(const Entry& entry) const {
    std::vector<std::string> values(m_header.GetNumColumns());
    for (const auto& f : m_fields) {
      if (f->index < 0) continue;
      const PSVColumn& column = m_header.columns()[static_cast<size_t>(f->index)];
      uint32_t n = f->Write(nullptr, 0, column, entry);
      std::string text(n, '\0');
      if (n != 0) f->Write(text.data(), n, column, entry);
      values[static_cast<size_t>(f->index)] = std::move(text);
    }
    std::string out;
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) out += '|';
      out += values[i];
    }
    return out;
  }

 private:
  std::vector<std::unique_ptr<Field>> m_fields;
  std::vector<Hook> m_hooks;
  bool m_hooksDone = false;
  uint32_t m_rows = 0;
};

// A table read from one PSV text: the reader and the rows in file order.
template <class Entry, class List = std::list<Entry>>
class SimpleManifest : public PSVReaderWriter<Entry> {
 public:
  // Reads the whole text. A read that stops with failure leaves no rows: a table cut short by
  // a bad line is not a table.
  bool ReadAll(std::string_view text) {
    this->m_header.Clear();
    m_entries.clear();
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(pos, end - pos);
      pos = end + 1;
      if (internal::TrimPSV(line).empty()) continue;
      Entry entry{};
      int r = this->ReadEntry(line, entry);
      if (r == PSV_LINE_DATA) {
        m_entries.push_back(std::move(entry));
      } else if (r == PSV_LINE_ERROR) {
        m_entries.clear();
        return false;
      }
    }
    if (this->RunPostHeaderHooks() == PSV_LINE_ERROR) {
      m_entries.clear();
      return false;
    }
    return true;
  }
  bool ReadAll(std::istream& in) {
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
      m_entries.clear();
      return false;
    }
    return ReadAll(std::string_view(text));
  }

  List& entries() { return m_entries; }
  const List& entries() const { return m_entries; }

 protected:
  List m_entries;
};

}  // namespace quarn
