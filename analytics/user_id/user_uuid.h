// The user identifier: a UUID kept as "UserUUID" under the current user's
// "Software\Halvorn\Halvorn Error" key, shared with the error reports.
#pragma once

#include <string>

namespace tza::analytics {

// The stored user UUID (a text value read as UTF-8, a DWORD as its decimal text). When it is
// missing, empty or shorter than 36 characters, a new one (36 upper-case characters with dashes)
// is made and stored. The answer is kept for the rest of the process, so every event of a run
// carries the same identifier even when the store cannot be written. Never fails: the empty
// text when there is neither a stored nor a new UUID.
std::string GetOrCreateUserUuid();

// Forgets the kept answer (tests that change the store).
void ForgetUserUuidForTest();

}  // namespace tza::analytics
