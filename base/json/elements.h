// JSON values: a value of any kind (UnknownElement), objects with members in insertion
// order, arrays, and the visitors through which every kind-specific operation runs.
#pragma once

#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace json {

// Every failure of the JSON library; the text is the message.
class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
};

class Object;
class Array;

// The null value: an empty type, equal to every other null.
struct Null {
  bool operator==(const Null&) const { return true; }
};

// Holder of a scalar value (bool, double, std::string).
template <class T>
class TrivialType_T {
 public:
  TrivialType_T() : value_() {}
  TrivialType_T(const T& value) : value_(value) {}        // NOLINT: implicit by design
  TrivialType_T(T&& value) : value_(std::move(value)) {}  // NOLINT

  T& Value() { return value_; }
  const T& Value() const { return value_; }
  operator T&() { return value_; }
  operator const T&() const { return value_; }

  bool operator==(const TrivialType_T& other) const { return value_ == other.value_; }

 private:
  T value_;
};

using Boolean = TrivialType_T<bool>;
using Number = TrivialType_T<double>;
using String = TrivialType_T<std::string>;

// One operation per kind, writable values.
class Visitor {
 public:
  virtual ~Visitor() = default;
  virtual void Visit(Null& value) = 0;
  virtual void Visit(Boolean& value) = 0;
  virtual void Visit(String& value) = 0;
  virtual void Visit(Number& value) = 0;
  virtual void Visit(Object& value) = 0;
  virtual void Visit(Array& value) = 0;
};

// One operation per kind, read-only values.
class ConstVisitor {
 public:
  virtual ~ConstVisitor() = default;
  virtual void Visit(const Null& value) = 0;
  virtual void Visit(const Boolean& value) = 0;
  virtual void Visit(const String& value) = 0;
  virtual void Visit(const Number& value) = 0;
  virtual void Visit(const Object& value) = 0;
  virtual void Visit(const Array& value) = 0;
};

// A value of any JSON kind. It owns exactly one holder and copies deeply.
class UnknownElement {
 public:
  UnknownElement();  // null
  UnknownElement(const UnknownElement& other);
  UnknownElement(UnknownElement&& other) noexcept;
  UnknownElement(const Null& value);         // NOLINT: implicit by design
  UnknownElement(const Object& value);       // NOLINT
  UnknownElement(Object&& value);            // NOLINT
  UnknownElement(const Array& value);        // NOLINT
  UnknownElement(Array&& value);             // NOLINT
  UnknownElement(const Number& value);       // NOLINT
  UnknownElement(double value);              // NOLINT
  UnknownElement(const Boolean& value);      // NOLINT
  UnknownElement(bool value);                // NOLINT
  UnknownElement(const String& value);       // NOLINT
  UnknownElement(const std::string& value);  // NOLINT
  UnknownElement(std::string&& value);       // NOLINT
  UnknownElement(const char* value);         // NOLINT
  ~UnknownElement();

  // Replaces the held value by a clone of the other's.
  UnknownElement& operator=(const UnknownElement& other);
  UnknownElement& operator=(UnknownElement&& other) noexcept;

  // Read-only access as kind T (Null, Boolean, String, Number, Object, Array);
  // throws json::Exception "Bad cast" when the element holds another kind.
  template <class T>
  const T& Get() const;
  const Object& GetObject() const { return Get<Object>(); }
  const Array& GetArray() const { return Get<Array>(); }
  const std::string& GetString() const { return Get<String>().Value(); }
  double GetNumber() const { return Get<Number>().Value(); }
  bool GetBoolean() const { return Get<Boolean>().Value(); }

  // Kind tests; never throw.
  template <class T>
  bool Is() const;
  bool IsNull() const { return Is<Null>(); }
  bool IsBoolean() const { return Is<Boolean>(); }
  bool IsString() const { return Is<String>(); }
  bool IsNumber() const { return Is<Number>(); }
  bool IsObject() const { return Is<Object>(); }
  bool IsArray() const { return Is<Array>(); }

  // Writable access as a kind; when the element holds another kind, its value is first
  // replaced by an empty value of the requested kind.
  Object& AsObject() { return As<Object>(); }
  Array& AsArray() { return As<Array>(); }
  std::string& AsString() { return As<String>().Value(); }
  double& AsNumber() { return As<Number>().Value(); }
  bool& AsBoolean() { return As<Boolean>().Value(); }
  Null& AsNull() { return As<Null>(); }

  void Accept(Visitor& visitor);
  void Accept(ConstVisitor& visitor) const;

  // Same kind and equal value (numbers with ==, strings by bytes, containers element-wise).
  bool operator==(const UnknownElement& other) const;
  bool operator!=(const UnknownElement& other) const { return !(*this == other); }

  // Abstract holder of one value.
  class Imp {
   public:
    virtual ~Imp() = default;
    virtual Imp* Clone() const = 0;
    virtual bool Compare(const UnknownElement& other) const = 0;
    virtual void Accept(Visitor& visitor) = 0;
    virtual void Accept(ConstVisitor& visitor) const = 0;
  };

  template <class T>
  class Imp_T;

