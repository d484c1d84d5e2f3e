// The registry: a file-backed store per hive.
//
// Each hive (the current user's and the machine's) is one file, "hive.dat", in the hive's known
// folder (under the sandbox when TESSALINE_SANDBOX is set). Keys are paths of names separated by
// backslashes, compared without regard to ASCII case; each key holds typed values with their exact
// bytes. Writers take the hive's lock file ("hive.lock", flock) for the whole read-modify-write
// and replace the file atomically (write a temporary file, rename it over the old), so readers in any
// process see either the old or the new store, never a torn one.
//
// Results are Win32 codes: 0 success, 2 key or value not found, 5 access denied, 234 the buffer
// is too small (the needed size is still reported), 87 a bad argument, 13 a damaged store file.
// The machine hive is writable only for an administrator (platform::IsAdministrator), as on the
// system it stands for. Fault injection: the operations "regread" and "regwrite" on the path
// "<hive folder>/<key path with '/'>" fail with the injected errno (mapped to its Win32 code).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::registry {

enum class Hive { kCurrentUser, kLocalMachine };

inline constexpr uint32_t kRegNone = 0;
inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegExpandSz = 2;
inline constexpr uint32_t kRegBinary = 3;
inline constexpr uint32_t kRegDword = 4;
inline constexpr uint32_t kRegQword = 11;

inline constexpr uint32_t kErrorInvalidData = 13;

// Creates the key and its missing parents. 0 when it exists afterwards.
uint32_t CreateKey(Hive hive, const std::string& key);
// 0 when the key exists, 2 when not.
uint32_t OpenKey(Hive hive, const std::string& key);
// Removes the key, its values and its subkeys. 2 when it does not exist.
uint32_t DeleteKey(Hive hive, const std::string& key);

// Stores a value in an existing key (2 when the key is missing). The bytes are kept exactly:
// a REG_SZ is whatever the caller gives (UTF-16LE, with or without a terminator). REG_DWORD
// must be 4 bytes and REG_QWORD 8 (else 87).
uint32_t SetValue(Hive hive, const std::string& key, const std::string& name, uint32_t type, const void* data,
                  uint32_t size);
// Reads a value. *type and *size (the value's exact byte count) are set whenever the value exists;
// with a buffer smaller than the value, nothing is copied and the result is 234. A null buffer
// asks only for type and size (0).
uint32_t QueryValue(Hive hive, const std::string& key, const std::string& name, uint32_t* type, void* buffer,
                    uint32_t buffer_size, uint32_t* size);
uint32_t DeleteValue(Hive hive, const std::string& key, const std::string& name);

// The names of a key's values and of its direct subkeys (as they were first written).
uint32_t ListValues(Hive hive, const std::string& key, std::vector<std::string>* names);
uint32_t ListSubkeys(Hive hive, const std::string& key, std::vector<std::string>* names);

// Helpers for the common value types (REG_SZ as UTF-16LE with a terminator).
uint32_t SetString(Hive hive, const std::string& key, const std::string& name, const std::string& utf8);
uint32_t SetDword(Hive hive, const std::string& key, const std::string& name, uint32_t value);
// Reads a REG_SZ/REG_EXPAND_SZ as UTF-8 (ended by the value's size, a terminator dropped); 87
// for another type.
uint32_t GetString(Hive hive, const std::string& key, const std::string& name, std::string* utf8);

// UTF-16LE bytes as stored in a REG_SZ into UTF-8, ended by the byte count or a terminator.
std::string Utf16LeToUtf8(const std::string& bytes);
// UTF-8 into UTF-16LE bytes, without a terminator.
std::string Utf8ToUtf16Le(const std::string& text);

// The folder and the file of a hive.
std::string HiveFolder(Hive hive);
std::string HiveFile(Hive hive);

}  // namespace platform::registry
