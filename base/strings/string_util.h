// Bounded C-string functions of the base library.
//
// Every function accepts null pointers and zero sizes without fault. Bounded writers take the
// size of the destination buffer in bytes and always terminate the output when it is at least 1.
#pragma once

#include <cstddef>

namespace Halvorn::String {

// Copies at most size - 1 bytes and terminates; a null source copies "". Returns the length
// copied (less than Length(source) when the source was cut).
size_t Copy(char* destination, const char* source, size_t size);

// Appends within the same bound; returns the new length. A destination without a terminator
// inside the bound is left unchanged (the result is then `size`).
size_t Append(char* destination, const char* source, size_t size);

// A copy of the text in a block of the base allocator (Halvorn::Memory, tag
// "String::Duplicate"); null for null or when no block can be had. Free with Halvorn::Memory::Free.
char* Duplicate(const char* text);

size_t Length(const char* text);  // 0 for null

// Case-sensitive and case-insensitive (C locale) equality; false when either is null.
bool Equal(const char* a, const char* b);
bool EqualN(const char* a, const char* b, size_t n);
bool EqualNoCase(const char* a, const char* b);
bool EqualNoCaseN(const char* a, const char* b, size_t n);

// Case-insensitive ordering: the same pointer 0, null a -1, null b 1.
int CompareNoCase(const char* a, const char* b);

void ToLower(char* text);  // in place, ASCII letters

// First occurrence of the needle (an empty needle matches at the start). FindN only considers
// matches starting within the first n - Length(needle) + 1 positions of the haystack.
const char* Find(const char* haystack, const char* needle);
const char* FindN(const char* haystack, const char* needle, size_t n);
const char* FindChar(const char* text, char c);
// First of the first n bytes of the text that is in the set.
const char* FindAnyOf(const char* text, const char* set, size_t n);

// Copy that allows the ranges to overlap.
void MoveBytes(void* destination, const void* source, size_t count);

}  // namespace Halvorn::String
