// The user's language identifier, derived from the POSIX locale on this platform: the numeric
// identifiers that the string table's locale records name.

#include <cctype>
#include <cstdlib>
#include <string>

#include "setup/string_table.h"

namespace Wickstart {
namespace {

struct LangIdEntry {
  const char* language;   // ISO 639 code, lower case
  const char* territory;  // ISO 3166 code, upper case; "" for the language's default
  uint16_t lang_id;
};

// Territory-specific identifiers; the "" entry of a language stands for the language alone or
// with any other territory (its most widely used form).
constexpr LangIdEntry kLangIds[] = {
    {"be", "BY", 0x0423}, {"be", "", 0x0423},   {"de", "DE", 0x0407}, {"de", "CH", 0x0807}, {"de", "AT", 0x0c07},
    {"de", "LU", 0x1007}, {"de", "LI", 0x1407}, {"de", "", 0x0407},   {"en", "US", 0x0409}, {"en", "GB", 0x0809},
    {"en", "AU", 0x0c09}, {"en", "CA", 0x1009}, {"en", "NZ", 0x1409}, {"en", "IE", 0x1809}, {"en", "ZA", 0x1c09},
    {"en", "IN", 0x4009}, {"en", "SG", 0x4809}, {"en", "", 0x0409},   {"es", "ES", 0x0c0a}, {"es", "MX", 0x080a},
    {"es", "GT", 0x100a}, {"es", "CR", 0x140a}, {"es", "PA", 0x180a}, {"es", "DO", 0x1c0a}, {"es", "VE", 0x200a},
    {"es", "CO", 0x240a}, {"es", "PE", 0x280a}, {"es", "AR", 0x2c0a}, {"es", "EC", 0x300a}, {"es", "CL", 0x340a},
    {"es", "UY", 0x380a}, {"es", "PY", 0x3c0a}, {"es", "BO", 0x400a}, {"es", "SV", 0x440a}, {"es", "HN", 0x480a},
    {"es", "NI", 0x4c0a}, {"es", "PR", 0x500a}, {"es", "US", 0x540a}, {"es", "", 0x040a},   {"fr", "FR", 0x040c},
    {"fr", "BE", 0x080c}, {"fr", "CA", 0x0c0c}, {"fr", "CH", 0x100c}, {"fr", "LU", 0x140c}, {"fr", "MC", 0x180c},
    {"fr", "", 0x040c},   {"it", "IT", 0x0410}, {"it", "CH", 0x0810}, {"it", "", 0x0410},   {"ja", "", 0x0411},
    {"ko", "", 0x0412},   {"pl", "", 0x0415},   {"pt", "BR", 0x0416}, {"pt", "PT", 0x0816}, {"pt", "", 0x0416},
    {"ru", "RU", 0x0419}, {"ru", "MD", 0x0819}, {"ru", "", 0x0419},   {"th", "", 0x041e},   {"zh", "TW", 0x0404},
    {"zh", "CN", 0x0804}, {"zh", "HK", 0x0c04}, {"zh", "SG", 0x1004}, {"zh", "MO", 0x1404}, {"zh", "", 0x0804},
};

}  // namespace

uint16_t LangIdFromPosixLocale(const std::string& posix_locale) {
  // language[_territory][.codeset][@modifier]
  std::string name = posix_locale.substr(0, posix_locale.find_first_of(".@"));
  const size_t sep = name.find_first_of("_-");
  std::string language = name.substr(0, sep);
  std::string territory = sep == std::string::npos ? std::string() : name.substr(sep + 1);
  for (char& c : language) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : territory) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (language.empty()) return 0;
  uint16_t fallback = 0;
  for (const LangIdEntry& e : kLangIds) {
    if (language != e.language) continue;
    if (territory == e.territory) return e.lang_id;
    if (e.territory[0] == '\0') fallback = e.lang_id;
  }
  return fallback;
}

uint16_t GetUserDefaultLangId() {
  // The locale that decides the language of messages, in the order POSIX gives it.
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] != '\0') return LangIdFromPosixLocale(value);
  }
  return 0;
}

}  // namespace Wickstart
