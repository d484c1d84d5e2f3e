// printf-style formatting into bounded buffers, with positional arguments ("%2$s %1$d").
//
// Conversions: c d i o u x X (32-bit integers; "ll", "I64", "l", "z", "j" and "t" make them
// 64-bit), e E f F g G a A (double), s (UTF-8 text; S is the same here), p P (an address,
// printed as 16 upper-case hexadecimal digits), %% (a percent sign); D, O, U and C stand for
// d, o, u and c. Flags, width and precision as in printf; '*' is not supported.
// The whole output is empty (only the terminator) when the format is malformed: an unknown
// conversion, '$' without a position, a conversion of 62 characters or more, more than 64
// conversions, a position used with two different kinds, or a position no conversion uses.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace Halvorn::String {

// Returns the characters written (without the terminator); the output is always terminated
// when size >= 1 and stops when the buffer is full.
size_t Format(char* buffer, size_t size, const char* format, ...);
size_t FormatV(char* buffer, size_t size, const char* format, va_list args);

}  // namespace Halvorn::String
