// Prints the error screen's texts for an error, with the program's own catalogues:
//
//   print-error [--locale=deDE] [--agent] CODE [KEY=VALUE ...]
//
// CODE is a setup (WKS) code, or with --agent an update-agent (AGT) code; each KEY=VALUE is a
// detail put into the message's placeholders. The first line is the code string, the second
// the message.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "setup/error_catalogue.h"
#include "setup/error_codes.h"
#include "setup/string_table.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: print-error [--locale=xxXX] [--agent] CODE [KEY=VALUE ...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string locale;
  bool agent = false;
  int i = 1;
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
    if (std::strncmp(argv[i], "--locale=", 9) == 0) {
      locale = argv[i] + 9;
    } else if (std::strcmp(argv[i], "--agent") == 0) {
      agent = true;
    } else {
      return Usage();
    }
  }
  if (i >= argc) return Usage();
  char* end = nullptr;
  const long code = std::strtol(argv[i], &end, 10);
  if (*argv[i] == '\0' || *end != '\0') return Usage();
  Wickstart::ErrorDetails details;
  for (++i; i < argc; ++i) {
    const char* eq = std::strchr(argv[i], '=');
    if (eq == nullptr) return Usage();
    details[std::string(argv[i], static_cast<size_t>(eq - argv[i]))] = eq + 1;
  }

  Wickstart::LoadStringTable();
  if (!locale.empty()) Wickstart::SelectStringTableLocale(locale);
  Wickstart::InitErrorCatalogues();
  if (!locale.empty()) Wickstart::SetErrorCatalogueLocale(locale);

  const Wickstart::ErrorScreenTexts texts =
      agent ? Wickstart::MakeErrorScreenTexts(Wickstart::AgentException(static_cast<int32_t>(code), details))
            : Wickstart::MakeErrorScreenTexts(Wickstart::WickstartException(static_cast<int32_t>(code), details));
  std::printf("%s\n%s\n", texts.code.c_str(), texts.message.c_str());
  return 0;
}
