/*
 * Exercises the JSON value types through their public interface: failed casts, access that changes
 * the kind, copying, object lookup and insertion, and equality. Each test builds its own values,
 * so none depends on another or on their order.
 */
#include "base/json/elements.h"

#include <gtest/gtest.h>

#include <cmath>

namespace json {
namespace {

TEST(JsonElementsTest, BadCastOnWrongKind) {
  UnknownElement number(5.0);
  try {
    number.GetString();
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Bad cast");
  }
  EXPECT_THROW(number.GetObject(), Exception);
  EXPECT_THROW(number.GetArray(), Exception);
  EXPECT_THROW(number.GetBoolean(), Exception);
  EXPECT_THROW(number.Get<Null>(), Exception);
  // Null is a kind of its own and does not read as zero.
  EXPECT_THROW(UnknownElement().GetNumber(), Exception);
  EXPECT_EQ(number.GetNumber(), 5.0);
  EXPECT_TRUE(UnknownElement().IsNull());
  EXPECT_FALSE(number.IsString());
  EXPECT_TRUE(UnknownElement("s").IsString());
}

TEST(JsonElementsTest, WritableAccessReplacesOtherKinds) {
  UnknownElement element("text");
  // The string is replaced by an empty object, the subscript appends "k" holding null, and the
  // assignment then turns that null into a number.
  element.AsObject()["k"] = 1.0;
  EXPECT_TRUE(element.IsObject());
  EXPECT_EQ(element.AsObject().Size(), 1u);  // same kind: kept
  // Each call from here on asks for a kind not held at that moment, so each sees that kind's empty
  // value.
  EXPECT_TRUE(element.AsArray().Empty());
  EXPECT_EQ(element.AsString(), "");
  EXPECT_EQ(element.AsNumber(), 0.0);
  EXPECT_FALSE(element.AsBoolean());
  element.AsNull();
  EXPECT_TRUE(element.IsNull());
}

TEST(JsonElementsTest, CopiesAreDeep) {
  Object original;
  original["list"].AsArray().Insert("a");
  Object copy = original;
  // The copy's list becomes ["a", "b"], while the original must keep its single element.
  copy["list"].AsArray().Insert("b");
  copy["new"] = true;
  EXPECT_EQ(original["list"].GetArray().Size(), 1u);
  EXPECT_EQ(original.Find("new"), original.end());

  UnknownElement element(original);
  UnknownElement other;
  other = element;
  other.AsObject().Clear();
  EXPECT_FALSE(element.GetObject().Empty());

  // Assigning a part of an element to the element itself.
  element = element.AsObject()["list"];
  // The source was a member of the object being replaced, so it had to be cloned before that
  // object was freed.
  EXPECT_TRUE(element.IsArray());
  // Here the source sits in the array that the assignment destroys; its holder must be detached
  // first.
  element = std::move(element.AsArray()[0]);
  EXPECT_EQ(element.GetString(), "a");
}

TEST(JsonElementsTest, ObjectInsertFindAndSubscript) {
  Object object;
  object.Insert(Object::Member("b", 1.0));
  object.Insert(Object::Member("a", 2.0));
  try {
    object.Insert(Object::Member("a", 3.0));
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Object member already exists: a");
  }
  EXPECT_EQ(object.Find("B"), object.end());  // names are case-sensitive
  // The rejected insert of 3.0 must not have overwritten the first value.
  EXPECT_EQ(object.Find("a")->element.GetNumber(), 2.0);
  EXPECT_EQ(object.begin()->name, "b");  // insertion order

  // Subscripting a missing name is a write even when only read from, hence the size of 3 below.
  EXPECT_TRUE(object["c"].IsNull());  // appended
  ASSERT_EQ(object.Size(), 3u);
  EXPECT_EQ(std::prev(object.end())->name, "c");

  auto pos = object.Insert(Object::Member("first"), object.begin());
  EXPECT_EQ(pos, object.begin());
  object.Clear();
  EXPECT_TRUE(object.Empty());
}

TEST(JsonElementsTest, Equality) {
  Object ab, ba;
  ab["a"] = 1.0;
  ab["b"] = "x";
  ba["b"] = "x";
  ba["a"] = 1.0;
  EXPECT_NE(ab, ba);  // member order matters
  Object ab2 = ab;
  EXPECT_EQ(ab, ab2);
  // The name exists, so its value changes in place and the member order stays equal to that of ab.
  ab2["b"] = "y";
  EXPECT_NE(ab, ab2);

  EXPECT_EQ(UnknownElement(), UnknownElement(Null()));
  EXPECT_NE(UnknownElement(), UnknownElement(false));
  // Kinds must match before values are compared; nothing is converted.
  EXPECT_NE(UnknownElement(1.0), UnknownElement("1"));
  // Numbers follow floating-point ==, so the two zeros are equal and a NaN differs even from
  // another NaN.
  EXPECT_EQ(UnknownElement(0.0), UnknownElement(-0.0));
  EXPECT_NE(UnknownElement(std::nan("")), UnknownElement(std::nan("")));

  Array one, two;
  one.Insert(1.0);
  two.Insert(1.0);
  EXPECT_EQ(one, two);
  // A null element still counts towards the array's length.
  two.Insert(UnknownElement());
  EXPECT_NE(one, two);
  EXPECT_EQ(UnknownElement(one), UnknownElement(one));
  EXPECT_NE(UnknownElement(one), UnknownElement(Object()));
}

}  // namespace
}  // namespace json
