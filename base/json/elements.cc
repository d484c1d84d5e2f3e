/*
 * Each non-null value lives in one heap holder owned through imp_, and an imp_ of nullptr means
 * JSON null, so copying, visiting and comparing all branch on it. Accept hands the visitor to the
 * holder, which calls back the Visit overload for its kind; the header's Get, Is and As templates
 * build on that round trip. Objects and arrays store such elements by value, so copying a
 * container clones everything below it. Object's Insert and operator[] run Find first, which keeps
 * names unique.
 */
#include "base/json/elements.h"

namespace json {

namespace {

// A null element keeps no holder; visitors see this shared empty value instead.
Null g_null;

}  // namespace

UnknownElement::UnknownElement() : imp_(nullptr) {}
UnknownElement::UnknownElement(const UnknownElement& other) : imp_(other.imp_ ? other.imp_->Clone() : nullptr) {}
// The source is left null; had it kept the pointer, both destructors would delete the same holder.
UnknownElement::UnknownElement(UnknownElement&& other) noexcept : imp_(other.imp_) { other.imp_ = nullptr; }
UnknownElement::UnknownElement(const Null&) : imp_(nullptr) {}
UnknownElement::UnknownElement(const Object& value) : imp_(new Imp_T<Object>(value)) {}
UnknownElement::UnknownElement(Object&& value) : imp_(new Imp_T<Object>(std::move(value))) {}
UnknownElement::UnknownElement(const Array& value) : imp_(new Imp_T<Array>(value)) {}
UnknownElement::UnknownElement(Array&& value) : imp_(new Imp_T<Array>(std::move(value))) {}
UnknownElement::UnknownElement(const Number& value) : imp_(new Imp_T<Number>(value)) {}
UnknownElement::UnknownElement(double value) : imp_(new Imp_T<Number>(Number(value))) {}
UnknownElement::UnknownElement(const Boolean& value) : imp_(new Imp_T<Boolean>(value)) {}
UnknownElement::UnknownElement(bool value) : imp_(new Imp_T<Boolean>(Boolean(value))) {}
UnknownElement::UnknownElement(const String& value) : imp_(new Imp_T<String>(value)) {}
UnknownElement::UnknownElement(const std::string& value) : imp_(new Imp_T<String>(String(value))) {}
UnknownElement::UnknownElement(std::string&& value) : imp_(new Imp_T<String>(String(std::move(value)))) {}
// A null pointer becomes an empty string, not JSON null. Without this overload a string literal
// would select the bool constructor, because pointer to bool is a built-in conversion.
UnknownElement::UnknownElement(const char* value) : imp_(new Imp_T<String>(String(std::string(value ? value : "")))) {}

UnknownElement::~UnknownElement() { delete imp_; }

UnknownElement& UnknownElement::operator=(const UnknownElement& other) {
  if (this != &other) {
    // Cloned before the delete for two reasons: the other may be nested inside this value, and a
    // clone that throws leaves this element unchanged.
    Imp* copy = other.imp_ ? other.imp_->Clone() : nullptr;
    delete imp_;
    imp_ = copy;
  }
  return *this;
}

UnknownElement& UnknownElement::operator=(UnknownElement&& other) noexcept {
  if (this != &other) {
    // The other's value may live inside ours (assigning a member of this very element), so
    // take it before releasing ours.
    Imp* taken = other.imp_;
    // If the other is nested in our value, the delete below runs its destructor, which would free
    // the taken holder were this pointer still set.
    other.imp_ = nullptr;
    delete imp_;
    imp_ = taken;
  }
  return *this;
}

void UnknownElement::Accept(Visitor& visitor) {
  if (imp_)
    imp_->Accept(visitor);
  else
    visitor.Visit(g_null);
}

void UnknownElement::Accept(ConstVisitor& visitor) const {
  if (imp_)
    imp_->Accept(visitor);
  else
    visitor.Visit(static_cast<const Null&>(g_null));
}

bool UnknownElement::operator==(const UnknownElement& other) const {
  // Tests IsNull() rather than the other's pointer, because AsNull() on a non-null element leaves
  // a real Null holder that must still equal an empty imp_.
  if (!imp_) return other.IsNull();
  return imp_->Compare(other);
}

Object::iterator Object::Find(const std::string& name) {
  for (auto it = members_.begin(); it != members_.end(); ++it)
    if (it->name == name) return it;
  return members_.end();
}

Object::const_iterator Object::Find(const std::string& name) const {
  for (auto it = members_.begin(); it != members_.end(); ++it)
    if (it->name == name) return it;
  return members_.end();
}

Object::iterator Object::Insert(const Member& member, iterator where) {
  // The check comes before any change, so a duplicate name leaves the object as it was.
  if (Find(member.name) != members_.end()) throw Exception("Object member already exists: " + member.name);
  return members_.insert(where, member);
}

Object::iterator Object::Insert(Member&& member, iterator where) {
  if (Find(member.name) != members_.end()) throw Exception("Object member already exists: " + member.name);
  return members_.insert(where, std::move(member));
}

UnknownElement& Object::operator[](const std::string& name) {
  auto it = Find(name);
  // List insertion moves no existing member, so references returned by earlier subscripts stay
  // valid.
  if (it == members_.end()) it = members_.insert(members_.end(), Member(name));
  return it->element;
}

Array::iterator Array::Insert(const UnknownElement& element) {
  // Growing the vector may reallocate it, which invalidates iterators and references to earlier
  // elements; the returned position is therefore computed afterwards.
  elements_.push_back(element);
  return elements_.end() - 1;
}

Array::iterator Array::Insert(UnknownElement&& element) {
  elements_.push_back(std::move(element));
  return elements_.end() - 1;
}

}  // namespace json
