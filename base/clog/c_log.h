// The C log: numbered channels write printf-formatted lines into named text files in a log
// folder, with a banner at the top of each file and a time-of-day prefix. At most 16 files are
// open at once; a background thread ("Halvorn Log Thread") closes files that have been open or
// idle too long. The archive library writes through it; the program's own log is elsewhere.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

namespace Halvorn::Log {

using BannerFunction = std::string (*)();
using Callback = void (*)(const char* file_name, const char* text);

// One channel's settings. A field left empty or 0 takes channel 0's value.
struct Channel {
  std::string mode;  // fopen mode, "a" for channel 0
  BannerFunction first_banner = nullptr;
  BannerFunction new_file_banner = nullptr;
  bool disabled = false;
  bool no_timestamp = false;
  uint32_t close_after_ms = 0;  // close a file this long after it was opened
  uint32_t idle_ms = 0;         // close a file this long after its last write
  std::string folder;           // relative folders are joined to channel 0's
};

inline constexpr int kMaxOpenFiles = 16;
inline constexpr int kCallbackChannel = 4;

// The service lock (recursive); starts the service on first use. False once it was shut down.
bool Lock(int channel);
void Unlock();
bool IsChannelEnabled(int channel);

// One formatted line (the format brings its own line end) to the named file of the channel.
void Write(int channel, const char* file_name, const char* format, ...) __attribute__((format(printf, 3, 4)));
// The same with a prepared argument list; flags are reserved.
void WriteV(int flags, int channel, const char* file_name, const char* format, va_list args);

// Settings of a channel (made with the defaults when it does not exist yet).
void SetChannel(int channel, const Channel& settings);
Channel GetChannel(int channel);
// Where channel 4's lines go.
void SetCallback(Callback callback);

// The banners of the defaults.
std::string DefaultFirstBanner();
std::string DefaultNewFileBanner();

// Runs the ageing pass the log thread runs every five seconds (closes aged files).
void RunAgeingPass();
// Number of files open now.
int OpenFileCount();

// Module shutdown: stops the thread, closes every file and frees the state. Later calls do
// nothing.
void Shutdown();

}  // namespace Halvorn::Log
