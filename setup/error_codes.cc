/*
 * Builds the exceptions that carry a failure's codes and details, and renders them as text.
 * MapProductError picks a setup code and throws, while an agent failure travels as setup code 1000
 * with its own code beside it. DescribeException chooses between the two printed forms from those
 * codes, then leaves the parts to FormatErrorCode and FormatErrorDetails.
 */
#include "setup/error_codes.h"

#include <cstdio>
#include <sstream>

namespace Wickstart {

ErrorDetail MakeFileDetail(const std::string& path) { return {"file", path}; }
ErrorDetail MakeDirectoryDetail(const std::string& path) { return {"directory", path}; }
ErrorDetail MakeMessageDetail(const std::string& text) { return {"message", text}; }

WickstartException::WickstartException(int32_t code, ErrorDetails details)
    : WickstartException(code, 0, std::move(details)) {}

WickstartException::WickstartException(int32_t code, int32_t agent_code, ErrorDetails details)
    : code_(code), agent_code_(agent_code), details_(std::move(details)) {}

const char* WickstartException::what() const noexcept { return "Wickstart::WickstartException"; }

AgentException::AgentException(int32_t agent_code, ErrorDetails details)
    : WickstartException(kAgentExceptionCode, agent_code, std::move(details)) {}

std::string FormatErrorCode(const std::string& category, int32_t code) {
  // The buffer fits exactly: 3 + 3 + 3 + 8 characters and the terminating zero make 18, so a
  // category must be three characters long. Code 74 in category "WKS" gives "HVZTSLWKS0000004A"; a
  // longer category would make snprintf cut off the last digits.
  char buffer[18];
  std::snprintf(buffer, sizeof(buffer), "HVZ%3s%3s%08X", "TSL", category.c_str(), static_cast<unsigned>(code));
  return buffer;
}

std::string FormatWickstartErrorCode(int32_t code) { return FormatErrorCode("WKS", code); }

std::string FormatAgentErrorCode(int32_t agent_code) { return FormatErrorCode("AGT", agent_code); }

void FormatErrorDetails(std::ostream& out, const ErrorDetails& details) {
  out << "{";
  bool first = true;
  for (const auto& [key, value] : details) {
    if (!first) out << ",";
    first = false;
    out << key << "=" << value;
  }
  out << "}";
}

void DescribeException(std::ostream& out, const WickstartException& exception) {
  // The codes decide, not the dynamic type: an agent error with agent code 0 is printed in the
  // WickstartException form, with 1000 as 000003E8.
  if (exception.code() == kAgentExceptionCode && exception.agent_code() != 0) {
    out << "AgentException(code=" << FormatAgentErrorCode(exception.agent_code());
  } else {
    out << "WickstartException(code=" << FormatWickstartErrorCode(exception.code());
  }
  out << ", details=";
  FormatErrorDetails(out, exception.details());
  out << ")";
}

std::string DescribeException(const WickstartException& exception) {
  std::ostringstream out;
  DescribeException(out, exception);
  return out.str();
}

// The text survives as a detail for 7, 8, 9 and the default branch; the other cases drop it. Every
// branch throws, as [[noreturn]] requires.
void MapProductError(int product_error, const std::string& text) {
  switch (product_error) {
    case 2:
    case 3:
      throw WickstartException(WKS_ERROR_PATCH_INFO);
    case 4:
      throw WickstartException(WKS_ERROR_PATCH_SERVICE_UNREACHABLE);
    case 5:
    case 6:
      throw WickstartException(WKS_ERROR_DOWNLOAD);
    case 7:
      throw WickstartException(WKS_ERROR_WRITE_FILE, {MakeFileDetail(text)});
    case 8:
      throw WickstartException(WKS_ERROR_CREATE_DIRECTORY, {MakeDirectoryDetail(text)});
    case 9:
      throw WickstartException(WKS_ERROR_CREATE_DATA_FOLDER, {MakeDirectoryDetail(text)});
    case 10:
      throw WickstartException(WKS_ERROR_DISK_FULL);
    default:
      throw WickstartException(WKS_ERROR_GENERIC, {MakeMessageDetail(text)});
  }
}

}  // namespace Wickstart
