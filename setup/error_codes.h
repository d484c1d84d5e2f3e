#pragma once

// The setup core's failures: error codes, the exception that carries them, the code strings
// shown on the error screen, and the mapping of product-driver errors.

#include <cstdint>
#include <exception>
#include <map>
#include <ostream>
#include <string>
#include <utility>

namespace Wickstart {

// The setup core's own codes (catalogue "WKS").
enum WickstartErrorCode : int32_t {
  WKS_ERROR_AGENT_OTHER_USER = 10,
  WKS_ERROR_ALREADY_RUNNING = 11,
  WKS_ERROR_DISK_FULL = 12,
  WKS_ERROR_FILE_IN_USE = 13,
  WKS_ERROR_DATA_FOLDER_IS_FILE = 14,
  WKS_ERROR_CREATE_DATA_FOLDER = 15,
  WKS_ERROR_RUN_GAME_LAUNCHER = 16,
  WKS_ERROR_SIGNATURE = 17,
  WKS_ERROR_NEED_ADMIN = 35,
  WKS_ERROR_NEED_ADMIN_TOOL = 36,
  WKS_ERROR_SECONDARY_LOGON = 37,
  WKS_ERROR_PATCH_SERVICE_UNREACHABLE = 40,
  WKS_ERROR_PATCH_INFO = 41,
  WKS_ERROR_CREATE_DIRECTORY = 50,
  WKS_ERROR_CREATE_FILE = 51,
  WKS_ERROR_WRITE_FILE = 52,
  WKS_ERROR_OPEN_ARCHIVE = 53,
  WKS_ERROR_EXTRACT_ARCHIVE = 54,
  WKS_ERROR_RENAME_TEMP_FILE = 55,
  WKS_ERROR_DOWNLOAD_70 = 70,
  WKS_ERROR_DISK_WRITE_71 = 71,
  WKS_ERROR_DOWNLOAD_72 = 72,
  WKS_ERROR_DOWNLOAD_73 = 73,
  WKS_ERROR_DOWNLOAD = 74,
  WKS_ERROR_INSTALL = 75,
  WKS_ERROR_INSTALL_76 = 76,
  WKS_ERROR_INSTALL_LAUNCHER = 77,
  WKS_ERROR_DISK_WRITE_78 = 78,
  WKS_ERROR_DOWNLOAD_79 = 79,
  WKS_ERROR_DOWNLOAD_80 = 80,
  WKS_ERROR_INSTALL_81 = 81,
  WKS_ERROR_DOWNLOAD_82 = 82,
  WKS_ERROR_PATH_TOO_LONG = 90,
  WKS_ERROR_RELAUNCH_FAILED = 91,
  WKS_ERROR_AGENT_LAUNCH = 92,
  WKS_ERROR_CLIENT_LAUNCH = 93,
  WKS_ERROR_CLIENT_BUSY = 94,
  WKS_ERROR_START_INSTALL = 100,
  WKS_ERROR_AGENT_UNKNOWN = 1001,
  WKS_ERROR_GENERIC = 2000,
};

// The code every agent error carries as its setup code; it has no text of its own.
inline constexpr int32_t kAgentExceptionCode = 1000;

// Codes the update agent reports (catalogue "AGT").
enum AgentErrorCode : int32_t {
  AGT_ERROR_LAUNCH = 1,
  AGT_ERROR_CRASHED = 2,
  AGT_ERROR_SIGNATURE = 3,  // not in the catalogue; the main loop turns it into WKS 17
  AGT_ERROR_GENERIC = 700,
  AGT_ERROR_EULA = 701,
  AGT_ERROR_INSTALLER_702 = 702,
  AGT_ERROR_INSTALLER_703 = 703,
  AGT_ERROR_LANGUAGE_UNAVAILABLE = 704,
  AGT_ERROR_DECRYPTION_KEY_NEEDED = 705,
  AGT_ERROR_BAD_FOLDER = 800,
  AGT_ERROR_DISK_FULL = 801,
  AGT_ERROR_INSERT_DISC = 802,
  AGT_ERROR_NETWORK_INTERRUPTED = 803,
  AGT_ERROR_FOLDER_UNUSABLE = 804,
  AGT_ERROR_FOLDER_EXISTS = 805,
  AGT_ERROR_FOLDER_PERMISSION = 806,
  AGT_ERROR_DATA_NOT_FOUND = 807,
  AGT_ERROR_PATH_TOO_LONG = 808,
  AGT_ERROR_UNINSTALL_IN_PROGRESS = 809,
  AGT_ERROR_TRANSFER_RETRYING = 810,
  AGT_ERROR_2100 = 2100,
  AGT_ERROR_DISK_FULL_2101 = 2101,
  AGT_ERROR_DISC_UNREADABLE = 2102,
  AGT_ERROR_2110 = 2110,
  AGT_ERROR_FILE_2111 = 2111,
  AGT_ERROR_FILE_2112 = 2112,
  AGT_ERROR_NEED_ADMIN = 2113,
  AGT_ERROR_LAUNCH_PROGRAM = 2115,
  AGT_ERROR_FILE_LOCKED = 2116,
  AGT_ERROR_FILE_2117 = 2117,
  AGT_ERROR_MAKE_WRITABLE = 2118,
  AGT_ERROR_2120 = 2120,
  AGT_ERROR_FOLDER_ACCESS_2121 = 2121,
  AGT_ERROR_FOLDER_ACCESS_2122 = 2122,
  AGT_ERROR_FOLDER_ACCESS_2123 = 2123,
  AGT_ERROR_FOLDER_ACCESS_2126 = 2126,
  AGT_ERROR_2130 = 2130,
  AGT_ERROR_2131 = 2131,
  AGT_ERROR_2132 = 2132,
  AGT_ERROR_2140 = 2140,
  AGT_ERROR_THREADING_2150 = 2150,
  AGT_ERROR_THREADING_2151 = 2151,
  AGT_ERROR_PERMISSION_DENIED = 2160,
  AGT_ERROR_LAUNCH_FAILED = 2161,
  AGT_ERROR_NETWORK = 2200,  // 2200 to 2299: network errors, turned into WKS 74
  AGT_ERROR_SERVER_UNREACHABLE = 2201,
  AGT_ERROR_TRANSFER_2202 = 2202,
  AGT_ERROR_UNEXPECTED_2203 = 2203,
  AGT_ERROR_TRANSFER_2204 = 2204,
  AGT_ERROR_UNEXPECTED_2205 = 2205,
  AGT_ERROR_UNEXPECTED_2206 = 2206,
  AGT_ERROR_TRANSFER_2207 = 2207,
  AGT_ERROR_TRANSFER_2210 = 2210,
  AGT_ERROR_TRANSFER_2211 = 2211,
  AGT_ERROR_TRANSFER_2212 = 2212,
  AGT_ERROR_NOT_ALLOWED = 2213,
  AGT_ERROR_UNEXPECTED_2214 = 2214,
  AGT_ERROR_TRANSFER_2220 = 2220,
  AGT_ERROR_TRANSFER_2221 = 2221,
  AGT_ERROR_BAD_DATA = 2222,
  AGT_ERROR_TRANSFER_2230 = 2230,
  AGT_ERROR_DOWNLOAD_START = 2231,
  AGT_ERROR_REQUEST_REJECTED = 2300,
  AGT_ERROR_2310 = 2310,
  AGT_ERROR_SERVER_CLIENT_2311 = 2311,
  AGT_ERROR_SERVER_CLIENT_2312 = 2312,
  AGT_ERROR_2400 = 2400,
  AGT_ERROR_CONFLICT = 2410,
  AGT_ERROR_2420 = 2420,
  AGT_ERROR_GAME_NOT_FOUND = 2421,
  AGT_ERROR_GAME_SEARCH_2422 = 2422,
  AGT_ERROR_GAME_SEARCH_2423 = 2423,
  AGT_ERROR_GAME_SEARCH_2424 = 2424,
  AGT_ERROR_2425 = 2425,
  AGT_ERROR_CANNOT_PATCH = 2426,
  AGT_ERROR_REGION_VERSION = 2427,
  AGT_ERROR_2430 = 2430,
  AGT_ERROR_2431 = 2431,
  AGT_ERROR_2432 = 2432,
  AGT_ERROR_2433 = 2433,
  AGT_ERROR_2440 = 2440,
  AGT_ERROR_2441 = 2441,
  AGT_ERROR_2500 = 2500,
  AGT_ERROR_PID_NOT_FOUND = 2501,
  AGT_ERROR_MIN_SPEC = 2510,
  AGT_ERROR_OS_SPEC = 2511,
  AGT_ERROR_RAM_SPEC = 2512,
  AGT_ERROR_CPU_SPEC = 2513,
  AGT_ERROR_SECOND_INSTALL = 2600,  // not in the catalogue
  AGT_ERROR_SECONDARY_LOGON = 2601,
  AGT_ERROR_FILE_IN_USE = 2602,
  AGT_ERROR_UNINSTALL = 2700,
  AGT_ERROR_WRONG_VERSION = 2800,
  AGT_ERROR_FOLDER_READ_ACCESS = 2801,
  AGT_ERROR_UNEXPECTED_2999 = 2999,
  AGT_ERROR_3000 = 3000,
  AGT_ERROR_KEY_MISSING = 3001,
  AGT_ERROR_KEY_INVALID_3002 = 3002,
  AGT_ERROR_KEY_INVALID_3003 = 3003,
};

// Details of a failure, ordered by key (byte-wise).
using ErrorDetails = std::map<std::string, std::string>;
using ErrorDetail = std::pair<std::string, std::string>;

ErrorDetail MakeFileDetail(const std::string& path);
ErrorDetail MakeDirectoryDetail(const std::string& path);
ErrorDetail MakeMessageDetail(const std::string& text);

class WickstartException : public std::exception {
 public:
  explicit WickstartException(int32_t code, ErrorDetails details = {});
  WickstartException(const WickstartException& other) = default;
  ~WickstartException() override = default;

