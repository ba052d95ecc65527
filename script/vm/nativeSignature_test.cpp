/*
 * Checks that a declaration survives the trip into script values and back, and that a parse error
 * arrives as a string value with its position. One world serves both blocks, and the signatures
 * and value holders inside them are gone before the world frees its heap.
 */
#include "script/vm/nativeSignature.h"

#include <gtest/gtest.h>

#include <string>

#include "script/vm/scriptWorld.h"

namespace
{
// The marker makes a value of the wrong type fail the comparison visibly, where an empty text
// could pass for an empty string.
std::string text_of(const tagSDObject &v)
{
  return v.type == SDTYPE_STRING ? std::string(v.string->chars, size_t(v.string->length)) : "<not a string>";
}
} // namespace

TEST(NativeSignature, ParsesIntoWorldValuesAndPrintsBack)
{
  ScriptWorld world;
  {
    NativeFunctionSignature sig(world.get());
    int pos = 0;
    ValueRef message;
    ASSERT_TRUE(parse_function_type_string(world.get(), "f(a, b = 1, [c: string = \"x,y\"], ...: int)", sig, pos, message));
    EXPECT_EQ(text_of(sig.name.value), "f");
    ASSERT_EQ(sig.paramNames.count, 3u);
    EXPECT_EQ(text_of(sig.paramNames[2]), "c");
    EXPECT_EQ(sig.defaults[0].type, uint32_t(SDTYPE_NULL));
    EXPECT_EQ(text_of(sig.defaults[1]), "1");
    EXPECT_EQ(text_of(sig.defaults[2]), "\"x,y\"");
    EXPECT_EQ(sig.paramMasks[2], 0x10u);
    EXPECT_EQ(sig.requiredCount, 1);
    EXPECT_EQ(sig.varargsMask, 0x2);
    ValueRef printed;
    function_type_to_string(printed, world.get(), &sig);
    EXPECT_EQ(text_of(printed.value), "f(a, [b = 1, c: string = \"x,y\"], ...: int)");
    // A default that is not a text prints as a placeholder.
    assign_value(sig.defaults[1], make_integer(5));
    function_type_to_string(printed, world.get(), &sig);
    EXPECT_EQ(text_of(printed.value), "f(a, [b = <default value>, c: string = \"x,y\"], ...: int)");
    // printed still holds the last text here, so the null check proves that the call clears it.
    function_type_to_string(printed, world.get(), nullptr);
    EXPECT_EQ(printed.value.type, uint32_t(SDTYPE_NULL));
  }
  {
    NativeFunctionSignature sig(world.get());
    int pos = 0;
    ValueRef message;
    EXPECT_FALSE(parse_function_type_string(world.get(), "integer.f()", sig, pos, message));
    EXPECT_EQ(text_of(message.value), "Invalid type name 'integer', did you mean 'int'?");
    // "integer" fills bytes 1 to 7, and the error points just past it.
    EXPECT_EQ(pos, 8);
  }
}