  // Cast visitors: they keep a pointer to the value when the element holds kind T,
  // else null, and do nothing for the other kinds.
  class CastVisitor : public Visitor {
   public:
    void Visit(Null&) override {}
    void Visit(Boolean&) override {}
    void Visit(String&) override {}
    void Visit(Number&) override {}
    void Visit(Object&) override {}
    void Visit(Array&) override {}
  };
  class ConstCastVisitor : public ConstVisitor {
   public:
    void Visit(const Null&) override {}
    void Visit(const Boolean&) override {}
    void Visit(const String&) override {}
    void Visit(const Number&) override {}
    void Visit(const Object&) override {}
    void Visit(const Array&) override {}
  };
  template <class T>
  class CastVisitor_T : public CastVisitor {
   public:
    void Visit(T& value) override { value_ = &value; }
    T* value_ = nullptr;
  };
  template <class T>
  class ConstCastVisitor_T : public ConstCastVisitor {
   public:
    void Visit(const T& value) override { value_ = &value; }
    const T* value_ = nullptr;
  };

 private:
  template <class T>
  T& As();

  Imp* imp_;
};

// An object: members in insertion order, names unique, linear lookup by exact name.
class Object {
 public:
  struct Member {
    Member() = default;
    Member(std::string member_name, UnknownElement member_element = UnknownElement())
        : name(std::move(member_name)), element(std::move(member_element)) {}
    bool operator==(const Member& other) const { return name == other.name && element == other.element; }
    std::string name;
    UnknownElement element;
  };

  using Members = std::list<Member>;
  using iterator = Members::iterator;
  using const_iterator = Members::const_iterator;

  iterator begin() { return members_.begin(); }
  iterator end() { return members_.end(); }
  const_iterator begin() const { return members_.begin(); }
  const_iterator end() const { return members_.end(); }
  size_t Size() const { return members_.size(); }
  bool Empty() const { return members_.empty(); }

  // The member's position, or end() when absent.
  iterator Find(const std::string& name);
  const_iterator Find(const std::string& name) const;

  // Inserts before `where` (end() appends); throws json::Exception
  // "Object member already exists: <name>" when the name is present.
  iterator Insert(const Member& member, iterator where);
  iterator Insert(Member&& member, iterator where);
  iterator Insert(const Member& member) { return Insert(member, end()); }
  iterator Insert(Member&& member) { return Insert(std::move(member), end()); }

  iterator Erase(iterator where) { return members_.erase(where); }

  // The member's element; a member holding null is appended when absent.
  UnknownElement& operator[](const std::string& name);

  void Clear() { members_.clear(); }

  bool operator==(const Object& other) const { return members_ == other.members_; }
  bool operator!=(const Object& other) const { return !(*this == other); }

 private:
  friend class Reader;  // appends members whose names it has already checked
  Members members_;
};

// An array: elements in order.
class Array {
 public:
  using Elements = std::vector<UnknownElement>;
  using iterator = Elements::iterator;
  using const_iterator = Elements::const_iterator;

  iterator begin() { return elements_.begin(); }
  iterator end() { return elements_.end(); }
  const_iterator begin() const { return elements_.begin(); }
  const_iterator end() const { return elements_.end(); }
  size_t Size() const { return elements_.size(); }
  bool Empty() const { return elements_.empty(); }
  UnknownElement& operator[](size_t index) { return elements_[index]; }
  const UnknownElement& operator[](size_t index) const { return elements_[index]; }

  // Appends the element and returns its position.
  iterator Insert(const UnknownElement& element);
  iterator Insert(UnknownElement&& element);

  void Clear() { elements_.clear(); }

  bool operator==(const Array& other) const { return elements_ == other.elements_; }
  bool operator!=(const Array& other) const { return !(*this == other); }

 private:
  Elements elements_;
};

// ---- template members of UnknownElement ----

template <class T>
class UnknownElement::Imp_T : public UnknownElement::Imp {
 public:
  Imp_T() = default;
  explicit Imp_T(const T& value) : value_(value) {}
  explicit Imp_T(T&& value) : value_(std::move(value)) {}

  Imp* Clone() const override { return new Imp_T<T>(value_); }
  bool Compare(const UnknownElement& other) const override {
    ConstCastVisitor_T<T> cast;
    other.Accept(cast);
    return cast.value_ != nullptr && value_ == *cast.value_;
  }
  void Accept(Visitor& visitor) override { visitor.Visit(value_); }
  void Accept(ConstVisitor& visitor) const override { visitor.Visit(value_); }

 private:
  T value_;
};

template <class T>
const T& UnknownElement::Get() const {
  ConstCastVisitor_T<T> cast;
  Accept(cast);
  if (cast.value_ == nullptr) throw Exception("Bad cast");
  return *cast.value_;
}

template <class T>
bool UnknownElement::Is() const {
  ConstCastVisitor_T<T> cast;
  Accept(cast);
  return cast.value_ != nullptr;
}

template <class T>
T& UnknownElement::As() {
  CastVisitor_T<T> cast;
  Accept(cast);
  if (cast.value_ == nullptr) {
    auto* replacement = new Imp_T<T>();
    delete imp_;
    imp_ = replacement;
    Accept(cast);
  }
  return *cast.value_;
}

}  // namespace json