  // No message text is stored; DescribeException gives the description.
  const char* what() const noexcept override;

  int32_t code() const { return code_; }
  int32_t agent_code() const { return agent_code_; }
  const ErrorDetails& details() const { return details_; }
  bool warning() const { return warning_; }
  void set_warning(bool warning) { warning_ = warning; }

 protected:
  WickstartException(int32_t code, int32_t agent_code, ErrorDetails details);

 private:
  int32_t code_;
  int32_t agent_code_;
  ErrorDetails details_;
  bool warning_ = false;
};

// An error the update agent reported: setup code 1000 with the agent's own code.
class AgentException : public WickstartException {
 public:
  explicit AgentException(int32_t agent_code, ErrorDetails details = {});
};

// "HVZ" + "TSL" + the category + the code as eight upper-case hexadecimal digits.
std::string FormatErrorCode(const std::string& category, int32_t code);
std::string FormatWickstartErrorCode(int32_t code);
std::string FormatAgentErrorCode(int32_t agent_code);

// "{key=value,...}" in key order.
void FormatErrorDetails(std::ostream& out, const ErrorDetails& details);
// "WickstartException(code=..., details={...})" or "AgentException(code=..., details={...})".
void DescribeException(std::ostream& out, const WickstartException& exception);
std::string DescribeException(const WickstartException& exception);

// The product driver's error callback: raises the matching WickstartException, never returns.
[[noreturn]] void MapProductError(int product_error, const std::string& text);

}  // namespace Wickstart
