// Temporary names of the update: a file being prepared, or an old file moved aside, lives next
// to its target as ".<name>.<counter>.<pid>.temp" until the run commits or rolls back.
#pragma once

#include <string>
#include <string_view>

namespace quarn_ContainerlessUpdate {

// Makes this process's temp extension (".<pid>.temp") and sets the temp counter to 0. Runs
// once at program start through a static initialiser; a forked child that stands for a new
// process runs it again.
void InitTempExtension();
const std::string& TempExtension();

// The temporary name of path: its folder part, ".", its file name, ".", the next value of the
// process-wide counter (the first name gets 1) and the temp extension. False (after logging)
// when the name would not fit in a path of 259 characters; out is then untouched.
bool MakeTempName(std::string_view path, std::string* out);

// A name made by MakeTempName of this process.
bool IsOwnTempName(std::string_view path);
// A name made by MakeTempName of any process: a path longer than 8 characters whose file name
// starts with ".", that ends with ".temp", with only digits and dots from just before ".temp"
// back to and including the second dot.
bool IsLeftoverTempName(std::string_view path);
// A leftover temp name followed by ".temp": the intermediate name of a file-name swap.
bool IsLeftoverSwapName(std::string_view path);

}  // namespace quarn_ContainerlessUpdate
